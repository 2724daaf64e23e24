#include "search/patching.hpp"

namespace niblo {

bool clone_handler::put_in_place(std::int64_t pos, const unsigned char* to, std::size_t n) {
  const auto len = static_cast<std::int64_t>(n);
  const std::int64_t end = (pos + len + patch_unit - 1) / patch_unit * patch_unit;
  const std::int64_t from = std::max(pos / patch_unit * patch_unit, written_to_);
  if (from >= end) return file_.pwrite(to, n, pos);
  // The bytes of the to value that fall before `from`, in a block written already.
  const auto head = static_cast<std::size_t>(std::max<std::int64_t>(from - pos, 0));
  unit_.resize(static_cast<std::size_t>(end - from));
  const std::int64_t got = source_.pread(unit_.data(), unit_.size(), from);
  if (got < 0) {
    trouble_ = source_trouble::unreadable;
    return false;
  }
  // A source shorter than what the walk read changed under the run: its result is never
  // placed.
  if (got < pos + len - from) {
    trouble_ = source_trouble::shorter;
    return false;
  }
  std::memcpy(unit_.data() + (pos + static_cast<std::int64_t>(head) - from), to + head, n - head);
  if (head > 0 && !file_.pwrite(to, head, pos)) return false;
  written_to_ = end;
  return file_.pwrite(unit_.data(), static_cast<std::size_t>(got), from);
}

}  // namespace niblo
