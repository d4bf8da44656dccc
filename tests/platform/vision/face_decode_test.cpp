// The face pipeline's decoding without the networks: anchors, detector output
// decoding, weighted suppression, windows and tiles, the crop geometry, the
// geometry protobuf (synthetic messages and cuts of the built-in file) and the
// rigid fit, on small synthetic inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "platform/vision/face_detection.h"
#include "platform/vision/face_geometry.h"
#include "platform/vision/face_mesh.h"
#include "platform/nn/models.h"

namespace zentro {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180;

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
      {&s, 0, 0.5f / 16, 0.5f / 16},          // first cell of the 16x16 map, first anchor
      {&s, 1, 0.5f / 16, 0.5f / 16},          // its second anchor
      {&s, 2, 1.5f / 16, 0.5f / 16},          // next cell along x
      {&s, 2 * 16, 0.5f / 16, 1.5f / 16},     // next row
      {&s, 511, 15.5f / 16, 15.5f / 16},      // last anchor of the 16x16 map
      {&s, 512, 0.5f / 8, 0.5f / 8},          // the 8x8 map starts, 6 anchors a cell
      {&s, 517, 0.5f / 8, 0.5f / 8},
      {&s, 518, 1.5f / 8, 0.5f / 8},
      {&s, 895, 7.5f / 8, 7.5f / 8},
      {&f, 0, 0.5f / 48, 0.5f / 48},
      {&f, 2 * 48 + 3, 3.5f / 48, 2.5f / 48},
      {&f, 2303, 47.5f / 48, 47.5f / 48},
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

FaceDetection box(float left, float top, float right, float bottom, float score) {
  FaceDetection d;
  d.left = left;
  d.top = top;
  d.right = right;
  d.bottom = bottom;
  d.score = score;
  for (auto& k : d.keypoints) k = {left, top};
  return d;
}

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
  EXPECT_EQ(suppressFaceOverlaps({a, b}, float(faceIoU(a, b))).size(), 2u);
  EXPECT_EQ(suppressFaceOverlaps({a, b}, 0.3f).size(), 1u);
  EXPECT_TRUE(suppressFaceOverlaps({}, 0.3f).empty());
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

// --- crop geometry -----------------------------------------------------------

TEST(FaceCropGeometry, CropFollowsTheEyeLine) {
  FaceDetection d = box(100, 200, 140, 260, 0.9f);
  d.keypoints[kRightEye] = {110, 220};
  d.keypoints[kLeftEye] = {130, 240};  // falls to the right by 45 degrees
  const FaceCrop crop = faceCropFromDetection(d, 1.5);
  EXPECT_DOUBLE_EQ(crop.centerX, 120);
  EXPECT_DOUBLE_EQ(crop.centerY, 230);
  EXPECT_DOUBLE_EQ(crop.side, 90);
  EXPECT_NEAR(crop.rotation, 45 * kDeg, 1e-12);

  // The crop centre maps to the box centre; a step along the crop's x axis
  // goes down the eye line; z scales with the crop.
  const Vec3 centre = mapFromCrop(crop, 192, {96, 96, 10});
  EXPECT_NEAR(centre[0], 120, 1e-9);
  EXPECT_NEAR(centre[1], 230, 1e-9);
  EXPECT_NEAR(centre[2], 10 * 90.0 / 192, 1e-9);
  const Vec3 along = mapFromCrop(crop, 192, {96 + 192 / 90.0 * std::sqrt(2.0), 96, 0});
  EXPECT_NEAR(along[0], 121, 1e-9);
  EXPECT_NEAR(along[1], 231, 1e-9);
}

TEST(FaceCropGeometry, SamplingAffineAgreesWithThePointMapping) {
  const FaceCrop crop{50.5, 80.25, 64, 0.3};
  const std::array<double, 6> a = cropSamplingAffine(crop, 192);
  for (int px : {0, 17, 191}) {
    for (int py : {0, 100, 191}) {
      // Pixel index p samples the crop at continuous p + 0.5, and image pixel
      // index j stands at continuous j + 0.5.
      const Vec3 expected = mapFromCrop(crop, 192, {px + 0.5, py + 0.5, 0});
      EXPECT_NEAR(a[0] * px + a[1] * py + a[2], expected[0] - 0.5, 1e-9);
      EXPECT_NEAR(a[3] * px + a[4] * py + a[5], expected[1] - 0.5, 1e-9);
    }
  }
}

TEST(FaceCropGeometry, MirrorPartnersOfASymmetricFace) {
  CanonicalFace face;
  face.vertices = {{0, 1, 2}, {-3, 0, 1}, {3, 0, 1}, {-1, -2, 0}, {1, -2, 0}};
  EXPECT_EQ(mirrorPartners(face, 1e-6), (std::vector<int>{0, 2, 1, 4, 3}));
  face.vertices[4][2] = 0.5;  // no partner for vertex 3 any more
  EXPECT_TRUE(mirrorPartners(face, 1e-6).empty());
}

TEST(FaceCropGeometry, MeshBoxSpansBrowsToChin) {
  FaceMesh mesh;
  mesh.points.assign(kFaceMeshPointCount, Vec3{50, 50, 0});
  mesh.points[10] = {50, 5, 0};    // forehead: above the brows, not in the box
  mesh.points[105] = {40, 20, 0};  // a brow point
  mesh.points[334] = {60, 22, 0};
  mesh.points[152] = {50, 95, 0};  // chin
  mesh.points[234] = {12, 50, 0};  // cheeks
  mesh.points[454] = {88, 50, 0};
  const FaceBox b = meshFaceBox(mesh);
  EXPECT_DOUBLE_EQ(b.left, 12);
  EXPECT_DOUBLE_EQ(b.right, 88);
  EXPECT_DOUBLE_EQ(b.top, 20);
  EXPECT_DOUBLE_EQ(b.bottom, 95);
}

// --- geometry protobuf -------------------------------------------------------

struct Proto {
  std::vector<uint8_t> bytes;
  Proto& varint(uint64_t v) {
    do {
      bytes.push_back(uint8_t((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
      v >>= 7;
    } while (v);
    return *this;
  }
  Proto& key(int field, int wireType) { return varint(uint64_t(field) << 3 | uint64_t(wireType)); }
  Proto& f32(float f) {
    uint8_t b[4];
    std::memcpy(b, &f, 4);
    bytes.insert(bytes.end(), b, b + 4);
    return *this;
  }
  Proto& message(int field, const Proto& inner) {
    key(field, 2).varint(inner.bytes.size());
    bytes.insert(bytes.end(), inner.bytes.begin(), inner.bytes.end());
    return *this;
  }
};

// Two vertices: the first packed, the second as single floats.
Proto twoVertexMesh() {
  Proto packed;
  for (float f : {1.f, 2.f, 3.f, 0.5f, 0.5f}) packed.f32(f);
  Proto mesh;
  mesh.key(1, 0).varint(0);  // vertex type
  mesh.key(3, 2).varint(packed.bytes.size());
  mesh.bytes.insert(mesh.bytes.end(), packed.bytes.begin(), packed.bytes.end());
  for (float f : {-1.f, 2.f, 3.f, 0.f, 1.f}) mesh.key(3, 5).f32(f);
  mesh.key(4, 0).varint(7);  // index buffer: skipped
  return mesh;
}

TEST(FaceGeometryProto, ReadsVerticesAndWeightsSkippingUnknownFields) {
  Proto landmarkOne;
  landmarkOne.key(1, 0).varint(1).key(2, 5).f32(0.25f);
  Proto landmarkZero;  // id 0 is the default and left out
  landmarkZero.key(2, 5).f32(0.75f).key(9, 1).f32(0).f32(0);  // unknown 64-bit field
  Proto message;
  message.key(3, 0).varint(300);  // input source, unknown here
  message.message(1, twoVertexMesh()).message(2, landmarkOne).message(2, landmarkZero);
  message.message(7, Proto{}.key(1, 0).varint(5));  // unknown sub-message

  const CanonicalFaceResult parsed = parseCanonicalFace(message.bytes);
  ASSERT_TRUE(parsed.face) << parsed.error;
  ASSERT_EQ(parsed.face->vertices.size(), 2u);
  EXPECT_EQ(parsed.face->vertices[0], (Vec3{1, 2, 3}));
  EXPECT_EQ(parsed.face->vertices[1], (Vec3{-1, 2, 3}));
  ASSERT_EQ(parsed.face->landmarks.size(), 2u);
  EXPECT_EQ(parsed.face->landmarks[0].id, 1u);
  EXPECT_FLOAT_EQ(parsed.face->landmarks[0].weight, 0.25f);
  EXPECT_EQ(parsed.face->landmarks[1].id, 0u);
  EXPECT_FLOAT_EQ(parsed.face->landmarks[1].weight, 0.75f);
}

TEST(FaceGeometryProto, RejectsBrokenMessages) {
  const Proto good = Proto{}.message(1, twoVertexMesh());
  ASSERT_TRUE(parseCanonicalFace(good.bytes).face);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  for (size_t cut : {size_t(1), size_t(5), good.bytes.size() - 1}) {
    cases.push_back({"truncated", std::vector<uint8_t>(good.bytes.begin(), good.bytes.begin() + cut)});
  }
  cases.push_back({"empty", {}});
  Proto sixFloats;
  for (int i = 0; i < 6; ++i) sixFloats.key(3, 5).f32(1);
  cases.push_back({"not whole vertices", Proto{}.message(1, sixFloats).bytes});
  cases.push_back({"id out of range",
                   Proto{}.message(1, twoVertexMesh()).message(2, Proto{}.key(1, 0).varint(2)).bytes});
  cases.push_back({"negative weight",
                   Proto{}.message(1, twoVertexMesh()).message(2, Proto{}.key(2, 5).f32(-1)).bytes});
  cases.push_back({"length past the end", Proto{}.key(1, 2).varint(1000).bytes});
  cases.push_back({"endless varint", std::vector<uint8_t>(12, 0xff)});
  cases.push_back({"group wire type", Proto{}.key(5, 3).bytes});
  for (const Case& c : cases) {
    const CanonicalFaceResult parsed = parseCanonicalFace(c.bytes);
    EXPECT_FALSE(parsed.face) << c.what;
    EXPECT_FALSE(parsed.error.empty()) << c.what;
  }
}

TEST(FaceGeometryProto, TheBuiltInFileAndEveryCutOfIt) {
  const std::span<const uint8_t> bytes = modelBytes(ModelFile::faceGeometryMetadata);
  const CanonicalFaceResult whole = parseCanonicalFace(bytes);
  ASSERT_TRUE(whole.face) << whole.error;
  EXPECT_EQ(whole.face->vertices.size(), 468u);
  EXPECT_EQ(whole.face->landmarks.size(), 33u);
  // The file is the mesh, 33 landmark entries and a 2-byte trailing field. A
  // cut inside a field is an error; a cut between fields parses with the
  // landmarks read so far.
  std::vector<size_t> landmarksAtCuts;
  for (size_t length = 0; length < bytes.size(); ++length) {
    const CanonicalFaceResult cut = parseCanonicalFace(bytes.first(length));
    if (cut.face) {
      EXPECT_EQ(cut.face->vertices.size(), 468u);
      landmarksAtCuts.push_back(cut.face->landmarks.size());
    } else {
      EXPECT_FALSE(cut.error.empty());
    }
  }
  ASSERT_EQ(landmarksAtCuts.size(), 34u);
  for (size_t i = 0; i < landmarksAtCuts.size(); ++i) EXPECT_EQ(landmarksAtCuts[i], i);
}

// --- rigid fit and angles ----------------------------------------------------

Vec3 apply(const Mat3& r, const Vec3& v) {
  return {r[0][0] * v[0] + r[0][1] * v[1] + r[0][2] * v[2],
          r[1][0] * v[0] + r[1][1] * v[1] + r[1][2] * v[2],
          r[2][0] * v[0] + r[2][1] * v[1] + r[2][2] * v[2]};
}

// A small face-like cloud: x towards the subject's left, y up, z out.
CanonicalFace syntheticFace() {
  CanonicalFace face;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> spread(-6, 6);
  for (int i = 0; i < 40; ++i) face.vertices.push_back({spread(random), spread(random) * 1.3, spread(random) * 0.5});
  for (uint32_t i = 0; i < 40; i += 3) face.landmarks.push_back({i, 0.1f + 0.02f * float(i % 5)});
  return face;
}

// The face turned by (yaw, pitch), scaled and moved, seen as image points:
// x right, y down, z away from the viewer.
std::vector<Vec3> imageOfFace(const CanonicalFace& face, double yaw, double pitch) {
  const Mat3 r = rotationFromAngles(yaw, pitch);
  std::vector<Vec3> points;
  for (const Vec3& v : face.vertices) {
    const Vec3 p = apply(r, v);
    points.push_back({300 + 12.5 * p[0], 200 - 12.5 * p[1], -12.5 * p[2] + 40});
  }
  return points;
}

TEST(FaceGeometryFit, RecoversKnownAnglesAndTheirSigns) {
  const CanonicalFace face = syntheticFace();
  const double angles[][2] = {{0, 0}, {35, 0}, {-35, 0}, {0, 20}, {0, -20}, {50, -15}, {-70, 30}};
  for (const auto& a : angles) {
    const std::vector<Vec3> image = imageOfFace(face, a[0] * kDeg, a[1] * kDeg);
    const std::optional<HeadAngles> found = estimateHeadAngles(face, image);
    ASSERT_TRUE(found);
    EXPECT_NEAR(found->yaw / kDeg, a[0], 1e-6) << a[0] << "," << a[1];
    EXPECT_NEAR(found->pitch / kDeg, a[1], 1e-6) << a[0] << "," << a[1];
  }
  // A positive yaw turns the face's front (+z) towards the image's right edge.
  CanonicalFace nose;
  nose.vertices = {{0, 0, 10}, {0, 0, 0}};
  const std::vector<Vec3> noseImage = imageOfFace(nose, 30 * kDeg, 0);
  EXPECT_GT(noseImage[0][0], noseImage[1][0]);
  const std::vector<Vec3> raised = imageOfFace(nose, 0, 20 * kDeg);
  EXPECT_LT(raised[0][1], raised[1][1]);  // tilted up: the nose tip is higher in the image
}

TEST(FaceGeometryFit, ScaleTranslationAndWeightsAreFitted) {
  const CanonicalFace face = syntheticFace();
  std::vector<Vec3> target;
  const Mat3 r = rotationFromAngles(0.4, -0.2);
  for (const Vec3& v : face.vertices) {
    const Vec3 p = apply(r, v);
    target.push_back({2.5 * p[0] + 1, 2.5 * p[1] - 2, 2.5 * p[2] + 3});
  }
  std::vector<double> weights(face.vertices.size(), 1.0);
  // A wild outlier with no weight changes nothing.
  target[5] = {1000, -1000, 1000};
  weights[5] = 0;
  const std::optional<RigidFit> fit = fitRigid(face.vertices, target, weights);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->scale, 2.5, 1e-9);
  EXPECT_NEAR(fit->translation[0], 1, 1e-9);
  EXPECT_NEAR(fit->translation[1], -2, 1e-9);
  EXPECT_NEAR(fit->translation[2], 3, 1e-9);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(fit->rotation[i][j], r[i][j], 1e-9);
  }
}

TEST(FaceGeometryFit, MirroredPointsStillGiveAProperRotation) {
  const CanonicalFace face = syntheticFace();
  std::vector<Vec3> mirrored;
  for (const Vec3& v : face.vertices) mirrored.push_back({-v[0], v[1], v[2]});
  const std::vector<double> weights(face.vertices.size(), 1.0);
  const std::optional<RigidFit> fit = fitRigid(face.vertices, mirrored, weights);
  ASSERT_TRUE(fit);
  const Mat3& m = fit->rotation;
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  EXPECT_NEAR(det, 1, 1e-9);
}

TEST(FaceGeometryFit, DegenerateInputsGiveNoFit) {
  const std::vector<Vec3> one(5, Vec3{1, 2, 3});
  const std::vector<double> weights(5, 1.0);
  EXPECT_FALSE(fitRigid(one, one, weights));                                  // a single point
  EXPECT_FALSE(fitRigid(one, std::vector<Vec3>(4), weights));                 // sizes disagree
  EXPECT_FALSE(fitRigid({}, {}, {}));                                         // nothing
  const CanonicalFace face = syntheticFace();
  EXPECT_FALSE(fitRigid(face.vertices, face.vertices, std::vector<double>(face.vertices.size(), 0.0)));
  EXPECT_FALSE(estimateHeadAngles(face, std::vector<Vec3>(3)));               // too few points
}

}  // namespace
}  // namespace zentro
