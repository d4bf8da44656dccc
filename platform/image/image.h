// Still-image decoding: turns an image file into an 8-bit RGB bitmap in its
// display orientation (EXIF orientation of JPEG and WebP applied, HEIF's own
// rotation and mirroring applied). Row 0 is the top row, pixels R, G, B.
// Formats: JPEG, PNG, WebP, TIFF, BMP, GIF, HEIC/HEIF. Only the first image of
// a multi-image file is read. Nothing is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentro {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes, rows packed
};

// Images with more pixels than this are refused before decoding, so a huge or
// hostile file cannot exhaust memory.
constexpr int64_t kMaxImagePixels = 100'000'000;

// No image when the file is missing, unreadable, not a supported image,
// corrupt beyond decoding, or larger than kMaxImagePixels.
// The format comes from the file's first bytes, never from its name. An
// animated GIF or WebP gives its first frame on the full canvas. A JPEG or
// GIF cut short still gives the rows it holds (the rest grey for JPEG, the
// background colour for GIF), as a partly loaded photo is shown.
std::optional<Image> decodeImageFile(const std::string& path);

}  // namespace zentro
