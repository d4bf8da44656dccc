/*
 * Path strings are split and joined by bytes alone, while queries, listings, reads and locks go to
 * the kernel with the path as given. Anything opened here is owned by a handle, so each early
 * return closes it. The reader and the lock both open a descriptor first and then work on that
 * descriptor, so a rename of the path in between cannot switch them to another object.
 */
#include "platform/os/files.h"

#include "platform/os/posix_handles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <utility>

namespace zentro {

PathInfo queryPath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return {true, S_ISDIR(st.st_mode)};
}

bool listFolder(const std::string& path, std::vector<std::string>& names) {
  // The old names are cleared only once the folder is open, so a failed open leaves the caller's
  // list as it was.
  const DirPtr dir(opendir(path.c_str()));
  if (!dir) return false;
  names.clear();
  while (dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  return true;
}

bool readRegularFile(const std::string& path, uint64_t maxBytes, std::string& bytes, std::string& error) {
  const auto fail = [&](const std::string& why) {
    error = path + ": " + why;
    return false;
  };
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return fail(errno == ENOENT ? "không có tệp này" : std::generic_category().message(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(std::generic_category().message(errno));
  if (S_ISDIR(st.st_mode)) return fail("là một thư mục");
  if (!S_ISREG(st.st_mode)) return fail("không phải tệp thường");
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return fail("tệp quá lớn");
  // The size checked against maxBytes also fixes the buffer, and the loop reads no further than
  // its end. Bytes appended to the file meanwhile are therefore left out.
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::generic_category().message(errno));
    if (n == 0) break;  // cut short while read: what is there
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return true;
}

std::string appendPathComponent(const std::string& folder, const std::string& name) {
  size_t end = folder.size();
  while (end > 0 && folder[end - 1] == '/') --end;
  // The root folder "/" (or "//") keeps its single separator.
  if (end == 0 && !folder.empty()) return "/" + name;
  if (folder.empty()) return name;
  return folder.substr(0, end) + "/" + name;
}

std::string lastPathComponent(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return path.empty() ? std::string() : std::string("/");
  // Searching from end - 1 skips the trailing separators: for "a/b//", end is 3, the slash found
  // is at 1, and the result is "b".
  size_t start = path.rfind('/', end - 1);
  start = (start == std::string::npos) ? 0 : start + 1;
  return path.substr(start, end - start);
}

FolderLock lockFolder(const std::string& path, bool& inUse, std::string& error) {
  inUse = false;
  error.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    error = path + ": " + std::generic_category().message(errno);
    return {};
  }
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved before the strings are built, since allocation may change it. Only
    // EWOULDBLOCK means another holder; error is filled in that case too.
    const int err = errno;
    inUse = err == EWOULDBLOCK;
    error = path + ": " + std::generic_category().message(err);
    return {};
  }
  return FolderLock(std::move(fd));
}

}  // namespace zentro
