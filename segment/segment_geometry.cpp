#include "segment/segment_geometry.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>

namespace zentro {

namespace {

// Sides beyond this cannot be written as the integer width and height.
constexpr double kMaxSide = 0x1p62;

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

locale_t posixLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::optional<double> parseNumber(const std::string& text) {
  if (text.empty() || isCSpace(text[0])) return std::nullopt;
  locale_t locale = posixLocale();
  if (locale == static_cast<locale_t>(0)) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  double value = strtod_l(begin, &end, locale);
  if (end != begin + text.size()) return std::nullopt;  // also catches an embedded NUL
  return value;
}

double clampFps(double value) {
  double v = std::isnan(value) ? 30.0 : (value < 30.0 ? value : 30.0);
  return v < 5.0 ? 5.0 : v;
}

double fpsFromArgument(const std::optional<std::string>& argument) {
  if (!argument) return 15.0;
  return clampFps(parseNumber(*argument).value_or(15.0));
}

double timeOrigin(double firstTime, double duration) {
  const double span = std::isfinite(duration) && duration > 0 ? duration : 0.0;
  if (firstTime > span + kTimeOffsetMargin || firstTime < -kTimeOffsetMargin) return firstTime;
  return 0.0;
}

bool alignToStream(StreamClock& clock, double& t) {
  if (!clock.origin && std::isfinite(t)) clock.origin = timeOrigin(t, clock.duration);
  if (!clock.origin) return false;
  t -= *clock.origin + clock.leaps;
  if (!std::isfinite(t)) return true;
  if (clock.previous) {
    const double expected = *clock.previous + clock.step;
    if (std::fabs(t - expected) > kTimeOffsetMargin) {
      clock.leaps += t - expected;
      t = expected;
    }
    const double step = t - *clock.previous;
    if (step > 0 && step <= kTimeOffsetMargin) clock.step = step;
  }
  clock.previous = t;
  return true;
}

std::optional<SegmentGeometry> computeGeometry(double w0, double h0, const AffineTransform& t) {
  SegmentGeometry g;
  const UprightSize upright = uprightSize(w0, h0, t);
  g.width = upright.width;
  g.height = upright.height;
  if (!std::isfinite(g.width) || !std::isfinite(g.height) || g.width <= 0 || g.height <= 0 || g.width >= kMaxSide ||
      g.height >= kMaxSide) {
    return std::nullopt;
  }
  double longer = g.width <= g.height ? g.height : g.width;
  double s = 256.0 / longer;
  // Sides below about 1e-306 make s infinite; the ratio to the longer side
  // (at most 1) then gives the same cell without the overflow.
  double tw = std::round(std::isfinite(s) ? g.width * s : g.width / longer * 256.0);  // halves away from zero
  double th = std::round(std::isfinite(s) ? g.height * s : g.height / longer * 256.0);
  if (tw < 1 || th < 1) return std::nullopt;
  g.tw = static_cast<int>(tw);
  g.th = static_cast<int>(th);
  g.cols = 2048 / g.tw;
  g.rows = 2048 / g.th;
  g.w = static_cast<int64_t>(g.width);  // truncation toward zero
  g.h = static_cast<int64_t>(g.height);
  return g;
}

}  // namespace zentro
