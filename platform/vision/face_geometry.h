// Head pose from a face mesh: the canonical face (read from the geometry
// metadata protobuf: 468 vertices in centimetres, x towards the subject's left,
// y up, z out of the face, plus weighted landmark ids), a weighted rigid fit
// (rotation, uniform scale, translation) of it onto a detected mesh, and yaw and
// pitch in radians read from the fitted rotation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zentro {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<std::array<double, 3>, 3>;  // row-major

struct WeightedLandmark {
  uint32_t id = 0;
  float weight = 0;
};

struct CanonicalFace {
  std::vector<Vec3> vertices;               // x, y, z of every vertex, in order
  std::vector<WeightedLandmark> landmarks;  // ids < vertices.size(), weights >= 0
};

struct CanonicalFaceResult {
  std::optional<CanonicalFace> face;
  std::string error;  // why parsing failed
};

// Parses the protobuf message: field 1 the canonical mesh (field 3 in it the
// vertex buffer, 5 floats a vertex: x, y, z, u, v; packed or not), field 2 the
// repeated weighted landmarks (1 id, 2 weight). Unknown fields are skipped;
// every length is checked against the buffer. Fails on a truncated or
// malformed message, a vertex buffer that is not a multiple of 5 floats, no
// vertices, an id out of range or a negative or non-finite weight.
CanonicalFaceResult parseCanonicalFace(std::span<const uint8_t> bytes);

struct RigidFit {
  Mat3 rotation{};  // proper rotation, det = +1
  double scale = 0;
  Vec3 translation{};
};

// Weighted least-squares similarity transform (Umeyama) with
// target ~ scale * rotation * source + translation. The three spans have the
// same length; weights >= 0 with a positive sum. No fit when the points are
// degenerate (all on one point) or the sizes disagree.
std::optional<RigidFit> fitRigid(std::span<const Vec3> source, std::span<const Vec3> target,
                                 std::span<const double> weights);

struct HeadAngles {
  double yaw = 0;    // radians; positive: the face turns towards +x
  double pitch = 0;  // radians; positive: the face tilts towards +y
};

// Angles of the face's forward direction f = rotation * (0, 0, 1) in a frame
// with x right, y up, z towards the viewer: yaw = atan2(fx, fz),
// pitch = atan2(fy, hypot(fx, fz)).
HeadAngles headAngles(const Mat3& rotation);

// The rotation whose forward direction has these angles and no roll:
// rotation about y by yaw after rotation about x by -pitch.
Mat3 rotationFromAngles(double yaw, double pitch);

// The rotation of the weighted rigid fit of the canonical landmarks onto a
// detected mesh (points as for estimateHeadAngles), in the canonical frame's
// axes; none when the mesh is too small or the fit fails.
std::optional<Mat3> fitMeshRotation(const CanonicalFace& canonical, std::span<const Vec3> meshPoints);

// Head angles of a detected mesh: points in image pixels (x right, y down,
// z away from the viewer, in the scale of x), one per canonical vertex. No
// angles when the mesh is too small or the fit fails.
std::optional<HeadAngles> estimateHeadAngles(const CanonicalFace& canonical, std::span<const Vec3> meshPoints);

}  // namespace zentro
