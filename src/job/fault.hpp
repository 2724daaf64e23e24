// What went wrong, as a value. A step that fails returns its fault (the catalogue's words,
// the path it is about, the system's reason taken where the failure happened) to the one
// place that reports it; nothing reads the system's last error afterwards, and no step says
// a failure itself and then leaves its caller to know that it was said.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "job/command.hpp"
#include "job/messages.hpp"
#include "platform/platform.hpp"

namespace niblo {

// A message of the catalogue and the arguments that fill its `%s`, as a note or an error
// says it.
struct said {
  const message* what = nullptr;
  std::vector<std::string> args;

  said() = default;
  said(const message& m, std::initializer_list<std::string_view> a = {}) : what(&m) {
    for (std::string_view v : a) args.emplace_back(v);
  }
  std::string text() const { return fill(*what, args); }
};

// How an error is laid out as text: which stream, and where the path and the system's
// reason stand. The words and the order of the streams are the text printer's to know.
enum class error_form {
  line,        // the message on standard output (" * Error: ...\n")
  lead,        // the message on standard output (" * ERROR"), then "path: reason\n" on stderr
  about,       // "message: path: reason\n" on stderr, the message naming no path itself
  path_only,   // "path: reason\n" on stderr: the path is the whole text
  error_line,  // the message on stderr (what ended standard output)
};

// One error, as one `error` object of a report says it.
struct fault {
  said words;
  std::string path;                   // the file it is about; empty when none
  std::optional<std::string> reason;  // the system's description; none for the program's own
  error_form form = error_form::line;

  // " * Error: ...\n" and the like, on standard output.
  static fault line(const message& m, std::initializer_list<std::string_view> args = {}) {
    return {said(m, args), {}, std::nullopt, error_form::line};
  }
  // A lead line (" * ERROR", "QuickCopy:..."), then the system's report on `path`.
  static fault lead(said words, std::string path, std::string reason) {
    return {std::move(words), std::move(path), std::move(reason), error_form::lead};
  }
  // The system's report naming the file the message is about.
  static fault about(const message& m, std::string path, std::string reason) {
    return {said(m), std::move(path), std::move(reason), error_form::about};
  }
  // The system's report whose text is the path.
  static fault of_path(std::string path, std::string reason) {
    return {said(), std::move(path), std::move(reason), error_form::path_only};
  }
};

// The reason of the error the most recent platform call recorded, taken at once by the
// code that made the call.
inline std::string reason_now() { return platform::describe(platform::current_error()); }

// What stops a run: the errors it says, in order (the terminate line follows the last),
// and the status it ends with.
struct stop {
  std::vector<fault> faults;
  run_status status = run_status::error;

  stop() = default;
  stop(fault f, run_status s = run_status::error) : status(s) {
    faults.push_back(std::move(f));
  }  // NOLINT
  stop& then(fault f) {
    faults.push_back(std::move(f));
    return *this;
  }
};

// A value or the stop that came instead.
template <typename T>
class expected {
 public:
  expected(T value) : v_(std::move(value)) {}    // NOLINT(google-explicit-constructor)
  expected(stop s) : v_(std::move(s)) {}         // NOLINT(google-explicit-constructor)
  expected(fault f) : v_(stop(std::move(f))) {}  // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  stop& error() { return std::get<1>(v_); }
  const stop& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, stop> v_;
};

}  // namespace niblo
