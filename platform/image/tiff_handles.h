// Owning handles for libtiff: an open file and an RGBA image reader, each
// released with the matching libtiff call. Used only inside platform/image/.
#pragma once

#include <tiffio.h>

#include <memory>

namespace zentro {

struct TiffDeleter {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffDeleter>;

// A TIFFRGBAImage after a successful TIFFRGBAImageBegin.
struct TiffRgbaImageHandle {
  TIFFRGBAImage image{};
  bool begun = false;
  TiffRgbaImageHandle() = default;
  TiffRgbaImageHandle(const TiffRgbaImageHandle&) = delete;
  TiffRgbaImageHandle& operator=(const TiffRgbaImageHandle&) = delete;
  ~TiffRgbaImageHandle() {
    if (begun) TIFFRGBAImageEnd(&image);
  }
};

}  // namespace zentro
