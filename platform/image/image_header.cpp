#include "platform/image/image_header.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zentro {
namespace {

// Bounds-checked reads; every accessor returns nothing when the bytes are not
// all inside the file.
class Bytes {
 public:
  explicit Bytes(std::span<const uint8_t> data) : data_(data) {}
  size_t size() const { return data_.size(); }
  bool has(size_t pos, size_t count) const { return pos <= data_.size() && count <= data_.size() - pos; }
  std::optional<uint8_t> u8(size_t pos) const {
    if (!has(pos, 1)) return std::nullopt;
    return data_[pos];
  }
  std::optional<uint32_t> le(size_t pos, int count) const {
    if (!has(pos, static_cast<size_t>(count))) return std::nullopt;
    uint32_t v = 0;
    for (int i = count - 1; i >= 0; --i) v = (v << 8) | data_[pos + static_cast<size_t>(i)];
    return v;
  }
  std::optional<uint32_t> be(size_t pos, int count) const {
    if (!has(pos, static_cast<size_t>(count))) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 8) | data_[pos + static_cast<size_t>(i)];
    return v;
  }
  std::optional<uint64_t> le64(size_t pos) const {
    if (!has(pos, 8)) return std::nullopt;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | data_[pos + static_cast<size_t>(i)];
    return v;
  }
  std::optional<uint64_t> be64(size_t pos) const {
    if (!has(pos, 8)) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos + static_cast<size_t>(i)];
    return v;
  }
  bool matches(size_t pos, const char* text, size_t count) const {
    return has(pos, count) && std::memcmp(data_.data() + pos, text, count) == 0;
  }

 private:
  std::span<const uint8_t> data_;
};

std::optional<ImageHeader> sized(ImageFormat format, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  ImageHeader h;
  h.format = format;
  h.width = width;
  h.height = height;
  // TIFF sides reach 2^32 - 1, whose product does not fit: saturate, so the
  // pixel limit still refuses it.
  if (__builtin_mul_overflow(width, height, &h.decodePixels)) h.decodePixels = INT64_MAX;
  return h;
}

bool isJpegFrameMarker(uint8_t m) {
  // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// The whole picture's coefficient buffers as libjpeg sizes them: each
// component's blocks, rounded up to whole MCUs, 64 two-byte coefficients a
// block. The frame payload (after the length) is at `payload`.
int64_t jpegCoefficientBytes(const Bytes& b, size_t payload, int64_t width, int64_t height) {
  const int components = b.u8(payload + 5).value_or(0);
  int maxH = 1, maxV = 1;
  for (int c = 0; c < components; ++c) {
    const int factors = b.u8(payload + 6 + static_cast<size_t>(c) * 3 + 1).value_or(0x11);
    maxH = std::max(maxH, factors >> 4);
    maxV = std::max(maxV, factors & 15);
  }
  int64_t bytes = 0;
  for (int c = 0; c < components; ++c) {
    const int factors = b.u8(payload + 6 + static_cast<size_t>(c) * 3 + 1).value_or(0x11);
    const int64_t h = std::max(1, factors >> 4), v = std::max(1, factors & 15);
    const int64_t blocksWide = (width * h + maxH * 8 - 1) / (maxH * 8);
    const int64_t blocksHigh = (height * v + maxV * 8 - 1) / (maxV * 8);
    bytes += (blocksWide + h - 1) / h * h * ((blocksHigh + v - 1) / v * v) * 128;
  }
  return bytes;
}

bool isProgressiveFrameMarker(uint8_t m) { return m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE; }

// Walks the marker segments up to the first scan, as libjpeg's header reader
// does: the size from the first frame header, the EXIF block from the first
// APP1 segment that starts with "Exif\0\0".
std::optional<ImageHeader> readJpeg(const Bytes& b) {
  std::optional<ImageHeader> frame;
  size_t exifOffset = 0, exifSize = 0;
  size_t framePayload = 0;
  bool progressive = false;
  size_t pos = 2;
  while (true) {
    // Bytes that are not a marker are skipped like libjpeg does (it warns
    // about "extraneous bytes"); fill bytes 0xFF before a marker too.
    while (b.has(pos, 1) && *b.u8(pos) != 0xFF) ++pos;
    while (b.has(pos, 1) && *b.u8(pos) == 0xFF) ++pos;
    auto marker = b.u8(pos++);
    if (!marker) return std::nullopt;
    uint8_t m = *marker;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;  // no length field
    if (m == 0xD9) return std::nullopt;                   // end of image, no scan
    auto length = b.be(pos, 2);
    if (!length || *length < 2 || !b.has(pos, *length)) return std::nullopt;
    size_t payload = pos + 2, payloadSize = *length - 2;
    if (m == 0xDA) {  // start of scan: the header is complete
      // A first scan with fewer components than the frame: more scans follow,
      // and libjpeg buffers the whole picture's coefficients as for a
      // progressive file.
      if (frame && (progressive || b.u8(payload).value_or(0) < b.u8(framePayload + 5).value_or(0)))
        frame->coefficientBytes = jpegCoefficientBytes(b, framePayload, frame->width, frame->height);
      break;
    }
    if (isJpegFrameMarker(m) && !frame) {
      if (payloadSize < 6) return std::nullopt;
      frame = sized(ImageFormat::kJpeg, *b.be(payload + 3, 2), *b.be(payload + 1, 2));
      if (!frame) return std::nullopt;  // height 0 (DNL) is not supported by libjpeg either
      framePayload = payload;
      progressive = isProgressiveFrameMarker(m);
    } else if (m == 0xE1 && exifSize == 0 && payloadSize > 6 && b.matches(payload, "Exif\0\0", 6)) {
      exifOffset = payload + 6;
      exifSize = payloadSize - 6;
    }
    pos += *length;
  }
  if (frame) {
    frame->exifOffset = exifOffset;
    frame->exifSize = exifSize;
  }
  return frame;
}

std::optional<ImageHeader> readPng(const Bytes& b) {
  // Signature, then the IHDR chunk: length 13, "IHDR", width, height (BE).
  if (b.be(8, 4) != 13u || !b.matches(12, "IHDR", 4)) return std::nullopt;
  auto w = b.be(16, 4), h = b.be(20, 4);
  if (!w || !h || *w > 0x7FFFFFFFu || *h > 0x7FFFFFFFu) return std::nullopt;
  return sized(ImageFormat::kPng, *w, *h);
}

std::optional<ImageHeader> readWebp(const Bytes& b) {
  // "RIFF" size "WEBP", then the first chunk decides: VP8X (extended, canvas
  // size), VP8 (lossy key frame) or VP8L (lossless).
  auto chunkSize = b.le(16, 4);
  if (!chunkSize) return std::nullopt;
  const size_t payload = 20;
  if (!b.has(payload, std::min<size_t>(*chunkSize, 10))) return std::nullopt;
  if (b.matches(12, "VP8X", 4)) {
    if (*chunkSize < 10) return std::nullopt;
    return sized(ImageFormat::kWebp, int64_t{*b.le(payload + 4, 3)} + 1, int64_t{*b.le(payload + 7, 3)} + 1);
  }
  if (b.matches(12, "VP8 ", 4)) {
    if (*chunkSize < 10 || (*b.u8(payload) & 1) != 0) return std::nullopt;  // must be a key frame
    if (*b.u8(payload + 3) != 0x9D || *b.u8(payload + 4) != 0x01 || *b.u8(payload + 5) != 0x2A) return std::nullopt;
    return sized(ImageFormat::kWebp, *b.le(payload + 6, 2) & 0x3FFF, *b.le(payload + 8, 2) & 0x3FFF);
  }
  if (b.matches(12, "VP8L", 4)) {
    if (*chunkSize < 5 || *b.u8(payload) != 0x2F) return std::nullopt;
    uint32_t bits = *b.le(payload + 1, 4);
    return sized(ImageFormat::kWebp, int64_t{bits & 0x3FFF} + 1, int64_t{(bits >> 14) & 0x3FFF} + 1);
  }
  return std::nullopt;
}

// The first IFD's ImageWidth (256) and ImageLength (257), classic TIFF and
// BigTIFF, both byte orders.
std::optional<ImageHeader> readTiff(const Bytes& b) {
  const bool little = b.matches(0, "II", 2);
  auto u16 = [&](size_t p) { return little ? b.le(p, 2) : b.be(p, 2); };
  auto u32 = [&](size_t p) { return little ? b.le(p, 4) : b.be(p, 4); };
  auto u64 = [&](size_t p) { return little ? b.le64(p) : b.be64(p); };
  auto version = u16(2);
  if (!version) return std::nullopt;
  const bool big = *version == 43;
  uint64_t ifd = 0, count = 0;
  size_t entrySize = 12, valueAt = 8, first = 0;
  if (big) {
    if (u16(4) != 8u || u16(6) != 0u || !u64(8)) return std::nullopt;
    ifd = *u64(8);
    if (ifd > b.size() || !u64(ifd)) return std::nullopt;
    count = *u64(ifd);
    entrySize = 20;
    valueAt = 12;
    first = ifd + 8;
  } else {
    if (!u32(4)) return std::nullopt;
    ifd = *u32(4);
    if (ifd > b.size() || !u16(ifd)) return std::nullopt;
    count = *u16(ifd);
    first = ifd + 2;
  }
  std::optional<int64_t> width, height;
  for (uint64_t i = 0; i < count; ++i) {
    if (i > b.size() / entrySize) break;
    size_t e = first + static_cast<size_t>(i) * entrySize;
    if (!b.has(e, entrySize)) break;
    uint32_t tag = *u16(e), type = *u16(e + 2);
    if (tag != 256 && tag != 257) continue;
    std::optional<int64_t> value;
    if (type == 3) value = *u16(e + valueAt);                   // SHORT
    if (type == 4) value = *u32(e + valueAt);                   // LONG
    if (type == 16 && big && *u64(e + valueAt) <= 0x7FFFFFFFu)  // LONG8
      value = static_cast<int64_t>(*u64(e + valueAt));
    if (!value) return std::nullopt;
    std::optional<int64_t>& slot = tag == 256 ? width : height;
    if (!slot) slot = value;  // libtiff too keeps the first of duplicated tags
  }
  if (!width || !height) return std::nullopt;
  return sized(ImageFormat::kTiff, *width, *height);
}

std::optional<ImageHeader> readBmp(const Bytes& b) {
  auto dibSize = b.le(14, 4);
  if (!dibSize) return std::nullopt;
  if (*dibSize == 12) {  // OS/2 BITMAPCOREHEADER: unsigned 16-bit sizes
    auto w = b.le(18, 2), h = b.le(20, 2);
    if (!w || !h) return std::nullopt;
    return sized(ImageFormat::kBmp, *w, *h);
  }
  if (*dibSize < 40) return std::nullopt;
  auto w = b.le(18, 4), h = b.le(22, 4);
  if (!w || !h) return std::nullopt;
  int64_t width = static_cast<int32_t>(*w), height = static_cast<int32_t>(*h);
  if (height < 0) height = -height;  // top-down rows
  return sized(ImageFormat::kBmp, width, height);
}

// The logical screen and the first image descriptor, skipping the global
// colour table and any extension blocks before it.
std::optional<ImageHeader> readGif(const Bytes& b) {
  auto screenW = b.le(6, 2), screenH = b.le(8, 2);
  auto flags = b.u8(10);
  if (!screenW || !screenH || !flags) return std::nullopt;
  size_t pos = 13;
  if (*flags & 0x80) pos += size_t{3} << ((*flags & 7) + 1);
  while (true) {
    auto block = b.u8(pos++);
    if (!block) return std::nullopt;
    if (*block == 0x21) {  // extension: label, then sub-blocks up to a 0 size
      ++pos;
      while (true) {
        auto n = b.u8(pos++);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        pos += *n;
      }
      continue;
    }
    if (*block != 0x2C) return std::nullopt;  // trailer or garbage before any image
    auto left = b.le(pos, 2), top = b.le(pos + 2, 2), w = b.le(pos + 4, 2), h = b.le(pos + 6, 2);
    if (!left || !top || !w || !h || *w == 0 || *h == 0) return std::nullopt;
    // As browsers do: a first image larger than the screen (or a zero screen)
    // makes the screen the image's size.
    int64_t cw = *screenW, ch = *screenH;
    if (cw < *w || ch < *h) {
      cw = *w;
      ch = *h;
    }
    auto header = sized(ImageFormat::kGif, cw, ch);
    if (header) header->decodePixels = std::max<int64_t>(cw * ch, int64_t{*w} * *h);
    return header;
  }
}

bool isHeifBrand(const Bytes& b, size_t pos) {
  static constexpr std::array<const char*, 12> kBrands = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                                          "mif1", "mif2", "msf1", "avif", "avis", "avio"};
  return std::any_of(kBrands.begin(), kBrands.end(), [&](const char* brand) { return b.matches(pos, brand, 4); });
}

}  // namespace

std::optional<ImageFormat> sniffImageFormat(std::span<const uint8_t> head) {
  Bytes b(head);
  if (b.matches(0, "\xFF\xD8\xFF", 3)) return ImageFormat::kJpeg;
  if (b.matches(0, "\x89PNG\r\n\x1A\n", 8)) return ImageFormat::kPng;
  if (b.matches(0, "RIFF", 4) && b.matches(8, "WEBP", 4)) return ImageFormat::kWebp;
  if (b.matches(0, "II*\0", 4) || b.matches(0, "MM\0*", 4) || b.matches(0, "II+\0", 4) || b.matches(0, "MM\0+", 4))
    return ImageFormat::kTiff;
  if (b.matches(0, "BM", 2) && b.has(0, 18)) return ImageFormat::kBmp;
  if (b.matches(0, "GIF87a", 6) || b.matches(0, "GIF89a", 6)) return ImageFormat::kGif;
  if (b.matches(4, "ftyp", 4)) {
    // Box size, "ftyp", major brand, minor version, compatible brands.
    auto boxSize = b.be(0, 4);
    if (!boxSize || *boxSize < 16) return std::nullopt;
    if (isHeifBrand(b, 8)) return ImageFormat::kHeif;
    size_t end = std::min<size_t>(*boxSize, head.size());
    for (size_t pos = 16; pos + 4 <= end; pos += 4)
      if (isHeifBrand(b, pos)) return ImageFormat::kHeif;
  }
  return std::nullopt;
}

std::optional<ImageHeader> readImageHeader(std::span<const uint8_t> file) {
  auto format = sniffImageFormat(file.first(std::min(file.size(), kImageMagicBytes)));
  if (!format) return std::nullopt;
  Bytes b(file);
  switch (*format) {
    case ImageFormat::kJpeg: return readJpeg(b);
    case ImageFormat::kPng: return readPng(b);
    case ImageFormat::kWebp: return readWebp(b);
    case ImageFormat::kTiff: return readTiff(b);
    case ImageFormat::kBmp: return readBmp(b);
    case ImageFormat::kGif: return readGif(b);
    case ImageFormat::kHeif: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zentro
