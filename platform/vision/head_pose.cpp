#include "platform/vision/head_pose.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

namespace zentro {

namespace {

constexpr double kDegrees = 180 / 3.141592653589793;

// Mesh vertices the features read.
constexpr int kMeshNoseTip = 1, kRightCheek = 234, kLeftCheek = 454;
constexpr int kRightEyeOuter = 33, kRightEyeInner = 133, kLeftEyeInner = 362, kLeftEyeOuter = 263;

// The mapping's weights over 1 and the features, least absolute deviations
// over the photos of people 1-7 of Pointing'04 with |pan| >= 30 (people
// 8-15 held out; bench/calibration/figures-headpose.md).
constexpr std::array<double, 8> kProfileWeights = {36.5012,  0.4124,  -3.6840, -8.5105,
                                                   -36.3342, -5.0498, 30.7733, 1.1154};
// The fitted |yaw| where the mapping starts to take over, and where it has.
constexpr double kBlendFrom = 20, kBlendTo = 35;
// Pitch added where the mapping has taken over, in degrees (scaled by the
// blend): the mesh reads a turned head as looking down, the line of pitch
// against tilt lying 4.3-4.7 degrees lower at |pan| 60-90 than at 0-30 on
// Pointing'04 (people 1-7; 5.2 brings them level).
constexpr double kProfilePitchOffset = 5;

double blendWeight(double fittedYawDegrees) {
  return std::clamp((fittedYawDegrees - kBlendFrom) / (kBlendTo - kBlendFrom), 0.0, 1.0);
}

}  // namespace

std::optional<ProfileFeatures> profileFeatures(const Mat3& fitted, std::span<const Vec3> meshPoints,
                                               const FaceDetection& detection) {
  if (meshPoints.size() <= static_cast<size_t>(kLeftCheek)) return std::nullopt;
  const HeadAngles fit = headAngles(fitted);
  const double side = fit.yaw >= 0 ? 1 : -1;
  // Across the head: perpendicular to its up direction in the picture
  // (canonical +y through the rotation, y up), so that a rolled head is
  // measured in its own frame.
  double ux = fitted[0][1], uy = fitted[1][1];
  const double length = std::hypot(ux, uy);
  if (!(length > 1e-9)) return std::nullopt;
  ux /= length;
  uy /= length;
  // Image point (x right, y down) to its position across the head.
  auto across = [&](double x, double y) { return x * uy + y * ux; };
  auto mesh = [&](int i) {
    return side * across(meshPoints[static_cast<size_t>(i)][0], meshPoints[static_cast<size_t>(i)][1]);
  };
  auto keypoint = [&](FaceKeypoint k) {
    return across(detection.keypoints[static_cast<size_t>(k)][0], detection.keypoints[static_cast<size_t>(k)][1]);
  };
  const double rightEye = std::fabs(mesh(kRightEyeOuter) - mesh(kRightEyeInner));
  const double leftEye = std::fabs(mesh(kLeftEyeInner) - mesh(kLeftEyeOuter));
  const double nearEye = side > 0 ? rightEye : leftEye, farEye = side > 0 ? leftEye : rightEye;
  const double cheeks = std::fabs(mesh(kLeftCheek) - mesh(kRightCheek));
  const double boxWidth = static_cast<double>(detection.right) - detection.left;
  if (!(nearEye > 0) || !(cheeks > 0) || !(boxWidth > 0)) return std::nullopt;
  const double yaw = std::fabs(fit.yaw) * kDegrees;
  ProfileFeatures features;
  features[0] = yaw;
  features[1] = farEye / nearEye;
  features[2] = (mesh(kMeshNoseTip) - (mesh(kRightCheek) + mesh(kLeftCheek)) * 0.5) / cheeks;
  features[3] = (keypoint(kLeftEye) - keypoint(kRightEye)) / boxWidth;
  features[4] = (keypoint(kLeftEar) - keypoint(kRightEar)) / boxWidth;
  features[5] = side * (keypoint(kNoseTip) - (keypoint(kRightEar) + keypoint(kLeftEar)) * 0.5) / boxWidth;
  features[6] = std::max(yaw - 40, 0.0);
  return features;
}

double profileYawDegrees(const ProfileFeatures& features) {
  double mapped = kProfileWeights[0];
  for (size_t i = 0; i < features.size(); ++i) mapped += kProfileWeights[i + 1] * features[i];
  // The mesh reads a turned head as turned less, never more.
  mapped = std::clamp(mapped, features[0], 90.0);
  const double t = blendWeight(features[0]);
  return (1 - t) * features[0] + t * mapped;
}

std::optional<HeadAngles> estimateProfileHeadAngles(const CanonicalFace& canonical, std::span<const Vec3> meshPoints,
                                                    const FaceDetection& detection) {
  std::optional<Mat3> rotation = fitMeshRotation(canonical, meshPoints);
  if (!rotation) return std::nullopt;
  const HeadAngles fit = headAngles(*rotation);
  std::optional<ProfileFeatures> features = profileFeatures(*rotation, meshPoints, detection);
  if (!features || blendWeight((*features)[0]) == 0) return fit;
  const double yaw = profileYawDegrees(*features) / kDegrees;
  // The fitted forward direction's bearing in the picture (alpha, from the
  // turn's side towards up) stays; its angle from the camera axis becomes
  // the one that gives the mapped yaw: tan(yaw) = tan(theta) cos(alpha).
  const double fx = std::fabs((*rotation)[0][2]), fy = (*rotation)[1][2];
  const double alpha = std::atan2(fy, fx);
  const double theta = std::atan2(std::sin(yaw), std::cos(yaw) * std::cos(alpha));
  const double pitch = std::asin(std::clamp(std::sin(theta) * std::sin(alpha), -1.0, 1.0)) +
                       blendWeight((*features)[0]) * kProfilePitchOffset / kDegrees;
  return HeadAngles{fit.yaw >= 0 ? yaw : -yaw, pitch};
}

std::optional<Mat3> fitProjectedRotation(const CanonicalFace& canonical, std::span<const Vec3> meshPoints) {
  if (meshPoints.size() < canonical.vertices.size() || canonical.landmarks.empty()) return std::nullopt;
  double total = 0;
  Vec3 meanS{};
  double meanT[2] = {0, 0};
  for (const WeightedLandmark& l : canonical.landmarks) {
    const Vec3& s = canonical.vertices[l.id];
    const Vec3& p = meshPoints[l.id];
    total += l.weight;
    for (int a = 0; a < 3; ++a) meanS[a] += l.weight * s[a];
    meanT[0] += l.weight * p[0];
    meanT[1] -= l.weight * p[1];  // y up, as the canonical frame
  }
  if (!(total > 0)) return std::nullopt;
  for (double& m : meanS) m /= total;
  meanT[0] /= total;
  meanT[1] /= total;
  // M = (sum w t s^T)(sum w s s^T)^-1 over centred points.
  cv::Matx23d ts = cv::Matx23d::zeros();
  cv::Matx33d ss = cv::Matx33d::zeros();
  for (const WeightedLandmark& l : canonical.landmarks) {
    const Vec3& v = canonical.vertices[l.id];
    const Vec3& p = meshPoints[l.id];
    const double s[3] = {v[0] - meanS[0], v[1] - meanS[1], v[2] - meanS[2]};
    const double t[2] = {p[0] - meanT[0], -p[1] - meanT[1]};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) ss(r, c) += l.weight * s[r] * s[c];
      ts(0, r) += l.weight * t[0] * s[r];
      ts(1, r) += l.weight * t[1] * s[r];
    }
  }
  if (!(std::fabs(cv::determinant(ss)) > 1e-12)) return std::nullopt;
  const cv::Matx23d m = ts * ss.inv();
  // The nearest pair of orthonormal rows: with M^T = U S V^T, the rows of
  // V U^T.
  cv::Matx21d singular;
  cv::Matx32d u;
  cv::Matx22d vt;
  cv::SVD::compute(m.t(), singular, u, vt);
  if (!(singular(1) > 1e-9 * singular(0))) return std::nullopt;
  const cv::Matx23d rows = vt.t() * u.t();
  const cv::Vec3d r0(rows(0, 0), rows(0, 1), rows(0, 2)), r1(rows(1, 0), rows(1, 1), rows(1, 2));
  const cv::Vec3d r2 = r0.cross(r1);
  Mat3 rotation{};
  for (int c = 0; c < 3; ++c) {
    rotation[0][c] = r0[c];
    rotation[1][c] = r1[c];
    rotation[2][c] = r2[c];
  }
  return rotation;
}

}  // namespace zentro
