#include "patch/overlay.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace niblo {

namespace {

// The unit a clone is written in: a page of the system's cache and a block of the file
// systems that share blocks. A byte written alone would make the system read the page it
// lies in first, from the disk, as a clone's pages are not cached; a whole page needs no
// such read.
constexpr std::size_t page_size = 4096;
constexpr std::size_t copy_block = std::size_t{1} << 20;

// The stretch being written, and how much of it was taken.
struct stretch {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t taken = 0;
  bool more = true;  // false once the source of stretches has none left

  std::uint64_t end() const { return offset + length; }
  // The next stretch that has bytes left, when the current one is used up.
  void advance(overlay_source& other) {
    while (more && taken == length) {
      more = other.next(offset, length);
      taken = 0;
    }
  }
};

// Reads the source's bytes of [at, at + n) into `to`, zeros where the source had none when
// it was checked. A read that comes short of what it had is a source cut meanwhile.
build_end read_source(const overlay_request& r, unsigned char* to, std::uint64_t at,
                      std::size_t n) {
  const auto size = static_cast<std::uint64_t>(r.source_size);
  const std::size_t have =
      at >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, size - at));
  if (have > 0) {
    const std::int64_t got = r.source->pread(to, have, static_cast<std::int64_t>(at));
    if (got < 0) return build_end::read_failed;
    if (static_cast<std::size_t>(got) != have) return build_end::source_cut;
  }
  std::memset(to + have, 0, n - have);
  return build_end::ok;
}

// Writes over buf, which holds [start, start + n) of the result, the stretches' bytes that
// fall in it. The stretch that goes on past it stays current.
bool lay_over(overlay_source& other, stretch& s, unsigned char* buf, std::uint64_t start,
              std::size_t n) {
  for (s.advance(other); s.more && s.offset + s.taken < start + n; s.advance(other)) {
    const std::uint64_t from = s.offset + s.taken;
    const auto count = static_cast<std::size_t>(std::min(s.end(), start + n) - from);
    if (!other.bytes(buf + (from - start), count)) return false;
    s.taken += count;
  }
  return true;
}

build_end copy_overlaid(const overlay_request& r, overlay_source& other) {
  std::vector<unsigned char> buf(copy_block);
  stretch s;
  for (std::uint64_t pos = 0; pos < r.size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), r.size - pos));
    const build_end read = read_source(r, buf.data(), pos, n);
    if (read != build_end::ok) return read;
    if (!lay_over(other, s, buf.data(), pos, n)) return build_end::patch_failed;
    if (!r.work->write(buf.data(), n)) return build_end::write_failed;
    if (r.replaces_source && pos < static_cast<std::uint64_t>(r.source_size)) {
      r.source->forget_cached(static_cast<std::int64_t>(pos), static_cast<std::int64_t>(n));
    }
    pos += n;
  }
  return build_end::ok;
}

// Writes each page of the clone that a stretch touches and changes, whole: the source's
// bytes there with the stretches' over them. A page the stretches leave as it was (bytes
// written again as they stand) keeps the block it shares.
build_end write_overlaid_pages(const overlay_request& r, overlay_source& other) {
  std::vector<unsigned char> page(page_size);
  std::vector<unsigned char> before(page_size);
  stretch s;
  for (s.advance(other); s.more && s.offset + s.taken < r.size; s.advance(other)) {
    const std::uint64_t start = (s.offset + s.taken) / page_size * page_size;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(page_size, r.size - start));
    const build_end read = read_source(r, page.data(), start, n);
    if (read != build_end::ok) return read;
    std::memcpy(before.data(), page.data(), n);
    if (!lay_over(other, s, page.data(), start, n)) return build_end::patch_failed;
    if (std::memcmp(before.data(), page.data(), n) != 0 &&
        !r.work->pwrite(page.data(), n, static_cast<std::int64_t>(start))) {
      return build_end::write_failed;
    }
  }
  return build_end::ok;
}

}  // namespace

// A clone holds what the source holds now: one cut since it was checked is a source cut,
// one grown is cut back to the checked size before the result's own size is set.
build_end build_overlay(const overlay_request& r, overlay_source& other) {
  if (!r.share_blocks || !platform::clone_file(*r.source, *r.work)) {
    return copy_overlaid(r, other);
  }
  const std::int64_t cloned = r.work->size();
  if (cloned < 0) return build_end::write_failed;
  if (cloned < r.source_size) return build_end::source_cut;
  if (cloned != static_cast<std::int64_t>(r.size) &&
      (!r.work->set_size(r.source_size) || !r.work->set_size(static_cast<std::int64_t>(r.size)))) {
    return build_end::write_failed;
  }
  const platform::exact_clone_writes exact(*r.work);
  return write_overlaid_pages(r, other);
}

}  // namespace niblo
