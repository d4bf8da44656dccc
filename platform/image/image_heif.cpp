// HEIF, HEIC and AVIF through libheif, in the HEIF module: the primary image,
// with the file's own rotation, mirroring and crop (libheif applies them
// while decoding). EXIF orientation is not applied on top, as the HEIF
// format requires.
#include <cstring>
#include <optional>
#include <span>

#include "platform/image/heif_handles.h"
#include "platform/image/heif_module.h"

namespace zentro {
namespace {

bool withinLimit(int64_t w, int64_t h, int64_t maxPixels) { return w > 0 && h > 0 && w * h <= maxPixels; }

using BeforeDecodeCall = void (*)(void* context, int width, int height);

std::optional<Image> decodeHeifPrimary(std::span<const uint8_t> file, int64_t maxPixels, BeforeDecodeCall beforeDecode,
                                       void* context) {
  try {
    HeifContextPtr ctx(heif_context_alloc());
    if (!ctx) return std::nullopt;
    // The bytes outlive the context; libheif reads the boxes, no pixels.
    if (heif_context_read_from_memory_without_copy(ctx.get(), file.data(), file.size(), nullptr).code != heif_error_Ok)
      return std::nullopt;
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &rawHandle).code != heif_error_Ok) return std::nullopt;
    HeifImageHandlePtr handle(rawHandle);

    // Displayed size (after rotation and crop) and coded size: both must be
    // within the limit before anything is decoded.
    if (!withinLimit(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()), maxPixels))
      return std::nullopt;
    const int ispeW = heif_image_handle_get_ispe_width(handle.get());
    const int ispeH = heif_image_handle_get_ispe_height(handle.get());
    if ((ispeW > 0 || ispeH > 0) && !withinLimit(ispeW, ispeH, maxPixels)) return std::nullopt;
    if (beforeDecode)
      beforeDecode(context, heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()));

    HeifDecodingOptionsPtr options(heif_decoding_options_alloc());
    if (!options) return std::nullopt;
    if (options->version >= 2) options->convert_hdr_to_8bit = 1;
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.get())
            .code != heif_error_Ok)
      return std::nullopt;
    HeifImagePtr decoded(rawImage);
    handle.reset();
    ctx.reset();

    const int w = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    if (!plane || !withinLimit(w, h, maxPixels) || stride < w * 3 ||
        heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved) != 8)
      return std::nullopt;

    Image image;
    image.width = w;
    image.height = h;
    const size_t rowBytes = static_cast<size_t>(w) * 3;
    image.rgb.resize(rowBytes * static_cast<size_t>(h));
    for (size_t y = 0; y < static_cast<size_t>(h); ++y)
      std::memcpy(image.rgb.data() + y * rowBytes, plane + y * static_cast<size_t>(stride), rowBytes);
    return image;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool moduleDecodeHeif(const uint8_t* file, size_t size, int64_t maxPixels, Image* out, BeforeDecodeCall beforeDecode,
                      void* context) {
  std::optional<Image> image =
      decodeHeifPrimary(std::span<const uint8_t>(file, size), maxPixels, beforeDecode, context);
  if (!image) return false;
  *out = std::move(*image);
  return true;
}

}  // namespace zentro

extern "C" __attribute__((visibility("default"))) const void* zentro_heif_module() {
  static const zentro::HeifModuleApi api = {zentro::kHeifModuleVersion, zentro::moduleDecodeHeif};
  return &api;
}
