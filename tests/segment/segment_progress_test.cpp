// Progress lines of a segment run: when one is due, and the counts on the
// phone-format clips, whose frames each fill three slots.
#include <gtest/gtest.h>

#include <string>

#include "segment/segment_geometry.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

TEST(SegmentProgress, LineWhenTheCountReachesOrPassesANewMultipleOf15) {
  struct Case {
    int64_t atLastLine, count;
    bool due;
  };
  const Case cases[] = {
      {0, 0, false},   {0, 14, false},  {0, 15, true},   {0, 16, true},   {0, 29, true},        {0, 31, true},
      {15, 15, false}, {15, 29, false}, {15, 30, true},  {16, 29, false}, {16, 30, true},       {16, 46, true},
      {13, 16, true},  {28, 31, true},  {31, 44, false}, {31, 45, true},  {0, 1'000'000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isProgressDue(c.atLastLine, c.count), c.due) << "last line at " << c.atLastLine << ", count " << c.count;
  }
}

int progressLines(const std::string& err) {
  int lines = 0;
  for (size_t at = 0; (at = err.find("p ", at)) != std::string::npos; at += 2) lines += at == 0 || err[at - 1] == '\n';
  return lines;
}

// 5 frames a second at 15 slots a second: the count goes 1, 4, 7, … and
// never lands on a multiple of 15, yet every multiple passed reports.
TEST(SegmentProgressMedia, FiveFpsClipsReportEveryFifteenSlots) {
  const struct {
    const char* clip;
    int lines;  // 65 frames: 193 slots; 30 frames: 88 slots
  } cases[] = {{"pose_squats.mp4", 12}, {"squats_phone_portrait_displaymatrix-90.mp4", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    const std::string video = test::mediaDir() + "/video/" + c.clip;
    ZENTRO_REQUIRE_MEDIA(video);
    test::ToolRun run = test::runTool({"--segment", video, test::makeScratchDir("segment-progress-media")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(progressLines(run.err), c.lines) << run.err;
  }
}

}  // namespace
}  // namespace zentro
