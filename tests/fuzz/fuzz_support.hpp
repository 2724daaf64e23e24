// What the fuzz targets share: a finding that aborts with a message, and a scratch
// directory of the process's own (in /dev/shm where it exists), removed when it ends, where the
// targets put the files the program reads and writes. Nothing outside it is ever touched.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

namespace niblo::fuzz {

// A mismatch between the program and its model: libFuzzer keeps the input as a crash.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

class scratch_dir {
 public:
  scratch_dir() {
    // A file system in memory where there is one: the targets write a file per input.
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    path_ = base / ("niblo-fuzz-" + std::to_string(static_cast<long>(::getpid())));
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_);
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  std::string file(const char* name) const { return (path_ / name).string(); }

  // Writes the bytes as the file `name`, made anew.
  std::string put(const char* name, const unsigned char* data, std::size_t n) const {
    const std::string p = file(name);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    check(static_cast<bool>(f), "the scratch file could not be written");
    return p;
  }

 private:
  std::filesystem::path path_;
};

// The one scratch directory of the process, made at the first use.
inline const scratch_dir& scratch() {
  static const scratch_dir dir;
  return dir;
}

}  // namespace niblo::fuzz
