// Video writing: H.264 in MP4, read back with the video reader: sizes, times,
// the length the last frame sets, colours, and files that are complete or
// not there.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/video/video.h"
#include "platform/video/video_write.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

namespace fs = std::filesystem;

// Builds an opaque frame of one colour, with rows packed without padding, as w * h * 4 bytes in B,
// G, R, A order. The colour arguments follow that same order.
FrameImage solidFrame(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  FrameImage f;
  f.width = w;
  f.height = h;
  f.bgra.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < f.bgra.size(); i += 4) {
    f.bgra[i] = b;
    f.bgra[i + 1] = g;
    f.bgra[i + 2] = r;
    f.bgra[i + 3] = 255;
  }
  return f;
}

TEST(VideoWrite, FramesTimesLengthAndColoursReadBack) {
  const fs::path dir = test::makeScratchDir("video-write");
  const std::string path = (dir / "out.mp4").string();
  std::string error;
  // Odd sides: 4:2:0 drops the last column and row.
  std::unique_ptr<VideoWriter> w = openVideoWriter(path, 65, 49, error);
  ASSERT_TRUE(w) << error;
  const double times[] = {0.0, 0.2, 0.2, 0.5};  // a repeated time moves just past the one before
  for (int i = 0; i < 4; ++i) {
    // Blue steps through 0, 40, 80 and 120, so each frame read back can be matched to its index
    // and a lost or swapped frame shows.
    const FrameImage f = solidFrame(65, 49, static_cast<uint8_t>(40 * i), 200, 30);
    // Only the last frame's length reaches the total: it starts at 0.5 and lasts 0.25, giving the
    // 0.75 checked below. The earlier frames last until the next one starts, whatever length they
    // pass.
    ASSERT_TRUE(w->writeFrame(f, times[i], i == 3 ? 0.25 : 0.1, error)) << error;
  }
  EXPECT_FALSE(fs::exists(path)) << "appears only when finished";
  ASSERT_TRUE(w->finish(error)) << error;
  // A single entry means that finishing left no temporary file beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  std::unique_ptr<VideoReader> reader = openVideo(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->track().naturalWidth, 64);
  EXPECT_EQ(reader->track().naturalHeight, 48);
  EXPECT_NEAR(reader->track().duration, 0.75, 1e-3);
  std::vector<double> got;
  FrameImage frame;
  double t = 0;
  while (reader->nextFrame(t)) {
    ASSERT_TRUE(reader->framePixels(frame));
    const int i = static_cast<int>(got.size());
    got.push_back(t);
    // The middle pixel, row 24 and column 32 of a 64-pixel-wide frame, starts at byte 4 * 1568 =
    // 6272. The tolerance of 6 absorbs the colour conversion and lossy coding.
    const uint8_t* p = frame.bgra.data() + 4 * (24 * 64 + 32);
    EXPECT_NEAR(p[0], 40 * i, 6) << "frame " << i;
    EXPECT_NEAR(p[1], 200, 6);
    EXPECT_NEAR(p[2], 30, 6);
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NEAR(got[0], 0.0, 1e-6);
  EXPECT_NEAR(got[1], 0.2, 1e-6);
  EXPECT_GT(got[2], got[1]);
  // The repeated 0.2 has to move forward, but by less than a millisecond.
  EXPECT_LT(got[2], 0.2 + 1e-3);
  EXPECT_NEAR(got[3], 0.5, 1e-6);
}

TEST(VideoWrite, FailuresLeaveNothingUnderTheName) {
  const fs::path dir = test::makeScratchDir("video-write-fail");
  std::string error;
  // The parent folder is not created on demand, and the system's own message reaches the caller.
  EXPECT_FALSE(openVideoWriter((dir / "missing" / "x.mp4").string(), 64, 48, error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  // Rounding a width of 1 down to an even number leaves 0.
  EXPECT_FALSE(openVideoWriter((dir / "x.mp4").string(), 1, 48, error));  // no even side left
  EXPECT_NE(error, "");
  {
    std::unique_ptr<VideoWriter> w = openVideoWriter((dir / "x.mp4").string(), 64, 48, error);
    ASSERT_TRUE(w) << error;
    ASSERT_TRUE(w->writeFrame(solidFrame(64, 48, 1, 2, 3), 0, 0.1, error)) << error;
    // The writer was opened for 64x48, so a 32-pixel-wide frame is refused. That failure sticks:
    // finish is refused as well, although the first frame was accepted.
    EXPECT_FALSE(w->writeFrame(solidFrame(32, 48, 1, 2, 3), 0.1, 0.1, error));  // another size
    EXPECT_NE(error, "");
    EXPECT_FALSE(w->finish(error)) << "a failed writer does not finish";
  }
  {
    std::unique_ptr<VideoWriter> w = openVideoWriter((dir / "y.mp4").string(), 64, 48, error);
    ASSERT_TRUE(w) << error;
    ASSERT_TRUE(w->writeFrame(solidFrame(64, 48, 1, 2, 3), 0, 0.1, error)) << error;
  }  // dropped without finish
  // Both writers are destroyed at the end of their blocks before this count, so it also covers
  // what they clean up on destruction, not just the final name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace zentro
