#include "patch/make_binary.hpp"

namespace niblo {

binary_written write_bps_patch(file_plan_t&, const std::int64_t[2], binary_sink&) {
  binary_written w;
  w.sink_failed = true;
  return w;
}

}  // namespace niblo
