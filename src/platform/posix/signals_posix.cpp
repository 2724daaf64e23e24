// POSIX: what a signal that ends the process does first. Generic UNIX calls only.
//
// The list of files to remove is process-wide by nature: a handler is handed nothing but
// the signal's number. It is a few slots, each an atomic pointer to a path copied when the
// file is put on the list, so the handler reads it without locks or allocation.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.hpp"
#include "platform/posix/fatal_signals.hpp"

namespace niblo::platform {

namespace {

// The work file and the backup's new file, with room to spare.
constexpr int slots = 4;
std::atomic<char*> pending_files[slots];
static_assert(std::atomic<char*>::is_always_lock_free, "the handler reads the list lock-free");

// The signals whose default action ends the process and that a handler may catch: the
// ones a user, a shell, a terminal or a job system sends (the interrupt, termination,
// hang-up and quit keys; the user signals, the timers, the processor-time limit, the
// power failure, the asynchronous input of a descriptor), and every real-time signal
// (below). Left to the system: SIGPIPE, which the program ignores while its output may go
// to a pipe that closes; SIGXFSZ, which it ignores so that a file-size limit fails a write
// with EFBIG; and the signals of a fault in the program itself (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS, SIGABRT), where the list may be what was damaged, and which the
// sanitizers and debuggers take for their own.
constexpr int fixed_fatal_signals[] = {
    SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,  // SIGIO on Linux
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// Calls f for each signal that the handler catches. The real-time signals are numbered at
// run time (the C library keeps the first few for itself).
template <typename F>
void for_each_fatal_signal(F f) {
  for (int sig : fixed_fatal_signals) f(sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
#endif
}

bool installed = false;
int held_depth = 0;  // signals_held alive; the signals wait while it is not 0

// Async-signal-safe: unlink, the terminal's own restore, raise.
void on_fatal_signal(int sig) {
  const int saved_errno = errno;
  for (auto& slot : pending_files) {
    const char* p = slot.load();
    if (p != nullptr) ::unlink(p);
  }
  posix::restore_terminal();
  // The default action then ends the program the way the signal asked for, so the parent
  // sees the signal and not a made-up exit status.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved_errno;
}

sigset_t fatal_set() {
  sigset_t set;
  sigemptyset(&set);
  for_each_fatal_signal([&set](int sig) { sigaddset(&set, sig); });
  return set;
}

}  // namespace

namespace posix {

void guard_fatal_signals() {
  if (installed) return;
  installed = true;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_fatal_signal;
  // One handler at a time: a second signal waits until the first has cleaned up.
  sa.sa_mask = fatal_set();
  sa.sa_flags = SA_RESTART;
  for_each_fatal_signal([&sa](int sig) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    ::sigaction(sig, &sa, nullptr);
  });
}

}  // namespace posix

bool remove_on_signal(const std::string& path) {
  posix::guard_fatal_signals();
  for (auto& slot : pending_files) {
    if (slot.load() != nullptr) continue;
    char* copy = new char[path.size() + 1];
    std::memcpy(copy, path.c_str(), path.size() + 1);
    slot.store(copy);
    return true;
  }
  return false;
}

void keep_on_signal(const std::string& path) {
  for (auto& slot : pending_files) {
    const char* p = slot.load();
    if (p == nullptr || path != p) continue;
    // Off the list first: a handler that runs now no longer sees it.
    delete[] slot.exchange(nullptr);
  }
}

signals_held::signals_held() {
  if (held_depth++ != 0) return;
  const sigset_t set = fatal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

signals_held::~signals_held() {
  if (--held_depth != 0) return;
  // A signal that came meanwhile is handled now, with what is still on the list.
  const sigset_t set = fatal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

signals_kept_from_new_threads::signals_kept_from_new_threads() {
  const sigset_t set = fatal_set();
  sigset_t before;
  if (::pthread_sigmask(SIG_BLOCK, &set, &before) == 0) unblock_ = !sigismember(&before, SIGINT);
}

signals_kept_from_new_threads::~signals_kept_from_new_threads() {
  if (!unblock_) return;
  // A signal that came meanwhile is handled now, on this thread.
  const sigset_t set = fatal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void name_this_thread(const char* name) {
#ifdef __linux__
  ::pthread_setname_np(::pthread_self(), name);
#else
  (void)name;
#endif
}

void survive_closed_pipe() { ::signal(SIGPIPE, SIG_IGN); }

void survive_file_size_limit() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace niblo::platform
