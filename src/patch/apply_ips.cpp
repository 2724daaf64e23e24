#include "job/report.hpp"
#include "patch/apply_binary.hpp"

namespace niblo {

run_status apply_ips(const apply_command&, const run_environment&, file_plan_t&, attribute_resets&,
                     opened_patch&) {
  say(msg::patch_damaged);
  terminate_run();
  return run_status::error;
}

}  // namespace niblo
