#include "platform/file_write.h"
#include "platform/stdio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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
  return folder + "." + name + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1)) + ".tmp";
}

}  // namespace

bool writeWholeFile(const std::string& path, std::string_view bytes, std::string& error) {
  error.clear();
  std::string temp;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = temporaryPath(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) {
    error = path + ": " + systemMessage(errno);
    return false;
  }
  int err = 0;
  if (!writeAllBytes(fd, bytes)) err = errno;
  // The data reaches the disk before the rename makes it visible, so a crash
  // cannot leave an empty or short file under the final name. File systems
  // that cannot sync (EINVAL) are accepted as they are.
  if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
  // Linux closes the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    error = path + ": " + systemMessage(err);
    return false;
  }
  return true;
}

}  // namespace zentro
