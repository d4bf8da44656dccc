// Test helper: reads a PNG back exactly with libpng (no conversions), so tests
// can check the stored colour type, bit depth and every byte.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/image/png_handles.h"
#include "platform/os/posix_handles.h"

namespace zentro::test {

// The other fields mean something only when ok is true, since a failed decode can leave some of
// them filled in.
struct DecodedPng {
  bool ok = false;
  uint32_t width = 0, height = 0;
  int colorType = -1, bitDepth = -1;
  std::vector<uint8_t> pixels;  // rows packed as stored
};

namespace detail {

// Borrows the string, which must outlive the reader; offset never passes its end.
struct MemoryReader {
  const std::string* data;
  size_t offset = 0;
};

inline void readFromMemory(png_structp png, png_bytep out, size_t length) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // png_error does not return, so a short read never reaches the copy. Subtracting, rather than
  // adding length to offset, cannot overflow.
  if (r->data->size() - r->offset < length) png_error(png, "truncated");
  std::copy_n(r->data->data() + r->offset, length, out);
  r->offset += length;
}

// libpng requires an error handler not to return; this one jumps back to the setjmp in decodeInto
// without printing.
inline void quietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
inline void quietWarning(png_structp, png_const_charp) {}

inline bool decodeInto(const PngReadHandle& h, MemoryReader& reader, DecodedPng& out) {
  png_structp png = h.png();
  png_infop info = h.info();
  // Must come before the libpng calls below, which jump here on error. The handle, reader and
  // result belong to the caller, so the jump skips none of their destructors.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &reader, readFromMemory);
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.colorType = png_get_color_type(png, info);
  out.bitDepth = png_get_bit_depth(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  out.pixels.resize(rowBytes * out.height);
  for (uint32_t y = 0; y < out.height; ++y) png_read_row(png, out.pixels.data() + rowBytes * y, nullptr);
  // Reads on to the end chunk, so a file cut off after its pixel rows also fails.
  png_read_end(png, nullptr);
  return true;
}

}  // namespace detail

inline DecodedPng decodePng(const std::string& bytes) {
  DecodedPng out;
  const PngReadHandle h(nullptr, detail::quietError, detail::quietWarning);
  if (!h) return out;
  detail::MemoryReader reader{&bytes};
  out.ok = detail::decodeInto(h, reader, out);
  return out;
}

// A file that cannot be opened gives an empty string, just like an empty file.
inline std::string readFileBytes(const std::string& path) {
  std::string bytes;
  if (const FilePtr f{std::fopen(path.c_str(), "rb")}) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) bytes.append(buf, n);
  }
  return bytes;
}

}  // namespace zentro::test
