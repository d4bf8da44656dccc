// Test helper: captures what is written to file descriptor 2 while a function
// runs (the tool's own lines and anything libraries print).
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/os/posix_handles.h"

namespace zentro::test {

template <class F>
std::string captureStderr(F&& run) {
  std::fflush(stderr);
  char path[] = "/tmp/zentro-stderr-XXXXXX";
  const UniqueFd file(::mkstemp(path));
  if (!file.valid()) return "<mkstemp failed>";
  ::unlink(path);
  {
    const UniqueFd saved(::dup(2));
    ::dup2(file.get(), 2);
    run();
    std::fflush(stderr);
    ::dup2(saved.get(), 2);
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  ::lseek(file.get(), 0, SEEK_SET);
  while ((n = ::read(file.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace zentro::test
