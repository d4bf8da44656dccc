#include <cmath>

#include "face_report/face_report.h"

namespace zentro {

namespace {

constexpr float kMinConfidence = 0.5f;
constexpr double kPi = 3.141592653589793;

// Three decimals, halves away from zero.
double round3(double v) { return std::round(v * 1000) / 1000; }

double degrees1(const std::optional<double>& radians) {
  if (!radians) return kNoAngle;
  return std::round(*radians * 180 / kPi * 10) / 10;
}

// Does a listed entry's center lie in the upper half of the body box
// (top-left coordinates), allowing the center slightly above the box top?
bool coversBody(const FaceEntry& entry, double left, double top, double width, double height) {
  double cx = entry.left + entry.width * 0.5;
  double cy = entry.top + entry.height * 0.5;
  return left < cx && cx < left + width && top - 0.02 < cy && cy < top + height * 0.5;
}

// The head an uncovered body gets: 0.42 of its width, centred, and 0.15 of
// its height from its top.
FaceEntry estimatedHead(double left, double top, double width, double height) {
  double headWidth = width * 0.42;
  return {round3(left + (width - headWidth) * 0.5), round3(top), round3(headWidth), round3(height * 0.15), kNoAngle,
          kNoAngle, kEstimatedHead};
}

// Does the head estimated for a body lie on a listed face, or on the hair and
// forehead above it (the face's box grown upward by half its height)? A body
// box cut by the picture's bottom edge can have its middle above the face's
// centre, so the centre test alone would put a second head on that person.
bool headMeetsFace(const FaceEntry& head, const FaceEntry& face) {
  const double top = face.top - face.height * 0.5, bottom = face.top + face.height;
  return head.left < face.left + face.width && face.left < head.left + head.width && head.top < bottom &&
         top < head.top + head.height;
}

}  // namespace

double lipValue(const FaceObservation& face) {
  if (!face.landmarks || !face.landmarks->innerLips) return kNoLipMeasure;
  const std::vector<Point>& points = face.landmarks->innerLips->normalizedPoints;
  if (points.size() < 4) return kNoLipMeasure;
  double minX = points[0].x, maxX = points[0].x, minY = points[0].y, maxY = points[0].y;
  for (const Point& p : points) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  double extentX = maxX - minX;
  double extentY = maxY - minY;
  if (!(extentX > 0.0001)) return kNoLipMeasure;
  return round3(extentY / extentX);
}

ImageRequests faceReportRequests(bool lips) {
  ImageRequests requests;
  if (lips) {
    requests.faceLandmarks.emplace();
    requests.humanRectangles.emplace();
    requests.humanRectangles->upperBodyOnly = false;
  } else {
    requests.faceRectangles.emplace();
    requests.faceRectangles->revision = 3;
  }
  return requests;
}

namespace {

std::vector<FaceEntry> entriesOf(const ImageRequests& requests, bool lips);

}  // namespace

std::vector<FaceEntry> analyzeDecodedImage(const Image& image, bool lips, VisionService& vision) {
  ImageRequests requests = faceReportRequests(lips);
  // A failed perform is not looked at: whatever results exist are used.
  (void)vision.performRequests(image, requests);
  return entriesOf(requests, lips);
}

namespace {

std::vector<FaceEntry> entriesOf(const ImageRequests& requests, bool lips) {
  std::vector<FaceEntry> entries;
  const auto& faces = lips ? requests.faceLandmarks->results : requests.faceRectangles->results;
  if (faces) {
    for (const FaceObservation& face : *faces) {
      if (!(face.confidence > kMinConfidence)) continue;
      const Rect& box = face.boundingBox;
      FaceEntry entry{round3(box.x),      round3((1 - box.y) - box.height),
                      round3(box.width),  round3(box.height),
                      degrees1(face.yaw), degrees1(face.pitch)};
      if (lips) entry.lips = lipValue(face);
      entries.push_back(std::move(entry));
    }
  }

  if (lips && requests.humanRectangles->results) {
    for (const HumanObservation& body : *requests.humanRectangles->results) {
      if (!(body.confidence > kMinConfidence)) continue;
      double left = body.boundingBox.x;
      double top = (1 - body.boundingBox.y) - body.boundingBox.height;
      double width = body.boundingBox.width;
      double height = body.boundingBox.height;
      FaceEntry head = estimatedHead(left, top, width, height);
      bool covered = false;
      for (const FaceEntry& entry : entries) {
        const bool listedFace = entry.lips != kEstimatedHead;
        if (coversBody(entry, left, top, width, height) || (listedFace && headMeetsFace(head, entry))) {
          covered = true;
          break;
        }
      }
      if (!covered) entries.push_back(std::move(head));
    }
  }
  return entries;
}

}  // namespace

std::vector<FaceEntry> analyzeImage(const std::string& path, bool lips, VisionService& vision,
                                    const BeforeDecode& beforeDecode) {
  ImageRequests requests = faceReportRequests(lips);
  // A JPEG is decoded no finer than the service's detectors read it; the
  // service decodes the parts it needs finer (the faces for the mesh) itself.
  std::optional<ScaledImage> image = decodeImageFileScaled(
      path, [&](int width, int height) { return vision.decodeLevelFor(width, height, requests); }, beforeDecode);
  if (!image) return {};
  (void)vision.performScaledRequests(*image, requests);
  return entriesOf(requests, lips);
}

}  // namespace zentro
