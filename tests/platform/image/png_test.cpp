// PNG encoding of gray+alpha images (also from alpha alone): exact round
// trips through libpng's reader and quiet failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/image/png.h"
#include "tests/support/png_read.h"
#include "tests/support/stderr_capture.h"

namespace zentro {
namespace {

// Makes w * h pixels of two interleaved bytes, gray then alpha. The seed is fixed, so the same
// size gives the same bytes on every run.
std::vector<uint8_t> patternPixels(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(2) * w * h);
  uint32_t s = 12345;
  for (size_t i = 0; i < px.size(); ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined and part of the generator.
    s = s * 1103515245u + 12345u;
    // Odd indexes are alpha and take the top byte, as the low bits of such a generator repeat
    // quickly. Even ones are gray, from 249 to 255: i = 8 gives 255 - 1 = 254.
    px[i] = i % 2 ? static_cast<uint8_t>(s >> 24) : static_cast<uint8_t>(255 - i % 7);
  }
  return px;
}

TEST(Png, RoundTripsExactlyAsGrayAlpha8) {
  const struct {
    int w, h;
    PngSettings settings;
  } cases[] = {
      {1, 1, {}},
      {37, 5, {}},
      {37, 5, {0, PngFilter::none}},
      {64, 9, {9, PngFilter::adaptive}},
      {3, 40, {1, PngFilter::sub}},
      {200, 3, {kPngCompressionLevel, PngFilter::up}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " level " << c.settings.level);
    const std::vector<uint8_t> px = patternPixels(c.w, c.h);
    // Starts non-empty so that the check below proves success clears an old message.
    std::string png, error = "stale";
    ASSERT_TRUE(encodeGrayAlphaPng(px.data(), c.w, c.h, png, error, c.settings)) << error;
    EXPECT_EQ(error, "");
    const test::DecodedPng d = test::decodePng(png);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, static_cast<uint32_t>(c.w));
    EXPECT_EQ(d.height, static_cast<uint32_t>(c.h));
    EXPECT_EQ(d.colorType, PNG_COLOR_TYPE_GRAY_ALPHA);
    EXPECT_EQ(d.bitDepth, 8);
    EXPECT_EQ(d.pixels, px);

    // From alpha alone, gray 255: the very bytes of the widened image's PNG.
    std::vector<uint8_t> alpha, white;
    // Splits off the alpha and builds the same image with gray 255: pixels (255, a), (253, b) give
    // alpha {a, b} and white {255, a, 255, b}.
    for (size_t i = 1; i < px.size(); i += 2) alpha.push_back(px[i]), white.push_back(255), white.push_back(px[i]);
    std::string fromAlpha, widened;
    ASSERT_TRUE(encodeWhiteAlphaPng(alpha.data(), c.w, c.h, fromAlpha, error, c.settings)) << error;
    ASSERT_TRUE(encodeGrayAlphaPng(white.data(), c.w, c.h, widened, error, c.settings)) << error;
    // Byte equality holds only if both calls use the same settings, since level and filter shape
    // the compressed stream.
    EXPECT_EQ(fromAlpha, widened);
    EXPECT_EQ(test::decodePng(fromAlpha).pixels, white);
  }
}

TEST(Png, RefusedImagesGiveAnErrorAndPrintNothing) {
  // Holds one full row of the widest image that reaches libpng, 1,000,001 pixels at two bytes. The
  // 2^31 wide case is far larger than this buffer, so it has to be refused before its pixels are
  // read.
  const std::vector<uint8_t> wide(2 * 1'000'001, 128);
  const struct {
    int64_t w, h;
    int level;
  } cases[] = {
      {0, 4, kPngCompressionLevel},
      {4, -1, kPngCompressionLevel},
      {int64_t{1} << 31, 1, kPngCompressionLevel},
      {2, 2, 10},
      {1'000'001, 1, kPngCompressionLevel},  // refused inside libpng (its width limit)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " level " << c.level);
    std::string png = "stale", error;
    bool ok = true;
    // libpng's default handlers print to stderr, so the call runs under capture. ok starts true,
    // so false can only come from the encoder.
    const std::string err = test::captureStderr([&] {
      ok = encodeGrayAlphaPng(wide.data(), c.w, c.h, png, error, {c.level, kPngFilter});
    });
    EXPECT_FALSE(ok);
    EXPECT_NE(error, "");
    EXPECT_EQ(png, "");
    EXPECT_EQ(err, "");
  }
  // The message libpng gave before its jump is kept.
  std::string png, error;
  encodeGrayAlphaPng(wide.data(), 1'000'001, 1, png, error);
  // Looks for the chunk name alone, which leaves the rest of libpng's wording free to change.
  EXPECT_NE(error.find("IHDR"), std::string::npos) << error;
}

// The caller passes the size it expects, and the decoder compares the file with it instead of
// reporting what it found.
TEST(Png, GrayAlphaReadBackOnlyAtTheExpectedSizeAndFormat) {
  const std::vector<uint8_t> px = patternPixels(37, 5);
  std::string png, error;
  ASSERT_TRUE(encodeGrayAlphaPng(px.data(), 37, 5, png, error)) << error;
  std::vector<uint8_t> back;
  ASSERT_TRUE(decodeGrayAlphaPng(png, 37, 5, back, error)) << error;
  EXPECT_EQ(back, px);

  const std::vector<uint8_t> rgb(3 * 4 * 4, 77);
  std::string rgbPng;
  ASSERT_TRUE(encodeRgbPng(rgb.data(), 4, 4, rgbPng, error)) << error;
  const test::DecodedPng d = test::decodePng(rgbPng);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.colorType, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(d.pixels, rgb);

  // The RGB row passes that file's true size, so only its color type can cause the refusal.
  // Cutting 20 bytes removes the 12-byte IEND chunk and the last 8 bytes of what precedes it.
  const struct {
    const char* what;
    std::string data;
    int64_t w, h;
  } refused[] = {
      {"another width", png, 36, 5},
      {"another height", png, 37, 6},
      {"RGB", rgbPng, 4, 4},
      {"cut short", png.substr(0, png.size() - 20), 37, 5},
      {"not a PNG", "plain text", 37, 5},
      {"empty", "", 37, 5},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    // Three old bytes go in first, so an empty vector afterwards shows that a refusal clears the
    // output.
    back.assign(3, 1);
    const std::string err =
        test::captureStderr([&] { EXPECT_FALSE(decodeGrayAlphaPng(r.data, r.w, r.h, back, error)); });
    EXPECT_NE(error, "");
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(err, "");
  }
}

}  // namespace
}  // namespace zentro
