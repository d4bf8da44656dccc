// Where each thread's time goes in a segment run: the budget bench's clip
// (10 s 1080p30, a panned photo, sampled at 15 fps) run in this process
// through the sample pipeline at this process's thread budget (pin the bench
// with taskset), its services wrapped in timers: decoding (the reader's
// nextFrame), the frame's scaling and conversion, the segmentation's two
// steps (the matting network's state-free and recurrent parts) and the face
// searches, per thread and sample, and the rest of each thread's share of
// the run's wall time (the filters, the sheets, waiting).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "platform/os/cpu_budget.h"
#include "platform/video/video.h"
#include "platform/vision/person_segmentation.h"
#include "platform/vision/vision.h"
#include "segment/sample_pipeline.h"
#include "segment/segment_geometry.h"

namespace fs = std::filesystem;

namespace zentro::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The values index both kStageNames and a thread's row, so a new stage goes before stageCount,
// with its name at the same position.
enum Stage { decode, convert, stateFree, recurrent, search, stageCount };
const char* const kStageNames[stageCount] = {"decode", "scale+convert", "state-free", "recurrent", "face search"};

// Seconds per thread and stage, from any thread.
class StageTimes {
 public:
  // Runs f on the calling thread and books its duration under stage. The destructor of the local
  // Add does the booking, so one body serves calls with and without a result, and a call that
  // throws is counted too.
  template <class F>
  auto time(Stage stage, F&& f) {
    const auto start = Clock::now();
    struct Add {
      StageTimes& times;
      Stage stage;
      Clock::time_point start;
      ~Add() { times.add(stage, std::chrono::duration<double>(Clock::now() - start).count()); }
    } add{*this, stage, start};
    return f();
  }
  // The row is picked by the thread that calls, so a wrapper used from several threads splits its
  // time among them. The lock is taken after the timed work has ended and so does not serialise
  // that work.
  void add(Stage stage, double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double>& row = rows_[std::this_thread::get_id()];
    // A thread's first call finds an empty row, which this fills with zeros; on later calls the
    // size already fits and the sums stay.
    row.resize(stageCount);
    row[stage] += seconds;
  }
  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  std::map<std::thread::id, std::vector<double>> rows() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rows_;
  }

 private:
  std::mutex mutex_;
  std::map<std::thread::id, std::vector<double>> rows_;
};

// Owns the real reader and forwards to it. Both ways of getting pixels count as one stage, while
// track and stopReading pass through untimed. The StageTimes is only referenced and must outlive
// the wrapper, as with the two wrappers below.
class TimedReader : public VideoReader {
 public:
  TimedReader(std::unique_ptr<VideoReader> inner, StageTimes& times) : inner_(std::move(inner)), times_(times) {}
  const VideoTrackInfo& track() const override { return inner_->track(); }
  bool nextFrame(double& time) override {
    return times_.time(decode, [&] { return inner_->nextFrame(time); });
  }
  bool framePixels(FrameImage& out) override {
    return times_.time(convert, [&] { return inner_->framePixels(out); });
  }
  bool framePixelsScaled(FrameImage& out, int width, int height) override {
    return times_.time(convert, [&] { return inner_->framePixelsScaled(out, width, height); });
  }
  void stopReading() override { inner_->stopReading(); }

 private:
  std::unique_ptr<VideoReader> inner_;
  StageTimes& times_;
};

class TimedSegmenter : public PersonSegmenter {
 public:
  TimedSegmenter(std::unique_ptr<PersonSegmenter> inner, StageTimes& times) : inner_(std::move(inner)), times_(times) {}
  // Goes through this class's own two steps instead of the inner performRequest, so the time is
  // still split between state-free and recurrent. It has no timer itself: one around both steps
  // would count the same seconds twice.
  bool performRequest(const FrameImage& upright, PersonSegmentationRequest& request) override {
    PreparedFrame prepared;
    prepareFrame(upright, prepared);
    return finishFrame(prepared, request);
  }
  void prepareFrame(const FrameImage& upright, PreparedFrame& prepared) override {
    times_.time(stateFree, [&] { inner_->prepareFrame(upright, prepared); });
  }
  bool finishFrame(PreparedFrame& prepared, PersonSegmentationRequest& request) override {
    return times_.time(recurrent, [&] { return inner_->finishFrame(prepared, request); });
  }
  void expectFrames(int width, int height) override { inner_->expectFrames(width, height); }

 private:
  std::unique_ptr<PersonSegmenter> inner_;
  StageTimes& times_;
};

class TimedVision : public VisionService {
 public:
  TimedVision(std::unique_ptr<VisionService> inner, StageTimes& times) : inner_(std::move(inner)), times_(times) {}
  bool performRequests(const Image& image, ImageRequests& requests) override {
    return times_.time(search, [&] { return inner_->performRequests(image, requests); });
  }

 private:
  std::unique_ptr<VisionService> inner_;
  StageTimes& times_;
};

}  // namespace

// Makes the clip, wraps the reader, segmenter and vision services around one StageTimes, runs the
// pipeline once and prints a row for each thread that timed something.
void runStageBench() {
  const std::string photo = (mediaDir() / "photos" / "two_people.jpg").string();
  if (!fs::exists(photo)) {
    nothingMeasured("stages: the test photos (tests/media) are missing, nothing measured");
    return;
  }
  const fs::path dir = fs::path(ZENTRO_BUILD_DIR) / "bench-scratch" / "budget";
  fs::create_directories(dir);
  const std::string clip = makePannedClip(dir, "pan1080p30_10s.mp4", photo, 1920, 1080, 10, "veryfast");
  const int budget = threadBudget();
  const SamplePlan plan = samplePlanFor(budget);
  StageTimes times;
  // An empty clip name means there is no clip; it takes the same way out as a clip that does not
  // open.
  std::unique_ptr<VideoReader> opened = clip.empty() ? nullptr : openVideo(clip, plan.decoderThreads);
  if (!opened) {
    nothingMeasured("stages: the clip could not be made or opened, nothing measured");
    return;
  }
  TimedReader reader(std::move(opened), times);
  const VideoTrackInfo track = reader.track();
  std::optional<SegmentGeometry> g = computeGeometry(track.naturalWidth, track.naturalHeight, track.preferredTransform);
  if (!g) return;
  TimedVision vision(makeVisionService(), times);
  RenderContext faceCtx;
  std::vector<HeadTrack> heads;
  PersonMaskMaker maker = makePersonMaskMaker(
      g->tw, g->th, std::make_unique<TimedSegmenter>(makePersonSegmenter(), times), vision, faceCtx, heads);
  // Each call makes a new service, but all of them book into the same times, so searches on a
  // worker thread land in that thread's own row.
  const MakeVision workerVision = [&times]() -> std::unique_ptr<VisionService> {
    return std::make_unique<TimedVision>(makeOwnVisionService(), times);
  };
  int samples = 0;
  const std::thread::id caller = std::this_thread::get_id();
  // Started after the clip, the reader and the mask maker are made, so their setup is not part of
  // the wall time.
  const auto start = Clock::now();
  // The callback ignores the pixels and just counts the sample; the comma expression makes its
  // result true.
  runSampledFrames(reader, maker, track.preferredTransform, 15, track.duration, plan, workerVision,
                   [&](const uint8_t*, double) { return ++samples, true; });
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // Every figure below is divided by samples.
  if (samples == 0) {
    nothingMeasured("stages: the run gave no samples, nothing measured");
    return;
  }
  std::printf("stages: budget %d, %d samples in %.2f s (%.1f ms a sample); ms a sample per thread and stage\n", budget,
              samples, wall, 1000 * wall / samples);
  std::printf("  %-16s", "thread");
  for (const char* name : kStageNames) std::printf(" %13s", name);
  std::printf(" %13s %13s\n", "timed", "rest of wall");
  int other = 0;
  // Rows come in the order of the thread ids, so the "other" numbers tell rows of one table apart
  // and need not match between runs.
  for (const auto& [id, row] : times.rows()) {
    double timed = 0;
    for (double s : row) timed += s;
    // The decode thread is the one that decodes; the calling thread this one.
    const std::string name = id == caller ? "calling" : row[decode] > 0 ? "decode" : "other " + std::to_string(++other);
    std::printf("  %-16s", name.c_str());
    for (double s : row) std::printf(" %13.2f", 1000 * s / samples);
    // The rest is taken from the whole run's wall time, also for a thread that lived for part of
    // it. With 150 samples in 3 s and 1.2 s timed, a row ends in 8.00 and 12.00, which add up to
    // the 20 ms a sample of the heading.
    std::printf(" %13.2f %13.2f\n", 1000 * timed / samples, 1000 * (wall - timed) / samples);
  }
}

}  // namespace zentro::bench
