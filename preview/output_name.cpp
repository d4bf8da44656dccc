// The output name of zentro-preview, checked before any work: a wrong
// extension, an input given as the output, or a place that cannot take the
// file is refused with its real cause.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/os/files.h"
#include "preview/preview.h"

namespace zentro {
namespace {

bool endsWithNoCase(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && std::equal(end.begin(), end.end(), text.end() - end.size(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string systemMessage(int err) { return std::generic_category().message(err); }

}  // namespace

int checkOutputName(const std::string& outPath, const std::string& extension, const std::vector<std::string>& inputs,
                    std::string& error) {
  struct stat out {};
  const bool exists = ::stat(outPath.c_str(), &out) == 0;
  if ((exists && S_ISDIR(out.st_mode)) || (!outPath.empty() && outPath.back() == '/')) {
    error = "không ghi được " + outPath + ": " + systemMessage(EISDIR);
    return kPreviewOutputFailed;
  }
  if (!endsWithNoCase(outPath, extension) || lastPathComponent(outPath).size() <= extension.size()) {
    error = "tên tệp ra phải có đuôi " + extension + ": " + outPath;
    return kPreviewUsage;
  }
  for (const std::string& input : inputs) {
    struct stat in {};
    if (exists && ::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      error = "tệp ra là một tệp vào: " + outPath;
      return kPreviewUsage;
    }
  }
  // The folder the file goes into must be there and take new files.
  const size_t slash = outPath.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : outPath.substr(0, slash);
  struct stat f {};
  int err = 0;
  if (::stat(folder.c_str(), &f) != 0) {
    err = errno;
  } else if (!S_ISDIR(f.st_mode)) {
    err = ENOTDIR;
  } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    err = errno;
  }
  if (err != 0) {
    error = "không ghi được " + outPath + ": " + folder + ": " + systemMessage(err);
    return kPreviewOutputFailed;
  }
  return kPreviewDone;
}

}  // namespace zentro
