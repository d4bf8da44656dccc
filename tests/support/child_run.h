// Test support: running a function in a forked child with its standard error
// captured, and running a program with its output discarded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/posix_handles.h"

extern char** environ;

namespace zentro::test {

// Both ends of a new pipe (close-on-exec); both invalid when pipe fails.
struct Pipe {
  UniqueFd readEnd, writeEnd;
};
inline Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct ChildRun {
  int status = -1;  // exit status, or 128 + signal
  std::string err;  // everything the child wrote to its fd 2
};

// Runs fn in a forked child whose fd 2 is a pipe; the child's exit status is
// fn's result. For checks that nothing reaches standard error and nothing
// crashes. With timeoutSeconds > 0 a child still running after that long is
// killed (status 128 + SIGKILL), so a test of a hang ends by itself.
inline ChildRun runInChild(const std::function<int()>& fn, double timeoutSeconds = 0) {
  ChildRun run;
  Pipe errPipe = makePipe();
  if (!errPipe.readEnd.valid()) return run;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    errPipe.readEnd.reset();
    dup2(errPipe.writeEnd.get(), 2);
    errPipe.writeEnd.reset();
    int status = fn();
    std::fflush(nullptr);
    _exit(status);
  }
  errPipe.writeEnd.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  bool killed = false;
  char buf[4096];
  for (;;) {
    if (timeoutSeconds > 0 && !killed) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd waiting{errPipe.readEnd.get(), POLLIN, 0};
      const int ready = poll(&waiting, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {  // the time limit ran out: kill; the pipe then closes
        kill(pid, SIGKILL);
        killed = true;
        continue;
      }
    }
    const ssize_t n = read(errPipe.readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.err.append(buf, static_cast<size_t>(n));
  }
  errPipe.readEnd.reset();
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Runs a program (no shell) with standard output and error discarded.
inline int runQuietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool haveProgram(const std::string& name) { return runQuietly({"sh", "-c", "command -v " + name}) == 0; }

}  // namespace zentro::test
