// The frame loop of a segment run: pulls the decoded frames, keeps those the
// sampling test lets through, turns each into its finished person mask and
// hands the masks to the caller one at a time, in sample order.
//
// With a thread budget of 2 or more the loop is pipelined: a thread of its
// own decodes and converts the next samples ahead (a few samples in flight,
// so memory stays flat) and runs the segmentation's first step on them (the
// network's layers that need no earlier sample), while the calling thread
// runs its second step (the recurrent layers) and the head filter of the
// sample before and places its mask. From a budget of 3 the second step has
// a thread of its own and a face worker makes the head filter's face
// searches ahead (a search needs only its sample's frame and mask; the code
// takes any number of workers, each search going back in sample order).
// Each step sees the samples in order, and the head filter, its tracks and
// the caller too, so the masks are exactly those of the serial loop (budget
// 1, everything on the calling thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/video/video.h"
#include "segment/person_mask.h"
#include "segment/segment_geometry.h"
#include "segment/time_axis.h"

namespace zentro {

// Frames are taken from the decoder at this longer side at most, scaled and
// converted in one pass. The segmentation shrinks them further (a few
// hundred pixels on the longer side); the head filter's finest face search
// needs them this large: a face of 20 pixels of a 720p frame is then 20
// pixels of the analysed frame. Every result is a fraction of the picture.
constexpr int kAnalysisLongSide = 1280;

// How one run spreads over its thread budget.
struct SamplePlan {
  bool decodeThread = false;   // decoding, conversion and the segmentation's first step ahead on a thread
  bool segmentThread = false;  // the segmentation's second step on a thread of its own, else on the calling thread
  int decoderThreads = 1;      // at most this many threads for the video decoder itself
  int faceWorkers = 0;         // threads making the head filter's face searches ahead
};

// The face workers a run starts from a budget of 3. Each holds face models
// of its own (about 20 MB); one keeps up with the matting network.
constexpr int kFaceWorkers = 1;

// Budget 1: all serial, one decoder thread. 2: the decode thread decodes
// (on itself alone) and makes the segmentation's first step, the calling
// thread its second step and the head filter, and places the masks. 3: the
// decode thread, the segmentation thread (the second step), a face worker
// searching; the calling thread runs the rest of the head filter and places
// the masks. 4 and more: the same, and what the network pool and the face
// worker leave of the budget for the decoder.
SamplePlan samplePlanFor(int budget);

// Called once per sample, in sample order, with its finished mask (tw * th
// bytes, valid during the call) and its time; false stops the run.
using PlaceSample = std::function<bool(const uint8_t* mask, double t)>;

// A face service for one face worker (used by that thread alone; null: no
// worker).
using MakeVision = std::function<std::unique_ptr<VisionService>()>;

// Runs the whole video through the maker. False when place returned false
// (no frame is read after that, and a read under way is stopped); true at
// the end of the video. makeWorkerVision: a service for each of the plan's
// face workers; empty, no face workers. The searches the workers make are
// those the head filter would make in sample order, on the same frames and
// masks, so the masks are those of the serial loop.
bool runSampledFrames(VideoReader& reader, PersonMaskMaker& maker, const AffineTransform& transform, double fps,
                      double duration, const SamplePlan& plan, const MakeVision& makeWorkerVision,
                      const PlaceSample& place);

}  // namespace zentro
