// PNG through libpng: every colour type and depth reduced to 8-bit RGB
// (16-bit samples keep their high byte, alpha and tRNS are dropped without
// blending, grey is replicated, palettes are expanded).
#include <csetjmp>
#include <cstring>

#include "platform/image/image_codecs.h"
#include "platform/image/image_pages.h"
#include "platform/image/png_handles.h"

namespace zentro {
namespace {

struct PngSource {
  std::span<const uint8_t> file;
  size_t at = 0;
};

void readFromSpan(png_structp png, png_bytep out, png_size_t size) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (size > source->file.size() - source->at) png_error(png, "read past the end");
  std::memcpy(out, source->file.data() + source->at, size);
  source->at += size;
}

void dropWarning(png_structp, png_const_charp) {}
[[noreturn]] void jumpOnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// The rows live in fresh pages (see image_pages.h), so a file whose data ends
// early costs only the rows it filled before the error.
struct PngTarget {
  FreshPages pages;
  std::vector<png_bytep> rows;
};

// Everything libpng does, under one setjmp; no object with a destructor lives
// in this frame. False on a libpng error, an unexpected layout or a size the
// header reader did not expect.
bool runRead(PngReadHandle& png, PngSource& source, const ImageHeader& header, PngTarget& target, Image& image) {
  if (setjmp(png_jmpbuf(png.png()))) return false;
  png_set_read_fn(png.png(), &source, readFromSpan);
  png_read_info(png.png(), png.info());
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0;
  png_get_IHDR(png.png(), png.info(), &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
  if (int64_t{width} * height > header.decodePixels || width == 0 || height == 0) return false;
  if (depth > 8) png_set_strip_16(png.png());
  png_set_strip_alpha(png.png());
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png.png());
  if ((colour & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(png.png());
  if ((colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png.png());
  png_set_interlace_handling(png.png());
  png_read_update_info(png.png(), png.info());
  if (png_get_rowbytes(png.png(), png.info()) != static_cast<size_t>(width) * 3 ||
      png_get_channels(png.png(), png.info()) != 3)
    return false;
  const size_t bytes = static_cast<size_t>(width) * height * 3;
  if (!target.pages.map(bytes)) return false;
  target.rows.resize(height);  // may throw: before any row is read
  for (size_t y = 0; y < height; ++y) target.rows[y] = target.pages.data() + y * static_cast<size_t>(width) * 3;
  png_read_image(png.png(), target.rows.data());
  png_read_end(png.png(), nullptr);  // a broken end (checksum, cut IDAT) fails the file
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  return true;
}

}  // namespace

std::optional<Image> decodePng(std::span<const uint8_t> file, const ImageHeader& header) {
  try {
    PngReadHandle png(nullptr, jumpOnError, dropWarning);
    if (!png) return std::nullopt;
    PngSource source{file, 0};
    PngTarget target;
    Image image;
    if (!runRead(png, source, header, target, image)) return std::nullopt;
    target.pages.moveInto(image.rgb, static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
    return image;
  } catch (...) {  // std::bad_alloc
    return std::nullopt;
  }
}

}  // namespace zentro
