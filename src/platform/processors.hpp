// How many threads of this process can run at the same moment: the processors it may run
// on (an affinity mask set with taskset or start /affinity, a cpuset), fewer where a
// control group or job object grants it less processor time than those would give. A
// second reading thread only pays where two can run at once, and a count of the machine's
// processors (std::thread::hardware_concurrency) says nothing about that.
//
// The system is asked in posix/ and windows/; what the answers mean is worked out here, in
// plain functions of the texts and numbers read, so that each case can be tried without
// the machine that has it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace niblo::platform {

// Processor time granted: `quota` in every `period` (any unit, the same for both). Two
// processors' worth is a quota of twice the period.
struct cpu_quota {
  std::int64_t quota = 0;
  std::int64_t period = 0;
};

// The threads that can run at once: `allowed` processors (at least one is assumed), and no
// more than the whole processors each quota grants (at least one: a thread always runs).
// A quota of one and a half processors counts as one: two threads would share it.
unsigned processors_within(unsigned allowed, const std::vector<cpu_quota>& quotas);

// A control group v2 `cpu.max` ("150000 100000"; "max 100000" is no limit); none when the
// text says no limit or cannot be read as one.
std::optional<cpu_quota> parse_cpu_max(std::string_view text);
// The same from a v1 group's `cpu.cfs_quota_us` ("-1" is no limit) and `cpu.cfs_period_us`.
std::optional<cpu_quota> parse_cfs_quota(std::string_view quota, std::string_view period);

// Where the processor limits of the process's control groups are kept: each directory
// from the process's own group up to the root of its hierarchy (a group's limit holds for
// all the groups below it), for the v2 hierarchy and for a v1 hierarchy with the `cpu`
// controller, found from the texts of /proc/self/cgroup and /proc/self/mountinfo.
struct cgroup_dir {
  std::string path;
  bool v2 = false;  // cpu.max; otherwise cpu.cfs_quota_us and cpu.cfs_period_us
};
std::vector<cgroup_dir> cpu_cgroup_dirs(std::string_view self_cgroup, std::string_view mountinfo);

// The threads this process can run at once now, as the system says (at least one).
unsigned usable_processors();

// The processor the calling thread runs on at this moment; -1 where the system does not
// say. Two threads that keep finding the same one take turns on it.
int current_processor();

// Keeps the calling thread off `processor` from now on: it may run on any other that it
// was allowed before it was first kept off one (on Windows: that the process may use), so
// a processor it was kept off before is allowed again. False where it cannot, or where no
// other is left.
bool keep_off_processor(int processor);

}  // namespace niblo::platform
