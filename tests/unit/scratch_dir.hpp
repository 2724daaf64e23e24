// A directory of the test's own under the temporary directory (TMPDIR where it is set):
// made exclusively under a name nobody else holds, so that two runs of the suite on one
// machine, or two tests of one run side by side, never meet in the same place.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace niblo_test {

inline std::filesystem::path make_scratch_dir(const std::string& prefix) {
  namespace fs = std::filesystem;
  static std::mt19937_64 names{std::random_device{}()};
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir = base / (prefix + "-" + std::to_string(names()));
    std::error_code ec;
    // create_directory says false when the name is taken: then another name is tried.
    if (fs::create_directory(dir, ec)) return dir;
    if (ec) throw std::system_error(ec, "cannot make a directory in " + base.string());
  }
  throw std::runtime_error("no free name for a directory in " + base.string());
}

}  // namespace niblo_test
