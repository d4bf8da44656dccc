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
    std::strncpy(sink->message, message, sizeof sink->message - 1);
  }
  png_longjmp(png, 1);
}

void warningFn(png_structp, png_const_charp) {}

void writeFn(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  bool failed = false;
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
bool encodeInto(PngWriteHandle& handle, PngSink& sink, const uint8_t* pixels, png_uint_32 width,
                png_uint_32 height, const PngSettings& settings) {
  png_structp png = handle.png();
  png_infop info = handle.info();
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &sink, writeFn, flushFn);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, settings.level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filterFlags(settings.filter));
  png_write_info(png, info);
  const size_t rowBytes = size_t{2} * width;
  for (png_uint_32 y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(pixels + rowBytes * y));
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

bool encodeGrayAlphaPng(const uint8_t* pixels, int64_t width, int64_t height, std::string& png,
                        std::string& error, const PngSettings& settings) {
  png.clear();
  error.clear();
  if (width < 1 || height < 1 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) {
    error = "PNG size out of range";
    return false;
  }
  if (settings.level < 0 || settings.level > 9) {
    error = "PNG compression level out of range";
    return false;
  }
  PngSink sink;
  sink.out = &png;
  PngWriteHandle handle(&sink, errorFn, warningFn);
  if (!handle) {
    error = "out of memory creating the PNG encoder";
    return false;
  }
  if (!encodeInto(handle, sink, pixels, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                  settings)) {
    png.clear();
    error = sink.message[0] ? std::string("PNG encoding failed: ") + sink.message : "PNG encoding failed";
    return false;
  }
  return true;
}

}  // namespace zentro
