// The HEIF module: the libheif decoder built as a shared library of its own
// (libzentro-heif.so), loaded on the first HEIF, HEIC or AVIF file, so other
// images never load libheif and its codec libraries (x265, libde265, dav1d,
// libaom), whose loading and set-up took a large part of the tool's start.
// Its entry symbol gives a table of plain functions; platform/image/
// image_heif_open.cpp calls them behind decodeHeifPrimary. Module and tool
// come from the same build: a module of another version is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/image/image.h"

namespace zentro {

constexpr int kHeifModuleVersion = 2;
constexpr const char* kHeifModuleFile = "libzentro-heif.so";
constexpr const char* kHeifModuleEntry = "zentro_heif_module";

struct HeifModuleApi {
  int version = 0;
  // decodeHeifPrimary of the bytes into out; false when it gives no image.
  // beforeDecode (may be null) is called with context and the displayed size
  // before any pixel is decoded.
  bool (*decodePrimary)(const uint8_t* file, size_t size, int64_t maxPixels, Image* out,
                        void (*beforeDecode)(void* context, int width, int height), void* context);
};

// The module's side (platform/image/image_heif.cpp).
bool moduleDecodeHeif(const uint8_t* file, size_t size, int64_t maxPixels, Image* out,
                      void (*beforeDecode)(void* context, int width, int height), void* context);

}  // namespace zentro
