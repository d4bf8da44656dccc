// Person segmentation of a sequence of frames: one segmenter per run, frames
// given in time order. The mask is one 8-bit channel at the segmenter's own
// resolution, 255 = person, graded edges, row 0 the top row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/image/frame.h"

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

// A frame between the two steps of a split request: what the first step
// made of it, for the second.
struct PreparedFrame {
  const FrameImage* upright = nullptr;  // the frame, alive until the second step
  std::vector<float> values;            // the segmenter's own
  bool ok = false;                      // false: the first step failed
};

class PersonSegmenter {
 public:
  virtual ~PersonSegmenter() = default;
  // Runs the request on the next upright frame of the sequence. False on
  // failure; the request's results are then not to be used.
  virtual bool performRequest(const FrameImage& upright, PersonSegmentationRequest& request) = 0;

  // The same request in two steps, for a pipeline: prepareFrame does the
  // part that needs no earlier frame, so it may run for the next frame while
  // finishFrame runs for this one on another thread. Each step sees the
  // frames in sequence order; finishFrame gives what performRequest would.
  // By default the first step keeps the frame and the second does it all.
  virtual void prepareFrame(const FrameImage& upright, PreparedFrame& prepared) {
    prepared.upright = &upright;
    prepared.ok = true;
  }
  virtual bool finishFrame(PreparedFrame& prepared, PersonSegmentationRequest& request) {
    return performRequest(*prepared.upright, request);
  }

  // Frames will be width x height: the segmenter may make itself ready for
  // them on a thread of its own meanwhile (one thread of the caller's
  // budget, given back by the first step of the first frame). Optional.
  virtual void expectFrames(int width, int height) {
    (void)width;
    (void)height;
  }
};

// The real segmenter of this build (what it keeps between frames is its own).
std::unique_ptr<PersonSegmenter> makePersonSegmenter();

}  // namespace zentro
