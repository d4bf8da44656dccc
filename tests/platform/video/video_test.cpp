// Video reading on clips made with the ffmpeg command line, and orientation
// against ffmpeg's own autorotation and the shared phone clip.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/cpu_budget.h"
#include "platform/os/posix_handles.h"
#include "platform/video/video.h"
#include "segment/segment_geometry.h"
#include "tests/support/video_fixtures.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

using test::ClipFacts;
using test::clipManifest;
using test::makeClip;
using test::makeVideo;

double meanAbsDifference(const FrameImage& a, const FrameImage& b) {
  double sum = 0;
  for (size_t i = 0; i < a.bgra.size(); ++i) sum += std::abs(static_cast<int>(a.bgra[i]) - static_cast<int>(b.bgra[i]));
  return sum / static_cast<double>(a.bgra.size());
}

TEST(VideoOpen, FilesWithoutAVideoStreamGiveNoReader) {
  std::string dir = test::fixtureDir();
  std::ofstream(dir + "/notes.txt") << "not a video at all\n";
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"missing file", dir + "/does-not-exist.mp4"},
      {"text file", dir + "/notes.txt"},
      {"folder", dir},
      {"audio only (wav)", makeVideo("tone.wav", "-f lavfi -i sine=d=1")},
      {"audio with cover art", makeVideo("cover.m4a",
                                         "-f lavfi -i sine=d=1 -f lavfi -i color=c=red:size=64x64:d=0.04 "
                                         "-map 0 -map 1 -c:a aac -c:v mjpeg -disposition:v:0 attached_pic")},
      {"still image", makeVideo("still.jpg", "-f lavfi -i color=c=red:size=64x64 -frames:v 1")},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.path.empty()) << "ffmpeg could not make the fixture for " << c.what;
    EXPECT_EQ(openVideo(c.path), nullptr) << c.what;
  }
}

TEST(VideoClips, SizesTimesAndFramesMatchTheManifest) {
  for (const ClipFacts& clip : clipManifest()) {
    SCOPED_TRACE(clip.name);
    std::string path = makeClip(clip);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make the clip";
    std::unique_ptr<VideoReader> reader = openVideo(path);
    ASSERT_NE(reader, nullptr);
    const VideoTrackInfo& info = reader->track();
    EXPECT_EQ(info.naturalWidth, clip.width);
    EXPECT_EQ(info.naturalHeight, clip.height);
    const AffineTransform& t = info.preferredTransform;
    EXPECT_DOUBLE_EQ(std::fabs(t.a * info.naturalWidth + t.c * info.naturalHeight), clip.displayWidth);
    EXPECT_DOUBLE_EQ(std::fabs(t.b * info.naturalWidth + t.d * info.naturalHeight), clip.displayHeight);
    if (clip.timestamps) {
      EXPECT_NEAR(info.duration, clip.frames / clip.fps, 0.002);
    } else {
      EXPECT_TRUE(std::isnan(info.duration));  // a raw stream does not say
    }

    int frames = 0;
    double time = -1;
    FrameImage frame, upright;
    while (reader->nextFrame(time)) {
      // Exactly value / timescale, or the frame number / frame rate.
      EXPECT_EQ(time, frames / clip.fps) << "frame " << frames;
      ASSERT_TRUE(reader->framePixels(frame));
      EXPECT_EQ(frame.width, clip.width);
      EXPECT_EQ(frame.height, clip.height);
      EXPECT_EQ(frame.bgra.size(), size_t(4) * clip.width * clip.height);
      ++frames;
    }
    EXPECT_EQ(frames, clip.frames);
    EXPECT_FALSE(reader->nextFrame(time)) << "the stream stays at its end";
    EXPECT_FALSE(reader->framePixels(frame)) << "no frame is held after the end";

    makeUprightFrame(frame, t, upright);
    EXPECT_EQ(upright.width, clip.displayWidth);
    EXPECT_EQ(upright.height, clip.displayHeight);
  }
}

TEST(VideoPixels, ColoursComeOutAsBgra) {
  std::string path = makeClip(test::clipNamed("solid.mp4"));
  ASSERT_FALSE(path.empty());
  std::unique_ptr<VideoReader> reader = openVideo(path);
  ASSERT_NE(reader, nullptr);
  double time = 0;
  ASSERT_TRUE(reader->nextFrame(time));
  FrameImage frame;
  ASSERT_TRUE(reader->framePixels(frame));
  // The source colour is R 0x20, G 0x40, B 0xc0; YUV rounding moves it by a few steps.
  for (size_t i = 0; i < frame.bgra.size(); i += 4) {
    ASSERT_NEAR(frame.bgra[i + 0], 0xc0, 3) << "pixel " << i / 4;
    ASSERT_NEAR(frame.bgra[i + 1], 0x40, 3) << "pixel " << i / 4;
    ASSERT_NEAR(frame.bgra[i + 2], 0x20, 3) << "pixel " << i / 4;
    ASSERT_EQ(frame.bgra[i + 3], 255) << "pixel " << i / 4;
  }
}

TEST(VideoRead, TruncatedFileEndsTheFrameLoopEarly) {
  std::string full = makeVideo("faststart.mp4",
                               "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 20 -c:v libx264 "
                               "-pix_fmt yuv420p -movflags +faststart");
  ASSERT_FALSE(full.empty());
  std::ifstream in(full, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string cut = test::fixtureDir() + "/truncated.mp4";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);

  std::unique_ptr<VideoReader> reader = openVideo(cut);
  ASSERT_NE(reader, nullptr);
  int frames = 0;
  double time = 0;
  while (reader->nextFrame(time)) ++frames;
  EXPECT_GT(frames, 0);
  EXPECT_LT(frames, 20);
  EXPECT_FALSE(reader->nextFrame(time));
}

TEST(VideoRead, StopReadingEndsAReadWaitingOnAStalledPipe) {
  // Half a stream goes into a FIFO whose writer then keeps it open without
  // writing: the frame loop waits in a read until stopReading ends it.
  std::string clip = makeVideo("stall.ts",
                               "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 60 -c:v libx264 "
                               "-pix_fmt yuv420p -f mpegts");
  ASSERT_FALSE(clip.empty());
  std::ifstream in(clip, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string fifo = test::fixtureDir() + "/stall-" + std::to_string(::getpid()) + ".fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));  // a writer that never hangs up
  ASSERT_TRUE(writer.valid());
  std::thread feeder([&] {
    size_t at = 0;
    while (at < bytes.size() / 2) {
      const ssize_t n = ::write(writer.get(), bytes.data() + at, bytes.size() / 2 - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  });
  std::unique_ptr<VideoReader> reader = openVideo(fifo);
  ASSERT_NE(reader, nullptr);
  std::atomic<int> frames{0};
  std::promise<void> ended;
  std::future<void> end = ended.get_future();
  std::thread loop([&] {
    double time = 0;
    while (reader->nextFrame(time)) ++frames;
    ended.set_value();
  });
  feeder.join();
  EXPECT_EQ(end.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "the loop did not wait";
  reader->stopReading();
  const bool stopped = end.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(stopped) << "the read went on waiting";
  if (!stopped) writer.reset();  // the hang-up ends the read, so the thread can be joined
  loop.join();
  EXPECT_GT(frames.load(), 0);
  EXPECT_LT(frames.load(), 60);
  ::unlink(fifo.c_str());
}

// The first frame of a clip made upright by us and by ffmpeg's own
// autorotation (its BGRA output, which must be width x height), with the
// clip's track.
struct UprightBothWays {
  FrameImage ours, ffmpegs;
  VideoTrackInfo track;
};
void firstFrameBothWays(const std::string& clip, const std::string& name, int width, int height, UprightBothWays& out) {
  ASSERT_FALSE(clip.empty());
  std::string raw = makeVideo(name + ".bgra", "-i " + clip + " -frames:v 1 -f rawvideo -pix_fmt bgra");
  ASSERT_FALSE(raw.empty());
  std::unique_ptr<VideoReader> reader = openVideo(clip);
  ASSERT_NE(reader, nullptr);
  out.track = reader->track();
  double time = 0;
  FrameImage frame;
  ASSERT_TRUE(reader->nextFrame(time));
  ASSERT_TRUE(reader->framePixels(frame));
  makeUprightFrame(frame, out.track.preferredTransform, out.ours);
  std::ifstream in(raw, std::ios::binary);
  out.ffmpegs.width = width;
  out.ffmpegs.height = height;
  out.ffmpegs.bgra.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  ASSERT_EQ(out.ffmpegs.bgra.size(), size_t(4) * width * height);
  ASSERT_EQ(out.ours.width, width);
  ASSERT_EQ(out.ours.height, height);
}

// "Upright" is what ffmpeg's own autorotation shows: the rotated clip is the
// pattern clip's stream with a display matrix added (-c copy), and ffmpeg's
// autorotated first frame is compared with ours.
TEST(VideoRotation, DisplayMatrixMatchesFfmpegAutorotation) {
  std::string source = makeClip(test::clipNamed("pattern30.mp4"));
  ASSERT_FALSE(source.empty());
  for (int degrees : {90, 180, 270}) {
    SCOPED_TRACE(degrees);
    std::string name = "rotate" + std::to_string(degrees);
    std::string rotated =
        makeVideo(name + ".mp4", "-i " + source + " -c copy -metadata:s:v:0 rotate=" + std::to_string(degrees));
    UprightBothWays frames;
    firstFrameBothWays(rotated, name, degrees == 180 ? 320 : 240, degrees == 180 ? 240 : 320, frames);
    if (HasFatalFailure()) return;
    // ffmpeg turns the YUV planes before converting, so chroma is resampled
    // a little differently; a wrong turn differs by far more than this.
    EXPECT_LT(meanAbsDifference(frames.ours, frames.ffmpegs), 2.0);
  }
}

// A copy of an MP4 with its track header's matrix replaced (a, b, u, c, d,
// v, x, y, w as stored: 16.16, the third column 2.30), as a camera or editor
// may write one that the command line cannot.
std::string withTrackMatrix(const std::string& source, const std::string& name, const std::array<int32_t, 9>& m) {
  std::ifstream in(source, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t tkhd = bytes.find("tkhd");
  if (tkhd == std::string::npos || tkhd + 84 > bytes.size()) return {};
  // From the box type: version and flags, then the times, id and duration
  // (4 or 8 bytes each by version), reserved, layer, group, volume, reserved.
  const size_t matrix = tkhd + 4 + (bytes[tkhd + 4] == 1 ? 4 + 8 + 8 + 4 + 4 + 8 : 4 + 4 + 4 + 4 + 4 + 4) + 8 + 8;
  for (size_t i = 0; i < 9; ++i) {
    const uint32_t v = static_cast<uint32_t>(m[i]);
    for (size_t k = 0; k < 4; ++k) bytes[matrix + 4 * i + k] = static_cast<char>(v >> (24 - 8 * k));
  }
  const std::string path = test::fixtureDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Angles that are not quarter turns, a matrix a little off a quarter turn, a
// scaled one and an all-zero one: the upright first frame is ffmpeg's own
// autorotated one (a turn in place keeps the frame's size, corners black;
// scale ignored; a zero matrix shows the frame as stored), in size and
// pixels, and the cell geometry follows the same size.
TEST(VideoRotation, UnusualDisplayMatricesMatchFfmpegAutorotation) {
  std::string source = makeClip(test::clipNamed("pattern30.mp4"));
  ASSERT_FALSE(source.empty());
  auto turn = [](double degrees, double scale) {
    const double r = degrees * 3.141592653589793 / 180;
    const int32_t c = static_cast<int32_t>(std::lround(std::cos(r) * scale * 65536)),
                  s = static_cast<int32_t>(std::lround(std::sin(r) * scale * 65536));
    return std::array<int32_t, 9>{c, s, 0, -s, c, 0, 0, 0, 0x40000000};
  };
  struct Case {
    const char* what;
    std::array<int32_t, 9> matrix;
  };
  const Case cases[] = {
      {"45 degrees", turn(45, 1)},
      {"30 degrees", turn(30, 1)},
      {"89.6 degrees", turn(89.6, 1)},
      {"a quarter turn scaled 2x", turn(90, 2)},
      {"all zero", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "matrix" + std::to_string(&c - cases);
    // The quarter turns swap the sides; the rest keep them.
    const bool quarter = std::string(c.what).find("quarter") != std::string::npos || c.what[0] == '8';
    const int width = quarter ? 240 : 320, height = quarter ? 320 : 240;
    UprightBothWays frames;
    firstFrameBothWays(withTrackMatrix(source, name + ".mp4", c.matrix), name, width, height, frames);
    if (HasFatalFailure()) return;
    EXPECT_LT(meanAbsDifference(frames.ours, frames.ffmpegs), 3.0);
    const VideoTrackInfo& track = frames.track;
    std::optional<SegmentGeometry> g =
        computeGeometry(track.naturalWidth, track.naturalHeight, track.preferredTransform);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->w, width);
    EXPECT_EQ(g->h, height);
  }
}

// The shared phone clip is the portrait clip stored turned with a display
// matrix of -90 degrees and re-encoded: made upright, it shows the same
// pictures within codec noise (measured 0.3 to 0.4 mean difference).
TEST(VideoRotationMedia, PhoneClipMadeUprightMatchesThePortraitClip) {
  std::string turned = test::mediaDir() + "/video/squats_phone_portrait_displaymatrix-90.mp4";
  std::string portrait = test::mediaDir() + "/video/pose_squats.mp4";
  ZENTRO_REQUIRE_MEDIA(turned);
  ZENTRO_REQUIRE_MEDIA(portrait);
  std::unique_ptr<VideoReader> a = openVideo(turned);
  std::unique_ptr<VideoReader> b = openVideo(portrait);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  int compared = 0;
  double ta = 0, tb = 0;
  FrameImage fa, fb, ua, ub;
  while (compared < 30 && a->nextFrame(ta) && b->nextFrame(tb)) {
    ASSERT_EQ(ta, tb);
    ASSERT_TRUE(a->framePixels(fa));
    ASSERT_TRUE(b->framePixels(fb));
    makeUprightFrame(fa, a->track().preferredTransform, ua);
    makeUprightFrame(fb, b->track().preferredTransform, ub);
    ASSERT_EQ(ua.width, 720);
    ASSERT_EQ(ua.height, 1280);
    ASSERT_EQ(ub.width, 720);
    ASSERT_EQ(ub.height, 1280);
    EXPECT_LT(meanAbsDifference(ua, ub), 1.5) << "frame " << compared;
    ++compared;
  }
  EXPECT_EQ(compared, 30);
}

// Decoder threads come out of the process's budget, and large pictures
// (whose every frame thread holds frames of its own) get one.
TEST(VideoDecoderThreads, WithinTheBudgetAndOneForLargePictures) {
  const int budget = threadBudget();
  for (auto [w, h] : {std::pair{320, 240}, {1920, 1080}, {3840, 2160}, {8192, 8192}, {16, 16384}}) {
    const int threads = videoDecoderThreads(w, h);
    EXPECT_GE(threads, 1) << w << "x" << h;
    EXPECT_LE(threads, budget) << w << "x" << h;
  }
  EXPECT_EQ(videoDecoderThreads(8192, 8192), 1);
  EXPECT_EQ(videoDecoderThreads(1920, 1080), std::min(4, budget));
}

}  // namespace
}  // namespace zentro
