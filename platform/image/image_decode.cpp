// decodeImageFile: opens the file, picks the decoder from the magic bytes,
// enforces the pixel limit from the file's own header, then turns the stored
// picture upright. Standard error is silenced around everything libraries do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/image/exif.h"
#include "platform/image/image.h"
#include "platform/image/image_codecs.h"
#include "platform/image/image_header.h"
#include "platform/image/image_orientation.h"
#include "platform/os/posix_handles.h"

namespace zentro {
namespace {

// Files that are read whole: no supported image of kMaxImagePixels needs more
// (uncompressed 16-bit RGBA TIFF of 1e8 pixels is 800 MB). GIF is read as a
// stream and has no such limit.
constexpr int64_t kMaxImageFileBytes = int64_t{1} << 30;
// BMP and TIFF: the first bytes searched for the header before the file is
// read whole.
constexpr size_t kEarlyHeaderBytes = 64 * 1024;
// GIF: the first bytes read to find the first image's descriptor; grown
// fourfold while the descriptor lies further in.
constexpr size_t kGifFirstPrefix = 64 * 1024;

// A JPEG or GIF cut short is decoded to its full claimed size (the missing
// rows grey or the background colour), so the claim is checked against the
// file's bytes first: pixels per file byte above what a complete picture of
// that format can reach means the file cannot hold the picture its header
// claims. A Huffman-coded JPEG spends at least one bit on every 8x8 block (512
// pixels a byte); GIF's LZW at most some 2730 pixels per byte of a frame that
// covers its screen. Both limits leave twice that as slack.
constexpr int64_t kMaxJpegPixelsPerByte = 1024;
constexpr int64_t kMaxGifPixelsPerByte = 8192;

bool claimFitsData(const ImageHeader& header, uint64_t fileBytes) {
  const int64_t bytes = static_cast<int64_t>(std::min<uint64_t>(fileBytes, uint64_t{1} << 40));
  if (header.format == ImageFormat::kJpeg) return header.decodePixels <= kMaxJpegPixelsPerByte * bytes;
  if (header.format == ImageFormat::kGif) return header.decodePixels <= kMaxGifPixelsPerByte * bytes;
  return true;  // the other decoders write only the rows the data gives
}

// Up to size bytes from offset; fewer at the end of the file or on an error.
size_t readAt(int fd, uint64_t offset, uint8_t* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The first `size` bytes of the file (fewer when it is shorter).
std::vector<uint8_t> readPrefix(int fd, size_t size) {
  std::vector<uint8_t> bytes(size);
  bytes.resize(readAt(fd, 0, bytes.data(), bytes.size()));
  return bytes;
}

struct OpenImage {
  UniqueFd fd;
  uint64_t size = 0;
  ImageFormat format = ImageFormat::kJpeg;
};

// A regular, non-empty file that starts like a supported image; only its
// first bytes are read.
std::optional<ImageFormat> openImage(const std::string& path, OpenImage& image) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  image.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!image.fd.valid()) return std::nullopt;
  const int fd = image.fd.get();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  image.size = static_cast<uint64_t>(st.st_size);
  uint8_t head[kImageMagicBytes];
  std::optional<ImageFormat> format =
      sniffImageFormat(std::span<const uint8_t>(head, readAt(fd, 0, head, sizeof head)));
  if (format) image.format = *format;
  return format;
}

int64_t rgbBytes(int64_t width, int64_t height) { return width * height * 3; }

// Tells beforeDecode, when set, what the decode will hold.
void claimDecode(const BeforeDecode* beforeDecode, int64_t width, int64_t height, int64_t peakBytes) {
  if (beforeDecode && *beforeDecode)
    (*beforeDecode)(DecodeClaim{static_cast<int>(width), static_cast<int>(height), peakBytes});
}

// GIF: the header from a prefix of the file, then giflib reads the records up
// to the first image straight from the file; later frames are never read.
std::optional<Image> decodeGif(const OpenImage& file, const BeforeDecode* beforeDecode) {
  std::optional<ImageHeader> header;
  for (size_t prefix = kGifFirstPrefix;; prefix *= 4) {
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(prefix, file.size));
    const std::vector<uint8_t> bytes = readPrefix(file.fd.get(), wanted);
    header = readImageHeader(bytes);
    if (header || bytes.size() < wanted || wanted == file.size) break;  // found, or the whole file tried
  }
  if (!header || header->decodePixels > kMaxImagePixels || !claimFitsData(*header, file.size)) return std::nullopt;
  // The picture and giflib's one line of indices.
  claimDecode(beforeDecode, header->width, header->height, rgbBytes(header->width, header->height));
  const int fd = file.fd.get();
  return decodeGifFirstFrame([fd](uint64_t offset, uint8_t* out, size_t n) { return readAt(fd, offset, out, n); },
                             *header);
}

// The full picture at level 0.
std::optional<ScaledImage> fullScale(std::optional<Image> image) {
  if (!image) return std::nullopt;
  ScaledImage scaled;
  scaled.fullWidth = image->width;
  scaled.fullHeight = image->height;
  scaled.image = std::move(*image);
  return scaled;
}

// Upright size of a stored picture w x h under an EXIF orientation.
bool turnsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The stored pixel shown at upright (x, y) of a picture stored w x h (see
// applyExifOrientation).
void storedPixelOf(int orientation, int w, int h, int x, int y, int& sx, int& sy) {
  switch (orientation) {
    case 2: sx = w - 1 - x, sy = y; return;
    case 3: sx = w - 1 - x, sy = h - 1 - y; return;
    case 4: sx = x, sy = h - 1 - y; return;
    case 5: sx = y, sy = x; return;
    case 6: sx = y, sy = h - 1 - x; return;
    case 7: sx = w - 1 - y, sy = h - 1 - x; return;
    case 8: sx = w - 1 - y, sy = x; return;
    default: sx = x, sy = y; return;
  }
}

int sideAtLevel(int64_t full, int level) { return int((full + (int64_t{1} << level) - 1) >> level); }

}  // namespace

struct JpegRegionSource {
  std::vector<uint8_t> file;
  ImageHeader header;
  int orientation = 1;
};

namespace {

// What a still picture's decoder holds beside the picture and the file, in
// bytes per pixel: lossless WebP decodes through an ARGB copy of the whole
// picture; libheif gives its own RGB picture, decoded from planes of up to
// three bytes a pixel. The row decoders (PNG, BMP, TIFF) hold a row or a
// strip.
int64_t decoderBytesPerPixel(ImageFormat format) {
  if (format == ImageFormat::kWebp) return 4;
  if (format == ImageFormat::kHeif) return 6;
  return 0;
}

std::optional<ScaledImage> decodeScaled(const std::string& path, const std::function<int(int, int)>* chooseLevel,
                                        const BeforeDecode* beforeDecode) {
  OpenImage file;
  std::optional<ImageFormat> format = openImage(path, file);
  if (!format) return std::nullopt;
  if (*format == ImageFormat::kGif) return fullScale(decodeGif(file, beforeDecode));

  // Only as far as the picture's data reaches: padding after it is not read.
  // Formats read whole are refused above the limit before any read.
  const bool boundedByData = *format == ImageFormat::kJpeg || *format == ImageFormat::kPng ||
                             *format == ImageFormat::kWebp;
  if (!boundedByData && file.size > static_cast<uint64_t>(kMaxImageFileBytes)) return std::nullopt;
  const int fd = file.fd.get();
  // BMP and TIFF are read whole: their claim is made from a header found in
  // the file's first bytes, before the file is read, so that a caller
  // waiting on it does not hold the file meanwhile (a TIFF whose directory
  // lies further in is claimed once read).
  bool claimed = false;
  if (*format == ImageFormat::kBmp || *format == ImageFormat::kTiff) {
    const std::optional<ImageHeader> early = readImageHeader(readPrefix(fd, kEarlyHeaderBytes));
    if (early && early->decodePixels <= kMaxImagePixels) {
      claimDecode(beforeDecode, early->width, early->height,
                  static_cast<int64_t>(file.size) + rgbBytes(early->width, early->height));
      claimed = true;
    }
  }
  std::vector<uint8_t> bytes =
      readImageBytes([fd](uint64_t offset, uint8_t* out, size_t n) { return readAt(fd, offset, out, n); },
                     std::min<uint64_t>(file.size, static_cast<uint64_t>(kMaxImageFileBytes) + 1), *format);
  if (bytes.size() > static_cast<uint64_t>(kMaxImageFileBytes)) return std::nullopt;
  const std::span<const uint8_t> all(bytes);
  if (*format == ImageFormat::kHeif) {
    const int64_t fileBytes = static_cast<int64_t>(all.size());
    return fullScale(decodeHeifPrimary(all, kMaxImagePixels, [&](int width, int height) {
      claimDecode(beforeDecode, width, height,
                  fileBytes + (rgbBytes(width, height) + int64_t{width} * height * decoderBytesPerPixel(*format)));
    }));
  }

  std::optional<ImageHeader> header = readImageHeader(all);
  if (!header || header->decodePixels > kMaxImagePixels || !claimFitsData(*header, all.size())) return std::nullopt;
  int orientation = 1;
  std::optional<Image> image;
  switch (header->format) {
    case ImageFormat::kJpeg: {
      orientation = exifOrientation(exifBlockOf(all, *header));
      const bool turned = turnsSides(orientation);
      const int uprightWidth = static_cast<int>(turned ? header->height : header->width);
      const int uprightHeight = static_cast<int>(turned ? header->width : header->height);
      const int level = chooseLevel ? std::clamp((*chooseLevel)(uprightWidth, uprightHeight), 0, kMaxJpegScaleLevel)
                                    : 0;
      // While decoding: the file, the picture and any whole-picture
      // coefficients; then, once the file is freed (at full scale) or kept
      // (reduced), the picture and its turned copy.
      const int64_t picture = rgbBytes(sideAtLevel(uprightWidth, level), sideAtLevel(uprightHeight, level));
      const int64_t fileBytes = static_cast<int64_t>(all.size());
      claimDecode(beforeDecode, sideAtLevel(uprightWidth, level), sideAtLevel(uprightHeight, level),
                  std::max(fileBytes + picture + header->coefficientBytes,
                           (level > 0 ? fileBytes : 0) + (orientation == 1 ? 1 : 2) * picture));
      if (level == 0) {
        image = decodeJpeg(all, *header);
        break;
      }
      image = decodeJpegScaled(all, *header, level);
      if (!image || image->width != sideAtLevel(header->width, level) ||
          image->height != sideAtLevel(header->height, level)) {
        return std::nullopt;
      }
      applyExifOrientation(*image, orientation);
      ScaledImage scaled;
      scaled.image = std::move(*image);
      scaled.level = level;
      scaled.fullWidth = uprightWidth;
      scaled.fullHeight = uprightHeight;
      auto source = std::make_shared<JpegRegionSource>();
      source->file = std::move(bytes);
      source->header = *header;
      source->orientation = orientation;
      scaled.source = std::move(source);
      return scaled;
    }
    case ImageFormat::kWebp:
      orientation = webpExifOrientation(all);
      claimDecode(beforeDecode, turnsSides(orientation) ? header->height : header->width,
                  turnsSides(orientation) ? header->width : header->height,
                  std::max(static_cast<int64_t>(all.size()) + rgbBytes(header->width, header->height) +
                               header->width * header->height * decoderBytesPerPixel(*format),
                           (orientation == 1 ? 1 : 2) * rgbBytes(header->width, header->height)));
      image = isAnimatedWebp(all) ? decodeAnimatedWebpFirstFrame(all, *header) : decodeWebpStill(all, *header);
      break;
    case ImageFormat::kPng:
    case ImageFormat::kTiff:
    case ImageFormat::kBmp:
      if (!claimed)
        claimDecode(beforeDecode, header->width, header->height,
                    static_cast<int64_t>(all.size()) + rgbBytes(header->width, header->height));
      image = header->format == ImageFormat::kPng    ? decodePng(all, *header)
              : header->format == ImageFormat::kTiff ? decodeTiff(all, *header)
                                                     : decodeBmp(all, *header);
      break;
    default:  // GIF and HEIF were decoded above
      break;
  }
  if (!image) return std::nullopt;
  // The file bytes are no longer needed: free them before a turn needs a
  // second image-sized buffer.
  std::vector<uint8_t>().swap(bytes);
  applyExifOrientation(*image, orientation);
  return fullScale(std::move(image));
}

std::optional<Image> decodeRegion(const ScaledImage& image, int level, int left, int top, int width, int height) {
  if (!image.source || level < 0 || level >= image.level || width <= 0 || height <= 0 || left < 0 || top < 0) {
    return std::nullopt;
  }
  const JpegRegionSource& source = *image.source;
  const int storedWidth = sideAtLevel(source.header.width, level);
  const int storedHeight = sideAtLevel(source.header.height, level);
  const bool turned = turnsSides(source.orientation);
  const int uprightWidth = turned ? storedHeight : storedWidth;
  const int uprightHeight = turned ? storedWidth : storedHeight;
  if (int64_t{left} + width > uprightWidth || int64_t{top} + height > uprightHeight) return std::nullopt;
  // The stored rectangle that the two opposite corners map to; the turn then
  // brings it upright as the requested rectangle.
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  storedPixelOf(source.orientation, storedWidth, storedHeight, left, top, x0, y0);
  storedPixelOf(source.orientation, storedWidth, storedHeight, left + width - 1, top + height - 1, x1, y1);
  const JpegRegion region{std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0) + 1, std::abs(y1 - y0) + 1};
  std::optional<Image> part = decodeJpegScaled(source.file, source.header, level, region);
  if (!part) return std::nullopt;
  applyExifOrientation(*part, source.orientation);
  if (part->width != width || part->height != height) return std::nullopt;
  return part;
}

}  // namespace

std::optional<Image> decodeImageFile(const std::string& path) {
  const StderrSilence silence;
  try {
    std::optional<ScaledImage> scaled = decodeScaled(path, nullptr, nullptr);
    if (!scaled) return std::nullopt;
    return std::move(scaled->image);
  } catch (...) {  // std::bad_alloc and anything a library lets through
    return std::nullopt;
  }
}

}  // namespace zentro

namespace zentro {

std::optional<ScaledImage> decodeImageFileScaled(const std::string& path,
                                                 const std::function<int(int width, int height)>& chooseLevel,
                                                 const BeforeDecode& beforeDecode) {
  const StderrSilence silence;
  try {
    return decodeScaled(path, &chooseLevel, &beforeDecode);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Image> decodeScaledRegion(const ScaledImage& image, int level, int left, int top, int width, int height) {
  const StderrSilence silence;
  try {
    return decodeRegion(image, level, left, top, width, height);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zentro
