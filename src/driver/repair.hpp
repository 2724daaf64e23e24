// The checksum repair as a step of the run: the checksum core computes and writes, this
// step says what happened.
#pragma once

#include <string>

#include "driver/settings.hpp"
#include "platform/platform.hpp"

namespace niblo {

// Rewrites the checksum of the image in the file at path (total: the first valid image
// anywhere in the file; normal: the image at offset 0). True when it was written.
bool fix_chsum(chksum_kind mode, const std::string& path);
// The same on a file already open for reading and writing (a change run's finished work
// file, before it is placed); the messages name `shown`, where the result is placed.
bool fix_chsum(chksum_kind mode, platform::file& f, const std::string& shown);

}  // namespace niblo
