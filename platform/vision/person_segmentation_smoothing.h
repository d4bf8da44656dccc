// Temporal smoothing of the person segmenter's masks, as a switch so the
// benches can measure flicker and lag with and without it. Smoothing is off
// in makePersonSegmenter(): the matting network's recurrent state keeps its
// masks steadier than the smoothed selfie masks were (on the calibration
// clips 0.015 of the pixels flicker without smoothing against 0.057 before),
// and smoothing them lowers IoU and raises the mean absolute difference.
#pragma once

#include <memory>

#include "platform/vision/person_segmentation.h"

namespace zentro {

// The longer side of the matting network's input.
constexpr int kMattingLongSide = 256;

struct SegmentationSmoothing {
  bool enabled = false;
  int longSide = kMattingLongSide;  // of the network input; benches compare others
};

std::unique_ptr<PersonSegmenter> makePersonSegmenter(const SegmentationSmoothing& smoothing);

}  // namespace zentro
