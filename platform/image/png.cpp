/*
 * Writes and reads PNG data in memory through libpng. The three public encoders differ only in
 * colour type, channels and the alpha-only flag, and share one path that checks the arguments,
 * creates the handle and streams rows into the caller's string through a write callback. Decoding
 * runs in two stages on one handle, header first and rows second, with the layout checks and the
 * pixel allocation between them. A libpng error jumps to the setjmp of the running stage, which
 * returns false; the outer function then builds the error text from the stored message.
 */
#include "platform/image/png.h"

#include <csetjmp>
#include <cstring>
#include <new>

#include "platform/image/png_handles.h"

namespace zentro {
namespace {

// What the libpng callbacks share with the encoder. libpng reports errors by
// calling errorFn, which must not return: it records the message and jumps
// back to the setjmp in encodeGrayAlphaPng.
struct PngSink {
  std::string* out = nullptr;
  char message[256] = {};
};

void errorFn(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  if (sink && message) {
    // At most 255 characters are copied into the zero-filled buffer, so the last byte stays 0 and
    // a 300-character message is cut but still terminated.
    std::strncpy(sink->message, message, sizeof sink->message - 1);
  }
  png_longjmp(png, 1);
}

void warningFn(png_structp, png_const_charp) {}

void writeFn(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  bool failed = false;
  // An exception must not unwind through libpng's C frames, so a failed append is noted here and
  // reported as a libpng error.
  try {
    sink->out->append(reinterpret_cast<const char*>(data), length);
  } catch (const std::exception&) {
    failed = true;
  }
  // Outside the handler: png_error jumps, and must not skip a live exception.
  if (failed) png_error(png, "out of memory while writing PNG data");
}

void flushFn(png_structp) {}

int filterFlags(PngFilter filter) {
  switch (filter) {
    case PngFilter::none: return PNG_FILTER_NONE;
    case PngFilter::sub: return PNG_FILTER_SUB;
    case PngFilter::up: return PNG_FILTER_UP;
    case PngFilter::adaptive: return PNG_ALL_FILTERS;
  }
  return PNG_ALL_FILTERS;
}

// Holds nothing with a destructor between setjmp and the calls that can jump,
// so a jump skips no cleanup; the handle outlives the jump.
// whiteRow: pixels are alpha bytes, widened a row at a time into this
// buffer (2 * width bytes) as gray 255 with that alpha.
bool encodeInto(PngWriteHandle& handle, PngSink& sink, const uint8_t* pixels, png_uint_32 width, png_uint_32 height,
                int colorType, size_t channels, const PngSettings& settings, uint8_t* whiteRow) {
  png_structp png = handle.png();
  png_infop info = handle.info();
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &sink, writeFn, flushFn);
  png_set_IHDR(png, info, width, height, 8, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, settings.level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filterFlags(settings.filter));
  png_write_info(png, info);
  const size_t rowBytes = channels * width;
  for (png_uint_32 y = 0; y < height; ++y) {
    // The buffer arrives filled with 255 and only its odd bytes are written, so the gray bytes
    // stay 255 from row to row: alpha 7, 9 becomes 255, 7, 255, 9.
    if (whiteRow) {
      const uint8_t* alpha = pixels + size_t{width} * y;
      for (png_uint_32 x = 0; x < width; ++x) whiteRow[2 * x + 1] = alpha[x];
      png_write_row(png, whiteRow);
    } else {
      png_write_row(png, const_cast<png_bytep>(pixels + rowBytes * y));
    }
  }
  png_write_end(png, info);
  return true;
}

bool encodePng(const uint8_t* pixels, int64_t width, int64_t height, int colorType, size_t channels, std::string& png,
               std::string& error, const PngSettings& settings, bool alphaOnly = false) {
  png.clear();
  error.clear();
  // Both sides must fit PNG's 31-bit limit, which also makes the later casts to png_uint_32
  // lossless.
  if (width < 1 || height < 1 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) {
    error = "PNG size out of range";
    return false;
  }
  if (settings.level < 0 || settings.level > 9) {
    error = "PNG compression level out of range";
    return false;
  }
  // Owned here, outside the frame libpng jumps back to, so its destructor still runs after a
  // failure; it stays empty unless alphaOnly is set.
  std::vector<uint8_t> whiteRow;
  if (alphaOnly) whiteRow.assign(static_cast<size_t>(2 * width), 255);
  // Declared before the handle because the handle is given its address and is destroyed first.
  PngSink sink;
  sink.out = &png;
  PngWriteHandle handle(&sink, errorFn, warningFn);
  if (!handle) {
    error = "out of memory creating the PNG encoder";
    return false;
  }
  if (!encodeInto(handle, sink, pixels, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), colorType,
                  channels, settings, alphaOnly ? whiteRow.data() : nullptr)) {
    // Output produced before the error may already be in png; clearing it keeps a partial file
    // from reaching the caller.
    png.clear();
    error = sink.message[0] ? std::string("PNG encoding failed: ") + sink.message : "PNG encoding failed";
    return false;
  }
  return true;
}

// Reading from memory; a read past the end is an error (a cut-short file).
struct PngSource {
  std::string_view data;
  size_t offset = 0;
  char message[256] = {};
};

void readFn(png_structp png, png_bytep out, size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // offset never passes the data size, so the subtraction cannot wrap; with 10 bytes and offset 8,
  // a request for 3 fails and one for 2 is served.
  if (source->data.size() - source->offset < length) png_error(png, "the data ends early");
  std::memcpy(out, source->data.data() + source->offset, length);
  source->offset += length;
}

void readErrorFn(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  if (source && message) std::strncpy(source->message, message, sizeof source->message - 1);
  png_longjmp(png, 1);
}

// As encodeInto: nothing with a destructor lives between setjmp and the
// calls that can jump. pixels is sized by the caller once the header passed.
bool readHeaderInto(const PngReadHandle& handle, PngSource& source, png_uint_32& width, png_uint_32& height,
                    int& colorType, int& bitDepth, int& interlace) {
  png_structp png = handle.png();
  png_infop info = handle.info();
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &source, readFn);
  png_read_info(png, info);
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  colorType = png_get_color_type(png, info);
  bitDepth = png_get_bit_depth(png, info);
  interlace = png_get_interlace_type(png, info);
  return true;
}

// Continues where readHeaderInto stopped on the same handle and sets its own jump point, as the
// earlier one ended when that function returned. pixels must hold height * rowBytes bytes.
bool readRowsInto(const PngReadHandle& handle, uint8_t* pixels, png_uint_32 height, size_t rowBytes) {
  png_structp png = handle.png();
  if (setjmp(png_jmpbuf(png))) return false;
  for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, pixels + rowBytes * y, nullptr);
  // Reads on to the end chunk, so a file cut after its last row is still refused.
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

bool encodeGrayAlphaPng(const uint8_t* pixels, int64_t width, int64_t height, std::string& png, std::string& error,
                        const PngSettings& settings) {
  return encodePng(pixels, width, height, PNG_COLOR_TYPE_GRAY_ALPHA, 2, png, error, settings);
}

// Here channels describes the output only: input rows are width bytes apart, not 2 * width.
bool encodeWhiteAlphaPng(const uint8_t* alpha, int64_t width, int64_t height, std::string& png, std::string& error,
                         const PngSettings& settings) {
  return encodePng(alpha, width, height, PNG_COLOR_TYPE_GRAY_ALPHA, 2, png, error, settings, true);
}

bool encodeRgbPng(const uint8_t* pixels, int64_t width, int64_t height, std::string& png, std::string& error,
                  const PngSettings& settings) {
  return encodePng(pixels, width, height, PNG_COLOR_TYPE_RGB, 3, png, error, settings);
}

bool decodeGrayAlphaPng(std::string_view png, int64_t width, int64_t height, std::vector<uint8_t>& pixels,
                        std::string& error) {
  pixels.clear();
  error.clear();
  PngSource source;
  source.data = png;
  const PngReadHandle handle(&source, readErrorFn, warningFn);
  if (!handle) {
    error = "out of memory creating the PNG decoder";
    return false;
  }
  png_uint_32 w = 0, h = 0;
  int colorType = -1, bitDepth = -1, interlace = -1;
  if (!readHeaderInto(handle, source, w, h, colorType, bitDepth, interlace)) {
    error = source.message[0] ? std::string("not a readable PNG: ") + source.message : "not a readable PNG";
    return false;
  }
  // The row reader sets no libpng conversions and makes a single pass, so it depends on this exact
  // layout: two bytes a pixel and no interlacing.
  if (colorType != PNG_COLOR_TYPE_GRAY_ALPHA || bitDepth != 8 || interlace != PNG_INTERLACE_NONE) {
    error = "not an 8-bit gray+alpha PNG";
    return false;
  }
  if (int64_t{w} != width || int64_t{h} != height) {
    error = std::to_string(w) + "x" + std::to_string(h) + " pixels instead of " + std::to_string(width) + "x" +
            std::to_string(height);
    return false;
  }
  const size_t rowBytes = size_t{2} * w;
  pixels.resize(rowBytes * h);
  if (!readRowsInto(handle, pixels.data(), h, rowBytes)) {
    // Rows decoded before the failure are discarded, so this failure leaves pixels empty.
    pixels.clear();
    error = source.message[0] ? std::string("not a readable PNG: ") + source.message : "not a readable PNG";
    return false;
  }
  return true;
}

}  // namespace zentro
