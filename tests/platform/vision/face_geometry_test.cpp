// Face geometry (platform/vision/face_geometry.h): the geometry protobuf
// (synthetic messages and cuts of the built-in file) and the rigid fit with
// its angles, on small synthetic inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "platform/nn/models.h"
#include "platform/vision/face_geometry.h"

namespace zentro {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180;

// --- geometry protobuf -------------------------------------------------------

struct Proto {
  std::vector<uint8_t> bytes;
  Proto& varint(uint64_t v) {
    do {
      bytes.push_back(static_cast<uint8_t>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
      v >>= 7;
    } while (v);
    return *this;
  }
  Proto& key(int field, int wireType) {
    return varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wireType));
  }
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
  Proto landmarkZero;                                         // id 0 is the default and left out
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
  for (size_t cut : {static_cast<size_t>(1), static_cast<size_t>(5), good.bytes.size() - 1}) {
    cases.push_back({"truncated", std::vector<uint8_t>(good.bytes.begin(), good.bytes.begin() + cut)});
  }
  cases.push_back({"empty", {}});
  Proto sixFloats;
  for (int i = 0; i < 6; ++i) sixFloats.key(3, 5).f32(1);
  cases.push_back({"not whole vertices", Proto{}.message(1, sixFloats).bytes});
  cases.push_back(
      {"id out of range", Proto{}.message(1, twoVertexMesh()).message(2, Proto{}.key(1, 0).varint(2)).bytes});
  cases.push_back({"negative weight", Proto{}.message(1, twoVertexMesh()).message(2, Proto{}.key(2, 5).f32(-1)).bytes});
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
  return {r[0][0] * v[0] + r[0][1] * v[1] + r[0][2] * v[2], r[1][0] * v[0] + r[1][1] * v[1] + r[1][2] * v[2],
          r[2][0] * v[0] + r[2][1] * v[1] + r[2][2] * v[2]};
}

// A small face-like cloud: x towards the subject's left, y up, z out.
CanonicalFace syntheticFace() {
  CanonicalFace face;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> spread(-6, 6);
  for (int i = 0; i < 40; ++i) face.vertices.push_back({spread(random), spread(random) * 1.3, spread(random) * 0.5});
  for (uint32_t i = 0; i < 40; i += 3) face.landmarks.push_back({i, 0.1f + 0.02f * static_cast<float>(i % 5)});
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
  EXPECT_FALSE(fitRigid(one, one, weights));                   // a single point
  EXPECT_FALSE(fitRigid(one, std::vector<Vec3>(4), weights));  // sizes disagree
  EXPECT_FALSE(fitRigid({}, {}, {}));                          // nothing
  const CanonicalFace face = syntheticFace();
  EXPECT_FALSE(fitRigid(face.vertices, face.vertices, std::vector<double>(face.vertices.size(), 0.0)));
  EXPECT_FALSE(estimateHeadAngles(face, std::vector<Vec3>(3)));  // too few points
}

}  // namespace
}  // namespace zentro
