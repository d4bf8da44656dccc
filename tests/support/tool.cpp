/*
 * Runs a program as a child process and hands back its output, exit status and peak memory, and
 * also locates the folders tests read and write. The two short runners only pick a binary and
 * forward to runProgram, which creates pipes, forks, drains both outputs until they close and only
 * then reaps the child. The folder helpers build paths from build-time macros and share no state
 * with the runners.
 */
#include "tests/support/tool.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/os/posix_handles.h"

extern char** environ;

namespace zentro::test {

ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& env,
                StdoutTarget target, double timeoutSeconds) {
  return runProgram(ZENTRO_BIN, args, cwd, env, target, timeoutSeconds);
}

ToolRun runPreview(const std::vector<std::string>& args) { return runProgram(ZENTRO_PREVIEW_BIN, args); }

ToolRun runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   const std::vector<std::string>& env, StdoutTarget target, double timeoutSeconds) {
  ToolRun run;
  UniqueFd outRead, outWrite, errRead, errWrite;
  {
    int outPipe[2], errPipe[2];
    // Returning early leaves status at -1, which no finished child can produce, and the UniqueFd
    // owners close whatever was already opened.
    if (pipe2(outPipe, O_CLOEXEC) != 0) return run;
    outRead.reset(outPipe[0]);
    outWrite.reset(outPipe[1]);
    if (pipe2(errPipe, O_CLOEXEC) != 0) return run;
    errRead.reset(errPipe[0]);
    errWrite.reset(errPipe[1]);
  }

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argStrings, so it must not grow or change between here and execve.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // With the read end closed before the tool starts, its write fails (EPIPE).
  if (target == StdoutTarget::closedPipe || target == StdoutTarget::closed) outRead.reset();
  pid_t pid = fork();
  if (pid == 0) {
    // The pipes are close-on-exec: only the descriptors dup2 puts on 0, 1, 2
    // reach the tool.
    const UniqueFd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    dup2(devnull.get(), 0);
    if (target == StdoutTarget::fullDisk) {
      const UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
      dup2(full.get(), 1);
    } else if (target == StdoutTarget::closed) {
      UniqueFd(1).reset();  // no descriptor 1 at all
    } else {
      dup2(outWrite.get(), 1);
    }
    dup2(errWrite.get(), 2);
    // A failed chdir ends with 127, the same status as a failed execve, so callers can't tell the
    // two apart.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its own write ends, or the reads below would never see end of file.
  outWrite.reset();
  errWrite.reset();
  // Both pipes are drained in one loop, because a child blocked on a full stderr pipe would never
  // finish its stdout.
  UniqueFd* ends[2] = {&outRead, &errRead};
  std::string* sinks[2] = {&run.out, &run.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  char buf[65536];
  while (outRead.valid() || errRead.valid()) {
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};  // fd -1: not polled
    int waitMs = -1;
    if (timeoutSeconds > 0 && !run.timedOut) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Clamped at 0 because poll takes a negative wait as no limit: 5 ms past the deadline would
      // give -5 and block.
      waitMs = static_cast<int>(std::max<long long>(0, left.count()));
    }
    const int ready = poll(fds, 2, waitMs);
    if (ready < 0 && errno != EINTR) break;
    // After the kill the loop goes on without a limit, so output already in the pipes is still
    // collected.
    if (ready == 0) {  // the time limit ran out: kill; the pipes then close
      kill(pid, SIGKILL);
      run.timedOut = true;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ends[i]->reset();
      }
    }
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  run.peakResidentKb = usage.ru_maxrss;
  // A child killed by SIGKILL (9) gives 128 + 9 = 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string mediaDir() { return std::string(ZENTRO_SOURCE_DIR) + "/tests/media"; }

std::string debianMediaDir() { return std::string(ZENTRO_BUILD_DIR) + "/test-media"; }

std::string makeScratchDir(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(ZENTRO_BUILD_DIR) / "test-scratch" / name;
  // Clearing first means a second call with the same name deletes what the first one left.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

bool mediaExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool underCi() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; CI=1 does not.
  return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace zentro::test
