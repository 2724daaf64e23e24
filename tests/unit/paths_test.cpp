/*
 * Tests the path helpers split_path, program_dir and join_path. Tables of cases go through one
 * checker, and the expectations that differ by system are picked with platform::is_windows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "place/paths.hpp"
#include "place/plan.hpp"
#include "platform/platform.hpp"

namespace niblo {
namespace {

// One case: a path, a mask of part_* flags, whether split_path reports a part taken, and the exact
// text it must leave in its output.
struct split_case {
  const char* path;
  unsigned parts;
  bool taken;
  const char* want;
};

void check(const std::vector<split_case>& cases) {
  for (const auto& c : cases) {
    // Starting from "junk" shows that split_path always overwrites its output, down to "" when
    // nothing is taken.
    std::string out = "junk";
    EXPECT_EQ(split_path(out, c.path, c.parts), c.taken) << c.path << " " << c.parts;
    EXPECT_EQ(out, c.want) << c.path << " " << c.parts;
  }
}

TEST(SplitPath, PortableCases) {
  check({
      {"/w/app.exe", part_dir, true, "/w/"},
      {"/w/app.exe", part_name, true, "app"},
      {"/w/app.exe", part_ext, true, ".exe"},
      {"/w/app.exe", part_name | part_ext, true, "app.exe"},
      {"/w/app", part_dir, true, "/w/app"},  // no extension: the name comes with the directory
      {"/w/app", part_ext, false, ""},
      {"app.tar.gz", part_name, true, "app.tar"},
      {"app.tar.gz", part_ext, true, ".gz"},
      {"/w.d/app", part_ext, false, ""},  // a dot in the directory is no extension
      {"/w.d/app", part_name, true, "app"},
      {"", part_name | part_ext | part_dir, false, ""},
      {"/w/", part_name, false, ""},
      {"/w/app.exe", 0, false, ""},
  });
}

TEST(SplitPath, SystemRules) {
  // Only the list for the system the tests run on is checked, since drive letters and backslashes
  // mean different things on each.
  if (platform::is_windows) {
    check({
        {"C:\\w\\app.exe", part_drive, true, "C:"},
        {"C:\\w\\app.exe", part_dir, true, "\\w\\"},
        {"C:\\w\\app.exe", part_drive | part_dir, true, "C:\\w\\"},
        {"C:\\w\\app.exe", part_name, true, "app"},
        {"C:\\w\\app.exe", part_ext, true, ".exe"},
        {"C:\\w\\app", part_drive | part_dir, true, "C:\\w\\app"},
        {"C:\\w\\app", part_ext, false, ""},
        {"C:/w/app.exe", part_name, true, "app"},
    });
  } else {
    // A backslash is an ordinary character of a POSIX file name, and there are no drives.
    check({
        {"C:\\w\\app.exe", part_drive, false, ""},
        {"C:\\w\\app.exe", part_name, true, "C:\\w\\app"},
        {"/x/C:\\w\\app.exe", part_dir, true, "/x/"},
    });
  }
}

TEST(ProgramDir, DropsOneTrailingSeparator) {
  if (platform::is_windows) {
    // A file at the root leaves just the drive or nothing: "/niblo" loses its name to give "/",
    // then its one trailing separator to give "".
    EXPECT_EQ(program_dir("C:\\Tools\\app.exe"), "C:\\Tools");
    EXPECT_EQ(program_dir("C:\\app.exe"), "C:");
  } else {
    EXPECT_EQ(program_dir("/usr/bin/niblo"), "/usr/bin");
    EXPECT_EQ(program_dir("/niblo"), "");
    EXPECT_EQ(program_dir("/opt/x.y/niblo"), "/opt/x.y");
  }
}

TEST(JoinPath, AddsOneSeparatorUnlessThereIsOne) {
  const std::string s(1, platform::path_separator);
  // On POSIX this gives "d/f"; when the directory already ends in a separator, no second one is
  // added.
  EXPECT_EQ(join_path("d", "f"), "d" + s + "f");
  EXPECT_EQ(join_path("d" + s, "f"), "d" + s + "f");
}

}  // namespace
}  // namespace niblo
