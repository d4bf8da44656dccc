#include "segment/segment_geometry.h"

#include <cmath>

namespace zentro {

namespace {

// Sides beyond this cannot be written as the integer width and height.
constexpr double kMaxSide = 0x1p62;

}  // namespace

std::optional<SegmentGeometry> computeGeometry(double w0, double h0, const AffineTransform& t) {
  SegmentGeometry g;
  const UprightSize upright = uprightSize(w0, h0, t);
  g.width = upright.width;
  g.height = upright.height;
  if (!std::isfinite(g.width) || !std::isfinite(g.height) || g.width <= 0 || g.height <= 0 || g.width >= kMaxSide ||
      g.height >= kMaxSide) {
    return std::nullopt;
  }
  double longer = g.width <= g.height ? g.height : g.width;
  double s = 256.0 / longer;
  // Sides below about 1e-306 make s infinite; the ratio to the longer side
  // (at most 1) then gives the same cell without the overflow.
  double tw = std::round(std::isfinite(s) ? g.width * s : g.width / longer * 256.0);  // halves away from zero
  double th = std::round(std::isfinite(s) ? g.height * s : g.height / longer * 256.0);
  if (tw < 1 || th < 1) return std::nullopt;
  g.tw = static_cast<int>(tw);
  g.th = static_cast<int>(th);
  g.cols = 2048 / g.tw;
  g.rows = 2048 / g.th;
  g.w = static_cast<int64_t>(g.width);  // truncation toward zero
  g.h = static_cast<int64_t>(g.height);
  return g;
}

}  // namespace zentro
