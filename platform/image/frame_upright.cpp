// The upright frame: the track's transform applied to a decoded BGRA frame in
// top-left-origin pixel coordinates (y down), moved so the result starts at
// 0, 0. Quarter turns and mirrors are exact pixel moves; any other transform
// (non-square pixels, odd angles) is resampled bilinearly.
#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/image/frame.h"

namespace zentro {

namespace {

// Larger results are refused (an absurd scale in a file's display matrix).
constexpr double kMaxUprightPixels = 1 << 27;

bool isUnit(double v, double target) { return std::fabs(v - target) < 1e-9; }

bool sameLinear(const AffineTransform& t, double a, double b, double c, double d) {
  return isUnit(t.a, a) && isUnit(t.b, b) && isUnit(t.c, c) && isUnit(t.d, d);
}

void clearFrame(FrameImage& out) {
  out.width = 0;
  out.height = 0;
  out.bgra.clear();
}

void resizeFrame(FrameImage& out, int width, int height) {
  out.width = width;
  out.height = height;
  out.bgra.resize(static_cast<size_t>(width) * height * 4);
}

// The eight rotations and mirrorings that only move pixels, as a, b, c, d.
constexpr double kPixelMoves[8][4] = {{1, 0, 0, 1},  {0, 1, -1, 0}, {0, -1, 1, 0}, {-1, 0, 0, -1},
                                      {-1, 0, 0, 1}, {1, 0, 0, -1}, {0, 1, 1, 0},  {0, -1, -1, 0}};

bool isPixelMove(double a, double b, double c, double d) {
  for (const auto& m : kPixelMoves) {
    if (isUnit(a, m[0]) && isUnit(b, m[1]) && isUnit(c, m[2]) && isUnit(d, m[3])) return true;
  }
  return false;
}

int scaledSide(double side) {
  const double r = std::round(side);
  return r < 1 ? 1 : r > 1e9 ? 1000000000 : static_cast<int>(r);
}

}  // namespace

UprightSize uprightSize(double w, double h, const AffineTransform& t) {
  if (t.inPlaceScale > 0) return {t.inPlaceScale * w, h};
  return {std::fabs(t.a * w) + std::fabs(t.c * h), std::fabs(t.b * w) + std::fabs(t.d * h)};
}

ScaledFramePlan scaledFramePlan(int frameWidth, int frameHeight, const AffineTransform& t, int longSide) {
  ScaledFramePlan plan{frameWidth, frameHeight, t, false};
  if (frameWidth <= 0 || frameHeight <= 0 || longSide <= 0) return plan;
  const double w = frameWidth, h = frameHeight;
  const double sx = std::hypot(t.a, t.b);  // the horizontal scale of non-square pixels
  if (!(t.inPlaceScale > 0) && std::isfinite(sx) && sx > 0 && isPixelMove(t.a / sx, t.b / sx, t.c, t.d)) {
    const double uprightLong = std::max(sx * w, h);
    const double f = std::min(1.0, longSide / uprightLong);
    plan.width = scaledSide(sx * w * f);
    plan.height = scaledSide(h * f);
    plan.transform = {std::round(t.a / sx), std::round(t.b / sx), std::round(t.c), std::round(t.d), 0, 0};
  } else {
    const UprightSize upright = uprightSize(w, h, t);
    const double uprightLong = std::max(upright.width, upright.height);
    if (!std::isfinite(uprightLong) || uprightLong <= longSide) return plan;
    const double f = longSide / uprightLong;
    plan.width = scaledSide(w * f);
    plan.height = scaledSide(h * f);
  }
  plan.scaled = plan.width != frameWidth || plan.height != frameHeight;
  if (!plan.scaled) plan.transform = t;
  return plan;
}

bool scaleFrame(const FrameImage& frame, int width, int height, FrameImage& out) {
  if (frame.width <= 0 || frame.height <= 0 || width <= 0 || height <= 0 ||
      frame.bgra.size() < static_cast<size_t>(frame.width) * frame.height * 4) {
    return false;
  }
  resizeFrame(out, width, height);
  const cv::Mat src(frame.height, frame.width, CV_8UC4, const_cast<uint8_t*>(frame.bgra.data()));
  cv::Mat dst(height, width, CV_8UC4, out.bgra.data());
  const bool shrinks = width <= frame.width && height <= frame.height;
  cv::resize(src, dst, dst.size(), 0, 0, shrinks ? cv::INTER_AREA : cv::INTER_LINEAR);
  return true;
}

void makeUprightFrame(const FrameImage& frame, const AffineTransform& t, FrameImage& out) {
  if (frame.width <= 0 || frame.height <= 0 ||
      frame.bgra.size() < static_cast<size_t>(frame.width) * frame.height * 4) {
    clearFrame(out);
    return;
  }
  cv::Mat src(frame.height, frame.width, CV_8UC4, const_cast<uint8_t*>(frame.bgra.data()));

  // The eight orientations that only move pixels: (x, y) -> (a*x + c*y, b*x + d*y).
  struct Move {
    double a, b, c, d;
    int rotate;  // cv::RotateFlags or -1
    int flip;    // cv::flip code or 2 for none
    bool swapsSides;
  };
  static const Move moves[] = {
      {1, 0, 0, 1, -1, 2, false},
      {0, 1, -1, 0, cv::ROTATE_90_CLOCKWISE, 2, true},
      {0, -1, 1, 0, cv::ROTATE_90_COUNTERCLOCKWISE, 2, true},
      {-1, 0, 0, -1, cv::ROTATE_180, 2, false},
      {-1, 0, 0, 1, -1, 1, false},              // mirrored left to right
      {1, 0, 0, -1, -1, 0, false},              // mirrored top to bottom
      {0, 1, 1, 0, -1, 2, true},                // transpose
      {0, -1, -1, 0, cv::ROTATE_180, 2, true},  // transpose, then a half turn
  };
  for (const Move& m : moves) {
    if (t.inPlaceScale > 0 || !sameLinear(t, m.a, m.b, m.c, m.d)) continue;
    if (m.swapsSides) {
      resizeFrame(out, frame.height, frame.width);
    } else {
      resizeFrame(out, frame.width, frame.height);
    }
    cv::Mat dst(out.height, out.width, CV_8UC4, out.bgra.data());
    if (m.swapsSides && m.rotate < 0) {
      cv::transpose(src, dst);
    } else if (m.swapsSides && m.rotate == cv::ROTATE_180) {
      cv::Mat turned;
      cv::transpose(src, turned);
      cv::rotate(turned, dst, cv::ROTATE_180);
    } else if (m.rotate >= 0) {
      cv::rotate(src, dst, m.rotate);
    } else if (m.flip != 2) {
      cv::flip(src, dst, m.flip);
    } else {
      src.copyTo(dst);
    }
    return;
  }

  // General case: the upright size, then an inverse-mapped bilinear warp with
  // pixel centres at half-integers: the frame's centre onto the result's
  // centre (the extent of the transformed frame fills the result exactly).
  const double w = frame.width, h = frame.height;
  const UprightSize upright = uprightSize(w, h, t);
  const double outW = std::round(upright.width), outH = std::round(upright.height);
  double det = t.a * t.d - t.b * t.c;
  if (!std::isfinite(outW) || !std::isfinite(outH) || outW < 1 || outH < 1 || outW * outH > kMaxUprightPixels ||
      !std::isfinite(det) || std::fabs(det) < 1e-12) {
    clearFrame(out);
    return;
  }
  resizeFrame(out, static_cast<int>(outW), static_cast<int>(outH));
  cv::Mat dst(out.height, out.width, CV_8UC4, out.bgra.data());
  // Index coordinates: dst = A * (src + 0.5 - centre) + outCentre - 0.5.
  const double tx = t.a * (0.5 - w / 2) + t.c * (0.5 - h / 2) + outW / 2 - 0.5;
  const double ty = t.b * (0.5 - w / 2) + t.d * (0.5 - h / 2) + outH / 2 - 0.5;
  cv::Matx23d forward(t.a, t.c, tx, t.b, t.d, ty);
  // A turn in place leaves the corners black, as ffmpeg's rotate filter does;
  // a frame filling its extent repeats its edge into the half pixel around it.
  if (t.inPlaceScale > 0) {
    cv::warpAffine(src, dst, forward, dst.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 255));
  } else {
    cv::warpAffine(src, dst, forward, dst.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  }
}

}  // namespace zentro
