// Video frame images: 32-bit BGRA pixels, rows packed (4 * width bytes), row
// 0 the top row. Decoded frames, upright frames and the transforms between
// them, and the render of a frame into an RGB bitmap for the face services.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/image/image.h"
#include "platform/image/render.h"

namespace zentro {

struct FrameImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;  // width * height * 4 bytes
};

// A video track's preferred transform: maps (x, y) to
// (a*x + c*y + tx, b*x + d*y + ty).
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  // Above 0 for a turn by an angle that is not a quarter turn: the linear
  // part turns the frame about its centre inside the frame's own size, whose
  // width is then scaled by this (non-square pixels), corners black, as
  // ffmpeg's rotate filter shows it.
  double inPlaceScale = 0;
};

// How ffmpeg's autorotation shows a track, from its display matrix (a, b, u,
// c, d, v, x, y, w; 16.16 fixed point) and the pixel aspect ratio (a pixel's
// width over its height): the matrix's angle rounded to whole degrees; at a
// quarter turn that turn, with the mirror the matrix holds; at any other
// angle a turn in place. Scale and shear of the matrix are ignored, and a
// matrix without an angle (all zero) shows the frame as stored. Pixels that
// are not square stretch the result horizontally.
AffineTransform displayTransform(const int32_t matrix[9], double pixelAspect);

// The upright size of a frame of this size, not rounded: the extent of the
// transformed frame, or for a turn in place the frame's own size with its
// width scaled by inPlaceScale. The upright frame, the cell geometry and the scaled
// decode all size themselves by it.
struct UprightSize {
  double width = 0, height = 0;
};
UprightSize uprightSize(double frameWidth, double frameHeight, const AffineTransform& transform);

// The frame as the track is meant to be shown: the transform's rotation,
// mirroring and scaling applied, its translation cancelled (the result starts
// at 0, 0). out is resized as needed and reused between calls.
void makeUprightFrame(const FrameImage& frame, const AffineTransform& transform, FrameImage& out);

// Getting a smaller upright frame straight from the decoder: the decoded
// frame is scaled to width x height (decoded orientation), then the transform
// gives the upright frame at longSide pixels on its longer side, or at its
// own size when that is smaller. When the transform is a rotation or
// mirroring after a horizontal scale (non-square pixels), the scale goes into
// width x height and the transform left is the exact pixel move; any other
// transform stays whole (resampled on the small frame). scaled is false when
// width x height is the frame's own size and the transform the given one.
struct ScaledFramePlan {
  int width = 0, height = 0;
  AffineTransform transform;
  bool scaled = false;
};
ScaledFramePlan scaledFramePlan(int frameWidth, int frameHeight, const AffineTransform& transform, int longSide);

// frame stretched to exactly width x height (area-averaged when shrinking,
// bilinear when growing) into out. False when the frame is empty.
bool scaleFrame(const FrameImage& frame, int width, int height, FrameImage& out);

// The whole frame as an 8-bit RGB bitmap for the vision services, through the
// context's reused buffers. False when the frame is empty (or holds fewer
// than 4 * width * height bytes).
bool renderFrameToImage(RenderContext& ctx, const FrameImage& frame, Image& out);

}  // namespace zentro
