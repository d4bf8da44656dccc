// JPEG through libjpeg-turbo: RGB straight from the decoder's colour
// conversion.
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "platform/image/image_codecs.h"
#include "platform/image/image_pages.h"
#include "platform/image/jpeg_handles.h"

namespace zentro {
namespace {

[[noreturn]] void jumpOnError(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
void dropMessage(j_common_ptr, int) {}

// libjpeg reads every scan of a progressive file into the coefficients of
// the whole picture, so a small file with thousands of scans costs minutes:
// past TurboJPEG's own limit of scans the file counts as unreadable.
constexpr int kMaxJpegScans = 500;
void limitScans(j_common_ptr info) {
  if (info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) {
    info->err->error_exit(info);
  }
}
void dropOutput(j_common_ptr) {}

// Adobe CMYK (and YCCK, which libjpeg turns into CMYK) to RGB, as the stored
// values are inverted: each channel is k - (255 - c) * k / 256.
void cmykRowToRgb(const uint8_t* cmyk, uint8_t* rgb, size_t width) {
  for (size_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    const int k = cmyk[3];
    for (int c = 0; c < 3; ++c) rgb[c] = static_cast<uint8_t>(k - (((255 - cmyk[c]) * k) >> 8));
  }
}

// Sizes the output once the header is read; may throw std::bad_alloc (never
// from inside a libjpeg call).
struct JpegOutput {
  Image image;
  std::vector<uint8_t> row;  // one decoded row: CMYK, or a cropped row wider than the region
  bool allocate(int width, int height, size_t rowBytes) {
    image.width = width;
    image.height = height;
    resizeOnHugePages(image.rgb, static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    row.resize(rowBytes);
    return true;
  }
};

// What to decode: the scale 1/denom (1, 2, 4 or 8) and, when region.width > 0,
// only that rectangle of the scaled picture (stored orientation).
struct JpegRequest {
  unsigned denom = 1;
  JpegRegion region;
};

// The whole decode between one setjmp and the libjpeg calls it guards; no
// object with a destructor lives in this frame. False on a fatal libjpeg
// error or a size the header reader did not expect.
bool runDecompress(JpegDecompressHandle& jpeg, std::span<const uint8_t> file, const ImageHeader& header,
                   const JpegRequest& request, JpegOutput& out) {
  jpeg_decompress_struct& info = jpeg.info;
  if (setjmp(jpeg.errors.jump)) return false;
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
  if (int64_t{info.image_width} * info.image_height > header.decodePixels) return false;
  const bool cmyk = info.num_components == 4;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  info.scale_num = 1;
  info.scale_denom = request.denom;
  jpeg_calc_output_dimensions(&info);
  const int components = cmyk ? 4 : 3;
  if (info.output_width == 0 || info.output_height == 0 || info.output_components != components) return false;
  const JpegRegion& region = request.region;
  const bool cropped = region.width > 0;
  if (cropped && (region.left < 0 || region.top < 0 || region.height <= 0 ||
                  int64_t{region.left} + region.width > info.output_width ||
                  int64_t{region.top} + region.height > info.output_height)) {
    return false;
  }
  const int width = cropped ? region.width : static_cast<int>(info.output_width);
  const int height = cropped ? region.height : static_cast<int>(info.output_height);
  // A cropped row starts at an iMCU boundary at or left of the region and may
  // be wider than it; the row buffer holds the whole scaled row to be safe.
  out.allocate(width, height,
               cropped || cmyk ? static_cast<size_t>(info.output_width) * static_cast<size_t>(components) : 0);
  jpeg_start_decompress(&info);
  // A region is decoded from a column and a row of iMCUs before it and a
  // column after it: the chroma upsampling blends neighbouring samples, and
  // libjpeg treats the edges of a crop and the first row after a skip as
  // picture edges. The pixels kept are then those of the whole decode.
  JDIMENSION cropLeft = 0;
  int firstRow = 0;
  if (cropped) {
    const int mcuWidth = info.max_h_samp_factor * (info.min_DCT_scaled_size);
    const int mcuHeight = info.max_v_samp_factor * (info.min_DCT_scaled_size);
    const int right = std::min(static_cast<int>(info.output_width), region.left + region.width + mcuWidth);
    JDIMENSION x = static_cast<JDIMENSION>(std::max(0, region.left - mcuWidth));
    JDIMENSION w = static_cast<JDIMENSION>(right) - x;
    jpeg_crop_scanline(&info, &x, &w);
    cropLeft = static_cast<JDIMENSION>(region.left) - x;
    firstRow = std::max(0, (region.top / mcuHeight - 1) * mcuHeight);
    if (firstRow > 0 &&
        jpeg_skip_scanlines(&info, static_cast<JDIMENSION>(firstRow)) != static_cast<JDIMENSION>(firstRow))
      return false;
  }
  const size_t stride = static_cast<size_t>(width) * 3;
  for (int y = firstRow - (cropped ? region.top : 0); y < height; ++y) {
    JSAMPROW rows[1] = {out.row.empty() ? out.image.rgb.data() + static_cast<size_t>(y) * stride : out.row.data()};
    if (jpeg_read_scanlines(&info, rows, 1) != 1) return false;
    if (y < 0) continue;  // above the region
    uint8_t* row = out.image.rgb.data() + static_cast<size_t>(y) * stride;
    const uint8_t* from = out.row.data() + static_cast<size_t>(cropLeft) * static_cast<size_t>(components);
    if (cmyk) {
      cmykRowToRgb(from, row, static_cast<size_t>(width));
    } else if (!out.row.empty()) {
      std::memcpy(row, from, stride);
    }
  }
  // The trailer is not needed: a file cut short has already given grey rows.
  jpeg_abort_decompress(&info);
  return true;
}

std::optional<Image> decode(std::span<const uint8_t> file, const ImageHeader& header, const JpegRequest& request) {
  try {
    JpegDecompressHandle jpeg;
    jpeg.info.err = jpeg_std_error(&jpeg.errors.manager);
    jpeg.errors.manager.error_exit = jumpOnError;
    jpeg.errors.manager.emit_message = dropMessage;
    jpeg.errors.manager.output_message = dropOutput;
    jpeg.progress.progress_monitor = limitScans;
    if (setjmp(jpeg.errors.jump)) return std::nullopt;
    jpeg_create_decompress(&jpeg.info);
    jpeg.created = true;
    jpeg.info.progress = &jpeg.progress;
    JpegOutput out;
    if (!runDecompress(jpeg, file, header, request, out)) return std::nullopt;
    return std::move(out.image);
  } catch (...) {  // std::bad_alloc
    return std::nullopt;
  }
}

}  // namespace

std::optional<Image> decodeJpeg(std::span<const uint8_t> file, const ImageHeader& header) {
  return decode(file, header, JpegRequest{});
}

std::optional<Image> decodeJpegScaled(std::span<const uint8_t> file, const ImageHeader& header, int level,
                                      const JpegRegion& region) {
  if (level < 0 || level > kMaxJpegScaleLevel) return std::nullopt;
  return decode(file, header, JpegRequest{1u << level, region});
}

}  // namespace zentro
