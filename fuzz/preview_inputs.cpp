// zentro-preview's readers of what zentro wrote, on arbitrary bytes: the
// first byte picks the reader, the rest is its input. meta.json text
// (parseMaskFolder): accepted only with a layout segment mode can write;
// a sheet (decodeGrayAlphaPng) of a size taken from two more bytes: exactly
// that many gray and alpha pairs when accepted; a face report (readJson and
// facesOfRecord for "a.jpg"): entries of 6 or 7 finite numbers.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/image/png.h"
#include "preview/preview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zentro;
  if (size < 1) return 0;
  const int reader = data[0] % 3;
  std::string error;
  if (reader == 0) {
    MaskFolder m;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (parseMaskFolder(text, "out", m, error)) {
      FUZZ_CHECK(m.fps >= 5 && m.fps <= 30 && m.n >= 0 && m.w >= 0 && m.h >= 0);
      FUZZ_CHECK(m.tw >= 1 && m.tw <= 256 && m.th >= 1 && m.th <= 256);
      FUZZ_CHECK(m.cols >= 1 && m.rows >= 1 && m.cols * m.tw <= 2048 && m.rows * m.th <= 2048);
      const int64_t perSheet = int64_t{m.cols} * m.rows;
      FUZZ_CHECK(static_cast<int64_t>(m.sheets.size()) == m.n / perSheet + (m.n % perSheet != 0));
      for (const std::string& name : m.sheets) FUZZ_CHECK(!name.empty());
    } else {
      FUZZ_CHECK(!error.empty());
    }
  } else if (reader == 1) {
    if (size < 3) return 0;
    const int64_t width = 1 + data[1] % 64, height = 1 + data[2] % 64;
    std::vector<uint8_t> pixels;
    const std::string_view png(reinterpret_cast<const char*>(data + 3), size - 3);
    if (decodeGrayAlphaPng(png, width, height, pixels, error)) {
      FUZZ_CHECK(pixels.size() == static_cast<size_t>(width * height * 2));
    }
  } else {
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::optional<JsonValue> report = readJson(text);
    if (!report) return 0;
    std::vector<FaceEntry> faces;
    if (facesOfRecord(*report, "a.jpg", faces, error)) {
      for (const FaceEntry& f : faces) {
        for (double v : faceEntryNumbers(f)) FUZZ_CHECK(std::isfinite(v));
      }
    } else {
      FUZZ_CHECK(!error.empty());
    }
  }
  return 0;
}
