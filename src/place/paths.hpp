// The path splitter and the joins the file plan and the placement make.
#pragma once

#include <string>

namespace niblo {

enum split_part : unsigned {
  part_dir = 0x1,    // the directory; the name too when the path has no extension
  part_drive = 0x2,  // letter and colon (Windows only)
  part_name = 0x4,
  part_ext = 0x8,  // from the last dot of the last component, dot included
};

// Fills `out` with the parts asked for, in the order drive, directory, name, extension;
// false (and `out` empty) when nothing was taken.
bool split_path(std::string& out, const std::string& path, unsigned parts);

// The drive and directory of a path without one trailing separator: empty for a bare
// name, and for a file in the root of a POSIX file system.
std::string program_dir(const std::string& path);
// The directory a file lies in, as a path that names it: "." for a bare name, the root
// (and a drive's root) kept whole.
std::string directory_of(const std::string& path);

// True for a path that names its place from a root: "/x" (POSIX), "C:\x" or "\\server"
// (Windows).
bool is_absolute_path(const std::string& path);

// dir, a separator unless dir already ends with one, and name.
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace niblo
