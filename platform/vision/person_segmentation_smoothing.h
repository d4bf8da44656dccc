// Temporal smoothing of the person segmenter's masks, as a switch so the
// bench can measure flicker and lag with and without it. Smoothing is on in
// makePersonSegmenter().
#pragma once

#include <memory>

#include "platform/vision/person_segmentation.h"

namespace zentro {

enum class SegmentationNetwork { matting, selfie };

// The longer side of the matting network's input.
constexpr int kMattingLongSide = 256;

struct SegmentationSmoothing {
  bool enabled = true;
  // For benches that compare: the network, and the matting input's longer side.
  SegmentationNetwork network = SegmentationNetwork::matting;
  int longSide = kMattingLongSide;
};

std::unique_ptr<PersonSegmenter> makePersonSegmenter(const SegmentationSmoothing& smoothing);

}  // namespace zentro
