// EXIF orientation, read by our own small parser of the TIFF structure that
// EXIF blocks carry (JPEG APP1 after "Exif\0\0", the WebP "EXIF" chunk).
// Only IFD0's Orientation tag (0x0112) is read; every read is bounds-checked.
#pragma once

#include <cstdint>
#include <span>

namespace zentro {

// Orientation 1..8 as EXIF defines it (1: stored upright; 6: the stored
// picture must turn 90 degrees clockwise to be shown; ...). 1 when the block
// is empty, broken, has no such tag, or holds a value outside 1..8 (0 too).
// tiff: starts with the "II"/"MM" byte-order mark; a leading "Exif\0\0" (as
// some WebP writers store it) is skipped.
int exifOrientation(std::span<const uint8_t> tiff);

}  // namespace zentro
