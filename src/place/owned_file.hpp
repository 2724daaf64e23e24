// The files the program makes for itself: the work file that becomes the result, the new
// file that becomes the backup. Each has one owner, an `owned_file`, from its creation to
// its end, which is one of three:
//   commit  - renamed into place in one step; the file is the user's from then on;
//   keep    - left where it is, because it holds the only copy of a result (the caller
//             says where);
//   discard - removed.
// While it is owned, a signal that ends the run removes it; an owner that goes out of scope
// without an end discards it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.hpp"

namespace niblo {

// How many names a generator offers before giving up: every TMPn.$$$ once.
inline constexpr int max_name_tries = 65535;

// The run's temporary names, TMP1.$$$, TMP2.$$$, ...: one counter for the whole run, so
// the probe made at start-up and the files of the plan never share a name.
class tmp_names {
 public:
  // The next "TMPn.$$$" that names nothing in the current directory; empty when the names
  // are used up.
  std::string next();

 private:
  std::uint16_t counter_ = 0;  // 0 is never handed out
};

// Creates a new file in `dir` (never one that exists: a taken name is passed over for the
// next one `next_name` gives); its path in `path`, the last name tried when it fails.
// False, with the system's error recorded, when the directory refuses or the names run
// out.
bool create_exclusive(const std::string& dir, const std::function<std::string()>& next_name,
                      platform::file& f, std::string& path);

class owned_file {
 public:
  owned_file() = default;
  ~owned_file() { discard(); }
  owned_file(const owned_file&) = delete;
  owned_file& operator=(const owned_file&) = delete;

  // Creates the file exclusively in `dir`, readable and writable by its owner only, and
  // puts it on the list of files a signal removes before anyone can find it there. False
  // with the system's error recorded; path() is then the last name tried.
  bool create(const std::string& dir, const std::function<std::string()>& next_name);

  platform::file& file() { return file_; }
  const std::string& path() const { return path_; }
  // Created, and neither committed, kept nor discarded.
  bool owned() const { return state_ == state::owned; }

  // Renames the file over `target` in one step (platform::rename_replace, or
  // platform::replace_source for the source itself); the file is then the user's and no
  // signal removes it. False, with the system's error recorded and the file still owned,
  // when the system refuses.
  enum class over { any_file, source };
  bool commit(const std::string& target, over what = over::any_file);
  // Leaves the file where it is, closed, also when a signal ends the run now.
  void keep();
  // Closes and removes the file (a read-only one too); nothing when it is not owned.
  void discard();

 private:
  enum class state { none, owned, committed, kept };
  platform::file file_;
  std::string path_;
  state state_ = state::none;
};

}  // namespace niblo
