// The pure computations of a segment run: the sampling rate from its
// command-line text, the cell and sheet geometry from the track's natural
// size and preferred transform (pixels), the per-frame sampling test
// (seconds) and when a progress line is due (slots).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/video/frame.h"

namespace zentro {

// The text as a number with strtod's syntax in the POSIX locale, the whole
// text consumed; none for empty text, leading white space or trailing
// characters.
std::optional<double> parseNumber(const std::string& text);

// The sampling rate: 15 without the argument or when it does not parse,
// then clamped to 5..30 (NaN gives 30).
double clampFps(double value);
double fpsFromArgument(const std::optional<std::string>& argument);

struct SegmentGeometry {
  double width = 0, height = 0;  // oriented size W, H
  int tw = 0, th = 0;            // cell size, the longer side 256
  int cols = 0, rows = 0;        // cells per sheet row, cell rows per sheet
  int64_t w = 0, h = 0;          // W, H with the fraction dropped
};

// None when the oriented size gives no usable cell: a side zero or not
// finite, too large for the integer size, or a cell side that would round to 0.
std::optional<SegmentGeometry> computeGeometry(double naturalWidth, double naturalHeight,
                                               const AffineTransform& transform);

// A frame at time t is sampled unless halfStep + t < nextTime (halfStep =
// 0.5 / fps, nextTime = slotCount / fps), computed exactly so on doubles.
inline bool isSampled(double halfStep, double t, double nextTime) { return !(halfStep + t < nextTime); }

// A first frame time further than this from the span of the video (0 to its
// duration, or 0 to 0 when the duration is unknown) is a time stamp offset
// of the stream (an MPEG-TS clock, a cut from a longer recording), not a
// gap before the first picture: filling it would write millions of slots.
constexpr double kTimeOffsetMargin = 10.0;

// The time the stream's times are measured from, given its first finite
// frame time and the duration (seconds, NaN when unknown): 0, or the first
// frame's time when that lies beyond the margin.
double timeOrigin(double firstTime, double duration);

// The frame times of a stream on the mask stream's axis: moved by the origin
// its first finite time fixes (timeOrigin), and with every leap of the clock
// taken out, so that the frame after a leap comes one frame step after the
// one before it. A leap is a frame time more than kTimeOffsetMargin after or
// before that expected time (clips joined with a clock offset, a 33-bit
// MPEG-TS clock wrapping): filling it would write hours of slots.
struct StreamClock {
  double duration = 0;  // seconds, NaN when unknown
  std::optional<double> origin;
  std::optional<double> previous;  // the last finite time, on the axis
  double step = 0;                 // the last step forward between two frames, up to the margin
  double leaps = 0;                // the sum of the leaps so far
};

// Moves t onto the axis in place. False (t unchanged) while no finite time
// has fixed the origin; a time that is not finite stays so.
bool alignToStream(StreamClock& clock, double& t);

// Progress is reported every this many slots.
constexpr int64_t kProgressSlots = 15;

// A progress line is due when the slot count has reached or passed a
// multiple of kProgressSlots that the count at the last line (0 before the
// first) had not reached. One frame can fill several slots, so the count may
// step over a multiple; it still reports, once for that frame.
inline bool isProgressDue(int64_t slotsAtLastLine, int64_t slotCount) {
  return slotCount / kProgressSlots > slotsAtLastLine / kProgressSlots;
}

}  // namespace zentro
