/*
 * Builds the anchor grid, decodes a detector's raw outputs against it into boxes and keypoints,
 * and lays out the square image windows that the model is fed. Decoded detections are in
 * model-input pixels, so they go through mapFromWindow before they are compared with the image,
 * with a window edge or with detections of another window. Duplicates are reduced in two ways:
 * suppressFaceOverlaps averages detections by IoU, while mergeSameFaces picks among finished boxes
 * by how much of the smaller one is covered. The functions share no state; what ties them together
 * is order, since anchor i must describe output row i.
 */
#include "platform/vision/face_detection.h"
#include "platform/vision/box_overlap.h"

#include <algorithm>
#include <cmath>

namespace zentro {

std::vector<FaceAnchor> makeFaceAnchors(int inputSize, std::span<const AnchorLayer> layers) {
  std::vector<FaceAnchor> anchors;
  for (const AnchorLayer& layer : layers) {
    if (layer.stride <= 0 || layer.anchorsPerCell <= 0) continue;
    // Rounding up keeps a partly covered last cell. For input 128, layers {8, 2} and {16, 6} give
    // 16 * 16 * 2 + 8 * 8 * 6 = 896 anchors.
    const int grid = (inputSize + layer.stride - 1) / layer.stride;
    for (int y = 0; y < grid; ++y) {
      for (int x = 0; x < grid; ++x) {
        const FaceAnchor anchor{(static_cast<float>(x) + 0.5f) / static_cast<float>(grid),
                                (static_cast<float>(y) + 0.5f) / static_cast<float>(grid)};
        // The anchors of a cell are identical but still stored one by one, because decoding
        // indexes boxes and logits by anchor position.
        for (int i = 0; i < layer.anchorsPerCell; ++i) anchors.push_back(anchor);
      }
    }
  }
  return anchors;
}

float faceScore(float logit) {
  // In double: exp(100) overflows a float.
  const double clamped = std::clamp(static_cast<double>(logit), -100.0, 100.0);
  return static_cast<float>(1.0 / (1.0 + std::exp(-clamped)));
}

std::vector<FaceDetection> decodeFaceDetections(const float* boxes, const float* logits,
                                                std::span<const FaceAnchor> anchors, int inputSize, float minScore) {
  std::vector<FaceDetection> found;
  const float size = static_cast<float>(inputSize);
  for (size_t i = 0; i < anchors.size(); ++i) {
    const float score = faceScore(logits[i]);
    // The negated comparison also drops a NaN score, which would break the ordering in the later
    // sort.
    if (!(score >= minScore)) continue;
    const float* raw = boxes + i * 16;
    const float cx = anchors[i].x * size + raw[0];
    const float cy = anchors[i].y * size + raw[1];
    const float w = raw[2], h = raw[3];
    // A zero, negative or NaN size is dropped here, so decoded boxes have left <= right and top <=
    // bottom.
    if (!(w > 0) || !(h > 0)) continue;
    FaceDetection d;
    d.left = cx - w * 0.5f;
    d.right = cx + w * 0.5f;
    d.top = cy - h * 0.5f;
    d.bottom = cy + h * 0.5f;
    for (int k = 0; k < kFaceKeypointCount; ++k) {
      // Keypoints follow the four box values and are offsets from the anchor centre, not from the
      // box centre; the last one (k = 5) reads raw[14] and raw[15].
      d.keypoints[k] = {anchors[i].x * size + raw[4 + 2 * k], anchors[i].y * size + raw[5 + 2 * k]};
    }
    d.score = score;
    found.push_back(d);
  }
  return found;
}

float faceIoU(const FaceDetection& a, const FaceDetection& b) { return boxIoU(a, b); }

std::vector<FaceDetection> suppressFaceOverlaps(std::vector<FaceDetection> detections, float iouThreshold) {
  // The order set here lasts through all rounds, since rest is filled in sequence; the front is
  // therefore the best remaining detection each time.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const FaceDetection& a, const FaceDetection& b) { return a.score > b.score; });
  std::vector<FaceDetection> kept;
  std::vector<FaceDetection> rest;
  while (!detections.empty()) {
    // Overlap is measured against this unmerged copy, so the group does not drift as boxes are
    // averaged in.
    const FaceDetection best = detections.front();
    double weight = 0;
    double box[4] = {0, 0, 0, 0};
    double points[kFaceKeypointCount][2] = {};
    rest.clear();
    for (const FaceDetection& d : detections) {
      // The address test takes the front even if its IoU with itself does not exceed the
      // threshold, as with an empty box. Each round thus removes at least one detection and the
      // loop ends.
      if (faceIoU(best, d) > iouThreshold || &d == &detections.front()) {
        weight += d.score;
        box[0] += static_cast<double>(d.left) * d.score;
        box[1] += static_cast<double>(d.top) * d.score;
        box[2] += static_cast<double>(d.right) * d.score;
        box[3] += static_cast<double>(d.bottom) * d.score;
        for (int k = 0; k < kFaceKeypointCount; ++k) {
          points[k][0] += static_cast<double>(d.keypoints[k][0]) * d.score;
          points[k][1] += static_cast<double>(d.keypoints[k][1]) * d.score;
        }
      } else {
        rest.push_back(d);
      }
    }
    FaceDetection merged = best;
    // With a zero weight sum the best box stays as it is, avoiding a division by zero. Otherwise,
    // lefts 10 and 20 scored 0.9 and 0.6 give (9 + 12) / 1.5 = 14.
    if (weight > 0) {
      merged.left = static_cast<float>(box[0] / weight);
      merged.top = static_cast<float>(box[1] / weight);
      merged.right = static_cast<float>(box[2] / weight);
      merged.bottom = static_cast<float>(box[3] / weight);
      for (int k = 0; k < kFaceKeypointCount; ++k) {
        merged.keypoints[k] = {static_cast<float>(points[k][0] / weight), static_cast<float>(points[k][1] / weight)};
      }
    }
    kept.push_back(merged);
    detections.swap(rest);
  }
  return kept;
}

namespace {

double boxArea(const RankedFaceBox& b) { return std::max(0.0, b.right - b.left) * std::max(0.0, b.bottom - b.top); }

// At least minCovered of the smaller box's area lies inside the other.
bool sameFace(const RankedFaceBox& a, const RankedFaceBox& b, double minCovered) {
  const double iw = std::min(a.right, b.right) - std::max(a.left, b.left);
  const double ih = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  // Boxes that only touch stop here; otherwise an empty box would pass the test below as 0 >= 0.
  if (!(iw > 0) || !(ih > 0)) return false;
  // With minCovered 0.6, a 10x10 box with 70 of its 100 pixels inside a larger one matches; with
  // 50 it does not.
  return iw * ih >= minCovered * std::min(boxArea(a), boxArea(b));
}

// Confirmed over unconfirmed, then the higher score.
bool rankedAbove(const RankedFaceBox& a, const RankedFaceBox& b) {
  if (a.confirmed != b.confirmed) return a.confirmed;
  return a.score > b.score;
}

}  // namespace

std::vector<size_t> mergeSameFaces(std::span<const RankedFaceBox> boxes, double minCovered) {
  std::vector<size_t> bySize(boxes.size());
  for (size_t i = 0; i < bySize.size(); ++i) bySize[i] = i;
  std::stable_sort(bySize.begin(), bySize.end(),
                   [&](size_t a, size_t b) { return boxArea(boxes[a]) < boxArea(boxes[b]); });
  // A box spanning faces of their own gives way; the smaller boxes are
  // settled first, so a spanning box inside a larger one counts for nothing.
  std::vector<bool> standing(boxes.size(), true);
  std::vector<size_t> faces;
  for (size_t n = 0; n < bySize.size(); ++n) {
    const RankedFaceBox& outer = boxes[bySize[n]];
    faces.clear();
    for (size_t m = 0; m < n; ++m) {
      const size_t inner = bySize[m];
      // Inner boxes come earlier in size order, so their standing is already final.
      if (!standing[inner] || (outer.confirmed && !boxes[inner].confirmed)) continue;
      if (!sameFace(outer, boxes[inner], minCovered)) continue;
      // Several boxes of one face count once; otherwise two detections of the same face would
      // unseat a larger box around it.
      const bool known = std::any_of(faces.begin(), faces.end(),
                                     [&](size_t f) { return sameFace(boxes[f], boxes[inner], minCovered); });
      if (!known) faces.push_back(inner);
    }
    if (faces.size() >= 2) standing[bySize[n]] = false;
  }
  // Of the boxes showing one face, the best ranked.
  std::vector<size_t> byRank;
  // Indices go in ascending, so the stable sort below leaves the earlier box ahead on a tie.
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (standing[i]) byRank.push_back(i);
  }
  std::stable_sort(byRank.begin(), byRank.end(), [&](size_t a, size_t b) { return rankedAbove(boxes[a], boxes[b]); });
  std::vector<size_t> kept;
  for (size_t i : byRank) {
    // Only kept boxes are compared: one that matches merely a dropped box survives.
    const bool taken =
        std::any_of(kept.begin(), kept.end(), [&](size_t k) { return sameFace(boxes[k], boxes[i], minCovered); });
    if (!taken) kept.push_back(i);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

FaceWindow letterboxWindow(int imageWidth, int imageHeight) {
  const double side = std::max(imageWidth, imageHeight);
  // The shorter axis gets a start at or below zero: a 400x300 image gives left 0, top -50, side
  // 400.
  return {(imageWidth - side) * 0.5, (imageHeight - side) * 0.5, side};
}

namespace {

// Start positions of the tiles along one axis.
std::vector<double> tileStarts(double length, double side, double overlap) {
  if (length <= side) return {(length - side) * 0.5};
  // The cap keeps the divisor below at a tenth of the side or more, which bounds the number of
  // tiles.
  overlap = std::clamp(overlap, 0.0, side * 0.9);
  // Length 1000, side 400 and overlap 100 give 1 + 600 / 300 = 3 tiles, starting at 0, 300 and
  // 600. The 1e-9 stops rounding error from adding a tile when the division comes out even.
  const int count = 1 + static_cast<int>(std::ceil((length - side) / (side - overlap) - 1e-9));
  std::vector<double> starts;
  const double step = (length - side) / (count - 1);
  for (int i = 0; i < count; ++i) starts.push_back(i * step);
  return starts;
}

}  // namespace

std::vector<FaceWindow> tileWindows(int imageWidth, int imageHeight, double side, double overlap) {
  std::vector<FaceWindow> windows;
  if (!(side > 0)) return windows;
  for (double top : tileStarts(imageHeight, side, overlap)) {
    for (double left : tileStarts(imageWidth, side, overlap)) windows.push_back({left, top, side});
  }
  return windows;
}

FaceDetection mapFromWindow(const FaceDetection& d, const FaceWindow& window, int inputSize) {
  // Image pixels per input pixel: side 384 on input 192 gives 2, so x = 10 in a window at left 100
  // maps to 120.
  const double scale = window.side / inputSize;
  auto mapX = [&](float x) { return static_cast<float>(window.left + x * scale); };
  auto mapY = [&](float y) { return static_cast<float>(window.top + y * scale); };
  FaceDetection out = d;
  out.left = mapX(d.left);
  out.right = mapX(d.right);
  out.top = mapY(d.top);
  out.bottom = mapY(d.bottom);
  for (int k = 0; k < kFaceKeypointCount; ++k) {
    out.keypoints[k] = {mapX(d.keypoints[k][0]), mapY(d.keypoints[k][1])};
  }
  return out;
}

bool touchesInnerEdge(const FaceDetection& d, const FaceWindow& window, int imageWidth, int imageHeight,
                      double margin) {
  const double right = window.left + window.side;
  const double bottom = window.top + window.side;
  // Edges on or beyond the image border are exempt, as no neighbouring window could show more of
  // the face there; a letterbox window therefore never returns true.
  if (window.left > 0 && d.left < window.left + margin) return true;
  if (window.top > 0 && d.top < window.top + margin) return true;
  if (right < imageWidth && d.right > right - margin) return true;
  if (bottom < imageHeight && d.bottom > bottom - margin) return true;
  return false;
}

}  // namespace zentro
