/*
 * Converts between image pixels and the turned square crop, and derives a face box and mirror
 * pairs from mesh vertices. A detection gives the crop; cropSamplingAffine() describes how to
 * sample the image for it, and mapFromCrop() takes points found in the crop back to the image.
 * Both must get the same crop and input size to agree.
 */
#include "platform/vision/face_mesh.h"

#include <algorithm>
#include <cmath>

namespace zentro {

FaceCrop faceCropFromDetection(const FaceDetection& detection, double scale) {
  FaceCrop crop;
  crop.centerX = (static_cast<double>(detection.left) + detection.right) * 0.5;
  crop.centerY = (static_cast<double>(detection.top) + detection.bottom) * 0.5;
  crop.side = scale * std::max(static_cast<double>(detection.right) - detection.left,
                               static_cast<double>(detection.bottom) - detection.top);
  const auto& right = detection.keypoints[kRightEye];
  const auto& left = detection.keypoints[kLeftEye];
  // Level eyes give 0; a left eye 50 pixels right of and 50 below the right eye gives a quarter of
  // pi.
  crop.rotation = std::atan2(static_cast<double>(left[1]) - right[1], static_cast<double>(left[0]) - right[0]);
  return crop;
}

FaceBox meshFaceBox(const FaceMesh& mesh) {
  // Upper edge of both eyebrows.
  static constexpr int kBrowTop[] = {70, 63, 105, 66, 107, 336, 296, 334, 293, 300};
  // Inverted limits, so the first point replaces them. The brow indices reach 336, so the mesh
  // needs at least 337 points.
  FaceBox box{1e300, 1e300, -1e300, -1e300};
  for (const Vec3& p : mesh.points) {
    box.left = std::min(box.left, p[0]);
    box.right = std::max(box.right, p[0]);
    box.bottom = std::max(box.bottom, p[1]);
  }
  for (int i : kBrowTop) box.top = std::min(box.top, mesh.points[static_cast<size_t>(i)][1]);
  return box;
}

std::vector<int> mirrorPartners(const CanonicalFace& face, double tolerance) {
  const std::vector<Vec3>& v = face.vertices;
  std::vector<int> partner(v.size(), -1);
  // Squared distances: the three-argument hypot made this search a
  // millisecond of every start.
  for (size_t i = 0; i < v.size(); ++i) {
    double best = tolerance * tolerance;
    for (size_t j = 0; j < v.size(); ++j) {
      // The x values are added because mirror partners have opposite x; a vertex on the midline
      // can be its own partner.
      const double dx = v[j][0] + v[i][0], dy = v[j][1] - v[i][1], dz = v[j][2] - v[i][2];
      const double d = dx * dx + dy * dy + dz * dz;
      if (d <= best) {
        best = d;
        partner[i] = static_cast<int>(j);
      }
    }
    if (partner[i] < 0) return {};
  }
  for (size_t i = 0; i < v.size(); ++i) {
    // Pairs must be mutual: two vertices sharing one partner void the whole result.
    if (partner[static_cast<size_t>(partner[i])] != static_cast<int>(i)) return {};
  }
  return partner;
}

Vec3 mapFromCrop(const FaceCrop& crop, int inputSize, const Vec3& point) {
  // Image pixels per input pixel: side 384 over input 192 gives 2, and input point (96, 96) lands
  // on the crop's centre.
  const double unit = crop.side / inputSize;
  const double u = point[0] * unit - crop.side * 0.5;
  const double v = point[1] * unit - crop.side * 0.5;
  const double c = std::cos(crop.rotation), s = std::sin(crop.rotation);
  return {crop.centerX + u * c - v * s, crop.centerY + u * s + v * c, point[2] * unit};
}

std::array<double, 6> cropSamplingAffine(const FaceCrop& crop, int inputSize) {
  // Pixel index i of the crop has its centre at i + 0.5 in continuous
  // coordinates; image pixel index j sits at j + 0.5 likewise.
  const double unit = crop.side / inputSize;
  const double c = std::cos(crop.rotation), s = std::sin(crop.rotation);
  const double u0 = 0.5 * unit - crop.side * 0.5;  // crop pixel 0's offset from the centre
  return {unit * c, -unit * s, crop.centerX + u0 * c - u0 * s - 0.5,
          unit * s, unit * c,  crop.centerY + u0 * s + u0 * c - 0.5};
}

}  // namespace zentro
