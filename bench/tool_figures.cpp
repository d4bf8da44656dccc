#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "bench/bench.h"
#include "platform/os/posix_handles.h"

namespace zentro::bench {

ToolFigures measureTool(const char* const* args, bool quiet, const char* setting) {
  ToolFigures figures;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    const UniqueFd devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    dup2(devnull.get(), 1);
    if (quiet) dup2(devnull.get(), 2);
    if (setting) putenv(const_cast<char*>(setting));
    execv(args[0], const_cast<char* const*>(args));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.peakKib = usage.ru_maxrss;
  figures.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return figures;
}

}  // namespace zentro::bench
