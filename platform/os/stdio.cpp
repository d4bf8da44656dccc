#include "platform/os/stdio.h"

#include "platform/os/posix_handles.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace zentro {
namespace {

std::mutex gMutex;
int gSilenceDepth = 0;  // guarded by gMutex
UniqueFd gRealStderr;   // copy of the real fd 2 while silenced, guarded by gMutex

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

StderrSilence::StderrSilence() {
  std::lock_guard lock(gMutex);
  if (gSilenceDepth++ > 0) return;
  std::fflush(stderr);
  // Without a saved copy fd 2 could never be restored: then it stays as it is.
  gRealStderr.reset(::fcntl(2, F_DUPFD_CLOEXEC, 3));
  if (!gRealStderr.valid()) return;
  const UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (devnull.valid()) ::dup2(devnull.get(), 2);
}

StderrSilence::~StderrSilence() {
  std::lock_guard lock(gMutex);
  if (--gSilenceDepth > 0) return;
  std::fflush(stderr);
  if (gRealStderr.valid()) {
    ::dup2(gRealStderr.get(), 2);
    gRealStderr.reset();
  }
}

void writeErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::lock_guard lock(gMutex);
  int fd = gSilenceDepth > 0 && gRealStderr.valid() ? gRealStderr.get() : 2;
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

namespace zentro {

void endProcess(int status) {
#if defined(__SANITIZE_ADDRESS__)
  std::exit(status);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  std::exit(status);
#endif
#endif
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace zentro
