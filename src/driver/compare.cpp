#include "driver/compare.hpp"

namespace niblo {

int compare_sources() { return 0; }

}  // namespace niblo
