// Segment mode's output side with the built tool: the output folder lock, a
// run killed part way, folders that cannot take the files (full or read-only
// file system, a regular file in the way) and a standard output that fails.
// What was written before stays as it was; no file appears under a final
// name unless it is complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/os/posix_handles.h"
#include "tests/support/child_run.h"
#include "tests/support/png_read.h"
#include "tests/support/video_fixtures.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

namespace fs = std::filesystem;

// Every entry of a folder (hidden ones too) with its bytes.
std::map<std::string, std::string> folderContents(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::directory_iterator(dir))
    entries[e.path().filename().string()] = e.is_regular_file() ? test::readFileBytes(e.path().string()) : "<dir>";
  return entries;
}

// A short clip with no people: each run writes one sheet and meta.json.
std::string shortClip() { return test::makeClip(test::clipNamed("pattern30.mp4")); }

// Output of an earlier, complete run, which a failing run must leave intact.
void writeEarlierRun(const std::string& dir) {
  std::ofstream(dir + "/meta.json") << R"({"v":1,"earlier":true})";
  std::ofstream(dir + "/m000.png") << "earlier sheet bytes";
}

// A complete PNG: it decodes and its last chunk is IEND.
bool isCompletePng(const std::string& bytes) {
  static const std::string iend("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  return bytes.size() > 12 && bytes.compare(bytes.size() - 12, 12, iend) == 0 && test::decodePng(bytes).ok;
}

class HeldLock {
 public:
  explicit HeldLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    locked_ = fd_.valid() && ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
  }
  bool locked() const { return locked_; }

 private:
  UniqueFd fd_;
  bool locked_ = false;
};

TEST(SegmentOutputMedia, SecondRunIntoAFolderInUseTouchesNothing) {
  const std::string clip = shortClip();
  ASSERT_FALSE(clip.empty());
  const std::string dir = test::makeScratchDir("segment-output-lock");
  writeEarlierRun(dir);
  const auto before = folderContents(dir);
  {
    HeldLock other(dir);  // another run holding the folder
    ASSERT_TRUE(other.locked());
    test::ToolRun run = test::runTool({"--segment", clip, dir});
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.err, "không ghi được " + dir + ": thư mục đang được một lần chạy khác dùng\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(folderContents(dir), before);
  }
  // Free again: the run takes the folder and leaves no lock file behind.
  test::ToolRun run = test::runTool({"--segment", clip, dir});
  ASSERT_EQ(run.status, 0) << run.err;
  auto after = folderContents(dir);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_TRUE(isCompletePng(after["m000.png"]));
  EXPECT_EQ(after["meta.json"] + "\n", run.out);
  // The lock went with the process.
  EXPECT_TRUE(HeldLock(dir).locked());
}

// Starts the tool on a clip long enough for several sheets, waits (by its
// progress lines, not by time) until `lines` lines arrived, then sends sig.
int killPartWay(const std::string& clip, const std::string& dir, int lines, int sig) {
  test::Pipe errPipe = test::makePipe();
  if (!errPipe.readEnd.valid()) return -1;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    const UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
    dup2(devnull.get(), 0);
    dup2(devnull.get(), 1);
    dup2(errPipe.writeEnd.get(), 2);
    execl(ZENTRO_BIN, ZENTRO_BIN, "--segment", clip.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  errPipe.writeEnd.reset();
  int seen = 0;
  char c;
  while (seen < lines && read(errPipe.readEnd.get(), &c, 1) == 1) seen += c == '\n';
  kill(pid, sig);
  while (read(errPipe.readEnd.get(), &c, 1) == 1) {
  }
  errPipe.readEnd.reset();
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(SegmentOutputMedia, KilledRunLeavesOnlyCompleteFilesUnderFinalNames) {
  // 12 s at 15 samples per second: 180 slots, 80 cells per sheet, progress
  // every 15 slots, so the sheets are written around lines 5 and 10.
  const std::string clip = test::makeVideo(
      "pattern30_12s.mp4", "-f lavfi -i testsrc2=size=320x240:rate=30 -t 12 -c:v libx264 -pix_fmt yuv420p");
  ASSERT_FALSE(clip.empty());
  const struct {
    int sig;
    int lines;
  } cases[] = {{SIGINT, 5}, {SIGTERM, 6}, {SIGKILL, 5}, {SIGKILL, 10}};
  int killedAfterASheet = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + " after line " + std::to_string(c.lines));
    // Into the folder of an earlier run: its meta.json may stay only while
    // its sheet does, not beside a sheet of the new run.
    const std::string dir = test::makeScratchDir("segment-output-killed");
    writeEarlierRun(dir);
    const int status = killPartWay(clip, dir, c.lines, c.sig);
    if (status == 0) continue;  // the run finished first: nothing to check about a kill
    EXPECT_EQ(status, 128 + c.sig);
    const auto contents = folderContents(dir);
    if (contents.count("meta.json")) {
      EXPECT_EQ(contents.at("meta.json"), R"({"v":1,"earlier":true})");
      EXPECT_EQ(contents.at("m000.png"), "earlier sheet bytes") << "the earlier meta.json beside a new sheet";
    }
    for (const auto& [name, bytes] : contents) {
      if (name == "meta.json") continue;
      if (name[0] == '.') {
        // A hidden temporary file may only stay behind a SIGKILL.
        EXPECT_EQ(c.sig, SIGKILL) << name;
        EXPECT_TRUE(name.ends_with(".tmp")) << name;
        continue;
      }
      ASSERT_TRUE(name.size() == 8 && name.starts_with("m") && name.ends_with(".png")) << name;
      if (bytes == "earlier sheet bytes") continue;  // killed before the first sheet
      EXPECT_TRUE(isCompletePng(bytes)) << name;
      ++killedAfterASheet;
    }
  }
  EXPECT_GT(killedAfterASheet, 0) << "no run was killed after writing a sheet";
}

// A tmpfs of its own, mounted for the test; needs root (CAP_SYS_ADMIN).
class SmallMount {
 public:
  explicit SmallMount(const std::string& dir, const char* options) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool remountReadOnly() { return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Fills a file system up with one file until a write fails.
void fillUp(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid());
  const std::string block(512, 'x');
  while (::write(fd.get(), block.data(), block.size()) > 0) {
  }
}

TEST(SegmentOutputMedia, FolderThatCannotTakeTheFiles) {
  const std::string clip = shortClip();
  ASSERT_FALSE(clip.empty());
  const std::string scratch = test::makeScratchDir("segment-output-unwritable");
  struct Case {
    const char* name;
    const char* message;  // the system message ending the line
  };
  for (const Case& c : {Case{"full", "No space left on device"}, Case{"read-only", "Read-only file system"},
                        Case{"regular file", "Not a directory"}}) {
    SCOPED_TRACE(c.name);
    const std::string mountDir = scratch + "/" + c.name;
    std::string out = mountDir + "/out";
    std::optional<SmallMount> mount;
    if (std::string(c.name) == "regular file") {
      fs::create_directories(mountDir);
      std::ofstream(out) << "a file where the folder should be";
    } else {
      if (::geteuid() != 0 && !test::underCi()) GTEST_SKIP() << "mounting a tmpfs needs root";
      mount.emplace(mountDir, "size=64k");
      ASSERT_TRUE(mount->mounted()) << "mount tmpfs: " << std::strerror(errno);
      fs::create_directories(out);
      writeEarlierRun(out);
      if (std::string(c.name) == "full") fillUp(mountDir + "/filler");
      if (std::string(c.name) == "read-only") {
        ASSERT_TRUE(mount->remountReadOnly());
      }
    }
    const auto before = fs::is_directory(out) ? folderContents(out) : std::map<std::string, std::string>{};
    const std::string fileBefore = fs::is_regular_file(out) ? test::readFileBytes(out) : "";

    test::ToolRun run = test::runTool({"--segment", clip, out});
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "không ghi được " + out + "/m000.png: " + c.message + "\n");
    if (fs::is_directory(out)) {
      EXPECT_EQ(folderContents(out), before) << "the earlier run's files are kept whole, no temporary file stays";
    } else {
      EXPECT_EQ(test::readFileBytes(out), fileBefore);
    }
  }
}

TEST(SegmentOutputMedia, FailingStandardOutputIsOneLineAndStatus4InBothModes) {
  const std::string clip = shortClip();
  ASSERT_FALSE(clip.empty());
  for (test::StdoutTarget target :
       {test::StdoutTarget::fullDisk, test::StdoutTarget::closedPipe, test::StdoutTarget::closed}) {
    SCOPED_TRACE(static_cast<int>(target));
    const std::string dir = test::makeScratchDir("segment-output-stdout");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--segment", clip, dir}, std::vector<std::string>{"no-such-photo.jpg"}}) {
      test::ToolRun run = test::runTool(args, "", {}, target);
      EXPECT_EQ(run.status, 4) << args[0];
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_NE(run.err.find("không ghi được"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace zentro
