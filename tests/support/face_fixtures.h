// Test support: hand-made face detections.
#pragma once

#include "platform/vision/face_detection.h"

namespace zentro::test {

// A detection with the given box and score, every keypoint at its top left.
inline FaceDetection box(float left, float top, float right, float bottom, float score) {
  FaceDetection d;
  d.left = left;
  d.top = top;
  d.right = right;
  d.bottom = bottom;
  d.score = score;
  for (auto& k : d.keypoints) k = {left, top};
  return d;
}

}  // namespace zentro::test
