// Moving composites with exact truth for the calibration bench: people cut
// out of the calibration photo set with their masks (feathered by a pixel)
// pasted over person-free stills (opencv-doc's building, home and board
// examples), panned and zoomed slowly, 1280x720 at 30 fps, the alpha of
// every frame kept. Everything follows from fixed seeds: the same build
// makes the same clips.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace zentro::bench {

constexpr int kCompositeWidth = 1280, kCompositeHeight = 720, kCompositeFps = 30;

// One person of the photo set: the photo cropped to the person's box (a few
// pixels of margin) and its alpha (0..1, float) of the same size.
struct Cutout {
  std::string photo;                       // file name, for the notes
  cv::Mat bgr;                             // CV_8UC3
  cv::Mat alpha;                           // CV_32F
  double personTop = 0, personBottom = 0;  // rows of the person's box within the crop (alpha >= 0.5)
  double personCentre = 0;                 // its middle column
};

struct CompositeSource {
  std::vector<Cutout> standing;  // whole bodies, standing
  std::vector<cv::Mat> backgrounds;
};

// The whole-body people of the photo set (<photos>/{Training_Images,
// Ground_Truth}) and the stills of `backgrounds`; empty lists when absent.
CompositeSource loadCompositeSource(const std::filesystem::path& photos, const std::filesystem::path& backgrounds);

// A person's path through a clip: at frame f (of frames), the feet (the
// box's bottom middle) at x, y of the frame and the box's height, each
// linear from start to end between the frames given (held before and after).
struct PersonPath {
  size_t cutout = 0;  // in CompositeSource::standing
  double x0 = 0, y0 = 0, height0 = 0;
  double x1 = 0, y1 = 0, height1 = 0;
  int moveFrom = 0, moveTo = 0;  // frames of the move
  double bob = 0;                // vertical bob of a walk, pixels (2 steps a second)
};

struct CompositePlan {
  std::string name;
  std::string group;       // rows that combine several clips ("standing 160 px")
  int standingHeight = 0;  // the standing person's height; 0 for moving people
  int frames = 0;          // at 30 fps
  size_t background = 0;
  double panX = 0, panY = 0;    // pan over the clip, in frame pixels
  double zoom0 = 1, zoom1 = 1;  // zoom at the first and last frame
  std::vector<PersonPath> people;
};

// The clips: standing people at 90, 120, 160, 200, 250, 320 px (two people
// each), a walker of 450 px crossing the frame, a person walking towards the
// camera from 200 to 800 px, one leaving the frame, a near person with a far
// small one. Cutouts and places drawn from a fixed seed.
std::vector<CompositePlan> compositePlans(const CompositeSource& source);

// Frame f of a clip at 1280x720: bgr (CV_8UC3) and its alpha (CV_32F, the
// union of the people's feathered alphas).
void renderComposite(const CompositeSource& source, const CompositePlan& plan, int f, cv::Mat& bgr, cv::Mat& alpha);

}  // namespace zentro::bench
