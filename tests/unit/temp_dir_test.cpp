// Where the temporary directory comes from on POSIX: TMPDIR, TMP, TEMP and RAMD, the first
// that names a directory, else /tmp; the program's own directory is never probed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <stdlib.h>
#include <unistd.h>
#endif

#include "place/plan.hpp"
#include "platform/platform.hpp"

#ifndef _WIN32

namespace niblo {
namespace {

// Sets or removes the variables for one case and puts them back afterwards.
class scoped_env {
 public:
  explicit scoped_env(const std::vector<std::pair<const char*, std::optional<std::string>>>& vars) {
    for (const auto& [name, value] : vars) {
      std::string old;
      saved_.push_back({name, platform::get_env(name, old) ? std::optional(old) : std::nullopt});
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~scoped_env() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct env_case {
  std::optional<std::string> tmpdir, tmp, temp, ramd;
  std::string want;
};

TEST(FindTempDir, TakesTheFirstVariableThatNamesADirectory) {
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("niblo-tempenv-" + std::to_string(::getpid()));
  for (const char* d : {"t0", "t1", "t2", "t3"}) std::filesystem::create_directories(base / d);
  const std::string t0 = (base / "t0").string();
  const std::string t1 = (base / "t1").string();
  const std::string t2 = (base / "t2").string();
  const std::string t3 = (base / "t3").string();
  const std::string none = (base / "missing").string();
  const std::vector<env_case> cases = {
      {t0, t1, t2, t3, t0},
      {std::nullopt, t1, t2, t3, t1},
      {std::nullopt, std::nullopt, t2 + "/", t3, t2 + "/"},  // a separator that came with it
      {std::nullopt, std::nullopt, std::nullopt, t3, t3},
      {none, "", t2, t3, t2},  // missing and empty values name no directory
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp"},
  };
  for (const auto& c : cases) {
    scoped_env env({{"TMPDIR", c.tmpdir}, {"TMP", c.tmp}, {"TEMP", c.temp}, {"RAMD", c.ramd}});
    std::string out = "unchanged";
    tmp_names names;
    ASSERT_FALSE(find_temp_dir("/usr/bin/niblo", names, out));
    EXPECT_EQ(out, c.want) << c.tmpdir.value_or("-") << " " << c.tmp.value_or("-");
  }
  std::filesystem::remove_all(base);
}

TEST(FindTempDir, NeverProbesTheProgramsOwnDirectory) {
  // A directory the program could write: on POSIX it is still not the temporary one, and
  // nothing is made in it.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("niblo-tempdir-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  scoped_env env({{"TMPDIR", std::nullopt},
                  {"TMP", std::nullopt},
                  {"TEMP", std::nullopt},
                  {"RAMD", std::nullopt}});
  std::string out;
  tmp_names names;
  ASSERT_FALSE(find_temp_dir((dir / "niblo").string(), names, out));
  EXPECT_EQ(out, "/tmp");
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace niblo

#endif
