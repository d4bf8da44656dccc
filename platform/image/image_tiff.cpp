// TIFF through libtiff's RGBA interface, one strip or tile at a time: every
// photometric, depth and compression libtiff's RGBA reader handles, reduced to
// 8-bit RGB (alpha dropped without blending), shown in the orientation its
// tag gives. Only the first page is read.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/image/image_codecs.h"
#include "platform/image/image_orientation.h"
#include "platform/image/image_pages.h"
#include "platform/image/tiff_handles.h"

namespace zentro {
namespace {

struct TiffSource {
  std::span<const uint8_t> file;
  uint64_t at = 0;
};

tmsize_t readSource(thandle_t handle, void* out, tmsize_t size) {
  auto* source = static_cast<TiffSource*>(handle);
  if (size <= 0 || source->at >= source->file.size()) return 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), source->file.size() - source->at);
  std::memcpy(out, source->file.data() + source->at, static_cast<size_t>(n));
  source->at += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t writeNothing(thandle_t, void*, tmsize_t) { return 0; }
toff_t seekSource(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  uint64_t base = whence == SEEK_CUR ? source->at : whence == SEEK_END ? source->file.size() : 0;
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  source->at = std::min<uint64_t>(base + offset, source->file.size());
  return source->at;
}
int closeNothing(thandle_t) { return 0; }
toff_t sourceSize(thandle_t handle) { return static_cast<TiffSource*>(handle)->file.size(); }
int mapSource(thandle_t handle, void** base, toff_t* size) {
  auto* source = static_cast<TiffSource*>(handle);
  *base = const_cast<uint8_t*>(source->file.data());
  *size = source->file.size();
  return 1;
}
void unmapNothing(thandle_t, void*, toff_t) {}

// libtiff's warnings and errors go to process-wide handlers: none.
void silenceLibtiff() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

// The RGBA reader's buffer for one strip or tile may not reach this.
constexpr uint64_t kMaxTileBytes = uint64_t{1} << 30;
constexpr uint32_t kMaxTileSide = uint32_t{1} << 24;

}  // namespace

std::optional<Image> decodeTiff(std::span<const uint8_t> file, const ImageHeader& header) {
  try {
    silenceLibtiff();
    TiffSource source{file, 0};
    TiffPtr tiff(TIFFClientOpen("", "r", &source, readSource, writeNothing, seekSource, closeNothing, sourceSize,
                                mapSource, unmapNothing));
    if (!tiff) return std::nullopt;
    TIFF* t = tiff.get();
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height)) {
      return std::nullopt;
    }
    if (width == 0 || height == 0 || int64_t{width} * height > header.decodePixels || width > INT32_MAX ||
        height > INT32_MAX)
      return std::nullopt;
    char message[1024];
    if (!TIFFRGBAImageOK(t, message)) return std::nullopt;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(t, TIFFTAG_ORIENTATION, &orientation);
    // Pictures stored bottom first: the reader turns each strip, the strips
    // are placed from the bottom.
    const bool bottomFirst = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_RIGHTBOT ||
                             orientation == ORIENTATION_BOTLEFT || orientation == ORIENTATION_LEFTBOT;
    // Pictures stored right to left: the reader mirrors each strip or tile
    // within itself, so tiles are also placed from the right.
    const bool rightFirst = orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_BOTRIGHT ||
                            orientation == ORIENTATION_RIGHTTOP || orientation == ORIENTATION_RIGHTBOT;
    const bool tiled = TIFFIsTiled(t) != 0;
    uint32_t tileWidth = width, tileHeight = 0;
    if (tiled) {
      if (!TIFFGetField(t, TIFFTAG_TILEWIDTH, &tileWidth) || !TIFFGetField(t, TIFFTAG_TILELENGTH, &tileHeight))
        return std::nullopt;
    } else {
      TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &tileHeight);
    }
    if (tileWidth == 0) tileWidth = width;
    if (tileHeight == 0 || (!tiled && tileHeight == UINT32_MAX)) tileHeight = height;
    if (!tiled) tileHeight = std::min(tileHeight, height);
    if (tileWidth > kMaxTileSide || tileHeight > kMaxTileSide ||
        uint64_t{tileWidth} * tileHeight * 4 >= kMaxTileBytes * 95 / 100)
      return std::nullopt;

    // The reader's buffer in fresh pages too: a strip that claims far more
    // rows than its data holds touches only what it decodes.
    FreshPages rasterPages;
    if (!rasterPages.map(static_cast<size_t>(tileWidth) * tileHeight * 4)) return std::nullopt;
    uint32_t* const raster = reinterpret_cast<uint32_t*>(rasterPages.data());
    FreshPages pages;
    const size_t stride = static_cast<size_t>(width) * 3;
    if (!pages.map(stride * height)) return std::nullopt;
    for (uint32_t y = 0; y < height; y += tileHeight) {
      const uint32_t rows = std::min(tileHeight, height - y);
      const uint32_t top = bottomFirst ? height - y - rows : y;
      for (uint32_t x = 0; x < width; x += tileWidth) {
        const uint32_t columns = std::min(tileWidth, width - x);
        const uint32_t left = rightFirst ? width - x - columns : x;
        const uint32_t* start = raster;
        if (tiled) {
          if (!TIFFReadRGBATile(t, x, y, raster)) return std::nullopt;
          start += static_cast<size_t>(tileHeight - rows) * tileWidth;  // a cut tile fills the buffer from the bottom
        } else if (!TIFFReadRGBAStrip(t, y, raster)) {
          return std::nullopt;
        }
        // Raster rows run bottom to top.
        for (uint32_t i = 0; i < rows; ++i) {
          const uint32_t* in = start + static_cast<size_t>(i) * tileWidth;
          uint8_t* out =
              pages.data() + static_cast<size_t>(top + rows - 1 - i) * stride + static_cast<size_t>(left) * 3;
          for (uint32_t c = 0; c < columns; ++c, out += 3) {
            out[0] = static_cast<uint8_t>(TIFFGetR(in[c]));
            out[1] = static_cast<uint8_t>(TIFFGetG(in[c]));
            out[2] = static_cast<uint8_t>(TIFFGetB(in[c]));
          }
        }
      }
    }
    Image image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    pages.moveInto(image.rgb, stride * height);
    // The RGBA reader flips but never turns: pictures stored with their
    // columns as rows are transposed here (after the reader's flips, the
    // transverse for orientations 6 and 8).
    if (orientation == ORIENTATION_LEFTTOP || orientation == ORIENTATION_RIGHTBOT) applyExifOrientation(image, 5);
    if (orientation == ORIENTATION_RIGHTTOP || orientation == ORIENTATION_LEFTBOT) applyExifOrientation(image, 7);
    return image;
  } catch (...) {  // std::bad_alloc
    return std::nullopt;
  }
}

}  // namespace zentro
