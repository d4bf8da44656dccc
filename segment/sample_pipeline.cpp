#include "segment/sample_pipeline.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/nn/nn_runner.h"
#include "segment/mask_filters.h"
#include "segment/segment_geometry.h"
#include "segment/sheet_writer.h"

namespace zentro {

namespace {

// One sampled frame on its way through the run.
struct Sample {
  FrameImage frame;    // as decoded
  FrameImage scratch;  // the upright frame when the transform is not the identity
  const FrameImage* upright = nullptr;
  double t = 0;
  uint64_t index = 0;                     // place in sample order, from 0
  std::vector<uint8_t> mask;              // tw * th bytes
  std::optional<FaceSearchResult> early;  // its face search, when a face worker made it
  PreparedFrame* prepared = nullptr;      // the segmentation's first step, made on the decode thread
};

// The lock and wake-up the queues of one pipeline share, so that a thread
// can wait for whichever of two queues gives an item first.
struct QueueSignal {
  std::mutex mutex;
  std::condition_variable ready;
};

// Samples (or other items of a fixed few) waiting for the next step, first
// in first out. There are only a fixed few, so a push never waits. pop
// waits for an item and gives null once the queue is closed and empty, or
// stopped.
template <class Item>
class ItemQueue {
 public:
  explicit ItemQueue(QueueSignal& signal) : signal_(signal) {}
  void push(Item* s) {
    {
      std::lock_guard<std::mutex> lock(signal_.mutex);
      items_.push_back(s);
    }
    signal_.ready.notify_all();
  }
  Item* pop() {
    std::unique_lock<std::mutex> lock(signal_.mutex);
    signal_.ready.wait(lock, [&] { return stopped_ || closed_ || !items_.empty(); });
    return takeFront();
  }
  // As pop, but while this queue has no item, gives a job of `jobs` instead
  // (in job, null returned) as soon as one waits there. jobs must share this
  // queue's signal; a stopped jobs queue stops the wait too.
  template <class Job>
  Item* popOrJob(ItemQueue<Job>& jobs, Job*& job) {
    std::unique_lock<std::mutex> lock(signal_.mutex);
    signal_.ready.wait(lock,
                       [&] { return stopped_ || jobs.stopped_ || closed_ || !items_.empty() || !jobs.items_.empty(); });
    job = nullptr;
    if (jobs.stopped_) return nullptr;
    if (Item* item = takeFront()) return item;
    job = jobs.takeFront();
    return nullptr;
  }
  // An item when one waits, else null at once; with `wanted`, only an item
  // it accepts, and only the first.
  template <class Wanted>
  Item* tryPop(const Wanted& wanted) {
    std::lock_guard<std::mutex> lock(signal_.mutex);
    return !items_.empty() && wanted(*items_.front()) ? takeFront() : nullptr;
  }
  Item* tryPop() {
    return tryPop([](const Item&) { return true; });
  }
  void close() { finish(closed_); }
  void stop() { finish(stopped_); }

 private:
  template <class>
  friend class ItemQueue;
  Item* takeFront() {
    if (stopped_ || items_.empty()) return nullptr;
    Item* s = items_.front();
    items_.pop_front();
    return s;
  }
  void finish(bool& flag) {
    {
      std::lock_guard<std::mutex> lock(signal_.mutex);
      flag = true;
    }
    signal_.ready.notify_all();
  }
  QueueSignal& signal_;
  std::deque<Item*> items_;
  bool closed_ = false, stopped_ = false;
};
using SampleQueue = ItemQueue<Sample>;

// The segmentation's first step of a sample holds values for its second
// (1.4 MB at the network's 256 x 144): three of them, one being made for a
// sample, one waiting and one being finished, however many samples wait. The
// one waiting lets the decode thread run ahead across the uneven face
// searches (a 10 s 1080p run on 2 cores took 4% less in-process time than
// with two).
constexpr int kPreparedFrames = 3;
using PreparedQueue = ItemQueue<PreparedFrame>;

// Samples back from the face workers, handed on in sample order. A push
// never waits; pop waits for the sample numbered index and gives null once
// every worker is done without it, or stopped.
class SampleReorder {
 public:
  explicit SampleReorder(int workers) : workers_(workers) {}
  void push(Sample* s) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_[s->index] = s;
    }
    ready_.notify_all();
  }
  void workerDone() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --workers_;
    }
    ready_.notify_all();
  }
  Sample* pop(uint64_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return stopped_ || workers_ <= 0 || items_.count(index) != 0; });
    auto found = items_.find(index);
    if (stopped_ || found == items_.end()) return nullptr;
    Sample* s = found->second;
    items_.erase(found);
    return s;
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<uint64_t, Sample*> items_;
  int workers_;
  bool stopped_ = false;
};

// The pixels of the frame last pulled, at the plan's size, upright in s.
bool takePixels(VideoReader& reader, const ScaledFramePlan& plan, Sample& s) {
  const bool got = plan.scaled ? reader.framePixelsScaled(s.frame, plan.width, plan.height)
                               : reader.framePixels(s.frame);
  if (!got) return false;
  s.upright = &uprightFrameOf(s.frame, plan.transform, s.scratch);
  return true;
}

// What a face worker needs of the head filter's search, fixed for the run.
struct SearchAhead {
  int64_t tw = 0, th = 0;
  bool focused = true;
  uint64_t firstCall = 0;  // the search's call count at the first sample
  HeadSearch search;       // its setting only
};

// The face search of one sample, in s.early, when its call searches
// whatever came before (see dropOtherHeads); else s.early is left empty.
void searchSample(const SearchAhead& how, VisionService& vision, RenderContext& faceCtx, Sample& s) {
  s.early.reset();
  if (isOwnSearchCall(how.search, how.firstCall + s.index)) {
    s.early = searchFaces(*s.upright, s.mask.data(), how.tw, how.th, how.focused, faceCtx, vision);
  }
}

// Face searches the decode thread makes between its own steps (when no face
// worker runs): segmented samples come in `jobs`, searched ones go to `out`.
// Whoever takes a job first makes its search, so the calling thread takes
// its own when the decode thread is busy or waits in a read.
struct SearchJobs {
  const SearchAhead* how = nullptr;
  VisionService* vision = nullptr;  // shared with the calling thread: one search at a time
  SampleQueue* jobs = nullptr;
  SampleReorder* out = nullptr;
};

void searchJob(const SearchJobs& searches, RenderContext& faceCtx, Sample& s) {
  searchSample(*searches.how, *searches.vision, faceCtx, s);
  searches.out->push(&s);
}

// Decodes ahead: every sampled frame, converted and upright, through the
// segmentation's first step (into a free prepared frame), into a free
// sample and on to `ready`, which is closed at the end of the video. With
// searches, it makes the face searches waiting there before each frame and
// while it waits for a free sample or prepared frame; after the video, until
// the jobs are closed.
void decodeAhead(VideoReader& reader, FrameSampler& sampler, const ScaledFramePlan& plan, PersonMaskMaker& maker,
                 SampleQueue& free, PreparedQueue& prepared, SampleQueue& ready, const SearchJobs* searches) {
  RenderContext faceCtx;
  auto waitFor = [&](auto& queue) {
    for (;;) {
      if (!searches) return queue.pop();
      Sample* job = nullptr;
      auto* item = queue.popOrJob(*searches->jobs, job);
      if (!job) return item;
      searchJob(*searches, faceCtx, *job);
    }
  };
  double t = 0;
  uint64_t taken = 0;
  for (;;) {
    if (searches) {
      while (Sample* job = searches->jobs->tryPop()) searchJob(*searches, faceCtx, *job);
    }
    if (!reader.nextFrame(t)) break;
    if (!sampler.wants(t)) continue;
    Sample* s = waitFor(free);
    if (!s) return;  // the run stopped
    if (!takePixels(reader, plan, *s)) {
      free.push(s);
      continue;
    }
    sampler.taken();
    s->t = t;
    s->index = taken++;
    s->prepared = waitFor(prepared);
    if (!s->prepared) return;  // the run stopped
    prepareSegment(maker, *s->upright, *s->prepared);
    ready.push(s);
  }
  ready.close();
  if (!searches) return;
  while (Sample* job = searches->jobs->pop()) searchJob(*searches, faceCtx, *job);
  searches->out->workerDone();
}

// The segmentation's second step of a sample; its prepared frame is free again.
void finishSample(PersonMaskMaker& maker, Sample& s, PreparedQueue& prepared) {
  finishSegment(maker, *s.prepared, s.mask.data());
  prepared.push(s.prepared);
  s.prepared = nullptr;
}

void segmentAhead(PersonMaskMaker& maker, SampleQueue& ready, PreparedQueue& prepared, SampleQueue& segmented) {
  while (Sample* s = ready.pop()) {
    finishSample(maker, *s, prepared);
    segmented.push(s);
  }
  segmented.close();
}

// A face worker: makes the face search of every sample whose call searches
// whatever came before (with its own service and render buffer), and passes
// every sample on. The head filter takes the result in sample order.
void searchAhead(const SearchAhead& how, VisionService& vision, SampleQueue& in, SampleReorder& out) {
  RenderContext faceCtx;
  while (Sample* s = in.pop()) {
    searchSample(how, vision, faceCtx, *s);
    out.push(s);
  }
  out.workerDone();
}

// A face service used by two threads in turn: one request at a time.
class OneAtATime : public VisionService {
 public:
  explicit OneAtATime(VisionService& inner) : inner_(inner) {}
  bool performRequests(const Image& image, ImageRequests& requests) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return inner_.performRequests(image, requests);
  }
  int decodeLevelFor(int width, int height, const ImageRequests& requests) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return inner_.decodeLevelFor(width, height, requests);
  }
  bool performScaledRequests(const ScaledImage& image, ImageRequests& requests) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return inner_.performScaledRequests(image, requests);
  }

 private:
  VisionService& inner_;
  std::mutex mutex_;
};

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
  explicit Pipeline(int faceWorkers) : searched(faceWorkers) {}
  QueueSignal signal;
  SampleQueue free{signal}, ready{signal}, segmented{signal}, jobs{signal};
  PreparedQueue prepared{signal};
  std::vector<std::unique_ptr<PreparedFrame>> preparedFrames;
  SampleReorder searched;
  std::thread decoder, segmenter;
  std::vector<std::thread> faceWorkers;
  ~Pipeline() {
    free.stop();
    prepared.stop();
    ready.stop();
    segmented.stop();
    jobs.stop();
    searched.stop();
    if (decoder.joinable()) decoder.join();
    if (segmenter.joinable()) segmenter.join();
    for (std::thread& t : faceWorkers) t.join();
  }
};

}  // namespace

SamplePlan samplePlanFor(int budget) {
  SamplePlan plan;
  if (budget <= 1) return plan;
  plan.decodeThread = true;
  if (budget == 2) return plan;
  // From a budget of 3 the face searches run ahead on a worker of their
  // own. The matting network is the long pole (about 35 ms a sample on a
  // pool of 4, 90 ms on one thread, against about 16 ms of search a sample),
  // so one worker keeps up; a second one only held another 20 MB of face
  // models (a 10 s 1080p run took 5.8-7.2 s on 15 CPUs and 6.9-7.5 s on 4
  // with one worker, 6.4-6.9 s and 7.0-8.0 s with two or three). Without a
  // worker the searches slow the calling thread down: 8.3-9.7 s on 15 CPUs.
  plan.faceWorkers = kFaceWorkers;
  plan.segmentThread = true;
  if (budget == 3) return plan;
  // Beside the decoder: the network's first step on the decode thread, the
  // segmentation thread and the network pool's workers that join them, and
  // the face worker (the calling thread mostly waits for it).
  const int busy = 2 + (nnPoolThreadsFor(budget) - 1) + plan.faceWorkers;
  plan.decoderThreads = std::max(1, budget - busy);
  return plan;
}

bool runSampledFrames(VideoReader& reader, PersonMaskMaker& maker, const AffineTransform& transform, double fps,
                      double duration, const SamplePlan& plan, const MakeVision& makeWorkerVision,
                      const PlaceSample& place) {
  FrameSampler sampler(fps, duration);
  const VideoTrackInfo& track = reader.track();
  const ScaledFramePlan scaling = scaledFramePlan(static_cast<int>(track.naturalWidth),
                                                  static_cast<int>(track.naturalHeight), transform, kAnalysisLongSide);
  const size_t maskBytes = static_cast<size_t>(maker.tw) * maker.th;
  const int faceWorkers = makeWorkerVision ? std::max(0, plan.faceWorkers) : 0;
  // Without a segmentation thread the calling thread sets the pace, so the
  // decode thread makes the face searches between its own steps.
  const bool searchOnDecode = !plan.segmentThread;
  // One sample being decoded, one at each later step (the search included)
  // and three waiting, one with its prepared frame: the head search runs on
  // every second sample only, so its work comes in uneven steps; and one for
  // each face worker. Samples are a fraction of a megabyte.
  const size_t inFlight = 6 + static_cast<size_t>(faceWorkers);
  std::vector<std::unique_ptr<Sample>> samples;
  for (size_t i = 0; i < (plan.decodeThread ? inFlight : 1); ++i) {
    samples.push_back(std::make_unique<Sample>());
    samples.back()->mask.resize(maskBytes);
  }
  if (!plan.decodeThread) return runSerially(reader, maker, scaling, sampler, *samples[0], place);

  // The workers' services, and the calling thread's shared with the decode
  // thread, outlive the pipeline's threads.
  std::vector<std::unique_ptr<VisionService>> workerVision;
  for (int i = 0; i < faceWorkers && !searchOnDecode; ++i) {
    workerVision.push_back(makeWorkerVision());
    if (!workerVision.back()) workerVision.pop_back();
  }
  OneAtATime sharedVision(*maker.vision);
  struct RestoreVision {
    PersonMaskMaker& maker;
    VisionService* own;
    ~RestoreVision() { maker.vision = own; }
  } restoreVision{maker, maker.vision};
  if (searchOnDecode) maker.vision = &sharedVision;
  SearchAhead how;
  how.tw = maker.tw;
  how.th = maker.th;
  how.focused = !maker.headSearch.full;
  how.firstCall = maker.headSearch.calls;
  how.search.full = maker.headSearch.full;

  // Declared before the pipeline: the decode thread reads it until the
  // pipeline's end joins that thread.
  SearchJobs searches{&how, &sharedVision, nullptr, nullptr};
  Pipeline p(searchOnDecode ? 1 : static_cast<int>(workerVision.size()));
  searches.jobs = &p.jobs;
  searches.out = &p.searched;
  for (const std::unique_ptr<Sample>& s : samples) p.free.push(s.get());
  for (int i = 0; i < kPreparedFrames; ++i) {
    p.preparedFrames.push_back(std::make_unique<PreparedFrame>());
    p.prepared.push(p.preparedFrames.back().get());
  }
  // The network is built on a thread while the first frames decode (the
  // calling thread has nothing to do until then).
  const UprightSize upright = uprightSize(scaling.width, scaling.height, scaling.transform);
  maker.segmenter->expectFrames(static_cast<int>(std::lround(upright.width)),
                                static_cast<int>(std::lround(upright.height)));
  try {
    p.decoder = std::thread(decodeAhead, std::ref(reader), std::ref(sampler), std::cref(scaling), std::ref(maker),
                            std::ref(p.free), std::ref(p.prepared), std::ref(p.ready),
                            searchOnDecode ? &searches : nullptr);
  } catch (const std::system_error&) {
    return runSerially(reader, maker, scaling, sampler, *samples[0], place);  // no thread to be had
  }
  // Places one sample: the head filter with its search made ahead, the caller's step.
  auto placeSample = [&](Sample& s) {
    dropHeadsOfFrame(maker, *s.upright, s.mask.data(), s.early ? &*s.early : nullptr);
    const bool placed = place(s.mask.data(), s.t);
    p.free.push(&s);
    if (!placed) reader.stopReading();  // a read waiting on a stalled pipe ends now
    return placed;
  };
  if (searchOnDecode) {
    // Each sample is segmented here and searched there while the next one
    // is segmented here. This thread makes a search itself when it would
    // wait for the next sample, or when the search is due and the decode
    // thread has not taken it: the two threads share the searches by how
    // busy each is.
    RenderContext faceCtx;
    uint64_t sent = 0, done = 0;
    auto nextReady = [&] {
      for (;;) {
        Sample* job = nullptr;
        Sample* s = p.ready.popOrJob(p.jobs, job);
        if (!job) return s;
        searchJob(searches, faceCtx, *job);
      }
    };
    for (bool more = true; more;) {
      Sample* s = nextReady();
      if (s) {
        finishSample(maker, *s, p.prepared);
        p.jobs.push(s);
        ++sent;
      } else {
        more = false;
        p.jobs.close();
      }
      while (done < sent && (!more || sent - done > 1)) {
        if (Sample* job = p.jobs.tryPop([&](const Sample& j) { return j.index == done; })) {
          searchJob(searches, faceCtx, *job);
        }
        Sample* due = p.searched.pop(done);
        if (!due) return true;
        ++done;
        if (!placeSample(*due)) return false;
      }
    }
    return true;
  }
  bool segmenterStarted = false;
  try {
    p.segmenter =
        std::thread(segmentAhead, std::ref(maker), std::ref(p.ready), std::ref(p.prepared), std::ref(p.segmented));
    segmenterStarted = true;
  } catch (const std::system_error&) {
    // segmentation and the face searches stay on this thread
  }
  const bool segmentHere = !segmenterStarted;
  SampleQueue& next = segmenterStarted ? p.segmented : p.ready;
  // Samples to segment here cannot go to the workers first.
  if (!segmentHere) {
    for (const std::unique_ptr<VisionService>& vision : workerVision) {
      try {
        p.faceWorkers.emplace_back(searchAhead, std::cref(how), std::ref(*vision), std::ref(next),
                                   std::ref(p.searched));
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  for (size_t i = p.faceWorkers.size(); i < workerVision.size(); ++i) p.searched.workerDone();
  const bool searchedAhead = !p.faceWorkers.empty();
  uint64_t index = 0;
  while (Sample* s = searchedAhead ? p.searched.pop(index) : next.pop()) {
    ++index;
    if (segmentHere) finishSample(maker, *s, p.prepared);
    if (!placeSample(*s)) return false;
  }
  return true;
}

}  // namespace zentro
