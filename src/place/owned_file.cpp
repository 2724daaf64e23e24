#include "place/owned_file.hpp"

#include "place/paths.hpp"

namespace niblo {

std::string tmp_names::next() {
  for (int tries = 0; tries < max_name_tries; ++tries) {
    counter_ = static_cast<std::uint16_t>(counter_ == 65535 ? 1 : counter_ + 1);
    std::string name = "TMP" + std::to_string(counter_) + ".$$$";
    if (!platform::path_exists(name)) return name;
  }
  return {};
}

bool create_exclusive(const std::string& dir, const std::function<std::string()>& next_name,
                      platform::file& f, std::string& path) {
  for (int tries = 0; tries < max_name_tries; ++tries) {
    const std::string name = next_name();
    if (name.empty()) break;
    path = join_path(dir, name);
    if (f.open(path, platform::open_mode::create_new)) return true;
    if (!platform::error_is_exists()) return false;
  }
  // Every name was taken: the last error says so.
  return false;
}

bool owned_file::create(const std::string& dir, const std::function<std::string()>& next_name) {
  discard();
  // A signal waits until the new file is on the list of files it removes.
  const platform::signals_held held;
  if (!create_exclusive(dir, next_name, file_, path_)) return false;
  platform::remove_on_signal(path_);
  state_ = state::owned;
  return true;
}

bool owned_file::commit(const std::string& target, over what) {
  if (state_ != state::owned) return false;
  // The file leaves the signal list in the same step that makes it the user's.
  const platform::signals_held held;
  const bool moved = what == over::source ? platform::replace_source(path_, target)
                                          : platform::rename_replace(path_, target);
  if (!moved) return false;
  platform::keep_on_signal(path_);
  state_ = state::committed;
  return true;
}

void owned_file::keep() {
  if (state_ != state::owned) return;
  file_.close();
  platform::keep_on_signal(path_);
  state_ = state::kept;
}

void owned_file::discard() {
  if (state_ != state::owned) return;
  // The file leaves the signal list in the same step that removes it: a handler never
  // removes a file of that name that someone else made meanwhile.
  const platform::signals_held held;
  file_.close();
  if (platform::file_exists(path_)) {
    platform::clear_readonly(path_);
    platform::remove_file(path_);
  }
  platform::keep_on_signal(path_);
  state_ = state::none;
}

}  // namespace niblo
