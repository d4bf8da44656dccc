#include <cstddef>

#include "platform/image/frame.h"

namespace zentro {

// The RGB pixels are written into the context's scratch buffer and then
// swapped into out, so the buffer handed back by the previous caller (out's
// old pixels, or one returned to ctx.scratch) is reused and a steady stream
// of equal-sized frames allocates nothing.
bool renderFrameToImage(RenderContext& ctx, const FrameImage& frame, Image& out) {
  if (frame.width <= 0 || frame.height <= 0) return false;
  const size_t pixels = static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height);
  if (frame.bgra.size() < pixels * 4) return false;
  ctx.scratch.resize(pixels * 3);
  const uint8_t* src = frame.bgra.data();
  uint8_t* dst = ctx.scratch.data();
  for (size_t i = 0; i < pixels; ++i, src += 4, dst += 3) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
  }
  out.width = frame.width;
  out.height = frame.height;
  out.rgb.swap(ctx.scratch);
  return true;
}

}  // namespace zentro
