// PNG encoding of 8-bit gray+alpha images (colour type 4, bit depth 8) and of
// 8-bit RGB images into a byte string in memory, and reading a gray+alpha
// PNG back. Pixels: width * height pairs (gray, alpha) or triples (R, G, B),
// rows packed top row first, alpha straight. Nothing is printed; errors are
// text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentro {

// Row filters of the encoder (PNG filter types; adaptive tries all five).
enum class PngFilter { none, sub, up, adaptive };

// Chosen with bench/png_bench.cpp on a full 2048 x 2016 mask sheet of
// soft-edged people (medians on a loaded machine): level 3 with the up filter
// about 55 ms and 400 KB; level 1 up 48 ms, 437 KB; level 1 with libpng's
// adaptive filters 119 ms, 461 KB; level 6 up 117 ms, 321 KB. Rows of a sheet
// repeat the row above almost exactly, which the up filter turns into zeros.
constexpr int kPngCompressionLevel = 3;
constexpr PngFilter kPngFilter = PngFilter::up;

struct PngSettings {
  int level = kPngCompressionLevel;  // zlib level 0..9
  PngFilter filter = kPngFilter;
};

// Encodes the image into png (replaced). False with error set when libpng
// refuses the size (either side below 1 or above 1000000) or runs out of memory.
bool encodeGrayAlphaPng(const uint8_t* pixels, int64_t width, int64_t height, std::string& png, std::string& error,
                        const PngSettings& settings = {});

// The same gray+alpha PNG from width * height alpha bytes, every pixel gray
// 255 (the mask sheets): only a row is widened at a time.
bool encodeWhiteAlphaPng(const uint8_t* alpha, int64_t width, int64_t height, std::string& png, std::string& error,
                         const PngSettings& settings = {});

// The same for 8-bit RGB pixels (colour type 2).
bool encodeRgbPng(const uint8_t* pixels, int64_t width, int64_t height, std::string& png, std::string& error,
                  const PngSettings& settings = {});

// Reads an 8-bit gray+alpha PNG of exactly width x height pixels into pixels
// (2 * width * height bytes, replaced). False with error set when the data is
// not such a PNG (another size, colour type or depth; broken or cut short);
// the size is checked before any pixel memory is taken.
bool decodeGrayAlphaPng(std::string_view png, int64_t width, int64_t height, std::vector<uint8_t>& pixels,
                        std::string& error);

}  // namespace zentro
