// One box per face: on every shared photo (face report's three requests:
// rectangles, boxes only, landmarks) and on every sample of the shared clips
// (segment mode's head search as the tool runs it, and the full search on
// every sample), the confident face boxes and the pairs of them with at least
// 0.6 of the smaller one's area inside the other. The shared media show no
// face inside another's box, so every such pair is one face found twice.
// Then the same on cuts of one photo where the search finds a face twice.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/image/image.h"
#include "platform/os/cpu_budget.h"
#include "platform/video/video.h"
#include "platform/vision/person_segmentation.h"
#include "platform/vision/vision.h"
#include "segment/sample_pipeline.h"
#include "segment/segment_geometry.h"

namespace fs = std::filesystem;

namespace zentro::bench {

namespace {

struct Tally {
  std::mutex lock;
  long searches = 0, faces = 0, pairs = 0;
};

// Counts the confident faces of one result list and its pairs of one box
// mostly inside another.
void tallyFaces(Tally& tally, const std::vector<FaceObservation>& results) {
  std::vector<Rect> boxes;
  for (const FaceObservation& f : results) {
    if (f.confidence > 0.5f) boxes.push_back(f.boundingBox);
  }
  long pairs = 0;
  for (size_t i = 0; i < boxes.size(); ++i) {
    for (size_t j = i + 1; j < boxes.size(); ++j) {
      const Rect& a = boxes[i];
      const Rect& b = boxes[j];
      const double iw = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
      const double ih = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
      pairs += iw > 0 && ih > 0 && iw * ih >= 0.6 * std::min(a.width * a.height, b.width * b.height);
    }
  }
  std::lock_guard<std::mutex> hold(tally.lock);
  ++tally.searches;
  tally.faces += static_cast<long>(boxes.size());
  tally.pairs += pairs;
}

// A face service that tallies every face result it hands back.
class TallyingVision : public VisionService {
 public:
  TallyingVision(std::unique_ptr<VisionService> inner, Tally& tally) : inner_(std::move(inner)), tally_(tally) {}
  bool performRequests(const Image& image, ImageRequests& requests) override {
    const bool ok = inner_->performRequests(image, requests);
    if (requests.faceRectangles && requests.faceRectangles->results) {
      tallyFaces(tally_, *requests.faceRectangles->results);
    }
    return ok;
  }

 private:
  std::unique_ptr<VisionService> inner_;
  Tally& tally_;
};

// A segment run of the clip in process, its face searches tallied.
bool tallySegmentRun(const std::string& clip, bool fullSearch, Tally& tally) {
  std::unique_ptr<VideoReader> reader = openVideo(clip, samplePlanFor(threadBudget()).decoderThreads);
  if (!reader) return false;
  const VideoTrackInfo track = reader->track();
  std::optional<SegmentGeometry> g = computeGeometry(track.naturalWidth, track.naturalHeight, track.preferredTransform);
  if (!g) return false;
  TallyingVision vision(makeVisionService(), tally);
  RenderContext faceCtx;
  std::vector<HeadTrack> heads;
  PersonMaskMaker maker = makePersonMaskMaker(g->tw, g->th, makePersonSegmenter(), vision, faceCtx, heads);
  maker.headSearch.full = fullSearch;
  const MakeVision workerVision = [&tally]() -> std::unique_ptr<VisionService> {
    return std::make_unique<TallyingVision>(makeOwnVisionService(), tally);
  };
  return runSampledFrames(*reader, maker, track.preferredTransform, 15, track.duration, samplePlanFor(threadBudget()),
                          workerVision, [](const uint8_t*, double) { return true; });
}

// The face report's three requests: rectangles, boxes only, landmarks.
constexpr const char* kAsks[] = {"rectangles", "boxes only", "landmarks"};

ImageRequests requestsFor(const char* ask) {
  ImageRequests requests;
  if (ask[0] == 'l') {
    requests.faceLandmarks.emplace();
  } else {
    requests.faceRectangles.emplace();
    requests.faceRectangles->boxesOnly = ask[0] == 'b';
  }
  return requests;
}

void tallyRequests(Tally& tally, const ImageRequests& requests) {
  const auto& results = requests.faceLandmarks ? requests.faceLandmarks->results : requests.faceRectangles->results;
  if (results) tallyFaces(tally, *results);
}

void printTally(const char* what, const std::string& source, const Tally& tally) {
  std::printf("one box: %-12s %-44s %5ld searches %5ld faces %3ld same-face pairs %s\n", what, source.c_str(),
              tally.searches, tally.faces, tally.pairs, tally.pairs == 0 ? "met" : "MISSED");
}

}  // namespace

void runOneBoxBench() {
  const fs::path media = mediaDir();
  if (!fs::exists(media / "photos")) {
    nothingMeasured("one box: the test media (tests/media) are missing, nothing measured");
    return;
  }
  // Photos: each of the face report's requests on every picture of a folder.
  std::unique_ptr<VisionService> service = makeVisionService();
  for (const fs::path& folder : {media / "photos", media / "orientation", fs::path(ZENTRO_BUILD_DIR) / "test-media"}) {
    if (!fs::exists(folder)) continue;
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const char* ask : kAsks) {
      Tally tally;
      for (const fs::path& file : files) {
        ImageRequests requests = requestsFor(ask);
        // Decoded as face report mode decodes it.
        const std::optional<ScaledImage> image = decodeImageFileScaled(
            file.string(), [&](int width, int height) { return service->decodeLevelFor(width, height, requests); });
        if (!image) continue;
        service->performScaledRequests(*image, requests);
        tallyRequests(tally, requests);
      }
      printTally(ask, folder.filename().string() + "/", tally);
    }
  }
  // Cuts of 600 x 450 around the small face of pose.jpg, where the search
  // finds the face a second time on some: the pairs that merging removes.
  if (const std::optional<Image> pose = decodeImageFile((media / "photos" / "pose.jpg").string())) {
    for (const char* ask : kAsks) {
      Tally tally;
      for (int top = 120; top <= 140; top += 4) {
        for (int left = 0; left <= 40; left += 2) {
          Image cut;
          cut.width = 600;
          cut.height = 450;
          for (int y = 0; y < cut.height; ++y) {
            const auto row = pose->rgb.begin() + (static_cast<ptrdiff_t>(top + y) * pose->width + left) * 3;
            cut.rgb.insert(cut.rgb.end(), row, row + cut.width * 3);
          }
          ImageRequests requests = requestsFor(ask);
          service->performRequests(cut, requests);
          tallyRequests(tally, requests);
        }
      }
      printTally(ask, "cuts of photos/pose.jpg", tally);
    }
  }
  // Clips: the head search of segment mode, and every pass on every sample.
  std::vector<std::string> clips;
  for (const fs::directory_entry& e : fs::directory_iterator(media / "video")) {
    if (e.path().extension() == ".mp4") clips.push_back(e.path().string());
  }
  std::sort(clips.begin(), clips.end());
  for (const std::string& clip : clips) {
    for (bool full : {false, true}) {
      Tally tally;
      if (!tallySegmentRun(clip, full, tally)) {
        std::printf("one box: %s could not be read\n", clip.c_str());
        break;
      }
      printTally(full ? "full search" : "head search", fs::path(clip).filename().string(), tally);
    }
  }
}

}  // namespace zentro::bench
