// Overlap of two axis-aligned pixel boxes with fields left, top, right and
// bottom (y down), for the detectors' non-maximum suppression.
#pragma once

#include <algorithm>

namespace zentro {

// Intersection over union; 0 when the boxes do not overlap or are empty.
template <class Box>
float boxIoU(const Box& a, const Box& b) {
  const float iw = std::min(a.right, b.right) - std::max(a.left, b.left);
  const float ih = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  if (iw <= 0 || ih <= 0) return 0;
  const float inter = iw * ih;
  const float areaA = (a.right - a.left) * (a.bottom - a.top);
  const float areaB = (b.right - b.left) * (b.bottom - b.top);
  const float uni = areaA + areaB - inter;
  return uni > 0 ? inter / uni : 0;
}

}  // namespace zentro
