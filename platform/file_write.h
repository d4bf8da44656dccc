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

}  // namespace zentro
