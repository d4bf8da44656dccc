// Still-image decoding: turns an image file into an 8-bit RGB bitmap in its
// display orientation (EXIF orientation of JPEG and WebP applied, HEIF's own
// rotation and mirroring applied). Row 0 is the top row, pixels R, G, B.
// Formats: JPEG, PNG, WebP, TIFF, BMP, GIF, HEIC/HEIF. Only the first image of
// a multi-image file is read. Nothing is printed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// Reduced-scale decoding for analyses that need the whole picture only
// coarsely and a few parts of it finely. A JPEG is decoded at the DCT scale
// 2^-level (up to 1/8) and keeps its file bytes, so that any part of it can be
// decoded again at a finer scale; every other format is decoded in full
// (level 0). Sizes at level L are ceil(full / 2^L) on each side, those of
// halving the full picture L times.
inline constexpr int kMaxJpegScaleLevel = 3;

struct JpegRegionSource;  // the file bytes, header and orientation of a reduced JPEG

struct ScaledImage {
  Image image;  // upright, at level `level`
  int level = 0;
  int fullWidth = 0;  // upright size at full resolution
  int fullHeight = 0;
  std::shared_ptr<const JpegRegionSource> source;  // set when level > 0
};

// chooseLevel gets the upright full size and returns the coarsest level the
// caller can use (clamped to 0..kMaxJpegScaleLevel; ignored for formats other
// than JPEG). No image as for decodeImageFile.
//
// beforeDecode, when set, is told once what the decode will hold, after the
// header is read and the picture passes the pixel limit, before any pixel
// buffer is taken (not for a file refused before that).
struct DecodeClaim {
  int width = 0, height = 0;  // the picture as it is returned: upright, at its level
  // The most the decode holds at once: the file's bytes, the picture and the
  // decoder's own buffers (a progressive JPEG's coefficients, libheif's
  // planes, a second picture while it is turned upright).
  int64_t peakBytes = 0;
};
using BeforeDecode = std::function<void(const DecodeClaim&)>;
std::optional<ScaledImage> decodeImageFileScaled(const std::string& path,
                                                 const std::function<int(int width, int height)>& chooseLevel,
                                                 const BeforeDecode& beforeDecode = {});

// A rectangle of the upright picture at `level` (0 <= level < image.level),
// in that level's pixels; it must lie inside the level's size. No image when
// it does not or the decode fails. Standard error is silenced.
std::optional<Image> decodeScaledRegion(const ScaledImage& image, int level, int left, int top, int width, int height);

}  // namespace zentro
