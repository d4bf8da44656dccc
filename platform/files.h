// File-system queries and path strings. Paths are byte strings used exactly
// as given; a relative path is relative to the working directory.
#pragma once

#include <string>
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

// Joins a folder path and an entry name with exactly one separator.
std::string appendPathComponent(const std::string& folder, const std::string& name);

// The part after the last separator, trailing separators disregarded.
std::string lastPathComponent(const std::string& path);

}  // namespace zentro
