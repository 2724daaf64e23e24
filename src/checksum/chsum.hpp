// Repair of the checksum field in the PE optional header of a Windows executable.
#pragma once

#include <string>

namespace niblo {

// Rewrites the checksum of the image in the file at path (mode 2: the first valid image
// anywhere in the file; otherwise the image at offset 0). True when it was written.
bool fix_chsum(int mode, const std::string& path);

}  // namespace niblo
