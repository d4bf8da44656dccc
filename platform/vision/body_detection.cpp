#include "platform/vision/body_detection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "platform/nn/models.h"
#include "platform/vision/box_overlap.h"
#include "platform/os/opencv_threads.h"

namespace zentro {
namespace {

// The heads of the TensorFlow.js graph: the 80-class logits before their
// sigmoid, and the box distances (already scaled to input pixels).
constexpr const char* kLogitsNode = "tower_0/CenternetHead/centernet_cls_output/BiasAdd";
constexpr const char* kDistancesNode = "tower_0/wh";

// Decoding choices, measured on real photos and frames (the table is
// tests/platform/vision/body_calibration.tsv):
// peaks below this raw score are not reported at all (confidence about 0.25);
constexpr float kMinRawScore = 0.2f;
// a box overlapping a better one by more than this is the same person: second
// peaks on one person overlapped it by 0.72 to 0.98, while distinct people
// standing or sitting one behind the other overlapped by up to 0.60.
constexpr float kSuppressionIoU = 0.65f;
// The raw score that becomes confidence 0.5: people scored 0.412 and more
// where nothing else scored above 0.400 (a small post, a rock, traffic cones),
// so 0.406 splits that gap.
constexpr float kRawThreshold = 0.406f;

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-std::clamp(x, -80.0f, 80.0f))); }

// Narrows the classifier (a convolution with bias computing `node`) to its
// output channel 0, the person class: filter [KH, KW, I, 80] -> [KH, KW, I, 1].
bool keepPersonClass(TfjsModel& model, const std::string& node) {
  for (const TfjsNode& n : model.nodes) {
    if (n.name != node) continue;
    if (n.inputs.size() != 3) return false;
    auto filter = model.weights.find(n.inputs[1]);
    auto bias = model.weights.find(n.inputs[2]);
    if (filter == model.weights.end() || bias == model.weights.end() || filter->second.shape.size() != 4 ||
        filter->second.floats.empty() || bias->second.floats.empty())
      return false;
    TfjsWeight& w = filter->second;
    const size_t classes = static_cast<size_t>(w.shape[3]);
    std::vector<float> person;
    for (size_t i = 0; i < w.floats.size(); i += classes) person.push_back(w.floats[i]);
    w.floats = std::move(person);
    w.shape[3] = 1;
    bias->second.floats.resize(1);
    bias->second.shape = {1};
    return true;
  }
  return false;
}

// The shared pool: a pool of four takes the 512x512 input from 82 to 34 ms
// on an idle machine (bench "body", measured with a spinning pool); its
// workers now sleep when idle (see
// kFaceModelThreads in vision_service.cpp).
constexpr int kBodyDetectorThreads = 0;

struct BodyNet {
  NnModelHandle model;
  std::string error;
};

BodyNet loadBodyNet() {
  limitOpenCvThreads();
  BodyNet net;
  NnGraphResult read = readBodyDetectorGraph();
  if (!read.error.empty()) {
    net.error = read.error;
    return net;
  }
  NnLoadResult loaded = loadNnGraph(std::move(read.graph), kBodyDetectorThreads);
  net.model = std::move(loaded.model);
  net.error = loaded.error;
  return net;
}

// Loaded on first use and kept for the rest of the process; null when that
// failed (then every detection of the run fails the same way).
BodyNet& bodyNet() {
  static BodyNet net = [] {
    try {
      return loadBodyNet();
    } catch (const std::exception& e) {
      BodyNet failed;
      failed.error = e.what();
      return failed;
    }
  }();
  return net;
}

// Writes the letterboxed image into the model input (RGB 0..255, black around).
void fillInput(const Image& image, const BodyLetterbox& box, float* input) {
  std::fill(input, input + static_cast<size_t>(kBodyInputSize) * kBodyInputSize * 3, 0.0f);
  // Halving by 2x2 averages while both sides are at least twice the target,
  // then one area (or, enlarging, bilinear) step: the same pixels as one area
  // resize, at a fraction of its cost on large photos.
  cv::Mat current(image.height, image.width, CV_8UC3, const_cast<uint8_t*>(image.rgb.data()));
  while (current.cols >= 2 * box.width && current.rows >= 2 * box.height) {
    cv::Mat half;
    cv::resize(current(cv::Rect(0, 0, current.cols & ~1, current.rows & ~1)), half,
               cv::Size(current.cols / 2, current.rows / 2), 0, 0, cv::INTER_AREA);
    current = half;
  }
  cv::Mat scaled;
  const bool shrinking = box.width < current.cols || box.height < current.rows;
  cv::resize(current, scaled, cv::Size(box.width, box.height), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
  for (int y = 0; y < box.height; ++y) {
    const uint8_t* row = scaled.ptr<uint8_t>(y);
    float* dst = input + (static_cast<size_t>(y + box.offsetY) * kBodyInputSize + static_cast<size_t>(box.offsetX)) * 3;
    for (int i = 0; i < box.width * 3; ++i) dst[i] = static_cast<float>(row[i]);
  }
}

bool runBodyDetector(NnModel& model, const Image& image, std::vector<BodyBox>& out) {
  const BodyLetterbox box = bodyLetterbox(image.width, image.height);
  fillInput(image, box, modelInput(model, 0));
  if (!runModel(model)) return false;

  const size_t cells = static_cast<size_t>(kBodyGridSize) * kBodyGridSize;
  std::vector<float> scores(cells);
  const float* logits = modelOutput(model, 0);
  for (size_t i = 0; i < cells; ++i) scores[i] = sigmoid(logits[i]);
  std::vector<BodyBox> peaks = decodeBodyPeaks(scores, {modelOutput(model, 1), cells * 4}, kBodyGridSize, kMinRawScore);
  peaks = suppressBodyOverlaps(std::move(peaks), kSuppressionIoU);

  for (BodyBox b : peaks) {
    b.left = static_cast<float>(std::clamp((b.left - box.offsetX) / box.scaleX, 0.0, static_cast<double>(image.width)));
    b.right =
        static_cast<float>(std::clamp((b.right - box.offsetX) / box.scaleX, 0.0, static_cast<double>(image.width)));
    b.top = static_cast<float>(std::clamp((b.top - box.offsetY) / box.scaleY, 0.0, static_cast<double>(image.height)));
    b.bottom =
        static_cast<float>(std::clamp((b.bottom - box.offsetY) / box.scaleY, 0.0, static_cast<double>(image.height)));
    if (b.right > b.left && b.bottom > b.top) out.push_back(b);
  }
  return true;
}

}  // namespace

BodyLetterbox bodyLetterbox(int imageWidth, int imageHeight) {
  BodyLetterbox box;
  const double scale = static_cast<double>(kBodyInputSize) / std::max(imageWidth, imageHeight);
  box.width = std::clamp(static_cast<int>(std::lround(imageWidth * scale)), 1, kBodyInputSize);
  box.height = std::clamp(static_cast<int>(std::lround(imageHeight * scale)), 1, kBodyInputSize);
  box.offsetX = (kBodyInputSize - box.width) / 2;
  box.offsetY = (kBodyInputSize - box.height) / 2;
  box.scaleX = static_cast<double>(box.width) / imageWidth;
  box.scaleY = static_cast<double>(box.height) / imageHeight;
  return box;
}

std::vector<BodyBox> decodeBodyPeaks(std::span<const float> scores, std::span<const float> distances, int grid,
                                     float minScore) {
  std::vector<BodyBox> peaks;
  const size_t cells = static_cast<size_t>(grid) * static_cast<size_t>(grid);
  if (grid <= 0 || scores.size() < cells || distances.size() < cells * 4) return peaks;
  const float stride = static_cast<float>(kBodyInputSize) / static_cast<float>(kBodyGridSize);
  for (int y = 0; y < grid; ++y) {
    for (int x = 0; x < grid; ++x) {
      const float s = scores[static_cast<size_t>(y) * grid + x];
      if (!(s >= minScore)) continue;
      bool peak = true;
      for (int dy = -1; dy <= 1 && peak; ++dy)
        for (int dx = -1; dx <= 1 && peak; ++dx) {
          const int ny = y + dy, nx = x + dx;
          if ((dy || dx) && ny >= 0 && ny < grid && nx >= 0 && nx < grid)
            peak = s >= scores[static_cast<size_t>(ny) * grid + nx];
        }
      if (!peak) continue;
      const float* d = distances.data() + (static_cast<size_t>(y) * grid + x) * 4;
      BodyBox b;
      b.left = stride * x - d[0];
      b.top = stride * y - d[1];
      b.right = stride * x + d[2];
      b.bottom = stride * y + d[3];
      b.score = s;
      if (b.right > b.left && b.bottom > b.top) peaks.push_back(b);
    }
  }
  return peaks;
}

float bodyIoU(const BodyBox& a, const BodyBox& b) { return boxIoU(a, b); }

std::vector<BodyBox> suppressBodyOverlaps(std::vector<BodyBox> boxes, float iouThreshold) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const BodyBox& a, const BodyBox& b) { return a.score > b.score; });
  std::vector<BodyBox> kept;
  for (const BodyBox& b : boxes) {
    bool overlaps = false;
    for (const BodyBox& k : kept) overlaps = overlaps || bodyIoU(b, k) > iouThreshold;
    if (!overlaps) kept.push_back(b);
  }
  return kept;
}

float bodyConfidence(float rawScore) {
  const float raw = std::clamp(rawScore, 0.0f, 1.0f);
  if (raw <= kRawThreshold) return 0.5f * raw / kRawThreshold;
  return 0.5f + 0.5f * (raw - kRawThreshold) / (1.0f - kRawThreshold);
}

NnGraphResult readBodyDetectorGraph(const TfjsConvertOptions& options) {
  const std::span<const uint8_t> json = modelBytes(ModelFile::centernetJson);
  TfjsModelResult parsed = parseTfjsModel(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()),
                                          modelBytes(ModelFile::centernetWeights));
  NnGraphResult read;
  if (!parsed.error.empty()) {
    read.error = parsed.error;
    return read;
  }
  if (!keepPersonClass(parsed.model, kLogitsNode)) {
    read.error = "the body detector has no classifier '" + std::string(kLogitsNode) + "'";
    return read;
  }
  read = convertTfjsGraph(parsed.model, {kLogitsNode, kDistancesNode}, options);
  if (!read.error.empty()) return read;
  const NnGraph& g = read.graph;
  const std::vector<int> inputShape = {1, kBodyInputSize, kBodyInputSize, 3};
  const std::vector<int> logitShape = {1, kBodyGridSize, kBodyGridSize, 1};
  const std::vector<int> distanceShape = {1, kBodyGridSize, kBodyGridSize, 4};
  if (g.inputs.size() != 1 || g.tensors[static_cast<size_t>(g.inputs[0])].shape != inputShape ||
      g.tensors[static_cast<size_t>(g.outputs[0])].shape != logitShape ||
      g.tensors[static_cast<size_t>(g.outputs[1])].shape != distanceShape) {
    read.graph = {};
    read.error = "the body detector's graph does not have the expected input and heads";
  }
  return read;
}

bool detectBodyBoxes(NnModel& model, const Image& image, std::vector<BodyBox>& out) {
  out.clear();
  if (image.width <= 0 || image.height <= 0 || image.rgb.size() < static_cast<size_t>(image.width) * image.height * 3)
    return false;
  try {
    if (runBodyDetector(model, image, out)) return true;
  } catch (const std::exception&) {
    // OpenCV errors and allocation failures: nothing found
  }
  out.clear();
  return false;
}

bool detectBodyBoxes(const Image& image, std::vector<BodyBox>& out) {
  out.clear();
  BodyNet& net = bodyNet();
  return net.model && detectBodyBoxes(*net.model, image, out);
}

NnLoadResult loadBodyDetector(int threads) {
  limitOpenCvThreads();
  NnGraphResult read = readBodyDetectorGraph();
  if (!read.error.empty()) return {nullptr, read.error};
  return loadNnGraph(std::move(read.graph), threads);
}

namespace {

void observationsFromBoxes(const Image& image, const std::vector<BodyBox>& boxes, std::vector<HumanObservation>& out) {
  const double w = image.width, h = image.height;
  for (const BodyBox& b : boxes) {
    HumanObservation o;
    o.boundingBox = {b.left / w, 1.0 - b.bottom / h, (b.right - b.left) / w, (b.bottom - b.top) / h};
    o.confidence = bodyConfidence(b.score);
    out.push_back(o);
  }
}

}  // namespace

bool detectHumans(NnModel& model, const Image& image, std::vector<HumanObservation>& out) {
  out.clear();
  std::vector<BodyBox> boxes;
  if (!detectBodyBoxes(model, image, boxes)) return false;
  observationsFromBoxes(image, boxes, out);
  return true;
}

bool detectHumans(const Image& image, std::vector<HumanObservation>& out) {
  out.clear();
  std::vector<BodyBox> boxes;
  if (!detectBodyBoxes(image, boxes)) return false;
  observationsFromBoxes(image, boxes, out);
  return true;
}

}  // namespace zentro
