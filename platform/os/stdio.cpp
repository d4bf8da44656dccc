#include "platform/os/stdio.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace zentro {
namespace {

std::mutex gMutex;
int gSilenceDepth = 0;  // guarded by gMutex
int gRealStderr = -1;   // copy of the real fd 2 while silenced, guarded by gMutex

}  // namespace

bool writeAllBytes(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  size_t size = bytes.size();
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void silenceLibraryStderr() {
  std::lock_guard lock(gMutex);
  if (gSilenceDepth++ > 0) return;
  std::fflush(stderr);
  // Without a saved copy fd 2 could never be restored: then it stays as it is.
  gRealStderr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (gRealStderr < 0) return;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, 2);
    ::close(devnull);
  }
}

void restoreLibraryStderr() {
  std::lock_guard lock(gMutex);
  if (gSilenceDepth == 0) return;  // unmatched restore: nothing to undo
  if (--gSilenceDepth > 0) return;
  std::fflush(stderr);
  if (gRealStderr >= 0) {
    ::dup2(gRealStderr, 2);
    ::close(gRealStderr);
    gRealStderr = -1;
  }
}

void writeErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::lock_guard lock(gMutex);
  int fd = gSilenceDepth > 0 && gRealStderr >= 0 ? gRealStderr : 2;
  int saved = errno;
  writeAllBytes(fd, line);
  errno = saved;
}

bool writeStdout(std::string_view bytes) {
  std::fflush(stdout);
  // A closed pipe must give false with EPIPE, not end the process: SIGPIPE is
  // blocked for this thread while writing, and one raised by our write is
  // taken off the pending set before the old mask returns.
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  bool ok = writeAllBytes(1, bytes);
  int err = errno;
  if (!ok && err == EPIPE && !wasPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return ok;
}

}  // namespace zentro
