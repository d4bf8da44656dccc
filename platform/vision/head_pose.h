// Head angles of a found face out to a full profile. The rigid fit of the
// canonical face onto the mesh (estimateHeadAngles) reads yaw well up to
// about 40 degrees, but on a turned head the mesh model draws a face turned
// less than the head: the fitted yaw levels off near 60 degrees on a profile
// (58 on average against 90 on Pointing'04). Past that the yaw comes from a
// mapping calibrated on Pointing'04 (bench/calibration/figures-headpose.md)
// of what still changes as the head turns further: the fitted yaw, the far
// eye's width over the near eye's, the nose tip's offset from the middle of
// the cheeks, and the detector's eye and ear keypoints. The pitch keeps the
// direction the fitted face points to in the picture, with the corrected
// turn away from the camera, so that a turned head keeps a frontal head's
// slope of pitch against the truth.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "platform/vision/face_detection.h"
#include "platform/vision/face_geometry.h"

namespace zentro {

// What the profile mapping reads, each mirrored so that the face turns
// towards +x (the sign of the fitted yaw): 0 the fitted |yaw| in degrees,
// 1 far eye width over near eye width (mesh eye corners), 2 the nose tip's
// offset from the middle of the cheeks over the cheek span (mesh), 3 and 4
// the detector's eye and ear spans over its box width, 5 the detector's nose
// tip offset from the middle of the ears over its box width, 6 the fitted
// |yaw| beyond 40 degrees. Distances are measured across the head's upright
// direction in the picture.
using ProfileFeatures = std::array<double, 7>;

// The features of a mesh (image pixels, one point per canonical vertex) and
// its detection, given the rigid fit's rotation; none when a span is empty.
std::optional<ProfileFeatures> profileFeatures(const Mat3& fitted, std::span<const Vec3> meshPoints,
                                               const FaceDetection& detection);

// The mapped |yaw| in degrees: the fitted |yaw| up to 20 degrees, the
// calibrated mapping from 35 degrees on (no less than the fitted |yaw|, at
// most 90), a blend between.
double profileYawDegrees(const ProfileFeatures& features);

// The head angles with the profile mapping: the rigid fit's yaw corrected
// as above and its pitch re-read with that yaw. No angles when the fit fails.
std::optional<HeadAngles> estimateProfileHeadAngles(const CanonicalFace& canonical, std::span<const Vec3> meshPoints,
                                                    const FaceDetection& detection);

// The rotation whose orthographic projection best carries the canonical
// landmarks onto the mesh's image points (x right, y down; z ignored): a
// weighted least-squares 2 x 3 map, made the first two rows of a rotation,
// the third their cross product. No rotation when the points are degenerate.
// The headpose bench shows it beside the mapping: without the mesh's depth
// the yaw levels off all the same (31 degrees MAE at |pan| 90).
std::optional<Mat3> fitProjectedRotation(const CanonicalFace& canonical, std::span<const Vec3> meshPoints);

}  // namespace zentro
