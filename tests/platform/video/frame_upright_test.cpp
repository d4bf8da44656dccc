// The upright frame (makeUprightFrame, platform/video/frame.h) against a plain
// reference on small synthetic frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/video/frame.h"

namespace zentro {
namespace {

// Reference: every source pixel's centre mapped through the linear part,
// shifted so the result starts at 0, 0.
FrameImage referenceUpright(const FrameImage& src, const AffineTransform& t) {
  double w = src.width, h = src.height;
  double xs[4] = {0, t.a * w, t.c * h, t.a * w + t.c * h};
  double ys[4] = {0, t.b * w, t.d * h, t.b * w + t.d * h};
  double minX = std::min({xs[0], xs[1], xs[2], xs[3]}), maxX = std::max({xs[0], xs[1], xs[2], xs[3]});
  double minY = std::min({ys[0], ys[1], ys[2], ys[3]}), maxY = std::max({ys[0], ys[1], ys[2], ys[3]});
  FrameImage out;
  out.width = static_cast<int>(std::lround(maxX - minX));
  out.height = static_cast<int>(std::lround(maxY - minY));
  out.bgra.assign(size_t(4) * out.width * out.height, 0);
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) {
      double cx = t.a * (x + 0.5) + t.c * (y + 0.5) - minX;
      double cy = t.b * (x + 0.5) + t.d * (y + 0.5) - minY;
      size_t to = 4 * (size_t(std::floor(cy)) * out.width + size_t(std::floor(cx)));
      size_t from = 4 * (size_t(y) * src.width + x);
      for (int k = 0; k < 4; ++k) out.bgra[to + k] = src.bgra[from + k];
    }
  }
  return out;
}

TEST(UprightFrame, PixelMovesMatchTheReference) {
  FrameImage src;
  src.width = 3;
  src.height = 2;
  for (int i = 0; i < 6; ++i) src.bgra.insert(src.bgra.end(), {uint8_t(10 * i), uint8_t(i), 7, 255});
  struct Case {
    const char* what;
    AffineTransform t;
  };
  const Case cases[] = {
      {"identity", {1, 0, 0, 1, 0, 0}},
      {"quarter turn clockwise", {0, 1, -1, 0, 2, 0}},
      {"quarter turn counterclockwise", {0, -1, 1, 0, 0, 3}},
      {"half turn", {-1, 0, 0, -1, 3, 2}},
      {"mirrored left to right", {-1, 0, 0, 1, 3, 0}},
      {"mirrored top to bottom", {1, 0, 0, -1, 0, 2}},
      {"transpose", {0, 1, 1, 0, 0, 0}},
      {"transverse", {0, -1, -1, 0, 2, 3}},
      {"whole-pixel scale", {2, 0, 0, 3, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameImage out;
    makeUprightFrame(src, c.t, out);
    FrameImage expected = referenceUpright(src, c.t);
    ASSERT_EQ(out.width, expected.width);
    ASSERT_EQ(out.height, expected.height);
    if (c.t.a == 2) {
      // Resampled: blue grows left to right and top to bottom in the source,
      // so it must grow (not strictly) along every row and column here.
      auto blue = [&](int x, int y) { return out.bgra[4 * (size_t(y) * out.width + x)]; };
      for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
          if (x > 0) {
            EXPECT_GE(blue(x, y), blue(x - 1, y)) << x << "," << y;
          }
          if (y > 0) {
            EXPECT_GE(blue(x, y), blue(x, y - 1)) << x << "," << y;
          }
        }
      }
      EXPECT_EQ(out.bgra[0], src.bgra[0]);  // corners keep the corner pixels
      EXPECT_EQ(out.bgra[4 * (size_t(out.width) * out.height - 1)], src.bgra[4 * 5]);
    } else {
      EXPECT_EQ(out.bgra, expected.bgra);
    }

    // The translation never matters.
    AffineTransform moved = c.t;
    moved.tx += 1234.5;
    moved.ty -= 77;
    FrameImage shifted;
    makeUprightFrame(src, moved, shifted);
    EXPECT_EQ(shifted.bgra, out.bgra);
  }

  FrameImage empty;
  makeUprightFrame(src, AffineTransform{1, 1, 1, 1, 0, 0}, empty);  // not invertible
  EXPECT_EQ(empty.width, 0);
  EXPECT_TRUE(empty.bgra.empty());
}

}  // namespace
}  // namespace zentro

namespace zentro {
namespace {

double meanAbsDifference(const FrameImage& a, const FrameImage& b) {
  double sum = 0;
  for (size_t i = 0; i < a.bgra.size(); ++i) sum += std::abs(int(a.bgra[i]) - int(b.bgra[i]));
  return sum / static_cast<double>(a.bgra.size());
}

// A smaller upright frame straight from the decoder: scaling first by the
// plan and then applying its transform shows the same picture, at the same
// size, as turning the whole frame and scaling the result.
TEST(UprightFrame, ScaledPlanShowsTheSamePicture) {
  FrameImage src;
  src.width = 96;
  src.height = 64;
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) {
      src.bgra.insert(src.bgra.end(),
                      {uint8_t(x * 255 / 95), uint8_t(y * 255 / 63), uint8_t(x * y * 255 / (95 * 63)), 255});
    }
  }
  const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6);
  struct Case {
    const char* what;
    AffineTransform t;
  };
  const Case cases[] = {
      {"identity", {1, 0, 0, 1, 0, 0}},
      {"quarter turn clockwise", {0, 1, -1, 0, 64, 0}},
      {"quarter turn counterclockwise", {0, -1, 1, 0, 0, 96}},
      {"half turn", {-1, 0, 0, -1, 96, 64}},
      {"mirrored left to right", {-1, 0, 0, 1, 96, 0}},
      {"mirrored top to bottom", {1, 0, 0, -1, 0, 64}},
      {"transpose", {0, 1, 1, 0, 0, 0}},
      {"transverse", {0, -1, -1, 0, 64, 96}},
      {"pixels 4:3 wide", {4.0 / 3, 0, 0, 1, 0, 0}},
      {"pixels 2:3 wide, quarter turn", {0, 2.0 / 3, -1, 0, 64, 0}},
      {"pixels 3:2 wide, mirrored", {-1.5, 0, 0, 1, 144, 0}},
      {"turned by 30 degrees", {c30, s30, -s30, c30, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameImage whole, expected, scaled, upright;
    makeUprightFrame(src, c.t, whole);
    ASSERT_GT(whole.width, 0);
    const ScaledFramePlan plan = scaledFramePlan(src.width, src.height, c.t, 48);
    ASSERT_TRUE(plan.scaled);
    ASSERT_TRUE(scaleFrame(src, plan.width, plan.height, scaled));
    makeUprightFrame(scaled, plan.transform, upright);
    EXPECT_EQ(std::max(upright.width, upright.height), 48);
    ASSERT_TRUE(scaleFrame(whole, upright.width, upright.height, expected));
    EXPECT_LT(meanAbsDifference(upright, expected), 4.0);
  }
  // Frames no larger than the longer side stay as they are; non-square
  // pixels alone still scale (into the displayed shape).
  EXPECT_FALSE(scaledFramePlan(96, 64, {}, 96).scaled);
  const ScaledFramePlan wide = scaledFramePlan(96, 64, {2, 0, 0, 1, 0, 0}, 640);
  EXPECT_TRUE(wide.scaled);
  EXPECT_EQ(wide.width, 192);
  EXPECT_EQ(wide.height, 64);
  EXPECT_EQ(wide.transform.a, 1);
  const ScaledFramePlan hd = scaledFramePlan(1920, 1080, {0, 1, -1, 0, 1080, 0}, 640);
  EXPECT_EQ(hd.width, 640);
  EXPECT_EQ(hd.height, 360);
}
}  // namespace
}  // namespace zentro
