// Where the temporary directory comes from: the program's own directory when a file can
// be made there, else TMP, TEMP, RAMD and the system's default, in that order.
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

#include "driver/plan.hpp"
#include "platform/platform.hpp"

#ifndef _WIN32

namespace niblo {
namespace {

// Sets or removes the three variables for one case and puts them back afterwards.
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
  std::optional<std::string> tmp, temp, ramd;
  std::string want;
};

TEST(FindTempDir, FallsBackThroughTheEnvironment) {
  // A program in a directory that does not exist: nothing can be made beside it.
  const std::string program = "/nonexistent-niblo-dir/sub/niblo";
  const std::vector<env_case> cases = {
      {"/t1", "/t2", "/t3", "/t1"},
      {std::nullopt, "/t2/", "/t3", "/t2/"},  // a separator that came with the value stays
      {std::nullopt, std::nullopt, "/t3", "/t3"},
      {std::nullopt, std::nullopt, std::nullopt, "/tmp"},
      {"", "/t2", "/t3", ""},  // set but empty still counts
  };
  for (const auto& c : cases) {
    scoped_env env({{"TMP", c.tmp}, {"TEMP", c.temp}, {"RAMD", c.ramd}});
    std::string out = "unchanged";
    tmp_names names;
    ASSERT_TRUE(find_temp_dir(program, names, out));
    EXPECT_EQ(out, c.want) << c.tmp.value_or("-") << " " << c.temp.value_or("-");
  }
}

TEST(FindTempDir, TakesTheProgramsOwnDirectoryAndLeavesNoProbe) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("niblo-tempdir-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  scoped_env env({{"TMP", std::optional<std::string>("/elsewhere")}});
  std::string out;
  tmp_names names;
  ASSERT_TRUE(find_temp_dir((dir / "niblo").string(), names, out));
  EXPECT_EQ(out, dir.string());
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace niblo

#endif
