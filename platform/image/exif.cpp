#include "platform/image/exif.h"

#include <cstring>

namespace zentro {

int exifOrientation(std::span<const uint8_t> tiff) {
  if (tiff.size() >= 6 && std::memcmp(tiff.data(), "Exif\0\0", 6) == 0) tiff = tiff.subspan(6);
  const size_t n = tiff.size();
  if (n < 8) return 1;
  bool little;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    little = true;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    little = false;
  } else {
    return 1;
  }
  auto u16 = [&](size_t p) -> uint32_t {  // caller checked p + 2 <= n
    return little ? tiff[p] | (tiff[p + 1] << 8) : (tiff[p] << 8) | tiff[p + 1];
  };
  auto u32 = [&](size_t p) -> uint32_t {  // caller checked p + 4 <= n
    return little ? u16(p) | (u16(p + 2) << 16) : (u16(p) << 16) | u16(p + 2);
  };
  if (u16(2) != 42) return 1;
  const size_t ifd = u32(4);
  if (ifd < 8 || ifd > n - 2) return 1;
  const size_t count = u16(ifd);
  for (size_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + i * 12;
    if (e > n || n - e < 12) break;  // a directory cut short: read what is there
    if (u16(e) != 0x0112) continue;
    // SHORT, one value, left-justified in the 4-byte value field.
    if (u16(e + 2) != 3 || u32(e + 4) != 1) return 1;
    const uint32_t value = u16(e + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

}  // namespace zentro
