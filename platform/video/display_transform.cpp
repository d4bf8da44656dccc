// The transform a display matrix gives, following ffmpeg's autorotation.
// Built into the tool and into the video module, which reads the matrix.
#include <cmath>

#include "platform/image/frame.h"

namespace zentro {

namespace {

constexpr double kPi = 3.141592653589793;

}  // namespace

AffineTransform displayTransform(const int32_t m[9], double pixelAspect) {
  AffineTransform t;
  const double m0 = m[0] / 65536.0, m1 = m[1] / 65536.0, m3 = m[3] / 65536.0, m4 = m[4] / 65536.0;
  const double s0 = std::hypot(m0, m3), s1 = std::hypot(m1, m4);
  if (s0 > 0 && s1 > 0) {
    // The clockwise angle on screen in whole degrees, in -0.9..359.1.
    double theta = std::round(std::atan2(m1 / s1, m0 / s0) * 180 / kPi);
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    if (std::fabs(theta - 90) < 1) {
      t = m3 > 0 ? AffineTransform{0, 1, 1, 0} : AffineTransform{0, 1, -1, 0};
    } else if (std::fabs(theta - 180) < 1) {
      t = AffineTransform{m0 < 0 ? -1.0 : 1.0, 0, 0, m4 < 0 ? -1.0 : 1.0};
    } else if (std::fabs(theta - 270) < 1) {
      t = m3 < 0 ? AffineTransform{0, -1, -1, 0} : AffineTransform{0, -1, 1, 0};
    } else if (std::fabs(theta) > 1) {
      const double r = theta * kPi / 180;
      t = AffineTransform{std::cos(r), std::sin(r), -std::sin(r), std::cos(r)};
      t.inPlaceScale = 1;
    } else if (std::fabs(theta) < 1 && m4 < 0) {
      t = AffineTransform{1, 0, 0, -1};
    }
  }
  if (std::isfinite(pixelAspect) && pixelAspect > 0 && pixelAspect != 1) {
    // A quarter turn stretches the stored rows, a turn in place its result.
    if (t.inPlaceScale > 0) {
      t.a *= pixelAspect;
      t.c *= pixelAspect;
      t.inPlaceScale = pixelAspect;
    } else {
      t.a *= pixelAspect;
      t.b *= pixelAspect;
    }
  }
  return t;
}

}  // namespace zentro
