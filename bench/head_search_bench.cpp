// The head search of segment mode (focused on the mask, every second sample)
// against the full one (every detector pass on every sample): on each clip the masks of three in-process
// runs (focused search, full search, no faces at all, which erases nothing),
// the pixels each search erases, how far the two differ over the clip and in
// the worst cell, and the time of each run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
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

enum class Search { focused, full, none };

// Stands in for the real service in the baseline run: it reports success with an empty face
// result, so no head is found to erase. Requests of other kinds are left untouched.
class NoFaces : public VisionService {
 public:
  bool performRequests(const Image&, ImageRequests& requests) override {
    if (requests.faceRectangles) requests.faceRectangles->results.emplace();
    return true;
  }
};

// The masks of one run, one per sample in the order they were delivered. No masks means that the
// clip could not be opened or its geometry not computed.
struct ClipMasks {
  std::vector<std::vector<uint8_t>> masks;
  double seconds = 0;
};

// Runs the sampling pipeline in this process over one clip and keeps a copy of every mask. Each
// call opens its own reader and builds its own maker and head tracks, so nothing found by one
// search carries over to the next.
ClipMasks masksOf(const std::string& clip, Search search) {
  ClipMasks out;
  std::unique_ptr<VideoReader> reader = openVideo(clip, samplePlanFor(threadBudget()).decoderThreads);
  if (!reader) return out;
  const VideoTrackInfo track = reader->track();
  std::optional<SegmentGeometry> g = computeGeometry(track.naturalWidth, track.naturalHeight, track.preferredTransform);
  if (!g) return out;
  std::unique_ptr<VisionService> vision;
  if (search == Search::none) {
    vision = std::make_unique<NoFaces>();
  } else {
    vision = makeVisionService();
  }
  RenderContext faceCtx;
  std::vector<HeadTrack> heads;
  PersonMaskMaker maker = makePersonMaskMaker(g->tw, g->th, makePersonSegmenter(), *vision, faceCtx, heads);
  // Set before the run starts. The baseline leaves it false like the focused search, as its
  // service finds no faces either way.
  maker.headSearch.full = search == Search::full;
  const size_t bytes = static_cast<size_t>(g->tw) * static_cast<size_t>(g->th);
  // The clock starts after the reader, segmenter and first vision service are made, so those calls
  // are not timed; services made through workerVision during the run are.
  const auto start = std::chrono::steady_clock::now();
  // Repeats the choice made for the main service. With real services here the baseline could lose
  // heads too, and the erased counts would come out too small.
  const MakeVision workerVision = [search]() -> std::unique_ptr<VisionService> {
    if (search == Search::none) return std::make_unique<NoFaces>();
    return makeOwnVisionService();
  };
  runSampledFrames(*reader, maker, track.preferredTransform, 15, track.duration, samplePlanFor(threadBudget()),
                   workerVision, [&](const uint8_t* mask, double) {
                     // The callback gets a bare pointer without a length, so the copy relies on a
                     // mask being tw * th bytes.
                     out.masks.emplace_back(mask, mask + bytes);
                     return true;
                   });
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

}  // namespace

void runHeadSearchBench() {
  const fs::path media = mediaDir();
  const fs::path dir = fs::path(ZENTRO_BUILD_DIR) / "bench-scratch" / "heads";
  fs::create_directories(dir);
  std::vector<std::string> clips;
  for (const fs::directory_entry& e : fs::directory_iterator(media / "video")) {
    if (e.path().extension() == ".mp4") clips.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting keeps the rows in the same order between runs. The
  // clips added below stay at the end.
  std::sort(clips.begin(), clips.end());
  const fs::path vtest = fs::path(ZENTRO_BUILD_DIR) / "test-media" / "vtest.avi";
  if (fs::exists(vtest)) clips.push_back(vtest.string());
  const std::string three = (media / "photos" / "three_people.jpg").string();
  if (fs::exists(three)) clips.push_back(makePannedClip(dir, "three_people_3s.mp4", three, 960, 720, 3, "veryfast"));
  const std::string two = (media / "photos" / "two_people.jpg").string();
  if (fs::exists(two)) clips.push_back(makePannedClip(dir, "pan1080p30.mp4", two, 1920, 1080, 10, "veryfast"));
  if (clips.empty()) {
    nothingMeasured("heads: no clips found, nothing measured");
    return;
  }
  std::printf(
      "heads: erased pixels (of all cell pixels) by the focused and the full search, and the pixels where\n"
      "the two differ: over the clip (target at most 0.5%%) and in the worst cell (target at most 2%%)\n");
  std::printf("%-46s %6s %10s %10s %10s %10s %9s %9s\n", "clip", "cells", "erased new", "erased full", "differ",
              "worst cell", "new s", "full s");
  for (const std::string& clip : clips) {
    if (clip.empty()) continue;
    ClipMasks focused = masksOf(clip, Search::focused);
    ClipMasks full = masksOf(clip, Search::full);
    ClipMasks none = masksOf(clip, Search::none);
    // Masks are compared by index, so the focused and full runs must have equally many. The
    // baseline may differ in length, which only shortens the comparison. Leaving on n == 0 also
    // keeps the divisions below from dividing by zero.
    const size_t n = std::min({focused.masks.size(), full.masks.size(), none.masks.size()});
    if (n == 0 || focused.masks.size() != full.masks.size()) {
      std::printf("%-46s the runs gave no or unequal masks\n", fs::path(clip).filename().c_str());
      continue;
    }
    double erasedNew = 0, erasedFull = 0, differ = 0, worst = 0, total = 0;
    for (size_t i = 0; i < n; ++i) {
      const std::vector<uint8_t>& a = focused.masks[i];
      const std::vector<uint8_t>& b = full.masks[i];
      const std::vector<uint8_t>& before = none.masks[i];
      size_t cellDiffer = 0;
      for (size_t k = 0; k < a.size(); ++k) {
        // Erased means non-zero in the baseline and zero after the search. A pixel going from 200
        // to 90 is not erased, yet it counts as differing if the other search left it at 200.
        erasedNew += before[k] != 0 && a[k] == 0;
        erasedFull += before[k] != 0 && b[k] == 0;
        cellDiffer += a[k] != b[k];
      }
      differ += static_cast<double>(cellDiffer);
      total += static_cast<double>(a.size());
      worst = std::max(worst, static_cast<double>(cellDiffer) / static_cast<double>(a.size()));
    }
    // Both limits must hold, as a clip's average can hide one bad cell. With 10 cells of 1000
    // pixels and 30 differing pixels in one of them, the clip differs by 0.3% and passes, but the
    // worst cell has 3% and the row says MISSED.
    const bool met = differ / total <= 0.005 && worst <= 0.02;
    std::printf("%-46s %6zu %9.3f%% %9.3f%% %9.3f%% %9.3f%% %9.2f %9.2f %s\n", fs::path(clip).filename().c_str(), n,
                100 * erasedNew / total, 100 * erasedFull / total, 100 * differ / total, 100 * worst, focused.seconds,
                full.seconds, met ? "met" : "MISSED");
  }
}

}  // namespace zentro::bench
