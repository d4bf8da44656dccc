// Still-image decoding (decodeImageFile, platform/image/image.h, and the codec
// files behind it): on the shared media (ImageDecodeMedia; ground truth:
// hopper.png, hopper.jpg) and on fixtures written at test time
// into build*/test-scratch/image_decode/<test>/, which stay there for a person to
// look at. Pixel comparisons use the mean absolute difference over all bytes
// (0..255) with the tolerance stated beside each table.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "platform/image/exif.h"
#include "platform/image/gif_handles.h"
#include "platform/image/heif_handles.h"
#include "platform/image/image.h"
#include "platform/image/image_header.h"
#include "platform/image/png_handles.h"
#include "platform/os/posix_handles.h"
#include "tests/support/child_run.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/tool.h"

// The sanitizer build: libx265 (the HEVC encoder libheif uses to write test
// fixtures) keeps a few global allocations until exit; that is not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace zentro {
namespace {

namespace fs = std::filesystem;
using namespace test;

// ---------------------------------------------------------------------------
// Helpers

std::string orientationDir() { return test::mediaDir() + "/orientation"; }

// A fresh folder per test (build*/test-scratch/image_decode/<Suite.Test>/),
// so tests run in parallel processes never clear each other's fixtures.
std::string scratch() {
  static std::string forTest, dir;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (name != forTest) {
    forTest = name;
    dir = test::makeScratchDir("image_decode/" + name);
  }
  return dir;
}

std::string scratchPath(const std::string& name) { return scratch() + "/" + name; }

// An RGB image from a BGR cv::Mat, and back.
Image fromMat(const cv::Mat& bgr) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  Image image;
  image.width = rgb.cols;
  image.height = rgb.rows;
  image.rgb.assign(rgb.data, rgb.data + rgb.total() * 3);
  return image;
}

cv::Mat toMat(const Image& image) {
  cv::Mat rgb(image.height, image.width, CV_8UC3, const_cast<uint8_t*>(image.rgb.data()));
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  return bgr;
}

// Mean absolute difference over all bytes; infinity when sizes differ.
double meanAbsDiff(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size() || a.rgb.empty()) return INFINITY;
  double sum = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(static_cast<int>(a.rgb[i]) - static_cast<int>(b.rgb[i]));
  return sum / static_cast<double>(a.rgb.size());
}

// Leaves the actual picture beside the fixtures when a comparison fails.
void saveForLooking(const Image& image, const std::string& name) {
  if (!image.rgb.empty()) cv::imwrite(scratchPath("actual_" + name + ".png"), toMat(image));
}

Image decodeOrFail(const std::string& path) {
  std::optional<Image> image = decodeImageFile(path);
  EXPECT_TRUE(image.has_value()) << path;
  if (!image) return {};
  EXPECT_EQ(image->rgb.size(), static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 3) << path;
  return *image;
}

// ---------------------------------------------------------------------------
// Real media: formats and orientation against the ground truth

// Tolerance (mean absolute difference, 0..255) of the other formats against
// the lossless hopper.png. Measured: jpg 0.05, webp 3.85, gif 4.00 (palette
// with dithering), tif 0.
constexpr double kFormatTolerance = 6.0;
// Tolerance of hopper_orientation_N against upright hopper.jpg (they are
// re-encoded at a lower quality). Measured 4.5 .. 4.9 for the right
// transform; every wrong one of the eight gives 58 or more.
constexpr double kOrientationTolerance = 8.0;
constexpr double kWrongOrientation = 40.0;

TEST(ImageDecodeMedia, HopperInEveryFormatMatchesThePng) {
  ZENTRO_REQUIRE_MEDIA(orientationDir());
  const Image truth = decodeOrFail(orientationDir() + "/hopper.png");
  ASSERT_EQ(truth.width, 128);
  ASSERT_EQ(truth.height, 128);
  for (const char* ext : {"jpg", "gif", "tif", "webp", "png"}) {
    Image image = decodeOrFail(orientationDir() + "/hopper." + ext);
    EXPECT_EQ(image.width, 128) << ext;
    EXPECT_EQ(image.height, 128) << ext;
    double d = meanAbsDiff(image, truth);
    EXPECT_LE(d, kFormatTolerance) << ext;
    if (!(d <= kFormatTolerance)) saveForLooking(image, std::string("hopper_") + ext);
  }
}

TEST(ImageDecodeMedia, ExifOrientationsShowTheUprightPicture) {
  ZENTRO_REQUIRE_MEDIA(orientationDir());
  const Image upright = decodeOrFail(orientationDir() + "/hopper.jpg");
  for (int n = 2; n <= 8; ++n) {
    for (const char* ext : {"jpg", "webp"}) {
      const std::string name = "hopper_orientation_" + std::to_string(n) + "." + ext;
      Image image = decodeOrFail(orientationDir() + "/" + name);
      double d = meanAbsDiff(image, upright);
      EXPECT_LE(d, kOrientationTolerance) << name;
      if (!(d <= kOrientationTolerance)) saveForLooking(image, name);
    }
    // The check can fail: the stored pixels, not turned, are far off.
    cv::Mat stored = cv::imread(orientationDir() + "/hopper_orientation_" + std::to_string(n) + ".jpg",
                                cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    EXPECT_GT(meanAbsDiff(fromMat(stored), upright), kWrongOrientation) << n;
  }
}

TEST(ImageDecodeMedia, PortraitsShowUprightAtTheirDisplayedSize) {
  // Portrait_0 carries orientation 0, which EXIF does not define: treated as
  // 1. Its pixels are stored 1200x1800, so it is shown 1200x1800 like the
  // others (what a browser shows). 5..8 are stored 1800x1200.
  ZENTRO_REQUIRE_MEDIA(orientationDir());
  const Image reference = decodeOrFail(orientationDir() + "/Portrait_1.jpg");
  for (int n = 0; n <= 8; ++n) {
    const std::string name = "Portrait_" + std::to_string(n) + ".jpg";
    const Bytes file = readBytes(orientationDir() + "/" + name);
    std::optional<ImageHeader> header = readImageHeader(file);
    ASSERT_TRUE(header) << name;
    EXPECT_EQ(header->width, n >= 5 ? 1800 : 1200) << name;
    EXPECT_EQ(exifOrientation(exifBlockOf(file, *header)), n == 0 ? 1 : n) << name;
    Image image = decodeOrFail(orientationDir() + "/" + name);
    EXPECT_EQ(image.width, 1200) << name;
    EXPECT_EQ(image.height, 1800) << name;
    // The same picture in every file (re-encoded, so not byte-equal).
    double d = meanAbsDiff(image, reference);
    EXPECT_LE(d, kOrientationTolerance) << name;
    if (!(d <= kOrientationTolerance)) saveForLooking(image, name);
  }
}

TEST(ImageDecodeMedia, MultipageTiffGivesTheFirstPage) {
  const std::string path = test::mediaDir() + "/photos/multipage_face_first.tif";
  ZENTRO_REQUIRE_MEDIA(path);
  Image image = decodeOrFail(path);
  EXPECT_EQ(image.width, 128);
  EXPECT_EQ(image.height, 128);
}

// ---------------------------------------------------------------------------
// Silence: nothing may reach standard error, whatever the file

TEST(ImageDecodeMedia, BrokenFilesPrintNothingAndDoNotCrash) {
  ZENTRO_REQUIRE_MEDIA(orientationDir());
  const Bytes jpeg = readBytes(orientationDir() + "/hopper.jpg");
  const Bytes png = readBytes(orientationDir() + "/hopper.png");
  const Bytes tif = readBytes(orientationDir() + "/hopper.tif");
  const Bytes webp = readBytes(orientationDir() + "/hopper.webp");
  Bytes corruptJpeg = jpeg;
  for (size_t i = corruptJpeg.size() / 2; i < corruptJpeg.size() - 2; i += 7) corruptJpeg[i] ^= 0x5A;
  Bytes corruptPng = png;
  corruptPng[png.size() / 2] ^= 0xFF;  // IDAT checksum error: "libpng error"
  Bytes corruptTif = tif;
  corruptTif.resize(tif.size() / 2);
  writeBytes(scratchPath("corrupt.jpg"), corruptJpeg);
  writeBytes(scratchPath("corrupt.png"), corruptPng);
  writeBytes(scratchPath("half.tif"), corruptTif);
  writeBytes(scratchPath("half.webp"), Bytes(webp.begin(), webp.begin() + static_cast<long>(webp.size() / 2)));
  writeBytes(scratchPath("half.png"), Bytes(png.begin(), png.begin() + static_cast<long>(png.size() / 2)));

  const std::vector<std::string> paths = {orientationDir() + "/hopper_bad_exif.jpg",
                                          scratchPath("corrupt.jpg"),
                                          scratchPath("corrupt.png"),
                                          scratchPath("half.tif"),
                                          scratchPath("half.webp"),
                                          scratchPath("half.png")};
  for (const std::string& path : paths) {
    ChildRun run = runInChild([&] {
      (void)decodeImageFile(path);
      return 0;
    });
    EXPECT_EQ(run.status, 0) << path;
    EXPECT_EQ(run.err, "") << path;
  }
  // The garbled hopper_bad_exif.jpg still decodes (libjpeg recovers) at its
  // stored size; its EXIF block is unusable, so it stays as stored.
  std::optional<Image> bad = decodeImageFile(orientationDir() + "/hopper_bad_exif.jpg");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->width, 500);
  EXPECT_EQ(bad->height, 500);
  // The built tool in face report mode, end to end.
  test::ToolRun tool = test::runTool({orientationDir() + "/hopper_bad_exif.jpg", scratchPath("corrupt.png")});
  EXPECT_EQ(tool.status, 0);
  EXPECT_EQ(tool.err, "");
}

TEST(ImageDecodeMedia, MutatedFilesPrintNothingAndDoNotCrash) {
  // Deterministic damage to every format: bytes changed in the header area
  // (where our parsers and the libraries' header readers work), anywhere,
  // and cuts. Run with -DZENTRO_SANITIZE=ON to also catch bad reads.
  ZENTRO_REQUIRE_MEDIA(orientationDir());
  const std::vector<std::string> sources = {"hopper.jpg",
                                            "hopper.png",
                                            "hopper.gif",
                                            "hopper.tif",
                                            "hopper.webp",
                                            "hopper_orientation_6.jpg",
                                            "hopper_orientation_6.webp"};
  constexpr int kMutationsPerFile = 60;
  for (const std::string& name : sources) {
    const Bytes original = readBytes(orientationDir() + "/" + name);
    const std::string path = scratchPath("mutated_" + name);
    ChildRun run = runInChild([&] {
      std::mt19937 random(7);
      for (int i = 0; i < kMutationsPerFile; ++i) {
        Bytes bytes = original;
        const size_t span = i % 3 == 0 ? bytes.size() : std::min<size_t>(bytes.size(), 600);
        for (int k = 0; k < 1 + i % 8; ++k) bytes[random() % span] = static_cast<uint8_t>(random());
        if (i % 5 == 4) bytes.resize(random() % bytes.size());
        writeBytes(path, bytes);
        (void)decodeImageFile(path);
      }
      return 0;
    });
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_EQ(run.err, "") << name;
  }
}

// ---------------------------------------------------------------------------
// Generated fixtures: exact pixels where the format is lossless

Bytes encode(const Image& image, const std::string& ext, const std::vector<int>& params = {}) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(cv::imencode(ext, toMat(image), out, params)) << ext;
  return out;
}

// A hand-made uncompressed RGB TIFF, one strip, either byte order.
Bytes tinyTiff(const Image& image, bool little) {
  Writer b{{}, little};
  const uint32_t dataSize = static_cast<uint32_t>(image.rgb.size());
  const uint32_t entries = 9, ifd = 8, bitsAt = ifd + 2 + entries * 12 + 4, dataAt = bitsAt + 6;
  b.raw(little ? "II" : "MM").u16(42).u32(ifd).u16(entries);
  auto shortEntry = [&](uint32_t tag, uint32_t v) { b.u16(tag).u16(3).u32(1).u16(v).u16(0); };
  auto longEntry = [&](uint32_t tag, uint32_t v) { b.u16(tag).u16(4).u32(1).u32(v); };
  shortEntry(256, static_cast<uint32_t>(image.width));
  shortEntry(257, static_cast<uint32_t>(image.height));
  b.u16(258).u16(3).u32(3).u32(bitsAt);  // BitsPerSample 8,8,8
  shortEntry(259, 1);                    // no compression
  shortEntry(262, 2);                    // RGB
  longEntry(273, dataAt);                // strip offset
  shortEntry(277, 3);                    // samples per pixel
  shortEntry(278, static_cast<uint32_t>(image.height));
  longEntry(279, dataSize);
  b.u32(0);
  b.u16(8).u16(8).u16(8);
  b.bytes.insert(b.bytes.end(), image.rgb.begin(), image.rgb.end());
  return b.bytes;
}

// A hand-made 24-bit BMP; rows are BGR, padded to 4 bytes, bottom-up unless
// topDown.
Bytes tinyBmp(const Image& image, bool topDown) {
  const uint32_t rowBytes = (static_cast<uint32_t>(image.width) * 3 + 3) & ~3u;
  Writer b{{}, true};
  b.raw("BM").u32(54 + rowBytes * static_cast<uint32_t>(image.height)).u32(0).u32(54);
  b.u32(40)
      .u32(static_cast<uint32_t>(image.width))
      .u32(static_cast<uint32_t>(topDown ? -image.height : image.height))
      .u16(1)
      .u16(24);
  b.u32(0).u32(rowBytes * static_cast<uint32_t>(image.height)).u32(2835).u32(2835).u32(0).u32(0);
  for (int i = 0; i < image.height; ++i) {
    int y = topDown ? i : image.height - 1 - i;
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = image.rgb.data() + (static_cast<size_t>(y) * image.width + x) * 3;
      b.u8(p[2]).u8(p[1]).u8(p[0]);
    }
    b.zeros(rowBytes - static_cast<uint32_t>(image.width) * 3);
  }
  return b.bytes;
}

Bytes losslessWebp(const Image& image) { return encode(image, ".webp", {cv::IMWRITE_WEBP_QUALITY, 101}); }

TEST(ImageDecode, LosslessFixturesGiveExactPixels) {
  struct Case {
    std::string name;
    Image picture;
    std::function<Bytes(const Image&)> make;
  };
  const std::vector<Case> cases = {
      {"one.png", testPicture(1, 1), [](const Image& i) { return encode(i, ".png"); }},
      {"odd.png", testPicture(37, 21), [](const Image& i) { return encode(i, ".png"); }},
      {"one.bmp", testPicture(1, 1), [](const Image& i) { return tinyBmp(i, false); }},
      {"bottom_up.bmp", testPicture(5, 3), [](const Image& i) { return tinyBmp(i, false); }},
      {"top_down.bmp", testPicture(5, 3), [](const Image& i) { return tinyBmp(i, true); }},
      {"opencv.bmp", testPicture(6, 4), [](const Image& i) { return encode(i, ".bmp"); }},
      {"one_ii.tif", testPicture(1, 1), [](const Image& i) { return tinyTiff(i, true); }},
      {"little_endian.tif", testPicture(7, 5), [](const Image& i) { return tinyTiff(i, true); }},
      {"big_endian.tif", testPicture(7, 5), [](const Image& i) { return tinyTiff(i, false); }},
      {"lossless.webp", testPicture(9, 4), losslessWebp},
      {"one.webp", testPicture(1, 1), losslessWebp},
  };
  for (const Case& c : cases) {
    writeBytes(scratchPath(c.name), c.make(c.picture));
    std::optional<Image> image = decodeImageFile(scratchPath(c.name));
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->width, c.picture.width) << c.name;
    EXPECT_EQ(image->height, c.picture.height) << c.name;
    EXPECT_EQ(image->rgb, c.picture.rgb) << c.name;
  }
  // Lossy 1x1 JPEG: size exact, colour close.
  Image one = testPicture(1, 1);
  writeBytes(scratchPath("one.jpg"), encode(one, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 100}));
  std::optional<Image> jpeg = decodeImageFile(scratchPath("one.jpg"));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->width, 1);
  EXPECT_EQ(jpeg->height, 1);
  EXPECT_LE(meanAbsDiff(*jpeg, one), 4.0);
}

TEST(ImageDecodeMedia, NoImage) {
  ZENTRO_REQUIRE_MEDIA(orientationDir());
  const Bytes jpeg = readBytes(orientationDir() + "/hopper.jpg");
  writeBytes(scratchPath("empty.jpg"), {});
  std::ofstream(scratchPath("x.jpg")) << "this is text, not a photo\n";
  writeBytes(scratchPath("jpeg_header_only.jpg"), Bytes(jpeg.begin(), jpeg.begin() + 200));
  writeBytes(scratchPath("jpeg_two_bytes.jpg"), Bytes(jpeg.begin(), jpeg.begin() + 2));
  writeBytes(scratchPath("png_header_only.png"), pngHeader(64, 64));
  writeBytes(scratchPath("huge_claim.png"), pngHeader(20000, 20000));
  writeBytes(scratchPath("huge_claim.jpg"), jpegHeader(20000, 20000, false));
  writeBytes(scratchPath("huge_claim.gif"), gifHeader(65535, 65535, 0, 0, 4, 4));
  writeBytes(scratchPath("huge_claim.bmp"), bmpHeader(20000, -20000));
  writeBytes(scratchPath("huge_claim.tif"), tiffHeader(false, 20000, 20000, true));
  writeBytes(scratchPath("huge_claim.webp"), webpVp8x(16384, 16384));
  writeBytes(scratchPath("claim_65535.jpg"), jpegHeader(65535, 65535, false));
  writeBytes(scratchPath("claim_65535.png"), pngHeader(65535, 65535));
  writeBytes(scratchPath("claim_100000.png"), pngHeader(100000, 100000));
  writeBytes(scratchPath("claim_100000.bmp"), bmpHeader(100000, 100000));
  writeBytes(scratchPath("claim_100000.tif"), tiffHeader(true, 100000, 100000, true));
  writeBytes(scratchPath("claim_100000.webp"), webpVp8x(100000, 100000));
  fs::create_directories(scratchPath("folder.jpg"));
  mkfifo(scratchPath("fifo.jpg").c_str(), 0600);
  // A real MP4 is not an image even though its box structure is ISO-BMFF.
  Writer mp4{{}, false};
  mp4.u32(24).raw("ftypisom").u32(0x200).raw("isomiso2").u32(8).raw("free");
  writeBytes(scratchPath("video.heic"), mp4.bytes);

  for (const char* name : {"empty.jpg",
                           "x.jpg",
                           "jpeg_header_only.jpg",
                           "jpeg_two_bytes.jpg",
                           "png_header_only.png",
                           "huge_claim.png",
                           "huge_claim.jpg",
                           "huge_claim.gif",
                           "huge_claim.bmp",
                           "huge_claim.tif",
                           "huge_claim.webp",
                           "claim_65535.jpg",
                           "claim_65535.png",
                           "claim_100000.png",
                           "claim_100000.bmp",
                           "claim_100000.tif",
                           "claim_100000.webp",
                           "folder.jpg",
                           "video.heic",
                           "missing.jpg"}) {
    EXPECT_FALSE(decodeImageFile(scratchPath(name)).has_value()) << name;
  }
  // A FIFO without a writer must not be waited on: in a child, killed if it
  // still waits after 10 s.
  const ChildRun fifo = runInChild([&] { return decodeImageFile(scratchPath("fifo.jpg")).has_value() ? 1 : 0; }, 10);
  EXPECT_EQ(fifo.status, 0) << "1: decoded, 137: still waiting after 10 s";
}

TEST(ImageDecodeMedia, TruncatedJpegKeepsTheRowsItHas) {
  // libjpeg treats missing data as a warning and fills the rest with grey,
  // as ImageIO and browsers show a partly loaded photo: the top rows are the
  // picture's.
  ZENTRO_REQUIRE_MEDIA(orientationDir());
  const Bytes jpeg = readBytes(orientationDir() + "/hopper.jpg");
  writeBytes(scratchPath("truncated.jpg"), Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() * 6 / 10)));
  Image whole = decodeOrFail(orientationDir() + "/hopper.jpg");
  Image part = decodeOrFail(scratchPath("truncated.jpg"));
  ASSERT_EQ(part.width, 128);
  ASSERT_EQ(part.height, 128);
  const size_t topRows = 16 * 128 * 3;
  EXPECT_TRUE(std::equal(part.rgb.begin(), part.rgb.begin() + long(topRows), whole.rgb.begin()));
  EXPECT_NE(part.rgb, whole.rgb);
}

// A PNG that really is 20000x20000 (1-bit grey, zeros, about 50 KB): plain
// cv::imread spends 5 s and 1.2 GB of memory on it (measured).
void writeHugePng(const std::string& path) {
  const FilePtr file(std::fopen(path.c_str(), "wb"));
  ASSERT_TRUE(file);
  const PngWriteHandle handle(nullptr, nullptr, nullptr);
  ASSERT_TRUE(handle);
  png_structp png = handle.png();
  png_infop info = handle.info();
  if (setjmp(png_jmpbuf(png))) FAIL() << "libpng failed";
  png_init_io(png, file.get());
  png_set_IHDR(png, info, 20000, 20000, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  std::vector<png_byte> row(2500, 0);
  for (int y = 0; y < 20000; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
}

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

TEST(ImageDecode, PixelLimitRefusesBeforeAllocating) {
  const std::string path = scratchPath("huge_20000x20000.png");
  writeHugePng(path);
  std::optional<ImageHeader> header = readImageHeader(readBytes(path));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 20000);
  EXPECT_GT(header->decodePixels, kMaxImagePixels);
  // In a child, so the peak resident size can be reset and read alone.
  ChildRun run = runInChild([&] {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current size
    const long before = statusKb("VmHWM:");
    bool decoded = decodeImageFile(path).has_value();
    const long grown = statusKb("VmHWM:") - before;
    if (decoded) return 1;
    if (before < 0 || grown > 16 * 1024) return 3;  // more than 16 MB: something was allocated and touched
    return 0;
  });
  EXPECT_EQ(run.status, 0) << "1: decoded, 3: memory grew";
  EXPECT_EQ(run.err, "");
}

// ---------------------------------------------------------------------------
// GIF, written with giflib's encoder

struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  int transparent = -1;
  std::vector<uint8_t> indices;  // width * height, rows top to bottom
};

int writeToVector(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// Palette: 0 black, 1 red, 2 green, 3 blue (global table, 4 colours).
const GifColorType kPalette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

Bytes makeGif(int screenW, int screenH, int background, const std::vector<GifFrame>& frames) {
  Bytes out;
  int error = 0;
  GifEncoderPtr encoder(EGifOpen(&out, writeToVector, &error));
  EXPECT_TRUE(encoder);
  if (!encoder) return out;
  GifFileType* gif = encoder.get();
  EGifSetGifVersion(gif, true);
  const GifColorMapPtr map(GifMakeMapObject(4, kPalette));
  EGifPutScreenDesc(gif, screenW, screenH, 8, background, map.get());
  for (const GifFrame& f : frames) {
    if (f.transparent >= 0) {
      const GifByteType gce[4] = {1, 10, 0, static_cast<GifByteType>(f.transparent)};
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    }
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, nullptr);
    static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    std::vector<int> order;
    if (f.interlace) {
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < f.height; y += kStep[pass]) order.push_back(y);
    } else {
      for (int y = 0; y < f.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      std::vector<GifPixelType> row(f.indices.begin() + y * f.width, f.indices.begin() + (y + 1) * f.width);
      EGifPutLine(gif, row.data(), f.width);
    }
  }
  EXPECT_EQ(EGifCloseFile(encoder.release(), &error), GIF_OK);  // writes the trailer
  return out;
}

// The expected RGB of a screen with the first frame drawn on the background.
Image composed(int screenW, int screenH, int background, const GifFrame& f) {
  Image image{screenW, screenH, {}};
  for (int y = 0; y < screenH; ++y) {
    for (int x = 0; x < screenW; ++x) {
      int index = background;
      int fx = x - f.left, fy = y - f.top;
      if (fx >= 0 && fy >= 0 && fx < f.width && fy < f.height) {
        int i = f.indices[static_cast<size_t>(fy * f.width + fx)];
        if (i != f.transparent) index = i;
      }
      image.rgb.insert(image.rgb.end(), {kPalette[index].Red, kPalette[index].Green, kPalette[index].Blue});
    }
  }
  return image;
}

GifFrame patternFrame(int left, int top, int w, int h, int seed) {
  GifFrame f{left, top, w, h, false, -1, {}};
  for (int i = 0; i < w * h; ++i) f.indices.push_back(static_cast<uint8_t>((i * 7 + i / w + seed) % 4));
  return f;
}

TEST(ImageDecode, GifFirstFrameOnTheLogicalScreen) {
  GifFrame interlaced = patternFrame(0, 0, 3, 19, 1);  // 19 rows: all four passes
  interlaced.interlace = true;
  GifFrame withHole = patternFrame(1, 2, 4, 3, 0);
  withHole.transparent = 1;
  GifFrame second = patternFrame(0, 0, 6, 5, 3);
  struct Case {
    std::string name;
    int screenW, screenH, background;
    std::vector<GifFrame> frames;
    Image expected;
  };
  std::vector<Case> cases = {
      {"one_pixel.gif", 1, 1, 0, {patternFrame(0, 0, 1, 1, 2)}, {}},
      {"animated.gif", 6, 5, 0, {patternFrame(0, 0, 6, 5, 0), second}, {}},
      {"interlaced.gif", 3, 19, 0, {interlaced}, {}},
      {"offset_transparent.gif", 6, 5, 2, {withHole, second}, {}},
      // Larger than its screen: the image becomes the screen, at 0, 0.
      {"bigger_than_screen.gif", 2, 2, 0, {patternFrame(1, 1, 4, 3, 1)}, {}},
  };
  for (Case& c : cases) {
    GifFrame first = c.frames[0];
    if (c.name == "bigger_than_screen.gif") {
      first.left = first.top = 0;
      c.expected = composed(4, 3, c.background, first);
    } else {
      c.expected = composed(c.screenW, c.screenH, c.background, first);
    }
    writeBytes(scratchPath(c.name), makeGif(c.screenW, c.screenH, c.background, c.frames));
    std::optional<Image> image = decodeImageFile(scratchPath(c.name));
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->width, c.expected.width) << c.name;
    EXPECT_EQ(image->height, c.expected.height) << c.name;
    EXPECT_EQ(image->rgb, c.expected.rgb) << c.name;
  }

  // The first image behind 300 KB of comment blocks: the header reader's
  // first look (64 KB) does not reach it; it must look further.
  {
    Bytes plain = makeGif(6, 5, 0, {patternFrame(0, 0, 6, 5, 0)});
    const size_t afterTable = 13 + 3 * 4;  // header, screen, 4-colour table
    Bytes comments;
    for (int i = 0; i < 1200; ++i) {
      comments.insert(comments.end(), {0x21, 0xFE, 250});
      comments.insert(comments.end(), 250, 'c');
      comments.push_back(0);
    }
    plain.insert(plain.begin() + static_cast<long>(afterTable), comments.begin(), comments.end());
    writeBytes(scratchPath("late_first_image.gif"), plain);
    std::optional<Image> late = decodeImageFile(scratchPath("late_first_image.gif"));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->rgb, composed(6, 5, 0, patternFrame(0, 0, 6, 5, 0)).rgb);
  }

  // Frames after the first are never read: cut the animation in the middle
  // of its second frame and the first still comes back whole.
  Bytes one = makeGif(6, 5, 0, {patternFrame(0, 0, 6, 5, 0)});
  Bytes two = makeGif(6, 5, 0, {patternFrame(0, 0, 6, 5, 0), second});
  Bytes cut(two.begin(), two.begin() + static_cast<long>(one.size() - 1 + (two.size() - one.size()) / 2));
  writeBytes(scratchPath("cut_in_second_frame.gif"), cut);
  std::optional<Image> image = decodeImageFile(scratchPath("cut_in_second_frame.gif"));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgb, composed(6, 5, 0, patternFrame(0, 0, 6, 5, 0)).rgb);
}

TEST(ImageDecode, GifCutShortKeepsTheRowsItHas) {
  // Random indices (fixed seed) do not compress: the LZW data spans many
  // 255-byte sub-blocks and half the file holds many whole rows.
  GifFrame big = patternFrame(0, 0, 128, 128, 0);
  std::mt19937 random(1);
  for (uint8_t& index : big.indices) index = static_cast<uint8_t>(random() % 4);
  Bytes whole = makeGif(128, 128, 2, {big});
  writeBytes(scratchPath("cut.gif"), Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
  std::optional<Image> image = decodeImageFile(scratchPath("cut.gif"));
  ASSERT_TRUE(image);
  Image expected = composed(128, 128, 2, big);
  ASSERT_EQ(image->rgb.size(), expected.rgb.size());
  const size_t row = 128 * 3;
  EXPECT_TRUE(std::equal(image->rgb.begin(), image->rgb.begin() + long(row), expected.rgb.begin()));  // first row
  const Bytes green = {0, 255, 0};
  for (size_t i = image->rgb.size() - row; i < image->rgb.size(); i += 3)  // last row: background
    EXPECT_TRUE(std::equal(green.begin(), green.end(), image->rgb.begin() + long(i)));
}

// ---------------------------------------------------------------------------
// Animated WebP, assembled from a lossless still made by OpenCV

// The VP8L chunk (header included) of a lossless WebP of the picture.
Bytes vp8lChunk(const Image& picture) {
  Bytes file = encode(picture, ".webp", {cv::IMWRITE_WEBP_QUALITY, 101});
  EXPECT_GE(file.size(), 20u);
  EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 16), "VP8L");
  return Bytes(file.begin() + 12, file.end());
}

TEST(ImageDecode, AnimatedWebpGivesTheFirstFrame) {
  const Image frame1 = testPicture(4, 3), frame2 = testPicture(8, 6);
  auto anmf = [](int x, int y, const Image& picture) {
    Bytes data = vp8lChunk(picture);
    Writer b{{}, true};
    b.raw("ANMF")
        .u32(static_cast<uint32_t>(16 + data.size()))
        .u24(static_cast<uint32_t>(x / 2))
        .u24(static_cast<uint32_t>(y / 2));
    b.u24(static_cast<uint32_t>(picture.width - 1))
        .u24(static_cast<uint32_t>(picture.height - 1))
        .u24(100)
        .u8(0x02);  // no blend
    b.bytes.insert(b.bytes.end(), data.begin(), data.end());
    if (b.bytes.size() % 2) b.u8(0);
    return b.bytes;
  };
  Writer body{{}, true};
  body.raw("WEBP").raw("VP8X").u32(10).u8(0x02).u24(0).u24(8 - 1).u24(6 - 1);
  body.raw("ANIM").u32(6).u32(0xFFFFFFFF).u16(0);
  for (const Bytes& chunk : {anmf(2, 2, frame1), anmf(0, 0, frame2)})
    body.bytes.insert(body.bytes.end(), chunk.begin(), chunk.end());
  Writer file{{}, true};
  file.raw("RIFF").u32(static_cast<uint32_t>(body.bytes.size()));
  file.bytes.insert(file.bytes.end(), body.bytes.begin(), body.bytes.end());
  writeBytes(scratchPath("animated.webp"), file.bytes);

  std::optional<Image> image = decodeImageFile(scratchPath("animated.webp"));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 8);
  ASSERT_EQ(image->height, 6);
  Image expected{8, 6, Bytes(8 * 6 * 3, 0)};  // transparent canvas, shown black
  for (int y = 0; y < 3; ++y)
    std::memcpy(expected.rgb.data() + (static_cast<size_t>(y + 2) * 8 + 2) * 3,
                frame1.rgb.data() + static_cast<size_t>(y) * 4 * 3, 4 * 3);
  EXPECT_EQ(image->rgb, expected.rgb);
}

// ---------------------------------------------------------------------------
// HEIF

// Writes a HEIC of the picture, stored as given, with the HEIF transform
// (irot/imir boxes) that libheif derives from an EXIF-style orientation.
void writeHeic(const std::string& path, const Image& stored, int orientation) {
  const HeifContextPtr ctx(heif_context_alloc());
  heif_image* rawImage = nullptr;
  heif_image_create(stored.width, stored.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &rawImage);
  const HeifImagePtr img(rawImage);
  heif_image_add_plane(img.get(), heif_channel_interleaved, stored.width, stored.height, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(img.get(), heif_channel_interleaved, &stride);
  for (int y = 0; y < stored.height; ++y)
    std::memcpy(plane + y * stride, stored.rgb.data() + static_cast<size_t>(y) * stored.width * 3,
                static_cast<size_t>(stored.width) * 3);
  heif_encoder* rawEncoder = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder).code, heif_error_Ok)
      << "no HEVC encoder in libheif (Debian package libheif1 with libx265)";
  const HeifEncoderPtr encoder(rawEncoder);
  heif_encoder_set_lossy_quality(encoder.get(), 90);
  const HeifEncodingOptionsPtr options(heif_encoding_options_alloc());
  options->image_orientation = static_cast<heif_orientation>(orientation);
  EXPECT_EQ(heif_context_encode_image(ctx.get(), img.get(), encoder.get(), options.get(), nullptr).code, heif_error_Ok);
  EXPECT_EQ(heif_context_write_to_file(ctx.get(), path.c_str()).code, heif_error_Ok);
}

// Tolerance of HEVC/AV1 at quality 90 against the source picture. Measured:
// 64x48 HEIC 1.9, 33x17 HEIC 2.9, AVIF 2.1, HEIC of hopper's stored pixels
// 1.5.
constexpr double kHeifTolerance = 4.0;

TEST(ImageDecode, HeicAndAvifFromHeifEnc) {
  if (!haveProgram("heif-enc")) {
    if (test::underCi()) FAIL() << "heif-enc missing (Debian package libheif-examples)";
    GTEST_SKIP() << "heif-enc missing (Debian package libheif-examples)";
  }
  struct Case {
    std::string name;
    Image picture;
    std::vector<std::string> options;
  };
  std::vector<Case> cases = {
      {"picture.heic", testPicture(64, 48), {"-q", "90"}},
      {"odd_size.heic", testPicture(33, 17), {"-q", "90"}},
      {"picture.avif", testPicture(64, 48), {"-q", "90", "-A"}},
  };
  for (const Case& c : cases) {
    const std::string png = scratchPath(c.name + ".png");
    ASSERT_TRUE(cv::imwrite(png, toMat(c.picture)));
    std::vector<std::string> args = {"heif-enc"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-o", scratchPath(c.name), png});
    ASSERT_EQ(runQuietly(args), 0) << c.name;
    std::optional<Image> image = decodeImageFile(scratchPath(c.name));
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->width, c.picture.width) << c.name;
    EXPECT_EQ(image->height, c.picture.height) << c.name;
    double d = meanAbsDiff(*image, c.picture);
    EXPECT_LE(d, kHeifTolerance) << c.name;
    if (!(d <= kHeifTolerance)) saveForLooking(*image, c.name);
    // The module tells the displayed size before it decodes.
    std::vector<DecodeClaim> claims;
    ASSERT_TRUE(decodeImageFileScaled(
        scratchPath(c.name), [](int, int) { return 0; }, [&](const DecodeClaim& claim) { claims.push_back(claim); }));
    ASSERT_EQ(claims.size(), 1u) << c.name;
    EXPECT_EQ(claims[0].width, c.picture.width) << c.name;
    EXPECT_EQ(claims[0].height, c.picture.height) << c.name;
    EXPECT_GE(claims[0].peakBytes,
              static_cast<int64_t>(fs::file_size(scratchPath(c.name))) + 2 * static_cast<int64_t>(image->rgb.size()));
  }

  // With alpha: the colour comes back, the alpha is dropped.
  cv::Mat bgra(20, 30, CV_8UC4, cv::Scalar(40, 120, 200, 128));
  ASSERT_TRUE(cv::imwrite(scratchPath("alpha.png"), bgra));
  ASSERT_EQ(runQuietly({"heif-enc", "-q", "90", "-o", scratchPath("alpha.heic"), scratchPath("alpha.png")}), 0);
  std::optional<Image> alpha = decodeImageFile(scratchPath("alpha.heic"));
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->width, 30);
  Image colour{30, 20, {}};
  for (int i = 0; i < 30 * 20; ++i) colour.rgb.insert(colour.rgb.end(), {200, 120, 40});
  EXPECT_LE(meanAbsDiff(*alpha, colour), kHeifTolerance);
}

TEST(ImageDecodeMedia, HeicTransformsAreAppliedAndExifIsNot) {
  // heif-enc 1.15 has no rotation option, and from a JPEG it copies the EXIF
  // block (orientation included) without writing irot/imir. So:
  // 1. HEIF's own transforms: stored pixels of hopper_orientation_N with
  //    the matching irot/imir (written through libheif's encoder) show
  //    upright hopper.
  // 2. EXIF inside a HEIC: heif-enc of hopper_orientation_6.jpg keeps the
  //    stored pixels; the EXIF orientation 6 must not turn them.
  ZENTRO_REQUIRE_MEDIA(orientationDir());
  const Image upright = decodeOrFail(orientationDir() + "/hopper.jpg");
  for (int n = 1; n <= 8; ++n) {
    const std::string source = orientationDir() + "/hopper_orientation_" + std::to_string(n) + ".jpg";
    cv::Mat storedBgr = cv::imread(n == 1 ? orientationDir() + "/hopper.jpg" : source,
                                   cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    ASSERT_FALSE(storedBgr.empty());
    const std::string name = "hopper_irot_" + std::to_string(n) + ".heic";
    writeHeic(scratchPath(name), fromMat(storedBgr), n);
    std::optional<Image> image = decodeImageFile(scratchPath(name));
    ASSERT_TRUE(image) << name;
    // Measured 4.8 .. 5.0 (1.4 for n = 1, stored upright at a higher quality).
    double d = meanAbsDiff(*image, upright);
    EXPECT_LE(d, kOrientationTolerance) << name;
    if (!(d <= kOrientationTolerance)) saveForLooking(*image, name);
  }

  if (!haveProgram("heif-enc")) {
    if (test::underCi()) FAIL() << "heif-enc missing (Debian package libheif-examples)";
    GTEST_SKIP() << "heif-enc missing (Debian package libheif-examples)";
  }
  const std::string jpeg = orientationDir() + "/hopper_orientation_6.jpg";
  ASSERT_EQ(runQuietly({"heif-enc", "-q", "90", "-o", scratchPath("exif6.heic"), jpeg}), 0);
  std::optional<Image> image = decodeImageFile(scratchPath("exif6.heic"));
  ASSERT_TRUE(image);
  Image stored = fromMat(cv::imread(jpeg, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION));
  EXPECT_LE(meanAbsDiff(*image, stored), kHeifTolerance);
  EXPECT_GT(meanAbsDiff(*image, upright), kWrongOrientation);  // measured 75
}

}  // namespace
}  // namespace zentro

// ---------------------------------------------------------------------------
// Memory follows the data: headers that claim a big picture over a few rows
// of data

namespace zentro {
namespace {

constexpr int kClaimSide = 9984;  // 99.7 megapixels, just under the pixel limit
constexpr int kDataRows = 16;

void putBigEndian16(Bytes& b, size_t pos, uint32_t v) {
  b[pos] = static_cast<uint8_t>(v >> 8);
  b[pos + 1] = static_cast<uint8_t>(v);
}

// PNG's chunk checksum (CRC-32, reflected polynomial 0xEDB88320).
uint32_t pngCrc(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// The position of a 4-byte tag (a chunk or box type) after `from`.
size_t findTag(const Bytes& b, std::string_view tag, size_t from = 0) {
  auto it = std::search(b.begin() + static_cast<long>(from), b.end(), tag.begin(), tag.end());
  return it == b.end() ? std::string::npos : static_cast<size_t>(it - b.begin());
}

// One kDataRows-tall strip of the test picture, kClaimSide wide, encoded and
// then told (in its header) that it is kClaimSide tall.
Bytes claimedTall(const std::string& ext, const std::vector<int>& params = {}) {
  Bytes file = encode(testPicture(kClaimSide, kDataRows), ext, params);
  if (ext == ".png") {
    size_t ihdr = findTag(file, "IHDR");
    file[ihdr + 8] = static_cast<uint8_t>(kClaimSide >> 24);
    file[ihdr + 9] = static_cast<uint8_t>(kClaimSide >> 16);
    putBigEndian16(file, ihdr + 10, kClaimSide);
    const uint32_t crc = pngCrc(file.data() + ihdr, 17);
    for (int i = 0; i < 4; ++i) file[ihdr + 17 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  } else if (ext == ".jpg") {
    for (size_t i = 2; i + 9 < file.size(); ++i) {
      if (file[i] == 0xFF && (file[i + 1] == 0xC0 || file[i + 1] == 0xC2)) {
        putBigEndian16(file, i + 5, kClaimSide);
        break;
      }
    }
  } else if (ext == ".webp") {
    size_t vp8 = findTag(file, "VP8 ");
    size_t vp8l = findTag(file, "VP8L");
    if (vp8 != std::string::npos) {
      file[vp8 + 8 + 8] = static_cast<uint8_t>(kClaimSide);
      file[vp8 + 8 + 9] = static_cast<uint8_t>(kClaimSide >> 8);
    } else {
      const size_t at = vp8l + 8 + 1;
      uint32_t bits = static_cast<uint32_t>(file[at]) | static_cast<uint32_t>(file[at + 1]) << 8 |
                      static_cast<uint32_t>(file[at + 2]) << 16 | static_cast<uint32_t>(file[at + 3]) << 24;
      bits = (bits & ~(0x3FFFu << 14)) | (static_cast<uint32_t>(kClaimSide - 1) << 14);
      for (int i = 0; i < 4; ++i) file[at + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
    }
  }
  return file;
}

// Peak resident growth (MB) of decoding a file, measured in a child; negative
// when it could not be measured. decoded: whether an image came out.
struct Measured {
  long growthMb = -1;
  bool decoded = false;
  std::string err;
};

Measured measureDecode(const std::string& path) {
  Measured m;
  Pipe result = makePipe();
  if (!result.readEnd.valid()) return m;
  const int resultFd = result.writeEnd.get();
  ChildRun run = runInChild([&] {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKb("VmHWM:");
    const bool decoded = decodeImageFile(path).has_value();
    const long grown = statusKb("VmHWM:") - before;
    long figures[2] = {before < 0 ? -1 : grown / 1024, decoded};
    return write(resultFd, figures, sizeof figures) == sizeof figures ? 0 : 1;
  });
  result.writeEnd.reset();
  long figures[2] = {-1, 0};
  if (read(result.readEnd.get(), figures, sizeof figures) != sizeof figures) figures[0] = -1;
  m.growthMb = run.status == 0 ? figures[0] : -1;
  m.decoded = figures[1] != 0;
  m.err = run.err;
  return m;
}

TEST(ImageDecode, ClaimedSizeOverFewRowsDoesNotTakeTheClaimedMemory) {
  // A real picture of these sizes takes 300 MB as RGB; the limit below is far
  // under that and far over what a 16-row strip needs.
  constexpr long kLimitMb = 64;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"png.png", claimedTall(".png")},
      {"baseline.jpg", claimedTall(".jpg")},
      {"progressive.jpg", claimedTall(".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"lossy.webp", claimedTall(".webp", {cv::IMWRITE_WEBP_QUALITY, 80})},
      {"lossless.webp", claimedTall(".webp", {cv::IMWRITE_WEBP_QUALITY, 101})},
      {"tiff.tif", {}},
      {"bmp.bmp", {}},
      {"gif.gif", gifHeader(kClaimSide, kClaimSide, 0, 0, kClaimSide, kClaimSide)},
      {"heic.heic", {}},
      {"tiff_lzw_claims_a_huge_strip.tif", {}},
      {"animated.webp", {}},
  };
  {
    Image strip = testPicture(kClaimSide, kDataRows);
    Bytes tiff = tinyTiff(strip, true);
    // ImageLength and RowsPerStrip claim the full height; the strip holds 16 rows.
    for (size_t e = 10; e + 12 <= tiff.size(); e += 12) {
      const uint32_t tag = static_cast<uint32_t>(tiff[e]) | static_cast<uint32_t>(tiff[e + 1]) << 8;
      if (tag == 257 || tag == 278) {
        tiff[e + 8] = static_cast<uint8_t>(kClaimSide);
        tiff[e + 9] = static_cast<uint8_t>(kClaimSide >> 8);
      }
      if (tag == 278) break;
    }
    cases[5].bytes = tiff;
    // The same strip said to be LZW-compressed and 400 MB long.
    for (size_t e = 10; e + 12 <= tiff.size(); e += 12) {
      const uint32_t tag = static_cast<uint32_t>(tiff[e]) | static_cast<uint32_t>(tiff[e + 1]) << 8;
      if (tag == 259) tiff[e + 8] = 5;
      if (tag == 279) {
        const uint32_t claim = 400'000'000;
        std::memcpy(tiff.data() + e + 8, &claim, 4);
        break;
      }
    }
    cases[9].bytes = tiff;
    // Animated WebP: canvas and first frame claim the full height.
    Bytes frame = claimedTall(".webp", {cv::IMWRITE_WEBP_QUALITY, 101});
    frame.erase(frame.begin(), frame.begin() + 12);  // the VP8L chunk
    Writer body{{}, true};
    body.raw("WEBP").raw("VP8X").u32(10).u8(0x02).u24(0).u24(kClaimSide - 1).u24(kClaimSide - 1);
    body.raw("ANIM").u32(6).u32(0).u16(0);
    body.raw("ANMF")
        .u32(static_cast<uint32_t>(16 + frame.size()))
        .u24(0)
        .u24(0)
        .u24(kClaimSide - 1)
        .u24(kClaimSide - 1);
    body.u24(100).u8(0x02);
    body.bytes.insert(body.bytes.end(), frame.begin(), frame.end());
    if (body.bytes.size() % 2) body.u8(0);
    Writer riff{{}, true};
    riff.raw("RIFF").u32(static_cast<uint32_t>(body.bytes.size()));
    riff.bytes.insert(riff.bytes.end(), body.bytes.begin(), body.bytes.end());
    cases[10].bytes = riff.bytes;
    Bytes bmp = tinyBmp(strip, true);
    const int32_t claim = -kClaimSide;
    std::memcpy(bmp.data() + 22, &claim, 4);
    cases[6].bytes = bmp;
    // HEIC (the encoder takes at most 8192 wide): a 4096 x 64 strip whose
    // item's ispe property claims 24000 rows.
    writeHeic(scratchPath("strip.heic"), testPicture(4096, 64), 1);
    Bytes heic = readBytes(scratchPath("strip.heic"));
    const size_t ispe = findTag(heic, "ispe");
    if (ispe != std::string::npos) {
      heic[ispe + 12] = heic[ispe + 13] = 0;
      heic[ispe + 14] = static_cast<uint8_t>(24000 >> 8);
      heic[ispe + 15] = static_cast<uint8_t>(24000 & 0xFF);
      cases[8].bytes = heic;
    }
    EXPECT_NE(ispe, std::string::npos);
  }
  for (const Case& c : cases) {
    if (c.bytes.empty()) continue;
    SCOPED_TRACE(c.name);
    writeBytes(scratchPath(c.name), c.bytes);
    Measured m = measureDecode(scratchPath(c.name));
    EXPECT_GE(m.growthMb, 0);
    EXPECT_LE(m.growthMb, kLimitMb) << (m.decoded ? "decoded" : "no image");
    EXPECT_EQ(m.err, "");
  }
}

// ---------------------------------------------------------------------------
// Reduced-scale JPEG decoding and its regions, under every EXIF orientation

// A JPEG of the picture (4:2:0, as cameras write it) with an EXIF
// orientation block right after the start marker.
Bytes jpegWithOrientation(const Image& picture, int orientation) {
  Bytes jpeg = encode(picture, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 92});
  const Bytes tiff = exifBlock(true, 3, 1, static_cast<uint32_t>(orientation));
  Writer app1{{}, false};
  app1.u8(0xFF).u8(0xE1).u16(static_cast<uint32_t>(2 + 6 + tiff.size())).raw(std::string_view("Exif\0\0", 6));
  app1.bytes.insert(app1.bytes.end(), tiff.begin(), tiff.end());
  jpeg.insert(jpeg.begin() + 2, app1.bytes.begin(), app1.bytes.end());
  return jpeg;
}

Image cropOf(const Image& image, int left, int top, int width, int height) {
  Image out{width, height, Bytes(static_cast<size_t>(width) * static_cast<size_t>(height) * 3)};
  for (int y = 0; y < height; ++y) {
    const uint8_t* from = image.rgb.data() + (static_cast<size_t>(top + y) * image.width + left) * 3;
    std::copy(from, from + static_cast<size_t>(width) * 3, out.rgb.data() + static_cast<size_t>(y) * width * 3);
  }
  return out;
}

// The largest difference of one byte; 256 when the sizes differ.
int largestDiff(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size()) return 256;
  int most = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i)
    most = std::max(most, std::abs(static_cast<int>(a.rgb[i]) - static_cast<int>(b.rgb[i])));
  return most;
}

TEST(ImageDecodeScaled, RegionsMatchTheWholeDecodeInEveryOrientation) {
  // Odd sizes, so that the levels round up and MCUs are cut at the edges.
  const Image picture = testPicture(203, 157);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const std::string path = scratchPath("o" + std::to_string(orientation) + ".jpg");
    writeBytes(path, jpegWithOrientation(picture, orientation));
    const Image full = decodeOrFail(path);
    const bool turned = orientation >= 5;
    ASSERT_EQ(full.width, turned ? 157 : 203);
    std::optional<ScaledImage> half = decodeImageFileScaled(path, [](int, int) { return 1; });
    std::optional<ScaledImage> eighth = decodeImageFileScaled(path, [&](int w, int h) {
      EXPECT_EQ(w, full.width);
      EXPECT_EQ(h, full.height);
      return 7;  // clamped to the finest DCT scale, 1/8
    });
    ASSERT_TRUE(half && eighth);
    EXPECT_EQ(eighth->level, kMaxJpegScaleLevel);
    EXPECT_EQ(eighth->fullWidth, full.width);
    EXPECT_EQ(eighth->fullHeight, full.height);
    EXPECT_EQ(eighth->image.width, (full.width + 7) / 8);
    EXPECT_EQ(eighth->image.height, (full.height + 7) / 8);
    EXPECT_EQ(half->image.width, (full.width + 1) / 2);
    // The reduced picture is the upright one made smaller, not another turn
    // (the picture's wrapping blue ramp alone gives 3; a wrong turn some 40).
    cv::Mat small;
    cv::resize(toMat(full), small, cv::Size(half->image.width, half->image.height), 0, 0, cv::INTER_AREA);
    EXPECT_LE(meanAbsDiff(fromMat(small), half->image), 5.0);

    // Full-resolution regions equal the whole decode's pixels, at the edges
    // and inside; half-scale ones equal the half-scale decode.
    struct Rect {
      int left, top, width, height;
    };
    const int w = full.width, h = full.height;
    for (const Rect& r : {Rect{0, 0, w, h}, Rect{0, 0, 17, 9}, Rect{w - 23, h - 31, 23, 31}, Rect{37, 45, 61, 50},
                          Rect{w - 1, 3, 1, 1}, Rect{5, h - 2, w - 10, 2}}) {
      SCOPED_TRACE(testing::Message() << r.left << "," << r.top << " " << r.width << "x" << r.height);
      std::optional<Image> part = decodeScaledRegion(*eighth, 0, r.left, r.top, r.width, r.height);
      ASSERT_TRUE(part);
      const Image expected = cropOf(full, r.left, r.top, r.width, r.height);
      EXPECT_EQ(part->width, expected.width);
      EXPECT_EQ(part->height, expected.height);
      EXPECT_EQ(largestDiff(*part, expected), 0);
      const Rect q{r.left / 2, r.top / 2, std::max(1, r.width / 2), std::max(1, r.height / 2)};
      std::optional<Image> halfPart = decodeScaledRegion(*eighth, 1, q.left, q.top, q.width, q.height);
      ASSERT_TRUE(halfPart);
      EXPECT_EQ(largestDiff(*halfPart, cropOf(half->image, q.left, q.top, q.width, q.height)), 0);
    }
    // Outside the picture, at the reduced level itself or coarser: nothing.
    EXPECT_FALSE(decodeScaledRegion(*eighth, 0, w - 5, 0, 6, 4));
    EXPECT_FALSE(decodeScaledRegion(*eighth, 0, 0, -1, 6, 4));
    EXPECT_FALSE(decodeScaledRegion(*eighth, kMaxJpegScaleLevel, 0, 0, 2, 2));
  }
}

TEST(ImageDecodeScaled, OtherFormatsAndLevelZeroDecodeInFull) {
  const Image picture = testPicture(64, 48);
  writeBytes(scratchPath("p.png"), encode(picture, ".png"));
  writeBytes(scratchPath("p.jpg"), jpegWithOrientation(picture, 6));
  std::optional<ScaledImage> png = decodeImageFileScaled(scratchPath("p.png"), [](int, int) { return 3; });
  ASSERT_TRUE(png);
  EXPECT_EQ(png->level, 0);
  EXPECT_TRUE(png->image.rgb == picture.rgb);
  EXPECT_FALSE(decodeScaledRegion(*png, 0, 0, 0, 4, 4));
  std::optional<ScaledImage> jpeg = decodeImageFileScaled(scratchPath("p.jpg"), [](int, int) { return 0; });
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->level, 0);
  EXPECT_TRUE(jpeg->image.rgb == decodeOrFail(scratchPath("p.jpg")).rgb);
  EXPECT_FALSE(decodeImageFileScaled(scratchPath("missing.jpg"), [](int, int) { return 2; }));
}

// The claim a decode makes before it takes its pixel buffers: once, with the
// size of the picture it returns (upright, at its level), and at least the
// file, the picture and what the decoder holds beside it; nothing for a file
// refused before its decode.
TEST(ImageDecodeScaled, DecodeClaimsWhatItWillHold) {
  const Image picture = testPicture(64, 48);
  struct Case {
    std::string name;
    Bytes file;
    int level;           // asked of chooseLevel
    int64_t besidesRgb;  // bytes the claim holds beyond the file and the returned picture, at least
  };
  const int64_t rgb = 64 * 48 * 3;
  const Bytes progressive = encode(picture, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  const std::vector<Case> cases = {
      {"p.png", encode(picture, ".png"), 0, 0},
      {"p.bmp", tinyBmp(picture, false), 0, 0},
      {"p.tif", tinyTiff(picture, true), 0, 0},
      {"p.webp", losslessWebp(picture), 0, 64 * 48 * 4},
      {"p.jpg", encode(picture, ".jpg"), 0, 0},
      {"turned.jpg", jpegWithOrientation(picture, 6), 0, 0},  // and the turn's copy, checked below
      {"progressive.jpg", progressive, 0, readImageHeader(progressive)->coefficientBytes},
      {"half.jpg", jpegWithOrientation(picture, 6), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(scratchPath(c.name), c.file);
    std::vector<DecodeClaim> claims;
    std::optional<ScaledImage> image = decodeImageFileScaled(
        scratchPath(c.name), [&](int, int) { return c.level; },
        [&](const DecodeClaim& claim) { claims.push_back(claim); });
    ASSERT_TRUE(image);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].width, image->image.width);
    EXPECT_EQ(claims[0].height, image->image.height);
    const int64_t returned = static_cast<int64_t>(image->image.rgb.size());
    EXPECT_GE(claims[0].peakBytes, static_cast<int64_t>(c.file.size()) + returned + c.besidesRgb);
    if (c.name == "turned.jpg") {
      EXPECT_GE(claims[0].peakBytes, 2 * rgb);
    }
  }
  EXPECT_GT(readImageHeader(progressive)->coefficientBytes, 0);

  // BMP and TIFF, read whole, claim before their bytes are read: a file
  // rewritten by the claim's callback decodes as rewritten.
  Image other = picture;
  for (uint8_t& v : other.rgb) v = static_cast<uint8_t>(255 - v);
  for (bool tiff : {false, true}) {
    SCOPED_TRACE(tiff ? "TIFF" : "BMP");
    const std::string path = scratchPath(tiff ? "rewritten.tif" : "rewritten.bmp");
    auto make = [&](const Image& i) { return tiff ? tinyTiff(i, true) : tinyBmp(i, false); };
    writeBytes(path, make(picture));
    std::optional<ScaledImage> image = decodeImageFileScaled(
        path, [](int, int) { return 0; }, [&](const DecodeClaim&) { writeBytes(path, make(other)); });
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->image.rgb == other.rgb);
  }

  writeBytes(scratchPath("huge.png"), pngHeader(20000, 20000));  // over the pixel limit
  writeBytes(scratchPath("text.jpg"), Bytes{'n', 'o', 't'});
  for (const char* refused : {"missing.png", "huge.png", "text.jpg"}) {
    int calls = 0;
    EXPECT_FALSE(decodeImageFileScaled(
        scratchPath(refused), [](int, int) { return 0; }, [&](const DecodeClaim&) { ++calls; }));
    EXPECT_EQ(calls, 0) << refused;
  }
}

}  // namespace
}  // namespace zentro
