// Owning handles for giflib objects: a decoder (DGifOpen), an encoder
// (EGifOpen) and a colour map.
// Private to platform/ (and the tests that write GIF files): every handle
// closes or frees its object with the matching giflib call when it goes out
// of scope.
#pragma once

#include <gif_lib.h>

#include <memory>

namespace zentro {

struct GifDecoderDeleter {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
// Closing an encoder writes the trailer; a writer that needs to know whether
// that worked calls EGifCloseFile itself on release().
struct GifEncoderDeleter {
  void operator()(GifFileType* gif) const {
    int error = 0;
    EGifCloseFile(gif, &error);
  }
};
struct GifColorMapDeleter {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

using GifDecoderPtr = std::unique_ptr<GifFileType, GifDecoderDeleter>;
using GifEncoderPtr = std::unique_ptr<GifFileType, GifEncoderDeleter>;
using GifColorMapPtr = std::unique_ptr<ColorMapObject, GifColorMapDeleter>;

}  // namespace zentro
