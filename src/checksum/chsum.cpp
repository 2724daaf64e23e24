#include "checksum/chsum.hpp"

namespace niblo {

bool fix_chsum(int, const std::string&) { return false; }

}  // namespace niblo
