// Vision services: faces, face landmarks and human bodies found in one image.
// Every rectangle is normalized to the analysed image (0..1 on both axes) with
// the origin at the bottom-left corner; x, y is the lower-left corner.
// Angles are radians. Landmark points are normalized to the face's box.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/image/image.h"

namespace zentro {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Point {
  double x = 0, y = 0;
};

struct LandmarkRegion {
  std::vector<Point> normalizedPoints;  // normalized to the face's bounding box
};

struct FaceLandmarks {
  std::optional<LandmarkRegion> innerLips;
};

struct FaceObservation {
  Rect boundingBox;
  float confidence = 0;  // 0..1
  // Yaw is positive when the face turns towards the right edge of the image
  // as the viewer sees it; pitch is positive when the face tilts up.
  std::optional<double> yaw;
  std::optional<double> pitch;
  std::optional<FaceLandmarks> landmarks;
};

struct HumanObservation {
  Rect boundingBox;
  float confidence = 0;  // 0..1
};

// Requests carry their settings in and their results out; results stay empty
// (no value) when the request found nothing or could not run.
struct FaceRectanglesRequest {
  int revision = 3;
  // Boxes and confidences only: no yaw or pitch, and faces are not confirmed
  // by the face mesh (a stricter detector score stands in for that check).
  bool boxesOnly = false;
  // Where faces can matter to the caller (the head filter of segment mode),
  // normalized with the origin bottom-left; width or height 0: nowhere. The
  // full-range detector then runs on the whole image, the short-range one
  // only once that found a face and the area is not empty, and the tiles
  // only where they meet the area. Unset: every pass.
  std::optional<Rect> focus;
  // With focus and boxesOnly: within the area, faces down to this many
  // picture pixels on their short side are searched too (finer tile passes
  // where a trace of a face calls for them); 0: the first tile pass only.
  double smallestFace = 0;
  std::optional<std::vector<FaceObservation>> results;
};

struct FaceLandmarksRequest {
  std::optional<std::vector<FaceObservation>> results;
};

struct HumanRectanglesRequest {
  bool upperBodyOnly = true;
  std::optional<std::vector<HumanObservation>> results;
};

// The requests of one perform call, run in this order: face rectangles, face
// landmarks, human rectangles. Absent requests are not run.
struct ImageRequests {
  std::optional<FaceRectanglesRequest> faceRectangles;
  std::optional<FaceLandmarksRequest> faceLandmarks;
  std::optional<HumanRectanglesRequest> humanRectangles;
};

class VisionService {
 public:
  virtual ~VisionService() = default;
  // Runs every present request on the image and fills its results. Returns
  // false on failure; results already filled stay readable.
  virtual bool performRequests(const Image& image, ImageRequests& requests) = 0;

  // Reduced-scale analysis of a decoded file: the coarsest level (a scale of
  // 2^-level, see ScaledImage) at which this service can analyse a picture of
  // this upright size for these requests without changing what it finds. 0
  // unless performScaledRequests reads the finer parts it needs itself.
  virtual int decodeLevelFor(int width, int height, const ImageRequests& requests) {
    (void)width, (void)height, (void)requests;
    return 0;
  }
  // As performRequests, on a picture decoded at the level decodeLevelFor
  // gave (or at full resolution, level 0); every result is normalized to the
  // whole picture as performRequests' are.
  virtual bool performScaledRequests(const ScaledImage& image, ImageRequests& requests) {
    return image.level == 0 && performRequests(image.image, requests);
  }
};

// The real vision service of this build. Every service it makes shares the
// process's models (loaded once, on first use, running on the shared pool)
// and runs one request at a time across them.
std::unique_ptr<VisionService> makeVisionService();

// A real service with models of its own (loaded on its first request, only
// those the requests need) that run on the calling thread alone, without the
// pool: for callers that analyse several images at once, one service per
// thread. A service is used by one thread at a time. Results equal those of
// makeVisionService's services.
std::unique_ptr<VisionService> makeOwnVisionService();

}  // namespace zentro
