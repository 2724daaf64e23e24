// The processors this process may use, on POSIX: its affinity mask and, on Linux, the
// processor time its control groups grant (cgroup v2 cpu.max, v1 cpu.cfs_quota_us).
#include <fcntl.h>
#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <cerrno>
#include <string>
#include <vector>

#include "platform/processors.hpp"

namespace niblo::platform {

namespace {

#ifdef __linux__
// The whole of a small file of the kernel's; empty when it cannot be read.
std::string small_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

unsigned allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  // More processors than the set holds: those online, then.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::vector<cpu_quota> quotas() {
  std::vector<cpu_quota> out;
  for (const cgroup_dir& d :
       cpu_cgroup_dirs(small_file("/proc/self/cgroup"), small_file("/proc/self/mountinfo"))) {
    const std::optional<cpu_quota> q =
        d.v2 ? parse_cpu_max(small_file(d.path + "/cpu.max"))
             : parse_cfs_quota(small_file(d.path + "/cpu.cfs_quota_us"),
                               small_file(d.path + "/cpu.cfs_period_us"));
    if (q) out.push_back(*q);
  }
  return out;
}
#endif

}  // namespace

unsigned usable_processors() {
#ifdef __linux__
  // Asked once: a run is short, and the answers cost a few system calls.
  static const unsigned n = processors_within(allowed_processors(), quotas());
  return n;
#else
  static const unsigned n = [] {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return processors_within(online > 0 ? static_cast<unsigned>(online) : 1, {});
  }();
  return n;
#endif
}

int current_processor() {
#ifdef __linux__
  return ::sched_getcpu();
#else
  return -1;
#endif
}

bool keep_off_processor(int processor) {
#ifdef __linux__
  if (processor < 0 || processor >= CPU_SETSIZE) return false;
  // What the thread was allowed before it was first kept off a processor: its own set
  // lacks that one afterwards.
  thread_local struct {
    bool known = false;
    cpu_set_t set;
  } allowed;
  if (!allowed.known) {
    CPU_ZERO(&allowed.set);
    if (::sched_getaffinity(0, sizeof allowed.set, &allowed.set) != 0) return false;
    allowed.known = true;
  }
  cpu_set_t set = allowed.set;
  CPU_CLR(static_cast<std::size_t>(processor), &set);
  return CPU_COUNT(&set) > 0 && ::sched_setaffinity(0, sizeof set, &set) == 0;
#else
  (void)processor;
  return false;
#endif
}

}  // namespace niblo::platform
