// dropOtherHeads (segment/mask_filters.h) on tiny synthetic masks with exact
// expected bytes, against a scripted face service.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "segment/mask_filters.h"
#include "tests/support/stderr_capture.h"

namespace zentro {
namespace {

// Feeds dropOtherHeads small masks and invented faces, then compares the bytes left behind, the
// recorded heads and the debug output. Each test queues answers in the scripted service and calls
// run(), which hands the fixture's frame, heads and service to the filter. The mask is new on each
// call but the heads list carries over, so a series of run() calls acts like successive frames,
// and answers must be queued in call order. Boxes are fractions of the picture with y measured
// from the bottom, while mask rows count from the top.
FaceObservation face(double x, double y, double w, double h, float confidence = 0.9f) {
  FaceObservation f;
  f.boundingBox = {x, y, w, h};
  f.confidence = confidence;
  return f;
}

// Plays back one scripted answer per perform call and records what it saw.
struct ScriptedVision : VisionService {
  // ok false stands for a failed detection. ok true with faces unset stands for a detection that
  // succeeded without giving a result list, which differs from an empty list.
  struct Answer {
    bool ok = true;
    std::optional<std::vector<FaceObservation>> faces;
  };
  std::vector<Answer> answers;
  size_t calls = 0;
  // Once false it stays false, so a single malformed request in a series of calls is still visible
  // at the end.
  bool wellFormedRequests = true;
  Image lastImage;

  bool performRequests(const Image& image, ImageRequests& requests) override {
    lastImage = image;
    wellFormedRequests = wellFormedRequests && requests.faceRectangles && requests.faceRectangles->revision == 3 &&
                         requests.faceRectangles->boxesOnly && !requests.faceLandmarks && !requests.humanRectangles;
    // Running past the script fails the test but still returns false, so the filter sees a failed
    // detection and there is no read past the end of answers.
    if (calls >= answers.size()) {
      ADD_FAILURE() << "unscripted perform call " << calls;
      return false;
    }
    const Answer& a = answers[calls++];
    // Results are written even when ok is false, so the return value alone tells the caller that
    // the detection failed.
    if (requests.faceRectangles) requests.faceRectangles->results = a.faces;
    return a.ok;
  }
};

ScriptedVision::Answer faces(std::vector<FaceObservation> list) { return {true, std::move(list)}; }

struct Cleared {
  int x0, x1, y0, y1;  // columns x0..x1-1, rows y0..y1-1
};

// A W x H mask of 200 with the given rectangles at 0.
std::vector<uint8_t> maskWith(int W, int H, const std::vector<Cleared>& cleared) {
  std::vector<uint8_t> m(static_cast<size_t>(W) * H, 200);
  for (const Cleared& c : cleared) {
    // There is no clipping here: the rectangles must already lie inside the mask, which is why
    // expectations are written with clipped numbers. Overlapping rectangles are harmless.
    for (int y = c.y0; y < c.y1; ++y) {
      for (int x = c.x0; x < c.x1; ++x) m[static_cast<size_t>(y) * W + x] = 0;
    }
  }
  return m;
}

class DropOtherHeads : public testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process, so a SEG_DEBUG set outside or by another test
    // would otherwise leak into this one. TearDown also runs after a failed assertion.
    unsetenv("SEG_DEBUG");
    frame.width = 2;
    frame.height = 1;
    // Two pixels in blue, green, red, alpha order. Every colour value differs, so a swapped
    // channel or pixel shows up in the RGB check.
    frame.bgra = {10, 20, 30, 255, 40, 50, 60, 255};
  }
  void TearDown() override { unsetenv("SEG_DEBUG"); }

  // One call on a fresh 64 x 64 mask of 200; returns the mask afterwards.
  std::vector<uint8_t> run() {
    std::vector<uint8_t> mask(64 * 64, 200);
    dropOtherHeads(frame, mask.data(), 64, 64, ctx, heads, vision);
    return mask;
  }

  FrameImage frame;
  RenderContext ctx;
  // The state between calls: entries recorded by one run() are aged, refreshed or dropped by the
  // next.
  std::vector<HeadTrack> heads;
  ScriptedVision vision;
};

TEST_F(DropOtherHeads, WorkedExamplesClearTheMarginedBox) {
  const struct {
    FaceObservation head;
    Cleared cleared;
  } cases[] = {
      {face(0.25, 0.5, 0.25, 0.25), {8, 40, 4, 38}},  // floor 8.8, ceil 39.2, floor 4.8, ceil 37.6
      {face(0, 0, 0.25, 0.25), {0, 24, 36, 64}},      // -8, 24, 36, 70 clipped
  };
  for (const auto& c : cases) {
    heads.clear();
    // Sets calls back to 0 so that the new script plays from its first answer.
    vision = {};
    vision.answers = {faces({face(0.6, 0.6, 0.35, 0.35), c.head})};
    EXPECT_EQ(run(), maskWith(64, 64, {c.cleared}));
    ASSERT_EQ(heads.size(), 1u);
    // The entry keeps the box as detected; the margins show only in the mask.
    EXPECT_EQ(heads[0].box.x, c.head.boundingBox.x);
    EXPECT_EQ(heads[0].ttl, 20);
  }
  // The frame reached the service as RGB.
  EXPECT_TRUE(vision.wellFormedRequests);
  EXPECT_EQ(vision.lastImage.width, 2);
  EXPECT_EQ(vision.lastImage.height, 1);
  EXPECT_EQ(vision.lastImage.rgb, (std::vector<uint8_t>{30, 20, 10, 60, 50, 40}));
}

TEST_F(DropOtherHeads, AHeadIsClearedInTwentyCountedCallsThenDropped) {
  const Cleared region{8, 40, 4, 38};
  vision.answers.push_back(faces({face(0.6, 0.6, 0.35, 0.35), face(0.25, 0.5, 0.25, 0.25)}));
  for (int i = 0; i < 19; ++i) {
    // Mixes missing and empty result lists, because both count as a call in which the head was not
    // seen.
    vision.answers.push_back(i % 3 == 0 ? ScriptedVision::Answer{true, std::nullopt} : faces({}));
    if (i == 5) vision.answers.push_back({false, std::nullopt});  // a failed detection: not counted
  }
  vision.answers.push_back(faces({}));
  for (int counted = 1; counted <= 20; ++counted) {
    SCOPED_TRACE(counted);
    EXPECT_EQ(run(), maskWith(64, 64, {region}));
    ASSERT_EQ(heads.size(), 1u);
    // The call that records the head leaves 20, and each later counted call takes one off, so the
    // twentieth leaves 1 and still clears.
    EXPECT_EQ(heads[0].ttl, 21 - counted);
    if (counted == 7) {
      EXPECT_EQ(run(), maskWith(64, 64, {}));  // the failed call touches nothing
      EXPECT_EQ(heads[0].ttl, 21 - counted);
    }
  }
  // The last 1 runs out here, and the entry goes before anything is cleared for it.
  EXPECT_EQ(run(), maskWith(64, 64, {}));  // the 21st counted call
  EXPECT_TRUE(heads.empty());
  EXPECT_EQ(vision.calls, vision.answers.size());
}

// With an empty frame the service is never asked, and the recorded head neither ages nor clears
// the mask.
TEST_F(DropOtherHeads, UnrenderableFrameTouchesNothing) {
  heads = {{{0.25, 0.5, 0.25, 0.25}, 5}};
  frame = {};
  EXPECT_EQ(run(), maskWith(64, 64, {}));
  EXPECT_EQ(heads[0].ttl, 5);
  EXPECT_EQ(vision.calls, 0u);
}

// Which faces become entries; each case starts from an empty list.
TEST_F(DropOtherHeads, WhichFacesAreOtherHeads) {
  // The area 0.1375 x 1.0 equals 0.55 x 0.25, and a face must be strictly below that to count as
  // another head. nextafter gives the closest smaller double, which pins the comparison to its
  // exact edge.
  const double limitWidth = 0.5 * 0.5 * 0.55;  // exactly 0.55 of a 0.5 x 0.5 main face at height 1
  const struct {
    const char* name;
    std::vector<FaceObservation> faces;
    std::vector<double> entryXs;  // x of the boxes recorded, in order
  } cases[] = {
      {"no face", {}, {}},
      {"one small face only", {face(0.1, 0.1, 0.05, 0.05)}, {}},
      {"smaller face with at least 0.55 of the area", {face(0.5, 0.5, 0.5, 0.5), face(0, 0, 0.4, 0.4)}, {}},
      {"exactly 0.55", {face(0.5, 0.5, 0.5, 0.5), face(0.1, 0, limitWidth, 1.0)}, {}},
      {"just under 0.55", {face(0.5, 0.5, 0.5, 0.5), face(0.1, 0, std::nextafter(limitWidth, 0.0), 1.0)}, {0.1}},
      {"confidence exactly 0.5 is not a face", {face(0.5, 0.5, 0.4, 0.4), face(0.1, 0.1, 0.1, 0.1, 0.5f)}, {}},
      {"a face of 0.5 confidence is not the main face either",
       {face(0, 0, 0.9, 0.9, 0.5f), face(0.5, 0.5, 0.4, 0.4), face(0.1, 0.1, 0.1, 0.1)},
       {0.1}},
      {"just over 0.5 confidence",
       {face(0.5, 0.5, 0.4, 0.4), face(0.1, 0.1, 0.1, 0.1, std::nextafter(0.5f, 1.0f))},
       {0.1}},
      {"the largest face may come later", {face(0.1, 0.1, 0.1, 0.1), face(0.5, 0.5, 0.4, 0.4)}, {0.1}},
      {"two intersecting other heads: only the later",
       {face(0.5, 0.5, 0.4, 0.4), face(0.02, 0.1, 0.1, 0.1), face(0.3, 0.1, 0.1, 0.1), face(0.08, 0.15, 0.1, 0.1)},
       {0.3, 0.08}},
      {"edge-touching heads do not intersect",
       {face(0.5, 0.5, 0.4, 0.4), face(0.0, 0.0, 0.125, 0.125), face(0.125, 0.0, 0.125, 0.125)},
       {0.0, 0.125}},
      {"negative width and height cover the same area",
       {face(0.5, 0.5, 0.4, 0.4), face(0.2, 0.2, 0.1, 0.1), face(0.25, 0.25, -0.1, -0.1)},
       {0.25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heads.clear();
    vision = {};
    vision.answers = {faces(c.faces)};
    run();
    std::vector<double> xs;
    for (const HeadTrack& t : heads) xs.push_back(t.box.x);
    // Order matters: a later intersecting face removes the earlier entry and is appended. Boxes at
    // 0.02, 0.3 and 0.08 therefore leave 0.3, 0.08. The x is stored as observed, so the box with
    // negative width gives 0.25 and not its left edge 0.15.
    EXPECT_EQ(xs, c.entryXs);
    for (const HeadTrack& t : heads) EXPECT_EQ(t.ttl, 20);
  }
}

// The later box's region lies wholly inside the one the earlier box would clear, columns 8 to 39
// and rows 4 to 37. Only the pixels left at 200 around it prove that the earlier box was dropped.
TEST_F(DropOtherHeads, OnlyTheLaterOfTwoIntersectingHeadsIsCleared) {
  vision.answers = {faces(
      {face(0.6, 0.6, 0.35, 0.35), face(0.25, 0.5, 0.25, 0.25), face(0, 0, 0.25, 0.25), face(0.3, 0.55, 0.2, 0.2)})};
  // The later box 0.3, 0.55, 0.2, 0.2: floor(13.44), ceil(37.76), floor(7.04), ceil(33.28).
  EXPECT_EQ(run(), maskWith(64, 64, {{0, 24, 36, 64}, {13, 38, 7, 34}}));
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].box.x, 0.0);
  EXPECT_EQ(heads[1].box.x, 0.3);
}

TEST_F(DropOtherHeads, RecordedHeadsAreRefreshedAndOutliveBecomingTheLargest) {
  const FaceObservation head = face(0.25, 0.5, 0.25, 0.25);
  vision.answers = {
      faces({face(0.6, 0.6, 0.35, 0.35), head}), faces({head}),          // the head alone
      faces({face(0.2, 0.45, 0.3, 0.3), face(0.9, 0.0, 0.05, 0.05)}),    // it grew: the largest now
      faces({face(0.6, 0.6, 0.35, 0.35), face(0.26, 0.5, 0.25, 0.25)}),  // smaller again, moved
  };
  run();
  // A lone face is the largest and so is not recorded again, yet the entry from the first call
  // still clears its region and ages to 19.
  EXPECT_EQ(run(), maskWith(64, 64, {{8, 40, 4, 38}}));
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].ttl, 19);
  // Still cleared while the largest; the tiny face elsewhere is a new entry.
  const std::vector<uint8_t> third = run();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].ttl, 18);
  EXPECT_EQ(heads[1].box.x, 0.9);
  // Column 20, row 20 lies inside the old entry's region, columns 8 to 39 and rows 4 to 37.
  EXPECT_EQ(third[20 * 64 + 20], 0);
  // Found again as another head: the old entry is replaced by the new box.
  run();
  // The moved box intersects the old entry, which is removed, and the new one goes to the end with
  // a full 20. The tiny head was not seen this time, so it moves to the front and ages to 19.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].box.x, 0.9);
  EXPECT_EQ(heads[0].ttl, 19);
  EXPECT_EQ(heads[1].box.x, 0.26);
  EXPECT_EQ(heads[1].ttl, 20);
}

// Boxes a detector never gives still clear a clipped region, or nothing, and
// never write outside the mask.
TEST_F(DropOtherHeads, UnusualBoxesClipToTheMask) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    Rect box;
    std::vector<Cleared> cleared;
  } cases[] = {
      {"edges far beyond the 64-bit range", {0.25, 0.25, 1e300, 0.5}, {{0, 64, 0, 60}}},
      {"a NaN coordinate", {nan, 0.25, 0.1, 0.1}, {}},
      {"an infinite coordinate", {-inf, 0.25, 0.1, 0.1}, {}},
      {"an infinite height: every row", {0.25, 0.25, 0.1, inf}, {{13, 26, 0, 64}}},
      {"wholly outside", {2.0, -3.0, 0.1, 0.1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The box is placed straight into the list, bypassing face selection. The empty answer still
    // counts as a call, but a ttl of 5 leaves enough for the box to be cleared.
    heads = {{c.box, 5}};
    vision = {};
    vision.answers = {faces({})};
    EXPECT_EQ(run(), maskWith(64, 64, c.cleared));
  }
}

TEST_F(DropOtherHeads, DebugLineListsEveryObservation) {
  const std::vector<FaceObservation> observed = {
      face(1.0, 0.0, 0.5, 0.2, 0.5f),
      face(0.00005, -0.25, 1.5e-07, 0.2, 0.9f),
      face(1e20, 1e-300, 0.0001, 0.2, 0.0f),
      face(-0.00005, 0.1, 0.3, 0.2, 1.0f),
  };
  vision.answers = {faces(observed), faces({}), {true, std::nullopt}, {false, std::nullopt}, faces(observed)};
  setenv("SEG_DEBUG", "", 1);
  // Each entry holds x, y, width and confidence; the height of 0.2 does not appear. Faces at or
  // below 0.5 confidence are listed too, and the float 0.9f prints with the digits it has as a
  // double.
  EXPECT_EQ(test::captureStderr([&] { run(); }),
            "faces [[1.0, 0.0, 0.5, 0.5], [5e-05, -0.25, 1.5e-07, 0.8999999761581421], "
            "[100000000000000000000.0, 1e-300, 0.0001, 0.0], [-5e-05, 0.1, 0.3, 1.0]]\n");
  EXPECT_EQ(test::captureStderr([&] { run(); }), "faces []\n");
  EXPECT_EQ(test::captureStderr([&] { run(); }), "faces []\n");  // no result list
  EXPECT_EQ(test::captureStderr([&] { run(); }), "");            // failed detection
  unsetenv("SEG_DEBUG");
  // The same faces as in the first call now print nothing, so the variable is looked up on each
  // call and not remembered.
  EXPECT_EQ(test::captureStderr([&] { run(); }), "");
}

// Negative sizes are turned round before printing: 0.5 - 0.25 = 0.25 and 0.5 - 0.125 = 0.375, with
// a width of 0.25.
TEST_F(DropOtherHeads, DebugLineShowsTheStandardizedBox) {
  vision.answers = {faces({face(0.5, 0.5, -0.25, -0.125, 0.75f)})};
  setenv("SEG_DEBUG", "1", 1);
  EXPECT_EQ(test::captureStderr([&] { run(); }), "faces [[0.25, 0.375, 0.25, 0.75]]\n");
}

}  // namespace
}  // namespace zentro
