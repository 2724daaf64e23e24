// How many threads the process can run at once: the count from the processors allowed and
// the quotas of its control groups, the control-group files found from the texts the
// kernel gives (a host with v1 and v2 side by side, a v2 host, containers with and without
// their own view of the groups), and on Linux the whole choice for a process held to one
// processor or to a quota, as a reader of a large file sees it.
#include "platform/processors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#ifdef __linux__
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/platform.hpp"
#include "platform/read_ahead.hpp"
#endif

namespace niblo::platform {
namespace {

TEST(Processors, TheQuotaGrantsWholeProcessors) {
  const struct {
    unsigned allowed;
    std::vector<cpu_quota> quotas;
    unsigned expected;
  } cases[] = {
      {4, {}, 4},
      {0, {}, 1},                                   // an affinity that could not be counted
      {4, {{150000, 100000}}, 1},                   // one and a half: two threads would share it
      {4, {{200000, 100000}}, 2},                   //
      {2, {{800000, 100000}}, 2},                   // more time than the processors allowed
      {8, {{50000, 100000}}, 1},                    // less than one still runs one thread
      {8, {{300000, 100000}, {250000, 50000}}, 3},  // each level of groups limits
      {8, {{250000, 50000}, {300000, 100000}}, 3},  //
      {8, {{0, 100000}, {100000, 0}}, 8},           // nonsense is no limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processors_within(c.allowed, c.quotas), c.expected)
        << c.allowed << " allowed, " << c.quotas.size() << " quotas";
  }
}

TEST(Processors, QuotaFilesAreRead) {
  const auto is = [](std::optional<cpu_quota> q, std::int64_t quota, std::int64_t period) {
    return q && q->quota == quota && q->period == period;
  };
  EXPECT_TRUE(is(parse_cpu_max("150000 100000\n"), 150000, 100000));
  EXPECT_TRUE(is(parse_cpu_max("50000\n"), 50000, 100000));
  for (const char* none : {"max 100000\n", "max\n", "", "\n", "x 100000", "150000 y", "1 2 3",
                           "-1 100000", "0 100000"}) {
    EXPECT_FALSE(parse_cpu_max(none)) << none;
  }
  EXPECT_TRUE(is(parse_cfs_quota("250000\n", "100000\n"), 250000, 100000));
  EXPECT_FALSE(parse_cfs_quota("-1\n", "100000\n"));
  EXPECT_FALSE(parse_cfs_quota("", "100000\n"));
  EXPECT_FALSE(parse_cfs_quota("250000\n", ""));
}

// The mount table's lines, as /proc/self/mountinfo writes them.
std::string mount_line(const std::string& root, const std::string& point, const std::string& type,
                       const std::string& options) {
  return "35 24 0:30 " + root + " " + point + " rw,nosuid,nodev,noexec,relatime shared:9 - " +
         type + " " + type + " " + options + "\n";
}

TEST(Processors, TheGroupsAreFoundFromTheProcessUp) {
  const std::string root_fs = "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n";
  const std::string hybrid = root_fs + mount_line("/", "/sys/fs/cgroup", "tmpfs", "rw,mode=755") +
                             mount_line("/", "/sys/fs/cgroup/cpuset", "cgroup", "rw,cpuset") +
                             mount_line("/", "/sys/fs/cgroup/cpu", "cgroup", "rw,cpu") +
                             mount_line("/", "/sys/fs/cgroup/unified", "cgroup2", "rw");
  const std::string v2_host = root_fs + mount_line("/", "/sys/fs/cgroup", "cgroup2", "rw");
  const std::string v1_joined =
      root_fs + mount_line("/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct");
  // A container that sees its own group as the root of the hierarchy, and one that sees the
  // host's names with only its own group mounted.
  const std::string v2_own_view = root_fs + mount_line("/", "/sys/fs/cgroup", "cgroup2", "ro");
  const std::string v2_hosts_names =
      root_fs + mount_line("/system.slice/docker-ab12.scope", "/sys/fs/cgroup", "cgroup2", "rw");
  const std::string spaced = root_fs + mount_line("/", "/mnt/c\\040g", "cgroup2", "rw");
  const struct {
    const char* name;
    std::string self;
    std::string mounts;
    std::vector<std::string> dirs;  // v2 ones marked with a trailing " 2"
  } cases[] = {
      {"v1 and v2 side by side",
       "9:name=systemd:/\n4:cpuset:/\n1:cpu:/batch\n0::/\n",
       hybrid,
       {"/sys/fs/cgroup/cpu/batch", "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/unified 2"}},
      {"v2 host",
       "0::/user.slice/user-1000.slice/session-3.scope\n",
       v2_host,
       {"/sys/fs/cgroup/user.slice/user-1000.slice/session-3.scope 2",
        "/sys/fs/cgroup/user.slice/user-1000.slice 2", "/sys/fs/cgroup/user.slice 2",
        "/sys/fs/cgroup 2"}},
      {"v1 cpu and cpuacct in one hierarchy",
       "3:cpu,cpuacct:/user.slice\n",
       v1_joined,
       {"/sys/fs/cgroup/cpu,cpuacct/user.slice", "/sys/fs/cgroup/cpu,cpuacct"}},
      {"cpuset is not cpu", "4:cpuset:/a\n", hybrid, {}},
      {"container with its own view", "0::/\n", v2_own_view, {"/sys/fs/cgroup 2"}},
      {"container with the host's names",
       "0::/system.slice/docker-ab12.scope/inner\n",
       v2_hosts_names,
       {"/sys/fs/cgroup/inner 2", "/sys/fs/cgroup 2"}},
      {"moved out of what the container sees",
       "0::/system.slice/other.scope\n",
       v2_hosts_names,
       {"/sys/fs/cgroup 2"}},
      {"a prefix of a name is not the group",
       "0::/system.slice/docker-ab12.scopeX\n",
       v2_hosts_names,
       {"/sys/fs/cgroup 2"}},
      {"mount point with a space", "0::/g\n", spaced, {"/mnt/c g/g 2", "/mnt/c g 2"}},
      {"no group file system mounted", "0::/a\n1:cpu:/b\n", root_fs, {}},
      {"lines that are not groups", "garbage\n0:\n\n", hybrid, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const cgroup_dir& d : cpu_cgroup_dirs(c.self, c.mounts)) {
      got.push_back(d.path + (d.v2 ? " 2" : ""));
    }
    EXPECT_EQ(got, c.dirs) << c.name;
  }
}

#ifdef __linux__
// The whole choice in a process of its own, a fresh run of this test (so that the count is
// not one kept from before): held to one processor, or put in a group whose quota grants
// one and a half, the process counts one, and a reader of a large file reads it without a
// thread; a quota of two leaves two where two are allowed.
class ProcessorsLive : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override {
    for (const std::string& g : groups_) ::rmdir(g.c_str());
  }
  // 0 when the reader of a file of four blocks took no thread, 1 when it did; 10 + the
  // processors counted when that count was not `expected`.
  static int reader_threads(unsigned expected) {
    if (usable_processors() != expected) return 10 + static_cast<int>(usable_processors());
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/niblo-processors-" +
                             std::to_string(::getpid());
    std::ofstream(path) << std::string(4 * read_ahead::default_block, 'x');
    file f;
    const bool opened = f.open(path, open_mode::read);
    std::remove(path.c_str());
    if (!opened) return 20;
    const read_ahead r(f, -1, 0, read_ahead::default_block, read_ahead::readers::where_they_pay);
    return r.threaded() ? 1 : 0;
  }
  // The top of the v1 `cpu` hierarchy, where this machine has one that this user may add
  // groups to; empty where not.
  static std::string v1_cpu_top() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
      if (line.find(" - cgroup cgroup ") == std::string::npos) continue;
      std::istringstream options(line.substr(line.rfind(' ') + 1));
      bool cpu = false;
      for (std::string o; std::getline(options, o, ',');) cpu = cpu || o == "cpu";
      if (!cpu) continue;
      std::istringstream fields(line);
      std::string id, parent, dev, root, point;
      fields >> id >> parent >> dev >> root >> point;
      if (root == "/" && ::access((point + "/cgroup.procs").c_str(), W_OK) == 0) return point;
    }
    return {};
  }
  // The group of this test's process for a quota: the run of the test that checks it is a
  // child of this process, and makes and joins the group itself.
  static std::string group(const std::string& top, pid_t test, const char* quota) {
    return top + "/niblo-test-" + std::to_string(test) + "-" + quota;
  }
  // The first processor this process may run on, and the calling thread held to it alone.
  static std::size_t first_allowed() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return 0;
    std::size_t first = 0;
    while (first + 1 < CPU_SETSIZE && !CPU_ISSET(first, &mine)) ++first;
    return first;
  }
  static bool run_only_on(std::size_t cpu, cpu_set_t& one) {
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  std::vector<std::string> groups_;
};

TEST_F(ProcessorsLive, OneProcessorAllowedReadsWithOneThread) {
  const std::size_t first = first_allowed();
  EXPECT_EXIT(
      {
        cpu_set_t one;
        if (!run_only_on(first, one)) std::_Exit(30);
        std::_Exit(reader_threads(1));
      },
      ::testing::ExitedWithCode(0), "");
}

// A thread kept off the processor it runs on runs elsewhere from then on, and kept off
// another one after that, it may run on the first again; a process held to one processor
// has nowhere else, and the thread stays where it was.
TEST_F(ProcessorsLive, AThreadKeptOffItsProcessorRunsElsewhere) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "one processor allowed: nowhere else to run";
  std::thread([&] {
    const int here = current_processor();
    ASSERT_GE(here, 0);
    ASSERT_TRUE(keep_off_processor(here));
    cpu_set_t now;
    CPU_ZERO(&now);
    ASSERT_EQ(::sched_getaffinity(0, sizeof now, &now), 0);
    EXPECT_FALSE(CPU_ISSET(static_cast<std::size_t>(here), &now));
    EXPECT_EQ(CPU_COUNT(&now), CPU_COUNT(&mine) - 1);
    const int there = current_processor();
    EXPECT_NE(there, here);
    ASSERT_TRUE(keep_off_processor(there));
    ASSERT_EQ(::sched_getaffinity(0, sizeof now, &now), 0);
    EXPECT_TRUE(CPU_ISSET(static_cast<std::size_t>(here), &now));
    EXPECT_FALSE(CPU_ISSET(static_cast<std::size_t>(there), &now));
    EXPECT_FALSE(keep_off_processor(-1));
  }).join();
  const std::size_t first = first_allowed();
  EXPECT_EXIT(
      {
        cpu_set_t one;
        if (!run_only_on(first, one)) std::_Exit(30);
        int code = 0;
        std::thread([&] {
          if (keep_off_processor(static_cast<int>(first))) code = 1;
          cpu_set_t now;
          CPU_ZERO(&now);
          if (::sched_getaffinity(0, sizeof now, &now) != 0 || !CPU_EQUAL(&now, &one)) code = 2;
        }).join();
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessorsLive, AGroupsQuotaCountsWholeProcessors) {
  const std::string top = v1_cpu_top();
  if (top.empty()) GTEST_SKIP() << "no cgroup v1 cpu hierarchy that this user may add a group to";
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  const auto allowed = static_cast<unsigned>(CPU_COUNT(&mine));
  const struct {
    const char* quota;
    unsigned processors;
    int threads;
  } cases[] = {
      {"150000", 1, 0},
      {"200000", std::min(allowed, 2u), allowed >= 2 ? 1 : 0},
  };
  for (const auto& c : cases) {
    groups_.push_back(group(top, ::getpid(), c.quota));
    EXPECT_EXIT(
        {
          const std::string g = group(top, ::getppid(), c.quota);
          ::mkdir(g.c_str(), 0755);
          std::ofstream(g + "/cpu.cfs_period_us") << "100000\n";
          std::ofstream(g + "/cpu.cfs_quota_us") << c.quota << "\n";
          std::ofstream(g + "/cgroup.procs") << ::getpid() << "\n";
          std::_Exit(reader_threads(c.processors));
        },
        ::testing::ExitedWithCode(c.threads), "")
        << "quota " << c.quota;
  }
}
#endif

}  // namespace
}  // namespace niblo::platform
