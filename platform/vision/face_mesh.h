// Face mesh geometry: the rotated square crop the 468-point mesh model sees
// (made from a detection's box and eye keypoints), the mapping between its
// input pixels and image pixels, the face box of a mesh and the mesh's
// left-right vertex pairs. Image pixels: origin top-left, y down.
#pragma once

#include <array>
#include <vector>

#include "platform/vision/face_detection.h"
#include "platform/vision/face_geometry.h"

namespace zentro {

constexpr int kFaceMeshPointCount = 468;

// The inner-lip ring of the mesh, going round the mouth opening.
inline constexpr std::array<int, 20> kInnerLipMeshIndices = {78,  191, 80,  81,  82,  13, 312, 311, 310, 415,
                                                             308, 324, 318, 402, 317, 14, 87,  178, 88,  95};

// A square of the image, turned by `rotation` radians: the crop's x axis points
// along (cos rotation, sin rotation) in image pixels (y down), so a face whose
// eye line falls to the right has a positive rotation.
struct FaceCrop {
  double centerX = 0, centerY = 0;  // image pixels
  double side = 0;                  // image pixels
  double rotation = 0;              // radians
};

// The crop of a detection: centred on its box, side = scale x the longer box
// side, turned so that the eyes (right eye to left eye keypoint) lie level.
FaceCrop faceCropFromDetection(const FaceDetection& detection, double scale);

struct FaceMesh {
  std::vector<Vec3> points;  // kFaceMeshPointCount, image pixels (z scaled like x)
  float presence = 0;        // 0..1: how sure the model is that the crop holds a face
};

// The face box of a mesh, in image pixels: from the top of the eyebrows to the
// lowest mesh point (the chin), and across the whole mesh (cheek to cheek).
struct FaceBox {
  double left = 0, top = 0, right = 0, bottom = 0;
};
FaceBox meshFaceBox(const FaceMesh& mesh);

// For each vertex of a left-right symmetric face, the vertex at its mirror
// position (x negated); empty when some vertex has no mirror partner within
// `tolerance` (canonical units).
std::vector<int> mirrorPartners(const CanonicalFace& face, double tolerance);

// Maps a mesh point from crop-input pixels (inputSize square; z in the same
// units as x) to image pixels (z scaled like x).
Vec3 mapFromCrop(const FaceCrop& crop, int inputSize, const Vec3& point);

// The affine map from crop-input pixel indices to image pixel positions, as
// x' = a[0] x + a[1] y + a[2], y' = a[3] x + a[4] y + a[5], with pixel centres
// at integer positions on both sides (what an inverse-mapped warp samples).
std::array<double, 6> cropSamplingAffine(const FaceCrop& crop, int inputSize);

}  // namespace zentro
