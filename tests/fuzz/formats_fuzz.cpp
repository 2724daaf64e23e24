// The readers of DIF, IPS and BPS patches on random and mutated files, each against a plain
// model written here: a file read in pieces reads as it does whole; a DIF it takes writes
// back as the same edits; the parts of IPS records a result shows make what writing the
// records in turn makes; a BPS is taken exactly when the model's applier takes it, and
// builds the model's target. Then an apply run of the file on a scratch source: a patch the
// model refuses leaves the source as it was and ends with the terminate line, one it takes
// leaves the model's result.
//
// The first byte: bits 0-1 the format (0 DIF, 1 IPS, 2 BPS as it comes, 3 BPS with its
// CRCs made to hold, so that mutations reach the actions), bits 2-7 the size of the pieces
// the readers are given, less one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "apply_run.hpp"
#include "fuzz_support.hpp"
#include "job/command.hpp"
#include "job/settings.hpp"
#include "patch/bps.hpp"
#include "patch/crc32.hpp"
#include "patch/format.hpp"
#include "patch/ips.hpp"
#include "patch/patch.hpp"
#include "place/plan.hpp"

namespace niblo::fuzz {
namespace {

constexpr std::string_view source_bytes =
    "MZ0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// A result larger than this is not modelled: the fuzzer's time goes to the readers.
constexpr std::size_t largest_result = std::size_t{1} << 20;

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// ---- DIF --------------------------------------------------------------------------------

void check_dif(std::string_view text, std::size_t piece) {
  const patch_contents whole = read_patch(text, "a.exe");
  patch_reader reader("a.exe");
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!reader.read(text.substr(at, piece))) break;
  }
  const patch_contents p = reader.finish();
  check(p.fault == whole.fault && p.format == whole.format && p.line == whole.line &&
            p.edits.size() == whole.edits.size(),
        "a text read in pieces reads otherwise");
  if (whole.fault != patch_fault::none || whole.format != text_format::dif) return;
  std::string again = "words\n\nname\n";
  for (const patch_edit& e : whole.edits) again += dif_line(e.address, e.old_byte, e.new_byte);
  const patch_contents reread = read_patch(again, "x");
  check(reread.format == text_format::dif && reread.edits.size() == whole.edits.size(),
        "a DIF written back reads otherwise");
  for (std::size_t i = 0; i < whole.edits.size(); ++i) {
    check(reread.edits[i].address == whole.edits[i].address &&
              reread.edits[i].old_byte == whole.edits[i].old_byte &&
              reread.edits[i].new_byte == whole.edits[i].new_byte,
          "a DIF edit written back reads otherwise");
  }
}

// ---- IPS --------------------------------------------------------------------------------

ips_contents read_ips(std::string_view patch, std::size_t piece) {
  ips_reader reader;
  for (std::size_t at = 0; at < patch.size(); at += piece) {
    if (!reader.read(patch.substr(at, piece))) break;
  }
  return reader.finish();
}

// The result of the records written in turn, or nothing when the patch is refused or too
// large to model.
std::optional<std::string> ips_model(std::string_view patch, std::string file) {
  if (patch.substr(0, 5) != "PATCH") return std::nullopt;
  const auto u = [&patch](std::size_t at) { return static_cast<unsigned char>(patch[at]); };
  std::size_t at = 5;
  bool any = false;
  for (;;) {
    if (at + 3 > patch.size()) return std::nullopt;
    if (patch.substr(at, 3) == "EOF") break;
    if (at + 5 > patch.size()) return std::nullopt;
    const std::size_t offset =
        (std::size_t{u(at)} << 16) | (std::size_t{u(at + 1)} << 8) | u(at + 2);
    std::size_t size = (std::size_t{u(at + 3)} << 8) | u(at + 4);
    std::string bytes;
    if (size > 0) {
      if (at + 5 + size > patch.size()) return std::nullopt;
      bytes.assign(patch.substr(at + 5, size));
      at += 5 + size;
    } else {
      if (at + 8 > patch.size()) return std::nullopt;
      size = (std::size_t{u(at + 5)} << 8) | u(at + 6);
      bytes.assign(size, patch[at + 7]);
      at += 8;
    }
    any = true;
    if (offset + size > largest_result) return std::nullopt;
    if (file.size() < offset + size) file.resize(offset + size, '\0');
    file.replace(offset, size, bytes);
  }
  const std::string_view tail = patch.substr(at + 3);
  if (!tail.empty() && tail.size() != 3) return std::nullopt;
  if (tail.size() == 3) {
    const std::size_t cut =
        (std::size_t{u(at + 3)} << 16) | (std::size_t{u(at + 4)} << 8) | u(at + 5);
    if (cut > largest_result) return std::nullopt;
    file.resize(cut, '\0');
  } else if (!any) {
    return std::nullopt;
  }
  return file;
}

// The model's answer, when it has one: whether the reader takes the patch.
void check_ips(std::string_view patch, std::size_t piece, const std::optional<std::string>& model) {
  ips_contents whole = read_ips(patch, patch.size() + 1);
  const ips_contents p = read_ips(patch, piece);
  check(p.fault == whole.fault && p.records.size() == whole.records.size() && p.cut == whole.cut,
        "an IPS read in pieces reads otherwise");
  if (model) check(whole.fault == ips_fault::none, "an IPS the model takes is refused");
  if (whole.fault != ips_fault::none || !model) return;
  std::string file(source_bytes);
  file.resize(ips_result_size(whole, file.size()), '\0');
  for (const ips_record& r : visible_parts(whole.records)) {
    for (std::size_t i = 0; i < r.length && r.offset + i < file.size(); ++i) {
      file[r.offset + i] = r.run != 0 ? static_cast<char>(r.value) : patch[r.at + i];
    }
  }
  check(file == *model, "the parts of the records make another result");
}

// ---- BPS --------------------------------------------------------------------------------

// A plain applier: the target, or nothing when the patch is damaged (its own CRC aside).
class bps_model {
 public:
  explicit bps_model(std::string_view p) : p_(p) {}

  std::optional<std::string> build(std::string_view source) {
    if (p_.size() < 4 + 3 + 12 || p_.substr(0, 4) != "BPS1") return std::nullopt;
    end_ = p_.size() - 12;
    at_ = 4;
    const auto s = number();
    const auto t = s ? number() : std::nullopt;
    const auto m = t ? number() : std::nullopt;
    if (!m || *m > end_ - at_ || *s != source.size() || *t > largest_result) return std::nullopt;
    at_ += *m;
    std::string out;
    std::uint64_t source_at = 0;
    std::uint64_t target_at = 0;
    while (at_ < end_) {
      const auto n = number();
      if (!n) return std::nullopt;
      const std::uint64_t length = (*n >> 2) + 1;
      if (length > *t - out.size()) return std::nullopt;
      if (!act(*n & 3, length, source, out, source_at, target_at)) return std::nullopt;
    }
    if (out.size() != *t) return std::nullopt;
    return out;
  }

 private:
  bool act(std::uint64_t kind, std::uint64_t length, std::string_view source, std::string& out,
           std::uint64_t& source_at, std::uint64_t& target_at) {
    if (kind == 0) {
      if (out.size() + length > source.size()) return false;
      out += source.substr(out.size(), length);
    } else if (kind == 1) {
      if (length > end_ - at_) return false;
      out += p_.substr(at_, length);
      at_ += length;
    } else {
      const auto d = number();
      if (!d) return false;
      std::uint64_t& from = kind == 2 ? source_at : target_at;
      const std::uint64_t distance = *d >> 1;
      if ((*d & 1) != 0 ? distance > from : distance > source.size() + out.size()) return false;
      from = (*d & 1) != 0 ? from - distance : from + distance;
      for (std::uint64_t i = 0; i < length; ++i, ++from) {
        if (kind == 2 ? from >= source.size() : from >= out.size()) return false;
        out += kind == 2 ? source[from] : out[from];
      }
    }
    return true;
  }

  std::optional<std::uint64_t> number() {
    unsigned __int128 data = 0;
    unsigned __int128 shift = 1;
    for (;;) {
      if (at_ >= end_) return std::nullopt;
      const auto x = static_cast<unsigned char>(p_[at_++]);
      data += (x & 0x7F) * shift;
      if (data > UINT64_MAX) return std::nullopt;
      if ((x & 0x80) != 0) return static_cast<std::uint64_t>(data);
      shift <<= 7;
      data += shift;
    }
  }

  std::string_view p_;
  std::size_t end_ = 0;
  std::size_t at_ = 0;
};

std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// The patch with its three CRCs made to hold, where it has room for them.
std::string with_crcs(std::string patch, const std::optional<std::string>& target) {
  if (patch.size() < 12) return patch;
  patch.resize(patch.size() - 12);
  patch += le32(crc32::of(source_bytes));
  patch += le32(target ? crc32::of(*target) : 0);
  return patch + le32(crc32::of(patch));
}

std::uint32_t le32_at(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The patch's own CRC, the source's and the target's all hold.
bool crcs_hold(std::string_view patch, const std::optional<std::string>& target) {
  if (!target || patch.size() < 12) return false;
  const std::size_t f = patch.size() - 12;
  return le32_at(patch, f) == crc32::of(source_bytes) &&
         le32_at(patch, f + 4) == crc32::of(*target) &&
         le32_at(patch, f + 8) == crc32::of(patch.substr(0, patch.size() - 4));
}

// The production reader walks the actions to their end exactly when the model builds; the
// header, when it reads one.
std::optional<bps_header> check_bps(const std::string& patch, bool model_takes) {
  if (patch.size() < 12) return std::nullopt;
  patch_cursor c(
      [&patch](unsigned char* to, std::size_t n, std::uint64_t at) {
        if (at + n > patch.size()) return false;
        std::memcpy(to, patch.data() + at, n);
        return true;
      },
      0, patch.size() - bps_footer);
  const std::optional<bps_header> h =
      read_bps_header(c, patch.size(), std::string_view(patch).substr(patch.size() - 12));
  bool walked = false;
  if (h && h->source_size == source_bytes.size() && h->target_size <= largest_result) {
    bps_actions actions(c, *h, patch.size() - bps_footer);
    for (bps_action a;;) {
      const bps_actions::got g = actions.next(a);
      if (g != bps_actions::got::action) {
        walked = g == bps_actions::got::end;
        break;
      }
      if (a.kind == bps_kind::target_read) c.skip(a.length);
    }
  }
  check(walked == model_takes, "the actions are read otherwise than the model reads them");
  return h;
}

// ---- an apply run -----------------------------------------------------------------------

void check_run(std::string_view patch, const std::optional<std::string>& result) {
  const std::string source = scratch().put(
      "a.exe", reinterpret_cast<const unsigned char*>(source_bytes.data()), source_bytes.size());
  apply_command apply;
  apply.sources = {source};
  apply.source_name = "a.exe";
  apply.patch_path =
      scratch().put("p", reinterpret_cast<const unsigned char*>(patch.data()), patch.size());
  const apply_outcome run = run_captured_apply(apply);
  const std::string now = read_all(source);
  if (result) {
    check(run.status == run_status::ok, "a patch the model takes was refused");
    check(now == *result, "an applied patch made another result");
  } else {
    check(run.status == run_status::error && ends_terminated(run.out),
          "a refused patch did not say so");
    check(now == source_bytes, "a refused patch changed the source");
  }
  check(files_beside(source) == 2, "an apply left a file behind");
}

}  // namespace
}  // namespace niblo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace niblo;
  if (size == 0) return 0;
  const unsigned format = data[0] & 3U;
  const std::size_t piece = (data[0] >> 2) + 1U;
  std::string patch(reinterpret_cast<const char*>(data + 1), size - 1);
  if (format == 0) {
    if (patch.starts_with("PATCH") || patch.starts_with("BPS1")) return 0;
    fuzz::check_dif(patch, piece);
    return 0;
  }
  if (format == 1) {
    patch.insert(0, patch.starts_with("PATCH") ? "" : "PATCH");
    const std::optional<std::string> model =
        fuzz::ips_model(patch, std::string(fuzz::source_bytes));
    fuzz::check_ips(patch, piece, model);
    // A result the model could not size is left to the readers.
    if (model || fuzz::read_ips(patch, patch.size() + 1).fault != ips_fault::none) {
      fuzz::check_run(patch, model);
    }
    return 0;
  }
  patch.insert(0, patch.starts_with("BPS1") ? "" : "BPS1");
  const std::optional<std::string> target = fuzz::bps_model(patch).build(fuzz::source_bytes);
  if (format == 3) patch = fuzz::with_crcs(patch, target);
  const std::optional<bps_header> h = fuzz::check_bps(patch, target.has_value());
  // A target too large to model is not built: it might fill the scratch directory.
  if (h && h->target_size > fuzz::largest_result) return 0;
  fuzz::check_run(patch, fuzz::crcs_hold(patch, target) ? target : std::nullopt);
  return 0;
}
