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

// GIF: the header from a prefix of the file, then giflib reads the records up
// to the first image straight from the file; later frames are never read.
std::optional<Image> decodeGif(const OpenImage& file) {
  std::optional<ImageHeader> header;
  for (size_t prefix = kGifFirstPrefix;; prefix *= 4) {
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(prefix, file.size));
    const std::vector<uint8_t> bytes = readPrefix(file.fd.get(), wanted);
    header = readImageHeader(bytes);
    if (header || bytes.size() < wanted || wanted == file.size) break;  // found, or the whole file tried
  }
  if (!header || header->decodePixels > kMaxImagePixels || !claimFitsData(*header, file.size)) return std::nullopt;
  const int fd = file.fd.get();
  return decodeGifFirstFrame([fd](uint64_t offset, uint8_t* out, size_t n) { return readAt(fd, offset, out, n); },
                             *header);
}

std::optional<Image> decode(const std::string& path) {
  OpenImage file;
  std::optional<ImageFormat> format = openImage(path, file);
  if (!format) return std::nullopt;
  if (*format == ImageFormat::kGif) return decodeGif(file);

  if (file.size > static_cast<uint64_t>(kMaxImageFileBytes)) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(file.size));
  bytes.resize(readAt(file.fd.get(), 0, bytes.data(), bytes.size()));  // the file may have shrunk
  const std::span<const uint8_t> all(bytes);
  if (*format == ImageFormat::kHeif) return decodeHeifPrimary(all, kMaxImagePixels);

  std::optional<ImageHeader> header = readImageHeader(all);
  if (!header || header->decodePixels > kMaxImagePixels || !claimFitsData(*header, all.size())) return std::nullopt;
  int orientation = 1;
  std::optional<Image> image;
  switch (header->format) {
    case ImageFormat::kJpeg:
      orientation = exifOrientation(exifBlockOf(all, *header));
      image = decodeJpeg(all, *header);
      break;
    case ImageFormat::kWebp:
      orientation = webpExifOrientation(all);
      image = isAnimatedWebp(all) ? decodeAnimatedWebpFirstFrame(all, *header) : decodeWebpStill(all, *header);
      break;
    case ImageFormat::kPng:
      image = decodePng(all, *header);
      break;
    case ImageFormat::kTiff:
      image = decodeTiff(all, *header);
      break;
    case ImageFormat::kBmp:
      image = decodeBmp(all, *header);
      break;
    default:  // GIF and HEIF were decoded above
      break;
  }
  if (!image) return std::nullopt;
  // The file bytes are no longer needed: free them before a turn needs a
  // second image-sized buffer.
  std::vector<uint8_t>().swap(bytes);
  applyExifOrientation(*image, orientation);
  return image;
}

}  // namespace

std::optional<Image> decodeImageFile(const std::string& path) {
  const StderrSilence silence;
  try {
    return decode(path);
  } catch (...) {  // std::bad_alloc and anything a library lets through
    return std::nullopt;
  }
}

}  // namespace zentro
