// The processors this process may use, on Windows: its affinity mask (within its
// processor group) and the hard cap on processor time of a job object it runs in. Win32
// calls only.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "platform/processors.hpp"

namespace niblo::platform {

namespace {

unsigned processors_now() {
  DWORD_PTR mine = 0;
  DWORD_PTR all = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &all) == 0 || mine == 0) return 1;
  const auto allowed = static_cast<unsigned>(std::popcount(mine));
  std::vector<cpu_quota> quotas;
  // A hard cap is a share of all the machine's processors, in hundredths of a percent.
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate,
                                  nullptr) != 0 &&
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) != 0 &&
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) != 0 &&
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED) == 0) {
    quotas.push_back(
        {static_cast<std::int64_t>(rate.CpuRate) * std::popcount(all), std::int64_t{10000}});
  }
  return processors_within(allowed, quotas);
}

}  // namespace

unsigned usable_processors() {
  // Asked once: a run is short, and the answers do not change under it.
  static const unsigned n = processors_now();
  return n;
}

int current_processor() { return static_cast<int>(::GetCurrentProcessorNumber()); }

bool keep_off_processor(int processor) {
  // The number GetCurrentProcessorNumber gives is within the thread's processor group, as
  // the process's affinity mask is.
  DWORD_PTR mine = 0;
  DWORD_PTR all = 0;
  if (processor < 0 || processor >= static_cast<int>(sizeof(DWORD_PTR) * 8) ||
      ::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &all) == 0) {
    return false;
  }
  const DWORD_PTR others = mine & ~(DWORD_PTR{1} << processor);
  return others != 0 && ::SetThreadAffinityMask(::GetCurrentThread(), others) != 0;
}

}  // namespace niblo::platform
