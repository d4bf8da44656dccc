// Face mesh crop geometry without the network (platform/vision/face_mesh.h):
// the crop from a detection, the sampling affine, mirror partners and the mesh
// box, on small synthetic inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "tests/support/face_fixtures.h"
#include "platform/vision/face_detection.h"
#include "platform/vision/face_geometry.h"
#include "platform/vision/face_mesh.h"

namespace zentro {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180;

using test::box;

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

}  // namespace
}  // namespace zentro
