// The frame loop of a segment run: pulls the decoded frames, keeps those the
// sampling test lets through, turns each into its finished person mask and
// hands the masks to the caller one at a time, in sample order.
//
// With a thread budget of 2 or more the loop is pipelined: a thread of its
// own decodes and converts the next samples ahead (a few samples in flight,
// so memory stays flat) and segments them, while the calling thread runs the
// head filter of the sample before and places its mask; from a budget of 3
// the segmentation has a thread of its own. The segmentation sees the samples in
// order, and the head filter, its tracks and the caller too, so the masks are
// exactly those of the serial loop (budget 1, everything on the calling thread).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/video/video.h"
#include "segment/person_mask.h"

namespace zentro {

// How one run spreads over its thread budget.
struct SamplePlan {
  bool decodeThread = false;     // decoding and conversion run ahead on a thread of their own
  bool segmentOnDecode = false;  // segmentation on the decode thread, after the conversion
  bool segmentThread = false;    // segmentation on a thread of its own
  int decoderThreads = 1;        // at most this many threads for the video decoder itself
};

// Budget 1: all serial, one decoder thread. 2: the decode thread decodes
// (on itself alone) and segments, the calling thread runs the head filter
// and places the masks. 3 and more: the decode thread, the segmentation
// thread and the calling thread, and what the network pool's workers leave
// of the budget for the decoder.
SamplePlan samplePlanFor(int budget);

// Which frames are sampled, from their times alone: the first frame with a
// finite time fixes the time origin (0, or that time when it lies more than
// 10 s outside the video's span), then a frame is taken when the sampling
// test passes against the first unfilled slot and its time has a slot. The
// slot count it keeps is the sheet writer's: max(slots, k) + 1 per frame taken.
class FrameSampler {
 public:
  FrameSampler(double fps, double duration);
  // t: the frame's time, moved to the origin in place. True when the frame
  // is to be sampled; it counts only once taken() is called for it.
  bool wants(double& t);
  void taken();

 private:
  double fps_, halfStep_, duration_;
  double nextTime_ = 0;
  int64_t slotCount_ = 0;
  int64_t pending_ = 0;
  std::optional<double> origin_;
};

// Called once per sample, in sample order, with its finished mask (tw * th
// bytes, valid during the call) and its time; false stops the run.
using PlaceSample = std::function<bool(const uint8_t* mask, double t)>;

// Runs the whole video through the maker. False when place returned false
// (no frame is read after that); true at the end of the video.
bool runSampledFrames(VideoReader& reader, PersonMaskMaker& maker, const AffineTransform& transform, double fps,
                      double duration, const SamplePlan& plan, const PlaceSample& place);

}  // namespace zentro
