// Owning handle for libjpeg(-turbo) decompression: the decompress struct with
// an error manager that prints nothing and returns control to the caller's
// setjmp point on a fatal error. Used only inside platform/image/.
#pragma once

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

namespace zentro {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// Every message (warnings about corrupt data too) is dropped; a fatal error
// jumps to errors.jump, which the caller arms with setjmp before each libjpeg
// call sequence.
struct JpegDecompressHandle {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  jpeg_progress_mgr progress{};
  bool created = false;
  JpegDecompressHandle() = default;
  JpegDecompressHandle(const JpegDecompressHandle&) = delete;
  JpegDecompressHandle& operator=(const JpegDecompressHandle&) = delete;
  ~JpegDecompressHandle() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

}  // namespace zentro
