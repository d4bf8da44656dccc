// Video frame images: 32-bit BGRA pixels, rows packed (4 * width bytes), row
// 0 the top row. Decoded frames, upright frames and the transforms between
// them, and the render of a frame into an RGB bitmap for the face services.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/image/image.h"
#include "platform/video/render.h"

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
};

// The frame as the track is meant to be shown: the transform's rotation,
// mirroring and scaling applied, its translation cancelled (the result starts
// at 0, 0). out is resized as needed and reused between calls.
void makeUprightFrame(const FrameImage& frame, const AffineTransform& transform, FrameImage& out);

// The whole frame as an 8-bit RGB bitmap for the vision services, through the
// context's reused buffers. False when the frame is empty (or holds fewer
// than 4 * width * height bytes).
bool renderFrameToImage(RenderContext& ctx, const FrameImage& frame, Image& out);

}  // namespace zentro
