#include "checksum/signature.hpp"

#include <cstddef>
#include <cstdint>

#include "checksum/chsum.hpp"

namespace niblo {

namespace {

// Behind the "PE\0\0" signature: SizeOfOptionalHeader at 20, the optional header from 24,
// its magic first. The number of data directories and the directories themselves follow
// the fields whose width differs between PE32 and PE32+; each directory is 8 bytes, its
// address and its size.
constexpr std::int64_t optional_size_at = 20;
constexpr std::int64_t optional_at = 24;
constexpr std::uint16_t pe32_plus_magic = 0x20B;
constexpr std::int64_t pe32_directory_count_at = 92;
constexpr std::int64_t pe32_plus_directory_count_at = 108;
constexpr std::int64_t directory_size = 8;
constexpr std::uint32_t certificate_directory = 4;

std::uint32_t le(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool read_exact(platform::file& f, unsigned char* p, std::size_t n, std::int64_t at) {
  return f.pread(p, n, at) == static_cast<std::int64_t>(n);
}

}  // namespace

bool signed_image::covers(std::uint64_t offset) const {
  if (offset >= checksum_at && offset - checksum_at < 4) return false;
  return offset < table_at || offset - table_at >= table_size;
}

std::optional<signed_image> read_signed_image(platform::file& f) {
  std::int64_t nt = 0;
  if (!image_at(f, 0, nt)) return std::nullopt;
  unsigned char field[8];
  if (!read_exact(f, field, 2, nt + optional_size_at)) return std::nullopt;
  const std::int64_t optional_size = le(field, 2);
  if (!read_exact(f, field, 2, nt + optional_at)) return std::nullopt;
  const std::int64_t count_at =
      le(field, 2) == pe32_plus_magic ? pe32_plus_directory_count_at : pe32_directory_count_at;
  const std::int64_t entry_at = count_at + 4 + certificate_directory * directory_size;
  // The entry must be one the header declares, inside the optional header's own size.
  if (optional_size < entry_at + directory_size) return std::nullopt;
  if (!read_exact(f, field, 4, nt + optional_at + count_at)) return std::nullopt;
  if (le(field, 4) <= certificate_directory) return std::nullopt;
  if (!read_exact(f, field, 8, nt + optional_at + entry_at)) return std::nullopt;
  signed_image image;
  image.checksum_at = static_cast<std::uint64_t>(nt + chsum_field_offset);
  image.table_at = le(field, 4);
  image.table_size = le(field + 4, 4);
  // A table of no bytes holds no signature, and one the file does not hold is no table:
  // the directory of an image that was never signed may hold anything.
  const std::int64_t size = f.size();
  if (image.table_size == 0 || image.table_at == 0 || size < 0 ||
      image.table_at + image.table_size > static_cast<std::uint64_t>(size)) {
    return std::nullopt;
  }
  return image;
}

}  // namespace niblo
