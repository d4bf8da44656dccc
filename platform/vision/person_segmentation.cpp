// Person segmentation with the selfie-segmentation networks: the square model
// (256x256) for frames at least as tall as wide, the landscape model (144 rows
// x 256 columns) for wider frames. The frame is stretched to the model input
// as RGB in [0, 1]; the one sigmoid output becomes round(255 * p) per pixel.
//
// Between frames the segmenter keeps its last probabilities and pulls each
// new one towards them by half, fading to nothing as the two differ by 0.5
// or more: small frame-to-frame wobble along edges is damped, real motion
// (large changes) passes at once. Measured on slowly panned still photos it
// cuts the pixels changing by more than 64 between samples by a quarter to a
// third, while on a dancing clip the masks keep a mean IoU of 0.989 with the
// unsmoothed ones (a mask one sample late scores 0.927); bench "segment".
#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/nn/models.h"
#include "platform/nn/nn_runner.h"
#include "platform/os/opencv_threads.h"
#include "platform/vision/person_segmentation.h"
#include "platform/vision/person_segmentation_smoothing.h"

namespace zentro {

namespace {

// Both networks run on the shared pool: a pool of four takes the square one
// from 8.1 to 4.5-5.1 ms (bench "nn"), and a 10 s 1080p clip in segment mode
// from 9.4 to 6.2-7.0 s on 16 CPUs. With a budget of 2 the networks stay on
// the calling thread (nnPoolThreadsFor): 10-12 s for the same clip.
constexpr int kSegmentationThreads = 0;

struct SegmentationNet {
  NnModelHandle model;
  int inputWidth = 0;
  int inputHeight = 0;
};

// Loads a model and checks it has the one RGB input and one single-channel
// output of the same size this code relies on; null model otherwise.
SegmentationNet loadSegmentationNet(ModelFile file) {
  SegmentationNet net;
  NnLoadResult loaded = loadTfliteModel(modelBytes(file), kSegmentationThreads);
  if (!loaded.model || modelInputCount(*loaded.model) != 1 || modelOutputCount(*loaded.model) != 1) return net;
  const std::vector<int>& in = modelInputInfo(*loaded.model, 0).shape;
  const std::vector<int>& out = modelOutputInfo(*loaded.model, 0).shape;
  if (in.size() != 4 || in[0] != 1 || in[3] != 3 || out.size() != 4 || out[1] != in[1] || out[2] != in[2] ||
      out[3] != 1) {
    return net;
  }
  net.inputHeight = in[1];
  net.inputWidth = in[2];
  net.model = std::move(loaded.model);
  return net;
}

// Each model is loaded on first use and kept for the rest of the process.
SegmentationNet& segmentationNet(bool landscape) {
  if (landscape) {
    static SegmentationNet net = loadSegmentationNet(ModelFile::selfieSegmentationLandscape);
    return net;
  }
  static SegmentationNet net = loadSegmentationNet(ModelFile::selfieSegmentation);
  return net;
}

// Stretches the frame to the model input. Halving by 2x2 pixel averages
// while both sides are at least twice the target, then one bilinear step,
// keeps aliasing low at a fraction of a general area resize's
// cost (about 1 ms against 15 ms for a 1080p frame).
void shrinkFrame(const cv::Mat& frame, cv::Size target, cv::Mat& half, cv::Mat& other, cv::Mat& out) {
  const cv::Mat* current = &frame;
  cv::Mat* next = &half;
  while (current->cols >= 2 * target.width && current->rows >= 2 * target.height) {
    cv::Mat even = (*current)(cv::Rect(0, 0, current->cols & ~1, current->rows & ~1));
    cv::resize(even, *next, cv::Size(even.cols / 2, even.rows / 2), 0, 0, cv::INTER_AREA);
    current = next;
    next = next == &half ? &other : &half;
  }
  cv::resize(*current, out, target, 0, 0, cv::INTER_LINEAR);
}

// Largest pull towards the previous value, and the difference at which the
// pull has faded to nothing.
constexpr float kSmoothingPull = 0.5f;
constexpr float kSmoothingFade = 0.5f;

class SelfieSegmenter : public PersonSegmenter {
 public:
  explicit SelfieSegmenter(bool smooth) : smooth_(smooth) {}

  bool performRequest(const FrameImage& upright, PersonSegmentationRequest& request) override {
    request.results.reset();
    if (upright.width <= 0 || upright.height <= 0 ||
        upright.bgra.size() < static_cast<size_t>(upright.width) * upright.height * 4) {
      return false;
    }
    SegmentationNet& net = segmentationNet(upright.width > upright.height);
    if (!net.model) return false;

    cv::Mat frame(upright.height, upright.width, CV_8UC4, const_cast<uint8_t*>(upright.bgra.data()));
    shrinkFrame(frame, cv::Size(net.inputWidth, net.inputHeight), half_, quarter_, small_);
    float* in = modelInput(*net.model, 0);
    const size_t count = static_cast<size_t>(net.inputWidth) * net.inputHeight;
    const uint8_t* px = small_.ptr<uint8_t>();
    for (size_t i = 0; i < count; ++i, px += 4) {
      in[3 * i + 0] = px[2] * (1.0f / 255.0f);
      in[3 * i + 1] = px[1] * (1.0f / 255.0f);
      in[3 * i + 2] = px[0] * (1.0f / 255.0f);
    }
    if (!runModel(*net.model)) return false;

    const float* out = modelOutput(*net.model, 0);
    const bool continues = smooth_ && previous_.size() == count && previousWidth_ == net.inputWidth;
    previous_.resize(count);
    previousWidth_ = net.inputWidth;
    GrayMask mask;
    mask.width = net.inputWidth;
    mask.height = net.inputHeight;
    mask.pixels.resize(count);
    for (size_t i = 0; i < count; ++i) {
      float p = out[i];
      p = p > 0.0f ? (p < 1.0f ? p : 1.0f) : 0.0f;  // NaN -> 0
      if (continues) {
        float last = previous_[i];
        float pull = kSmoothingPull * std::max(0.0f, 1.0f - std::fabs(p - last) / kSmoothingFade);
        p += (last - p) * pull;
      }
      previous_[i] = p;
      mask.pixels[i] = static_cast<uint8_t>(std::lround(255.0f * p));
    }
    request.results.emplace();
    request.results->push_back(std::move(mask));
    return true;
  }

 private:
  bool smooth_;
  std::vector<float> previous_;  // last probabilities, at the model's resolution
  int previousWidth_ = 0;
  cv::Mat half_, quarter_, small_;  // reused between frames
};

}  // namespace

std::unique_ptr<PersonSegmenter> makePersonSegmenter(const SegmentationSmoothing& smoothing) {
  limitOpenCvThreads();
  return std::make_unique<SelfieSegmenter>(smoothing.enabled);
}

std::unique_ptr<PersonSegmenter> makePersonSegmenter() { return makePersonSegmenter(SegmentationSmoothing{}); }

}  // namespace zentro
