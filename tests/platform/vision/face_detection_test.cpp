// Face detector decoding without the networks (platform/vision/face_detection.h):
// anchors, output decoding, weighted suppression, windows and tiles, on small
// synthetic inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "tests/support/face_fixtures.h"
#include "platform/vision/face_detection.h"

namespace zentro {
namespace {

// --- anchors -----------------------------------------------------------------

TEST(FaceAnchors, LayoutOfBothDetectors) {
  const AnchorLayer shortRange[] = {{8, 2}, {16, 6}};
  const AnchorLayer fullRange[] = {{4, 1}};
  const std::vector<FaceAnchor> s = makeFaceAnchors(128, shortRange);
  const std::vector<FaceAnchor> f = makeFaceAnchors(192, fullRange);
  ASSERT_EQ(s.size(), 896u);
  ASSERT_EQ(f.size(), 2304u);
  struct Case {
    const std::vector<FaceAnchor>* anchors;
    size_t index;
    float x, y;
  };
  const Case cases[] = {
      {&s, 0, 0.5f / 16, 0.5f / 16},       // first cell of the 16x16 map, first anchor
      {&s, 1, 0.5f / 16, 0.5f / 16},       // its second anchor
      {&s, 2, 1.5f / 16, 0.5f / 16},       // next cell along x
      {&s, 2 * 16, 0.5f / 16, 1.5f / 16},  // next row
      {&s, 511, 15.5f / 16, 15.5f / 16},   // last anchor of the 16x16 map
      {&s, 512, 0.5f / 8, 0.5f / 8},       // the 8x8 map starts, 6 anchors a cell
      {&s, 517, 0.5f / 8, 0.5f / 8},      {&s, 518, 1.5f / 8, 0.5f / 8},          {&s, 895, 7.5f / 8, 7.5f / 8},
      {&f, 0, 0.5f / 48, 0.5f / 48},      {&f, 2 * 48 + 3, 3.5f / 48, 2.5f / 48}, {&f, 2303, 47.5f / 48, 47.5f / 48},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ((*c.anchors)[c.index].x, c.x) << c.index;
    EXPECT_FLOAT_EQ((*c.anchors)[c.index].y, c.y) << c.index;
  }
}

// --- decoding ----------------------------------------------------------------

TEST(FaceDecode, BoxAndKeypointsRelativeToTheAnchorCentre) {
  const FaceAnchor anchors[] = {{0.25f, 0.5f}, {0.75f, 0.75f}};
  float boxes[32] = {};
  // Anchor 0 at (32, 64) in a 128 input: centre moved by (+4, -2), 20 x 30.
  const float raw[16] = {4, -2, 20, 30, -5, -6, 5, -6, 0, 0, 0, 4, -9, -3, 9, -3};
  std::memcpy(boxes, raw, sizeof raw);
  boxes[16 + 2] = 10;
  boxes[16 + 3] = 10;
  const float logits[2] = {2.0f, -3.0f};  // 0.881 and 0.047

  const std::vector<FaceDetection> found = decodeFaceDetections(boxes, logits, anchors, 128, 0.5f);
  ASSERT_EQ(found.size(), 1u);
  const FaceDetection& d = found[0];
  EXPECT_FLOAT_EQ(d.left, 36 - 10);
  EXPECT_FLOAT_EQ(d.right, 36 + 10);
  EXPECT_FLOAT_EQ(d.top, 62 - 15);
  EXPECT_FLOAT_EQ(d.bottom, 62 + 15);
  EXPECT_FLOAT_EQ(d.keypoints[kRightEye][0], 27);
  EXPECT_FLOAT_EQ(d.keypoints[kRightEye][1], 58);
  EXPECT_FLOAT_EQ(d.keypoints[kLeftEye][0], 37);
  EXPECT_FLOAT_EQ(d.keypoints[kMouth][1], 68);
  EXPECT_FLOAT_EQ(d.keypoints[kLeftEar][0], 41);
  EXPECT_NEAR(d.score, 1 / (1 + std::exp(-2.0)), 1e-6);

  // With a low threshold both anchors count.
  EXPECT_EQ(decodeFaceDetections(boxes, logits, anchors, 128, 0.01f).size(), 2u);
}

TEST(FaceDecode, ScoreClampsLogitsAndRejectsNotANumber) {
  EXPECT_FLOAT_EQ(faceScore(0), 0.5f);
  EXPECT_FLOAT_EQ(faceScore(1e9f), faceScore(100));
  EXPECT_FLOAT_EQ(faceScore(-1e9f), faceScore(-100));
  EXPECT_GT(faceScore(-100), 0.0f);

  const FaceAnchor anchors[] = {{0.5f, 0.5f}, {0.5f, 0.5f}};
  float boxes[32] = {};
  boxes[2] = boxes[3] = 10;
  boxes[18] = boxes[19] = 0;  // second anchor: zero-size box
  const float logits[2] = {std::nanf(""), 5.0f};
  EXPECT_TRUE(decodeFaceDetections(boxes, logits, anchors, 128, 0.5f).empty());
}

using test::box;

TEST(FaceSuppression, MergesOverlapsWithScoreWeights) {
  // a and b overlap (IoU 0.6); c overlaps a only by IoU 0.25: kept apart.
  const FaceDetection a = box(0, 0, 10, 10, 0.9f);
  const FaceDetection b = box(2, 0, 12, 10, 0.3f);
  const FaceDetection c = box(6, 0, 16, 10, 0.6f);
  ASSERT_NEAR(faceIoU(a, b), 80.0 / 120, 1e-6);
  ASSERT_NEAR(faceIoU(a, c), 40.0 / 160, 1e-6);

  const std::vector<FaceDetection> kept = suppressFaceOverlaps({b, c, a}, 0.3f);
  ASSERT_EQ(kept.size(), 2u);
  // a absorbs b with weights 0.9 and 0.3; c stays on its own.
  EXPECT_FLOAT_EQ(kept[0].score, 0.9f);
  EXPECT_NEAR(kept[0].left, (0 * 0.9 + 2 * 0.3) / 1.2, 1e-5);
  EXPECT_NEAR(kept[0].right, (10 * 0.9 + 12 * 0.3) / 1.2, 1e-5);
  EXPECT_NEAR(kept[0].keypoints[kNoseTip][0], (0 * 0.9 + 2 * 0.3) / 1.2, 1e-5);
  EXPECT_FLOAT_EQ(kept[1].score, 0.6f);
  EXPECT_FLOAT_EQ(kept[1].left, 6);
}

TEST(FaceSuppression, OverlapExactlyAtTheThresholdStaysSeparate) {
  // IoU = 50 / 150 = 1/3.
  const FaceDetection a = box(0, 0, 10, 10, 0.9f);
  const FaceDetection b = box(5, 0, 15, 10, 0.8f);
  EXPECT_EQ(suppressFaceOverlaps({a, b}, static_cast<float>(faceIoU(a, b))).size(), 2u);
  EXPECT_EQ(suppressFaceOverlaps({a, b}, 0.3f).size(), 1u);
  EXPECT_TRUE(suppressFaceOverlaps({}, 0.3f).empty());
}

// --- same-face merge -----------------------------------------------------------

TEST(FaceMerge, OneBoxPerFace) {
  using B = RankedFaceBox;
  struct Case {
    const char* what;
    std::vector<B> boxes;  // left, top, right, bottom, score, confirmed
    std::vector<size_t> kept;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"apart", {{0, 0, 10, 10, 0.7f}, {20, 0, 30, 10, 0.6f}}, {0, 1}},
      // A face box inside a larger one of the same face (across tiles or
      // scales): the better score stays, whichever box it is.
      {"inside, the smaller scores better", {{0, 0, 20, 20, 0.6f}, {4, 4, 12, 12, 0.9f}}, {1}},
      {"inside, the larger scores better", {{0, 0, 20, 20, 0.9f}, {4, 4, 12, 12, 0.6f}}, {0}},
      // Confirmed by the mesh over a better score.
      {"inside, confirmed first", {{0, 0, 20, 20, 0.9f, false}, {4, 4, 12, 12, 0.6f, true}}, {1}},
      {"equal boxes and scores: the first", {{0, 0, 10, 10, 0.8f}, {0, 0, 10, 10, 0.8f}}, {0}},
      // Exactly 0.6 of the smaller box inside: the same face; just under: two.
      {"covered 0.6", {{0, 0, 10, 10, 0.9f}, {4, 0, 14, 10, 0.8f}}, {0}},
      {"covered 0.59", {{0, 0, 100, 100, 0.9f}, {41, 0, 141, 100, 0.8f}}, {0, 1}},
      // Covered by area of the smaller box, not by IoU (here 0.16).
      {"small box well inside, low IoU", {{0, 0, 50, 50, 0.7f}, {10, 10, 30, 30, 0.8f}}, {1}},
      // A box spanning two faces found on their own gives way to both, even
      // when it scores best.
      {"spanning two", {{0, 0, 40, 20, 0.95f}, {2, 2, 18, 18, 0.8f}, {22, 2, 38, 18, 0.7f}}, {1, 2}},
      {"spanning three",
       {{0, 0, 60, 20, 0.9f}, {1, 2, 19, 18, 0.8f}, {21, 2, 39, 18, 0.8f}, {41, 2, 59, 18, 0.8f}},
       {1, 2, 3}},
      // Spanning one face only (the other side is empty): the better of the two.
      {"spanning one only", {{0, 0, 40, 20, 0.95f}, {2, 2, 18, 18, 0.8f}}, {0}},
      // The two inner boxes are one face: the outer one spans one face.
      {"two boxes of one face inside", {{0, 0, 40, 40, 0.9f}, {2, 2, 22, 22, 0.8f}, {4, 4, 20, 20, 0.7f}}, {0}},
      // Two faces, one of them with a second box of its own: the span gives
      // way, the face's two boxes merge into its better one.
      {"spanning two, one of them twice",
       {{0, 0, 40, 20, 0.95f}, {2, 2, 18, 18, 0.8f}, {4, 4, 16, 16, 0.85f}, {22, 2, 38, 18, 0.7f}},
       {2, 3}},
      // A confirmed box gives way only to confirmed faces.
      {"confirmed span over unconfirmed boxes",
       {{0, 0, 40, 20, 0.7f, true}, {2, 2, 18, 18, 0.9f}, {22, 2, 38, 18, 0.9f}},
       {0}},
      {"unconfirmed span over confirmed boxes",
       {{0, 0, 40, 20, 0.9f}, {2, 2, 18, 18, 0.6f, true}, {22, 2, 38, 18, 0.6f, true}},
       {1, 2}},
      // A span that is itself inside a larger span: settled from the smallest
      // up, the inner span gives way first and the outer one still spans.
      {"nested spans",
       {{0, 0, 80, 40, 0.9f},
        {0, 0, 40, 20, 0.9f},
        {2, 2, 18, 18, 0.8f},
        {22, 2, 38, 18, 0.8f},
        {42, 22, 58, 38, 0.8f}},
       {2, 3, 4}},
      // Nested boxes of one face: the best of the chain.
      {"nested chain", {{0, 0, 40, 40, 0.7f}, {5, 5, 35, 35, 0.9f}, {10, 10, 30, 30, 0.8f}}, {1}},
      // A chain: each end shows the same face as the middle box, not as the
      // other end. The middle box scores best and takes both ends.
      {"chain, best in the middle", {{0, 0, 10, 10, 0.7f}, {3, 0, 13, 10, 0.9f}, {6, 0, 16, 10, 0.8f}}, {1}},
      // The best end stays, the middle goes with it, the far end is a face of its own.
      {"chain, best at an end", {{0, 0, 10, 10, 0.9f}, {3, 0, 13, 10, 0.8f}, {6, 0, 16, 10, 0.7f}}, {0, 2}},
      // Empty and touching boxes share no area.
      {"empty box", {{5, 5, 5, 5, 0.9f}, {0, 0, 10, 10, 0.8f}}, {0, 1}},
      {"touching", {{0, 0, 10, 10, 0.9f}, {10, 0, 20, 10, 0.8f}}, {0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mergeSameFaces(c.boxes), c.kept) << c.what;
  }
}

// --- windows -----------------------------------------------------------------

TEST(FaceWindows, LetterboxMapsTheInputBackToTheImage) {
  const FaceWindow w = letterboxWindow(640, 480);
  EXPECT_DOUBLE_EQ(w.left, 0);
  EXPECT_DOUBLE_EQ(w.top, -80);
  EXPECT_DOUBLE_EQ(w.side, 640);
  // Input centre -> image centre; input corner (0, 0) -> above the image.
  const FaceDetection mapped = mapFromWindow(box(96, 96, 192, 144, 0.7f), w, 192);
  EXPECT_FLOAT_EQ(mapped.left, 320);
  EXPECT_FLOAT_EQ(mapped.top, 240);
  EXPECT_FLOAT_EQ(mapped.right, 640);
  EXPECT_FLOAT_EQ(mapped.bottom, 400);
  EXPECT_FLOAT_EQ(mapped.keypoints[kMouth][0], 320);
  EXPECT_FLOAT_EQ(mapped.score, 0.7f);

  const FaceWindow tall = letterboxWindow(300, 600);
  EXPECT_DOUBLE_EQ(tall.left, -150);
  EXPECT_DOUBLE_EQ(tall.top, 0);
}

TEST(FaceWindows, TilesOverlapAndReachEveryEdge) {
  struct Case {
    int width, height;
    double side, overlap;
    std::vector<double> lefts, tops;
  };
  const Case cases[] = {
      {640, 480, 384, 96, {0, 256}, {0, 96}},
      {640, 480, 320, 160, {0, 160, 320}, {0, 160}},
      {1000, 100, 400, 100, {0, 300, 600}, {-150}},  // short axis: one centred tile
      {400, 400, 400, 100, {0}, {0}},                // exactly one tile
  };
  for (const Case& c : cases) {
    const std::vector<FaceWindow> tiles = tileWindows(c.width, c.height, c.side, c.overlap);
    ASSERT_EQ(tiles.size(), c.lefts.size() * c.tops.size()) << c.width << "x" << c.height;
    for (size_t i = 0; i < tiles.size(); ++i) {
      EXPECT_NEAR(tiles[i].left, c.lefts[i % c.lefts.size()], 1e-9);
      EXPECT_NEAR(tiles[i].top, c.tops[i / c.lefts.size()], 1e-9);
      EXPECT_DOUBLE_EQ(tiles[i].side, c.side);
    }
  }
}

TEST(FaceWindows, InnerEdgesMarkCutFaces) {
  // The right tile of a 640-wide image: its left edge (256) is inside the
  // image, its right edge is the image's.
  const FaceWindow tile{256, 0, 384};
  struct Case {
    FaceDetection d;
    bool cut;
  };
  const Case cases[] = {
      {box(300, 100, 340, 140, 1), false},
      {box(258, 100, 300, 140, 1), true},   // within 4 px of the inner left edge
      {box(600, 100, 640, 140, 1), false},  // at the image edge
      {box(300, 350, 340, 383, 1), true},   // within 4 px of the bottom edge (384 < 480)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(touchesInnerEdge(c.d, tile, 640, 480, 4), c.cut) << c.d.left << "," << c.d.top;
  }
}

}  // namespace
}  // namespace zentro
