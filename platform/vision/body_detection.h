// Whole-body person detection with the built-in CenterNet body detector
// (TensorFlow.js model, 512x512 RGB input 0..255): the image is letterboxed
// onto the input, peaks of the 128x128 person heat map become boxes, boxes
// overlapping a better one are dropped, and the peak score is calibrated so
// that confidence > 0.5 is the threshold between people and other things.
// BodyBox values are pixels (of the model input or of the image, as each
// function says), origin top-left, y down; HumanObservation boxes are
// normalized to the image with the origin at the bottom-left.
#pragma once

#include <span>
#include <vector>

#include "platform/image/image.h"
#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_tfjs.h"
#include "platform/vision/vision.h"

namespace zentro {

constexpr int kBodyInputSize = 512;  // model input, square
constexpr int kBodyGridSize = 128;   // heat-map cells per side; a cell is 4 input pixels

struct BodyBox {
  float left = 0, top = 0, right = 0, bottom = 0;
  float score = 0;  // raw heat-map peak, 0..1
};

// Where the image sits on the model input: input x = image x * scaleX +
// offsetX, likewise for y. The longer side fills the input, the other keeps
// the aspect ratio (to the nearest pixel) and is centred; the rest is black.
struct BodyLetterbox {
  int width = 0, height = 0;  // the scaled image on the input
  int offsetX = 0, offsetY = 0;
  double scaleX = 1, scaleY = 1;
};
BodyLetterbox bodyLetterbox(int imageWidth, int imageHeight);

// Peaks of the person heat map: cells scoring at least minScore and no less
// than any of their 8 neighbours. scores: grid * grid values 0..1, row-major;
// distances: grid * grid * 4 (left, top, right, bottom, input pixels). The box
// of cell (x, y) is (4x - left, 4y - top, 4x + right, 4y + bottom), in input
// pixels. Row-major order.
std::vector<BodyBox> decodeBodyPeaks(std::span<const float> scores, std::span<const float> distances, int grid,
                                     float minScore);

float bodyIoU(const BodyBox& a, const BodyBox& b);

// Greedy non-maximum suppression: best score first, a box overlapping a kept
// one by IoU > iouThreshold is dropped. Result sorted by score, best first.
std::vector<BodyBox> suppressBodyOverlaps(std::vector<BodyBox> boxes, float iouThreshold);

// Calibrated confidence of a raw peak score, piecewise linear through
// (0, 0), (0.406, 0.5) and (1, 1): 0.406 is the raw threshold that separated
// people from other things best on real photos and video frames.
float bodyConfidence(float rawScore);

// The detector's graph as the service runs it, cut at the raw heads: output 0
// the person logits [1, 128, 128, 1] (the classifier narrowed to the person
// class), output 1 the box distances [1, 128, 128, 4]. Input [1, 512, 512, 3].
NnGraphResult readBodyDetectorGraph(const TfjsConvertOptions& options = {});

// detectBodyBoxes on a model loaded from readBodyDetectorGraph by the caller
// (benches choose the thread count this way).
bool detectBodyBoxes(NnModel& model, const Image& image, std::vector<BodyBox>& out);

// The detector's boxes in image pixels (clipped to the image), after
// suppression, with raw scores of at least 0.2. The model is loaded on the
// first call, to run on the calling thread, and kept. False when the model cannot be loaded or run, or the image
// is empty.
bool detectBodyBoxes(const Image& image, std::vector<BodyBox>& out);

// The body detector loaded for a caller that keeps it (threads as for
// loadNnGraph; 1: the calling thread alone).
NnLoadResult loadBodyDetector(int threads);

// detectHumans on a model from loadBodyDetector, used by one thread at a time.
bool detectHumans(NnModel& model, const Image& image, std::vector<HumanObservation>& out);

// The human-rectangles service: every detected body with its calibrated
// confidence, best first; boxes normalized, origin bottom-left. `out` is
// replaced. False as detectBodyBoxes.
bool detectHumans(const Image& image, std::vector<HumanObservation>& out);

}  // namespace zentro
