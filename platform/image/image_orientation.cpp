#include "platform/image/image_orientation.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace zentro {
namespace {

void swapPixels(uint8_t* a, uint8_t* b) {
  std::swap(a[0], b[0]);
  std::swap(a[1], b[1]);
  std::swap(a[2], b[2]);
}

void mirrorRows(Image& image) {
  const size_t w = static_cast<size_t>(image.width);
  for (size_t y = 0; y < static_cast<size_t>(image.height); ++y) {
    uint8_t* row = image.rgb.data() + y * w * 3;
    for (size_t x = 0; x < w / 2; ++x) swapPixels(row + x * 3, row + (w - 1 - x) * 3);
  }
}

void flipRows(Image& image) {
  const size_t rowBytes = static_cast<size_t>(image.width) * 3;
  const size_t h = static_cast<size_t>(image.height);
  for (size_t y = 0; y < h / 2; ++y) {
    uint8_t* top = image.rgb.data() + y * rowBytes;
    std::swap_ranges(top, top + rowBytes, image.rgb.data() + (h - 1 - y) * rowBytes);
  }
}

}  // namespace

void applyExifOrientation(Image& image, int orientation) {
  switch (orientation) {
    case 2: mirrorRows(image); return;
    case 3:
      mirrorRows(image);
      flipRows(image);
      return;
    case 4: flipRows(image); return;
    case 5:
    case 6:
    case 7:
    case 8: break;
    default: return;
  }
  // Display pixel (x, y) of the H x W result comes from stored pixel
  // base + x * dx + y * dy (pixel index into the W x H source):
  //   5: (sx, sy) = (y, x)            6: (y, h-1-x)
  //   7: (w-1-y, h-1-x)               8: (w-1-y, x)
  // Copied in square tiles so the column-wise reads stay in cache.
  const ptrdiff_t w = image.width, h = image.height;
  ptrdiff_t base = 0, dx = 0, dy = 0;
  switch (orientation) {
    case 5:
      base = 0;
      dx = w;
      dy = 1;
      break;
    case 6:
      base = (h - 1) * w;
      dx = -w;
      dy = 1;
      break;
    case 7:
      base = (h - 1) * w + w - 1;
      dx = -w;
      dy = -1;
      break;
    case 8:
      base = w - 1;
      dx = w;
      dy = -1;
      break;
  }
  std::vector<uint8_t> out(image.rgb.size());
  const uint8_t* src = image.rgb.data();
  const ptrdiff_t outW = h, outH = w;
  constexpr ptrdiff_t kTile = 64;
  for (ptrdiff_t ty = 0; ty < outH; ty += kTile) {
    for (ptrdiff_t tx = 0; tx < outW; tx += kTile) {
      const ptrdiff_t yEnd = std::min(ty + kTile, outH), xEnd = std::min(tx + kTile, outW);
      for (ptrdiff_t y = ty; y < yEnd; ++y) {
        uint8_t* d = out.data() + (y * outW + tx) * 3;
        ptrdiff_t from = base + tx * dx + y * dy;
        for (ptrdiff_t x = tx; x < xEnd; ++x, d += 3, from += dx) {
          const uint8_t* s = src + from * 3;
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
        }
      }
    }
  }
  image.rgb = std::move(out);
  std::swap(image.width, image.height);
}

}  // namespace zentro
