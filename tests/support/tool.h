// Test support: running the built tool and finding the shared test media.
#pragma once

#include <string>
#include <vector>

// ZENTRO_UNDER_ASAN is 1 in AddressSanitizer builds of GCC and of clang.
#if defined(__SANITIZE_ADDRESS__)
#define ZENTRO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZENTRO_UNDER_ASAN 1
#endif
#endif
#ifndef ZENTRO_UNDER_ASAN
#define ZENTRO_UNDER_ASAN 0
#endif

namespace zentro::test {

struct ToolRun {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  long peakResidentKb = 0;  // the child's peak resident memory (ru_maxrss)
  bool timedOut = false;    // killed (SIGKILL) when the time limit ran out
};

// Where the tool's standard output goes.
// closedPipe: a pipe whose reader is gone; closed: no file descriptor 1 at all.
enum class StdoutTarget { capture, fullDisk, closedPipe, closed };

// Runs build/zentro with the arguments (no shell), standard input closed,
// extra environment entries "NAME=value" added, in the working folder cwd
// (empty: the current one). With timeoutSeconds > 0 a run still going after
// that long is killed (timedOut; status 128 + SIGKILL), so a test of a hang
// ends by itself.
ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd = "",
                const std::vector<std::string>& env = {}, StdoutTarget target = StdoutTarget::capture,
                double timeoutSeconds = 0);

// The same for another program (a path), and for build/zentro-preview.
ToolRun runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "",
                   const std::vector<std::string>& env = {}, StdoutTarget target = StdoutTarget::capture,
                   double timeoutSeconds = 0);
ToolRun runPreview(const std::vector<std::string>& args);

// The repository's test media, tests/media (photos/, orientation/, video/;
// listed with their licences in its MANIFEST.md).
std::string mediaDir();

// Real photos and videos unpacked from Debian packages by
// scripts/fetch_test_media.sh (build/test-media).
std::string debianMediaDir();

// A fresh empty folder under the build tree, removed at process exit is not
// promised: tests write there and leave output for a person to look at.
std::string makeScratchDir(const std::string& name);

}  // namespace zentro::test

// Skips the test when the shared media folder is missing, except under CI
// (CI=true), where missing media is a failure.
#define ZENTRO_REQUIRE_MEDIA(path)                                               \
  do {                                                                           \
    if (!::zentro::test::mediaExists(path)) {                                    \
      if (::zentro::test::underCi()) FAIL() << "test media missing: " << (path); \
      GTEST_SKIP() << "test media missing: " << (path);                          \
    }                                                                            \
  } while (0)

namespace zentro::test {
bool mediaExists(const std::string& path);
bool underCi();
}  // namespace zentro::test
