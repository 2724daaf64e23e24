// The platform layer on the system it was built for: exact time stamps, 64-bit
// positions, attributes that come back, the existence test and the error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "scratch_dir.hpp"

namespace niblo::platform {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed with everything in it afterwards.
class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = niblo_test::make_scratch_dir(std::string("niblo-platform-") + info->name());
  }
  void TearDown() override {
    // Read-only files would refuse to go on Windows.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) {
        saved_attributes plain{is_windows ? 0x80u : 0644u, true};
        restore_attributes(it->path().string(), plain);
      }
    }
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string make(const std::string& name, const std::string& data = "abc") const {
    file f;
    EXPECT_TRUE(f.open(path(name), open_mode::create_truncate)) << error_text();
    EXPECT_TRUE(f.write(data.data(), data.size()));
    EXPECT_TRUE(f.close());
    return path(name);
  }

  fs::path dir_;
};

TEST_F(Platform, LastWriteTimeIsKeptExactly) {
  // Whole 100 ns steps: the finest that both systems keep.
  const std::vector<file_time> times = {
      {0, 0},                   // the epoch itself
      {1, 100},                 // the smallest step
      {1234567890, 123456700},  // a fraction of a second
      {4102444799, 999999900},  // the last tick of 2099
      {-86400, 500000000},      // before 1970: the fraction still counts forward
  };
  const std::string p = make("t");
  for (const file_time& t : times) {
    file f;
    ASSERT_TRUE(f.open(p, open_mode::read_write));
    ASSERT_TRUE(f.set_time(t)) << t.seconds << " " << error_text();
    ASSERT_TRUE(f.close());
    // Read back through a new handle opened for reading only, as the finishing does.
    file g;
    ASSERT_TRUE(g.open(p, open_mode::read));
    file_time back;
    ASSERT_TRUE(g.get_time(back));
    EXPECT_EQ(back.seconds, t.seconds) << t.seconds << "." << t.nanoseconds;
    EXPECT_EQ(back.nanoseconds, t.nanoseconds) << t.seconds << "." << t.nanoseconds;
  }
}

TEST_F(Platform, PositionsBeyondFourGiB) {
  // A sparse file: only the last bytes are written.
  const std::int64_t far = (std::int64_t{5} << 30) + 3;
  file f;
  ASSERT_TRUE(f.open(path("big"), open_mode::create_new));
  ASSERT_TRUE(f.write("xy", 2));
  ASSERT_TRUE(f.pwrite("PQRS", 4, far));
  EXPECT_EQ(f.tell(), 2) << "pwrite moved the file's position";
  EXPECT_EQ(f.size(), far + 4);
  char buf[8] = {};
  EXPECT_EQ(f.pread(buf, sizeof buf, far - 2), 6);  // a short count at the end of the file
  EXPECT_EQ(std::string(buf, 6), std::string("\0\0PQRS", 6));
  EXPECT_EQ(f.tell(), 2) << "pread moved the file's position";
  ASSERT_TRUE(f.seek(far + 1));
  EXPECT_EQ(f.tell(), far + 1);
  EXPECT_EQ(f.read(buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "QRS");
  EXPECT_EQ(f.read(buf, sizeof buf), 0);
  f.close();
  remove_file(path("big"));
}

TEST_F(Platform, AttributesComeBackAfterTheReset) {
  const std::string p = make("a");
  // Read-only (with hidden and system where they exist). Windows: after the reset the
  // file is a writable plain file the existence test sees, and the saved value brings it
  // all back. POSIX has no reset: no input's mode is ever changed.
  const std::uint32_t word = is_windows ? 0x7u : 0444u;
  ASSERT_TRUE(restore_attributes(p, {word, true}));
  const saved_attributes before = save_attributes(p);
  ASSERT_TRUE(before.valid);
  EXPECT_EQ(attribute_word(p) & 0x7, is_windows ? 0x7 : 0x1);
  if (is_windows) {
    EXPECT_FALSE(file_exists(p)) << "a hidden system file counts as a file";
  }

  ASSERT_TRUE(reset_attributes(p));
  EXPECT_TRUE(file_exists(p));
  if (attribute_reset_exists) {
    EXPECT_EQ(attribute_word(p) & 0x7, 0);
    file w;
    EXPECT_TRUE(w.open(p, open_mode::read_write)) << error_text();
    w.close();
  } else {
    EXPECT_EQ(save_attributes(p).value, 0444u) << "the reset changed a mode";
  }

  ASSERT_TRUE(restore_attributes(p, before));
  EXPECT_EQ(save_attributes(p).value, before.value);
  ASSERT_TRUE(clear_readonly(p));
  EXPECT_EQ(attribute_word(p) & 0x7, is_windows ? 0x6 : 0x1);
  if (attribute_reset_exists) {
    EXPECT_FALSE(reset_attributes(path(""))) << "a directory is not reset";
  }
}

TEST_F(Platform, StatusTellsAChangedOrSwappedFile) {
  const std::string p = make("s", "contents");
  file f;
  ASSERT_TRUE(f.open(p, open_mode::read));
  file_status opened;
  ASSERT_TRUE(f.status(opened));
  EXPECT_EQ(opened.size, 8);
  file_status now;
  ASSERT_TRUE(path_status(p, now));
  EXPECT_TRUE(now.unchanged_since(opened));

  // A line appended, the last-write time set back: the size tells.
  file w;
  ASSERT_TRUE(w.open(p, open_mode::read_write));
  ASSERT_TRUE(w.pwrite("+", 1, 8));
  ASSERT_TRUE(w.set_time(opened.modified));
  ASSERT_TRUE(w.close());
  ASSERT_TRUE(path_status(p, now));
  EXPECT_TRUE(now.same_file(opened));
  EXPECT_FALSE(now.unchanged_since(opened)) << "an appended line went unseen";

  // A byte rewritten a moment later, size and last-write time as before: the change
  // time tells (the clock it is taken from moves in steps of a few milliseconds).
  ASSERT_TRUE(path_status(p, opened));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(w.open(p, open_mode::read_write));
  ASSERT_TRUE(w.pwrite("C", 1, 0));
  ASSERT_TRUE(w.set_time(opened.modified));
  ASSERT_TRUE(w.close());
  ASSERT_TRUE(path_status(p, now));
  EXPECT_FALSE(now.unchanged_since(opened)) << "a rewritten byte went unseen";

  // Swapped: another file under the same name (Windows replaces no file held open).
  ASSERT_TRUE(f.status(opened));
  f.close();
  const std::string other = make("other", "contents");
  ASSERT_TRUE(rename_replace(other, p));
  ASSERT_TRUE(path_status(p, now));
  EXPECT_FALSE(now.same_file(opened));
  EXPECT_FALSE(now.unchanged_since(opened));
}

TEST_F(Platform, FileExistsSeesPlainFilesOnly) {
  make("plain.bin");
  fs::create_directories(dir_ / "sub.bin");
  struct exists_case {
    std::string path;
    bool want;
  };
  std::vector<exists_case> cases = {
      {path("plain.bin"), true},
      {path("sub.bin"), false},
      {path("missing"), false},
      {path("nodir") + path_separator + "x", false},
  };
  if (is_windows) {
    const std::string hidden = make("hidden.dat");
    ASSERT_TRUE(restore_attributes(hidden, {0x2, true}));
    const std::string system = make("system.dat");
    ASSERT_TRUE(restore_attributes(system, {0x4, true}));
    cases.push_back({hidden, false});
    cases.push_back({system, false});
    cases.push_back({path("*.bin"), true});   // a pattern counts when a plain file matches
    cases.push_back({path("*.dat"), false});  // ... and not when only hidden ones do
    cases.push_back({path("SUB.BIN"), false});
    cases.push_back({path("PLAIN.BIN"), true});
  } else {
    cases.push_back({path("*.bin"), false});  // patterns are not expanded
  }
  for (const auto& c : cases) EXPECT_EQ(file_exists(c.path), c.want) << c.path;
  EXPECT_FALSE(file_exists(path("sub.bin")));
  EXPECT_EQ(error_text(), is_windows ? "is a directory" : "Is a directory");
}

TEST_F(Platform, ErrorsAreReportedAsOneLine) {
  file f;
  EXPECT_FALSE(f.open(path("missing"), open_mode::read));
  const std::string missing = error_text();
  EXPECT_FALSE(error_is_exists());
  make("taken");
  EXPECT_FALSE(f.open(path("taken"), open_mode::create_new));
  EXPECT_TRUE(error_is_exists());
  EXPECT_FALSE(f.open(path(""), open_mode::read));
  const std::string directory = error_text();
  for (const std::string& text : {missing, directory}) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), ' ') << text;
  }
  EXPECT_EQ(directory, is_windows ? "is a directory" : "Is a directory");
  set_error(own_error::file_empty);
  EXPECT_EQ(error_text(), "file is empty");
}

TEST_F(Platform, RenameReplacesInOneStep) {
  const std::string from = make("new", "new contents");
  const std::string to = make("old", "old");
  EXPECT_FALSE(same_file(from, to));
  EXPECT_TRUE(same_filesystem(from, to));
  ASSERT_TRUE(rename_replace(from, to)) << error_text();
  EXPECT_FALSE(path_exists(from));
  file f;
  ASSERT_TRUE(f.open(to, open_mode::read));
  char buf[32];
  EXPECT_EQ(f.read(buf, sizeof buf), 12);
  EXPECT_TRUE(same_file(to, path(".") + path_separator + "old"));
}

TEST_F(Platform, PathsLongerThanTheClassicLimit) {
  // Windows once stopped at 260 characters; every service takes a longer path.
  const std::string deep = std::string(150, 'd');
  fs::create_directories(dir_ / deep);
  const std::string base = path(deep) + path_separator + std::string(150, 'f');
  ASSERT_GT(base.size(), 330u);
  file f;
  ASSERT_TRUE(f.open(base + ".1", open_mode::create_new)) << error_text();
  ASSERT_TRUE(f.write("long", 4));
  f.close();
  EXPECT_TRUE(file_exists(base + ".1"));
  EXPECT_TRUE(reset_attributes(base + ".1"));
  EXPECT_TRUE(save_attributes(base + ".1").valid);
  ASSERT_TRUE(rename_replace(base + ".1", base + ".2")) << error_text();
  ASSERT_TRUE(f.open(base + ".2", open_mode::read));
  EXPECT_EQ(f.size(), 4);
  f.close();
  EXPECT_TRUE(remove_file(base + ".2"));
  EXPECT_FALSE(path_exists(base + ".2"));
}

TEST(PlatformPaths, OwnPathAndCurrentDirectory) {
  const std::string self = program_path(nullptr);
  EXPECT_TRUE(file_exists(self)) << self;
  const std::string cwd = current_directory();
  EXPECT_TRUE(is_directory(cwd)) << cwd;
  EXPECT_TRUE(same_file(cwd, "."));
}

}  // namespace
}  // namespace niblo::platform
