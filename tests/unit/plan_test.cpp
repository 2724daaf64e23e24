// The file plan and the placement as steps of their own: where a result goes for each kind
// of output directory, and what a placement that fails leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmdline.hpp"
#include "place/place.hpp"
#include "place/plan.hpp"
#include "job/settings.hpp"
#include "scratch_dir.hpp"

namespace niblo {
namespace {

namespace fs = std::filesystem;

// A scratch directory with one source file, removed at the end.
class scratch {
 public:
  scratch() {
    dir_ = niblo_test::make_scratch_dir("niblo-plan");
    fs::create_directories(dir_ / "out");
    std::ofstream(dir_ / "src.bin", std::ios::binary) << "abcabc";
  }
  ~scratch() {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string dir() const { return dir_.string(); }

 private:
  fs::path dir_;
};

std::string content_of(const std::string& path) {
  std::string data(static_cast<std::size_t>(fs::file_size(path)), '\0');
  std::ifstream(path, std::ios::binary).read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

// The job a command line describes, as validation makes it.
std::optional<run_job> job_of(std::vector<std::string> args, const std::string& temp_dir) {
  run_settings_t settings;
  settings.program_name = "NIBLO";
  settings.temp_dir = temp_dir;
  attribute_resets resets;
  std::vector<char*> argv;
  std::string self = "niblo";
  argv.push_back(self.data());
  for (auto& a : args) argv.push_back(a.data());
  if (read_arguments(static_cast<int>(argv.size()), argv.data(), settings, resets) !=
      parse_outcome::proceed) {
    return std::nullopt;
  }
  return validate_settings(settings);
}

TEST(Plan, ChoosesThePlacementForEachKindOfOutputDirectory) {
  const scratch s;
  struct placement_case {
    const char* what;
    std::string out;  // empty: no -d
    placement_kind want;
    std::string want_work_dir;
  };
  const std::vector<placement_case> cases = {
      {"no output directory", "", placement_kind::in_place, s.dir()},
      {"an output directory that takes files", s.path("out"), placement_kind::to_output_dir,
       s.path("out")},
      {"the source's own directory", s.dir(), placement_kind::in_place, s.dir()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-s" + s.path("src.bin"), "-m:text", "change:b", "to:x"};
    if (!c.out.empty()) args.push_back("-d" + c.out);
    const auto job = job_of(args, "");
    ASSERT_TRUE(job) << c.what;
    file_plan_t plan;
    ASSERT_EQ(plan_files(*job, plan), run_status::ok) << c.what;
    EXPECT_EQ(plan.placement, c.want) << c.what;
    // The work file is made where the result is placed from: beside the source, or in the
    // output directory.
    EXPECT_EQ(fs::path(plan.work_path).parent_path().string(), c.want_work_dir) << c.what;
    EXPECT_TRUE(plan.work_created) << c.what;
    plan.close_files();
    remove_work_file(plan);
    EXPECT_FALSE(fs::exists(plan.work_path)) << c.what;
  }
}

TEST(Plan, AChangeRunRefusesAnOutputDirectoryThatCannotTakeTheResult) {
  const scratch s;
  for (const std::string& out : {s.path("missing"), s.path("src.bin")}) {
    const auto job = job_of({"-s" + s.path("src.bin"), "-m:text", "change:b", "to:x",
                             "-d" + out}, "");
    ASSERT_TRUE(job) << out;
    file_plan_t plan;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(plan_files(*job, plan), run_status::error) << out;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), " * PROGRAMM TERMINATE.\n") << out;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(" * Output directory specified, was not correct: ", 0), 0u) << err;
    EXPECT_FALSE(plan.work_created) << out;
    EXPECT_FALSE(plan.sources[0].is_open()) << out;
  }
  // A find run writes nothing: a -d that could not take a result does not matter to it.
  const auto find =
      job_of({"-s" + s.path("src.bin"), "-m:text", "find:b", "-d" + s.path("missing")}, "");
  ASSERT_TRUE(find);
  file_plan_t plan;
  EXPECT_EQ(plan_files(*find, plan), run_status::ok);
  EXPECT_EQ(content_of(s.path("src.bin")), "abcabc");
}

TEST(Plan, FindRunsAndComparisonsMakeNoWorkFile) {
  const scratch s;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-s" + s.path("src.bin"), "-m:text", "find:b"},
        std::vector<std::string>{"-s" + s.path("src.bin"), "-s" + s.path("src.bin"), "compare:3",
                                 "-m:hex"}}) {
    const auto job = job_of(args, "");
    ASSERT_TRUE(job);
    file_plan_t plan;
    ASSERT_EQ(plan_files(*job, plan), run_status::ok);
    EXPECT_FALSE(plan.work_created);
    EXPECT_TRUE(plan.sources[0].is_open());
  }
}

TEST(Place, AFailedMoveKeepsTheResultAndSaysWhere) {
  scratch s;
  const auto job = job_of({"-s" + s.path("src.bin"), "-m:text", "change:b", "to:x",
                           "-d" + s.path("out")},
                          "");
  ASSERT_TRUE(job);
  file_plan_t plan;
  ASSERT_EQ(plan_files(*job, plan), run_status::ok);
  ASSERT_EQ(plan.placement, placement_kind::to_output_dir);
  ASSERT_TRUE(plan.work.write("axcaxc", 6));
  // The result's name is taken by a directory: the move cannot replace it.
  fs::create_directories(plan.output_path + "/taken");
  attribute_resets resets;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(place_result(*job, plan, resets), run_status::error);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, " * ERROR: result kept at " + plan.work_path + "\n * PROGRAMM TERMINATE.\n");
  EXPECT_TRUE(plan.work_kept);
  remove_work_file(plan);
  EXPECT_EQ(content_of(plan.work_path), "axcaxc");
  EXPECT_EQ(content_of(s.path("src.bin")), "abcabc");
}

}  // namespace
}  // namespace niblo
