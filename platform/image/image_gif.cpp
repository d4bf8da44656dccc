// GIF through libgif's record loop: only the records up to the first image
// are read, so the length of an animation costs nothing.
#include <algorithm>
#include <vector>

#include "platform/image/gif_handles.h"
#include "platform/image/image_codecs.h"

namespace zentro {
namespace {

// giflib asks for a few bytes at a time (at most a 255-byte sub-block): serve
// them from a 64 KB window of the file.
struct StreamReader {
  const ReadAt* read;
  std::vector<uint8_t> window = std::vector<uint8_t>(64 * 1024);
  uint64_t windowStart = 0;  // file offset of window[0]
  size_t windowSize = 0;     // valid bytes in the window
  size_t used = 0;           // bytes of the window already handed out
};

int readFromStream(GifFileType* gif, GifByteType* out, int wanted) {
  auto* r = static_cast<StreamReader*>(gif->UserData);
  size_t done = 0;
  while (wanted > 0 && done < static_cast<size_t>(wanted)) {
    if (r->used == r->windowSize) {
      r->windowStart += r->windowSize;
      r->windowSize = (*r->read)(r->windowStart, r->window.data(), r->window.size());
      r->used = 0;
      if (r->windowSize == 0) break;  // end of the file
    }
    const size_t n = std::min(static_cast<size_t>(wanted) - done, r->windowSize - r->used);
    std::copy_n(r->window.data() + r->used, n, out + done);
    r->used += n;
    done += n;
  }
  return static_cast<int>(done);
}

}  // namespace

std::optional<Image> decodeGifFirstFrame(const ReadAt& read, const ImageHeader& header) {
  try {
    StreamReader reader{&read};
    int error = 0;
    GifDecoderPtr gif(DGifOpen(&reader, readFromStream, &error));
    if (!gif) return std::nullopt;

    GifColorType background{0, 0, 0};
    if (gif->SColorMap && gif->SBackGroundColor >= 0 && gif->SBackGroundColor < gif->SColorMap->ColorCount)
      background = gif->SColorMap->Colors[gif->SBackGroundColor];

    int transparent = -1;
    while (true) {
      GifRecordType record;
      if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return std::nullopt;
      if (record == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return std::nullopt;
        // Graphic control: size 4, packed flags (bit 0: transparency),
        // delay (2 bytes), transparent colour index.
        if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) transparent = (block[1] & 1) ? block[4] : -1;
        while (block) {
          if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return std::nullopt;
        }
        continue;
      }
      if (record != IMAGE_DESC_RECORD_TYPE) return std::nullopt;  // trailer before any image
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::nullopt;
      break;
    }

    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* colors = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!colors || !colors->Colors || desc.Width <= 0 || desc.Height <= 0 ||
        int64_t{desc.Width} * desc.Height > header.decodePixels)
      return std::nullopt;
    // Same rule as readImageHeader: an image larger than the screen replaces it.
    const bool imageIsScreen = gif->SWidth < desc.Width || gif->SHeight < desc.Height;
    const int64_t left = imageIsScreen ? 0 : desc.Left, top = imageIsScreen ? 0 : desc.Top;
    const int64_t cw = header.width, ch = header.height;

    Image image;
    image.width = static_cast<int>(cw);
    image.height = static_cast<int>(ch);
    image.rgb.resize(static_cast<size_t>(cw * ch) * 3);
    for (size_t i = 0; i < image.rgb.size(); i += 3) {
      image.rgb[i] = background.Red;
      image.rgb[i + 1] = background.Green;
      image.rgb[i + 2] = background.Blue;
    }

    // Interlaced images store rows in four passes: every 8th row from 0,
    // every 8th from 4, every 4th from 2, every 2nd from 1.
    static constexpr int kPassStart[4] = {0, 4, 2, 1};
    static constexpr int kPassStep[4] = {8, 8, 4, 2};
    std::vector<GifPixelType> line(static_cast<size_t>(desc.Width));
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = desc.Interlace ? kPassStart[pass] : 0, step = desc.Interlace ? kPassStep[pass] : 1;
      for (int row = start; row < desc.Height; row += step) {
        // A file cut short keeps the rows decoded so far.
        if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return image;
        const int64_t y = top + row;
        if (y >= ch) continue;
        uint8_t* out = image.rgb.data() + static_cast<size_t>(y * cw) * 3;
        for (int x = 0; x < desc.Width; ++x) {
          const int64_t cx = left + x;
          const int index = line[static_cast<size_t>(x)];
          if (cx >= cw || index == transparent || index >= colors->ColorCount) continue;
          const GifColorType& c = colors->Colors[index];
          uint8_t* px = out + cx * 3;
          px[0] = c.Red;
          px[1] = c.Green;
          px[2] = c.Blue;
        }
      }
    }
    return image;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zentro
