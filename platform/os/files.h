// File-system queries and path strings. Paths are byte strings used exactly
// as given; a relative path is relative to the working directory.
#pragma once

#include "platform/os/posix_handles.h"

#include <string>
#include <utility>
#include <vector>

namespace zentro {

struct PathInfo {
  bool exists = false;
  bool isFolder = false;  // a final symbolic link is followed
};

PathInfo queryPath(const std::string& path);

// Names of the entries directly in a folder (no "." or ".."), in the order the
// system lists them. Returns false when the folder cannot be listed.
bool listFolder(const std::string& path, std::vector<std::string>& names);

// The whole of a regular file of at most maxBytes, read through a descriptor
// opened without waiting: a FIFO, a device or a folder is refused, not read,
// and a file growing while it is read gives no more than maxBytes. On failure
// error is "<path>: <reason>" (no such file, a folder, not a regular file,
// too large, or the system's message).
bool readRegularFile(const std::string& path, uint64_t maxBytes, std::string& bytes, std::string& error);

// Joins a folder path and an entry name with exactly one separator.
std::string appendPathComponent(const std::string& folder, const std::string& name);

// The part after the last separator, trailing separators disregarded.
std::string lastPathComponent(const std::string& path);

// An exclusive lock on a folder: flock on a descriptor of the folder itself,
// so no file is added or removed for it. The lock goes when the handle is
// destroyed or the process ends (a killed process leaves no stale lock).
class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// Takes the lock without waiting. Not held when another process (or another
// descriptor in this one) holds it: inUse is then true. Not held either when
// the folder cannot be opened: error is then "<path>: <system message>".
FolderLock lockFolder(const std::string& path, bool& inUse, std::string& error);

}  // namespace zentro
