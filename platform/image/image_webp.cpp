// WebP through libwebp: stills, the first frame of animations (libwebpdemux)
// and the EXIF orientation.
#include <webp/decode.h>

#include <algorithm>

#include "platform/image/exif.h"
#include "platform/image/image_codecs.h"
#include "platform/image/image_pages.h"
#include "platform/image/webp_handles.h"

namespace zentro {
namespace {

WebPDemuxerPtr openDemux(std::span<const uint8_t> file) {
  WebPData data{file.data(), file.size()};
  return WebPDemuxerPtr(WebPDemux(&data));
}

}  // namespace

bool isAnimatedWebp(std::span<const uint8_t> file) {
  // "RIFF" size "WEBP" "VP8X" size, then the flags byte; bit 1 is ANIMATION.
  return file.size() > 20 && std::equal(file.begin() + 12, file.begin() + 16, "VP8X") && (file[20] & 0x02) != 0;
}

int webpExifOrientation(std::span<const uint8_t> file) {
  WebPDemuxerPtr demux = openDemux(file);
  if (!demux) return 1;
  WebPChunkIterator chunk;
  if (!WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk)) return 1;
  const WebPChunkIteratorRelease release(&chunk);
  return exifOrientation(std::span<const uint8_t>(chunk.chunk.bytes, chunk.chunk.size));
}

std::optional<Image> decodeWebpStill(std::span<const uint8_t> file, const ImageHeader& header) {
  try {
    int width = 0, height = 0;
    if (!WebPGetInfo(file.data(), file.size(), &width, &height) || width <= 0 || height <= 0 ||
        int64_t{width} * height > header.decodePixels)
      return std::nullopt;
    // Straight into fresh pages: a file cut short fails having touched only
    // the rows it reached. Alpha is dropped without blending.
    const size_t stride = static_cast<size_t>(width) * 3, bytes = stride * static_cast<size_t>(height);
    FreshPages pages;
    if (!pages.map(bytes)) return std::nullopt;
    if (!WebPDecodeRGBInto(file.data(), file.size(), pages.data(), bytes, static_cast<int>(stride)))
      return std::nullopt;
    Image image;
    image.width = width;
    image.height = height;
    pages.moveInto(image.rgb, bytes);
    return image;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Image> decodeAnimatedWebpFirstFrame(std::span<const uint8_t> file, const ImageHeader& header) {
  try {
    WebPDemuxerPtr demux = openDemux(file);
    if (!demux) return std::nullopt;
    const uint32_t cw = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const uint32_t ch = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    if (cw != header.width || ch != header.height) return std::nullopt;
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return std::nullopt;
    const WebPIteratorRelease release(&frame);
    if (frame.width <= 0 || frame.height <= 0 || frame.x_offset < 0 || frame.y_offset < 0 ||
        static_cast<uint32_t>(frame.x_offset + frame.width) > cw ||
        static_cast<uint32_t>(frame.y_offset + frame.height) > ch)
      return std::nullopt;
    Image image;
    image.width = static_cast<int>(cw);
    image.height = static_cast<int>(ch);
    // The first frame blends onto a transparent canvas, so it is just the
    // frame: decode it straight into its rectangle of a canvas of fresh
    // (zero, so black) pages, which a frame that fails early barely touches.
    const size_t canvasBytes = size_t{cw} * ch * 3;
    FreshPages canvas;
    if (!canvas.map(canvasBytes)) return std::nullopt;
    const size_t stride = size_t{cw} * 3;
    uint8_t* at =
        canvas.data() + static_cast<size_t>(frame.y_offset) * stride + static_cast<size_t>(frame.x_offset) * 3;
    const size_t room = static_cast<size_t>(frame.height - 1) * stride + static_cast<size_t>(frame.width) * 3;
    if (!WebPDecodeRGBInto(frame.fragment.bytes, frame.fragment.size, at, room, static_cast<int>(stride)))
      return std::nullopt;
    canvas.moveInto(image.rgb, canvasBytes);
    return image;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zentro
