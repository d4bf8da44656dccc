// Segment mode's argument and geometry path on arbitrary values: the fps
// argument text, the track's natural size and preferred transform, frame
// times. Checked: the rate is in 5..30 (a number in that range is kept as
// given, text that does not parse gives 15), a geometry has cells of 1..256
// pixels with the longer side 256 and sheets of at most 2048x2048 pixels, slot
// numbers are the rounded products, and a frame at or after the next slot's
// time is always sampled.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "segment/segment_geometry.h"
#include "segment/sheet_writer.h"
#include "segment/time_axis.h"

namespace {

double takeDouble(const uint8_t*& data, size_t& size) {
  double v = 0;
  const size_t n = std::min(size, sizeof v);
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zentro;
  const double w0 = takeDouble(data, size), h0 = takeDouble(data, size);
  AffineTransform transform;
  transform.a = takeDouble(data, size);
  transform.b = takeDouble(data, size);
  transform.c = takeDouble(data, size);
  transform.d = takeDouble(data, size);
  const double t = takeDouble(data, size);
  const double next = takeDouble(data, size);
  // The rest is the fps argument; an empty rest stands for no argument.
  const std::optional<std::string> argument =
      size ? std::optional<std::string>(std::string(reinterpret_cast<const char*>(data), size)) : std::nullopt;

  const double fps = fpsFromArgument(argument);
  FUZZ_CHECK(fps >= 5 && fps <= 30);
  if (argument) {
    const std::optional<double> number = parseNumber(*argument);
    if (!number) FUZZ_CHECK(fps == 15);
    if (number && *number >= 5 && *number <= 30) FUZZ_CHECK(fps == *number);
    if (number && *number < 5) FUZZ_CHECK(fps == 5);
    if (number && *number > 30) FUZZ_CHECK(fps == 30);
  } else {
    FUZZ_CHECK(fps == 15);
  }

  if (std::optional<SegmentGeometry> g = computeGeometry(w0, h0, transform)) {
    FUZZ_CHECK(std::isfinite(g->width) && std::isfinite(g->height) && g->width > 0 && g->height > 0);
    FUZZ_CHECK(g->tw >= 1 && g->tw <= 256 && g->th >= 1 && g->th <= 256);
    FUZZ_CHECK(std::max(g->tw, g->th) == 256);
    FUZZ_CHECK(g->width >= g->height ? g->tw == 256 : g->th == 256);
    FUZZ_CHECK(g->cols >= 8 && g->rows >= 8);
    FUZZ_CHECK(g->cols * g->tw <= 2048 && g->rows * g->th <= 2048);
    FUZZ_CHECK(g->cols * g->tw > 2048 - g->tw && g->rows * g->th > 2048 - g->th);
    FUZZ_CHECK(g->w >= 0 && g->h >= 0 && g->w == static_cast<int64_t>(std::floor(g->width)) &&
               g->h == static_cast<int64_t>(std::floor(g->height)));
  }

  int64_t slot = 0;
  const double product = std::round(fps * t);
  if (slotOfTime(fps, t, slot)) {
    FUZZ_CHECK(static_cast<double>(slot) == product);
  } else {
    FUZZ_CHECK(!std::isfinite(product) || std::fabs(product) >= 0x1p63);
  }

  // The next slot's time as the run computes it: a slot count over fps.
  const double nextTime = std::isfinite(next) ? std::floor(std::fabs(next)) / fps : 0.0;
  if (t >= nextTime) FUZZ_CHECK(isSampled(0.5 / fps, t, nextTime));
  return 0;
}
