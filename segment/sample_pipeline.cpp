#include "segment/sample_pipeline.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/nn/nn_runner.h"
#include "segment/segment_geometry.h"
#include "segment/sheet_writer.h"

namespace zentro {

namespace {

// The networks see the upright frame shrunk to a few hundred pixels (the
// segmentation 256 on the longer side, the face detector windows of 192 over
// tiles of 0.6 of the longer side), so frames are taken from the decoder at
// this longer side at most, scaled and converted in one pass: a tile then
// samples the frame with a step of two pixels, as the detector's own
// halving would. Every result is a fraction of the picture.
constexpr int kAnalysisLongSide = 640;

// One sampled frame on its way through the run.
struct Sample {
  FrameImage frame;                   // as decoded
  FrameImage scratch;                 // the upright frame when the transform is not the identity
  const FrameImage* upright = nullptr;
  double t = 0;
  std::vector<uint8_t> mask;          // tw * th bytes
};

// Samples waiting for the next step, first in first out. There are only a
// fixed few samples, so a push never waits. pop waits for a sample and
// gives null once the queue is closed and empty, or stopped.
class SampleQueue {
 public:
  void push(Sample* s) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(s);
    }
    ready_.notify_one();
  }
  Sample* pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return stopped_ || closed_ || !items_.empty(); });
    if (stopped_ || items_.empty()) return nullptr;
    Sample* s = items_.front();
    items_.pop_front();
    return s;
  }
  void close() { finish(closed_); }
  void stop() { finish(stopped_); }

 private:
  void finish(bool& flag) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flag = true;
    }
    ready_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Sample*> items_;
  bool closed_ = false, stopped_ = false;
};

// The pixels of the frame last pulled, at the plan's size, upright in s.
bool takePixels(VideoReader& reader, const ScaledFramePlan& plan, Sample& s) {
  const bool got = plan.scaled ? reader.framePixelsScaled(s.frame, plan.width, plan.height)
                               : reader.framePixels(s.frame);
  if (!got) return false;
  s.upright = &uprightFrameOf(s.frame, plan.transform, s.scratch);
  return true;
}

// Decodes ahead: every sampled frame, converted and upright (and segmented
// with segmentWith when given), into a free sample and on to `ready`, which
// is closed at the end of the video.
void decodeAhead(VideoReader& reader, FrameSampler& sampler, const ScaledFramePlan& plan, PersonMaskMaker* segmentWith,
                 SampleQueue& free, SampleQueue& ready) {
  double t = 0;
  while (reader.nextFrame(t)) {
    if (!sampler.wants(t)) continue;
    Sample* s = free.pop();
    if (!s) return;  // the run stopped
    if (!takePixels(reader, plan, *s)) {
      free.push(s);
      continue;
    }
    sampler.taken();
    s->t = t;
    if (segmentWith) segmentFrame(*segmentWith, *s->upright, s->mask.data());
    ready.push(s);
  }
  ready.close();
}

void segmentAhead(PersonMaskMaker& maker, SampleQueue& ready, SampleQueue& segmented) {
  while (Sample* s = ready.pop()) {
    segmentFrame(maker, *s->upright, s->mask.data());
    segmented.push(s);
  }
  segmented.close();
}

bool runSerially(VideoReader& reader, PersonMaskMaker& maker, const ScaledFramePlan& plan, FrameSampler& sampler,
                 Sample& s, const PlaceSample& place) {
  double t = 0;
  while (reader.nextFrame(t)) {
    if (!sampler.wants(t)) continue;
    if (!takePixels(reader, plan, s)) continue;
    sampler.taken();
    segmentFrame(maker, *s.upright, s.mask.data());
    dropHeadsOfFrame(maker, *s.upright, s.mask.data());
    if (!place(s.mask.data(), t)) return false;
  }
  return true;
}

// The pipeline's threads and queues; leaving the scope stops and joins them.
struct Pipeline {
  SampleQueue free, ready, segmented;
  std::thread decoder, segmenter;
  ~Pipeline() {
    free.stop();
    ready.stop();
    segmented.stop();
    if (decoder.joinable()) decoder.join();
    if (segmenter.joinable()) segmenter.join();
  }
};

}  // namespace

SamplePlan samplePlanFor(int budget) {
  SamplePlan plan;
  if (budget <= 1) return plan;
  plan.decodeThread = true;
  plan.segmentThread = budget >= 3;
  plan.segmentOnDecode = !plan.segmentThread;
  // Beside the decoder: the segmentation and calling threads, and the
  // network pool's workers (from a budget of 4) that join them.
  const int busy = (plan.segmentThread ? 2 : 1) + (nnPoolThreadsFor(budget) - 1);
  plan.decoderThreads = std::max(1, budget - busy);
  return plan;
}

FrameSampler::FrameSampler(double fps, double duration) : fps_(fps), halfStep_(0.5 / fps), duration_(duration) {}

bool FrameSampler::wants(double& t) {
  if (!origin_ && std::isfinite(t)) origin_ = timeOrigin(t, duration_);
  if (origin_) t -= *origin_;
  if (!isSampled(halfStep_, t, nextTime_)) return false;
  return slotOfTime(fps_, t, pending_);  // no finite time, or beyond the 64-bit slot range
}

void FrameSampler::taken() {
  slotCount_ = std::max(slotCount_, pending_) + 1;
  nextTime_ = static_cast<double>(slotCount_) / fps_;
}

bool runSampledFrames(VideoReader& reader, PersonMaskMaker& maker, const AffineTransform& transform, double fps,
                      double duration, const SamplePlan& plan, const PlaceSample& place) {
  FrameSampler sampler(fps, duration);
  const VideoTrackInfo& track = reader.track();
  const ScaledFramePlan scaling = scaledFramePlan(static_cast<int>(track.naturalWidth),
                                                  static_cast<int>(track.naturalHeight), transform, kAnalysisLongSide);
  const size_t maskBytes = static_cast<size_t>(maker.tw) * maker.th;
  // One sample being decoded, one at each later step and two waiting: the
  // head search runs on every second sample only, so the calling thread's
  // work comes in uneven steps. Samples are a fraction of a megabyte.
  const size_t inFlight = plan.segmentThread ? 5 : 4;
  std::vector<std::unique_ptr<Sample>> samples;
  for (size_t i = 0; i < (plan.decodeThread ? inFlight : 1); ++i) {
    samples.push_back(std::make_unique<Sample>());
    samples.back()->mask.resize(maskBytes);
  }
  if (!plan.decodeThread) return runSerially(reader, maker, scaling, sampler, *samples[0], place);

  Pipeline p;
  for (const std::unique_ptr<Sample>& s : samples) p.free.push(s.get());
  const bool segmentOnDecode = plan.segmentOnDecode && !plan.segmentThread;
  try {
    p.decoder = std::thread(decodeAhead, std::ref(reader), std::ref(sampler), std::cref(scaling),
                            segmentOnDecode ? &maker : nullptr, std::ref(p.free), std::ref(p.ready));
  } catch (const std::system_error&) {
    return runSerially(reader, maker, scaling, sampler, *samples[0], place);  // no thread to be had
  }
  bool segmenterStarted = false;
  if (plan.segmentThread) {
    try {
      p.segmenter = std::thread(segmentAhead, std::ref(maker), std::ref(p.ready), std::ref(p.segmented));
      segmenterStarted = true;
    } catch (const std::system_error&) {
      // segmentation stays on this thread
    }
  }
  const bool segmentHere = !segmentOnDecode && !segmenterStarted;
  SampleQueue& next = segmenterStarted ? p.segmented : p.ready;
  while (Sample* s = next.pop()) {
    if (segmentHere) segmentFrame(maker, *s->upright, s->mask.data());
    dropHeadsOfFrame(maker, *s->upright, s->mask.data());
    const bool placed = place(s->mask.data(), s->t);
    p.free.push(s);
    if (!placed) return false;
  }
  return true;
}

}  // namespace zentro
