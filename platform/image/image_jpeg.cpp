// JPEG through libjpeg-turbo: RGB straight from the decoder's colour
// conversion.
#include <csetjmp>
#include <cstring>
#include <vector>

#include "platform/image/image_codecs.h"
#include "platform/image/jpeg_handles.h"

namespace zentro {
namespace {

[[noreturn]] void jumpOnError(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
void dropMessage(j_common_ptr, int) {}
void dropOutput(j_common_ptr) {}

// Adobe CMYK (and YCCK, which libjpeg turns into CMYK) to RGB, as the stored
// values are inverted: each channel is k - (255 - c) * k / 256.
void cmykRowToRgb(const uint8_t* cmyk, uint8_t* rgb, size_t width) {
  for (size_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    const int k = cmyk[3];
    for (int c = 0; c < 3; ++c) rgb[c] = uint8_t(k - (((255 - cmyk[c]) * k) >> 8));
  }
}

// Sizes the output once the header is read; may throw std::bad_alloc (never
// from inside a libjpeg call).
struct JpegOutput {
  Image image;
  std::vector<uint8_t> cmykRow;
  bool allocate(int width, int height, bool cmyk) {
    image.width = width;
    image.height = height;
    image.rgb.resize(size_t(width) * size_t(height) * 3);
    if (cmyk) cmykRow.resize(size_t(width) * 4);
    return true;
  }
};

// The whole decode between one setjmp and the libjpeg calls it guards; no
// object with a destructor lives in this frame. False on a fatal libjpeg
// error or a size the header reader did not expect.
bool runDecompress(JpegDecompressHandle& jpeg, std::span<const uint8_t> file, const ImageHeader& header,
                   JpegOutput& out) {
  jpeg_decompress_struct& info = jpeg.info;
  if (setjmp(jpeg.errors.jump)) return false;
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
  if (int64_t{info.image_width} * info.image_height > header.decodePixels) return false;
  const bool cmyk = info.num_components == 4;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_calc_output_dimensions(&info);
  if (info.output_width == 0 || info.output_height == 0 || info.output_components != (cmyk ? 4 : 3)) return false;
  out.allocate(int(info.output_width), int(info.output_height), cmyk);
  jpeg_start_decompress(&info);
  const size_t stride = size_t(info.output_width) * 3;
  while (info.output_scanline < info.output_height) {
    uint8_t* row = out.image.rgb.data() + size_t(info.output_scanline) * stride;
    JSAMPROW rows[1] = {cmyk ? out.cmykRow.data() : row};
    if (jpeg_read_scanlines(&info, rows, 1) != 1) return false;
    if (cmyk) cmykRowToRgb(out.cmykRow.data(), row, info.output_width);
  }
  // The trailer is not needed: a file cut short has already given grey rows.
  jpeg_abort_decompress(&info);
  return true;
}

}  // namespace

std::optional<Image> decodeJpeg(std::span<const uint8_t> file, const ImageHeader& header) {
  try {
    JpegDecompressHandle jpeg;
    jpeg.info.err = jpeg_std_error(&jpeg.errors.manager);
    jpeg.errors.manager.error_exit = jumpOnError;
    jpeg.errors.manager.emit_message = dropMessage;
    jpeg.errors.manager.output_message = dropOutput;
    if (setjmp(jpeg.errors.jump)) return std::nullopt;
    jpeg_create_decompress(&jpeg.info);
    jpeg.created = true;
    JpegOutput out;
    if (!runDecompress(jpeg, file, header, out)) return std::nullopt;
    return std::move(out.image);
  } catch (...) {  // std::bad_alloc
    return std::nullopt;
  }
}

}  // namespace zentro
