// TIFF tile placement: a picture made from arbitrary bytes (size, orientation,
// tile and strip sizes from the first bytes, pixels from the rest) is written
// by libtiff once in tiles and once in strips, and both decode (decodeTiff)
// to the same size and the same pixels: tiles are placed as the strips are,
// in every orientation, edge tiles included.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <tiffio.h>

#include "fuzz/fuzz_check.h"
#include "platform/image/image_codecs.h"
#include "platform/image/image_header.h"

namespace {

// Stands in for a disk file behind libtiff's callbacks. Reads and writes share the one position,
// which a seek may put past the end.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  uint64_t at = 0;
};

tmsize_t readMemory(thandle_t h, void* out, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  // The comparison keeps the unsigned subtraction from wrapping when the position is past the end;
  // such a read returns 0 bytes.
  const uint64_t left = f->at < f->bytes.size() ? f->bytes.size() - f->at : 0;
  const uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(n), left);
  std::memcpy(out, f->bytes.data() + f->at, static_cast<size_t>(k));
  f->at += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t writeMemory(thandle_t h, void* in, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  // Grows only when the write passes the end, so earlier bytes can be patched in place. A gap left
  // by a seek is zero-filled: with 8 bytes held, writing 4 at position 20 gives 24 bytes, 8 to 19
  // being zero.
  if (f->at + static_cast<uint64_t>(n) > f->bytes.size())
    f->bytes.resize(static_cast<size_t>(f->at + static_cast<uint64_t>(n)));
  std::memcpy(f->bytes.data() + f->at, in, static_cast<size_t>(n));
  f->at += static_cast<uint64_t>(n);
  return n;
}
toff_t seekMemory(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  // A negative offset arrives as a huge unsigned value, and the wrapping addition still lands
  // correctly: position 10 with offset -4 gives 6.
  const uint64_t base = whence == SEEK_CUR ? f->at : whence == SEEK_END ? f->bytes.size() : 0;
  f->at = base + offset;
  return f->at;
}
// The buffer belongs to writeTiff, so closing has nothing to free and the bytes outlive the TIFF
// handle.
int closeMemory(thandle_t) { return 0; }
toff_t sizeMemory(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
// Returning 0 tells libtiff that the file cannot be mapped, so it uses the read callback instead.
int mapNothing(thandle_t, void**, toff_t*) { return 0; }
void unmapNothing(thandle_t, void*, toff_t) {}

// An 8-bit RGB TIFF of the pixels, in tiles of tileSide or strips of rows.
std::vector<uint8_t> writeTiff(int w, int h, uint16_t orientation, uint32_t tileSide, uint32_t rows,
                               const std::vector<uint8_t>& pixels) {
  MemoryFile file;
  TIFF* t = TIFFClientOpen("fuzz", "w", &file, readMemory, writeMemory, seekMemory, closeMemory, sizeMemory, mapNothing,
                           unmapNothing);
  FUZZ_CHECK(t);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  // A tileSide of 0 selects strips; rows matters only then.
  if (tileSide > 0) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tileSide);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tileSide);
    std::vector<uint8_t> tile(static_cast<size_t>(tileSide) * tileSide * 3);
    for (uint32_t ty = 0; ty < static_cast<uint32_t>(h); ty += tileSide) {
      for (uint32_t tx = 0; tx < static_cast<uint32_t>(w); tx += tileSide) {
        // The buffer is reused, so without clearing, an edge tile's padding would hold pixels of
        // the tile before it.
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t y = 0; y < tileSide && ty + y < static_cast<uint32_t>(h); ++y) {
          // Clips the copy at the right edge: with w 50 and tileSide 16, the tile at tx 48 takes 2
          // pixels per row.
          const uint32_t n = std::min<uint32_t>(tileSide, static_cast<uint32_t>(w) - tx);
          std::memcpy(&tile[static_cast<size_t>(y) * tileSide * 3], &pixels[(static_cast<size_t>(ty + y) * w + tx) * 3],
                      static_cast<size_t>(n) * 3);
        }
        FUZZ_CHECK(TIFFWriteTile(t, tile.data(), tx, ty, 0, 0) >= 0);
      }
    }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
    for (int y = 0; y < h; ++y) {
      std::memcpy(row.data(), &pixels[static_cast<size_t>(y) * w * 3], row.size());
      FUZZ_CHECK(TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) == 1);
    }
  }
  // Closing flushes pending data and writes the directory, so the bytes form a complete file only
  // after this call.
  TIFFClose(t);
  return file.bytes;
}

std::optional<zentro::Image> decode(const std::vector<uint8_t>& bytes) {
  std::optional<zentro::ImageHeader> header = zentro::readImageHeader(bytes);
  FUZZ_CHECK(header);
  return zentro::decodeTiff(bytes, *header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Five parameter bytes and at least one pixel byte, which keeps the modulus size - 5 above zero.
  if (size < 6) return 0;
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  const int w = 1 + data[0] % 96, h = 1 + data[1] % 96;
  const uint16_t orientation = uint16_t(1 + data[2] % 8);
  // TIFF requires tile sides to be multiples of 16; this gives 16, 32, 48 or 64.
  const uint32_t tileSide = 16 * (1 + data[3] % 4);
  const uint32_t rows = 1 + data[4] % static_cast<uint32_t>(h);
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 3);
  // Mixing in the index makes even a constant input vary by position, so misplaced pixels show up:
  // a lone pixel byte of 0 gives 0, 31, 62 and so on.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = data[5 + i % (size - 5)] ^ static_cast<uint8_t>(i * 31);
  const std::optional<zentro::Image> tiled = decode(writeTiff(w, h, orientation, tileSide, 0, pixels));
  const std::optional<zentro::Image> strips = decode(writeTiff(w, h, orientation, 0, rows, pixels));
  FUZZ_CHECK(tiled && strips);
  // Equal pixel bytes alone would not prove equal sizes, since 4x6 and 6x4 need the same number.
  FUZZ_CHECK(tiled->width == strips->width && tiled->height == strips->height);
  FUZZ_CHECK(tiled->rgb == strips->rgb);
  return 0;
}
