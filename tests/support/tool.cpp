#include "tests/support/tool.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace zentro::test {

ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd,
                const std::vector<std::string>& env, StdoutTarget target) {
  return runProgram(ZENTRO_BIN, args, cwd, env, target);
}

ToolRun runPreview(const std::vector<std::string>& args) { return runProgram(ZENTRO_PREVIEW_BIN, args); }

ToolRun runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   const std::vector<std::string>& env, StdoutTarget target) {
  ToolRun run;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return run;

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // With the read end closed before the tool starts, its write fails (EPIPE).
  if (target == StdoutTarget::closedPipe || target == StdoutTarget::closed) {
    close(outPipe[0]);
    outPipe[0] = -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (target == StdoutTarget::fullDisk) {
      int full = open("/dev/full", O_WRONLY);
      dup2(full, 1);
    } else if (target == StdoutTarget::closed) {
      close(1);
    } else {
      dup2(outPipe[1], 1);
    }
    dup2(errPipe[1], 2);
    if (outPipe[0] >= 0) close(outPipe[0]);
    close(errPipe[0]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int openCount = outPipe[0] < 0 ? 1 : 2;
  char buf[65536];
  while (openCount > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --openCount;
      }
    }
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  run.peakResidentKb = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string mediaDir() { return std::string(ZENTRO_SOURCE_DIR) + "/../shared/media"; }

std::string debianMediaDir() { return std::string(ZENTRO_BUILD_DIR) + "/test-media"; }

std::string makeScratchDir(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(ZENTRO_BUILD_DIR) / "test-scratch" / name;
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
  return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace zentro::test
