// Whole-file writes: complete under the final name or not there at all, and
// never a temporary file left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/os/file_write.h"
#include "platform/os/stdio.h"
#include "tests/support/png_read.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

namespace fs = std::filesystem;

size_t entryCount(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(FileWrite, WritesAndReplacesWholeFiles) {
  const fs::path dir = test::makeScratchDir("file_write_replace");
  const std::string path = (dir / "meta.json").string();
  std::string error = "stale";
  const mode_t oldMask = ::umask(022);
  ASSERT_TRUE(writeWholeFile(path, "first, longer content", error)) << error;
  EXPECT_EQ(error, "");
  ASSERT_TRUE(writeWholeFile(path, std::string("sec\0nd", 6), error)) << error;
  ::umask(027);
  ASSERT_TRUE(writeWholeFile((dir / "other").string(), "", error)) << error;
  ::umask(oldMask);
  EXPECT_EQ(test::readFileBytes(path), std::string("sec\0nd", 6));
  EXPECT_EQ(fs::file_size(dir / "other"), 0u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "other").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entryCount(dir), 2u);  // no temporary files left
}

TEST(FileWrite, FailuresLeaveNothingBehind) {
  const fs::path dir = test::makeScratchDir("file_write_fail");
  std::ofstream(dir / "plain") << "a file, not a folder";
  fs::create_directory(dir / "folder");
  const struct {
    std::string path;
    std::string systemMessage;
  } cases[] = {
      {(dir / "missing" / "m000.png").string(), "No such file or directory"},
      {(dir / "plain" / "m000.png").string(), "Not a directory"},
      {(dir / "folder").string(), "Is a directory"},  // rename cannot replace a folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(writeWholeFile(c.path, "bytes", error));
    EXPECT_EQ(error, c.path + ": " + c.systemMessage);
  }
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_EQ(entryCount(dir / "folder"), 0u);
  EXPECT_EQ(entryCount(dir), 2u);  // plain and folder only: no temporary file
}

// SIGINT while a file is being written: the temporary file goes with the
// process. A large write with its sync is caught while the hidden file is
// there; a write that finished first is simply tried again.
TEST(FileWrite, InterruptedWriteRemovesItsTemporaryFile) {
  const fs::path dir = test::makeScratchDir("file_write_signal");
  const std::string bytes(64 << 20, 'z');
  int caught = 0;
  for (int attempt = 0; attempt < 5 && caught == 0; ++attempt) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      removeTemporaryFileOnSignal();
      std::thread writer([&] {
        std::string error;
        writeWholeFile((dir / "m000.png").string(), bytes, error);
      });
      while (true) {
        for (const auto& e : fs::directory_iterator(dir)) {
          const std::string name = e.path().filename().string();
          if (name == "m000.png") _exit(3);  // finished before we saw it
          if (name.starts_with(".m000.png.")) ::kill(::getpid(), SIGINT);
        }
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) continue;
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(entryCount(dir), 0u) << "the temporary file was left behind";
    ++caught;
  }
  EXPECT_EQ(caught, 1) << "every write finished before the signal";
}

TEST(FileWrite, PiecesAppearOnlyOnCommit) {
  const fs::path dir = test::makeScratchDir("file_write_pieces");
  const std::string path = (dir / "out.mp4").string();
  std::ofstream(path) << "old";
  std::string error;
  {
    WholeFile file;
    ASSERT_TRUE(beginWholeFile(path, file, error)) << error;
    ASSERT_TRUE(writeAllBytes(file.descriptor(), "xxxx, rest"));
    ASSERT_EQ(::lseek(file.descriptor(), 0, SEEK_SET), 0);  // an encoder patches its header
    ASSERT_TRUE(writeAllBytes(file.descriptor(), "head"));
    EXPECT_EQ(test::readFileBytes(path), "old");
    EXPECT_EQ(entryCount(dir), 2u);
    ASSERT_TRUE(commitWholeFile(file, error)) << error;
  }
  EXPECT_EQ(test::readFileBytes(path), "head, rest");
  EXPECT_EQ(entryCount(dir), 1u);
  {
    WholeFile file;
    ASSERT_TRUE(beginWholeFile(path, file, error)) << error;
    ASSERT_TRUE(writeAllBytes(file.descriptor(), "abandoned"));
  }  // no commit: the temporary file goes, the final name stays
  EXPECT_EQ(test::readFileBytes(path), "head, rest");
  EXPECT_EQ(entryCount(dir), 1u);
  WholeFile file;
  EXPECT_FALSE(beginWholeFile((dir / "missing" / "x").string(), file, error));
  EXPECT_EQ(error, (dir / "missing" / "x").string() + ": No such file or directory");
  EXPECT_FALSE(commitWholeFile(file, error));
}

}  // namespace
}  // namespace zentro
