// BMP, read by our own bounds-checked reader: 1-, 4- and 8-bit palettes
// (uncompressed, RLE8, RLE4), 16-bit 5-5-5 and 5-6-5, 24-bit and 32-bit
// (alpha or padding byte dropped), rows bottom-up or top-down, the OS/2 core
// header and the Windows headers of 40 bytes and more. Every read is checked
// against the file's size; data that ends early gives no image.
#include <algorithm>
#include <array>
#include <cstring>

#include "platform/image/image_codecs.h"
#include "platform/image/image_pages.h"

namespace zentro {
namespace {

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3;

uint32_t le(std::span<const uint8_t> b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

struct BmpLayout {
  int64_t width = 0, height = 0;
  bool topDown = false;
  int bits = 0;
  uint32_t compression = kRgb;
  bool rgb565 = false;
  size_t dataOffset = 0;
  std::array<std::array<uint8_t, 3>, 256> palette{};  // RGB; entries the file does not give are black
};

std::optional<BmpLayout> readLayout(std::span<const uint8_t> file) {
  if (file.size() < 26 || file[0] != 'B' || file[1] != 'M') return std::nullopt;
  BmpLayout l;
  l.dataOffset = le(file, 10, 4);
  const uint32_t dibSize = le(file, 14, 4);
  size_t paletteAt = 14 + static_cast<size_t>(dibSize), paletteEntry = 4, paletteCount = 0;
  if (dibSize == 12) {
    l.width = le(file, 18, 2);
    l.height = le(file, 20, 2);
    l.bits = static_cast<int>(le(file, 24, 2));
    paletteEntry = 3;
  } else {
    if (dibSize < 40 || file.size() < 54) return std::nullopt;
    l.width = static_cast<int32_t>(le(file, 18, 4));
    const int32_t h = static_cast<int32_t>(le(file, 22, 4));
    l.topDown = h < 0;
    l.height = l.topDown ? -int64_t{h} : h;
    l.bits = static_cast<int>(le(file, 28, 2));
    l.compression = le(file, 30, 4);
    const uint32_t used = le(file, 46, 4);
    if (used > 256) return std::nullopt;
    paletteCount = used;
    if (l.compression == kBitfields && l.bits == 16) {
      if (file.size() < 66) return std::nullopt;
      const uint32_t red = le(file, 54, 4), green = le(file, 58, 4), blue = le(file, 62, 4);
      if (blue == 0x1F && green == 0x7E0 && red == 0xF800) {
        l.rgb565 = true;
      } else if (!(blue == 0x1F && green == 0x3E0 && red == 0x7C00)) {
        return std::nullopt;
      }
    }
  }
  if (l.width <= 0 || l.height <= 0) return std::nullopt;
  const bool valid =
      ((l.bits == 1 || l.bits == 4 || l.bits == 8 || l.bits == 24 || l.bits == 32) && l.compression == kRgb) ||
      ((l.bits == 16 || l.bits == 32) && (l.compression == kRgb || l.compression == kBitfields)) ||
      (l.bits == 4 && l.compression == kRle4) || (l.bits == 8 && l.compression == kRle8);
  if (!valid) return std::nullopt;
  if ((l.compression == kRle4 || l.compression == kRle8) && l.topDown) return std::nullopt;
  if (l.bits <= 8) {
    if (paletteCount == 0) paletteCount = size_t{1} << l.bits;
    paletteCount = std::min(paletteCount, size_t{1} << l.bits);
    if (paletteAt > file.size() || paletteCount * paletteEntry > file.size() - paletteAt) return std::nullopt;
    for (size_t i = 0; i < paletteCount; ++i) {
      const uint8_t* e = file.data() + paletteAt + i * paletteEntry;
      l.palette[i] = {e[2], e[1], e[0]};
    }
  }
  if (l.dataOffset > file.size()) return std::nullopt;
  return l;
}

void putPixel(uint8_t* out, const std::array<uint8_t, 3>& rgb) { std::memcpy(out, rgb.data(), 3); }

// One uncompressed row of `width` pixels from `in` (its bytes are all there).
void convertRow(const BmpLayout& l, const uint8_t* in, uint8_t* out, size_t width) {
  switch (l.bits) {
    case 1:
    case 4:
    case 8: {
      const int perByte = 8 / l.bits, mask = (1 << l.bits) - 1;
      for (size_t x = 0; x < width; ++x, out += 3) {
        const int shift = 8 - l.bits * static_cast<int>(x % static_cast<size_t>(perByte) + 1);
        putPixel(out, l.palette[static_cast<size_t>((in[x / static_cast<size_t>(perByte)] >> shift) & mask)]);
      }
      return;
    }
    case 16:
      for (size_t x = 0; x < width; ++x, out += 3, in += 2) {
        const int v = in[0] | (in[1] << 8);
        out[2] = static_cast<uint8_t>((v << 3) & 0xF8);
        out[1] = static_cast<uint8_t>(l.rgb565 ? (v >> 3) & 0xFC : (v >> 2) & 0xF8);
        out[0] = static_cast<uint8_t>(l.rgb565 ? (v >> 8) & 0xF8 : (v >> 7) & 0xF8);
      }
      return;
    default: {
      const size_t step = static_cast<size_t>(l.bits) / 8;
      for (size_t x = 0; x < width; ++x, out += 3, in += step) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
    }
  }
}

// RLE8 / RLE4, rows bottom-up. Pixels the codes skip (deltas, early ends of
// lines and of the picture) take palette entry 0. False on codes that run out
// of the data or past the picture.
bool decodeRle(const BmpLayout& l, std::span<const uint8_t> data, uint8_t* pixels) {
  const size_t width = static_cast<size_t>(l.width), height = static_cast<size_t>(l.height), stride = width * 3;
  // Everything starts as palette entry 0.
  for (size_t i = 0; i < width * height; ++i) putPixel(pixels + i * 3, l.palette[0]);
  const bool four = l.compression == kRle4;
  size_t x = 0, y = 0, at = 0;
  auto put = [&](size_t index) {
    putPixel(pixels + (height - 1 - y) * stride + x * 3, l.palette[index & 0xFF]);
    ++x;
  };
  while (y < height) {
    if (data.size() - at < 2) return false;
    const uint8_t count = data[at], value = data[at + 1];
    at += 2;
    if (count > 0) {  // a run
      if (count > width - x) return false;
      for (int i = 0; i < count; ++i) put(four ? (i % 2 == 0 ? value >> 4 : value & 15) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of picture
      return true;
    } else if (value == 2) {  // delta
      if (data.size() - at < 2) return false;
      const size_t dx = data[at], dy = data[at + 1];
      at += 2;
      if (dx > width - x || dy > height - y) return false;
      x += dx;
      y += dy;
    } else {  // a literal run of `value` pixels, padded to whole 16-bit words
      const size_t n = value, bytes = four ? (n + 1) / 2 : n;
      if (n > width - x || data.size() - at < bytes) return false;
      for (size_t i = 0; i < n; ++i) {
        const uint8_t b = data[at + (four ? i / 2 : i)];
        put(four ? (i % 2 == 0 ? b >> 4 : b & 15) : b);
      }
      at += (bytes + 1) & ~size_t{1};
      if (at > data.size()) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Image> decodeBmp(std::span<const uint8_t> file, const ImageHeader& header) {
  try {
    std::optional<BmpLayout> layout = readLayout(file);
    if (!layout || layout->width * layout->height > header.decodePixels) return std::nullopt;
    const BmpLayout& l = *layout;
    const size_t width = static_cast<size_t>(l.width), height = static_cast<size_t>(l.height), stride = width * 3;
    const std::span<const uint8_t> data = file.subspan(l.dataOffset);
    FreshPages pages;
    if (!pages.map(stride * height)) return std::nullopt;
    if (l.compression == kRle4 || l.compression == kRle8) {
      if (!decodeRle(l, data, pages.data())) return std::nullopt;
    } else {
      // Rows are padded to 4 bytes; every row must be in the file whole.
      const size_t rowBytes = (width * static_cast<size_t>(l.bits) + 31) / 32 * 4;
      if (rowBytes == 0 || data.size() / rowBytes < height) return std::nullopt;
      for (size_t y = 0; y < height; ++y) {
        const size_t shown = l.topDown ? y : height - 1 - y;
        convertRow(l, data.data() + y * rowBytes, pages.data() + shown * stride, width);
      }
    }
    Image image;
    image.width = static_cast<int>(l.width);
    image.height = static_cast<int>(l.height);
    pages.moveInto(image.rgb, stride * height);
    return image;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zentro
