// The direct decoders (libjpeg-turbo, libpng, libtiff, libwebp, our BMP
// reader) against OpenCV's image codecs, which decoded these formats before:
// the same RGB bytes on generated inputs of every colour type and depth and
// on every test photo, in stored orientation (EXIF orientation is tested in
// image_decode_test.cpp). A difference prints how many bytes differ and by
// how much at most.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "platform/image/image_codecs.h"
#include "platform/image/image_header.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::readBytes;

// A scratch folder of the running test's own: ctest runs the tests of this
// file in processes side by side, and each empties its folder first.
std::string scratchOfThisTest() {
  return test::makeScratchDir(std::string("image_codecs/") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// The stored picture through the direct decoder of its format.
std::optional<Image> decodeDirect(std::span<const uint8_t> file) {
  std::optional<ImageHeader> header = readImageHeader(file);
  if (!header) return std::nullopt;
  switch (header->format) {
    case ImageFormat::kJpeg: return decodeJpeg(file, *header);
    case ImageFormat::kPng: return decodePng(file, *header);
    case ImageFormat::kTiff: return decodeTiff(file, *header);
    case ImageFormat::kBmp: return decodeBmp(file, *header);
    case ImageFormat::kWebp: return isAnimatedWebp(file) ? std::nullopt : decodeWebpStill(file, *header);
    default: return std::nullopt;
  }
}

// OpenCV's decoding of the same bytes, stored orientation, as RGB.
std::optional<Image> decodeOpenCv(const Bytes& file) {
  cv::Mat bgr = cv::imdecode(file, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  if (bgr.empty()) return std::nullopt;
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return Image{rgb.cols, rgb.rows, Bytes(rgb.data, rgb.data + rgb.total() * 3)};
}

// How a JPEG cut short is shown differs on purpose: libjpeg-turbo's memory
// source ends the data with an end-of-image marker, so every missing row is
// mid grey; OpenCV's source suspended the decoder and kept the rows it then
// returned, stale decoder buffers. Both show the rows the data holds.
// A progressive JPEG cut short: OpenCV gave nothing, libjpeg-turbo the scans
// the data holds (a coarser picture).
// Returns the number of leading rows both decoders agree on.
int rowsAlike(const Image& a, const Image& b) {
  const size_t stride = static_cast<size_t>(a.width) * 3;
  int y = 0;
  while (y < a.height &&
         std::equal(a.rgb.begin() + static_cast<long>(y * stride), a.rgb.begin() + static_cast<long>((y + 1) * stride),
                    b.rgb.begin() + static_cast<long>(y * stride)))
    ++y;
  return y;
}

// Both decoders give the same picture, or both give none.
void expectSameAsOpenCv(const Bytes& file, const std::string& what, bool cutJpeg = false) {
  std::optional<Image> ours = decodeDirect(file), theirs = decodeOpenCv(file);
  if (cutJpeg && ours && !theirs) {
    std::printf("%s: a partly loaded picture, which OpenCV did not decode\n", what.c_str());
    return;
  }
  ASSERT_EQ(ours.has_value(), theirs.has_value()) << what << (ours ? ": only ours decodes" : ": only OpenCV decodes");
  if (!ours) return;
  ASSERT_EQ(ours->width, theirs->width) << what;
  ASSERT_EQ(ours->height, theirs->height) << what;
  if (cutJpeg) {
    std::printf("%s: the first %d of %d rows as OpenCV decoded them\n", what.c_str(), rowsAlike(*ours, *theirs),
                ours->height);
    return;
  }
  size_t differing = 0;
  int largest = 0;
  for (size_t i = 0; i < ours->rgb.size(); ++i) {
    const int d = std::abs(static_cast<int>(ours->rgb[i]) - static_cast<int>(theirs->rgb[i]));
    differing += d != 0;
    largest = std::max(largest, d);
  }
  EXPECT_EQ(differing, 0u) << what << ": " << differing << " of " << ours->rgb.size() << " bytes differ, by up to "
                           << largest;
}

// Gradients and a block, as a cv::Mat of the given type (1, 3 or 4 channels,
// 8 or 16 bits).
cv::Mat pattern(int w, int h, int type) {
  cv::Mat bgr(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      bgr.at<cv::Vec3b>(y, x) = {static_cast<uint8_t>(x * 255 / std::max(1, w - 1)),
                                 static_cast<uint8_t>(y * 255 / std::max(1, h - 1)),
                                 static_cast<uint8_t>((x < w / 3 && y < h / 4) ? 250 : (x * 7 + y * 3) % 256)};
  cv::Mat out;
  const int channels = CV_MAT_CN(type);
  if (channels == 1) cv::cvtColor(bgr, out, cv::COLOR_BGR2GRAY);
  else if (channels == 4) {
    cv::cvtColor(bgr, out, cv::COLOR_BGR2BGRA);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        out.at<cv::Vec4b>(y, x)[3] = static_cast<uint8_t>((x + y) % 3 == 0 ? 0 : 128 + y % 128);
  } else out = bgr;
  if (CV_MAT_DEPTH(type) == CV_16U) out.convertTo(out, type, 257.0 + 0.37);
  return out;
}

Bytes encode(const cv::Mat& mat, const std::string& ext, const std::vector<int>& params = {}) {
  Bytes out;
  EXPECT_TRUE(cv::imencode(ext, mat, out, params)) << ext;
  return out;
}

// libpng writer for the colour types OpenCV cannot write (palette with
// transparency, grey with alpha, 1-bit grey, interlaced).
Bytes writePng(int w, int h, int colourType, int depth, bool interlaced) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng failed";
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<uint32_t>(w), static_cast<uint32_t>(h), depth, colourType,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (colourType == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[16];
    png_byte alpha[16];
    for (int i = 0; i < 16; ++i) {
      palette[i] = {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 9), static_cast<png_byte>(i * i)};
      alpha[i] = static_cast<png_byte>(i * 17);
    }
    png_set_PLTE(png, info, palette, 16);
    png_set_tRNS(png, info, alpha, 16, nullptr);
  }
  png_write_info(png, info);
  const int channels = colourType == PNG_COLOR_TYPE_GRAY_ALPHA  ? 2
                       : colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                       : colourType == PNG_COLOR_TYPE_RGB       ? 3
                                                                : 1;
  const size_t rowBytes = (static_cast<size_t>(w) * static_cast<size_t>(channels) * static_cast<size_t>(depth) + 7) / 8;
  std::vector<std::vector<png_byte>> rows(static_cast<size_t>(h), std::vector<png_byte>(rowBytes));
  std::vector<png_bytep> pointers;
  for (int y = 0; y < h; ++y) {
    for (size_t i = 0; i < rowBytes; ++i)
      rows[static_cast<size_t>(y)][i] = static_cast<png_byte>((i * 37 + static_cast<size_t>(y) * 11) % 256);
    if (colourType == PNG_COLOR_TYPE_PALETTE)
      for (auto& b : rows[static_cast<size_t>(y)]) b &= depth == 8 ? 0x0F : 0xFF;
    pointers.push_back(rows[static_cast<size_t>(y)].data());
  }
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An Adobe-style CMYK JPEG written by libjpeg.
Bytes writeCmykJpeg(int w, int h) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(w) * 4);
  while (info.next_scanline < info.image_height) {
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        row[static_cast<size_t>(x) * 4 + static_cast<size_t>(c)] =
            static_cast<JSAMPLE>((x * (c + 1) * 13 + static_cast<int>(info.next_scanline) * 7) % 256);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

// A TIFF written by libtiff with the given orientation tag, strips of
// `rowsPerStrip` rows or tiles of 16 x 16.
Bytes writeTiff(int w, int h, uint16_t orientation, uint32_t rowsPerStrip, bool tiled) {
  const std::string path = scratchOfThisTest() + "/written.tif";
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (!tiff) return {};
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h));
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<uint8_t>((i * 13 + i / static_cast<size_t>(w * 3) * 7) % 256);
  if (tiled) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
    std::vector<uint8_t> tile(16 * 16 * 3);
    for (int ty = 0; ty < h; ty += 16)
      for (int tx = 0; tx < w; tx += 16) {
        std::fill(tile.begin(), tile.end(), 0);
        for (int y = 0; y < 16 && ty + y < h; ++y)
          for (int x = 0; x < 16 && tx + x < w; ++x)
            for (int c = 0; c < 3; ++c)
              tile[static_cast<size_t>((y * 16 + x) * 3 + c)] =
                  pixels[static_cast<size_t>(((ty + y) * w + tx + x) * 3 + c)];
        TIFFWriteTile(tiff, tile.data(), static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), 0, 0);
      }
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    for (int y = 0; y < h; ++y)
      TIFFWriteScanline(tiff, pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 3,
                        static_cast<uint32_t>(y), 0);
  }
  TIFFClose(tiff);
  return readBytes(path);
}

Bytes grayPalette(int n) {
  Bytes p;
  for (int i = 0; i < n; ++i)
    p.insert(p.end(), {static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 3), 0});
  return p;
}

Bytes bmpRows(int w, int h, int bits) {
  const size_t rowBytes = (static_cast<size_t>(w) * static_cast<size_t>(bits) + 31) / 32 * 4;
  Bytes d(rowBytes * static_cast<size_t>(h));
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>((i * 29 + i / rowBytes * 5) % 256);
  return d;
}

TEST(ImageCodecs, GeneratedInputsMatchOpenCvDecoding) {
  struct Case {
    const char* what;
    std::function<Bytes()> make;
  };
  const std::vector<Case> cases = {
      {"JPEG colour",
       [] {
         return encode(pattern(37, 21, CV_8UC3), ".jpg", {cv::IMWRITE_JPEG_QUALITY, 90});
       }},
      {"JPEG grey", [] { return encode(pattern(33, 17, CV_8UC1), ".jpg"); }},
      {"JPEG progressive",
       [] {
         return encode(pattern(64, 48, CV_8UC3), ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
       }},
      {"JPEG quality 100",
       [] {
         return encode(pattern(40, 24, CV_8UC3), ".jpg", {cv::IMWRITE_JPEG_QUALITY, 100});
       }},
      {"JPEG CMYK", [] { return writeCmykJpeg(29, 13); }},
      {"PNG RGB", [] { return encode(pattern(37, 21, CV_8UC3), ".png"); }},
      {"PNG grey", [] { return encode(pattern(37, 21, CV_8UC1), ".png"); }},
      {"PNG RGBA", [] { return encode(pattern(37, 21, CV_8UC4), ".png"); }},
      {"PNG 16-bit RGB", [] { return encode(pattern(37, 21, CV_16UC3), ".png"); }},
      {"PNG 16-bit grey", [] { return encode(pattern(37, 21, CV_16UC1), ".png"); }},
      {"PNG 16-bit RGBA", [] { return encode(pattern(37, 21, CV_16UC4), ".png"); }},
      {"PNG palette with tRNS", [] { return writePng(19, 7, PNG_COLOR_TYPE_PALETTE, 8, false); }},
      {"PNG 4-bit palette", [] { return writePng(19, 7, PNG_COLOR_TYPE_PALETTE, 4, false); }},
      {"PNG grey + alpha", [] { return writePng(19, 7, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false); }},
      {"PNG 1-bit grey", [] { return writePng(19, 7, PNG_COLOR_TYPE_GRAY, 1, false); }},
      {"PNG 2-bit grey", [] { return writePng(19, 7, PNG_COLOR_TYPE_GRAY, 2, false); }},
      {"PNG interlaced RGB", [] { return writePng(23, 19, PNG_COLOR_TYPE_RGB, 8, true); }},
      {"PNG interlaced 16-bit RGBA", [] { return writePng(23, 19, PNG_COLOR_TYPE_RGB_ALPHA, 16, true); }},
      {"TIFF RGB (LZW)", [] { return encode(pattern(37, 21, CV_8UC3), ".tif"); }},
      {"TIFF grey", [] { return encode(pattern(37, 21, CV_8UC1), ".tif"); }},
      {"TIFF RGBA", [] { return encode(pattern(37, 21, CV_8UC4), ".tif"); }},
      {"TIFF 16-bit RGB", [] { return encode(pattern(37, 21, CV_16UC3), ".tif"); }},
      {"TIFF 16-bit grey", [] { return encode(pattern(37, 21, CV_16UC1), ".tif"); }},
      {"TIFF uncompressed",
       [] {
         return encode(pattern(37, 21, CV_8UC3), ".tif", {cv::IMWRITE_TIFF_COMPRESSION, 1});
       }},
      {"TIFF two pages",
       [] {
         const std::string path = scratchOfThisTest() + "/two_pages.tif";
         EXPECT_TRUE(cv::imwrite(path, std::vector<cv::Mat>{pattern(20, 10, CV_8UC3), pattern(9, 30, CV_8UC1)}));
         return readBytes(path);
       }},
      {"TIFF strips of 3 rows", [] { return writeTiff(37, 21, ORIENTATION_TOPLEFT, 3, false); }},
      {"TIFF stored bottom-up, strips", [] { return writeTiff(37, 21, ORIENTATION_BOTLEFT, 4, false); }},
      {"TIFF stored mirrored", [] { return writeTiff(37, 21, ORIENTATION_TOPRIGHT, 5, false); }},
      {"TIFF stored turned (5)", [] { return writeTiff(37, 21, ORIENTATION_LEFTTOP, 21, false); }},
      {"TIFF stored turned (6)", [] { return writeTiff(37, 21, ORIENTATION_RIGHTTOP, 6, false); }},
      {"TIFF stored turned (7)", [] { return writeTiff(37, 21, ORIENTATION_RIGHTBOT, 21, false); }},
      {"TIFF stored turned (8)", [] { return writeTiff(37, 21, ORIENTATION_LEFTBOT, 4, false); }},
      {"TIFF stored turned and flipped (3)", [] { return writeTiff(37, 21, ORIENTATION_BOTRIGHT, 21, false); }},
      {"WebP lossy",
       [] {
         return encode(pattern(37, 21, CV_8UC3), ".webp", {cv::IMWRITE_WEBP_QUALITY, 80});
       }},
      {"WebP lossless",
       [] {
         return encode(pattern(37, 21, CV_8UC3), ".webp", {cv::IMWRITE_WEBP_QUALITY, 101});
       }},
      {"WebP lossless with alpha",
       [] {
         return encode(pattern(37, 21, CV_8UC4), ".webp", {cv::IMWRITE_WEBP_QUALITY, 101});
       }},
      {"WebP lossy with alpha",
       [] {
         return encode(pattern(37, 21, CV_8UC4), ".webp", {cv::IMWRITE_WEBP_QUALITY, 70});
       }},
      {"BMP 24-bit (OpenCV)", [] { return encode(pattern(37, 21, CV_8UC3), ".bmp"); }},
      {"BMP 8-bit grey (OpenCV)", [] { return encode(pattern(37, 21, CV_8UC1), ".bmp"); }},
      {"BMP 1-bit", [] { return test::bmpFile(13, 5, 1, 0, grayPalette(2), bmpRows(13, 5, 1)); }},
      {"BMP 4-bit", [] { return test::bmpFile(13, 5, 4, 0, grayPalette(16), bmpRows(13, 5, 4)); }},
      {"BMP 8-bit, short palette", [] { return test::bmpFile(13, 5, 8, 0, grayPalette(40), bmpRows(13, 5, 8)); }},
      {"BMP 16-bit 5-5-5", [] { return test::bmpFile(13, 5, 16, 0, {}, bmpRows(13, 5, 16)); }},
      {"BMP 16-bit 5-6-5",
       [] {
         return test::bmpFile(13, 5, 16, 3, {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0}, bmpRows(13, 5, 16));
       }},
      {"BMP 32-bit", [] { return test::bmpFile(13, 5, 32, 0, {}, bmpRows(13, 5, 32)); }},
      {"BMP RLE8",
       [] {
         // A run, a literal, a delta, end of line, a short line, end of picture.
         const Bytes rle = {5, 3, 0, 3, 9, 10, 11, 0, 0, 2, 2, 1, 4, 7, 0, 0, 3, 12, 0, 1};
         return test::bmpFile(13, 5, 8, 1, grayPalette(16), rle);
       }},
      {"BMP RLE4",
       [] {
         const Bytes rle = {7, 0x35, 0, 3, 0x9A, 0xB0, 0, 0, 4, 0x12, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
         return test::bmpFile(13, 5, 4, 2, grayPalette(16), rle);
       }},
      {"BMP OS/2 core header, 8-bit",
       [] {
         Bytes b = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 26 + 48, 0, 0, 0, 12, 0, 0, 0, 13, 0, 5, 0, 1, 0, 8, 0};
         for (int i = 0; i < 16; ++i)
           b.insert(b.end(),
                    {static_cast<uint8_t>(i * 9), static_cast<uint8_t>(200 - i), static_cast<uint8_t>(i * 15)});
         const Bytes rows = bmpRows(13, 5, 8);
         for (uint8_t v : rows) b.push_back(v & 15);
         b[2] = static_cast<uint8_t>(b.size());
         return b;
       }},
      {"BMP cut short",
       [] {
         Bytes b = test::bmpFile(13, 5, 24, 0, {}, bmpRows(13, 5, 24));
         b.resize(b.size() - 10);
         return b;
       }},
  };
  for (const Case& c : cases) expectSameAsOpenCv(c.make(), c.what);

  // Tiled TIFFs, which OpenCV 4.6 did not decode: the pixels of the same
  // picture stored in strips, edge tiles included, in every orientation (the
  // mirrored ones flip each tile in place and must place it mirrored too).
  for (uint16_t orientation = ORIENTATION_TOPLEFT; orientation <= ORIENTATION_LEFTBOT; ++orientation) {
    SCOPED_TRACE(orientation);
    std::optional<Image> tiled = decodeDirect(writeTiff(37, 21, orientation, 0, true));
    std::optional<Image> strips = decodeDirect(writeTiff(37, 21, orientation, 4, false));
    ASSERT_TRUE(tiled && strips);
    EXPECT_EQ(tiled->width, orientation >= ORIENTATION_LEFTTOP ? 21 : 37);
    EXPECT_EQ(tiled->rgb, strips->rgb);
  }

  // A baseline JPEG cut short: the rows before the cut as OpenCV gave them,
  // mid grey below the 16-row band the data ends in (and the one the
  // smoothing upsampler draws from).
  Bytes cut = encode(pattern(64, 256, CV_8UC3), ".jpg");
  cut.resize(cut.size() * 6 / 10);
  std::optional<Image> ours = decodeDirect(cut), theirs = decodeOpenCv(cut);
  ASSERT_TRUE(ours && theirs);
  const int alike = rowsAlike(*ours, *theirs);
  EXPECT_GE(alike, 16);
  EXPECT_LT(alike, 200);
  for (size_t i = static_cast<size_t>(alike + 32) * 64 * 3; i < ours->rgb.size(); ++i)
    ASSERT_EQ(ours->rgb[i], 128) << i;
  expectSameAsOpenCv(cut, "JPEG cut short", true);
}

// Every still image of the shared and the Debian test media, whole and cut
// short.
// A progressive JPEG whose last scan is repeated: libjpeg reads every scan
// into the whole picture's coefficients, so a small file with thousands of
// scans costs minutes. Past 500 scans (TurboJPEG's own limit) the file is
// refused as unreadable; a file at the limit still decodes.
TEST(ImageCodecs, JpegWithTooManyScansIsRefused) {
  cv::Mat picture(48, 64, CV_8UC3);
  for (int i = 0; i < static_cast<int>(picture.total() * 3); ++i) picture.data[i] = static_cast<uint8_t>(i * 7 % 251);
  Bytes jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  size_t lastScan = 0;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) lastScan = i;
  ASSERT_GT(lastScan, 0u);
  ASSERT_TRUE(jpeg[jpeg.size() - 2] == 0xFF && jpeg.back() == 0xD9);
  int scans = 0;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) scans += jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA;
  auto withScans = [&](int count) {
    Bytes out(jpeg.begin(), jpeg.end() - 2);
    for (int n = scans; n < count; ++n)
      out.insert(out.end(), jpeg.begin() + static_cast<long>(lastScan), jpeg.end() - 2);
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
  };
  EXPECT_TRUE(decodeDirect(withScans(500)));
  EXPECT_FALSE(decodeDirect(withScans(501)));
  EXPECT_FALSE(decodeDirect(withScans(3000)));
}

// The header's size of a JPEG's whole-picture coefficients is what libjpeg
// allocates for it (each component's blocks rounded up to whole MCUs), for
// progressive files of several sizes and samplings; a baseline file, decoded
// a row of blocks at a time, has none.
TEST(ImageCodecs, JpegCoefficientBytesAsLibjpegSizesThem) {
  struct Case {
    int w, h, type;
    bool progressive;
  };
  const Case cases[] = {{64, 48, CV_8UC3, true},
                        {37, 23, CV_8UC3, true},
                        {1001, 3, CV_8UC3, true},
                        {17, 250, CV_8UC1, true},
                        {640, 480, CV_8UC3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.progressive ? " progressive" : " baseline"));
    const Bytes file = encode(pattern(c.w, c.h, c.type), ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, c.progressive});
    std::optional<ImageHeader> header = readImageHeader(file);
    ASSERT_TRUE(header);
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), file.size());
    ASSERT_EQ(jpeg_read_header(&info, TRUE), JPEG_HEADER_OK);
    int64_t expected = 0;
    for (int i = 0; i < info.num_components; ++i) {
      const jpeg_component_info& comp = info.comp_info[i];
      const int64_t wide = (comp.width_in_blocks + comp.h_samp_factor - 1) / comp.h_samp_factor * comp.h_samp_factor;
      const int64_t high = (comp.height_in_blocks + comp.v_samp_factor - 1) / comp.v_samp_factor * comp.v_samp_factor;
      expected += wide * high * static_cast<int64_t>(sizeof(JBLOCK));
    }
    EXPECT_EQ(static_cast<bool>(info.progressive_mode), c.progressive);
    jpeg_destroy_decompress(&info);
    EXPECT_EQ(header->coefficientBytes, c.progressive ? expected : 0);
  }
}

// Only the picture's own bytes are read: data after a JPEG's end marker, a
// PNG's IEND or a WebP's RIFF chunk (padding that made a small photo cost a
// gigabyte) is never read, whatever it holds; a file that breaks off, and
// formats without such an end, are read whole.
TEST(ImageCodecs, OnlyThePicturesOwnBytesAreRead) {
  const cv::Mat picture = pattern(64, 48, CV_8UC3);
  Bytes junk(300000);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = i % 7 == 0 ? 0xFF : static_cast<uint8_t>(0xD0 + i % 48);
  struct Case {
    const char* what;
    Bytes file;
    ImageFormat format;
  };
  const Case cases[] = {
      {"baseline JPEG", encode(picture, ".jpg"), ImageFormat::kJpeg},
      {"progressive JPEG", encode(picture, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), ImageFormat::kJpeg},
      {"JPEG with restart markers", encode(picture, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 1}), ImageFormat::kJpeg},
      {"PNG", encode(picture, ".png"), ImageFormat::kPng},
      {"WebP", encode(picture, ".webp", {cv::IMWRITE_WEBP_QUALITY, 80}), ImageFormat::kWebp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes padded = c.file;
    padded.insert(padded.end(), junk.begin(), junk.end());
    uint64_t furthest = 0;
    const ReadAt read = [&](uint64_t offset, uint8_t* out, size_t n) {
      const size_t k = offset < padded.size() ? std::min<size_t>(n, padded.size() - static_cast<size_t>(offset)) : 0;
      std::memcpy(out, padded.data() + offset, k);
      furthest = std::max<uint64_t>(furthest, offset + k);
      return k;
    };
    EXPECT_EQ(readImageBytes(read, padded.size(), c.format), c.file);
    EXPECT_LT(furthest, c.file.size() + 262144 + 1) << "read far past the picture";
    // Cut short: everything there is.
    padded.resize(c.file.size() / 2);
    EXPECT_EQ(readImageBytes(read, padded.size(), c.format), padded);
  }
  Bytes tiff = writeTiff(37, 21, ORIENTATION_TOPLEFT, 4, false);
  tiff.insert(tiff.end(), junk.begin(), junk.begin() + 100);
  const ReadAt readTiff = [&](uint64_t offset, uint8_t* out, size_t n) {
    const size_t k = offset < tiff.size() ? std::min<size_t>(n, tiff.size() - static_cast<size_t>(offset)) : 0;
    std::memcpy(out, tiff.data() + offset, k);
    return k;
  };
  EXPECT_EQ(readImageBytes(readTiff, tiff.size(), ImageFormat::kTiff), tiff);
}

TEST(ImageCodecsMedia, TestPhotosMatchOpenCvDecoding) {
  ZENTRO_REQUIRE_MEDIA(test::mediaDir());
  std::vector<std::string> paths;
  for (const std::string& dir :
       {test::mediaDir() + "/photos", test::mediaDir() + "/orientation", test::debianMediaDir()}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".jpg" || ext == ".png" || ext == ".tif" || ext == ".webp" || ext == ".bmp")
        paths.push_back(entry.path());
    }
  }
  std::sort(paths.begin(), paths.end());
  ASSERT_GE(paths.size(), 30u);
  for (const std::string& path : paths) {
    const Bytes file = readBytes(path);
    expectSameAsOpenCv(file, path);
    if (file.size() > 4096) {
      const Bytes cut(file.begin(), file.begin() + static_cast<long>(file.size() * 7 / 10));
      expectSameAsOpenCv(cut, path + " cut at 70%", file[0] == 0xFF);
    }
  }
}

}  // namespace
}  // namespace zentro
