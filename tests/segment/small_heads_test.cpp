// The head filter on a small second person whose mask joins the main
// person's: a composite of the shared photos (a standing man 700 px tall,
// at his elbow a man cut out of a head-and-shoulders photo, shrunk so his
// face is 23 px of the 1280 x 720 frame), run through the real pipeline with the real
// networks, once with the real face service and once with one that finds
// nothing (which erases nothing).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/cpu_budget.h"
#include "platform/video/video.h"
#include "platform/vision/person_segmentation.h"
#include "platform/vision/vision.h"
#include "segment/sample_pipeline.h"
#include "segment/segment_geometry.h"
#include "tests/support/video_fixtures.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

class NoFaces : public VisionService {
 public:
  bool performRequests(const Image&, ImageRequests& requests) override {
    if (requests.faceRectangles) requests.faceRectangles->results.emplace();
    return true;
  }
};

struct ClipRun {
  int tw = 0, th = 0;
  std::vector<std::vector<uint8_t>> masks;
};

ClipRun masksOf(const std::string& clip, bool faces) {
  ClipRun run;
  std::unique_ptr<VideoReader> reader = openVideo(clip, 1);
  if (!reader) return run;
  const VideoTrackInfo track = reader->track();
  std::optional<SegmentGeometry> g = computeGeometry(track.naturalWidth, track.naturalHeight, track.preferredTransform);
  if (!g) return run;
  run.tw = g->tw;
  run.th = g->th;
  std::unique_ptr<VisionService> vision;
  if (faces) {
    vision = makeVisionService();
  } else {
    vision = std::make_unique<NoFaces>();
  }
  RenderContext faceCtx;
  std::vector<HeadTrack> heads;
  PersonMaskMaker maker = makePersonMaskMaker(g->tw, g->th, makePersonSegmenter(), *vision, faceCtx, heads);
  const size_t bytes = static_cast<size_t>(g->tw) * static_cast<size_t>(g->th);
  runSampledFrames(*reader, maker, track.preferredTransform, 15, track.duration, samplePlanFor(1), MakeVision{},
                   [&](const uint8_t* mask, double) {
                     run.masks.emplace_back(mask, mask + bytes);
                     return true;
                   });
  return run;
}

// Person pixels (>= 128) of a cell within a box given in fractions of the frame, origin top-left.
int personPixels(const ClipRun& run, size_t cell, double left, double top, double width, double height) {
  int count = 0;
  for (int y = static_cast<int>(top * run.th); y < static_cast<int>((top + height) * run.th); ++y) {
    for (int x = static_cast<int>(left * run.tw); x < static_cast<int>((left + width) * run.tw); ++x) {
      count += run.masks[cell][static_cast<size_t>(y) * run.tw + x] >= 128;
    }
  }
  return count;
}

// The still: a gray 1280 x 720 picture, the main photo 700 px tall at 440,
// 20, and the small person cut out of the second photo with the segmenter's
// own mask, 90 px wide at kSmallX, 335, in front of the main person's
// forearm.
constexpr int kSmallX = 680;

bool writeComposite(const std::string& mainPhoto, const std::string& smallPhoto, const std::string& out) {
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(0x90, 0x80, 0x70));
  cv::Mat big = cv::imread(mainPhoto), other = cv::imread(smallPhoto);
  if (big.empty() || other.empty()) return false;
  cv::resize(big, big, cv::Size(static_cast<int>(std::lround(700.0 * big.cols / big.rows)), 700), 0, 0, cv::INTER_AREA);
  big.copyTo(frame(cv::Rect(440, 20, big.cols, big.rows)));
  FrameImage f;
  f.width = other.cols;
  f.height = other.rows;
  cv::Mat bgra;
  cv::cvtColor(other, bgra, cv::COLOR_BGR2BGRA);
  f.bgra.assign(bgra.data, bgra.data + bgra.total() * 4);
  PersonSegmentationRequest request;
  if (!makePersonSegmenter()->performRequest(f, request) || !request.results || request.results->empty() ||
      !request.results->front())
    return false;
  const GrayMask& m = *request.results->front();
  const cv::Size size(90, static_cast<int>(std::lround(90.0 * other.rows / other.cols)));
  cv::Mat person, alpha;
  cv::resize(other, person, size, 0, 0, cv::INTER_AREA);
  cv::resize(cv::Mat(m.height, m.width, CV_8U, const_cast<uint8_t*>(m.pixels.data())), alpha, size, 0, 0,
             cv::INTER_AREA);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const float a = alpha.at<uint8_t>(y, x) / 255.0f;
      cv::Vec3b& to = frame.at<cv::Vec3b>(335 + y, kSmallX + x);
      const cv::Vec3b from = person.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) to[c] = static_cast<uint8_t>(std::lround(from[c] * a + to[c] * (1 - a)));
    }
  }
  return cv::imwrite(out, frame);
}

TEST(SmallOtherHeadMedia, HeadOfASmallSecondPersonJoinedToTheMainOneIsErased) {
  const std::string main = test::mediaDir() + "/photos/biden.jpg", small = test::mediaDir() + "/photos/obama.jpg";
  ZENTRO_REQUIRE_MEDIA(main);
  ZENTRO_REQUIRE_MEDIA(small);
  const std::string still = test::makeScratchDir("small-second-person") + "/still.png";
  ASSERT_TRUE(writeComposite(main, small, still));
  const std::string clip = test::makeVideo("small_second_person.mp4",
                                           "-loop 1 -framerate 30 -i " + still + " -t 1 -c:v libx264 -pix_fmt yuv420p");
  ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the clip";
  const ClipRun withFaces = masksOf(clip, true), without = masksOf(clip, false);
  ASSERT_GE(withFaces.masks.size(), 15u);
  ASSERT_EQ(without.masks.size(), withFaces.masks.size());
  // The small face's box, from the layout: obama.jpg's face (left 0.415,
  // top 0.165, 0.26 x 0.21 of the photo) in the 90 x 112 copy at kSmallX, 335.
  const double left = (kSmallX + 0.415 * 90) / 1280, top = (335 + 0.165 * 112) / 720;
  const double width = 0.26 * 90 / 1280, height = 0.21 * 112 / 720;
  int kept = 0, erased = 0;
  for (size_t i = 0; i < withFaces.masks.size(); ++i) {
    const int before = personPixels(without, i, left, top, width, height);
    // The segmentation finds the small person: the head is in the mask
    // when no face is found.
    kept += before > 0;
    erased += before > 0 && personPixels(withFaces, i, left, top, width, height) == 0;
    // The main person's face stays (its box, measured: 0.454, 0.149, 0.070 x 0.124).
    EXPECT_GT(personPixels(withFaces, i, 0.454, 0.149, 0.070, 0.124),
              0.8 * personPixels(without, i, 0.454, 0.149, 0.070, 0.124))
        << "cell " << i;
  }
  EXPECT_GE(kept, 12) << "the small person's head is not in the mask without faces";
  // Every sample once the search has found the face (the first search comes
  // with the first sample).
  EXPECT_GE(erased, kept - 1) << "of " << kept << " cells with the small head";
}

}  // namespace
}  // namespace zentro
