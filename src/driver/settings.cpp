/*
 * Holds the run's shared settings and the values beside them, resets them all for a new run, and
 * keeps the paths a -s reset so their attributes can be given back or dropped.
 */
#include "driver/settings.hpp"

namespace niblo {

run_settings_t run_settings{};
std::int32_t search_len = 0;
std::int32_t to_len = 0;
std::string source_name;
platform::saved_attributes source_attributes;
int exit_status = 0;
std::vector<reset_record> reset_paths;

bool flag_set(int slot) {
  // A slot outside cmd_flags' twelve entries reads as not given instead of indexing past the
  // array.
  return slot >= 0 && slot <= 11 && run_settings.cmd_flags[slot] != 0;
}

void clear_run_settings() {
  run_settings = run_settings_t{};
  search_len = 0;
  to_len = 0;
  source_name.clear();
  source_attributes = {};
  exit_status = 0;
  reset_paths.clear();
}

void restore_reset_attributes() {
  for (const reset_record& r : reset_paths) platform::restore_attributes(r.path, r.saved);
  reset_paths.clear();
}

void forget_reset_paths(const std::string& placed) {
  // Same text or same file, so a differently spelled path to the placed result is dropped too.
  std::erase_if(reset_paths, [&](const reset_record& r) {
    return r.path == placed || platform::same_file(r.path, placed);
  });
}

}  // namespace niblo
