// What the POSIX platform layer guarantees against mistakes and other users: the
// program's own files are its owner's only, nothing but a regular file is opened (a FIFO
// never blocks), a result takes the source's extended attributes and the mode of a copy,
// and a signal that ends the process removes the files on the list first.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "scratch_dir.hpp"

namespace niblo::platform {
namespace {

namespace fs = std::filesystem;

class PosixPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = niblo_test::make_scratch_dir(std::string("niblo-posix-") + info->name());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string make(const std::string& name, mode_t mode = 0644) const {
    file f;
    EXPECT_TRUE(f.open(path(name), open_mode::create_new)) << error_text();
    EXPECT_TRUE(f.write("abc", 3));
    EXPECT_TRUE(f.close());
    ::chmod(path(name).c_str(), mode);
    return path(name);
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  fs::path dir_;
};

TEST_F(PosixPlatform, NewFilesOfTheProgramAreItsOwnersOnly) {
  const mode_t old_mask = ::umask(0);  // even a umask of 000 does not open them up
  file f;
  const bool made = f.open(path("new"), open_mode::create_new);
  ::umask(old_mask);
  ASSERT_TRUE(made) << error_text();
  EXPECT_EQ(mode_of(path("new")), 0600u);
}

TEST_F(PosixPlatform, OnlyRegularFilesAreOpened) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // No writer: an open that waited for one would hang here.
  EXPECT_FALSE(file_exists(path("fifo")));
  EXPECT_EQ(error_text(), "is not a regular file");
  file f;
  EXPECT_FALSE(f.open(path("fifo"), open_mode::read));
  EXPECT_EQ(error_text(), "is not a regular file");
  EXPECT_FALSE(f.open(path("fifo"), open_mode::read_write));
  EXPECT_FALSE(f.open("/dev/null", open_mode::read));
  EXPECT_EQ(error_text(), "is not a regular file");
  EXPECT_FALSE(file_exists(dir_.string()));
  EXPECT_EQ(error_text(), "Is a directory");
  // A symbolic link to a regular file is that file.
  make("real");
  ASSERT_EQ(::symlink("real", path("link").c_str()), 0);
  EXPECT_TRUE(file_exists(path("link")));
  EXPECT_TRUE(f.open(path("link"), open_mode::read));
}

TEST_F(PosixPlatform, WhatAPathNamesIsToldWithoutOpeningIt) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  make("real");
  ASSERT_EQ(::symlink("real", path("link").c_str()), 0);
  ASSERT_EQ(::symlink("gone", path("dangling").c_str()), 0);
  EXPECT_EQ(kind_of_path(path("real")), path_kind::regular_file);
  EXPECT_EQ(kind_of_path(path("link")), path_kind::regular_file);
  EXPECT_EQ(kind_of_path(path("fifo")), path_kind::other);  // no writer, and no wait
  EXPECT_EQ(kind_of_path(dir_.string()), path_kind::other);
  EXPECT_EQ(kind_of_path("/dev/null"), path_kind::other);
  EXPECT_EQ(kind_of_path(path("new")), path_kind::nothing);
  EXPECT_EQ(kind_of_path(path("dangling")), path_kind::nothing);
}

// /dev and /proc are found however a path reaches them: typed, through a link to the
// name or to a directory on the way, relative, or only at a link's second step.
TEST_F(PosixPlatform, NamesUnderDevAndProcAreFoundThroughEveryLink) {
  EXPECT_TRUE(in_system_tree("/dev/null"));
  EXPECT_TRUE(in_system_tree("/dev/stdout"));
  EXPECT_TRUE(in_system_tree("/proc/self/fd/1"));
  EXPECT_TRUE(in_system_tree("/dev/no-such-name"));
  EXPECT_TRUE(in_system_tree("/dev"));
  EXPECT_TRUE(in_system_tree("/tmp/../dev/null"));
  ASSERT_EQ(::symlink("/dev", path("devdir").c_str()), 0);
  EXPECT_TRUE(in_system_tree(path("devdir") + "/null"));
  ASSERT_EQ(::symlink("/proc/self/fd/1", path("out").c_str()), 0);
  ASSERT_EQ(::symlink("out", path("out2").c_str()), 0);
  EXPECT_TRUE(in_system_tree(path("out2")));
  // A link to a file that lies elsewhere, and names that are not there yet, are not.
  make("real");
  ASSERT_EQ(::symlink("real", path("link").c_str()), 0);
  EXPECT_FALSE(in_system_tree(path("real")));
  EXPECT_FALSE(in_system_tree(path("link")));
  EXPECT_FALSE(in_system_tree(path("new")));
  EXPECT_FALSE(in_system_tree(path("no-dir") + "/new"));
  EXPECT_FALSE(in_system_tree("/devices"));
  // A loop of links ends.
  ASSERT_EQ(::symlink("loop2", path("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", path("loop2").c_str()), 0);
  EXPECT_FALSE(in_system_tree(path("loop1")));
}

// A file about to take another's place keeps who may use that one: its access ACL is read
// through the path, which needs no right to the file's bytes.
TEST_F(PosixPlatform, AFileTakesTheAccessAclOfAPath) {
  const std::string src = make("src", 0640);
  const std::string dst = make("dst", 0600);
  file to;
  ASSERT_TRUE(to.open(dst, open_mode::read_write));
  EXPECT_TRUE(to.copy_access_acl_of(src)) << error_text();  // none: none taken
  EXPECT_LT(::getxattr(dst.c_str(), "system.posix_acl_access", nullptr, 0), 0);

  // The system's form of "user::rw-, user:1:r--, group::r--, mask::r--, other::---".
  const auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    std::string e(8, '\0');
    std::memcpy(e.data(), &tag, 2);
    std::memcpy(e.data() + 2, &perm, 2);
    std::memcpy(e.data() + 4, &id, 4);
    return e;
  };
  const std::uint32_t version = 2;
  std::string acl(reinterpret_cast<const char*>(&version), 4);
  acl += entry(0x01, 6, ~0u) + entry(0x02, 4, 1) + entry(0x04, 4, ~0u) + entry(0x10, 4, ~0u) +
         entry(0x20, 0, ~0u);
  if (::setxattr(src.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
  }
  ASSERT_EQ(::chmod(src.c_str(), 0), 0);  // not even its owner may read it now
  std::string want(256, '\0');
  const ssize_t n = ::getxattr(src.c_str(), "system.posix_acl_access", want.data(), want.size());
  ASSERT_GT(n, 0);
  want.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(to.copy_access_acl_of(src)) << error_text();
  std::string got(256, '\0');
  const ssize_t m = ::getxattr(dst.c_str(), "system.posix_acl_access", got.data(), got.size());
  ASSERT_GT(m, 0);
  got.resize(static_cast<std::size_t>(m));
  EXPECT_EQ(got, want);
}

TEST_F(PosixPlatform, AResultTakesTheSourcesExtendedAttributes) {
  const std::string src = make("src");
  const std::string dst = make("dst");
  if (::setxattr(src.c_str(), "user.niblo", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
  }
  ASSERT_EQ(::setxattr(src.c_str(), "user.empty", "", 0, 0), 0);
  ASSERT_EQ(::setxattr(dst.c_str(), "user.stale", "x", 1, 0), 0);
  file from;
  file to;
  ASSERT_TRUE(from.open(src, open_mode::read));
  ASSERT_TRUE(to.open(dst, open_mode::read_write));
  EXPECT_TRUE(to.copy_extended_attributes(from)) << error_text();
  char value[16] = {};
  EXPECT_EQ(::getxattr(dst.c_str(), "user.niblo", value, sizeof value), 4);
  EXPECT_EQ(std::string(value, 4), "kept");
  EXPECT_EQ(::getxattr(dst.c_str(), "user.empty", value, sizeof value), 0);
  EXPECT_LT(::getxattr(dst.c_str(), "user.stale", value, sizeof value), 0)
      << "an attribute the source lacks stayed on the result";
}

TEST_F(PosixPlatform, ACopyTakesTheModeCpGivesIt) {
  const std::string src = make("src", 06755);  // set-user-ID and set-group-ID
  const std::string dst = make("dst", 0600);
  file from;
  file to;
  ASSERT_TRUE(from.open(src, open_mode::read));
  ASSERT_TRUE(to.open(dst, open_mode::read_write));
  file_status status;
  ASSERT_TRUE(from.status(status));
  const mode_t old_mask = ::umask(027);
  EXPECT_TRUE(to.set_mode_of_copy(status));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dst), 0750u);
  // The whole mode, set-id bits included, for a result that replaces its source.
  EXPECT_TRUE(to.set_mode(status.mode));
  EXPECT_EQ(mode_of(dst), 06755u);
}

// Where the temporary directory's file system shares blocks the clone holds the source;
// where it cannot (ext4, tmpfs), the file is left empty for the copy, whatever a failed
// attempt wrote. Writes through exact_clone_writes land as any write does.
TEST_F(PosixPlatform, ACloneHoldsTheSourceOrLeavesTheFileEmpty) {
  const std::string src = make("src");
  const std::string dst = make("dst", 0600);
  file from;
  file to;
  ASSERT_TRUE(from.open(src, open_mode::read));
  ASSERT_TRUE(to.open(dst, open_mode::read_write));
  const bool cloned = clone_file(from, to);
  char got[8] = {};
  if (cloned) {
    {
      const exact_clone_writes exact(to);
      EXPECT_TRUE(to.pwrite("X", 1, 1));
    }
    EXPECT_EQ(to.pread(got, sizeof got, 0), 3);
    EXPECT_EQ(std::string(got, 3), "aXc");
    EXPECT_EQ(from.pread(got, sizeof got, 0), 3);
    EXPECT_EQ(std::string(got, 3), "abc") << "a write into the clone reached the source";
  } else {
    EXPECT_EQ(to.size(), 0) << "a refused clone left bytes for the copy to trip over";
  }
}

// In a child process: `path` on the list, then the signal; the parent sees how it ended.
int child_killed_with(const std::string& file_path, int sig, bool held) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const struct rlimit no_core = {0, 0};  // SIGQUIT would dump one
    ::setrlimit(RLIMIT_CORE, &no_core);
    remove_on_signal(file_path);
    if (held) {
      const signals_held wait_for_it;
      ::kill(::getpid(), sig);
      keep_on_signal(file_path);  // placed while the signal waited
    } else {
      ::kill(::getpid(), sig);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Every signal whose default action ends the process and that a handler may catch,
// SIGPIPE and SIGXFSZ aside: the program ignores those.
std::vector<int> ending_signals() {
  std::vector<int> sigs = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                           SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};
#ifdef SIGPOLL
  sigs.push_back(SIGPOLL);
#endif
#ifdef SIGSTKFLT
  sigs.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  sigs.push_back(SIGPWR);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigs.push_back(sig);
  return sigs;
}

TEST_F(PosixPlatform, ASignalRemovesTheFilesOnTheListAndEndsTheProcessAsItWould) {
  for (int sig : ending_signals()) {
    const std::string p = make("work");
    const int status = child_killed_with(p, sig, false);
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig << " status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(fs::exists(p)) << "signal " << sig << " left the file";
  }
  // Placed while the signal waited: the file is no longer the program's to remove.
  const std::string placed = make("placed");
  const int status = child_killed_with(placed, SIGTERM, true);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(fs::exists(placed));
}

// The reading thread starts with every one of them blocked, so that each reaches the
// program's own thread, where signals_held can make it wait.
TEST_F(PosixPlatform, ANewThreadTakesNoneOfTheSignalsThatEndTheProcess) {
  sigset_t before;
  sigset_t inside;
  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
  {
    const signals_kept_from_new_threads quiet;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &inside), 0);
  }
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  for (int sig : ending_signals()) {
    EXPECT_EQ(sigismember(&inside, sig), 1) << "signal " << sig << " reaches a new thread";
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig))
        << "signal " << sig << " was not given back";
  }
}

// Past the file-size limit a write fails with EFBIG instead of ending the process.
TEST_F(PosixPlatform, AWritePastTheFileSizeLimitFails) {
  const std::string p = path("big");
  const pid_t pid = ::fork();
  if (pid == 0) {
    survive_file_size_limit();
    const struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    file f;
    const std::string block(8192, 'x');
    const bool failed = f.open(p, open_mode::create_new) && !f.write(block.data(), block.size());
    ::_exit(failed && error_text() == std::strerror(EFBIG) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the write ended the process: status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with EFBIG";
}

}  // namespace
}  // namespace niblo::platform

#endif
