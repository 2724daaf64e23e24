#include "driver/place.hpp"

namespace niblo {

void place_result() {}

bool QuickCopy(const std::string&, const std::string&) { return false; }

}  // namespace niblo
