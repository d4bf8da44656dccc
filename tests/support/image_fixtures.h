// Test support: hand-made image bytes (a byte writer, minimal headers of each
// format, an EXIF block), a deterministic RGB test picture, and whole-file
// reads and writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image/image.h"

namespace zentro::test {

using Bytes = std::vector<uint8_t>;

inline Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A deterministic test picture: gradients plus a bright block near the top
// left, so turns and mirrors all give different pictures.
inline Image testPicture(int w, int h) {
  Image image{w, h, Bytes(static_cast<size_t>(w) * static_cast<size_t>(h) * 3)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = image.rgb.data() + (static_cast<size_t>(y) * w + x) * 3;
      bool block = x < w / 3 && y < h / 4;
      p[0] = block ? 250 : static_cast<uint8_t>(x * 200 / std::max(1, w - 1));
      p[1] = block ? 240 : static_cast<uint8_t>(y * 200 / std::max(1, h - 1));
      p[2] = static_cast<uint8_t>((x + y) * 3 % 256);
    }
  }
  return image;
}

// Big- or little-endian byte writer for hand-made headers.
struct Writer {
  Bytes bytes;
  bool little = true;
  Writer& raw(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Writer& u8(uint32_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Writer& un(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * (little ? i : n - 1 - i))));
    return *this;
  }
  Writer& u16(uint32_t v) { return un(v, 2); }
  Writer& u24(uint32_t v) { return un(v, 3); }
  Writer& u32(uint32_t v) { return un(v, 4); }
  Writer& u64(uint64_t v) { return un(v, 8); }
  Writer& zeros(size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
};

// A TIFF structure whose IFD0 has one Orientation entry (type, count, value).
inline Bytes exifBlock(bool little, uint32_t type, uint32_t count, uint32_t value) {
  Writer w{{}, little};
  w.raw(little ? "II" : "MM").u16(42).u32(8);
  w.u16(2);                             // two entries
  w.u16(0x010F).u16(2).u32(4).u32(38);  // Make, ASCII, stored after the IFD
  w.u16(0x0112).u16(type).u32(count).u16(value).u16(0);
  w.u32(0);  // no next IFD
  w.raw("Cam");
  w.u8(0);
  return w.bytes;
}

// Minimal headers: just enough bytes for the header reader of each format.

inline Bytes pngHeader(uint32_t w, uint32_t h) {
  Writer b{{}, false};
  b.raw("\x89PNG\r\n\x1A\n").u32(13).raw("IHDR").u32(w).u32(h).u8(8).u8(2).u8(0).u8(0).u8(0).u32(0);
  return b.bytes;
}

inline Bytes jpegHeader(uint32_t w, uint32_t h, bool withExif, uint8_t sof = 0xC0) {
  Writer b{{}, false};
  b.u8(0xFF).u8(0xD8);
  b.u8(0xFF).u8(0xE0).u16(16).raw("JFIF").u8(0).u16(0x0101).u8(0).u16(1).u16(1).u8(0).u8(0);
  if (withExif) {
    Bytes tiff = exifBlock(true, 3, 1, 6);
    b.u8(0xFF).u8(0xE1).u16(static_cast<uint32_t>(2 + 6 + tiff.size())).raw(std::string_view("Exif\0\0", 6));
    b.bytes.insert(b.bytes.end(), tiff.begin(), tiff.end());
  }
  b.u8(0xFF).u8(0xFF);  // a fill byte before the frame marker
  b.u8(0xFF).u8(sof).u16(17).u8(8).u16(h).u16(w).u8(3);
  for (int c = 1; c <= 3; ++c) b.u8(c).u8(0x11).u8(0);
  b.u8(0xFF).u8(0xDA).u16(12).u8(3).zeros(9);
  return b.bytes;
}

inline Bytes gifHeader(uint32_t sw, uint32_t sh, uint32_t left, uint32_t top, uint32_t w, uint32_t h) {
  Writer b{{}, true};
  b.raw("GIF89a").u16(sw).u16(sh).u8(0x80).u8(0).u8(0);  // global table of 2 colours
  b.zeros(6);
  b.u8(0x21).u8(0xF9).u8(4).u8(1).u16(0).u8(0).u8(0);  // graphic control
  b.u8(0x21).u8(0xFE).u8(3).raw("abc").u8(0);          // comment
  b.u8(0x2C).u16(left).u16(top).u16(w).u16(h).u8(0);
  b.u8(2).u8(0);
  return b.bytes;
}

inline Bytes bmpHeader(int32_t w, int32_t h, uint32_t dibSize = 40) {
  Writer b{{}, true};
  b.raw("BM").u32(0).u32(0).u32(54).u32(dibSize);
  if (dibSize == 12) {
    b.u16(static_cast<uint32_t>(w)).u16(static_cast<uint32_t>(h)).u16(1).u16(24);
  } else {
    b.u32(static_cast<uint32_t>(w)).u32(static_cast<uint32_t>(h)).u16(1).u16(24).zeros(dibSize - 16);
  }
  return b.bytes;
}

// A whole BMP: header of 40 bytes, the given palette or bit fields, and the
// pixel data (rows as the format stores them: bottom up, padded to 4 bytes).
inline Bytes bmpFile(int w, int h, int bits, uint32_t compression, const Bytes& extra, const Bytes& data) {
  const uint32_t offset = static_cast<uint32_t>(54 + extra.size());
  Writer b{{}, true};
  b.raw("BM").u32(static_cast<uint32_t>(offset + data.size())).u32(0).u32(offset).u32(40);
  b.u32(static_cast<uint32_t>(w))
      .u32(static_cast<uint32_t>(h))
      .u16(1)
      .u16(static_cast<uint32_t>(bits))
      .u32(compression)
      .u32(static_cast<uint32_t>(data.size()));
  b.u32(2835).u32(2835).u32(bits <= 8 ? static_cast<uint32_t>(extra.size() / 4) : 0).u32(0);
  b.bytes.insert(b.bytes.end(), extra.begin(), extra.end());
  b.bytes.insert(b.bytes.end(), data.begin(), data.end());
  return b.bytes;
}

inline Bytes tiffHeader(bool little, uint32_t w, uint32_t h, bool longValues, bool bigTiff = false) {
  Writer b{{}, little};
  b.raw(little ? "II" : "MM");
  if (bigTiff) {
    b.u16(43).u16(8).u16(0).u64(16);
    b.u64(2);
    b.u16(256).u16(16).u64(1).u64(w);
    b.u16(257).u16(4).u64(1).u32(h).u32(0);
    b.u64(0);
    return b.bytes;
  }
  b.u16(42).u32(8).u16(3);
  b.u16(254).u16(4).u32(1).u32(0);  // NewSubfileType before the sizes
  if (longValues) {
    b.u16(256).u16(4).u32(1).u32(w);
    b.u16(257).u16(4).u32(1).u32(h);
  } else {
    b.u16(256).u16(3).u32(1).u16(w).u16(0);
    b.u16(257).u16(3).u32(1).u16(h).u16(0);
  }
  b.u32(0);
  return b.bytes;
}

inline Bytes webpVp8x(uint32_t w, uint32_t h, uint8_t flags = 0) {
  Writer b{{}, true};
  b.raw("RIFF").u32(4 + 18).raw("WEBPVP8X").u32(10).u8(flags).u24(0).u24(w - 1).u24(h - 1);
  return b.bytes;
}

inline Bytes webpVp8(uint32_t w, uint32_t h) {
  Writer b{{}, true};
  b.raw("RIFF").u32(4 + 18).raw("WEBPVP8 ").u32(10).u24(0x10).u8(0x9D).u8(0x01).u8(0x2A).u16(w).u16(h);
  return b.bytes;
}

inline Bytes webpVp8l(uint32_t w, uint32_t h) {
  Writer b{{}, true};
  b.raw("RIFF").u32(4 + 13).raw("WEBPVP8L").u32(5).u8(0x2F).u32((w - 1) | ((h - 1) << 14));
  return b.bytes;
}

}  // namespace zentro::test
