// The upright frame (makeUprightFrame, platform/image/frame.h) against a plain
// reference on small synthetic frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/image/frame.h"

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
  out.bgra.assign(static_cast<size_t>(4) * out.width * out.height, 0);
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) {
      double cx = t.a * (x + 0.5) + t.c * (y + 0.5) - minX;
      double cy = t.b * (x + 0.5) + t.d * (y + 0.5) - minY;
      size_t to = 4 * (static_cast<size_t>(std::floor(cy)) * out.width + static_cast<size_t>(std::floor(cx)));
      size_t from = 4 * (static_cast<size_t>(y) * src.width + x);
      for (int k = 0; k < 4; ++k) out.bgra[to + k] = src.bgra[from + k];
    }
  }
  return out;
}

TEST(UprightFrame, PixelMovesMatchTheReference) {
  FrameImage src;
  src.width = 3;
  src.height = 2;
  for (int i = 0; i < 6; ++i)
    src.bgra.insert(src.bgra.end(), {static_cast<uint8_t>(10 * i), static_cast<uint8_t>(i), 7, 255});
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
      auto blue = [&](int x, int y) { return out.bgra[4 * (static_cast<size_t>(y) * out.width + x)]; };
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
      EXPECT_EQ(out.bgra[4 * (static_cast<size_t>(out.width) * out.height - 1)], src.bgra[4 * 5]);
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

// Display matrices as ffmpeg's autorotation reads them: the angle in whole
// degrees snapped to quarter turns (with their mirrors), other angles turned
// in place, scale ignored; then the upright size of a 640 x 360 frame.
TEST(UprightFrame, DisplayMatrixAsFfmpegShowsIt) {
  constexpr int32_t k1 = 0x10000, kW = 0x40000000;
  auto turn = [](double degrees, double scale) {
    const double r = degrees * 3.141592653589793 / 180;
    const int32_t c = static_cast<int32_t>(std::lround(std::cos(r) * scale * 65536));
    const int32_t s = static_cast<int32_t>(std::lround(std::sin(r) * scale * 65536));
    return std::array<int32_t, 9>{c, s, 0, -s, c, 0, 0, 0, kW};
  };
  const double r45 = std::sqrt(0.5);
  struct Case {
    const char* what;
    std::array<int32_t, 9> matrix;
    double pixelAspect;
    AffineTransform expected;
    double width, height;  // of a 640 x 360 frame
  };
  const Case cases[] = {
      {"identity", {k1, 0, 0, 0, k1, 0, 0, 0, kW}, 1, {1, 0, 0, 1}, 640, 360},
      {"quarter turn clockwise", turn(90, 1), 1, {0, 1, -1, 0}, 360, 640},
      {"half turn", turn(180, 1), 1, {-1, 0, 0, -1}, 640, 360},
      {"quarter turn counterclockwise", turn(270, 1), 1, {0, -1, 1, 0}, 360, 640},
      {"mirrored left to right", {-k1, 0, 0, 0, k1, 0, 0, 0, kW}, 1, {-1, 0, 0, 1}, 640, 360},
      {"mirrored top to bottom", {k1, 0, 0, 0, -k1, 0, 0, 0, kW}, 1, {1, 0, 0, -1}, 640, 360},
      {"transpose", {0, k1, 0, k1, 0, 0, 0, 0, kW}, 1, {0, 1, 1, 0}, 360, 640},
      {"transverse", {0, -k1, 0, -k1, 0, 0, 0, 0, kW}, 1, {0, -1, -1, 0}, 360, 640},
      {"89.6 degrees snaps", turn(89.6, 1), 1, {0, 1, -1, 0}, 360, 640},
      {"0.4 degrees snaps", turn(0.4, 1), 1, {1, 0, 0, 1}, 640, 360},
      {"a quarter turn scaled 2x", turn(90, 2), 1, {0, 1, -1, 0}, 360, 640},
      {"all zero", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, {1, 0, 0, 1}, 640, 360},
      {"pixels 4:3 wide", {k1, 0, 0, 0, k1, 0, 0, 0, kW}, 4.0 / 3, {4.0 / 3, 0, 0, 1}, 853.333, 360},
      {"pixels 4:3 wide, quarter turn", turn(90, 1), 4.0 / 3, {0, 4.0 / 3, -1, 0}, 360, 853.333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AffineTransform t = displayTransform(c.matrix.data(), c.pixelAspect);
    EXPECT_EQ(t.inPlaceScale, 0);
    EXPECT_NEAR(t.a, c.expected.a, 1e-12);
    EXPECT_NEAR(t.b, c.expected.b, 1e-12);
    EXPECT_NEAR(t.c, c.expected.c, 1e-12);
    EXPECT_NEAR(t.d, c.expected.d, 1e-12);
    const UprightSize size = uprightSize(640, 360, t);
    EXPECT_NEAR(size.width, c.width, 1e-3);
    EXPECT_NEAR(size.height, c.height, 1e-3);
  }
  // Other angles turn in place: the frame keeps its size (a wide pixel
  // stretches it), whatever the matrix's scale.
  for (double scale : {1.0, 2.0}) {
    const AffineTransform t = displayTransform(turn(45, scale).data(), 1);
    EXPECT_EQ(t.inPlaceScale, 1);
    EXPECT_NEAR(t.a, r45, 1e-9);
    EXPECT_NEAR(t.b, r45, 1e-9);
    EXPECT_NEAR(t.c, -r45, 1e-9);
    EXPECT_NEAR(t.d, r45, 1e-9);
    const UprightSize size = uprightSize(640, 360, t);
    EXPECT_NEAR(size.width, 640, 1e-9);
    EXPECT_NEAR(size.height, 360, 1e-9);
  }
  const UprightSize wide = uprightSize(640, 360, displayTransform(turn(30, 1).data(), 2));
  EXPECT_NEAR(wide.width, 1280, 1e-9);
  EXPECT_NEAR(wide.height, 360, 1e-9);
}

// A turn in place: the frame's centre stays put, the corners the turned
// frame leaves are opaque black, and a square frame keeps its size.
TEST(UprightFrame, TurnInPlaceKeepsTheSizeAndBlackensTheCorners) {
  FrameImage src;
  src.width = 9;
  src.height = 9;
  src.bgra.assign(static_cast<size_t>(4) * 81, 200);
  const int32_t matrix[9] = {46341, 46341, 0, -46341, 46341, 0, 0, 0, 0x40000000};  // 45 degrees
  FrameImage out;
  makeUprightFrame(src, displayTransform(matrix, 1), out);
  ASSERT_EQ(out.width, 9);
  ASSERT_EQ(out.height, 9);
  auto at = [&](int x, int y, int k) {
    return out.bgra[4 * (static_cast<size_t>(y) * 9 + static_cast<size_t>(x)) + static_cast<size_t>(k)];
  };
  EXPECT_EQ(at(4, 4, 0), 200);
  EXPECT_EQ(at(0, 0, 0), 0);
  EXPECT_EQ(at(0, 0, 3), 255);
  EXPECT_EQ(at(8, 8, 1), 0);
}

}  // namespace
}  // namespace zentro

namespace zentro {
namespace {

double meanAbsDifference(const FrameImage& a, const FrameImage& b) {
  double sum = 0;
  for (size_t i = 0; i < a.bgra.size(); ++i) sum += std::abs(static_cast<int>(a.bgra[i]) - static_cast<int>(b.bgra[i]));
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
      src.bgra.insert(src.bgra.end(), {static_cast<uint8_t>(x * 255 / 95), static_cast<uint8_t>(y * 255 / 63),
                                       static_cast<uint8_t>(x * y * 255 / (95 * 63)), 255});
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
