/*
 * Builds the path list in argument order, asking the file system whether each argument is a
 * folder. Folder names pass through listing, the suffix filter and sorting before they are joined
 * to their folder. Sorting stays within one folder, and repeated paths are kept.
 */
#include "main/gather.h"

#include <algorithm>

#include "platform/os/files.h"
#include "platform/os/unicode.h"

namespace zentro {

bool hasImageSuffix(const std::string& name) {
  // Keeps the unsigned size() - 4 below from wrapping.
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".jpg" || tail == ".png";
}

void sortNames(std::vector<std::string>& names) {
  struct Keyed {
    bool valid;
    std::string key;  // NFC form for valid UTF-8, raw bytes otherwise
    std::string name;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  for (std::string& name : names) {
    bool valid = isValidUtf8(name);
    // Braced initializers run left to right, so the key is computed before name is moved away.
    keyed.push_back({valid, valid ? composeNfc(name) : name, std::move(name)});
  }
  // UTF-8 byte order equals code point order, so comparing the NFC bytes
  // compares Unicode scalar values.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.valid != b.valid) return a.valid;
    return a.key < b.key;
  });
  for (size_t i = 0; i < keyed.size(); ++i) names[i] = std::move(keyed[i].name);
}

std::vector<std::string> expandFolder(const std::string& folder) {
  std::vector<std::string> names;
  if (!listFolder(folder, names)) return {};
  std::erase_if(names, [](const std::string& name) { return !hasImageSuffix(name); });
  // Sorts the bare names, so the folder path's own bytes cannot affect validity or order.
  sortNames(names);
  for (std::string& name : names) name = appendPathComponent(folder, name);
  return names;
}

GatheredInputs gatherInputs(const std::vector<std::string>& args) {
  GatheredInputs inputs;
  for (const std::string& arg : args) {
    if (arg == "--lips") {
      inputs.lips = true;
      continue;
    }
    PathInfo info = queryPath(arg);
    if (info.exists && info.isFolder) {
      std::vector<std::string> paths = expandFolder(arg);
      inputs.files.insert(inputs.files.end(), paths.begin(), paths.end());
    } else {
      // A path that does not exist is kept too.
      inputs.files.push_back(arg);
    }
  }
  return inputs;
}

}  // namespace zentro
