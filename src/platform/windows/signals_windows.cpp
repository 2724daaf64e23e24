// Windows: what Ctrl+C, Ctrl+Break or closing the console does first. Win32 calls only.
//
// The control handler runs on a thread of its own, so the list of files to remove is
// guarded by a critical section; holding it is also how the placement makes the handler
// wait (signals_held). The list is process-wide by nature: the handler is handed nothing
// but the event. The console layer gives the console back in its own handler, which the
// system calls after this one.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "platform/platform.hpp"

namespace niblo::platform {

namespace {

constexpr int slots = 4;

struct pending_list {
  CRITICAL_SECTION lock;
  std::wstring paths[slots];  // empty: a free slot
  bool installed = false;
  pending_list() { ::InitializeCriticalSection(&lock); }
};

pending_list& pending() {
  static pending_list list;
  return list;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

BOOL WINAPI on_console_event(DWORD) {
  pending_list& list = pending();
  // Waits while a file is being placed; the process ends right after, so the list is
  // left locked and nothing is placed behind the handler's back.
  ::EnterCriticalSection(&list.lock);
  // A file still open in the program is removed when the process's handles close.
  for (const std::wstring& p : list.paths) {
    if (!p.empty()) ::DeleteFileW(p.c_str());
  }
  // Not handled: the console layer and then the system's own handler end the program.
  return FALSE;
}

}  // namespace

bool remove_on_signal(const std::string& path) {
  pending_list& list = pending();
  ::EnterCriticalSection(&list.lock);
  if (!list.installed) {
    list.installed = true;
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
  }
  bool taken = false;
  for (std::wstring& p : list.paths) {
    if (p.empty()) {
      p = wide(path);
      taken = true;
      break;
    }
  }
  ::LeaveCriticalSection(&list.lock);
  return taken;
}

void keep_on_signal(const std::string& path) {
  pending_list& list = pending();
  const std::wstring w = wide(path);
  ::EnterCriticalSection(&list.lock);
  for (std::wstring& p : list.paths) {
    if (p == w) p.clear();
  }
  ::LeaveCriticalSection(&list.lock);
}

signals_held::signals_held() { ::EnterCriticalSection(&pending().lock); }

signals_held::~signals_held() { ::LeaveCriticalSection(&pending().lock); }

signals_kept_from_new_threads::signals_kept_from_new_threads() = default;
signals_kept_from_new_threads::~signals_kept_from_new_threads() = default;

void name_this_thread(const char*) {}

// A write to a closed pipe fails with an error on Windows; nothing ends the process.
void survive_closed_pipe() {}

// Windows has no file-size limit of the process's own.
void survive_file_size_limit() {}

}  // namespace niblo::platform
