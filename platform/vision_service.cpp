#include "platform/vision.h"

namespace zentro {

namespace {

// The detectors are not part of this build yet: every request runs and
// finds nothing.
class EmptyVisionService : public VisionService {
 public:
  bool performRequests(const Image&, ImageRequests& requests) override {
    if (requests.faceRectangles) requests.faceRectangles->results.emplace();
    if (requests.faceLandmarks) requests.faceLandmarks->results.emplace();
    if (requests.humanRectangles) requests.humanRectangles->results.emplace();
    return true;
  }
};

}  // namespace

std::unique_ptr<VisionService> makeVisionService() { return std::make_unique<EmptyVisionService>(); }

}  // namespace zentro
