// Person segmentation of a sequence of frames: one segmenter per run, frames
// given in time order. The mask is one 8-bit channel at the segmenter's own
// resolution, 255 = person, graded edges, row 0 the top row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/video/frame.h"

namespace zentro {

struct GrayMask {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height bytes
};

struct PersonSegmentationRequest {
  int qualityLevel = 1;  // balanced
  // Result: one observation's pixel buffer, or none.
  std::optional<std::vector<std::optional<GrayMask>>> results;
};

class PersonSegmenter {
 public:
  virtual ~PersonSegmenter() = default;
  // Runs the request on the next upright frame of the sequence. False on
  // failure; the request's results are then not to be used.
  virtual bool performRequest(const FrameImage& upright, PersonSegmentationRequest& request) = 0;
};

// The real segmenter of this build (what it keeps between frames is its own).
std::unique_ptr<PersonSegmenter> makePersonSegmenter();

}  // namespace zentro
