#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>

#include "platform/vision/body_detection.h"
#include "platform/vision/face_finder.h"
#include "platform/nn/models.h"
#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_shelf.h"
#include "platform/os/cpu_budget.h"
#include "platform/vision/vision.h"

namespace zentro {

namespace {

// The face models run on the shared pool (the calling thread alone below a
// budget of 4, see nnPoolThreadsFor). A pool of four takes the full-range
// detector from 9.1 to 4.8-6.3 ms and the mesh from 3.5 to 2.0-2.3 ms (bench
// "nn"). Its workers sleep, so eight segment runs side by side on 16 CPUs take
// 11.6-11.9 s each, against 10.6-11.8 s with every network on the calling
// thread, and ZENTRO_THREADS=64 is no slower than the default (6.9 s, 7.4 s).
constexpr int kFaceModelThreads = 0;

// The face models of the process: the detectors on the first face request,
// the mesh on the first one that needs it. Null when loading failed (then
// every such request of the run fails the same way).
FaceModels* sharedFaceModels(bool withMesh) {
  static FaceModels models;
  static std::once_flag detectorsOnce, meshOnce;
  static bool detectorsLoaded = false, meshLoaded = false;
  std::call_once(detectorsOnce, [] { detectorsLoaded = loadFaceDetectors(models, kFaceModelThreads).empty(); });
  if (!detectorsLoaded) return nullptr;
  if (withMesh) {
    std::call_once(meshOnce, [] { meshLoaded = loadFaceMesh(models, kFaceModelThreads).empty(); });
    if (!meshLoaded) return nullptr;
  }
  return &models;
}

// Pixels (origin top-left) to the normalized box with the origin bottom-left,
// clipped to the image.
Rect normalizedBox(const FaceBox& box, int width, int height) {
  const double left = std::clamp(box.left / width, 0.0, 1.0);
  const double right = std::clamp(box.right / width, 0.0, 1.0);
  const double top = std::clamp(box.top / height, 0.0, 1.0);
  const double bottom = std::clamp(box.bottom / height, 0.0, 1.0);
  return {left, 1 - bottom, right - left, bottom - top};
}

FaceObservation makeObservation(const FoundFace& face, int width, int height, bool withLandmarks) {
  FaceObservation observation;
  const FaceBox box = reportedFaceBox(face);
  observation.boundingBox = normalizedBox(box, width, height);
  observation.confidence = face.detection.score;
  if (face.angles) {
    observation.yaw = face.angles->yaw;
    observation.pitch = face.angles->pitch;
  }
  const Rect& r = observation.boundingBox;
  if (withLandmarks && face.mesh && r.width > 0 && r.height > 0) {
    // The points are taken in the face's upright frame: turned about the box
    // centre by minus the roll of the eye line (outer eye corners), so that a
    // tilted head does not read as an open mouth.
    const Vec3& rightEye = face.mesh->points[33];
    const Vec3& leftEye = face.mesh->points[263];
    const double roll = std::atan2(leftEye[1] - rightEye[1], leftEye[0] - rightEye[0]);
    const double c = std::cos(roll), s = std::sin(roll);
    const double cx = (box.left + box.right) * 0.5, cy = (box.top + box.bottom) * 0.5;
    LandmarkRegion lips;
    for (int index : kInnerLipMeshIndices) {
      const Vec3& p = face.mesh->points[static_cast<size_t>(index)];
      const double dx = p[0] - cx, dy = p[1] - cy;
      const double x = (cx + dx * c + dy * s) / width;
      const double y = 1 - (cy - dx * s + dy * c) / height;
      lips.normalizedPoints.push_back({(x - r.x) / r.width, (y - r.y) / r.height});
    }
    observation.landmarks.emplace();
    observation.landmarks->innerLips = std::move(lips);
  }
  return observation;
}

// Detector score of a trace of a face that calls for the finer tiles of a
// focused boxes-only search (the unfocused search's is FaceSearchSettings').
constexpr float kFocusedTraceScore = 0.3f;

// The search down to the pixel floor where the mesh confirms each candidate;
// boxes-only searches (segment mode's head filter) keep the plain tiling, as
// their detector score alone would let the many more windows of the finer
// passes through as more false faces.
FaceSearchSettings faceSearchSettingsFor(bool withMesh) {
  FaceSearchSettings settings;
  if (!withMesh) settings.smallestFace = 0;
  return settings;
}

// Threads at work on pictures: one for each vision service alive (a photo
// worker keeps its service for all its photos) and those lent to spread a
// search's tile windows, so that a search spreads over the threads the
// workers leave idle (a single photo, the last photos of a run) and never
// past the budget.
std::atomic<int> threadsAtWork{0};

struct ServiceAtWork {
  ServiceAtWork() { ++threadsAtWork; }
  ~ServiceAtWork() { --threadsAtWork; }
  ServiceAtWork(const ServiceAtWork&) = delete;
  ServiceAtWork& operator=(const ServiceAtWork&) = delete;
};

int borrowThreads(int wanted) {
  int busy = threadsAtWork.load();
  for (;;) {
    const int granted = std::clamp(threadBudget() - busy, 0, std::max(wanted, 0));
    if (granted == 0) return 0;
    if (threadsAtWork.compare_exchange_weak(busy, busy + granted)) return granted;
  }
}

void giveBackThreads(int count) { threadsAtWork -= count; }

// Full-range detector copies for spread searches, each run on the thread
// that leases it: some 9 MB a copy, at most one per thread of the budget.
NnModelShelf& fullRangeDetectorShelf() {
  static NnModelShelf shelf([] { return loadTfliteModel(modelBytes(ModelFile::faceDetectionFullRange), 1); },
                            threadBudget());
  return shelf;
}

// callerLeases: the service's own detector runs on the shared pool.
FaceSearchSpread faceSearchSpread(bool callerLeases) {
  return {&fullRangeDetectorShelf(), borrowThreads, giveBackThreads, callerLeases};
}

// models(withMesh): the face models to run, null when they cannot be loaded.
// modelsInUse: held while they run, when several threads share them.
// scaled: the picture at a reduced level with its finer parts, or null when
// `image` is the full picture. spread: threads for the tile windows of
// searches with the mesh (face report mode; segment mode's boxes-only
// searches share their CPUs with its pipeline and run in turn), or null.
bool performFaceRequests(const Image& image, const ScaledImage* scaled, ImageRequests& requests,
                         const std::function<FaceModels*(bool withMesh)>& models, std::mutex* modelsInUse,
                         const FaceSearchSpread* spread) {
  const bool wantRectangles = requests.faceRectangles.has_value();
  const bool wantLandmarks = requests.faceLandmarks.has_value();
  if (!wantRectangles && !wantLandmarks) return true;
  if (image.width <= 0 || image.height <= 0 ||
      image.rgb.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3) {
    return false;
  }
  const int width = scaled ? scaled->fullWidth : image.width;
  const int height = scaled ? scaled->fullHeight : image.height;
  if (width <= 0 || height <= 0) return false;
  // One search serves both requests; the mesh runs only when a caller needs
  // angles or landmarks.
  const bool withMesh = wantLandmarks || !requests.faceRectangles->boxesOnly;
  // The models run one inference at a time.
  std::unique_lock<std::mutex> lock;
  if (modelsInUse) lock = std::unique_lock<std::mutex>(*modelsInUse);
  // The detectors first; the mesh is loaded once a candidate needs it, so a
  // run on images without faces never builds it.
  FaceModels* faceModels = models(false);
  if (!faceModels) return false;
  FaceImage faceImage = scaled && scaled->level > 0
                            ? makeScaledFaceImage(image, scaled->level, width, height,
                                                  [scaled](int level, int left, int top, int w, int h) {
                                                    return decodeScaledRegion(*scaled, level, left, top, w, h);
                                                  })
                            : makeFaceImage(image);
  std::optional<FocusedSearch> focus;
  if (wantRectangles && requests.faceRectangles->focus) {
    const Rect& r = *requests.faceRectangles->focus;
    focus = FocusedSearch{r.x * width, (1 - r.y - r.height) * height, (r.x + r.width) * width, (1 - r.y) * height};
  }
  FaceSearchSettings settings = faceSearchSettingsFor(withMesh);
  if (focus && !withMesh) {
    // The head filter's finer passes, on every second sample of a video:
    // traces of 0.1 call for tiles all over the people in view (a 10 s
    // 1080p run on two cores took 11.4 s against 6.0 s without finer
    // passes); 0.3 costs 0.2 s there and still finds the 23 px head of the
    // small-person test.
    settings.smallestFace = std::max(0.0, requests.faceRectangles->smallestFace);
    settings.traceScore = kFocusedTraceScore;
  }
  std::optional<std::vector<FaceDetection>> candidates =
      detectFaceCandidates(*faceModels, faceImage, candidateScoreFor(withMesh, settings), settings,
                           focus ? &*focus : nullptr, nullptr, withMesh ? spread : nullptr);
  if (!candidates) return false;
  if (withMesh && !candidates->empty()) {
    faceModels = models(true);
    if (!faceModels) return false;
  }
  std::optional<std::vector<FoundFace>> faces =
      facesFromCandidates(*faceModels, faceImage, withMesh, *candidates, settings);
  if (!faces) return false;

  if (wantRectangles) {
    const bool boxesOnly = requests.faceRectangles->boxesOnly;
    std::vector<FaceObservation> results;
    for (const FoundFace& face : *faces) {
      FaceObservation observation = makeObservation(face, width, height, false);
      if (boxesOnly) {
        observation.yaw.reset();
        observation.pitch.reset();
      }
      results.push_back(std::move(observation));
    }
    requests.faceRectangles->results = std::move(results);
  }
  if (wantLandmarks) {
    std::vector<FaceObservation> results;
    for (const FoundFace& face : *faces) {
      results.push_back(makeObservation(face, width, height, true));
    }
    requests.faceLandmarks->results = std::move(results);
  }
  return true;
}

// The models of the process, shared by every service made by
// makeVisionService and run one inference at a time.
FaceModels* sharedModelsFor(bool withMesh) { return sharedFaceModels(withMesh); }
std::mutex sharedModelsInUse;

int sideAtLevel(int full, int level) { return int((int64_t{full} + (int64_t{1} << level) - 1) >> level); }

// Reduced decoding only from a quarter of each side on (pictures of some
// 1300 pixels and more): at half scale the detectors' slightly different
// input moved one face of the test photos (three_people.jpg) by 1.1 degrees
// of pitch and 0.027 of lip opening, for a decode that is cheap there anyway.
constexpr int kMinScaledLevel = 2;

// The coarsest level the face search's detector passes read from; with the
// body request no coarser than leaves the body detector's input to shrink
// to (it sees the picture through its own area resize).
int scaledLevelFor(FaceModels* models, int width, int height, const ImageRequests& requests) {
  if (!models || (!requests.faceRectangles && !requests.faceLandmarks)) return 0;
  if (requests.faceRectangles && requests.faceRectangles->focus) return 0;
  const bool withMesh = requests.faceLandmarks || !requests.faceRectangles->boxesOnly;
  int level = std::min(faceDetectorLevel(width, height, *models, faceSearchSettingsFor(withMesh)), kMaxJpegScaleLevel);
  if (requests.humanRectangles) {
    while (level > 0 && sideAtLevel(std::max(width, height), level) < kBodyInputSize) --level;
  }
  return level >= kMinScaledLevel ? level : 0;
}

class RealVisionService : public VisionService {
 public:
  bool performRequests(const Image& image, ImageRequests& requests) override {
    return perform(image, nullptr, requests);
  }
  int decodeLevelFor(int width, int height, const ImageRequests& requests) override {
    return scaledLevelFor(sharedModelsFor(false), width, height, requests);
  }
  bool performScaledRequests(const ScaledImage& image, ImageRequests& requests) override {
    return perform(image.image, &image, requests);
  }

 private:
  bool perform(const Image& image, const ScaledImage* scaled, ImageRequests& requests) {
    try {
      bool ok = performFaceRequests(image, scaled, requests, sharedModelsFor, &sharedModelsInUse, &spread_);
      if (requests.humanRectangles) {
        // Whole bodies only: the detector has no upper-body mode.
        std::vector<HumanObservation> bodies;
        if (detectHumans(image, bodies)) {
          requests.humanRectangles->results = std::move(bodies);
        } else {
          ok = false;
        }
      }
      return ok;
    } catch (const std::exception&) {
      return false;  // allocation failures and library errors: nothing found
    }
  }

  ServiceAtWork atWork_;
  // The shared models run on the pool from a budget of 4 on.
  const FaceSearchSpread spread_ = faceSearchSpread(kFaceModelThreads != 1 && nnPoolThreads() > 1);
};

// Copies of the body detector that every service made by
// makeOwnVisionService leases for its runs, each on the calling thread. A
// copy takes some 55 MB: its arena 23 MB (a 256x256x64 tensor alone is 16
// MB), XNNPACK's indirection buffers 12 MB, the packed weights 8 MB, which
// the installed XNNPACK cannot share between runtimes. With a copy per
// worker, --lips over 256 photos peaked at 350 MB with 4 workers against 105
// MB with one; with two copies, at 245 MB. The detector is about two thirds
// of a photo's work with --lips, so two copies keep up with 3 workers and
// bound the speed from 4 CPUs on (4 CPUs: 9.5-10 s against 7.5 s).
constexpr int kBodyDetectorCopies = 2;

NnModelShelf& bodyDetectorShelf() {
  static NnModelShelf shelf([] { return loadBodyDetector(1); }, kBodyDetectorCopies);
  return shelf;
}

// Face models of its own, loaded on first use to run on the calling thread
// alone, and the body detector leased from bodyDetectorShelf for each run:
// services on different threads run at the same time. A part that failed to
// load fails every later request of that kind the same way.
class OwnModelsVisionService : public VisionService {
 public:
  bool performRequests(const Image& image, ImageRequests& requests) override {
    return perform(image, nullptr, requests);
  }
  int decodeLevelFor(int width, int height, const ImageRequests& requests) override {
    return scaledLevelFor(faceModels(false), width, height, requests);
  }
  bool performScaledRequests(const ScaledImage& image, ImageRequests& requests) override {
    return perform(image.image, &image, requests);
  }

 private:
  bool perform(const Image& image, const ScaledImage* scaled, ImageRequests& requests) {
    try {
      // With the body request the workers take turns with the body-detector
      // copies and are capped for memory (--lips): their searches do not
      // spread, as detector copies would take what the cap keeps.
      bool ok = performFaceRequests(
          image, scaled, requests, [this](bool withMesh) { return faceModels(withMesh); }, nullptr,
          requests.humanRectangles ? nullptr : &spread_);
      if (requests.humanRectangles) {
        std::vector<HumanObservation> bodies;
        NnModelLease body = leaseNnModel(bodyDetectorShelf());
        if (body.model && detectHumans(*body.model, image, bodies)) {
          requests.humanRectangles->results = std::move(bodies);
        } else {
          ok = false;
        }
      }
      return ok;
    } catch (const std::exception&) {
      return false;
    }
  }

  enum class Load { notYet, loaded, failed };

  FaceModels* faceModels(bool withMesh) {
    if (detectors_ == Load::notYet) detectors_ = loadFaceDetectors(models_, 1).empty() ? Load::loaded : Load::failed;
    if (detectors_ != Load::loaded) return nullptr;
    if (withMesh && mesh_ == Load::notYet) mesh_ = loadFaceMesh(models_, 1).empty() ? Load::loaded : Load::failed;
    if (withMesh && mesh_ != Load::loaded) return nullptr;
    return &models_;
  }

  FaceModels models_;
  Load detectors_ = Load::notYet, mesh_ = Load::notYet;
  ServiceAtWork atWork_;
  const FaceSearchSpread spread_ = faceSearchSpread(false);
};

}  // namespace

std::unique_ptr<VisionService> makeVisionService() { return std::make_unique<RealVisionService>(); }

std::unique_ptr<VisionService> makeOwnVisionService() { return std::make_unique<OwnModelsVisionService>(); }

}  // namespace zentro
