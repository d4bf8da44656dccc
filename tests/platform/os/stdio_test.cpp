// Standard streams (platform/os/stdio.h) and the standard-error silencer
// (platform/os/posix_handles.h), each in a child process.
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/os/posix_handles.h"
#include "platform/os/stdio.h"
#include "tests/support/child_run.h"

namespace zentro {
namespace {

using test::ChildRun;
using test::runInChild;

TEST(Stdio, SilenceIsNestedAndErrorLinesStillArrive) {
  ChildRun run = runInChild([] {
    const char lib1[] = "library says 1\n", lib2[] = "library says 2\n", lib3[] = "after the last scope\n";
    {
      const StderrSilence outer;
      {
        const StderrSilence inner;
        if (write(2, lib1, sizeof lib1 - 1) < 0) return 1;
        writeErrorLine("tool line 1");
      }
      if (write(2, lib2, sizeof lib2 - 1) < 0) return 1;  // still silenced: the outer scope is open
    }
    writeErrorLine("tool line 2");
    if (write(2, lib3, sizeof lib3 - 1) < 0) return 1;
    {
      const StderrSilence again;  // a second round silences again
      if (write(2, lib1, sizeof lib1 - 1) < 0) return 1;
    }
    writeErrorLine("tool line 3");
    return 0;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "tool line 1\ntool line 2\nafter the last scope\ntool line 3\n");
}

TEST(Stdio, WriteStdoutToAClosedPipeFailsWithEpipe) {
  ChildRun run = runInChild([] {
    {
      test::Pipe pipe = test::makePipe();
      if (!pipe.writeEnd.valid()) return 10;
      pipe.readEnd.reset();
      dup2(pipe.writeEnd.get(), 1);
    }
    errno = 0;
    bool ok = writeStdout("data");
    if (ok) return 11;
    if (errno != EPIPE) return 12;
    return 0;  // reached: SIGPIPE did not end the process
  });
  EXPECT_EQ(run.status, 0);
  ChildRun full = runInChild([] {
    test::Pipe pipe = test::makePipe();
    if (!pipe.writeEnd.valid()) return 10;
    UniqueFd stdoutEnd(dup2(pipe.writeEnd.get(), 1));  // fd 1, the pipe's second write end
    pipe.writeEnd.reset();
    std::string big(1 << 20, 'x');  // more than a pipe holds: partial writes
    pid_t reader = fork();
    if (reader == 0) {
      stdoutEnd.reset();  // the reader sees the end once the writer's fd 1 closes
      size_t total = 0;
      char buf[65536];
      ssize_t n;
      while ((n = read(pipe.readEnd.get(), buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
      _exit(total == (1u << 20) ? 0 : 1);
    }
    pipe.readEnd.reset();
    bool ok = writeStdout(big);
    stdoutEnd.reset();
    int status = 0;
    waitpid(reader, &status, 0);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 13;
  });
  EXPECT_EQ(full.status, 0);
}

}  // namespace
}  // namespace zentro
