// Head angles out to a profile (platform/vision/head_pose.h) on the built-in
// canonical face turned to known angles and seen as a mesh and detector
// keypoints would see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/nn/models.h"
#include "platform/vision/face_detection.h"
#include "platform/vision/face_mesh.h"
#include "platform/vision/head_pose.h"

namespace zentro {
namespace {

constexpr double kDeg = 3.141592653589793 / 180;

const CanonicalFace& canonicalFace() {
  static const CanonicalFace face = *parseCanonicalFace(modelBytes(ModelFile::faceGeometryMetadata)).face;
  return face;
}

struct SeenFace {
  std::vector<Vec3> mesh;  // image pixels: x right, y down, z away
  FaceDetection detection;
};

// The canonical face turned by (yaw, pitch) and rolled in the picture by
// `roll`, 12 pixels a centimetre; the detector's keypoints on the mesh's eye
// centres, nose tip, mouth and cheek ends, its box around the mesh. With
// mirrored, the picture mirrored left to right (the detector's left and
// right keypoints trade places, as on a mirrored photo).
SeenFace seeFace(double yaw, double pitch, double roll = 0, bool mirrored = false) {
  const Mat3 r = rotationFromAngles(yaw, pitch);
  const double c = std::cos(roll), s = std::sin(roll);
  SeenFace seen;
  for (const Vec3& v : canonicalFace().vertices) {
    Vec3 p{};
    for (int i = 0; i < 3; ++i)
      p[static_cast<size_t>(i)] = r[static_cast<size_t>(i)][0] * v[0] + r[static_cast<size_t>(i)][1] * v[1] +
                                  r[static_cast<size_t>(i)][2] * v[2];
    const double x = p[0] * c - p[1] * s, y = p[0] * s + p[1] * c;
    seen.mesh.push_back({200 + 12 * (mirrored ? -x : x), 150 - 12 * y, -12 * p[2]});
  }
  if (mirrored) {
    // The mirrored picture's mesh: every vertex takes its mirror partner's place.
    const std::vector<int> partner = mirrorPartners(canonicalFace(), 1e-3);
    std::vector<Vec3> swapped(seen.mesh.size());
    for (size_t i = 0; i < partner.size(); ++i) swapped[static_cast<size_t>(partner[i])] = seen.mesh[i];
    seen.mesh = std::move(swapped);
  }
  auto mid = [&](int a, int b) {
    return std::array<float, 2>{
        static_cast<float>((seen.mesh[static_cast<size_t>(a)][0] + seen.mesh[static_cast<size_t>(b)][0]) / 2),
        static_cast<float>((seen.mesh[static_cast<size_t>(a)][1] + seen.mesh[static_cast<size_t>(b)][1]) / 2)};
  };
  FaceDetection& d = seen.detection;
  d.keypoints[kRightEye] = mid(33, 133);
  d.keypoints[kLeftEye] = mid(362, 263);
  d.keypoints[kNoseTip] = mid(1, 1);
  d.keypoints[kMouth] = mid(13, 14);
  d.keypoints[kRightEar] = mid(234, 234);
  d.keypoints[kLeftEar] = mid(454, 454);
  d.left = d.top = 1e9f;
  d.right = d.bottom = -1e9f;
  for (const Vec3& p : seen.mesh) {
    d.left = std::min(d.left, static_cast<float>(p[0]));
    d.right = std::max(d.right, static_cast<float>(p[0]));
    d.top = std::min(d.top, static_cast<float>(p[1]));
    d.bottom = std::max(d.bottom, static_cast<float>(p[1]));
  }
  d.score = 0.9f;
  return seen;
}

std::optional<HeadAngles> anglesOf(const SeenFace& seen) {
  return estimateProfileHeadAngles(canonicalFace(), seen.mesh, seen.detection);
}

TEST(HeadPose, NearFrontalHeadsKeepTheRigidFitExactly) {
  const double poses[][2] = {{0, 0}, {12, -8}, {-18, 20}, {5, 35}};
  for (const auto& pose : poses) {
    const SeenFace seen = seeFace(pose[0] * kDeg, pose[1] * kDeg);
    const std::optional<HeadAngles> fit = estimateHeadAngles(canonicalFace(), seen.mesh);
    const std::optional<HeadAngles> found = anglesOf(seen);
    ASSERT_TRUE(fit && found);
    EXPECT_EQ(found->yaw, fit->yaw) << pose[0];
    EXPECT_EQ(found->pitch, fit->pitch) << pose[0];
    EXPECT_NEAR(found->yaw / kDeg, pose[0], 1e-6);
  }
}

TEST(HeadPose, TurnedHeadsReadOutToAProfileWithTheirSideAndPitch) {
  // The mapping lifts the fitted yaw where the mesh model levels off; a
  // rigid face turned that far reads at least its yaw less a few degrees,
  // never past 90, and more turned as it turns.
  double previous = 0;
  for (double yaw : {40.0, 50.0, 60.0, 70.0, 80.0, 90.0}) {
    const std::optional<HeadAngles> found = anglesOf(seeFace(yaw * kDeg, 0));
    ASSERT_TRUE(found);
    EXPECT_GE(found->yaw / kDeg, yaw - 3) << yaw;
    EXPECT_LE(found->yaw / kDeg, 90 + 1e-9) << yaw;
    EXPECT_GE(found->yaw / kDeg, previous - 0.5) << yaw;
    previous = found->yaw / kDeg;
  }
  EXPECT_NEAR(anglesOf(seeFace(90 * kDeg, 0))->yaw / kDeg, 90, 3);
  EXPECT_NEAR(anglesOf(seeFace(80 * kDeg, 0))->yaw / kDeg, 80, 10);
  // The other side, a rolled head, and a strong pitch on a near profile:
  // the side and the turn stay, and so do the pitch's sign and size (no
  // collapse towards 0). The mapping is made for the mesh model's flattened
  // faces: a rigid face past 60 degrees may read up to a profile.
  struct Case {
    double yaw, pitch, roll;
  };
  for (const Case& c : {Case{-80, 0, 0}, Case{75, 30, 0}, Case{-75, -30, 0}, Case{85, 40, 0}, Case{70, 25, 15}}) {
    const std::optional<HeadAngles> found = anglesOf(seeFace(c.yaw * kDeg, c.pitch * kDeg, c.roll * kDeg));
    ASSERT_TRUE(found);
    EXPECT_GE(std::fabs(found->yaw / kDeg), std::fabs(c.yaw) - 3) << c.yaw << "," << c.pitch;
    EXPECT_EQ(found->yaw > 0, c.yaw > 0);
    if (c.roll == 0) {
      EXPECT_NEAR(found->pitch / kDeg, c.pitch, 8) << c.yaw << "," << c.pitch;
    }
  }
}

TEST(HeadPose, AMirroredPictureGivesTheMirroredAngles) {
  for (const double yaw : {30.0, 55.0, 80.0}) {
    const std::optional<HeadAngles> plain = anglesOf(seeFace(yaw * kDeg, 20 * kDeg));
    const std::optional<HeadAngles> mirrored = anglesOf(seeFace(yaw * kDeg, 20 * kDeg, 0, true));
    ASSERT_TRUE(plain && mirrored);
    // Keypoints are floats: equal to their rounding.
    EXPECT_NEAR(mirrored->yaw, -plain->yaw, 1e-6) << yaw;
    EXPECT_NEAR(mirrored->pitch, plain->pitch, 1e-6) << yaw;
  }
}

TEST(HeadPose, FeaturesNeedSpans) {
  SeenFace seen = seeFace(60 * kDeg, 0);
  const Mat3 r = *fitMeshRotation(canonicalFace(), seen.mesh);
  ASSERT_TRUE(profileFeatures(r, seen.mesh, seen.detection));
  seen.detection.right = seen.detection.left;  // an empty detector box
  EXPECT_FALSE(profileFeatures(r, seen.mesh, seen.detection));
  EXPECT_FALSE(profileFeatures(r, std::vector<Vec3>(10), seen.detection));
}

TEST(HeadPose, TheProjectedFitReadsTheTurnOfARigidFace) {
  for (const double yaw : {-60.0, 0.0, 45.0, 85.0}) {
    const SeenFace seen = seeFace(yaw * kDeg, 10 * kDeg);
    const std::optional<Mat3> r = fitProjectedRotation(canonicalFace(), seen.mesh);
    ASSERT_TRUE(r);
    EXPECT_NEAR(headAngles(*r).yaw / kDeg, yaw, 1e-6);
    EXPECT_NEAR(headAngles(*r).pitch / kDeg, 10, 1e-6);
  }
  EXPECT_FALSE(fitProjectedRotation(canonicalFace(), std::vector<Vec3>(468, Vec3{1, 2, 3})));
}

}  // namespace
}  // namespace zentro
