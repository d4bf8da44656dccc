// Person segmentation with the recurrent video-matting network: one network
// per segmenter (one per run), built at the first frame for an input whose
// longer side is kMattingLongSide and whose other side follows the frame's
// aspect ratio, downsample ratio 1. The frame is scaled to that input as RGB
// in [0, 1]; the alpha matte becomes round(255 * alpha) per pixel, graded
// values kept. The recurrent state goes from each frame to the next and
// starts at zero, so the masks of a sequence hold steady without help.
//
// The selfie-segmentation networks stay selectable for the benches that
// compare the two: the square model (256x256) for frames at least as tall as
// wide, the landscape model (144 rows x 256 columns) for wider frames, the
// frame stretched to the model input.
//
// Optional temporal smoothing (both networks; off unless asked for, see
// person_segmentation_smoothing.h): the segmenter keeps its last
// probabilities and pulls each new one towards them by half, fading to
// nothing as the two differ by 0.5 or more: small frame-to-frame wobble along
// edges is damped, real motion (large changes) passes at once (bench
// "segment" measures flicker and lag with and without it).
#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/nn/models.h"
#include "platform/nn/nn_runner.h"
#include "platform/os/opencv_threads.h"
#include "platform/vision/matting_network.h"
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

// The probabilities `out` (width x height) as the request's one mask,
// smoothed towards `previous` when asked and the sizes match. The mask's
// buffer of the request's last result is reused.
void publishMask(const float* out, int width, int height, bool smooth, std::vector<float>& previous,
                 int& previousWidth, PersonSegmentationRequest& request) {
  const size_t count = size_t(width) * size_t(height);
  const bool continues = smooth && previous.size() == count && previousWidth == width;
  previous.resize(count);
  previousWidth = width;
  GrayMask mask;
  if (request.results && !request.results->empty() && request.results->front())
    mask.pixels = std::move(request.results->front()->pixels);
  request.results.reset();
  mask.width = width;
  mask.height = height;
  mask.pixels.resize(count);
  for (size_t i = 0; i < count; ++i) {
    float p = out[i];
    p = p > 0.0f ? (p < 1.0f ? p : 1.0f) : 0.0f;  // NaN -> 0
    if (continues) {
      float last = previous[i];
      float pull = kSmoothingPull * std::max(0.0f, 1.0f - std::fabs(p - last) / kSmoothingFade);
      p += (last - p) * pull;
    }
    previous[i] = p;
    mask.pixels[i] = static_cast<uint8_t>(std::lround(255.0f * p));
  }
  request.results.emplace();
  request.results->push_back(std::move(mask));
}

bool usableFrame(const FrameImage& upright) {
  return upright.width > 0 && upright.height > 0 &&
         upright.bgra.size() >= static_cast<size_t>(upright.width) * upright.height * 4;
}

// BGRA bytes -> RGB floats in [0, 1].
void writeRgb(const cv::Mat& small, float* in) {
  const size_t count = size_t(small.cols) * size_t(small.rows);
  const uint8_t* px = small.ptr<uint8_t>();
  for (size_t i = 0; i < count; ++i, px += 4) {
    in[3 * i + 0] = px[2] * (1.0f / 255.0f);
    in[3 * i + 1] = px[1] * (1.0f / 255.0f);
    in[3 * i + 2] = px[0] * (1.0f / 255.0f);
  }
}

class SelfieSegmenter : public PersonSegmenter {
 public:
  explicit SelfieSegmenter(bool smooth) : smooth_(smooth) {}

  bool performRequest(const FrameImage& upright, PersonSegmentationRequest& request) override {
    if (!usableFrame(upright)) {
      request.results.reset();
      return false;
    }
    SegmentationNet& net = segmentationNet(upright.width > upright.height);
    if (!net.model) {
      request.results.reset();
      return false;
    }
    cv::Mat frame(upright.height, upright.width, CV_8UC4, const_cast<uint8_t*>(upright.bgra.data()));
    shrinkFrame(frame, cv::Size(net.inputWidth, net.inputHeight), half_, quarter_, small_);
    writeRgb(small_, modelInput(*net.model, 0));
    if (!runModel(*net.model)) {
      request.results.reset();
      return false;
    }
    publishMask(modelOutput(*net.model, 0), net.inputWidth, net.inputHeight, smooth_, previous_, previousWidth_,
                request);
    return true;
  }

 private:
  bool smooth_;
  std::vector<float> previous_;  // last probabilities, at the model's resolution
  int previousWidth_ = 0;
  cv::Mat half_, quarter_, small_;  // reused between frames
};

class MattingSegmenter : public PersonSegmenter {
 public:
  MattingSegmenter(bool smooth, int longSide) : smooth_(smooth), longSide_(longSide) {}

  bool performRequest(const FrameImage& upright, PersonSegmentationRequest& request) override {
    if (!usableFrame(upright)) {
      request.results.reset();
      return false;
    }
    if (!loaded_) {
      // The first frame fixes the input size for the whole sequence.
      loaded_ = true;
      const MattingSize size = mattingInputSize(upright.width, upright.height, longSide_);
      net_ = loadMattingNetwork(size.width, size.height);
    }
    if (!net_.model) {
      request.results.reset();
      return false;
    }
    NnModel& m = *net_.model;
    cv::Mat frame(upright.height, upright.width, CV_8UC4, const_cast<uint8_t*>(upright.bgra.data()));
    shrinkFrame(frame, cv::Size(net_.width, net_.height), half_, quarter_, small_);
    writeRgb(small_, modelInput(m, net_.srcInput));
    if (!runModel(m)) {
      request.results.reset();
      return false;
    }
    // The next frame starts from this frame's state (the inputs start zeroed).
    for (size_t k = 0; k < 4; ++k)
      std::copy_n(modelOutput(m, net_.stateOutputs[k]), modelOutputInfo(m, net_.stateOutputs[k]).elementCount,
                  modelInput(m, net_.stateInputs[k]));
    publishMask(modelOutput(m, net_.alphaOutput), net_.width, net_.height, smooth_, previous_, previousWidth_, request);
    return true;
  }

 private:
  bool smooth_;
  int longSide_;
  bool loaded_ = false;
  MattingNetwork net_;
  std::vector<float> previous_;
  int previousWidth_ = 0;
  cv::Mat half_, quarter_, small_;
};

}  // namespace

std::unique_ptr<PersonSegmenter> makePersonSegmenter(const SegmentationSmoothing& smoothing) {
  limitOpenCvThreads();
  if (smoothing.network == SegmentationNetwork::selfie) return std::make_unique<SelfieSegmenter>(smoothing.enabled);
  return std::make_unique<MattingSegmenter>(smoothing.enabled, smoothing.longSide);
}

std::unique_ptr<PersonSegmenter> makePersonSegmenter() { return makePersonSegmenter(SegmentationSmoothing{}); }

}  // namespace zentro
