// Standard streams. Face report mode must leave standard error empty even
// when libraries print warnings, so decoding runs with file descriptor 2
// pointed at /dev/null; the tool's own messages go to a saved copy of the
// real standard error.
#pragma once

#include <string_view>

namespace zentro {

// Points fd 2 at /dev/null until the matching restore. Nested calls are
// counted. The tool's own lines still reach the real standard error.
void silenceLibraryStderr();
void restoreLibraryStderr();

// Writes one line (a newline is added) to the real standard error.
void writeErrorLine(std::string_view text);

// Writes all bytes to a file descriptor, retrying partial and interrupted
// writes. Returns false with errno set on failure (a write that makes no
// progress counts as a full device).
bool writeAllBytes(int fd, std::string_view bytes);

// Writes all bytes to standard output, retrying partial writes. Returns false
// with errno set on failure (closed pipe, full disk).
bool writeStdout(std::string_view bytes);

}  // namespace zentro
