#include "patch/make_binary.hpp"

#include "job/report.hpp"

namespace niblo {

run_status make_binary_patch(const patch_command&, const run_environment&, file_plan_t&,
                             patch_kind) {
  terminate_run();
  return run_status::error;
}

}  // namespace niblo
