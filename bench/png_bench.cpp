// Mask sheet figures: PNG encoding time and size of a full 2048 x 2016 sheet
// (112 cells of 256 x 144, a soft-edged person moving from cell to cell) per
// compression level and row filter, the cost of writing one sheet file, and
// keepMainPeople on a 256 x 256 mask.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/image/png.h"
#include "segment/mask_filters.h"
#include "segment/sheet_writer.h"

namespace fs = std::filesystem;

namespace zentro::bench {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Signed distance in pixels (roughly) to an ellipse: negative inside.
double ellipseDistance(double x, double y, double cx, double cy, double rx, double ry) {
  const double dx = (x - cx) / rx, dy = (y - cy) / ry;
  return (std::sqrt(dx * dx + dy * dy) - 1) * std::min(rx, ry);
}

// A standing person (head, torso, arms, legs) as a segmentation model would
// give it after upscaling: 255 inside, 0 outside, a ramp about 5 px wide at
// the edge. phase moves the person and swings the arms and legs.
std::vector<uint8_t> personMask(int w, int h, double phase, bool withStrays) {
  std::vector<uint8_t> m(static_cast<size_t>(w) * h);
  const double s = h / 144.0;
  const double cx = w / 2.0 + 30 * s * std::sin(phase);
  const double swing = 12 * s * std::sin(2 * phase);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double d = ellipseDistance(x, y, cx, 22 * s, 11 * s, 14 * s);
      d = std::min(d, ellipseDistance(x, y, cx, 62 * s, 24 * s, 30 * s));
      d = std::min(d, ellipseDistance(x, y, cx - 30 * s - swing / 2, 66 * s, 6 * s, 28 * s));
      d = std::min(d, ellipseDistance(x, y, cx + 30 * s + swing / 2, 66 * s, 6 * s, 28 * s));
      d = std::min(d, ellipseDistance(x, y, cx - 11 * s + swing, 118 * s, 9 * s, 32 * s));
      d = std::min(d, ellipseDistance(x, y, cx + 11 * s - swing, 118 * s, 9 * s, 32 * s));
      if (withStrays) {  // small false detections the main-people filter removes
        d = std::min(d, ellipseDistance(x, y, 0.1 * w, 0.2 * h, 5 * s, 4 * s));
        d = std::min(d, ellipseDistance(x, y, 0.9 * w, 0.8 * h, 8 * s, 6 * s));
        d = std::min(d, ellipseDistance(x, y, 0.85 * w, 0.15 * h, 3 * s, 3 * s));
      }
      const double a = std::clamp(0.5 - d / 5, 0.0, 1.0);
      m[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::lround(255 * a));
    }
  }
  return m;
}

void benchPngEncoding(const fs::path& dir) {
  const int tw = 256, th = 144, cols = 8, rows = 14;
  MaskSheetWriter writer = makeMaskSheetWriter(dir.string(), tw, th, cols, rows, 15);
  std::vector<std::vector<uint8_t>> masks;
  for (int c = 0; c < cols * rows; ++c) masks.push_back(personMask(tw, th, c * 0.06, false));
  // The sheet is filled through the writer itself. A writer one cell row
  // taller holds the 112 cells without writing a file; its first 2016 rows are
  // the full sheet.
  MaskSheetWriter taller = makeMaskSheetWriter(dir.string(), tw, th, cols, rows + 1, 15);
  for (int c = 0; c < cols * rows; ++c) {
    placeMask(taller, masks[static_cast<size_t>(c)].data(), c / 15.0);
    if (c + 1 < cols * rows) placeMask(writer, masks[static_cast<size_t>(c)].data(), c / 15.0);
  }
  const std::vector<uint8_t> sheet(taller.sheet.begin(), taller.sheet.begin() + 2 * (cols * tw) * (rows * th));
  std::printf("png: %dx%d sheet, %d cells of %dx%d, raw %zu bytes\n", cols * tw, rows * th, cols * rows, tw, th,
              sheet.size());
  struct Variant {
    int level;
    PngFilter filter;
    const char* name;
    std::vector<double> times;
    size_t bytes = 0;
  };
  std::vector<Variant> variants;
  for (int level : {1, 3, 6}) {
    variants.push_back({level, PngFilter::none, "none", {}});
    variants.push_back({level, PngFilter::up, "up", {}});
    variants.push_back({level, PngFilter::adaptive, "adaptive", {}});
  }
  // Rounds over all variants, so a change in the machine's load during the
  // bench spreads over every variant alike.
  std::string png, error;
  for (int round = 0; round < 7; ++round) {
    for (Variant& v : variants) {
      const auto start = Clock::now();
      if (!encodeGrayAlphaPng(sheet.data(), cols * tw, rows * th, png, error, {v.level, v.filter})) {
        nothingMeasured("png: encoding failed: %s, nothing measured", error.c_str());
        return;
      }
      v.times.push_back(msSince(start));
      v.bytes = png.size();
    }
  }
  for (const Variant& v : variants) {
    std::printf("png: level %d filter %-8s %7.1f ms (median of 7)  %8zu bytes%s\n", v.level, v.name, median(v.times),
                v.bytes, v.level == kPngCompressionLevel && v.filter == kPngFilter ? "  <- chosen" : "");
  }
  // One whole sheet write as the run does it: the placeMask that fills the
  // last cell encodes with the chosen settings and writes m000.png.
  const auto start = Clock::now();
  const bool ok = placeMask(writer, masks.back().data(), (cols * rows - 1) / 15.0);
  const double ms = msSince(start);
  std::printf("png: placeMask filling the last cell, encode + write + fsync + rename: %.1f ms, %s\n", ms,
              ok ? (dir / "m000.png").c_str() : writer.error.c_str());
}

void benchKeepMainPeople() {
  const int w = 256, h = 256;
  const std::vector<uint8_t> source = personMask(w, h, 0.3, true);
  std::vector<uint8_t> mask;
  std::vector<double> times;
  for (int rep = 0; rep < 301; ++rep) {
    mask = source;
    const auto start = Clock::now();
    keepMainPeople(mask.data(), w, h);
    times.push_back(msSince(start));
  }
  size_t erased = 0;
  for (size_t i = 0; i < mask.size(); ++i) erased += source[i] != 0 && mask[i] == 0;
  std::printf("keepMainPeople: %dx%d mask, one person and three strays: %.3f ms (median of 301), %zu pixels erased\n",
              w, h, median(times), erased);
}

}  // namespace

void runPngBench() {
  const fs::path dir = fs::path(ZENTRO_BUILD_DIR) / "bench-scratch" / "png";
  fs::remove_all(dir);
  fs::create_directories(dir);
  benchPngEncoding(dir);
  benchKeepMainPeople();
}

}  // namespace zentro::bench
