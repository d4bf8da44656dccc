// The header reader and format sniffer (platform/image/image_header.h) on
// hand-made bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/image/exif.h"
#include "platform/image/image_header.h"
#include "tests/support/image_fixtures.h"

namespace zentro {
namespace {

using namespace test;

// Each row's bytes go through readImageHeader twice: whole, where format, sides and pixel count
// must match, then cut at every shorter length. A row with nullopt as its format must yield no
// header at all.
TEST(ImageHeader, SizesFromHandMadeHeaders) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<ImageFormat> format;
    // 64 bits, because some rows exceed 32: a BMP height of INT32_MIN comes back as 2147483648,
    // and TIFF LONG sides reach 4294967295. decodePixels is width times height, capped at
    // INT64_MAX: 4294967295 squared is about 1.8e19, above the cap of about 9.2e18.
    int64_t w, h, decodePixels;
  };
  // The GIF rows fix which size wins. A 10x20 screen that holds its 5x6 image gives 10x20, while a
  // zero screen, or one 4 wide under an image 5 wide, gives the image's own 5x6. A negative BMP
  // height only marks top-down row order, so -3 reads as 3, but a negative width is refused.
  const std::vector<Case> cases = {
      {"PNG", pngHeader(300, 17), ImageFormat::kPng, 300, 17, 300 * 17},
      {"PNG 20000x20000", pngHeader(20000, 20000), ImageFormat::kPng, 20000, 20000, 400'000'000},
      {"PNG zero width", pngHeader(0, 5), std::nullopt, 0, 0, 0},
      {"PNG width above 2^31-1", pngHeader(0x80000000u, 5), std::nullopt, 0, 0, 0},
      {"JPEG baseline", jpegHeader(640, 480, false), ImageFormat::kJpeg, 640, 480, 640 * 480},
      {"JPEG progressive with EXIF", jpegHeader(33, 65535, true, 0xC2), ImageFormat::kJpeg, 33, 65535, 33 * 65535},
      {"JPEG height 0 (DNL)", jpegHeader(33, 0, false), std::nullopt, 0, 0, 0},
      {"JPEG without a frame header", jpegHeader(33, 10, false, 0xC4), std::nullopt, 0, 0, 0},
      {"GIF", gifHeader(10, 20, 2, 3, 5, 6), ImageFormat::kGif, 10, 20, 200},
      {"GIF zero screen", gifHeader(0, 0, 7, 7, 5, 6), ImageFormat::kGif, 5, 6, 30},
      {"GIF image wider than screen", gifHeader(4, 40, 0, 0, 5, 6), ImageFormat::kGif, 5, 6, 30},
      {"GIF 65535x65535", gifHeader(65535, 65535, 0, 0, 1, 1), ImageFormat::kGif, 65535, 65535, int64_t{65535} * 65535},
      {"GIF zero-size image", gifHeader(10, 10, 0, 0, 0, 6), std::nullopt, 0, 0, 0},
      {"BMP bottom-up", bmpHeader(7, 3), ImageFormat::kBmp, 7, 3, 21},
      {"BMP top-down", bmpHeader(7, -3), ImageFormat::kBmp, 7, 3, 21},
      {"BMP V5 header", bmpHeader(9, 2, 124), ImageFormat::kBmp, 9, 2, 18},
      {"BMP OS/2 core header", bmpHeader(9, 2, 12), ImageFormat::kBmp, 9, 2, 18},
      {"BMP negative width", bmpHeader(-9, 2), std::nullopt, 0, 0, 0},
      {"BMP INT_MIN height", bmpHeader(9, INT32_MIN), ImageFormat::kBmp, 9, 2147483648LL, 9 * 2147483648LL},
      {"BMP unknown header size", bmpHeader(9, 2, 20), std::nullopt, 0, 0, 0},
      {"TIFF II SHORT", tiffHeader(true, 123, 45, false), ImageFormat::kTiff, 123, 45, 123 * 45},
      {"TIFF MM SHORT", tiffHeader(false, 123, 45, false), ImageFormat::kTiff, 123, 45, 123 * 45},
      {"TIFF MM LONG", tiffHeader(false, 100000, 2000, true), ImageFormat::kTiff, 100000, 2000, 200'000'000},
      {"TIFF LONG 2^32-1 square: pixel count saturates", tiffHeader(true, 0xFFFFFFFFu, 0xFFFFFFFFu, true),
       ImageFormat::kTiff, 0xFFFFFFFFLL, 0xFFFFFFFFLL, INT64_MAX},
      {"BigTIFF II", tiffHeader(true, 70000, 3, true, true), ImageFormat::kTiff, 70000, 3, 210000},
      {"BigTIFF MM", tiffHeader(false, 70000, 3, true, true), ImageFormat::kTiff, 70000, 3, 210000},
      {"WebP VP8X", webpVp8x(16384, 16384), ImageFormat::kWebp, 16384, 16384, 16384LL * 16384},
      {"WebP VP8", webpVp8(321, 123), ImageFormat::kWebp, 321, 123, 321 * 123},
      {"WebP VP8L", webpVp8l(16384, 2), ImageFormat::kWebp, 16384, 2, 32768},
      {"text", {'h', 'e', 'l', 'l', 'o'}, std::nullopt, 0, 0, 0},
      {"empty", {}, std::nullopt, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::optional<ImageHeader> h = readImageHeader(c.bytes);
    // Fatal on a mismatch, because the lines below dereference both optionals and rely on the two
    // being set together.
    ASSERT_EQ(h.has_value(), c.format.has_value()) << c.what;
    if (!h) continue;
    EXPECT_EQ(h->format, *c.format) << c.what;
    EXPECT_EQ(h->width, c.w) << c.what;
    EXPECT_EQ(h->height, c.h) << c.what;
    EXPECT_EQ(h->decodePixels, c.decodePixels) << c.what;
  }
  const Bytes jpegWithExif = jpegHeader(33, 10, true);
  std::optional<ImageHeader> withExif = readImageHeader(jpegWithExif);
  // Must stop the test when empty, since the next line dereferences it.
  ASSERT_TRUE(withExif);
  // exifBlockOf needs the same bytes the header was read from, so they are kept in a named
  // variable.
  EXPECT_EQ(exifOrientation(exifBlockOf(jpegWithExif, *withExif)), 6);

  // Every prefix of every header: no read past the end; the size is found
  // only once its bytes are all there.
  for (const Case& c : cases) {
    // Stops one byte short of the full length, which the loop above has already covered.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      // The prefix is copied into a vector of its own, so a read past n leaves the allocation and
      // a memory checker can catch it. A view into c.bytes would hide the error, as the bytes
      // after n are still valid there.
      std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + static_cast<long>(n));
      std::optional<ImageHeader> h = readImageHeader(cut);
      // A prefix may be refused or accepted, but an accepted one must already give the final
      // width. For the refused rows c.w is 0, so a prefix that yields a real width fails too.
      if (h) {
        EXPECT_EQ(h->width, c.w) << c.what << " cut at " << n;
      }
    }
  }
}

TEST(ImageHeader, FormatFromMagicBytes) {
  // Builds an ftyp box: 4 bytes of size, the tag, the major brand and a zero minor version make
  // 16, then the compatible brands follow at 4 bytes each. With "mif1heic" the size field is 24.
  auto ftyp = [](std::string_view major, std::string_view compatible) {
    Writer b{{}, false};
    b.u32(static_cast<uint32_t>(16 + compatible.size())).raw("ftyp").raw(major).u32(0).raw(compatible);
    return b.bytes;
  };
  struct Case {
    const char* what;
    Bytes head;
    std::optional<ImageFormat> format;
  };
  // MP4 and QuickTime share the ftyp box with HEIF, so the brands must decide: "abcd" passes only
  // through mif1 in its compatible list. WAVE likewise shares RIFF with WebP and differs at byte
  // 8.
  const std::vector<Case> cases = {
      {"HEIC", ftyp("heic", "mif1heic"), ImageFormat::kHeif},
      {"AVIF", ftyp("avif", "mif1miaf"), ImageFormat::kHeif},
      {"HEIF by compatible brand", ftyp("abcd", "isommif1"), ImageFormat::kHeif},
      {"MP4 video", ftyp("isom", "isomiso2avc1mp41"), std::nullopt},
      {"QuickTime", ftyp("qt  ", "qt  "), std::nullopt},
      {"GIF87a", {'G', 'I', 'F', '8', '7', 'a'}, ImageFormat::kGif},
      {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0}, ImageFormat::kJpeg},
      {"two bytes of JPEG", {0xFF, 0xD8}, std::nullopt},
      {"PDF", {'%', 'P', 'D', 'F', '-', '1'}, std::nullopt},
      {"RIFF WAVE", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, std::nullopt},
  };
  // Compares the optionals themselves, so a nullopt row passes only when no format is reported.
  for (const Case& c : cases) EXPECT_EQ(sniffImageFormat(c.head), c.format) << c.what;
}

}  // namespace
}  // namespace zentro
