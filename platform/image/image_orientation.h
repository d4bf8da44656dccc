// Pixel reordering for still-image decoding: the eight EXIF orientations. Images are 8-bit, 3 bytes a pixel, rows
// packed, row 0 on top.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/image/image.h"

namespace zentro {

// Turns a stored image into its display orientation. orientation: the EXIF
// value; 1 and anything outside 2..8 leave the image as it is.
//   2 mirror left-right     3 turn 180        4 mirror top-bottom
//   5 transpose (mirror across the top-left to bottom-right diagonal)
//   6 turn 90 clockwise     7 transverse      8 turn 90 counter-clockwise
// 2..4 work in place; 5..8 swap width and height and need one new buffer of
// the image's size (the old one is freed before returning).
void applyExifOrientation(Image& image, int orientation);

}  // namespace zentro
