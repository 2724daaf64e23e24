#include "job/settings.hpp"

#include <algorithm>

namespace niblo {

bool flag_set(const run_settings_t& settings, int slot) {
  return slot >= 0 && slot < flag_slots && settings.cmd_flags[slot] != 0;
}

void attribute_resets::reset(const std::string& path) {
  // Where there is no reset (POSIX), nothing is changed and nothing is given back later:
  // a mode set again through a path that someone swapped meanwhile would land elsewhere.
  if (!platform::attribute_reset_exists) return;
  const bool known = std::any_of(records_.begin(), records_.end(),
                                 [&](const record& r) { return r.path == path; });
  if (!known) {
    const platform::saved_attributes before = platform::save_attributes(path);
    if (before.valid) records_.push_back({path, before});
  }
  platform::reset_attributes(path);
}

void attribute_resets::forget(const std::string& placed) {
  std::erase_if(records_, [&](const record& r) {
    return r.path == placed || platform::same_file(r.path, placed);
  });
}

void attribute_resets::restore_all() {
  for (const record& r : records_) platform::restore_attributes(r.path, r.saved);
  records_.clear();
}

}  // namespace niblo
