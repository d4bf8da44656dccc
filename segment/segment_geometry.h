// The pure computations of a segment run: the cell and sheet geometry from
// the track's natural size and preferred transform (pixels) and when a
// progress line is due (slots). Everything about time: segment/time_axis.h.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/image/frame.h"

namespace zentro {

struct SegmentGeometry {
  double width = 0, height = 0;  // oriented size W, H
  int tw = 0, th = 0;            // cell size, the longer side 256
  int cols = 0, rows = 0;        // cells per sheet row, cell rows per sheet
  int64_t w = 0, h = 0;          // W, H with the fraction dropped
};

// None when the oriented size gives no usable cell: a side zero or not
// finite, too large for the integer size, or a cell side that would round to 0.
std::optional<SegmentGeometry> computeGeometry(double naturalWidth, double naturalHeight,
                                               const AffineTransform& transform);

// Progress is reported every this many slots.
constexpr int64_t kProgressSlots = 15;

// A progress line is due when the slot count has reached or passed a
// multiple of kProgressSlots that the count at the last line (0 before the
// first) had not reached. One frame can fill several slots, so the count may
// step over a multiple; it still reports, once for that frame.
inline bool isProgressDue(int64_t slotsAtLastLine, int64_t slotCount) {
  return slotCount / kProgressSlots > slotsAtLastLine / kProgressSlots;
}

}  // namespace zentro
