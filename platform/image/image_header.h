// Still-image format detection and header reading, for platform/image_decode.
// Input: the bytes of a whole file. Output: its format from the magic bytes
// and the stored pixel size from the file's own header, read without decoding
// any pixels, so the pixel limit can be enforced before a decoder allocates.
// Every read is bounds-checked; a header that cannot be parsed gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zentro {

enum class ImageFormat { kJpeg, kPng, kWebp, kTiff, kBmp, kGif, kHeif };

// The format from the first bytes of a file (at least kImageMagicBytes are
// enough; fewer is fine, a short file is then simply not recognized).
// HEIF means an ISO-BMFF "ftyp" box whose major or compatible brands name a
// HEIF image brand (heic, heix, heim, heis, mif1, mif2, avif, ...).
inline constexpr size_t kImageMagicBytes = 64;
std::optional<ImageFormat> sniffImageFormat(std::span<const uint8_t> head);

struct ImageHeader {
  ImageFormat format = ImageFormat::kJpeg;
  // Stored size in pixels, before any EXIF orientation. GIF: the logical
  // screen, or the first image's extent when the screen is given as 0.
  int64_t width = 0;
  int64_t height = 0;
  // The larger of the stored size and any other buffer the decoder sizes from
  // the header (GIF: the first image's own rectangle); the pixel limit is
  // checked against this.
  int64_t decodePixels = 0;
  // JPEG only: where in the file the TIFF structure of the first APP1
  // "Exif\0\0" segment lies; size 0 when there is none.
  size_t exifOffset = 0;
  size_t exifSize = 0;
  // JPEG only: the bytes of the whole picture's DCT coefficients, which
  // libjpeg holds while decoding a progressive file or one whose first scan
  // leaves out components (multi-scan); 0 for a single interleaved scan,
  // decoded a row of blocks at a time.
  int64_t coefficientBytes = 0;
};

// The EXIF block a header points at (empty when none). file: the same bytes
// the header was read from.
inline std::span<const uint8_t> exifBlockOf(std::span<const uint8_t> file, const ImageHeader& header) {
  if (header.exifOffset > file.size() || header.exifSize > file.size() - header.exifOffset) return {};
  return file.subspan(header.exifOffset, header.exifSize);
}

// The header of a JPEG, PNG, WebP, TIFF, BMP or GIF file (whole file bytes).
// Nothing for HEIF (libheif reads its box structure) or when the header is
// missing, truncated, inconsistent or gives a zero size.
std::optional<ImageHeader> readImageHeader(std::span<const uint8_t> file);

}  // namespace zentro
