// Time in segment mode: the sampling rate from its command-line text, the
// mask stream's slots (slot k stands for the time k / fps, in seconds), the
// stream clock that puts frame times on that axis, and which frames are
// sampled. The slots filled so far are counted by the sheet writer
// (MaskSheetWriter::slotCount); every rule that moves a slot count is here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zentro {

// The text as a number with strtod's syntax in the POSIX locale, the whole
// text consumed; none for empty text, leading white space or trailing
// characters.
std::optional<double> parseNumber(const std::string& text);

// The sampling rate: 15 without the argument or when it does not parse,
// then clamped to 5..30 (NaN gives 30).
double clampFps(double value);
double fpsFromArgument(const std::optional<std::string>& argument);

// The slot of a frame at time t: fps * t rounded, halves away from zero.
// False when it is not finite or does not fit a signed 64-bit integer.
bool slotOfTime(double fps, double t, int64_t& slot);

// The slot count once a frame of slot k is placed: it fills every unfilled
// slot up to its own, or only the next one when slot k is filled already.
inline int64_t slotCountAfter(int64_t slotCount, int64_t k) { return (k > slotCount ? k : slotCount) + 1; }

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

// Which frames are sampled, from their times alone: each time is put on the
// axis (alignToStream), then a frame is taken when the sampling test passes
// against the first unfilled slot and its time has a slot. The frame loop
// decides ahead of the sheet writer (a pipelined run samples a few frames
// before their masks are placed), so the sampler follows the writer's slot
// count by the writer's own rule (slotCountAfter) for each frame taken.
class FrameSampler {
 public:
  FrameSampler(double fps, double duration);
  // t: the frame's time, moved onto the axis in place. True when the frame
  // is to be sampled; it counts only once taken() is called for it.
  bool wants(double& t);
  void taken();
  // The sheet writer's slot count once every frame taken so far is placed.
  int64_t slotCount() const { return slotCount_; }

 private:
  double fps_, halfStep_;
  double nextTime_ = 0;
  int64_t slotCount_ = 0;
  int64_t pending_ = 0;
  StreamClock clock_;
};

}  // namespace zentro
