// Whole-file writes: a file appears under its final name complete or not at
// all. The bytes go to a temporary file in the same folder, which is synced
// and then renamed over the final name (replacing any file there).
#pragma once

#include <string>
#include <string_view>

#include "platform/os/posix_handles.h"

namespace zentro {

// Writes bytes to path. On failure returns false with error set to
// "<path>: <system message>"; the temporary file is removed and the final
// name is left as it was. New files get mode 0644 minus the umask. With
// obsolete, that file (when there) is removed once the bytes are on disk,
// just before the rename: a file that must not outlive the old contents of
// path goes only when the new ones are sure to arrive.
bool writeWholeFile(const std::string& path, std::string_view bytes, std::string& error,
                    const std::string& obsolete = {});

// The same for a file written in pieces (an encoder's output): open it with
// beginWholeFile, write and seek on descriptor(), then commitWholeFile syncs
// it and renames it over the final name. Destroyed without a commit (an
// error part way), it removes its temporary file: the final name is never
// touched.
class WholeFile {
 public:
  WholeFile() = default;
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;
  int descriptor() const { return fd_.get(); }

 private:
  friend bool beginWholeFile(const std::string& path, WholeFile& file, std::string& error);
  friend bool commitWholeFile(WholeFile& file, std::string& error, const std::string& obsolete);
  void abandon();
  std::string path_, temp_;
  UniqueFd fd_;
  bool registered_ = false;
};

// Creates the temporary file. False with error "<path>: <system message>".
bool beginWholeFile(const std::string& path, WholeFile& file, std::string& error);
// Syncs, closes, removes obsolete (as for writeWholeFile) and renames. False
// with error set; the temporary file is then removed. The file is closed
// afterwards either way.
bool commitWholeFile(WholeFile& file, std::string& error, const std::string& obsolete = {});

// From now on SIGINT, SIGTERM and SIGHUP (where they still have their default
// action) first remove the temporary file being written, then end the
// process as the signal would. A SIGKILL cannot be caught: it may leave one
// hidden ".<name>.<pid>.<n>.tmp" beside the final names, never a partial
// file under a final name.
void removeTemporaryFileOnSignal();

}  // namespace zentro
