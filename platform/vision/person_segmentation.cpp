// Person segmentation with the recurrent video-matting network: one network
// per segmenter (one per run), built at the first frame (or ahead, on a
// thread, for the size expectFrames announces) for an input whose longer
// side is kMattingLongSide and whose other side follows the frame's aspect
// ratio, downsample ratio 1. A request runs in two steps, the network's
// state-free part, then its recurrent part. The frame is scaled to that input as RGB
// in [0, 1]; the alpha matte becomes round(255 * alpha) per pixel, graded
// values kept. The recurrent state goes from each frame to the next and
// starts at zero, which keeps the masks of a sequence steady.
//
// Temporal smoothing on top (on; measured in person_segmentation_smoothing.h):
// the segmenter keeps its last probabilities and pulls each new one towards
// them by half, fading to nothing as the two differ by 0.5 or more: small
// frame-to-frame wobble along edges is damped, real motion (large changes)
// passes at once.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <thread>

#include "platform/nn/nn_runner.h"
#include "platform/os/opencv_threads.h"
#include "platform/vision/matting_network.h"
#include "platform/vision/person_segmentation.h"
#include "platform/vision/person_segmentation_smoothing.h"

namespace zentro {

namespace {

// The network runs on the shared pool (the calling thread below a budget of
// 4), so the segment pipeline's count of busy threads holds for it too.
// Scales the frame to the network input. Halving by 2x2 pixel averages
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
// smoothed towards `previous` when asked and the sizes match.
void publishMask(const float* out, int width, int height, bool smooth, std::vector<float>& previous, int& previousWidth,
                 PersonSegmentationRequest& request) {
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  const bool continues = smooth && previous.size() == count && previousWidth == width;
  previous.resize(count);
  previousWidth = width;
  // The request's last mask and list are reused: no allocation per frame.
  GrayMask mask;
  if (request.results && !request.results->empty() && request.results->front())
    mask.pixels = std::move(request.results->front()->pixels);
  if (!request.results) request.results.emplace();
  request.results->clear();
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
  request.results->push_back(std::move(mask));
}

bool usableFrame(const FrameImage& upright) {
  return upright.width > 0 && upright.height > 0 &&
         upright.bgra.size() >= static_cast<size_t>(upright.width) * upright.height * 4;
}

// BGRA bytes -> RGB floats in [0, 1].
void writeRgb(const cv::Mat& small, float* in) {
  const size_t count = static_cast<size_t>(small.cols) * static_cast<size_t>(small.rows);
  const uint8_t* px = small.ptr<uint8_t>();
  for (size_t i = 0; i < count; ++i, px += 4) {
    in[3 * i + 0] = px[2] * (1.0f / 255.0f);
    in[3 * i + 1] = px[1] * (1.0f / 255.0f);
    in[3 * i + 2] = px[0] * (1.0f / 255.0f);
  }
}

class MattingSegmenter : public PersonSegmenter {
 public:
  MattingSegmenter(bool smooth, int longSide, int warmRuns)
      : smooth_(smooth), longSide_(longSide), warmRuns_(std::max(0, warmRuns)) {}
  ~MattingSegmenter() override {
    if (loader_.joinable()) loader_.join();
  }

  bool performRequest(const FrameImage& upright, PersonSegmentationRequest& request) override {
    prepareFrame(upright, own_);
    return finishFrame(own_, request);
  }

  // The network's state-free part (the encoder) of one frame.
  void prepareFrame(const FrameImage& upright, PreparedFrame& prepared) override {
    prepared.upright = &upright;
    prepared.ok = false;
    if (!usableFrame(upright) || !networkFor(upright)) return;
    cv::Mat frame(upright.height, upright.width, CV_8UC4, const_cast<uint8_t*>(upright.bgra.data()));
    shrinkFrame(frame, cv::Size(net_.width, net_.height), half_, quarter_, small_);
    writeRgb(small_, mattingSource(net_));
    prepared.ok = runMattingStateFree(net_, prepared.values);
  }

  // The recurrent part, from the state the frame before left.
  bool finishFrame(PreparedFrame& prepared, PersonSegmentationRequest& request) override {
    if (!prepared.ok || !runMattingRecurrent(net_, prepared.values)) {
      request.results.reset();
      return false;
    }
    // The first frame settles the zero state on itself before its mask counts.
    for (; warmRuns_ > 0; --warmRuns_) {
      if (!runMattingRecurrent(net_, prepared.values)) {
        request.results.reset();
        return false;
      }
    }
    publishMask(mattingAlpha(net_), net_.width, net_.height, smooth_, previous_, previousWidth_, request);
    return true;
  }

  // Building the network takes about half a second: it is done on a thread
  // while the first frames decode.
  void expectFrames(int width, int height) override {
    if (loaded_ || loader_.joinable() || width <= 0 || height <= 0) return;
    const MattingSize size = mattingInputSize(width, height, longSide_);
    try {
      loader_ = std::thread([this, size] { pending_ = loadMattingNetwork(size.width, size.height); });
      pendingSize_ = size;
    } catch (const std::system_error&) {
      // built at the first frame instead
    }
  }

 private:
  // The network for the sequence, whose first frame fixes its input size:
  // the one built ahead when it has that size, else one built now.
  bool networkFor(const FrameImage& upright) {
    if (loaded_) return net_.stateFree != nullptr;
    loaded_ = true;
    const MattingSize size = mattingInputSize(upright.width, upright.height, longSide_);
    if (loader_.joinable()) {
      loader_.join();
      if (size.width == pendingSize_.width && size.height == pendingSize_.height) net_ = std::move(pending_);
      pending_ = MattingNetwork();
    }
    if (!net_.stateFree) net_ = loadMattingNetwork(size.width, size.height);
    return net_.stateFree != nullptr;
  }

  bool smooth_;
  int longSide_;
  int warmRuns_;  // left to run on the first frame that gets through
  bool loaded_ = false;
  MattingNetwork net_;
  std::thread loader_;
  MattingNetwork pending_;  // written by loader_ until joined
  MattingSize pendingSize_;
  PreparedFrame own_;  // performRequest's
  std::vector<float> previous_;
  int previousWidth_ = 0;
  cv::Mat half_, quarter_, small_;
};

}  // namespace

std::unique_ptr<PersonSegmenter> makePersonSegmenter(const SegmentationSmoothing& smoothing) {
  limitOpenCvThreads();
  return std::make_unique<MattingSegmenter>(smoothing.enabled, smoothing.longSide, smoothing.warmRuns);
}

int mattingLongSideSetting() {
  const char* text = std::getenv("ZENTRO_MATTING_SIZE");
  if (!text || !*text) return kMattingLongSide;
  char* end = nullptr;
  const long side = std::strtol(text, &end, 10);
  return *end == 0 && side >= 32 && side <= 4096 ? static_cast<int>(side) : kMattingLongSide;
}

std::unique_ptr<PersonSegmenter> makePersonSegmenter() {
  SegmentationSmoothing settings;
  settings.longSide = mattingLongSideSetting();
  return makePersonSegmenter(settings);
}

}  // namespace zentro
