// Image format sniffing, header reading and the EXIF orientation parser on
// arbitrary bytes: no crash, no out-of-bounds read, and the header's promises
// (positive size, a pixel count no smaller than the size's, EXIF block
// inside the file).
#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "platform/image/exif.h"
#include "platform/image/image_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zentro;
  const std::span<const uint8_t> file(data, size);
  const std::optional<ImageFormat> format = sniffImageFormat(file.first(std::min(size, kImageMagicBytes)));
  const std::optional<ImageHeader> header = readImageHeader(file);
  if (header) {
    FUZZ_CHECK(format && *format == header->format);
    FUZZ_CHECK(header->width > 0 && header->height > 0);
    // The pixel count is at least the stored size's, saturated where the
    // product does not fit (TIFF sides reach 2^32 - 1).
    int64_t pixels = 0;
    if (__builtin_mul_overflow(header->width, header->height, &pixels)) pixels = INT64_MAX;
    FUZZ_CHECK(header->decodePixels >= pixels);
    const std::span<const uint8_t> exif = exifBlockOf(file, *header);
    FUZZ_CHECK(exif.size() == header->exifSize);
    if (header->exifSize > 0) FUZZ_CHECK(header->format == ImageFormat::kJpeg);
    const int orientation = exifOrientation(exif);
    FUZZ_CHECK(orientation >= 1 && orientation <= 8);
  }
  // The whole input as an EXIF block too (a WebP "EXIF" chunk is handed over
  // as it is stored).
  const int orientation = exifOrientation(file);
  FUZZ_CHECK(orientation >= 1 && orientation <= 8);
  return 0;
}
