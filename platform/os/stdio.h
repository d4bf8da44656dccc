// Standard streams. Face report mode must leave standard error empty even
// when libraries print warnings, so decoding runs with file descriptor 2
// pointed at /dev/null (a StderrSilence scope, platform/os/posix_handles.h);
// the tool's own messages go to a saved copy of the real standard error.
#pragma once

#include <string_view>

namespace zentro {

// Writes one line (a newline is added) to the real standard error, also
// while a StderrSilence scope is open.
void writeErrorLine(std::string_view text);

// Writes all bytes to a file descriptor, retrying partial and interrupted
// writes. Returns false with errno set on failure (a write that makes no
// progress counts as a full device).
bool writeAllBytes(int fd, std::string_view bytes);

// Writes all bytes to standard output, retrying partial writes. Returns false
// with errno set on failure (closed pipe, full disk).
bool writeStdout(std::string_view bytes);

// Ends the process with status once its output is written: standard I/O is
// flushed and the process exits without running destructors, so the
// memory, models and libraries of the run are released at once by the exit
// instead of one by one (18 unmappings, 2-3 ms of a one-photo run). Builds
// with AddressSanitizer exit normally, so that its leak check still runs.
[[noreturn]] void endProcess(int status);

}  // namespace zentro
