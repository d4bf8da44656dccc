// Temporal smoothing of the person segmenter's masks, as a switch so the
// bench can measure flicker and lag with and without it. Smoothing is on in
// makePersonSegmenter().
#pragma once

#include <memory>

#include "platform/vision/person_segmentation.h"

namespace zentro {

struct SegmentationSmoothing {
  bool enabled = true;
};

std::unique_ptr<PersonSegmenter> makePersonSegmenter(const SegmentationSmoothing& smoothing);

}  // namespace zentro
