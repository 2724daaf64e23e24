/*
 * Splits a path into drive (Windows only), directory, name and extension, and builds every
 * exported answer from those parts. split_path joins the parts asked for, program_dir and
 * directory_of trim the directory's trailing separator, and join_path adds one separator.
 */
#include "place/paths.hpp"

#include "platform/platform.hpp"

namespace niblo {

namespace {

// dir keeps its trailing separator and ext keeps its dot; a part the path lacks stays empty.
struct path_parts {
  std::string drive, dir, name, ext;
};

path_parts split(const std::string& path) {
  path_parts p;
  std::size_t start = 0;
  if (platform::is_windows && path.size() >= 2 && path[1] == ':') {
    p.drive = path.substr(0, 2);
    start = 2;
  }
  std::size_t last_sep = std::string::npos;
  for (std::size_t i = start; i < path.size(); ++i) {
    if (platform::is_separator(path[i])) last_sep = i;
  }
  std::size_t name_start = start;
  if (last_sep != std::string::npos) {
    p.dir = path.substr(start, last_sep + 1 - start);
    name_start = last_sep + 1;
  }
  const std::string last = path.substr(name_start);
  // The last dot decides: "a/b.c.d" gives dir "a/", name "b.c", ext ".d"; ".profile" gives an
  // empty name and ext ".profile".
  const std::size_t dot = last.rfind('.');
  if (dot == std::string::npos) {
    p.name = last;
  } else {
    p.name = last.substr(0, dot);
    p.ext = last.substr(dot);
  }
  return p;
}

}  // namespace

bool split_path(std::string& out, const std::string& path, unsigned parts) {
  const path_parts p = split(path);
  out.clear();
  bool taken = false;
  auto take = [&](const std::string& s) {
    if (!s.empty()) {
      out += s;
      taken = true;
    }
  };
  if (parts & part_drive) take(p.drive);
  if (parts & part_dir) {
    take(p.dir);
    // A path without an extension keeps its last component with part_dir: "x/y" with part_dir
    // alone gives "x/y".
    if (p.ext.empty()) take(p.name);
  }
  if (parts & part_name) take(p.name);
  if (parts & part_ext) take(p.ext);
  return taken;
}

std::string program_dir(const std::string& path) {
  const path_parts p = split(path);
  std::string dir = p.drive + p.dir;
  // "/prog" gives dir "/", which becomes empty here.
  if (!dir.empty() && platform::is_separator(dir.back())) dir.pop_back();
  return dir;
}

std::string directory_of(const std::string& path) {
  const path_parts p = split(path);
  if (p.dir.empty()) return p.drive.empty() ? std::string(".") : p.drive;
  // A one-character dir is the separator alone: "/x" gives "/", and "C:\x" gives "C:\".
  if (p.dir.size() == 1) return p.drive + p.dir;  // the root
  return p.drive + p.dir.substr(0, p.dir.size() - 1);
}

bool is_absolute_path(const std::string& path) {
  if (platform::is_windows) {
    const bool drive_root = path.size() >= 3 && path[1] == ':' && platform::is_separator(path[2]);
    const bool unc =
        path.size() >= 2 && platform::is_separator(path[0]) && platform::is_separator(path[1]);
    return drive_root || unc;
  }
  return !path.empty() && path[0] == '/';
}

std::string join_path(const std::string& dir, const std::string& name) {
  std::string r = dir;
  if (r.empty() || !platform::is_separator(r.back())) r += platform::path_separator;
  r += name;
  return r;
}

}  // namespace niblo
