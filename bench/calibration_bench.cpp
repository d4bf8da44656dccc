// Calibration of the person segmentation against hand-annotated people:
// `zentro_bench calibration <folder>` with the data that
// scripts/fetch-calibration.sh extracts there (bench/calibration/MANIFEST.md).
// Masks come from the build's person-segmentation service, as segment mode
// gets them, and are scaled to the cell (longer side 256) as segment mode
// scales them; the truth is area-averaged to the same cell. Per set: mean IoU
// (mask >= 0.5 against truth >= 0.5) and mean absolute difference to the true
// alpha; on the clips, fed frame by frame in order through one segmenter,
// also flicker and lag with and without the service's temporal smoothing.
// Options (bench.h) pick the sets and the network's input size. ms/frame is the service's call, the first call
// of a segmenter (its set-up) included: each photo has a segmenter of its own.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/calibration_composites.h"
#include "bench/calibration_metrics.h"
#include "bench/calibration_samples.h"
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/image/image.h"
#include "platform/os/posix_handles.h"
#include "platform/vision/person_segmentation.h"
#include "platform/vision/person_segmentation_smoothing.h"
#include "platform/image/render.h"
#include "platform/vision/vision.h"
#include "segment/person_mask.h"
#include "segment/sample_pipeline.h"
#include "segment/segment.h"
#include "segment/segment_geometry.h"

namespace fs = std::filesystem;

namespace zentro::bench {

namespace {

const char* const kClips[] = {"breakdance", "dance-twirl", "parkour"};

// The network input's longer side the command line chooses (--size); 0
// leaves the service's default. Set once before the sets run.
int chosenLongSide = 0;
int chosenWarmRuns = -1;  // -1: the service's default (--warm)

std::unique_ptr<PersonSegmenter> makeChosenSegmenter(bool smooth) {
  SegmentationSmoothing settings{smooth};
  if (chosenLongSide) settings.longSide = chosenLongSide;
  if (chosenWarmRuns >= 0) settings.warmRuns = chosenWarmRuns;
  return makePersonSegmenter(settings);
}

FrameImage bgraOf(const Image& image) {
  FrameImage f;
  f.width = image.width;
  f.height = image.height;
  const size_t n = static_cast<size_t>(image.width) * image.height;
  f.bgra.resize(4 * n);
  for (size_t i = 0; i < n; ++i) {
    f.bgra[4 * i + 0] = image.rgb[3 * i + 2];
    f.bgra[4 * i + 1] = image.rgb[3 * i + 1];
    f.bgra[4 * i + 2] = image.rgb[3 * i + 0];
    f.bgra[4 * i + 3] = 255;
  }
  return f;
}

// The truth at the cell size; none when the file does not decode.
std::optional<Alpha> loadTruth(const fs::path& path, TruthKind kind, int tw, int th, bool& otherSize, int imageW,
                               int imageH) {
  std::optional<Image> png = decodeImageFile(path.string());
  if (!png) return std::nullopt;
  otherSize = png->width != imageW || png->height != imageH;
  return resampleArea(truthAlpha(*png, kind), png->width, png->height, tw, th);
}

// One segmenter call, the mask scaled to the cell as segment mode scales it;
// all zeros (and failed set) when the service gives no mask. raw, when
// given, gets the service's mask at its own size (empty on failure).
Mask8 segmentToCell(PersonSegmenter& segmenter, const FrameImage& frame, int tw, int th, bool& failed, double& seconds,
                    GrayMask* raw = nullptr) {
  PersonSegmentationRequest request;
  auto start = std::chrono::steady_clock::now();
  bool ok = segmenter.performRequest(frame, request);
  seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Mask8 cell(static_cast<size_t>(tw) * th, 0);
  failed = true;
  if (raw) *raw = GrayMask{};
  if (!ok || !request.results || request.results->empty() || !request.results->front()) return cell;
  const GrayMask& m = *request.results->front();
  if (m.width <= 0 || m.height <= 0 || m.pixels.size() < static_cast<size_t>(m.width) * m.height) return cell;
  scaleMask(m.pixels.data(), m.width, m.height, cell.data(), tw, th);
  failed = false;
  if (raw) *raw = m;
  return cell;
}

// With ZENTRO_CALIBRATION_DUMP=<folder>, every scored mask of the service
// (unsmoothed) is written there beside its truth as one PGM (mask left, truth
// right), and its IoU and mean abs difference appended to scores.tsv there,
// to find and look at the failures.
void dumpPair(const std::string& set, size_t index, const Mask8& mask, const Alpha& truth, int tw, int th) {
  const char* dir = std::getenv("ZENTRO_CALIBRATION_DUMP");
  if (!dir || !*dir) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  char name[64];
  std::snprintf(name, sizeof name, "%03zu", index);
  const fs::path path = fs::path(dir) / (set + "_" + name + ".pgm");
  const FilePtr file{std::fopen(path.c_str(), "wb")};
  if (!file) return;
  FILE* out = file.get();
  std::fprintf(out, "P5\n%d %d\n255\n", 2 * tw, th);
  std::vector<uint8_t> row(static_cast<size_t>(2) * tw);
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      row[static_cast<size_t>(x)] = mask[static_cast<size_t>(y) * tw + x];
      row[static_cast<size_t>(tw + x)] =
          static_cast<uint8_t>(std::lround(255 * truth[static_cast<size_t>(y) * tw + x]));
    }
    std::fwrite(row.data(), 1, row.size(), out);
  }
  if (const FilePtr scores{std::fopen((fs::path(dir) / "scores.tsv").c_str(), "a")}) {
    std::fprintf(scores.get(), "%s\t%s\t%.4f\t%.4f\n", set.c_str(), name, maskIou(mask, truth),
                 meanAbsDifference(mask, truth));
  }
}

struct SetFigures {
  std::string name, variant;
  int scored = 0;        // images with a truth
  int withoutTruth = 0;  // images fed without a truth (clips) or left out (photos)
  int failed = 0;        // no mask from the service (scored as all zeros)
  int otherSize = 0;     // truth of another size than its image (scaled)
  int below = 0;         // IoU below 0.5
  double iou = 0, worstIou = 1, mad = 0, covered = 0, boundary = 0;
  // The first second of a clip (composites): mean IoU and masks without a
  // person pixel where the truth has one.
  int firstScored = 0, firstEmpty = 0;
  double firstIou = NAN;
  FlickerFigures flicker;
  LagFigures lag;
  double msPerFrame = NAN;
};

void addScore(SetFigures& f, const Mask8& mask, const Alpha& truth, int w, int h) {
  double iou = maskIou(mask, truth);
  f.boundary += boundaryF(mask, truth, w, h);
  f.iou += iou;
  f.worstIou = std::min(f.worstIou, iou);
  f.below += iou < 0.5;
  f.mad += meanAbsDifference(mask, truth);
  f.covered += truthCovered(mask, truth);
  ++f.scored;
}

void finishScores(SetFigures& f) {
  if (f.scored == 0) {
    f.iou = f.mad = f.worstIou = f.covered = f.boundary = NAN;
    return;
  }
  f.boundary /= f.scored;
  f.iou /= f.scored;
  f.mad /= f.scored;
  f.covered /= f.scored;
}

struct ClipRun {
  SetFigures figures;
  std::vector<Mask8> masks;   // of the frames with a truth, in order
  std::vector<GrayMask> raw;  // every frame's service mask at its own size (unsmoothed service runs)
  std::vector<Alpha> truths;  // beside masks
};

struct ClipData {
  std::vector<FrameImage> frames;
  std::vector<std::optional<Alpha>> truth;
  int tw = 0, th = 0, otherSize = 0;
  bool dump = true;     // its masks go to ZENTRO_CALIBRATION_DUMP
  int firstSecond = 0;  // frames in its first second, when that is figured apart
};

// Decodes a clip's frames and truth once; empty when no frame decodes.
ClipData loadClip(const std::vector<Sample>& samples) {
  ClipData clip;
  for (const Sample& s : samples) {
    std::optional<Image> image = decodeImageFile(s.image.string());
    if (!image) continue;
    if (clip.tw == 0) {
      std::optional<SegmentGeometry> g = computeGeometry(image->width, image->height, AffineTransform{});
      if (!g) continue;
      clip.tw = g->tw;
      clip.th = g->th;
    }
    bool otherSize = false;
    clip.truth.push_back(s.truth.empty() ? std::nullopt
                                         : loadTruth(s.truth, TruthKind::nonZero, clip.tw, clip.th, otherSize,
                                                     image->width, image->height));
    clip.otherSize += otherSize;
    clip.frames.push_back(bgraOf(*image));
  }
  return clip;
}

// What a run scores: the service's mask scaled to the cell, or the mask as
// a segment run finishes it (the main-people filter and the other-head
// suppression after the scaling); with or without the temporal smoothing.
struct Variant {
  bool smooth = true;
  bool filters = false;
};

std::string variantName(const Variant& v) {
  return std::string(v.filters ? "segment mode" : "service") + (v.smooth ? ", smoothed" : ", unsmoothed");
}

// Masks of one sequence of frames, through one segmenter as one run.
class MaskSource {
 public:
  MaskSource(const Variant& v, int tw, int th) : tw_(tw), th_(th), filters_(v.filters) {
    std::unique_ptr<PersonSegmenter> segmenter = makeChosenSegmenter(v.smooth);
    if (filters_) {
      vision_ = makeVisionService();
      maker_ = makePersonMaskMaker(tw, th, std::move(segmenter), *vision_, faceCtx_, otherHeads_);
    } else {
      segmenter_ = std::move(segmenter);
    }
  }

  Mask8 next(const FrameImage& frame, bool& failed, double& seconds, GrayMask* raw = nullptr) {
    if (!filters_) return segmentToCell(*segmenter_, frame, tw_, th_, failed, seconds, raw);
    auto start = std::chrono::steady_clock::now();
    const uint8_t* mask = makePersonMask(maker_, frame, AffineTransform{});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    failed = false;  // not told apart from an empty mask here
    return Mask8(mask, mask + static_cast<size_t>(tw_) * th_);
  }

 private:
  int tw_, th_;
  bool filters_;
  std::unique_ptr<PersonSegmenter> segmenter_;
  std::unique_ptr<VisionService> vision_;
  RenderContext faceCtx_;
  std::vector<HeadTrack> otherHeads_;
  PersonMaskMaker maker_;
};

void scoreFrame(ClipRun& run, const ClipData& clip, size_t i, Mask8 mask) {
  if (!clip.truth[i]) {
    ++run.figures.withoutTruth;
    return;
  }
  addScore(run.figures, mask, *clip.truth[i], clip.tw, clip.th);
  run.truths.push_back(*clip.truth[i]);
  run.masks.push_back(std::move(mask));
}

void finishClip(ClipRun& run, const ClipData& clip, double seconds) {
  finishScores(run.figures);
  if (clip.firstSecond > 0) {
    SetFigures& f = run.figures;
    double sum = 0;
    for (size_t i = 0; i < run.masks.size() && i < static_cast<size_t>(clip.firstSecond); ++i) {
      sum += maskIou(run.masks[i], run.truths[i]);
      f.firstEmpty += isEmptyMask(run.masks[i]) && !isEmptyMask(run.truths[i]);
      ++f.firstScored;
    }
    f.firstIou = f.firstScored ? sum / f.firstScored : NAN;
  }
  run.figures.flicker = flickerOf(run.masks, run.truths);
  run.figures.msPerFrame = clip.frames.empty() ? NAN : 1000 * seconds / static_cast<double>(clip.frames.size());
}

// Every frame through one mask source, in order, as a video.
ClipRun runClip(const ClipData& clip, const std::string& name, const Variant& v) {
  ClipRun run;
  run.figures.name = name;
  run.figures.variant = variantName(v);
  run.figures.otherSize = clip.otherSize;
  MaskSource source(v, clip.tw, clip.th);
  const bool keepRaw = !v.smooth && !v.filters;
  double seconds = 0;
  for (size_t i = 0; i < clip.frames.size(); ++i) {
    bool failed = false;
    GrayMask raw;
    Mask8 mask = source.next(clip.frames[i], failed, seconds, keepRaw ? &raw : nullptr);
    run.figures.failed += failed;
    if (keepRaw) run.raw.push_back(std::move(raw));
    if (keepRaw && clip.dump && clip.truth[i]) dumpPair(name, i, mask, *clip.truth[i], clip.tw, clip.th);
    scoreFrame(run, clip, i, std::move(mask));
  }
  finishClip(run, clip, seconds);
  return run;
}

// The service's unsmoothed masks of a clip smoothed again by smoothStep with
// other settings, at the service's own size, then scaled to the cell.
ClipRun replayClip(const ClipData& clip, const std::string& name, const std::vector<GrayMask>& raw, float pull,
                   float fade) {
  ClipRun run;
  char variant[64];
  std::snprintf(variant, sizeof variant, std::isinf(fade) ? "replay, pull %.2f, mean" : "replay, pull %.2f, fade %.2f",
                pull, fade);
  run.figures.name = name;
  run.figures.variant = variant;
  std::vector<float> previous;
  for (size_t i = 0; i < clip.frames.size() && i < raw.size(); ++i) {
    Mask8 cell(static_cast<size_t>(clip.tw) * clip.th, 0);
    if (raw[i].width > 0) {
      Mask8 smoothed = smoothStep(raw[i].pixels, pull, fade, previous);
      scaleMask(smoothed.data(), raw[i].width, raw[i].height, cell.data(), clip.tw, clip.th);
    } else {
      previous.clear();
    }
    scoreFrame(run, clip, i, std::move(cell));
  }
  finishClip(run, clip, 0);
  run.figures.msPerFrame = NAN;
  return run;
}

// The photos one by one, each as a run of its own (no earlier frame).
SetFigures runPhotos(const std::vector<Sample>& samples, const Variant& v) {
  SetFigures f;
  f.name = "photos";
  f.variant = v.filters ? "segment mode" : "service";
  double seconds = 0;
  int fed = 0;
  for (const Sample& s : samples) {
    if (s.truth.empty()) {
      ++f.withoutTruth;
      continue;
    }
    std::optional<Image> image = decodeImageFile(s.image.string());
    std::optional<SegmentGeometry> g = image ? computeGeometry(image->width, image->height, AffineTransform{})
                                             : std::nullopt;
    bool otherSize = false;
    std::optional<Alpha> truth =
        g ? loadTruth(s.truth, TruthKind::graded, g->tw, g->th, otherSize, image->width, image->height) : std::nullopt;
    if (!truth) {
      ++f.withoutTruth;
      continue;
    }
    f.otherSize += otherSize;
    MaskSource source(v, g->tw, g->th);
    bool failed = false;
    Mask8 mask = source.next(bgraOf(*image), failed, seconds);
    ++fed;
    f.failed += failed;
    addScore(f, mask, *truth, g->tw, g->th);
    if (!v.filters) dumpPair("photo_" + s.image.stem().string(), 0, mask, *truth, g->tw, g->th);
  }
  finishScores(f);
  f.msPerFrame = fed ? 1000 * seconds / fed : NAN;
  return f;
}

// Frame-weighted means of the clips' figures (flicker by frame pairs).
SetFigures combineClips(const std::vector<SetFigures>& clips, const std::string& variant) {
  SetFigures all;
  all.name = "clips, all";
  all.variant = variant;
  double pairs = 0, changes = 0, truthChanges = 0, flicker = 0, lag = 0, late = 0, ms = 0, first = 0;
  int lagFrames = 0, latePairs = 0, frames = 0;
  all.lag.worstIou = all.lag.lateWorstIou = 1;
  for (const SetFigures& c : clips) {
    all.scored += c.scored;
    all.withoutTruth += c.withoutTruth;
    all.failed += c.failed;
    all.otherSize += c.otherSize;
    all.below += c.below;
    all.iou += c.iou * c.scored;
    all.mad += c.mad * c.scored;
    all.covered += c.covered * c.scored;
    all.boundary += c.boundary * c.scored;
    if (c.firstScored) {
      first += c.firstIou * c.firstScored;
      all.firstScored += c.firstScored;
      all.firstEmpty += c.firstEmpty;
    }
    all.worstIou = std::min(all.worstIou, c.worstIou);
    const double p = c.scored > 1 ? c.scored - 1 : 0;
    if (p > 0) {
      pairs += p;
      changes += c.flicker.changes * p;
      truthChanges += c.flicker.truthChanges * p;
      flicker += c.flicker.flicker * p;
    }
    if (!std::isnan(c.lag.meanIou)) {
      lag += c.lag.meanIou * c.scored;
      lagFrames += c.scored;
      all.lag.worstIou = std::min(all.lag.worstIou, c.lag.worstIou);
    }
    if (!std::isnan(c.lag.lateMeanIou)) {
      late += c.lag.lateMeanIou * p;
      latePairs += static_cast<int>(p);
      all.lag.lateWorstIou = std::min(all.lag.lateWorstIou, c.lag.lateWorstIou);
    }
    ms += c.msPerFrame * (c.scored + c.withoutTruth);
    frames += c.scored + c.withoutTruth;
  }
  finishScores(all);
  all.firstIou = all.firstScored ? first / all.firstScored : NAN;
  if (pairs > 0) all.flicker = {changes / pairs, truthChanges / pairs, flicker / pairs};
  all.lag.meanIou = lagFrames ? lag / lagFrames : NAN;
  if (!lagFrames) all.lag.worstIou = NAN;
  all.lag.lateMeanIou = latePairs ? late / latePairs : NAN;
  if (!latePairs) all.lag.lateWorstIou = NAN;
  all.msPerFrame = frames ? ms / frames : NAN;
  return all;
}

void printNumber(double v, const char* format) {
  if (std::isnan(v)) {
    std::printf(" | -");
  } else {
    std::printf(" | ");
    std::printf(format, v);
  }
}

void printRow(const SetFigures& f) {
  std::printf("| %s | %s | %d", f.name.c_str(), f.variant.c_str(), f.scored);
  printNumber(f.iou, "%.3f");
  printNumber(f.worstIou, "%.3f");
  std::printf(" | %d", f.below);
  printNumber(f.covered, "%.3f");
  printNumber(f.mad, "%.4f");
  printNumber(f.boundary, "%.3f");
  printNumber(f.flicker.flicker, "%.5f");
  printNumber(f.flicker.changes, "%.4f");
  printNumber(f.flicker.truthChanges, "%.4f");
  if (std::isnan(f.lag.meanIou)) {
    std::printf(" | -");
  } else {
    std::printf(" | %.4f / %.4f", f.lag.meanIou, f.lag.worstIou);
  }
  if (std::isnan(f.lag.lateMeanIou)) {
    std::printf(" | -");
  } else {
    std::printf(" | %.4f / %.4f", f.lag.lateMeanIou, f.lag.lateWorstIou);
  }
  printNumber(f.msPerFrame, "%.1f");
  printNumber(f.firstIou, "%.3f");
  if (f.firstScored) {
    std::printf(" | %d / %d", f.firstEmpty, f.firstScored);
  } else {
    std::printf(" | -");
  }
  std::printf(" |\n");
}

void printNotes(const SetFigures& f) {
  if (f.withoutTruth || f.failed || f.otherSize) {
    std::printf(
        "calibration: %s (%s): %d images without a usable truth, %d without a mask from the service "
        "(scored as empty), %d truths of another size than their image (scaled)\n",
        f.name.c_str(), f.variant.c_str(), f.withoutTruth, f.failed, f.otherSize);
  }
}

// A photo panned slowly, as a clip: frames of the photo less kPanFrames - 1
// pixels on each axis, the window moving one pixel right and down per frame;
// the truth (first brought to the photo's size) cropped alike.
constexpr int kPanFrames = 12;

ClipData panPhoto(const Image& image, const Alpha& truthAtImage) {
  ClipData clip;
  clip.dump = false;
  const int w = image.width - (kPanFrames - 1), h = image.height - (kPanFrames - 1);
  std::optional<SegmentGeometry> g = w > 0 && h > 0 ? computeGeometry(w, h, AffineTransform{}) : std::nullopt;
  if (!g) return clip;
  clip.tw = g->tw;
  clip.th = g->th;
  for (int t = 0; t < kPanFrames; ++t) {
    FrameImage frame;
    frame.width = w;
    frame.height = h;
    frame.bgra.resize(static_cast<size_t>(4) * w * h);
    Alpha truth(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t from = static_cast<size_t>(y + t) * image.width + (x + t), to = static_cast<size_t>(y) * w + x;
        frame.bgra[4 * to + 0] = image.rgb[3 * from + 2];
        frame.bgra[4 * to + 1] = image.rgb[3 * from + 1];
        frame.bgra[4 * to + 2] = image.rgb[3 * from + 0];
        frame.bgra[4 * to + 3] = 255;
        truth[to] = truthAtImage[from];
      }
    }
    clip.frames.push_back(std::move(frame));
    clip.truth.push_back(resampleArea(truth, w, h, clip.tw, clip.th));
  }
  return clip;
}

// The figures of every clip of one set, per variant and per replayed smoothing.
const Variant kVariants[] = {{false, false}, {true, false}, {false, true}, {true, true}};
constexpr size_t kVariantCount = std::size(kVariants);

// Smoothing settings replayed on the unsmoothed service masks; the first is
// the service's own (a check of the replay against the smoothed row).
struct Replay {
  float pull, fade;
};
const Replay kReplays[] = {{0.5f, 0.5f}, {0.25f, 0.5f},     {0.75f, 0.5f},   {0.5f, 0.25f},
                           {0.5f, 1.0f}, {0.25f, INFINITY}, {0.5f, INFINITY}};
constexpr size_t kReplayCount = std::size(kReplays);

struct ClipSet {
  std::vector<SetFigures> perVariant[kVariantCount];
  std::vector<SetFigures> perReplay[kReplayCount];
};

// Runs a clip through the variants (the segment-mode ones only withFilters),
// unsmoothed then smoothed per stage so the lag compares the two; rows, when
// given, gets the clip's own rows.
void measureClip(const ClipData& clip, const std::string& name, bool withFilters, ClipSet& set,
                 std::vector<SetFigures>* rows) {
  for (size_t k = 0; k < kVariantCount; k += 2) {
    if (kVariants[k].filters && !withFilters) continue;
    ClipRun off = runClip(clip, name, kVariants[k]);
    ClipRun on = runClip(clip, name, kVariants[k + 1]);
    on.figures.lag = lagOf(on.masks, off.masks);
    off.figures.lag = lagOf(off.masks, off.masks);
    off.figures.lag.meanIou = off.figures.lag.worstIou = NAN;  // itself: nothing to compare
    set.perVariant[k].push_back(off.figures);
    set.perVariant[k + 1].push_back(on.figures);
    if (rows) {
      rows->push_back(off.figures);
      rows->push_back(on.figures);
    }
    if (k != 0) continue;
    for (size_t r = 0; r < kReplayCount; ++r) {
      ClipRun replay = replayClip(clip, name, off.raw, kReplays[r].pull, kReplays[r].fade);
      replay.figures.lag = lagOf(replay.masks, off.masks);
      set.perReplay[r].push_back(replay.figures);
    }
  }
}

void addSetRows(const ClipSet& set, const std::string& name, std::vector<SetFigures>& rows,
                std::vector<SetFigures>& replayRows) {
  for (size_t k = 0; k < kVariantCount; ++k) {
    if (set.perVariant[k].empty()) continue;
    rows.push_back(combineClips(set.perVariant[k], variantName(kVariants[k])));
    rows.back().name = name;
  }
  for (size_t r = 0; r < kReplayCount; ++r) {
    if (set.perReplay[r].empty()) continue;
    replayRows.push_back(combineClips(set.perReplay[r], set.perReplay[r][0].variant));
    replayRows.back().name = name;
  }
}

// The still photos of opencv-doc the composites are pasted over.
const char* const kBackgrounds = "/usr/share/doc/opencv-doc/examples/data";

// A composite clip as the segment run sees it at fps 15: every second frame
// of the 30 fps clip, at the size the decoder hands over (kAnalysisLongSide
// at most), and its alpha at the cell.
ClipData compositeClip(const CompositeSource& source, const CompositePlan& plan) {
  ClipData clip;
  std::optional<SegmentGeometry> g = computeGeometry(kCompositeWidth, kCompositeHeight, AffineTransform{});
  if (!g) return clip;
  clip.tw = g->tw;
  clip.th = g->th;
  clip.dump = false;
  clip.firstSecond = kCompositeFps / 2;
  cv::Mat bgr, alpha, small, bgra;
  for (int f = 0; f < plan.frames; f += 2) {
    renderComposite(source, plan, f, bgr, alpha);
    const double scale = std::min(1.0, static_cast<double>(kAnalysisLongSide) / kCompositeWidth);
    if (scale < 1) {
      cv::resize(bgr, small,
                 cv::Size(static_cast<int>(std::lround(kCompositeWidth * scale)),
                          static_cast<int>(std::lround(kCompositeHeight * scale))),
                 0, 0, cv::INTER_AREA);
    } else {
      small = bgr;
    }
    cv::cvtColor(small, bgra, cv::COLOR_BGR2BGRA);
    FrameImage frame;
    frame.width = bgra.cols;
    frame.height = bgra.rows;
    frame.bgra.assign(bgra.data, bgra.data + bgra.total() * 4);
    clip.frames.push_back(std::move(frame));
    Alpha truth(alpha.ptr<float>(), alpha.ptr<float>() + alpha.total());
    clip.truth.push_back(resampleArea(truth, kCompositeWidth, kCompositeHeight, clip.tw, clip.th));
    const char* dir = std::getenv("ZENTRO_CALIBRATION_DUMP");
    if (dir && *dir && f == 0) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      cv::imwrite((fs::path(dir) / ("composite_" + plan.name + ".jpg")).string(), bgr);
    }
  }
  return clip;
}

struct Wanted {
  bool clips = true, photos = true, panned = true, composites = true, filters = true;
};

// Every set wanted at the network input size chosenLongSide, rows appended.
void runSets(const fs::path& root, const Wanted& want, std::vector<SetFigures>& rows,
             std::vector<SetFigures>& replayRows) {
  ClipSet clips;
  for (const char* name : kClips) {
    if (!want.clips) break;
    const fs::path images = root / "DAVIS" / "JPEGImages" / "480p" / name;
    const fs::path truths = root / "DAVIS" / "Annotations" / "480p" / name;
    if (!fs::is_directory(images) || !fs::is_directory(truths)) {
      std::printf("calibration: clip %s is absent (%s), skipped\n", name, images.c_str());
      continue;
    }
    ClipData clip = loadClip(pairSamples(images, truths));
    if (clip.frames.empty()) {
      std::printf("calibration: clip %s has no readable frames, skipped\n", name);
      continue;
    }
    measureClip(clip, name, want.filters, clips, &rows);
  }
  addSetRows(clips, "clips, all", rows, replayRows);

  const fs::path photoImages = root / "photos" / "Training_Images";
  const fs::path photoTruths = root / "photos" / "Ground_Truth";
  if (!want.photos && !want.panned) {
  } else if (fs::is_directory(photoImages) && fs::is_directory(photoTruths)) {
    std::vector<Sample> photos = pairSamples(photoImages, photoTruths);
    if (want.photos) rows.push_back(runPhotos(photos, Variant{true, false}));
    if (want.photos && want.filters) rows.push_back(runPhotos(photos, Variant{true, true}));
    ClipSet panned;
    for (const Sample& s : photos) {
      if (!want.panned) break;
      std::optional<Image> image = s.truth.empty() ? std::nullopt : decodeImageFile(s.image.string());
      bool otherSize = false;
      std::optional<Alpha> truth = image ? loadTruth(s.truth, TruthKind::graded, image->width, image->height, otherSize,
                                                     image->width, image->height)
                                         : std::nullopt;
      if (!truth) continue;
      ClipData clip = panPhoto(*image, *truth);
      if (!clip.frames.empty()) measureClip(clip, "photos, panned", false, panned, nullptr);
    }
    addSetRows(panned, "photos, panned", rows, replayRows);
  } else {
    std::printf("calibration: the photo set is absent (%s), skipped\n", photoImages.c_str());
  }

  if (!want.composites) return;
  const CompositeSource source = loadCompositeSource(root / "photos", kBackgrounds);
  const std::vector<CompositePlan> plans = compositePlans(source);
  if (plans.empty()) {
    std::printf("calibration: no composites (%zu whole bodies in the photo set, %zu stills in %s), skipped\n",
                source.standing.size(), source.backgrounds.size(), kBackgrounds);
    return;
  }
  // Rows per group of clips (per standing height), then the small standing
  // people (160-250 px) and all standing people together.
  std::vector<std::pair<std::string, ClipSet>> groups;
  ClipSet small, standing;
  std::vector<SetFigures> noReplays;
  for (const CompositePlan& plan : plans) {
    ClipData clip = compositeClip(source, plan);
    if (clip.frames.empty()) continue;
    if (groups.empty() || groups.back().first != plan.group) groups.push_back({plan.group, ClipSet{}});
    ClipSet one;
    measureClip(clip, plan.name, want.filters, one, nullptr);
    for (ClipSet* set : {&groups.back().second, plan.standingHeight ? &standing : nullptr,
                         plan.standingHeight >= 160 && plan.standingHeight <= 250 ? &small : nullptr}) {
      if (!set) continue;
      for (size_t k = 0; k < kVariantCount; ++k)
        set->perVariant[k].insert(set->perVariant[k].end(), one.perVariant[k].begin(), one.perVariant[k].end());
    }
  }
  for (const auto& [name, set] : groups) addSetRows(set, "composites, " + name, rows, noReplays);
  addSetRows(small, "composites, standing 160-250 px", rows, noReplays);
  addSetRows(standing, "composites, standing, all heights", rows, noReplays);
  std::set<std::string> photos;
  for (const CompositePlan& plan : plans)
    for (const PersonPath& p : plan.people) photos.insert(source.standing[p.cutout].photo);
  std::printf("calibration: composites from %zu whole bodies of the photo set (used:", source.standing.size());
  for (const std::string& name : photos) std::printf(" %s", name.c_str());
  std::printf(")\n");
}

}  // namespace

void runCalibrationBench(const std::vector<std::string>& args) {
  const char* folder = nullptr;
  chosenWarmRuns = -1;
  std::vector<int> sizes;
  Wanted want;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--warm" && i + 1 < args.size()) {
      chosenWarmRuns = std::atoi(args[++i].c_str());
      if (chosenWarmRuns < 0 || chosenWarmRuns > 64) {
        nothingMeasured("calibration: --warm wants 0 to 64 runs, nothing measured");
        return;
      }
    } else if ((args[i] == "--size" || args[i] == "--sets") && i + 1 < args.size()) {
      const std::string list = "," + args[++i] + ",";
      if (args[i - 1] == "--sets") {
        want.clips = list.find(",clips,") != std::string::npos;
        want.photos = list.find(",photos,") != std::string::npos;
        want.panned = list.find(",panned,") != std::string::npos;
        want.composites = list.find(",composites,") != std::string::npos;
        want.filters = list.find(",nofilters,") == std::string::npos;
        continue;
      }
      for (size_t at = 1; at < list.size(); at = list.find(',', at) + 1) {
        const int size = std::atoi(list.c_str() + at);
        if (size < 16 || size > 4096) {
          nothingMeasured("calibration: --size wants longer sides of 16 to 4096 pixels (256,384), nothing measured");
          return;
        }
        sizes.push_back(size);
      }
    } else if (!folder && args[i].rfind("--", 0) != 0) {
      folder = args[i].c_str();
    } else {
      nothingMeasured(
          "calibration: unknown argument %s (calibration <folder> "
          "[--size N[,N...]] [--warm N] [--sets clips,photos,panned,composites,nofilters]), nothing measured",
          args[i].c_str());
      return;
    }
  }
  if (!folder || !*folder) {
    nothingMeasured(
        "calibration: no data folder given (zentro_bench calibration <folder>; "
        "scripts/fetch-calibration.sh extracts the data), nothing measured");
    return;
  }
  const fs::path root(folder);
  if (!fs::is_directory(root)) {
    nothingMeasured(
        "calibration: %s is not a folder, nothing measured (scripts/fetch-calibration.sh "
        "extracts the data)",
        folder);
    return;
  }
  if (sizes.empty()) sizes.push_back(0);
  auto wallStart = std::chrono::steady_clock::now();
  std::vector<SetFigures> rows, replayRows;
  for (int size : sizes) {
    chosenLongSide = size;
    const size_t before = rows.size(), replaysBefore = replayRows.size();
    runSets(root, want, rows, replayRows);
    // Rows of several sizes side by side: each says its size.
    const std::string tag = (size ? std::to_string(size) : std::to_string(kMattingLongSide)) + " px: ";
    for (size_t i = before; i < rows.size() && sizes.size() > 1; ++i) rows[i].variant = tag + rows[i].variant;
    for (size_t i = replaysBefore; i < replayRows.size() && sizes.size() > 1; ++i)
      replayRows[i].variant = tag + replayRows[i].variant;
  }
  if (rows.empty()) {
    nothingMeasured("calibration: no set found in %s, nothing measured", folder);
    return;
  }
  // Rows of one set at every size next to each other.
  std::map<std::string, size_t> firstRow;
  for (size_t i = 0; i < rows.size(); ++i) firstRow.emplace(rows[i].name, i);
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const SetFigures& a, const SetFigures& b) { return firstRow[a.name] < firstRow[b.name]; });

  std::printf("calibration: service as built, input longer side");
  for (int size : sizes) std::printf(" %d", size ? size : kMattingLongSide);
  std::printf(", %d warm-up runs of the first frame\n", chosenWarmRuns >= 0 ? chosenWarmRuns : kMattingWarmRuns);
  std::printf(
      "calibration: masks at the cell size (longer side 256); IoU of mask >= 0.5 against truth >= 0.5; truth covered = "
      "share of the truth's person pixels in the mask; boundary F = F-measure of the two outlines matched within 2 "
      "cell pixels; "
      "flicker = mean share of pixels changing by > 64 between frames where the truth does not; "
      "lag = IoU of these masks with the unsmoothed ones (mean / worst), next to a mask one frame "
      "late; service = its mask scaled to the cell, segment mode = after the main-people filter and the other-head "
      "suppression; ms/frame = the service's call (segment mode: with the filters); first s = the composites' first "
      "second: mean IoU and empty masks of a person in view; replay = the service's unsmoothed "
      "masks smoothed again in the bench "
      "with other settings (pull towards the last value, fading to none at a difference of fade; mean: "
      "a plain running mean), the first replaying the present setting as a check against \"service, "
      "smoothed\"; composites: 1280x720 30 fps clips made from the photo set's whole bodies over opencv-doc's "
      "stills, every second frame at the size a segment run at fps 15 takes it from the decoder\n");
  std::printf(
      "| set | masks | frames | mean IoU | worst IoU | IoU < 0.5 | truth covered | mean abs diff | boundary F | "
      "flicker | "
      "mask changes | truth changes | lag IoU | one frame late | ms/frame | first s IoU | first s empty |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const SetFigures& f : rows) printRow(f);
  for (const SetFigures& f : replayRows) printRow(f);
  for (const SetFigures& f : rows) printNotes(f);
  std::printf("calibration: %.1f s in all\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count());
}

}  // namespace zentro::bench
