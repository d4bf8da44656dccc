#include "platform/os/file_write.h"
#include "platform/os/stdio.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

namespace zentro {
namespace {

std::string systemMessage(int err) { return std::generic_category().message(err); }

// "<folder>/.<name>.<pid>.<n>.tmp": hidden, in the same folder as the final
// name so the rename stays on one file system.
std::string temporaryPath(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
}

// The temporary file a signal handler removes: one writer at a time registers
// its path (a second concurrent writer is simply not covered). The handler
// only reads the buffer while gPendingState is kRegistered.
enum : int { kFree = 0, kFilling = 1, kRegistered = 2 };
std::atomic<int> gPendingState{kFree};
char gPendingPath[PATH_MAX];
static_assert(std::atomic<int>::is_always_lock_free);

// Registers path before the file is created, so no moment exists in which the
// file is there and unknown to the handler. False when the slot is taken.
bool registerPending(const std::string& path) {
  if (path.size() >= sizeof gPendingPath) return false;
  int expected = kFree;
  if (!gPendingState.compare_exchange_strong(expected, kFilling)) return false;
  ::memcpy(gPendingPath, path.c_str(), path.size() + 1);
  gPendingState.store(kRegistered);
  return true;
}

void releasePending(bool registered) {
  if (registered) gPendingState.store(kFree);
}

extern "C" void removePendingAndDie(int sig) {
  // Async-signal-safe only: unlink, sigaction, raise.
  if (gPendingState.load() == kRegistered) ::unlink(gPendingPath);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // delivered when the handler returns: the signal is blocked inside it
}

}  // namespace

void removeTemporaryFileOnSignal() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
    struct sigaction sa {};
    sa.sa_handler = removePendingAndDie;
    sigemptyset(&sa.sa_mask);
    for (int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, other);
    ::sigaction(sig, &sa, nullptr);
  }
}

WholeFile::~WholeFile() { abandon(); }

void WholeFile::abandon() {
  if (fd_.valid()) {
    fd_.reset();
    ::unlink(temp_.c_str());
  }
  releasePending(registered_);
  registered_ = false;
}

bool beginWholeFile(const std::string& path, WholeFile& file, std::string& error) {
  error.clear();
  file.abandon();
  file.path_ = path;
  for (unsigned attempt = 0; attempt < 100 && !file.fd_.valid(); ++attempt) {
    file.temp_ = temporaryPath(path);
    releasePending(file.registered_);
    file.registered_ = registerPending(file.temp_);
    file.fd_.reset(::open(file.temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file.fd_.valid() && errno != EEXIST && errno != EINTR) break;
  }
  if (!file.fd_.valid()) {
    const int err = errno;
    file.abandon();
    error = path + ": " + systemMessage(err);
    return false;
  }
  return true;
}

bool commitWholeFile(WholeFile& file, std::string& error, const std::string& obsolete) {
  error.clear();
  if (!file.fd_.valid()) {
    error = file.path_ + ": " + systemMessage(EBADF);
    return false;
  }
  int err = 0;
  // The data reaches the disk before the rename makes it visible, so a crash
  // cannot leave an empty or short file under the final name. File systems
  // that cannot sync (EINVAL) are accepted as they are.
  if (::fsync(file.fd_.get()) != 0 && errno != EINVAL) err = errno;
  if (file.fd_.close() != 0 && err == 0 && errno != EINTR) err = errno;
  const bool removeObsolete = err == 0 && !obsolete.empty();
  if (removeObsolete && ::unlink(obsolete.c_str()) != 0 && errno != ENOENT) err = errno;
  if (err != 0 && removeObsolete) {
    ::unlink(file.temp_.c_str());
    error = obsolete + ": " + systemMessage(err);
  } else {
    if (err == 0 && ::rename(file.temp_.c_str(), file.path_.c_str()) != 0) err = errno;
    if (err != 0) {
      ::unlink(file.temp_.c_str());
      error = file.path_ + ": " + systemMessage(err);
    }
  }
  releasePending(file.registered_);
  file.registered_ = false;
  return err == 0;
}

bool writeWholeFile(const std::string& path, std::string_view bytes, std::string& error,
                    const std::string& obsolete) {
  WholeFile file;
  if (!beginWholeFile(path, file, error)) return false;
  if (!writeAllBytes(file.descriptor(), bytes)) {
    error = path + ": " + systemMessage(errno);
    return false;  // the temporary file goes with file
  }
  return commitWholeFile(file, error, obsolete);
}

}  // namespace zentro
