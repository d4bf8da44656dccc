#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/stdio.h"
#include "segment/mask_filters.h"

namespace zentro {
namespace {

constexpr int kDetectorRevision = 3;
constexpr float kMinConfidence = 0.5f;
constexpr double kOtherHeadAreaRatio = 0.55;
constexpr int64_t kTrackLife = 20;
constexpr double kSideMargin = 0.45;    // x face width, left and right
constexpr double kTopMargin = 0.7;      // x face height, above the top edge
constexpr double kBottomMargin = 0.35;  // x face height, below the bottom edge

// The same area with width and height not below 0.
Rect standardized(Rect r) {
  if (r.width < 0) {
    r.x += r.width;
    r.width = -r.width;
  }
  if (r.height < 0) {
    r.y += r.height;
    r.height = -r.height;
  }
  return r;
}

double area(const Rect& r) {
  const Rect s = standardized(r);
  return s.width * s.height;
}

// Rectangles intersect when they share area: the open ranges overlap on both
// axes. Rectangles that only touch along an edge or at a corner do not.
bool intersects(const Rect& a0, const Rect& b0) {
  const Rect a = standardized(a0), b = standardized(b0);
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Shortest text that reads back as the same double, always with a fraction
// ("1.0", "0.5"), in exponent form (at least two exponent digits: "5e-05",
// "1.5e-07", "1e-300") when nonzero and below 0.0001 in magnitude, and in
// plain positional form otherwise, however large ("100000000000000000000.0").
// Values that are not finite print as "nan", "inf", "-inf".
void appendDebugNumber(std::string& out, double v) {
  char buf[400];  // the longest positional double has 309 digits
  const bool tiny = v != 0 && std::fabs(v) < 0.0001;
  std::to_chars_result r = tiny ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                                : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  out += text;
  if (!tiny && std::isfinite(v) && text.find('.') == std::string_view::npos) out += ".0";
}

// "faces [[minX, minY, width, confidence], ...]" over every observation,
// before any filtering, in the detector's order.
std::string debugLine(const std::vector<FaceObservation>& faces) {
  std::string line = "faces [";
  for (size_t i = 0; i < faces.size(); ++i) {
    const Rect box = standardized(faces[i].boundingBox);
    if (i) line += ", ";
    line += '[';
    appendDebugNumber(line, box.x);
    line += ", ";
    appendDebugNumber(line, box.y);
    line += ", ";
    appendDebugNumber(line, box.width);
    line += ", ";
    appendDebugNumber(line, static_cast<double>(faces[i].confidence));
    line += ']';
  }
  line += ']';
  return line;
}

// Clamps a pixel edge to 0..limit before it becomes an integer, so edges
// that are infinite or beyond the 64-bit range clip like any other.
int64_t clippedEdge(double v, int64_t limit) {
  const double hi = static_cast<double>(limit);
  return static_cast<int64_t>(v < 0 ? 0 : v > hi ? hi : v);
}

void eraseHead(const Rect& box0, uint8_t* mask, int64_t width, int64_t height) {
  const Rect box = standardized(box0);
  const double W = static_cast<double>(width), H = static_cast<double>(height);
  const double minX = box.x, maxX = box.x + box.width, minY = box.y, maxY = box.y + box.height;
  const double left = std::floor((minX - kSideMargin * box.width) * W);
  const double right = std::ceil((maxX + kSideMargin * box.width) * W);
  const double top = std::floor(((1 - maxY) - kTopMargin * box.height) * H);
  const double bottom = std::ceil(((1 - minY) + kBottomMargin * box.height) * H);
  // A box with a NaN coordinate has no place on the mask: nothing is cleared.
  if (std::isnan(left) || std::isnan(right) || std::isnan(top) || std::isnan(bottom)) return;
  const int64_t x0 = clippedEdge(left, width), x1 = clippedEdge(right, width);
  const int64_t y0 = clippedEdge(top, height), y1 = clippedEdge(bottom, height);
  for (int64_t y = y0; y < y1; ++y) {
    for (int64_t x = x0; x < x1; ++x) mask[y * width + x] = 0;
  }
}

// Margin around the mask's person pixels within which a face can clear
// some of them, as a fraction of the mask's longer side: the cleared region
// reaches 0.45 face widths beside the face and 0.7 face heights above it,
// and the faces only the further passes find are under a tenth of the side.
constexpr double kSearchAreaMargin = 0.1;

// Faces of this many frame pixels are searched for within that area (finer
// tile passes where a coarser pass left a trace of a face): the heads of
// small people beside the main ones.
constexpr double kSmallestOtherFace = 20;

}  // namespace

Rect maskSearchArea(const uint8_t* mask, int64_t w, int64_t h) {
  int64_t x0 = w, x1 = -1, y0 = h, y1 = -1;
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* row = mask + y * w;
    for (int64_t x = 0; x < w; ++x) {
      if (!row[x]) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return Rect{};
  const double W = static_cast<double>(w), H = static_cast<double>(h), margin = kSearchAreaMargin * std::max(W, H);
  const double left = std::max(0.0, (x0 - margin) / W), right = std::min(1.0, (x1 + 1 + margin) / W);
  const double top = std::max(0.0, (y0 - margin) / H), bottom = std::min(1.0, (y1 + 1 + margin) / H);
  return Rect{left, 1 - bottom, right - left, bottom - top};
}

FaceSearchResult searchFaces(const FrameImage& image, const uint8_t* mask, int64_t width, int64_t height, bool focused,
                             RenderContext& faceCtx, VisionService& vision) {
  FaceSearchResult result;
  ImageRequests requests;
  requests.faceRectangles = FaceRectanglesRequest{};
  requests.faceRectangles->revision = kDetectorRevision;
  requests.faceRectangles->boxesOnly = true;  // no face mesh: only boxes are used here
  if (focused) {
    requests.faceRectangles->focus = maskSearchArea(mask, width, height);
    requests.faceRectangles->smallestFace = kSmallestOtherFace;
  }
  Image bitmap;
  if (!renderFrameToImage(faceCtx, image, bitmap)) return result;
  result.rendered = true;
  const bool detected = vision.performRequests(bitmap, requests);
  faceCtx.scratch.swap(bitmap.rgb);  // hand the pixel buffer back for the next frame
  if (!detected) return result;
  std::optional<std::vector<FaceObservation>>& found = requests.faceRectangles->results;
  result.faces = found ? std::move(*found) : std::vector<FaceObservation>{};
  return result;
}

bool isOwnSearchCall(const HeadSearch& search, uint64_t call) { return search.full || call % kHeadSearchInterval == 0; }

void dropOtherHeads(const FrameImage& image, uint8_t* mask, int64_t width, int64_t height, RenderContext& faceCtx,
                    std::vector<HeadTrack>& otherHeads, VisionService& vision, HeadSearch* search,
                    const FaceSearchResult* early) {
  const bool focused = search && !search->full;
  const bool reuse = focused && !isOwnSearchCall(*search, search->calls++) && search->lastFaces;
  std::vector<FaceObservation> observations;
  if (reuse) {
    observations = *search->lastFaces;
  } else {
    FaceSearchResult found = early ? *early : searchFaces(image, mask, width, height, focused, faceCtx, vision);
    if (!found.rendered) return;
    if (search) search->lastFaces.reset();
    if (!found.faces) return;
    if (focused) search->lastFaces = *found.faces;
    observations = std::move(*found.faces);
  }

  if (std::getenv("SEG_DEBUG") != nullptr) writeErrorLine(debugLine(observations));

  std::vector<Rect> faces;
  for (const FaceObservation& o : observations) {
    if (o.confidence > kMinConfidence) faces.push_back(o.boundingBox);
  }

  std::vector<HeadTrack> aged;
  aged.reserve(otherHeads.size());
  for (const HeadTrack& track : otherHeads) {
    if (track.ttl >= 2) aged.push_back({track.box, track.ttl - 1});
  }
  otherHeads.swap(aged);

  if (faces.size() >= 2) {
    double mainArea = area(faces[0]);
    for (const Rect& f : faces) {
      if (area(f) > mainArea) mainArea = area(f);
    }
    const double limit = mainArea * kOtherHeadAreaRatio;
    for (const Rect& f : faces) {
      if (!(area(f) < limit)) continue;
      std::erase_if(otherHeads, [&](const HeadTrack& t) { return intersects(t.box, f); });
      otherHeads.push_back({f, kTrackLife});
    }
  }

  for (const HeadTrack& track : otherHeads) eraseHead(track.box, mask, width, height);
}

}  // namespace zentro
