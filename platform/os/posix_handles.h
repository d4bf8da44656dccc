// Owning handles for POSIX objects: a file descriptor, a directory stream, a
// stdio stream and a command's pipe stream, and a scope during which library
// output on standard error is silenced.
// Every handle releases its object with the matching call when it goes out of
// scope; none can be copied.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

namespace zentro {

// One open file descriptor (-1: none), closed when the handle goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result of close (0, or -1 with errno set) for
  // callers that must know whether buffered data reached the file. The
  // handle is empty afterwards either way: Linux frees the descriptor even
  // when close fails, so it is never retried.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

struct DirDeleter {
  void operator()(DIR* dir) const { closedir(dir); }
};
// An open directory stream (opendir), closed with closedir.
using DirPtr = std::unique_ptr<DIR, DirDeleter>;

struct FileDeleter {
  void operator()(FILE* file) const { fclose(file); }
};
// An open stdio stream (fopen), closed with fclose.
using FilePtr = std::unique_ptr<FILE, FileDeleter>;

struct PipeStreamDeleter {
  void operator()(FILE* pipe) const { pclose(pipe); }
};
// A command's output or input stream (popen), closed with pclose, which
// also waits for the command.
using PipeStreamPtr = std::unique_ptr<FILE, PipeStreamDeleter>;

// While one exists, file descriptor 2 points at /dev/null, so libraries print
// nothing; writeErrorLine (platform/os/stdio.h) still reaches the real
// standard error. Scopes nest (also across threads): the last one to end
// restores fd 2.
class StderrSilence {
 public:
  StderrSilence();
  ~StderrSilence();
  StderrSilence(const StderrSilence&) = delete;
  StderrSilence& operator=(const StderrSilence&) = delete;
};

}  // namespace zentro
