// One set of cases over every kernel: a test suite derived from kernel_test<pin> runs once
// per kernel it is instantiated with, pinned for the test's length, and is skipped, with
// the reason, where the kernel is not built in or the processor cannot execute it.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "values/kernel.hpp"

namespace niblo {

inline const char* kernel_name(kernel k) {
  switch (k) {
    case kernel::automatic: return "automatic";
    case kernel::portable: return "portable";
    case kernel::sse2: return "sse2";
    case kernel::avx2: return "avx2";
  }
  return "unknown";
}

// How GoogleTest prints a kernel parameter in its messages.
inline void PrintTo(kernel k, std::ostream* os) { *os << kernel_name(k); }

// The test names' suffix: .../portable, .../sse2, .../avx2.
struct kernel_test_name {
  std::string operator()(const ::testing::TestParamInfo<kernel>& info) const {
    return kernel_name(info.param);
  }
};

template <bool (*pin)(kernel)>
class kernel_test : public ::testing::TestWithParam<kernel> {
 protected:
  void SetUp() override {
    if (!pin(GetParam())) {
      GTEST_SKIP() << "the " << kernel_name(GetParam())
                   << " kernel is not built for this target or this processor cannot run it";
    }
  }
  void TearDown() override { pin(kernel::automatic); }
};

}  // namespace niblo
