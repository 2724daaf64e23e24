// The file plan and the placement as steps of their own: where a result goes for each kind
// of output directory, and what a placement that fails leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cmdline.hpp"
#include "cli/validate.hpp"
#include "job/settings.hpp"
#include "place/place.hpp"
#include "place/plan.hpp"
#include "recording_printer.hpp"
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
  std::ifstream(path, std::ios::binary)
      .read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

run_environment env_of(const std::string& temp_dir) {
  run_environment env;
  env.program_name = "NIBLO";
  env.temp_dir = temp_dir;
  return env;
}

// The command a command line describes, as validation makes it.
std::optional<command> command_of(std::vector<std::string> args) {
  run_settings_t settings;
  attribute_resets resets;
  std::vector<char*> argv;
  std::string self = "niblo";
  argv.push_back(self.data());
  for (auto& a : args) argv.push_back(a.data());
  if (read_arguments(static_cast<int>(argv.size()), argv.data(), settings, resets).outcome !=
      parse_outcome::proceed) {
    return std::nullopt;
  }
  return validate_settings(settings, env_of("")).cmd;
}

// The change command of a command line that must make one.
change_command change_of(std::vector<std::string> args) {
  std::optional<command> c = command_of(std::move(args));
  EXPECT_TRUE(c && std::holds_alternative<change_command>(*c));
  return c && std::holds_alternative<change_command>(*c) ? std::get<change_command>(*c)
                                                         : change_command{};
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
    const change_command change = change_of(args);
    run_files files;
    const expected<placement_plan> plan = plan_change(change, env_of(""), files);
    ASSERT_TRUE(plan) << c.what;
    EXPECT_EQ(plan->placement, c.want) << c.what;
    // The work file is made where the result is placed from: beside the source, or in the
    // output directory.
    EXPECT_EQ(fs::path(files.work.path()).parent_path().string(), c.want_work_dir) << c.what;
    EXPECT_TRUE(files.work.owned()) << c.what;
    files.close_files();
    files.work.discard();
    EXPECT_FALSE(fs::exists(files.work.path())) << c.what;
  }
}

TEST(Plan, AChangeRunRefusesAnOutputDirectoryThatCannotTakeTheResult) {
  const scratch s;
  for (const std::string& out : {s.path("missing"), s.path("src.bin")}) {
    const change_command change =
        change_of({"-s" + s.path("src.bin"), "-m:text", "change:b", "to:x", "-d" + out});
    run_files files;
    const expected<placement_plan> refused = plan_change(change, env_of(""), files);
    ASSERT_FALSE(refused) << out;
    const niblo_test::shown_text said = niblo_test::text_of(refused.error());
    EXPECT_EQ(said.out, " * PROGRAMM TERMINATE.\n") << out;
    // The report names the directory as it was given.
    EXPECT_EQ(said.err.rfind(" * Output directory specified, was not correct: " + out + ": ", 0),
              0u)
        << said.err;
    EXPECT_FALSE(files.work.owned()) << out;
    EXPECT_FALSE(files.sources.file[0].is_open()) << out;
  }
  // A find run writes nothing: a -d that could not take a result does not matter to it.
  const auto find =
      command_of({"-s" + s.path("src.bin"), "-m:text", "find:b", "-d" + s.path("missing")});
  ASSERT_TRUE(find && std::holds_alternative<find_command>(*find));
  run_files files;
  EXPECT_FALSE(open_sources(std::get<find_command>(*find).sources, files.sources));
  EXPECT_EQ(content_of(s.path("src.bin")), "abcabc");
}

TEST(Plan, FindRunsAndComparisonsMakeNoWorkFile) {
  const scratch s;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-s" + s.path("src.bin"), "-m:text", "find:b"},
        std::vector<std::string>{"-s" + s.path("src.bin"), "-s" + s.path("src.bin"), "compare:3",
                                 "-m:hex"}}) {
    const auto c = command_of(args);
    ASSERT_TRUE(c);
    // Only a change has a plan that makes files; the others open their sources.
    ASSERT_FALSE(std::holds_alternative<change_command>(*c));
    const source_list sources = std::holds_alternative<find_command>(*c)
                                    ? std::get<find_command>(*c).sources
                                    : source_list{std::get<compare_command>(*c).sources[0],
                                                  std::get<compare_command>(*c).sources[1]};
    run_files files;
    ASSERT_FALSE(open_sources(sources, files.sources));
    EXPECT_FALSE(files.work.owned());
    EXPECT_TRUE(files.sources.file[0].is_open());
    EXPECT_EQ(std::distance(fs::directory_iterator(s.dir()), fs::directory_iterator{}), 2);
  }
}

TEST(Place, AFailedMoveKeepsTheResultAndSaysWhere) {
  scratch s;
  const change_command change =
      change_of({"-s" + s.path("src.bin"), "-m:text", "change:b", "to:x", "-d" + s.path("out")});
  run_files files;
  const expected<placement_plan> plan = plan_change(change, env_of(""), files);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->placement, placement_kind::to_output_dir);
  ASSERT_TRUE(files.work.file().write("axcaxc", 6));
  // The result's name is taken by a directory: the move cannot replace it.
  fs::create_directories(plan->output_path + "/taken");
  attribute_resets resets;
  niblo_test::recording_printer printer;
  const std::optional<stop> stopped =
      place_result(change, env_of(""), *plan, files, resets, printer);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(niblo_test::text_of(*stopped).out,
            " * ERROR: result kept at " + files.work.path() + "\n * PROGRAMM TERMINATE.\n");
  EXPECT_FALSE(files.work.owned());
  files.work.discard();
  EXPECT_EQ(content_of(files.work.path()), "axcaxc");
  EXPECT_EQ(content_of(s.path("src.bin")), "abcabc");
}

}  // namespace
}  // namespace niblo
