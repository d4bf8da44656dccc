// How much of an image file its decoder can use, from the format's own
// structure: JPEG markers, PNG chunks, the WebP RIFF size. The file is read
// in growing pieces and only as far as the structure reaches.
#include <algorithm>
#include <cstring>

#include "platform/image/image_codecs.h"

namespace zentro {
namespace {

// The file's bytes read so far, grown on demand.
class GrowingRead {
 public:
  GrowingRead(const ReadAt& read, uint64_t fileSize) : read_(read), fileSize_(fileSize) {}
  // True when the first n bytes are there (fewer only at the file's end).
  bool ensure(uint64_t n) {
    while (bytes_.size() < n && bytes_.size() < fileSize_) {
      const size_t piece = static_cast<size_t>(
          std::min<uint64_t>(std::max<uint64_t>(n - bytes_.size(), nextPiece_), fileSize_ - bytes_.size()));
      const size_t at = bytes_.size();
      bytes_.resize(at + piece);
      const size_t got = read_(at, bytes_.data() + at, piece);
      bytes_.resize(at + got);
      if (got < piece) fileSize_ = bytes_.size();  // shorter than it said
      nextPiece_ = std::min<uint64_t>(nextPiece_ * 2, kMaxPiece);
    }
    return bytes_.size() >= n;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint8_t at(uint64_t i) const { return bytes_[static_cast<size_t>(i)]; }
  // Everything up to end, or the whole file when end is unknown (0).
  std::vector<uint8_t> take(uint64_t end) {
    if (end == 0) end = fileSize_;
    ensure(end);
    bytes_.resize(static_cast<size_t>(std::min<uint64_t>(end, bytes_.size())));
    bytes_.shrink_to_fit();
    return std::move(bytes_);
  }

 private:
  static constexpr uint64_t kMaxPiece = uint64_t{4} << 20;
  const ReadAt& read_;
  uint64_t fileSize_;
  uint64_t nextPiece_ = 256 * 1024;
  std::vector<uint8_t> bytes_;
};

uint32_t bigEndian32(const GrowingRead& f, uint64_t i) {
  return static_cast<uint32_t>(f.at(i)) << 24 | static_cast<uint32_t>(f.at(i + 1)) << 16 |
         static_cast<uint32_t>(f.at(i + 2)) << 8 | f.at(i + 3);
}

// After SOI: segments by their lengths, the entropy-coded data after each
// SOS scanned for the next marker, up to EOI. 0 when the file breaks off.
uint64_t jpegEnd(GrowingRead& f) {
  uint64_t pos = 2;
  for (;;) {
    if (!f.ensure(pos + 2)) return 0;
    if (f.at(pos) != 0xFF) return 0;
    const uint8_t marker = f.at(pos + 1);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD9) return pos + 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (!f.ensure(pos + 4)) return 0;
    pos += 2 + (static_cast<uint64_t>(f.at(pos + 2)) << 8 | f.at(pos + 3));
    if (marker != 0xDA) continue;
    // Entropy-coded data: a marker is 0xFF followed by anything but a
    // stuffed zero or a restart marker.
    for (;;) {
      if (!f.ensure(pos + 2)) return 0;
      const std::vector<uint8_t>& b = f.bytes();
      const void* ff = std::memchr(b.data() + pos, 0xFF, b.size() - static_cast<size_t>(pos) - 1);
      if (!ff) {
        pos = b.size() - 1;
        continue;
      }
      pos = static_cast<uint64_t>(static_cast<const uint8_t*>(ff) - b.data());
      const uint8_t next = b[static_cast<size_t>(pos) + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
        pos += next == 0xFF ? 1 : 2;
        continue;
      }
      break;  // the marker after the scan
    }
  }
}

// After the signature: chunks (length, type, data, CRC) up to IEND.
uint64_t pngEnd(GrowingRead& f) {
  uint64_t pos = 8;
  for (;;) {
    if (!f.ensure(pos + 8)) return 0;
    const uint64_t length = bigEndian32(f, pos);
    const bool last = std::memcmp(f.bytes().data() + pos + 4, "IEND", 4) == 0;
    pos += 12 + length;
    if (last) return pos;
  }
}

// The RIFF chunk: its size field (little-endian) after "RIFF", padded even.
uint64_t webpEnd(GrowingRead& f) {
  if (!f.ensure(12)) return 0;
  const uint64_t size = static_cast<uint64_t>(f.at(4)) | static_cast<uint64_t>(f.at(5)) << 8 |
                        static_cast<uint64_t>(f.at(6)) << 16 | static_cast<uint64_t>(f.at(7)) << 24;
  return 8 + size + (size & 1);
}

}  // namespace

std::vector<uint8_t> readImageBytes(const ReadAt& read, uint64_t fileSize, ImageFormat format) {
  GrowingRead f(read, fileSize);
  uint64_t end = 0;
  if (format == ImageFormat::kJpeg) end = jpegEnd(f);
  if (format == ImageFormat::kPng) end = pngEnd(f);
  if (format == ImageFormat::kWebp) end = webpEnd(f);
  return f.take(end);
}

}  // namespace zentro
