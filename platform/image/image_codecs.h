// The decoders behind decodeImageFile (platform/image/image_decode.cpp), one file
// per library: image_jpeg.cpp (libjpeg-turbo), image_png.cpp (libpng),
// image_tiff.cpp (libtiff), image_webp.cpp (libwebp, libwebpdemux),
// image_bmp.cpp (our own reader), image_gif.cpp (libgif), image_heif.cpp
// (libheif). Each takes the whole file's bytes (GIF: a reader), returns 8-bit
// RGB in stored orientation (HEIF: with its own transforms applied), never
// throws and prints nothing itself; the caller has checked the header's size
// against kMaxImagePixels and silences standard error. An image whose decoded
// size exceeds header.decodePixels is dropped (the header reader and the
// decoder disagreeing).
// Each library's C objects are owned by its handle header, one deleter per
// type beside a unique_ptr alias (as platform/video/ffmpeg_handles.h):
// jpeg_handles.h, tiff_handles.h, heif_handles.h, webp_handles.h,
// gif_handles.h, png_handles.h; a decoder for another library adds
// <library>_handles.h the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/image/image.h"
#include "platform/image/image_header.h"

namespace zentro {

// JPEG: RGB straight from libjpeg-turbo (grey replicated, Adobe CMYK/YCCK
// converted), EXIF orientation ignored. A file cut short gives its rows and
// grey below them.
std::optional<Image> decodeJpeg(std::span<const uint8_t> file, const ImageHeader& header);

// JPEG at the DCT scale 2^-level (level 0..kMaxJpegScaleLevel: 1, 1/2, 1/4,
// 1/8; each side ceil(stored / 2^level)), the whole picture or, when
// region.width > 0, only that rectangle of the scaled picture in stored
// orientation (no image when it does not lie inside).
struct JpegRegion {
  int left = 0, top = 0, width = 0, height = 0;
};
std::optional<Image> decodeJpegScaled(std::span<const uint8_t> file, const ImageHeader& header, int level,
                                      const JpegRegion& region = {});

// PNG: every colour type and depth; 16-bit samples keep their high byte,
// alpha is dropped without blending. A file that is cut short or fails its
// checksums gives no image.
std::optional<Image> decodePng(std::span<const uint8_t> file, const ImageHeader& header);

// TIFF: the first page through libtiff's RGBA reader (alpha dropped).
std::optional<Image> decodeTiff(std::span<const uint8_t> file, const ImageHeader& header);

// BMP: our own reader (see image_bmp.cpp for what it takes).
std::optional<Image> decodeBmp(std::span<const uint8_t> file, const ImageHeader& header);

// WebP: a still picture (lossy or lossless), alpha dropped without blending.
std::optional<Image> decodeWebpStill(std::span<const uint8_t> file, const ImageHeader& header);

// WebP: true when the file is an animation (VP8X animation flag).
bool isAnimatedWebp(std::span<const uint8_t> file);
// WebP: the first frame of an animation on its canvas; uncovered canvas
// pixels are black (transparent black without its alpha).
std::optional<Image> decodeAnimatedWebpFirstFrame(std::span<const uint8_t> file, const ImageHeader& header);
// WebP: the EXIF orientation from the "EXIF" chunk (libwebpdemux), 1 when
// there is none or the file or block is broken.
int webpExifOrientation(std::span<const uint8_t> file);

// GIF: the first image composed on the logical screen (see readImageHeader
// for the screen size); pixels it does not cover, its transparent index and
// rows missing from a cut-short file show the background colour (black when
// there is no global colour table). The file is read through `read` (up to
// n bytes at an offset, fewer only at its end), in order, and only up to the
// end of the first image: later frames are never read.
using ReadAt = std::function<size_t(uint64_t offset, uint8_t* out, size_t n)>;
std::optional<Image> decodeGifFirstFrame(const ReadAt& read, const ImageHeader& header);

// The bytes of a file a decoder of its format can use, read through `read`
// (see ReadAt) from a file of fileSize bytes: JPEG up to its end-of-image
// marker, PNG up to its IEND chunk, WebP up to the end of its RIFF chunk, so
// padding or data after the picture is never read; other formats, and files
// whose structure breaks off, whole.
std::vector<uint8_t> readImageBytes(const ReadAt& read, uint64_t fileSize, ImageFormat format);

// HEIF/HEIC/AVIF: the primary image with the file's rotation, mirroring and
// crop applied; refused before decoding when it has more than maxPixels.
// beforeDecode gets its displayed size once it has passed that check, before
// any pixel is decoded.
std::optional<Image> decodeHeifPrimary(std::span<const uint8_t> file, int64_t maxPixels,
                                       const std::function<void(int width, int height)>& beforeDecode = {});

}  // namespace zentro
