#include "driver/engine.hpp"

namespace niblo {

void run_engine() {}

}  // namespace niblo
