// Input gathering of face report mode: turns the user's arguments into the
// ordered list of image paths and the lips flag. Folders are expanded to
// their .jpg/.png entries, sorted; every other argument is kept unchanged.
#pragma once

#include <string>
#include <vector>

namespace zentro {

struct GatheredInputs {
  std::vector<std::string> files;
  bool lips = false;
};

// args: the user's arguments (the program path already dropped).
GatheredInputs gatherInputs(const std::vector<std::string>& args);

// Accepted entry names of one folder, joined to the folder path, in sorted
// order. A folder that cannot be listed gives nothing.
std::vector<std::string> expandFolder(const std::string& folder);

// Does the lower-cased name end in ".jpg" or ".png"?
bool hasImageSuffix(const std::string& name);

// Sorts names by the Unicode scalar values of their NFC forms (stable);
// names that are not valid UTF-8 follow all valid ones, by their bytes.
void sortNames(std::vector<std::string>& names);

}  // namespace zentro
