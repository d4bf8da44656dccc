// Whole-file writes: a file appears under its final name complete or not at
// all. The bytes go to a temporary file in the same folder, which is synced
// and then renamed over the final name (replacing any file there).
#pragma once

#include <string>
#include <string_view>

namespace zentro {

// Writes bytes to path. On failure returns false with error set to
// "<path>: <system message>"; the temporary file is removed and the final
// name is left as it was. New files get mode 0644 minus the umask.
bool writeWholeFile(const std::string& path, std::string_view bytes, std::string& error);

// From now on SIGINT, SIGTERM and SIGHUP (where they still have their default
// action) first remove the temporary file being written, then end the
// process as the signal would. A SIGKILL cannot be caught: it may leave one
// hidden ".<name>.<pid>.<n>.tmp" beside the final names, never a partial
// file under a final name.
void removeTemporaryFileOnSignal();

}  // namespace zentro
