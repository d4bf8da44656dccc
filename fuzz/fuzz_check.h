// Shared by the libFuzzer targets in this folder: a check that aborts, so a
// broken promise of the code under test is a finding like a crash. The line
// goes out through the sanitizers' report channel, which still reaches the
// terminal when libFuzzer closes standard error (-close_fd_mask=2).
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                   \
  do {                                                                                                          \
    if (!(condition)) {                                                                                         \
      char fuzzCheckLine[512];                                                                                  \
      std::snprintf(fuzzCheckLine, sizeof fuzzCheckLine, "fuzz check failed: %s (%s:%d)", #condition, __FILE__, \
                    __LINE__);                                                                                  \
      __sanitizer_report_error_summary(fuzzCheckLine);                                                          \
      std::abort();                                                                                             \
    }                                                                                                           \
  } while (0)
