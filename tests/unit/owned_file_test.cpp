// The program's own files: made exclusively and private, then committed, kept or discarded;
// an owner that ends without a word discards; a signal removes what is still owned.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "place/owned_file.hpp"
#include "place/paths.hpp"
#include "report/text_printer.hpp"
#include "report/writer.hpp"
#include "scratch_dir.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#endif

namespace niblo {
namespace {

namespace fs = std::filesystem;

class OwnedFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = niblo_test::make_scratch_dir("niblo-owned"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string dir() const { return dir_.string(); }
  static std::string content_of(const std::string& p) {
    std::string data(static_cast<std::size_t>(fs::file_size(p)), '\0');
    std::ifstream(p, std::ios::binary).read(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
  }
  // Names "w0", "w1", ... in turn.
  auto names() {
    return [n = 0]() mutable {
      std::string name = "w";
      name += std::to_string(n++);
      return name;
    };
  }

  fs::path dir_;
};

TEST_F(OwnedFile, IsMadeExclusivelyAndPrivatelyPassingOverTakenNames) {
  std::ofstream(path("w0")) << "someone else's";
  owned_file f;
  ASSERT_TRUE(f.create(dir(), names()));
  EXPECT_EQ(f.path(), path("w1"));
  EXPECT_TRUE(f.owned());
  EXPECT_EQ(content_of(path("w0")), "someone else's");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // A directory that is not there takes no file; the path says what was tried.
  owned_file none;
  EXPECT_FALSE(none.create(path("missing"), names()));
  EXPECT_FALSE(none.owned());
  EXPECT_EQ(none.path(), join_path(path("missing"), "w0"));
}

TEST_F(OwnedFile, EndsCommittedKeptOrDiscarded) {
  std::ofstream(path("target")) << "old";
  {
    owned_file f;
    ASSERT_TRUE(f.create(dir(), names()));
    ASSERT_TRUE(f.file().write("new", 3));
    ASSERT_TRUE(f.file().close());
    const std::string made = f.path();
    ASSERT_TRUE(f.commit(path("target")));
    EXPECT_FALSE(f.owned());
    EXPECT_FALSE(fs::exists(made));
    // A committed file is the user's: its owner's end removes nothing.
    f.discard();
  }
  EXPECT_EQ(content_of(path("target")), "new");

  std::string kept;
  {
    owned_file f;
    ASSERT_TRUE(f.create(dir(), names()));
    ASSERT_TRUE(f.file().write("only copy", 9));
    f.keep();
    kept = f.path();
  }
  EXPECT_EQ(content_of(kept), "only copy");

  std::string dropped;
  {
    owned_file f;
    ASSERT_TRUE(f.create(dir(), names()));
    dropped = f.path();
    // The owner goes out of scope without an end: the file goes with it.
  }
  EXPECT_FALSE(fs::exists(dropped));

  // A commit the system refuses (a directory at the target) leaves the file owned.
  fs::create_directories(path("taken/sub"));
  owned_file f;
  ASSERT_TRUE(f.create(dir(), names()));
  EXPECT_FALSE(f.commit(path("taken")));
  EXPECT_TRUE(f.owned());
  f.discard();
  EXPECT_FALSE(fs::exists(f.path()));
}

#ifndef _WIN32
TEST_F(OwnedFile, ASignalRemovesWhatIsStillOwnedAndNothingElse) {
  const std::string committed_to = path("placed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    owned_file placed;
    owned_file pending;
    owned_file kept;
    if (!placed.create(dir(), names()) || !placed.commit(committed_to)) ::_exit(3);
    if (!pending.create(dir(), [] { return std::string("pending"); })) ::_exit(3);
    if (!kept.create(dir(), [] { return std::string("kept"); })) ::_exit(3);
    kept.keep();
    ::kill(::getpid(), SIGTERM);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(fs::exists(path("pending")));
  EXPECT_TRUE(fs::exists(path("kept")));
  EXPECT_TRUE(fs::exists(committed_to));
}
#endif

// What the run says goes through the printer it was given, which writes through one writer
// that a test can replace with strings.
TEST(Output, EveryTextGoesThroughTheWriterInOrder) {
  captured_output said;
  {
    text_printer out(said, false);
    out.result("out/a.bin");
    out.note(niblo::said(msg::ignored_argument, {"bogus"}));
    out.error(fault::of_path("a.bin", "No such file or directory"));
    out.mark(run_mark::stopped);
    out.patch_text(std::string_view("\x00\x01", 2));
  }
  EXPECT_EQ(said.out_text,
            std::string("Result was saved at out/a.bin\n * PROGRAMM TERMINATE.\n\x00\x01", 55));
  EXPECT_EQ(said.err_text,
            " * Note: argument 'bogus' was ignored.\na.bin: No such file or directory\n");
  // An argument is put in as it is: a directive in it is not read.
  EXPECT_EQ(fill(msg::change_summary, {"%s", "100%"}), "\n%s => 100%\n");
}

}  // namespace
}  // namespace niblo
