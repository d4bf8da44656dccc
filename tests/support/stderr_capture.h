// Test helper: captures what is written to file descriptor 2 while a function
// runs (the tool's own lines and anything libraries print).
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace zentro::test {

template <class F>
std::string captureStderr(F&& run) {
  std::fflush(stderr);
  char path[] = "/tmp/zentro-stderr-XXXXXX";
  const int file = ::mkstemp(path);
  if (file < 0) return "<mkstemp failed>";
  ::unlink(path);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  run();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  char buf[4096];
  ssize_t n;
  ::lseek(file, 0, SEEK_SET);
  while ((n = ::read(file, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(file);
  return text;
}

}  // namespace zentro::test
