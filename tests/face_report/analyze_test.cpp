// Face analysis of one image through a scripted fake of the vision service.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "face_report/face_report.h"
#include "platform/image/image.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

// Plays back fixed observations and records what was asked.
struct ScriptedVision : VisionService {
  // Unset leaves a request's results absent, which is a different state from an empty list. The
  // same list answers both the rectangle and the landmark request, so one script serves runs with
  // and without lips.
  std::optional<std::vector<FaceObservation>> faces;
  std::optional<std::vector<HumanObservation>> humans;
  // This is only the return value. Results are filled in either way, so a test can pair a failed
  // call with observations.
  bool succeed = true;
  int calls = 0;
  ImageRequests lastRequests;

  // Fills in only the requests that are present, so scripted bodies reach the analysis only when
  // it asks for bodies.
  bool performRequests(const Image&, ImageRequests& requests) override {
    ++calls;
    if (requests.faceRectangles) requests.faceRectangles->results = faces;
    if (requests.faceLandmarks) requests.faceLandmarks->results = faces;
    if (requests.humanRectangles) requests.humanRectangles->results = humans;
    // Keeps a copy because requests belongs to the caller. A later call overwrites it, so tests
    // must check it before calling again.
    lastRequests = requests;
    return succeed;
  }
};

// Builds a bottom-left-origin box from top-left values.
Rect topLeftBox(double left, double top, double width, double height) {
  // The second value is the distance of the box's bottom edge from the picture's bottom. Top 0.2
  // with height 0.3 gives 1 - 0.2 - 0.3 = 0.5.
  return {left, 1 - top - height, width, height};
}

// The box has a bottom-left origin and the angles are in radians. Landmarks stay unset, so with
// lips on, such a face reports -1 for its lips.
FaceObservation face(Rect box, float confidence, std::optional<double> yaw = {}, std::optional<double> pitch = {}) {
  FaceObservation f;
  f.boundingBox = box;
  f.confidence = confidence;
  f.yaw = yaw;
  f.pitch = pitch;
  return f;
}

// 4 x 4 pixels of 3 bytes make the 48. The pixels have no effect on these tests, since the
// scripted service ignores the image.
const Image kImage{4, 4, std::vector<uint8_t>(48, 0)};

TEST(AnalyzeImage, RequestsDependOnLips) {
  ScriptedVision vision;
  analyzeDecodedImage(kImage, false, vision);
  EXPECT_EQ(vision.calls, 1);
  ASSERT_TRUE(vision.lastRequests.faceRectangles.has_value());
  EXPECT_EQ(vision.lastRequests.faceRectangles->revision, 3);
  EXPECT_FALSE(vision.lastRequests.faceLandmarks.has_value());
  EXPECT_FALSE(vision.lastRequests.humanRectangles.has_value());

  // With lips, the landmark request replaces the rectangle request instead of joining it, and a
  // whole-body request is added for finding heads without a listed face.
  analyzeDecodedImage(kImage, true, vision);
  EXPECT_EQ(vision.calls, 2);
  EXPECT_FALSE(vision.lastRequests.faceRectangles.has_value());
  EXPECT_TRUE(vision.lastRequests.faceLandmarks.has_value());
  ASSERT_TRUE(vision.lastRequests.humanRectangles.has_value());
  EXPECT_FALSE(vision.lastRequests.humanRectangles->upperBodyOnly);
}

TEST(AnalyzeImage, FaceEntryConversions) {
  struct Case {
    const char* what;
    FaceObservation face;
    std::vector<FaceEntry> expected;  // without lips
  };
  // Tops are flipped from the bottom-left origin: 1 - 0.6 - 0.3 = 0.1. Angles become degrees with
  // one decimal, so 0.1 rad (5.73) gives 5.7, and -999 stands for an absent angle. The value
  // 0.0625 is exact in binary, so it is a true half at three decimals: 0.063 here, where rounding
  // to even would give 0.062.
  const Case cases[] = {
      {"yaw 0.1 rad and pitch -0.1 rad",
       face({0.1, 0.6, 0.2, 0.3}, 0.9f, 0.1, -0.1),
       {{0.1, 0.1, 0.2, 0.3, 5.7, -5.7}}},
      {"absent angles", face({0.1, 0.6, 0.2, 0.3}, 0.9f), {{0.1, 0.1, 0.2, 0.3, -999, -999}}},
      {"3-decimal rounding, halves away from zero",
       face({0.0625, 0.5, 0.2226, 0.25}, 0.9f, 0.0, 0.0),
       {{0.063, 0.25, 0.223, 0.25, 0, 0}}},
      {"confidence exactly 0.5 is skipped", face({0.1, 0.6, 0.2, 0.3}, 0.5f), {}},
      {"confidence just above 0.5 counts",
       face({0.1, 0.6, 0.2, 0.3}, std::nextafter(0.5f, 1.0f)),
       {{0.1, 0.1, 0.2, 0.3, -999, -999}}},
  };
  for (const Case& c : cases) {
    ScriptedVision vision;
    vision.faces = std::vector<FaceObservation>{c.face};
    EXPECT_EQ(analyzeDecodedImage(kImage, false, vision), c.expected) << c.what;
  }
}

TEST(AnalyzeImage, NoResultsAndFailedPerform) {
  ScriptedVision vision;
  // Nothing was scripted, so the results are absent rather than empty, and the report must still
  // come out as an empty list.
  EXPECT_TRUE(analyzeDecodedImage(kImage, false, vision).empty());
  // A failed perform still reads what the requests hold.
  vision.succeed = false;
  vision.faces = std::vector<FaceObservation>{face({0.1, 0.6, 0.2, 0.3}, 0.9f)};
  EXPECT_EQ(analyzeDecodedImage(kImage, false, vision).size(), 1u);
}

TEST(AnalyzeImage, LipValues) {
  struct Case {
    const char* what;
    // Together with the landmarks flag this tells apart a face with no landmarks at all and one
    // whose landmarks lack the inner lips.
    std::optional<std::vector<Point>> points;  // absent: no inner-lips region
    bool landmarks;
    double expected;
  };
  // The value is the lips' height over their width: (0.55 - 0.45) / (0.7 - 0.3) = 0.25. Closed
  // lips give a real 0, while -1 means no measure: fewer than four points, or a width not above
  // 0.0001. The three points would otherwise give 0.1 / 0.4 = 0.25, so they show that the point
  // count is checked.
  const Case cases[] = {
      {"x 0.3..0.7, y 0.45..0.55", std::vector<Point>{{0.3, 0.5}, {0.7, 0.5}, {0.5, 0.45}, {0.5, 0.55}}, true, 0.25},
      {"one shared y", std::vector<Point>{{0.3, 0.5}, {0.4, 0.5}, {0.6, 0.5}, {0.7, 0.5}}, true, 0},
      {"three points", std::vector<Point>{{0.3, 0.5}, {0.7, 0.5}, {0.5, 0.6}}, true, -1},
      {"extent exactly 0.0001", std::vector<Point>{{0, 0}, {0.0001, 0.1}, {0, 0.2}, {0.0001, 0.3}}, true, -1},
      {"no inner-lips region", std::nullopt, true, -1},
      {"no landmarks", std::nullopt, false, -1},
  };
  for (const Case& c : cases) {
    FaceObservation f = face({0.1, 0.6, 0.2, 0.3}, 0.9f, 0.1, 0.2);
    if (c.landmarks) {
      // Engages the landmarks with no inner-lips region yet; the next line adds one only if the
      // case has points.
      f.landmarks.emplace();
      if (c.points) f.landmarks->innerLips = LandmarkRegion{*c.points};
    }
    ScriptedVision vision;
    vision.faces = std::vector<FaceObservation>{f};
    std::vector<FaceEntry> entries = analyzeDecodedImage(kImage, true, vision);
    ASSERT_EQ(entries.size(), 1u) << c.what;
    EXPECT_EQ(entries[0], (FaceEntry{0.1, 0.1, 0.2, 0.3, 5.7, 11.5, c.expected})) << c.what;
  }
}

TEST(AnalyzeImage, EstimatedHeads) {
  // The worked example: body at left 0.3, top 0.2, 0.2 x 0.3 (top-left units).
  const Rect body = topLeftBox(0.3, 0.2, 0.2, 0.3);
  // The head is centred on the body and starts at its top, 0.42 of its width and 0.15 of its
  // height: 0.42 * 0.2 = 0.084 wide, 0.15 * 0.3 = 0.045 high, left at 0.4 - 0.042 = 0.358. The -2
  // marks an estimated head, where a real face has -1 or a measure.
  const FaceEntry head{0.358, 0.2, 0.084, 0.045, -999, -999, -2};
  // A body with binary-exact edges (left 0.25, right 0.75, top 0.125, middle
  // 0.375), so that a center can lie exactly on an edge.
  const Rect exact = topLeftBox(0.25, 0.125, 0.5, 0.5);
  // By the same shares, 0.42 * 0.5 = 0.21 and 0.15 * 0.5 = 0.075, with the left at 0.5 - 0.105 =
  // 0.395.
  const FaceEntry exactHead{0.395, 0.125, 0.21, 0.075, -999, -999, -2};
  struct Case {
    const char* what;
    std::vector<FaceObservation> faces;
    std::vector<HumanObservation> bodies;
    std::vector<FaceEntry> expected;
  };
  // A face with an empty box has its center at its corner.
  auto faceAt = [](double cx, double cy) { return face(topLeftBox(cx, cy, 0, 0), 0.9f); };
  auto entryAt = [](double cx, double cy) { return FaceEntry{cx, cy, 0, 0, -999, -999, -1}; };
  // A face covers a body if its centre lies strictly between the side edges and above the middle,
  // with a little slack over the top: 0.01 passes, 0.02 does not. It also covers if its grown box
  // meets the would-be head. The head ends at 0.2, so a 0.2 high face starting at 0.28 must grow
  // by 0.4 of its height to reach it, and one at 0.32 would need 0.6. In the last case the face
  // sits exactly on the first body's right edge (0.3 + 0.2), so that body still gets a head.
  const Case cases[] = {
      {"a body without a face", {}, {{body, 0.9f}}, {head}},
      {"body confidence exactly 0.5 is ignored", {}, {{body, 0.5f}}, {}},
      {"the second equal body is covered by the first head", {}, {{body, 0.9f}, {body, 0.9f}}, {head}},
      {"a face in the upper half covers", {faceAt(0.5, 0.25)}, {{exact, 0.9f}}, {entryAt(0.5, 0.25)}},
      {"center on the left edge", {faceAt(0.25, 0.25)}, {{exact, 0.9f}}, {entryAt(0.25, 0.25), exactHead}},
      {"center on the right edge", {faceAt(0.75, 0.25)}, {{exact, 0.9f}}, {entryAt(0.75, 0.25), exactHead}},
      {"center at the vertical middle", {faceAt(0.5, 0.375)}, {{exact, 0.9f}}, {entryAt(0.5, 0.375), exactHead}},
      {"center 0.01 above the top covers", {faceAt(0.5, 0.115)}, {{exact, 0.9f}}, {entryAt(0.5, 0.115)}},
      {"center 0.02 above the top", {faceAt(0.5, 0.105)}, {{exact, 0.9f}}, {entryAt(0.5, 0.105), exactHead}},
      {"an unconfident face does not cover", {face(topLeftBox(0.5, 0.25, 0, 0), 0.4f)}, {{exact, 0.9f}}, {exactHead}},
      // The head a body would get, grown face boxes: the exact body's head
      // spans 0.395..0.605 across and 0.125..0.2 down.
      {"a face below the middle whose grown box meets the head covers",
       {face(topLeftBox(0.4, 0.28, 0.2, 0.2), 0.9f)},
       {{exact, 0.9f}},
       {{0.4, 0.28, 0.2, 0.2, -999, -999, -1}}},
      {"a grown box just below the head does not cover",
       {face(topLeftBox(0.4, 0.32, 0.2, 0.2), 0.9f)},
       {{exact, 0.9f}},
       {{0.4, 0.32, 0.2, 0.2, -999, -999, -1}, exactHead}},
      {"a face beside the head does not cover",
       {face(topLeftBox(0.1, 0.15, 0.2, 0.2), 0.9f)},
       {{exact, 0.9f}},
       {{0.1, 0.15, 0.2, 0.2, -999, -999, -1}, exactHead}},
      // A head-and-shoulders close-up: the body box runs to the picture's
      // bottom edge, so its middle (0.6) lies above the face's centre (0.62).
      {"a close-up whose body box is cut by the bottom edge",
       {face(topLeftBox(0.3, 0.42, 0.4, 0.4), 0.9f)},
       {{topLeftBox(0.1, 0.2, 0.8, 0.8), 0.9f}},
       {{0.3, 0.42, 0.4, 0.4, -999, -999, -1}}},
      {"faces first, then heads in body order",
       {faceAt(0.5, 0.25)},
       {{body, 0.9f}, {exact, 0.9f}},
       {entryAt(0.5, 0.25), head}},
  };
  for (const Case& c : cases) {
    ScriptedVision vision;
    vision.faces = c.faces;
    vision.humans = c.bodies;
    EXPECT_EQ(analyzeDecodedImage(kImage, true, vision), c.expected) << c.what;
  }
}

TEST(AnalyzeImage, BodiesIgnoredWithoutLips) {
  ScriptedVision vision;
  // The same body yields a head in EstimatedHeads; here it is never asked for.
  vision.humans = std::vector<HumanObservation>{{topLeftBox(0.3, 0.2, 0.2, 0.3), 0.9f}};
  EXPECT_TRUE(analyzeDecodedImage(kImage, false, vision).empty());
}

// Large JPEGs: photos enlarged to 4000 pixels, stored upright or turned with
// an EXIF orientation, give the faces and values of the full-resolution
// decode within 0.005 (boxes), 1 degree and 0.02 (lips). The face report's
// finest tiles read the full size, so it decodes them in full; a boxes-only
// search still reads them at 1/4 or 1/8.
TEST(AnalyzeImageMedia, ReducedDecodeGivesTheFullResolutionReport) {
  ZENTRO_REQUIRE_MEDIA(test::mediaDir() + "/photos/three_people.jpg");
  ZENTRO_REQUIRE_MEDIA(test::debianMediaDir() + "/basketball1.png");
  const std::string dir = test::makeScratchDir("analyze/reduced");
  struct Case {
    std::string photo;
    int orientation;  // stored turned so that this EXIF value shows it upright
  };
  const Case cases[] = {{test::mediaDir() + "/photos/three_people.jpg", 1},
                        {test::mediaDir() + "/photos/obama.jpg", 6},
                        {test::debianMediaDir() + "/basketball1.png", 8},
                        {test::debianMediaDir() + "/astronaut.png", 3}};
  std::unique_ptr<VisionService> vision = makeOwnVisionService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.photo);
    cv::Mat photo = cv::imread(c.photo, cv::IMREAD_COLOR);
    // The media checks above name only two of the four photos, so a missing one of the others
    // stops here.
    ASSERT_FALSE(photo.empty());
    const double scale = 4000.0 / std::max(photo.cols, photo.rows);
    cv::Mat large;
    cv::resize(photo, large, cv::Size(), scale, scale, cv::INTER_CUBIC);
    // Copies only the Mat header, so stored and large share pixels. After the turns, large is read
    // only for its width.
    cv::Mat stored = large;
    if (c.orientation == 3) cv::rotate(large, stored, cv::ROTATE_180);
    // A viewer turns orientation 6 by 90 degrees clockwise, so the stored picture is turned the
    // other way; 8 is the mirror case.
    if (c.orientation == 6) cv::rotate(large, stored, cv::ROTATE_90_COUNTERCLOCKWISE);
    if (c.orientation == 8) cv::rotate(large, stored, cv::ROTATE_90_CLOCKWISE);
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", stored, jpeg, {cv::IMWRITE_JPEG_QUALITY, 92}));
    // APP1 with a little-endian TIFF block whose one entry is the orientation.
    const uint8_t exif[] = {0xFF,
                            0xE1,
                            0,
                            34,
                            'E',
                            'x',
                            'i',
                            'f',
                            0,
                            0,
                            'I',
                            'I',
                            42,
                            0,
                            8,
                            0,
                            0,
                            0,
                            1,
                            0,
                            0x12,
                            0x01,
                            3,
                            0,
                            1,
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(c.orientation),
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0};
    // The block goes right after the two-byte start marker. Its length field, 34, counts itself
    // but not the two marker bytes, so the array has 36 bytes; a change in its size must change
    // that field too.
    jpeg.insert(jpeg.begin() + 2, std::begin(exif), std::end(exif));
    const std::string path = dir + "/" + std::to_string(c.orientation) + ".jpg";
    {
      // The inner scope closes the stream, so the whole file is written before it is decoded.
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
    std::optional<Image> full = decodeImageFile(path);
    ASSERT_TRUE(full);
    // Shows that the decoder applied the orientation: for 6 and 8 the stored width is the height
    // of large.
    ASSERT_EQ(full->width, large.cols);
    ImageRequests boxesOnly;
    boxesOnly.faceRectangles.emplace();
    boxesOnly.faceRectangles->boxesOnly = true;
    // Each level halves the size, so 2 means 1/4, and 0 below means a full decode.
    EXPECT_GE(vision->decodeLevelFor(full->width, full->height, boxesOnly), 2);
    for (bool lips : {false, true}) {
      SCOPED_TRACE(lips ? "lips" : "no lips");
      const ImageRequests requests = faceReportRequests(lips);
      EXPECT_EQ(vision->decodeLevelFor(full->width, full->height, requests), 0);
      const std::vector<FaceEntry> expected = analyzeDecodedImage(*full, lips, *vision);
      const std::vector<FaceEntry> reduced = analyzeImage(path, lips, *vision);
      // Without this, two empty reports would agree and the comparison would prove nothing.
      EXPECT_FALSE(expected.empty());
      ASSERT_EQ(reduced.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        const FaceEntry &r = reduced[i], &e = expected[i];
        EXPECT_NEAR(r.left, e.left, 0.005) << i;
        EXPECT_NEAR(r.top, e.top, 0.005) << i;
        EXPECT_NEAR(r.width, e.width, 0.005) << i;
        EXPECT_NEAR(r.height, e.height, 0.005) << i;
        // An angle absent from one report only fails here too, since -999 is far from any real
        // angle.
        EXPECT_NEAR(r.yaw, e.yaw, 1.0) << i;
        EXPECT_NEAR(r.pitch, e.pitch, 1.0) << i;
        // Must hold before the values are dereferenced below, and also checks that a report
        // without lips carries none.
        ASSERT_EQ(r.lips.has_value(), lips);
        ASSERT_EQ(e.lips.has_value(), lips);
        if (lips) {
          // The tolerance is far below the gap between -2, -1 and 0, so a head, an unmeasured face
          // and closed lips cannot pass for one another.
          EXPECT_NEAR(*r.lips, *e.lips, 0.02) << i;
        }
      }
    }
  }
}

// Head-and-shoulders close-ups whose body box the picture's bottom edge cuts
// (a portrait cut below the shoulders): the face's centre lies below the
// body box's middle, and the body must still count as having its head.
TEST(AnalyzeImageMedia, CloseUpCutByTheBottomEdgeGetsNoSecondHead) {
  ZENTRO_REQUIRE_MEDIA(test::mediaDir() + "/orientation/hopper.jpg");
  std::unique_ptr<VisionService> vision = makeOwnVisionService();
  struct Case {
    const char* photo;
    int keptPercent;  // of the height, from the top
  };
  for (const Case& c : {Case{"/orientation/hopper.jpg", 75}, Case{"/photos/obama2.jpg", 60}}) {
    SCOPED_TRACE(c.photo);
    cv::Mat full = cv::imread(test::mediaDir() + c.photo, cv::IMREAD_COLOR);
    ASSERT_FALSE(full.empty());
    cv::Mat rgb;
    // Multiplies before dividing, since 75 / 100 alone would be 0 in integers. OpenCV loads BGR,
    // and converting into a fresh Mat also packs the rows, so the next line can copy them as one
    // block.
    cv::cvtColor(full(cv::Rect(0, 0, full.cols, full.rows * c.keptPercent / 100)), rgb, cv::COLOR_BGR2RGB);
    Image image{rgb.cols, rgb.rows, std::vector<uint8_t>(rgb.data, rgb.data + rgb.total() * 3)};
    const std::vector<FaceEntry> entries = analyzeDecodedImage(image, true, *vision);
    ASSERT_EQ(entries.size(), 1u);
    // The count alone is not enough: if the face were missed, the body's estimated head would also
    // make a single entry.
    EXPECT_NE(entries[0].lips, kEstimatedHead);
  }
}

}  // namespace
}  // namespace zentro
