/*
 * Turns a serialized canonical face and a detected mesh into a head rotation with its yaw and
 * pitch. Parsing first collects raw floats and landmarks, and checks ids and weights once the
 * whole message has been read, so the fitting code can index vertices by landmark id without
 * checking again. The pose path picks the landmark points from both meshes, fits one set onto the
 * other, keeps only the rotation and reads the angles from its forward axis. The parser reports
 * failure as an error string, the fit as an empty optional.
 */
#include "platform/vision/face_geometry.h"

#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>

namespace zentro {

namespace {

// A bounds-checked reader of protobuf wire format over one message's bytes.
struct WireReader {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  // Sticky: no method clears it, and atEnd() then returns true, so a parse loop stops after a bad
  // read and must test this flag to tell failure from a normal end.
  bool failed = false;

  bool atEnd() const { return failed || pos >= bytes.size(); }

  // Gathers seven bits a byte, lowest group first, up to a byte without the high bit: 0xAC 0x02
  // gives 44 + (2 << 7) = 300. Running out of bytes, or ten bytes that all have the high bit set,
  // fails and returns 0.
  uint64_t varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= bytes.size()) break;
      const uint8_t byte = bytes[pos++];
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
    failed = true;
    return 0;
  }

  float fixed32() {
    // pos never passes bytes.size(), so this unsigned subtraction cannot wrap; a new read method
    // has to keep that true.
    if (bytes.size() - pos < 4) {
      failed = true;
      return 0;
    }
    float value;
    std::memcpy(&value, bytes.data() + pos, 4);  // little-endian, as the wire format
    pos += 4;
    return value;
  }

  // The result is a view into the same bytes, so nested messages are read in place and the input
  // must outlive it.
  std::span<const uint8_t> lengthDelimited() {
    const uint64_t length = varint();
    // Comparing with the bytes left, rather than pos + length with the size, keeps a huge length
    // from overflowing the sum.
    if (failed || length > bytes.size() - pos) {
      failed = true;
      return {};
    }
    std::span<const uint8_t> part = bytes.subspan(pos, static_cast<size_t>(length));
    pos += static_cast<size_t>(length);
    return part;
  }

  // Has to consume exactly one value, since the next read takes whatever follows as a key.
  void skip(int wireType) {
    switch (wireType) {
      case 0: varint(); break;
      case 1:
        if (bytes.size() - pos < 8) failed = true;
        else pos += 8;
        break;
      case 2: lengthDelimited(); break;
      case 5: fixed32(); break;
      default: failed = true;  // groups (3, 4) and unknown types
    }
  }
};

// Appends the floats of a repeated float field, packed (wire type 2) or one
// value (wire type 5).
bool readFloats(WireReader& reader, int wireType, std::vector<float>& out) {
  if (wireType == 5) {
    out.push_back(reader.fixed32());
    return !reader.failed;
  }
  if (wireType != 2) return false;
  std::span<const uint8_t> packed = reader.lengthDelimited();
  if (reader.failed || packed.size() % 4 != 0) return false;
  for (size_t i = 0; i < packed.size(); i += 4) {
    float value;
    std::memcpy(&value, packed.data() + i, 4);
    out.push_back(value);
  }
  return true;
}

bool readMesh(std::span<const uint8_t> bytes, std::vector<float>& vertexBuffer) {
  WireReader reader{bytes};
  while (!reader.atEnd()) {
    const uint64_t key = reader.varint();
    if (reader.failed) return false;
    // The low three bits are the wire type, the rest the field number: key 26 (0x1A) is field 3,
    // type 2.
    const int field = static_cast<int>(key >> 3), wireType = static_cast<int>(key & 7);
    if (field == 3) {
      // Floats are appended, so packed runs and single values may be mixed; another wire type for
      // this field rejects the mesh instead of being skipped.
      if (!readFloats(reader, wireType, vertexBuffer)) return false;
    } else {
      reader.skip(wireType);
    }
  }
  return !reader.failed;
}

bool readLandmark(std::span<const uint8_t> bytes, WeightedLandmark& landmark) {
  WireReader reader{bytes};
  while (!reader.atEnd()) {
    const uint64_t key = reader.varint();
    if (reader.failed) return false;
    const int field = static_cast<int>(key >> 3), wireType = static_cast<int>(key & 7);
    if (field == 1 && wireType == 0) {
      const uint64_t id = reader.varint();
      // Without this check the cast would turn 2^32 into id 0, a plausible vertex. A failed varint
      // also gives 0 here, but it ends the loop and the final return reports it.
      if (id > UINT32_MAX) return false;
      landmark.id = static_cast<uint32_t>(id);
    } else if (field == 2 && wireType == 5) {
      landmark.weight = reader.fixed32();
    } else {
      reader.skip(wireType);
    }
  }
  return !reader.failed;
}

CanonicalFaceResult parseFailure(std::string message) {
  CanonicalFaceResult result;
  result.error = std::move(message);
  return result;
}

}  // namespace

CanonicalFaceResult parseCanonicalFace(std::span<const uint8_t> bytes) {
  std::vector<float> vertexBuffer;
  std::vector<WeightedLandmark> landmarks;
  WireReader reader{bytes};
  while (!reader.atEnd()) {
    const uint64_t key = reader.varint();
    if (reader.failed) break;
    const int field = static_cast<int>(key >> 3), wireType = static_cast<int>(key & 7);
    if (field == 1 && wireType == 2) {
      std::span<const uint8_t> mesh = reader.lengthDelimited();
      if (reader.failed || !readMesh(mesh, vertexBuffer)) return parseFailure("malformed canonical mesh");
    } else if (field == 2 && wireType == 2) {
      std::span<const uint8_t> entry = reader.lengthDelimited();
      WeightedLandmark landmark;
      if (reader.failed || !readLandmark(entry, landmark)) return parseFailure("malformed landmark weight");
      landmarks.push_back(landmark);
    } else {
      reader.skip(wireType);
    }
  }
  if (reader.failed) return parseFailure("truncated or malformed message");
  if (vertexBuffer.empty() || vertexBuffer.size() % 5 != 0) {
    return parseFailure("vertex buffer is not a whole number of 5-float vertices");
  }
  CanonicalFace face;
  for (size_t i = 0; i < vertexBuffer.size(); i += 5) {
    face.vertices.push_back({vertexBuffer[i], vertexBuffer[i + 1], vertexBuffer[i + 2]});
  }
  // Ids can be checked only now, because landmarks may come before the mesh in the message.
  for (const WeightedLandmark& landmark : landmarks) {
    if (landmark.id >= face.vertices.size()) return parseFailure("landmark id out of range");
    // The negated comparison also catches NaN, for which >= is false.
    if (!(landmark.weight >= 0) || !std::isfinite(landmark.weight)) return parseFailure("bad landmark weight");
  }
  face.landmarks = std::move(landmarks);
  return {std::move(face), {}};
}

std::optional<RigidFit> fitRigid(std::span<const Vec3> source, std::span<const Vec3> target,
                                 std::span<const double> weights) {
  const size_t n = source.size();
  if (n == 0 || target.size() != n || weights.size() != n) return std::nullopt;
  double total = 0;
  for (double w : weights) {
    if (!(w >= 0)) return std::nullopt;
    total += w;
  }
  if (!(total > 0)) return std::nullopt;

  Vec3 meanS{}, meanT{};
  for (size_t i = 0; i < n; ++i) {
    for (int a = 0; a < 3; ++a) {
      meanS[a] += weights[i] * source[i][a] / total;
      meanT[a] += weights[i] * target[i][a] / total;
    }
  }
  // Weighted cross-covariance target x source and the source's variance.
  cv::Matx33d cov = cv::Matx33d::zeros();
  double varianceS = 0;
  for (size_t i = 0; i < n; ++i) {
    // Covariance and variance use the same normalised weights, so multiplying all weights by a
    // constant leaves the fit unchanged.
    const double w = weights[i] / total;
    Vec3 s, t;
    for (int a = 0; a < 3; ++a) {
      s[a] = source[i][a] - meanS[a];
      t[a] = target[i][a] - meanT[a];
    }
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) cov(r, c) += w * t[r] * s[c];
    }
    varianceS += w * (s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
  }
  // Coincident source points leave no direction to align, and varianceS is the divisor of the
  // scale below.
  if (!(varianceS > 1e-12)) return std::nullopt;

  cv::Matx31d singular;
  cv::Matx33d u, vt;
  cv::SVD::compute(cov, singular, u, vt);
  // Reflections are not rigid: flip the weakest axis when the best orthogonal
  // map would mirror.
  const double sign = cv::determinant(u) * cv::determinant(vt) < 0 ? -1.0 : 1.0;
  const cv::Matx33d d(1, 0, 0, 0, 1, 0, 0, 0, sign);
  const cv::Matx33d rotation = u * d * vt;
  // For a target that is the source doubled, the singular values add up to 2 * varianceS and the
  // scale is 2. The third takes the same sign as in d.
  const double scale = (singular(0) + singular(1) + sign * singular(2)) / varianceS;
  // A target with all its points in one place gives zero covariance, hence scale 0, and is refused
  // here.
  if (!(scale > 0) || !std::isfinite(scale)) return std::nullopt;

  RigidFit fit;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) fit.rotation[r][c] = rotation(r, c);
  }
  fit.scale = scale;
  for (int r = 0; r < 3; ++r) {
    double rotated = 0;
    for (int c = 0; c < 3; ++c) rotated += rotation(r, c) * meanS[c];
    // Chosen so that the source centroid, once rotated and scaled, lands on the target centroid.
    fit.translation[r] = meanT[r] - scale * rotated;
  }
  return fit;
}

HeadAngles headAngles(const Mat3& rotation) {
  // The third column is where the rotation sends (0, 0, 1). hypot is never negative, so pitch
  // stays within a quarter turn either way, while yaw covers the full circle.
  const double fx = rotation[0][2], fy = rotation[1][2], fz = rotation[2][2];
  return {std::atan2(fx, fz), std::atan2(fy, std::hypot(fx, fz))};
}

Mat3 rotationFromAngles(double yaw, double pitch) {
  // Ry(yaw) * Rx(-pitch).
  const double cy = std::cos(yaw), sy = std::sin(yaw);
  // Rotating about x by a positive angle tips +z towards -y, so the angle is negated to make
  // positive pitch point up. headAngles() recovers both angles while |pitch| is below a quarter
  // turn.
  const double cp = std::cos(-pitch), sp = std::sin(-pitch);
  const Mat3 ry = {{{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}}};
  const Mat3 rx = {{{1, 0, 0}, {0, cp, -sp}, {0, sp, cp}}};
  Mat3 out{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) out[r][c] += ry[r][k] * rx[k][c];
    }
  }
  return out;
}

std::optional<Mat3> fitMeshRotation(const CanonicalFace& canonical, std::span<const Vec3> meshPoints) {
  // Landmark ids are below vertices.size(), so this size check also keeps them within meshPoints.
  if (meshPoints.size() < canonical.vertices.size() || canonical.landmarks.empty()) {
    return std::nullopt;
  }
  std::vector<Vec3> source, target;
  std::vector<double> weights;
  for (const WeightedLandmark& landmark : canonical.landmarks) {
    const Vec3& p = meshPoints[landmark.id];
    source.push_back(canonical.vertices[landmark.id]);
    // Image axes (x right, y down, z away) to the canonical frame's (x right,
    // y up, z towards the viewer); both are right-handed.
    target.push_back({p[0], -p[1], -p[2]});
    weights.push_back(landmark.weight);
  }
  std::optional<RigidFit> fit = fitRigid(source, target, weights);
  if (!fit) return std::nullopt;
  return fit->rotation;
}

std::optional<HeadAngles> estimateHeadAngles(const CanonicalFace& canonical, std::span<const Vec3> meshPoints) {
  std::optional<Mat3> rotation = fitMeshRotation(canonical, meshPoints);
  if (!rotation) return std::nullopt;
  return headAngles(*rotation);
}

}  // namespace zentro
