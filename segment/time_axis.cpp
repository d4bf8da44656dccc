/*
 * Puts raw frame times on the mask stream's axis and picks the frames to sample.
 * FrameSampler::wants aligns a time, tests it against the first unfilled slot and leaves its slot
 * in pending_, which taken then uses to advance the count. So taken must follow a wants that
 * returned true, before the next wants. The stream clock moves on with refused frames too.
 */
#include "segment/time_axis.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>

namespace zentro {

namespace {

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
  // Text such as "nan" or "1e999" parses to NaN or infinity; clampFps brings both into range.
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

bool slotOfTime(double fps, double t, int64_t& slot) {
  // std::round rounds halves away from zero. The bounds are -2^63 (exact)
  // and 2^63 (exclusive), so the conversion below is always defined.
  const double k = std::round(fps * t);
  // Negated so that NaN, which fails both comparisons, is refused too.
  if (!(k >= -9223372036854775808.0 && k < 9223372036854775808.0)) return false;
  slot = static_cast<int64_t>(k);
  return true;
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
      // With previous 20, step 0.04 and t 5000, leaps grows by 4979.96 and t becomes 20.04; a next
      // frame at 5000.04 then lands on 20.08.
      clock.leaps += t - expected;
      t = expected;
    }
    const double step = t - *clock.previous;
    if (step > 0 && step <= kTimeOffsetMargin) clock.step = step;
  }
  clock.previous = t;
  return true;
}

FrameSampler::FrameSampler(double fps, double duration) : fps_(fps), halfStep_(0.5 / fps) {
  clock_.duration = duration;
}

bool FrameSampler::wants(double& t) {
  if (!alignToStream(clock_, t)) return false;
  // At 15 fps with one slot filled, a frame at 0.02 is refused and one at 0.04 passes.
  if (!isSampled(halfStep_, t, nextTime_)) return false;
  return slotOfTime(fps_, t, pending_);  // no finite time, or beyond the 64-bit slot range
}

void FrameSampler::taken() {
  slotCount_ = slotCountAfter(slotCount_, pending_);
  // Derived from the count, not summed step by step, so rounding errors do not build up.
  nextTime_ = static_cast<double>(slotCount_) / fps_;
}

}  // namespace zentro
