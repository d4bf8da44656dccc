// Time in segment mode (segment/time_axis.h): the fps argument, slots from
// times, and the frame sampler against the sheet writer's slot count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "segment/sheet_writer.h"
#include "segment/time_axis.h"

namespace zentro {
namespace {

TEST(TimeAxis, FpsArgumentTextAndClamp) {
  struct Case {
    std::optional<std::string> text;
    double fps;
  };
  const Case cases[] = {
      {std::nullopt, 15}, {"abc", 15}, {" 12", 15},      {"12 ", 15},    {"12x", 15},  {"", 15},
      {"0", 5},           {"-3", 5},   {"100", 30},      {"12.5", 12.5}, {"0x1p3", 8}, {"inf", 30},
      {"nan", 30},        {"-inf", 5}, {"INFINITY", 30}, {"+7", 7},      {"1e1", 10},  {"4.99", 5},
      {"30.0001", 30},    {"5", 5},    {"1,5", 15},      {".5e2", 30},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fpsFromArgument(c.text), c.fps) << (c.text ? "\"" + *c.text + "\"" : "no argument");
  }
}

TEST(TimeAxis, SlotOfTimeRoundsHalvesAwayAndRefusesUnplaceableTimes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double fps, t;
    bool ok;
    int64_t slot;
  } cases[] = {
      {15, 0, true, 0},
      {5, 0.5, true, 3},  // exactly 2.5
      {5, -0.5, true, -3},
      {1, 0.49999999999999994, true, 0},  // floor(x + 0.5) would give 1
      {15, 0.2, true, 3},
      {1, -9223372036854775808.0, true, std::numeric_limits<int64_t>::min()},
      {1, 9223372036854775808.0, false, 0},  // 2^63: one past the range
      {30, 3.1e17, false, 0},
      {15, nan, false, 0},
      {15, inf, false, 0},
      {15, -inf, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fps " << c.fps << " t " << c.t);
    int64_t slot = 777;
    EXPECT_EQ(slotOfTime(c.fps, c.t, slot), c.ok);
    EXPECT_EQ(slot, c.ok ? c.slot : 777);
  }
}

// The sampler decides ahead of the writer (a pipelined run); after every
// frame taken its slot count must be the count the writer reaches when the
// frame's mask is placed.
TEST(TimeAxis, SamplerTakesFramesAndFollowsTheWritersSlotCount) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    double fps, duration;
    std::vector<double> times;
    std::vector<size_t> taken;        // frame indices
    std::vector<int64_t> slotCounts;  // after each frame taken
  } cases[] = {
      {"25 fps sampled at 10",
       10,
       1,
       {0, 0.04, 0.08, 0.12, 0.16, 0.2, 0.24, 0.28, 0.32, 0.36},
       {0, 2, 4, 7, 9},
       {1, 2, 3, 4, 5}},
      {"a gap is filled, a repeated time skipped",
       10,
       1,
       {0, 0.1, 0.5, 0.5, 0.56, 0.7},
       {0, 1, 2, 4, 5},
       {1, 2, 6, 7, 8}},
      {"times from a clock offset of 100 s", 10, 5, {100, 100.1, 100.2}, {0, 1, 2}, {1, 2, 3}},
      {"a leap of 50 s is taken out", 10, 1, {0, 0.1, 50.2}, {0, 1, 2}, {1, 2, 3}},
      {"no finite time fixes no origin", 10, 1, {nan, 0, nan, 0.1}, {1, 3}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameSampler sampler(c.fps, c.duration);
    MaskSheetWriter writer = makeMaskSheetWriter("unused", 1, 1, 64, 64, c.fps);  // no sheet fills
    std::vector<size_t> taken;
    std::vector<int64_t> counts;
    const uint8_t mask = 255;
    for (size_t i = 0; i < c.times.size(); ++i) {
      double t = c.times[i];
      if (!sampler.wants(t)) continue;
      sampler.taken();
      ASSERT_TRUE(placeMask(writer, &mask, t)) << i;
      EXPECT_EQ(sampler.slotCount(), writer.slotCount) << i;
      taken.push_back(i);
      counts.push_back(writer.slotCount);
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(counts, c.slotCounts);
  }
}

}  // namespace
}  // namespace zentro
