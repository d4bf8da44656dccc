// The human-rectangles service: heat-map decoding, suppression, letterbox and
// the confidence mapping on small synthetic inputs; the calibration table the
// mapping was chosen on; and the real detector on real pictures: the
// acceptance pictures listed in bodies.tsv (a body counts as found when its
// box overlaps the person's by IoU >= 0.5), photos of people and photos
// without people.
#include "platform/vision/body_detection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "tests/support/video_fixtures.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

// Checks the steps from network output to human boxes twice: on hand-computed inputs that compare
// exact values, and on pictures where only overlap or the number of bodies is judged. The picture
// tests decode a file to an Image and pass it through confidentBodies, which runs detectHumans,
// flips its boxes to top-left pixels and keeps confidences above 0.5. checkPicture then pairs
// those boxes with the rows listedIn reads for that picture, using kMatchIoU as the inclusive bar
// for a person. The same cut at 0.5 is what the calibration test compares with every raw
// threshold, so the mapping and the picture tests depend on each other.
constexpr double kMatchIoU = 0.5;

// ---- Decoding ------------------------------------------------------------------

struct PeakCase {
  const char* name;
  std::vector<std::pair<int, float>> scores;  // cell index (y * 8 + x) -> score; the rest 0
  float minScore;
  // Compared index by index, so the order of the boxes matters as well as their values.
  std::vector<BodyBox> want;
};

// Every cell's distances: left 8, top 12, right 6, bottom 30 input pixels,
// except cell 63, whose box has no width.
std::vector<float> testDistances() {
  // An 8 x 8 grid with four values a cell, in the order left, top, right, bottom.
  std::vector<float> d(64 * 4);
  for (int i = 0; i < 64; ++i) {
    d[static_cast<size_t>(i) * 4 + 0] = 8, d[static_cast<size_t>(i) * 4 + 1] = 12,
                                   d[static_cast<size_t>(i) * 4 + 2] = 6, d[static_cast<size_t>(i) * 4 + 3] = 30;
  }
  // Cell 63 is (x 7, y 7) with its centre at (28, 28). A left distance of -6 puts the left edge at
  // 28 + 6 = 34, the same as the right edge, so the width is 0.
  d[63 * 4 + 0] = -6;
  return d;
}

// Boxes are not clipped to the input: cell 0 has its centre at (0, 0) and keeps the negative
// corner (-8, -12). Equal neighbours both survive here because dropping one of them is left to
// suppression.
const PeakCase kPeakCases[] = {
    // Cell (x 3, y 2) is 4 input pixels a cell from the origin: centre (12, 8).
    {"one peak beside lower cells",
     {{2 * 8 + 3, 0.9f}, {2 * 8 + 4, 0.8f}, {3 * 8 + 3, 0.7f}},
     0.2f,
     {{12 - 8, 8 - 12, 12 + 6, 8 + 30, 0.9f}}},
    {"equal neighbours are both peaks",
     {{9, 0.5f}, {10, 0.5f}},
     0.2f,
     {{4 - 8, 4 - 12, 4 + 6, 4 + 30, 0.5f}, {8 - 8, 4 - 12, 8 + 6, 4 + 30, 0.5f}}},
    {"a corner cell has neighbours on three sides only", {{0, 0.4f}}, 0.2f, {{-8, -12, 6, 30, 0.4f}}},
    {"the floor is inclusive", {{20, 0.3f}, {40, 0.29f}}, 0.3f, {{16 - 8, 8 - 12, 16 + 6, 8 + 30, 0.3f}}},
    {"a box without width is dropped", {{63, 0.9f}}, 0.2f, {}},
};

TEST(BodyDecoding, PeaksBecomeBoxesInInputPixels) {
  const std::vector<float> distances = testDistances();
  for (const PeakCase& c : kPeakCases) {
    SCOPED_TRACE(c.name);
    std::vector<float> scores(64, 0.0f);
    for (const auto& [cell, s] : c.scores) scores[static_cast<size_t>(cell)] = s;
    const std::vector<BodyBox> got = decodeBodyPeaks(scores, distances, 8, c.minScore);
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the size of
    // one.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Exact comparison works because the edges are small whole numbers, which a float holds
      // without rounding.
      EXPECT_EQ(got[i].left, c.want[i].left);
      EXPECT_EQ(got[i].top, c.want[i].top);
      EXPECT_EQ(got[i].right, c.want[i].right);
      EXPECT_EQ(got[i].bottom, c.want[i].bottom);
      EXPECT_EQ(got[i].score, c.want[i].score);
    }
  }
}

// a comes first in the input but b scores higher, so taking boxes in input order would keep the
// wrong one. Once b has removed a, c is compared with b only at 5500 / 12500 = 0.44. Its 0.6 with
// a is also under the 0.65 limit. The survivors come out by falling score: b, d, c.
TEST(BodyDecoding, SuppressionKeepsTheBestOfOverlappingBoxes) {
  // b overlaps a by IoU 0.8 (same person); c overlaps a by 0.6 (someone
  // standing behind); d overlaps nothing.
  const BodyBox a{0, 0, 100, 100, 0.6f};
  const BodyBox b{0, 0, 100, 80, 0.9f};
  const BodyBox c{0, 25, 100, 125, 0.5f};
  const BodyBox d{300, 0, 350, 100, 0.7f};
  ASSERT_NEAR(bodyIoU(a, b), 0.8, 1e-6);
  ASSERT_NEAR(bodyIoU(a, c), 0.6, 1e-6);
  const std::vector<BodyBox> kept = suppressBodyOverlaps({a, b, c, d}, 0.65f);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].score, 0.9f);
  EXPECT_EQ(kept[1].score, 0.7f);
  EXPECT_EQ(kept[2].score, 0.5f);
}

TEST(BodyDecoding, LetterboxKeepsTheAspectRatioCentred) {
  struct Case {
    int width, height;
    BodyLetterbox want;
  };
  // The longer side becomes 512 and the padding is halved, rounding down: 1200 x 1800 gives a
  // width of 341.33, so 341, and an offset of (512 - 341) / 2 = 85. The scales are taken from the
  // rounded sizes, so the two axes can differ. In the 2000 x 3 case the height would be 0.768 and
  // becomes 1, giving 0.256 across but 1/3 down.
  const Case cases[] = {
      {640, 480, {512, 384, 0, 64, 0.8, 0.8}},
      {1200, 1800, {341, 512, 85, 0, 341.0 / 1200, 512.0 / 1800}},
      {512, 512, {512, 512, 0, 0, 1, 1}},
      {2000, 3, {512, 1, 0, 255, 512.0 / 2000, 1.0 / 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const BodyLetterbox got = bodyLetterbox(c.width, c.height);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(got.offsetX, c.want.offsetX);
    EXPECT_EQ(got.offsetY, c.want.offsetY);
    EXPECT_DOUBLE_EQ(got.scaleX, c.want.scaleX);
    EXPECT_DOUBLE_EQ(got.scaleY, c.want.scaleY);
  }
}

TEST(BodyConfidence, IsMonotoneFromZeroToOneThroughTheThreshold) {
  EXPECT_EQ(bodyConfidence(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(bodyConfidence(1.0f), 1.0f);
  EXPECT_FLOAT_EQ(bodyConfidence(0.406f), 0.5f);
  // EXPECT_FLOAT_EQ tolerates a few units of rounding, so this separately pins that a raw score at
  // the threshold does not pass the strict test for a confident body.
  EXPECT_FALSE(bodyConfidence(0.406f) > 0.5f);
  EXPECT_LT(bodyConfidence(0.400f), 0.5f);
  EXPECT_GT(bodyConfidence(0.412f), 0.5f);
  // Raw scores outside 0 to 1 are clamped to the ends of the range.
  EXPECT_EQ(bodyConfidence(-0.5f), 0.0f);
  EXPECT_FLOAT_EQ(bodyConfidence(2.0f), 1.0f);
  // Starts below any valid confidence so that the first step passes.
  float previous = -1;
  for (int i = 0; i <= 1000; ++i) {
    const float c = bodyConfidence(static_cast<float>(i) / 1000);
    EXPECT_GE(c, previous) << i;
    previous = c;
  }
}

// The table the mapping was chosen on: counting confidence > 0.5 must give the
// best F1 of any raw threshold.
TEST(BodyConfidence, ThresholdIsTheBestOnTheCalibrationTable) {
  std::ifstream in(std::string(ZENTRO_SOURCE_DIR) + "/tests/platform/vision/body_calibration.tsv");
  ASSERT_TRUE(in) << "cannot read body_calibration.tsv";
  std::vector<float> people, others;
  // People the detector gave no box for. They have no raw score to compare, so they count as
  // misses at every threshold.
  int missed = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string picture, raw, verdict;
    std::getline(fields, picture, '\t');
    std::getline(fields, raw, '\t');
    std::getline(fields, verdict, '\t');
    // The score is parsed only for the verdicts that use it, so the other rows may hold something
    // that is not a number there.
    if (verdict == "person") people.push_back(std::stof(raw));
    else if (verdict == "not") others.push_back(std::stof(raw));
    else if (verdict == "missed") ++missed;
    else ASSERT_TRUE(verdict == "ignored" || verdict == "none") << line;
  }
  // Keeps a truncated table from passing on a handful of rows.
  ASSERT_GT(people.size(), 50u);
  ASSERT_GT(others.size(), 30u);
  // F1 of a rule that says which raw scores count as a person. With 10 scored people of whom 8
  // count, 1 missed and 1 false hit, fn is 10 - 8 + 1 = 3 and the result is 16 / (16 + 1 + 3) =
  // 0.8.
  auto f1 = [&](const std::function<bool(float)>& counts) {
    double tp = 0, fp = 0;
    for (float r : people) tp += counts(r);
    for (float r : others) fp += counts(r);
    const double fn = static_cast<double>(people.size()) - tp + missed;
    return 2 * tp / (2 * tp + fp + fn);
  };
  const double ours = f1([](float raw) { return bodyConfidence(raw) > 0.5f; });
  double best = 0;
  // F1 can change only where the threshold passes a score in the table, so trying each score as an
  // inclusive cut covers every outcome except counting nothing, which scores 0.
  std::vector<float> thresholds = people;
  thresholds.insert(thresholds.end(), others.begin(), others.end());
  for (float t : thresholds) best = std::max(best, f1([t](float raw) { return raw >= t; }));
  EXPECT_DOUBLE_EQ(ours, best);
  EXPECT_GT(ours, 0.9);
}

// ---- The real detector on real pictures ------------------------------------------

struct PixelBox {
  double left = 0, top = 0, right = 0, bottom = 0;
};

double iou(const PixelBox& a, const PixelBox& b) {
  const double iw = std::min(a.right, b.right) - std::max(a.left, b.left);
  const double ih = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  // Without this, boxes apart on both axes would have two negative extents whose product looks
  // like a real overlap.
  if (iw <= 0 || ih <= 0) return 0;
  const double inter = iw * ih;
  return inter / ((a.right - a.left) * (a.bottom - a.top) + (b.right - b.left) * (b.bottom - b.top) - inter);
}

// The confident bodies of an image in top-left pixels, from the service's
// normalized bottom-left boxes.
std::vector<PixelBox> confidentBodies(const Image& image, std::string& listing) {
  std::vector<HumanObservation> found;
  // EXPECT, not ASSERT, because ASSERT returns without a value and does not compile in a function
  // that returns one.
  EXPECT_TRUE(detectHumans(image, found));
  std::vector<PixelBox> boxes;
  std::ostringstream text;
  for (const HumanObservation& o : found) {
    const Rect& r = o.boundingBox;
    EXPECT_GE(r.x, 0.0);
    EXPECT_GE(r.y, 0.0);
    EXPECT_LE(r.x + r.width, 1.0 + 1e-9);
    EXPECT_LE(r.y + r.height, 1.0 + 1e-9);
    // The vertical axis flips, so the top edge comes from y + height. With y 0.25, height 0.5 and
    // an image 480 high, top is 120 and bottom is 360.
    const PixelBox b{r.x * image.width, (1 - r.y - r.height) * image.height, (r.x + r.width) * image.width,
                     (1 - r.y) * image.height};
    // Weak bodies are listed too, so a failure shows whether a person was missed outright or only
    // scored too low.
    text << "  " << o.confidence << ": " << static_cast<int>(b.left) << " " << static_cast<int>(b.top) << " "
         << static_cast<int>(b.right) << " " << static_cast<int>(b.bottom) << "\n";
    if (o.confidence > 0.5f) boxes.push_back(b);
  }
  listing = text.str();
  return boxes;
}

struct Listed {
  std::string kind, what;
  PixelBox box;
};

std::vector<Listed> listedIn(const std::string& picture) {
  std::ifstream in(std::string(ZENTRO_SOURCE_DIR) + "/tests/platform/vision/bodies.tsv");
  std::vector<Listed> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string image;
    Listed row;
    fields >> image >> row.kind >> row.box.left >> row.box.top >> row.box.right >> row.box.bottom;
    // The description is the rest of the line and may contain spaces; the fields before it may
    // not.
    std::getline(fields >> std::ws, row.what);
    if (image == picture) rows.push_back(row);
  }
  return rows;
}

// Each listed person takes the best-overlapping confident body not taken yet.
// Returns how many people were found and names the others in `missing`;
// bodies on listed objects are failures.
int checkPicture(const std::string& picture, const Image& image, std::string& missing) {
  // An unreadable bodies.tsv also gives no rows, and so fails the check below.
  const std::vector<Listed> listed = listedIn(picture);
  EXPECT_FALSE(listed.empty()) << picture << " is not in bodies.tsv";
  std::string listing;
  const std::vector<PixelBox> bodies = confidentBodies(image, listing);
  SCOPED_TRACE(picture + " bodies (confidence: left top right bottom):\n" + listing);
  missing.clear();
  // Stops one body from counting for two people who stand close together.
  std::vector<bool> taken(bodies.size(), false);
  int found = 0;
  for (const Listed& l : listed) {
    if (l.kind != "person") continue;
    int best = -1;
    for (size_t i = 0; i < bodies.size(); ++i)
      if (!taken[i] && (best < 0 || iou(bodies[i], l.box) > iou(bodies[static_cast<size_t>(best)], l.box)))
        best = static_cast<int>(i);
    if (best >= 0 && iou(bodies[static_cast<size_t>(best)], l.box) >= kMatchIoU) {
      taken[static_cast<size_t>(best)] = true;
      ++found;
    } else {
      missing += "  " + l.what + "\n";
    }
  }
  // Runs after all people have claimed their bodies, so a person in front of an object is not
  // reported. The bar is lower than for people, 0.3, so even a loose box on an object fails.
  for (const Listed& l : listed) {
    if (l.kind != "object") continue;
    for (size_t i = 0; i < bodies.size(); ++i)
      EXPECT_FALSE(!taken[i] && iou(bodies[i], l.box) >= 0.3) << "a body on the " << l.what;
  }
  return found;
}

TEST(BodyDetectionMedia, FindsBothPlayersInBasketball) {
  const std::string path = test::debianMediaDir() + "/basketball1.png";
  ZENTRO_REQUIRE_MEDIA(path);
  const std::optional<Image> image = decodeImageFile(path);
  ASSERT_TRUE(image);
  std::string missing;
  EXPECT_EQ(checkPicture("basketball1.png", *image, missing), 2) << "not found:\n" << missing;
}

TEST(BodyDetectionMedia, FindsThePedestriansButNotTheRockOrTheSignPost) {
  const std::string video = test::debianMediaDir() + "/vtest.avi";
  ZENTRO_REQUIRE_MEDIA(video);
  const std::string frame = test::makeScratchDir("body-detection") + "/vtest_10s.png";
  ASSERT_TRUE(test::runFfmpeg("-ss 10 -i " + video + " -frames:v 1 " + frame)) << "ffmpeg could not take the frame";
  const std::optional<Image> image = decodeImageFile(frame);
  ASSERT_TRUE(image);
  // The listed boxes are in pixels of a frame this wide; at another size the overlaps would mean
  // nothing.
  ASSERT_EQ(image->width, 768);
  std::string missing;
  EXPECT_GE(checkPicture("vtest.avi@10", *image, missing), 6) << "not found:\n" << missing;
}

// Photos of the calibration set (people facing the camera, from behind, cut
// by the edge, sitting; no people) with the number of confident bodies.
TEST(BodyDetectionMedia, CountsPeopleOnPhotosAndNoneWithoutPeople) {
  struct Case {
    std::string path;
    size_t bodies;
  };
  const std::string shared = test::mediaDir(), debian = test::debianMediaDir();
  const Case cases[] = {
      {shared + "/photos/pose.jpg", 1},
      {shared + "/photos/two_people.jpg", 2},
      {shared + "/photos/three_people.jpg", 3},
      {shared + "/photos/obama_partial_face.jpg", 1},
      {shared + "/orientation/Portrait_1.jpg", 1},
      {debian + "/camera.png", 1},
      {debian + "/home.jpg", 0},
      {debian + "/building.jpg", 0},
      {debian + "/board.jpg", 0},
      {debian + "/stuff.jpg", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ZENTRO_REQUIRE_MEDIA(c.path);
    const std::optional<Image> image = decodeImageFile(c.path);
    ASSERT_TRUE(image);
    std::string listing;
    // Only the number is checked here, not where the bodies are.
    EXPECT_EQ(confidentBodies(*image, listing).size(), c.bodies) << listing;
  }
}

TEST(BodyDetection, EmptyImageFails) {
  // Starts with two stale entries to show that a failed call clears the output.
  std::vector<HumanObservation> out(2);
  EXPECT_FALSE(detectHumans(Image{}, out));
  EXPECT_TRUE(out.empty());
  // Ten bytes cannot hold 4 x 4 pixels even at one byte each, so the size of the buffer has to be
  // checked against the dimensions.
  Image shortBuffer{4, 4, std::vector<uint8_t>(10)};
  EXPECT_FALSE(detectHumans(shortBuffer, out));
}

}  // namespace
}  // namespace zentro
