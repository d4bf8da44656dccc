// Face detection decoding for the BlazeFace models: anchors, raw outputs to
// scored boxes with six keypoints, weighted non-maximum suppression, and the
// square windows (whole image letterboxed, overlapping tiles) the model sees.
// Boxes and keypoints are in pixels of the analysed image, origin top-left,
// y down, unless a function says it works in model-input pixels.
#pragma once

#include <array>
#include <span>
#include <vector>

namespace zentro {

// One anchor: its centre as a fraction of the model input (0..1).
struct FaceAnchor {
  float x = 0, y = 0;
};

// A feature map of the detector: its stride in input pixels and anchors a cell.
struct AnchorLayer {
  int stride = 0;
  int anchorsPerCell = 0;
};

// Row-major cells of each layer in turn, anchorsPerCell anchors per cell, all
// centred on (cell + 0.5) / grid, grid = ceil(inputSize / stride).
std::vector<FaceAnchor> makeFaceAnchors(int inputSize, std::span<const AnchorLayer> layers);

// Keypoints in model order: the subject's right eye (on the viewer's left),
// left eye, nose tip, mouth centre, right ear tragion, left ear tragion.
enum FaceKeypoint { kRightEye = 0, kLeftEye, kNoseTip, kMouth, kRightEar, kLeftEar, kFaceKeypointCount };

struct FaceDetection {
  float left = 0, top = 0, right = 0, bottom = 0;
  std::array<std::array<float, 2>, kFaceKeypointCount> keypoints{};  // x, y
  float score = 0;                                                   // 0..1
};

// A detector's outputs for every anchor: 16 values (x offset, y offset, width,
// height, then 6 keypoints x, y; input pixels relative to the anchor centre)
// and one score logit. Returns the detections scoring at least minScore, in
// model-input pixels. boxes: anchors.size() * 16 floats; logits: anchors.size().
std::vector<FaceDetection> decodeFaceDetections(const float* boxes, const float* logits,
                                                std::span<const FaceAnchor> anchors, int inputSize, float minScore);

// score = sigmoid(logit clamped to -100..100).
float faceScore(float logit);

float faceIoU(const FaceDetection& a, const FaceDetection& b);

// Weighted non-maximum suppression: from the best remaining detection, every
// detection overlapping it by IoU > iouThreshold is merged into it (box and
// keypoints averaged with score weights, the best score kept). Result sorted
// by score, best first.
std::vector<FaceDetection> suppressFaceOverlaps(std::vector<FaceDetection> detections, float iouThreshold);

// A found face as the merge of same-face boxes sees it: its box (pixels, y
// down), detector score and whether the face mesh confirmed it.
struct RankedFaceBox {
  double left = 0, top = 0, right = 0, bottom = 0;
  float score = 0;
  bool confirmed = false;
};

// The boxes that stand for faces of their own, as indices into `boxes` in
// increasing order. Two boxes show the same face when at least `minCovered`
// of the smaller one's area lies inside the larger. First, from the smallest
// box up, a box covering two or more faces of their own (boxes that do not
// show the same face as each other; a confirmed box counts only confirmed
// ones) spans neighbours and gives way to them. Then, of the boxes left that
// show the same face, the best ranked stays: confirmed over unconfirmed, then
// the higher score, then the earlier box; each box is compared with those
// kept before it in that order.
std::vector<size_t> mergeSameFaces(std::span<const RankedFaceBox> boxes, double minCovered = 0.6);

// A square window of the image that is scaled onto the model input; parts
// outside the image are black. The whole image letterboxed is the window of
// side max(width, height) centred on the image.
struct FaceWindow {
  double left = 0, top = 0, side = 0;  // image pixels
};

FaceWindow letterboxWindow(int imageWidth, int imageHeight);

// Overlapping square tiles of side `side` covering the image: along each axis
// the fewest tiles whose neighbours overlap by at least `overlap` pixels,
// spread evenly from edge to edge (one centred tile when the axis is shorter
// than the side). Row-major order.
std::vector<FaceWindow> tileWindows(int imageWidth, int imageHeight, double side, double overlap);

// Maps a detection from model-input pixels (inputSize square) to image pixels.
FaceDetection mapFromWindow(const FaceDetection& d, const FaceWindow& window, int inputSize);

// True when the box comes within `margin` pixels of a window edge that lies
// inside the image: the face may be cut there, and another window holds it.
bool touchesInnerEdge(const FaceDetection& d, const FaceWindow& window, int imageWidth, int imageHeight, double margin);

}  // namespace zentro
