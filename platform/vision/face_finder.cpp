#include "platform/vision/face_finder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/nn/models.h"
#include "platform/vision/head_pose.h"
#include "platform/image/image_pages.h"
#include "platform/os/opencv_threads.h"

namespace zentro {

namespace {

constexpr int kMeshInputSize = 192;

const AnchorLayer kFullRangeLayers[] = {{4, 1}};
const AnchorLayer kShortRangeLayers[] = {{8, 2}, {16, 6}};

bool hasShape(const NnTensorInfo& info, std::initializer_list<int> shape) {
  return info.shape == std::vector<int>(shape);
}

// Output index with this many elements, or -1.
int outputWithCount(const NnModel& model, size_t count) {
  for (size_t i = 0; i < modelOutputCount(model); ++i) {
    if (modelOutputInfo(model, i).elementCount == count) return static_cast<int>(i);
  }
  return -1;
}

std::string loadDetector(FaceDetector& detector, ModelFile file, int inputSize, std::span<const AnchorLayer> layers,
                         int threads) {
  NnLoadResult loaded = loadTfliteModel(modelBytes(file), threads);
  const std::string name(modelFileName(file));
  if (!loaded.model) return name + ": " + loaded.error;
  detector.inputSize = inputSize;
  detector.anchors = makeFaceAnchors(inputSize, layers);
  const size_t n = detector.anchors.size();
  const int boxes = outputWithCount(*loaded.model, n * 16);
  const int logits = outputWithCount(*loaded.model, n);
  if (modelInputCount(*loaded.model) != 1 ||
      !hasShape(modelInputInfo(*loaded.model, 0), {1, inputSize, inputSize, 3}) || boxes < 0 || logits < 0) {
    return name + ": unexpected input or output shapes";
  }
  detector.boxesOutput = static_cast<size_t>(boxes);
  detector.logitsOutput = static_cast<size_t>(logits);
  detector.model = std::move(loaded.model);
  return {};
}

// The level a crop reads when one output pixel spans `step` pixels of the
// full picture: each level halves the picture, and sampling stays within a
// step of two source pixels.
int levelForStep(double step) {
  int level = 0;
  while (step >= 2.0 && level < 16) {
    step *= 0.5;
    ++level;
  }
  return level;
}

// The picture at `level` (the base or coarser), halving the base on first
// use; a picture too small to halve again stands in for coarser levels.
const Image* coarseLevel(FaceImage& image, int level) {
  const Image* chosen = image.image;
  for (int i = 0; i < level - image.baseLevel; ++i) {
    if (static_cast<size_t>(i) >= image.halves.size()) {
      const Image& src = i == 0 ? *image.image : image.halves[static_cast<size_t>(i) - 1];
      if (src.width < 4 || src.height < 4) break;
      Image half;
      half.width = (src.width + 1) / 2;
      half.height = (src.height + 1) / 2;
      resizeOnHugePages(half.rgb, static_cast<size_t>(half.width) * half.height * 3);
      const cv::Mat srcMat(src.height, src.width, CV_8UC3, const_cast<uint8_t*>(src.rgb.data()));
      cv::Mat dstMat(half.height, half.width, CV_8UC3, half.rgb.data());
      cv::resize(srcMat, dstMat, dstMat.size(), 0, 0, cv::INTER_AREA);
      image.halves.push_back(std::move(half));
    }
    chosen = &image.halves[static_cast<size_t>(i)];
  }
  return chosen;
}

int sideAtLevel(int full, int level) { return int((int64_t{full} + (int64_t{1} << level) - 1) >> level); }

enum class Border { black, replicate };

// Writes size x size RGB pixels, bilinearly sampled at the full-image pixel
// positions given by the affine map of output pixel indices (see
// cropSamplingAffine), as value * scale + offset into `out` (NHWC floats).
// Outside the image: black, or the nearest edge pixel. False when the map is
// not finite or reaches absurdly far.
bool sampleImage(FaceImage& image, const std::array<double, 6>& affine, int size, Border border, float scale,
                 float offset, float* out) {
  for (double a : affine) {
    if (!(std::fabs(a) < 1e8)) return false;
  }
  int levelIndex = levelForStep(std::hypot(affine[0], affine[3]));
  if (levelIndex < image.baseLevel && !image.region) levelIndex = image.baseLevel;
  const bool finer = levelIndex < image.baseLevel;
  const Image* level = finer ? nullptr : coarseLevel(image, levelIndex);
  const int levelWidth = finer ? sideAtLevel(image.width, levelIndex) : level->width;
  const int levelHeight = finer ? sideAtLevel(image.height, levelIndex) : level->height;
  const double sx = static_cast<double>(levelWidth) / image.width, sy = static_cast<double>(levelHeight) / image.height;
  // Full-image index j is at continuous j + 0.5, which is (j + 0.5) * s on the level.
  const double a0 = sx * affine[0], a1 = sx * affine[1], a2 = sx * (affine[2] + 0.5) - 0.5;
  const double a3 = sy * affine[3], a4 = sy * affine[4], a5 = sy * (affine[5] + 0.5) - 0.5;
  // Finer than the base: only the rectangle the taps reach (the corners'
  // bounding box and a pixel around it, inside the picture) is read, and
  // positions are shifted to it; taps outside it are outside the picture.
  std::optional<Image> part;
  int originX = 0, originY = 0;
  if (finer) {
    const double last = size - 1;
    const double xs[4] = {a2, a0 * last + a2, a1 * last + a2, a0 * last + a1 * last + a2};
    const double ys[4] = {a5, a3 * last + a5, a4 * last + a5, a3 * last + a4 * last + a5};
    const int x0 = std::clamp(static_cast<int>(std::floor(*std::min_element(xs, xs + 4))) - 1, 0, levelWidth - 1);
    const int x1 = std::clamp(static_cast<int>(std::ceil(*std::max_element(xs, xs + 4))) + 2, x0, levelWidth - 1);
    const int y0 = std::clamp(static_cast<int>(std::floor(*std::min_element(ys, ys + 4))) - 1, 0, levelHeight - 1);
    const int y1 = std::clamp(static_cast<int>(std::ceil(*std::max_element(ys, ys + 4))) + 2, y0, levelHeight - 1);
    part = image.region(levelIndex, x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    if (!part || part->width != x1 - x0 + 1 || part->height != y1 - y0 + 1) return false;
    level = &*part;
    originX = x0;
    originY = y0;
  }
  const int w = level->width, h = level->height;
  const uint8_t* rgb = level->rgb.data();
  const size_t stride = static_cast<size_t>(w) * 3;
  // Positions in 16.16 fixed point, shifted so that they stay positive and
  // the shift right floors them; 8 fractional bits a direction weight the
  // taps, so the four weights sum to 65536 and a weighted sum of bytes fits
  // in 32 bits.
  constexpr int64_t kShift = static_cast<int64_t>(1) << 30;
  const int64_t stepX = std::llround(a0 * 65536), stepY = std::llround(a3 * 65536);
  const float unit = scale / 65536.0f;
  float* q = out;
  for (int y = 0; y < size; ++y) {
    int64_t fx = std::llround((a1 * y + a2) * 65536) + (kShift << 16);
    int64_t fy = std::llround((a4 * y + a5) * 65536) + (kShift << 16);
    for (int x = 0; x < size; ++x, q += 3, fx += stepX, fy += stepY) {
      int x0 = static_cast<int>((fx >> 16) - kShift) - originX, y0 = static_cast<int>((fy >> 16) - kShift) - originY;
      const int tx = static_cast<int>(fx >> 8) & 255, ty = static_cast<int>(fy >> 8) & 255;
      int x1 = x0 + 1, y1 = y0 + 1;
      int wx0 = 256 - tx, wx1 = tx, wy0 = 256 - ty, wy1 = ty;
      if (x0 < 0 || y0 < 0 || x1 >= w || y1 >= h) {
        // A tap outside the image counts as black, or moves to the nearest edge.
        if (border == Border::replicate) {
          x0 = std::clamp(x0, 0, w - 1);
          x1 = std::clamp(x1, 0, w - 1);
          y0 = std::clamp(y0, 0, h - 1);
          y1 = std::clamp(y1, 0, h - 1);
        } else {
          if (x0 < 0 || x0 >= w) wx0 = 0, x0 = 0;
          if (x1 < 0 || x1 >= w) wx1 = 0, x1 = 0;
          if (y0 < 0 || y0 >= h) wy0 = 0, y0 = 0;
          if (y1 < 0 || y1 >= h) wy1 = 0, y1 = 0;
        }
      }
      const uint8_t* r0 = rgb + static_cast<size_t>(y0) * stride;
      const uint8_t* r1 = rgb + static_cast<size_t>(y1) * stride;
      const uint8_t* p00 = r0 + x0 * 3;
      const uint8_t* p01 = r0 + x1 * 3;
      const uint8_t* p10 = r1 + x0 * 3;
      const uint8_t* p11 = r1 + x1 * 3;
      const int w00 = wx0 * wy0, w01 = wx1 * wy0, w10 = wx0 * wy1, w11 = wx1 * wy1;
      for (int c = 0; c < 3; ++c) {
        const int v = w00 * p00[c] + w01 * p01[c] + w10 * p10[c] + w11 * p11[c];
        q[c] = static_cast<float>(v) * unit + offset;
      }
    }
  }
  return true;
}

}  // namespace

std::string loadFaceDetectors(FaceModels& models, int threads) {
  limitOpenCvThreads();
  std::string error = loadDetector(models.fullRange, ModelFile::faceDetectionFullRange, 192, kFullRangeLayers, threads);
  if (error.empty()) {
    error = loadDetector(models.shortRange, ModelFile::faceDetectionShortRange, 128, kShortRangeLayers, threads);
  }
  return error;
}

std::string loadFaceMesh(FaceModels& models, int threads) {
  limitOpenCvThreads();
  const std::string geometry(modelFileName(ModelFile::faceGeometryMetadata));
  CanonicalFaceResult canonical = parseCanonicalFace(modelBytes(ModelFile::faceGeometryMetadata));
  if (!canonical.face) return geometry + ": " + canonical.error;
  if (canonical.face->vertices.size() != static_cast<size_t>(kFaceMeshPointCount)) {
    return geometry + ": not a 468-vertex face";
  }
  std::vector<int> mirror = mirrorPartners(*canonical.face, 1e-3);
  if (mirror.empty()) return geometry + ": the face is not left-right symmetric";

  NnLoadResult mesh = loadTfliteModel(modelBytes(ModelFile::faceLandmark), threads);
  const std::string name(modelFileName(ModelFile::faceLandmark));
  if (!mesh.model) return name + ": " + mesh.error;
  if (modelInputCount(*mesh.model) != 1 ||
      !hasShape(modelInputInfo(*mesh.model, 0), {1, kMeshInputSize, kMeshInputSize, 3}) ||
      outputWithCount(*mesh.model, kFaceMeshPointCount * 3) < 0 || outputWithCount(*mesh.model, 1) < 0) {
    return name + ": unexpected input or output shapes";
  }
  models.mesh = std::move(mesh.model);
  models.canonical = std::move(*canonical.face);
  models.meshMirror = std::move(mirror);
  return {};
}

FaceModelsResult loadFaceModels(int threads) {
  FaceModelsResult result;
  auto models = std::make_unique<FaceModels>();
  result.error = loadFaceDetectors(*models, threads);
  if (result.error.empty()) result.error = loadFaceMesh(*models, threads);
  if (result.error.empty()) result.models = std::move(models);
  return result;
}

FaceImage makeFaceImage(const Image& image) { return FaceImage{&image, image.width, image.height, 0, {}, {}}; }

FaceImage makeScaledFaceImage(const Image& base, int baseLevel, int fullWidth, int fullHeight,
                              FaceRegionReader region) {
  return FaceImage{&base, fullWidth, fullHeight, baseLevel, {}, std::move(region)};
}

std::vector<FaceTilePass> planFaceTilePasses(int width, int height, int inputSize, const FaceSearchSettings& settings) {
  std::vector<FaceTilePass> passes;
  const double longSide = std::max(width, height);
  if (width <= 0 || height <= 0 || inputSize <= 0 || !(longSide > inputSize)) return passes;
  // Tiles only when the whole-image pass had to shrink the image: on smaller
  // images they would only enlarge what that pass already saw pixel for pixel.
  const double side = longSide * settings.tileSide;
  passes.push_back({side / inputSize, std::numeric_limits<double>::infinity(),
                    tileWindows(width, height, side, side * settings.tileOverlap)});
  // The step at which a face of smallestFace pixels reaches smallestFaceInput.
  const double finest = settings.smallestFace / settings.smallestFaceInput;
  const double coarsest = passes[0].step;
  if (!(finest > 0) || !(coarsest > finest * (1 + 1e-9))) return passes;
  // The fewest passes from the first to `finest` whose steps shrink by at
  // most maxPassRatio, spaced evenly in scale.
  const int count = static_cast<int>(std::ceil(std::log(coarsest / finest) / std::log(settings.maxPassRatio) - 1e-9));
  const double ratio = std::pow(coarsest / finest, 1.0 / count);
  for (int i = 1; i <= count; ++i) {
    const double coarser = passes.back().step;
    const double step = i == count ? finest : coarser / ratio;
    const double tile = step * inputSize;
    const double maxBoxSide = coarser * settings.smallestFaceInput * settings.bandOverlap;
    const double overlap = std::max(tile * settings.tileOverlap, maxBoxSide + 2 * settings.edgeMargin * step);
    passes.push_back({step, maxBoxSide, tileWindows(width, height, tile, overlap)});
  }
  return passes;
}

int faceDetectorLevel(int width, int height, const FaceModels& models, const FaceSearchSettings& settings) {
  if (width <= 0 || height <= 0 || models.fullRange.inputSize <= 0 || models.shortRange.inputSize <= 0) return 0;
  // The same windows as detectFaceCandidates: the whole picture through both
  // detectors, the tile passes through the full-range one.
  const FaceWindow whole = letterboxWindow(width, height);
  int level = std::min(levelForStep(whole.side / models.fullRange.inputSize),
                       levelForStep(whole.side / models.shortRange.inputSize));
  for (const FaceTilePass& pass : planFaceTilePasses(width, height, models.fullRange.inputSize, settings)) {
    level = std::min(level, levelForStep(pass.step));
  }
  return level;
}

LevelDetail levelDetail(const Image& fine, const Image& coarse) {
  LevelDetail detail;
  if (fine.width <= 0 || fine.height <= 0 || coarse.width != (fine.width + 1) / 2 ||
      coarse.height != (fine.height + 1) / 2 || fine.rgb.size() != static_cast<size_t>(fine.width) * fine.height * 3 ||
      coarse.rgb.size() != static_cast<size_t>(coarse.width) * coarse.height * 3) {
    return detail;
  }
  detail.fine = &fine;
  detail.coarse = &coarse;
  detail.width = fine.width;
  detail.height = fine.height;
  detail.columns = (fine.width + kDetailBlock - 1) / kDetailBlock;
  detail.rows = (fine.height + kDetailBlock - 1) / kDetailBlock;
  detail.blocks.assign(static_cast<size_t>(detail.columns) * detail.rows, -1.0f);
  return detail;
}

namespace {

// The mean gray difference of one block: each fine pixel against the coarse
// level enlarged bilinearly. Fine pixel j sits at coarse position
// (j + 0.5) / 2 - 0.5: between coarse pixels j / 2 (weight 3/4) and the one
// beside it towards j (1/4), clamped at the edges. Gray is R + 2G + B, four
// times a gray level.
float measureBlock(const Image& fine, const Image& coarse, int bx, int by) {
  auto gray = [](const uint8_t* p) {
    return static_cast<int>(p[0]) + 2 * static_cast<int>(p[1]) + static_cast<int>(p[2]);
  };
  auto taps = [](int j, int size, int& near, int& far) {
    near = j / 2;
    far = std::clamp(j % 2 ? near + 1 : near - 1, 0, size - 1);
  };
  const int x0 = bx * kDetailBlock, x1 = std::min(fine.width, x0 + kDetailBlock);
  const int y0 = by * kDetailBlock, y1 = std::min(fine.height, y0 + kDetailBlock);
  const size_t coarseStride = static_cast<size_t>(coarse.width) * 3;
  int64_t sum = 0;
  for (int y = y0; y < y1; ++y) {
    int ny = 0, fy = 0;
    taps(y, coarse.height, ny, fy);
    const uint8_t* nearRow = &coarse.rgb[static_cast<size_t>(ny) * coarseStride];
    const uint8_t* farRow = &coarse.rgb[static_cast<size_t>(fy) * coarseStride];
    const uint8_t* row = &fine.rgb[static_cast<size_t>(y) * fine.width * 3];
    for (int x = x0; x < x1; ++x) {
      int nx = 0, fx = 0;
      taps(x, coarse.width, nx, fx);
      // Weights 9, 3, 3, 1 sixteenths.
      const int up =
          9 * gray(nearRow + nx * 3) + 3 * gray(nearRow + fx * 3) + 3 * gray(farRow + nx * 3) + gray(farRow + fx * 3);
      sum += std::abs(16 * gray(row + x * 3) - up);
    }
  }
  return static_cast<float>(static_cast<double>(sum) / (64.0 * (x1 - x0) * (y1 - y0)));
}

}  // namespace

float largestDetail(LevelDetail& detail, double left, double top, double right, double bottom) {
  if (detail.blocks.empty()) return 0;
  const int x0 = std::max(0, static_cast<int>(std::floor(left / kDetailBlock)));
  const int y0 = std::max(0, static_cast<int>(std::floor(top / kDetailBlock)));
  const int x1 = std::min(detail.columns - 1, static_cast<int>(std::ceil(right / kDetailBlock)) - 1);
  const int y1 = std::min(detail.rows - 1, static_cast<int>(std::ceil(bottom / kDetailBlock)) - 1);
  float largest = 0;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      float& block = detail.blocks[static_cast<size_t>(y) * detail.columns + x];
      if (block < 0) block = measureBlock(*detail.fine, *detail.coarse, x, y);
      largest = std::max(largest, block);
    }
  }
  return largest;
}

namespace {

// detectInWindow with the detector's shape and anchors and a model of the
// same network (the detector's own or a copy).
bool detectWithModel(NnModel& model, const FaceDetector& detector, FaceImage& image, const FaceWindow& window,
                     float minScore, std::vector<FaceDetection>& out) {
  if (!image.image || image.width <= 0 || image.height <= 0) return false;
  const int n = detector.inputSize;
  const double unit = window.side / n;
  const std::array<double, 6> affine = {unit, 0,    window.left + 0.5 * unit - 0.5,
                                        0,    unit, window.top + 0.5 * unit - 0.5};
  try {
    if (!sampleImage(image, affine, n, Border::black, 2.0f / 255.0f, -1.0f, modelInput(model, 0))) {
      return false;
    }
  } catch (const cv::Exception&) {
    return false;  // halving the image failed
  }
  if (!runModel(model)) return false;
  const float* boxes = modelOutput(model, detector.boxesOutput);
  const float* logits = modelOutput(model, detector.logitsOutput);
  for (const FaceDetection& d : decodeFaceDetections(boxes, logits, detector.anchors, n, minScore)) {
    out.push_back(mapFromWindow(d, window, n));
  }
  return true;
}

}  // namespace

bool detectInWindow(FaceDetector& detector, FaceImage& image, const FaceWindow& window, float minScore,
                    std::vector<FaceDetection>& out) {
  return detector.model && detectWithModel(*detector.model, detector, image, window, minScore, out);
}

namespace {

// Runs the mesh on the crop and adds its points, in crop pixels, into `sum`.
// Without mirror the crop is sampled with `affine`; with mirror the crop of
// the previous run, still in the model input, is mirrored left to right in
// place and the points are mirrored back. Returns the face-present score.
std::optional<float> runMeshOnce(NnModel& mesh, FaceImage& image, const std::array<double, 6>& affine,
                                 std::span<const int> mirror, std::vector<Vec3>& sum) {
  const int n = kMeshInputSize;
  float* input = modelInput(mesh, 0);
  const bool flipped = !mirror.empty();
  if (flipped) {
    for (int y = 0; y < n; ++y) {
      float* row = input + static_cast<size_t>(y) * n * 3;
      for (int x = 0; x < n / 2; ++x) {
        for (int c = 0; c < 3; ++c) std::swap(row[x * 3 + c], row[(n - 1 - x) * 3 + c]);
      }
    }
  } else if (!sampleImage(image, affine, n, Border::replicate, 1.0f / 255.0f, 0.0f, input)) {
    return std::nullopt;
  }
  if (!runModel(mesh)) return std::nullopt;
  const float* points = modelOutput(mesh, static_cast<size_t>(outputWithCount(mesh, kFaceMeshPointCount * 3)));
  const float* logit = modelOutput(mesh, static_cast<size_t>(outputWithCount(mesh, 1)));
  for (int i = 0; i < kFaceMeshPointCount; ++i) {
    // Point i of the mirrored crop is point mirror[i] of the crop, at x -> n - x.
    const int target = flipped ? mirror[static_cast<size_t>(i)] : i;
    const float* p = &points[3 * i];
    Vec3& s = sum[static_cast<size_t>(target)];
    s[0] += flipped ? n - p[0] : p[0];
    s[1] += p[1];
    s[2] += p[2];
  }
  return faceScore(*logit);
}

}  // namespace

std::optional<FaceMesh> runFaceMesh(NnModel& mesh, FaceImage& image, const FaceCrop& crop,
                                    std::span<const int> mirror) {
  if (!image.image || image.width <= 0 || image.height <= 0 || !(crop.side > 0)) {
    return std::nullopt;
  }
  if (!mirror.empty() && mirror.size() != static_cast<size_t>(kFaceMeshPointCount)) return std::nullopt;
  const std::array<double, 6> affine = cropSamplingAffine(crop, kMeshInputSize);
  std::vector<Vec3> sum(kFaceMeshPointCount, Vec3{0, 0, 0});
  int runs = 1;
  float presence = 0;
  try {
    std::optional<float> score = runMeshOnce(mesh, image, affine, {}, sum);
    if (!score) return std::nullopt;
    presence = *score;
    if (!mirror.empty()) {
      std::optional<float> mirroredScore = runMeshOnce(mesh, image, affine, mirror, sum);
      if (!mirroredScore) return std::nullopt;
      presence += *mirroredScore;
      runs = 2;
    }
  } catch (const cv::Exception&) {
    return std::nullopt;  // halving the image failed
  }
  FaceMesh result;
  result.presence = presence / static_cast<float>(runs);
  result.points.reserve(kFaceMeshPointCount);
  for (const Vec3& s : sum) {
    result.points.push_back(mapFromCrop(crop, kMeshInputSize, {s[0] / runs, s[1] / runs, s[2] / runs}));
  }
  return result;
}

std::vector<bool> tracedTiles(const FaceTilePass& pass, std::span<const FaceDetection> traces,
                              const FaceSearchSettings& settings) {
  std::vector<bool> traced(pass.tiles.size(), false);
  const double longest = pass.maxBoxSide * settings.traceSideRatio;
  for (const FaceDetection& d : traces) {
    if (!(std::max(d.right - d.left, d.bottom - d.top) <= longest)) continue;
    const double x = (static_cast<double>(d.left) + d.right) * 0.5, y = (static_cast<double>(d.top) + d.bottom) * 0.5;
    for (size_t i = 0; i < pass.tiles.size(); ++i) {
      const FaceWindow& t = pass.tiles[i];
      if (x >= t.left && x < t.left + t.side && y >= t.top && y < t.top + t.side) traced[i] = true;
    }
  }
  return traced;
}

bool faceTileSettled(FaceImage& image, const FaceWindow& tile, double step, const std::vector<FaceDetection>& found,
                     const FaceSearchSettings& settings, LevelDetails& details) {
  const int level = levelForStep(step);
  const double left = std::max(0.0, tile.left), top = std::max(0.0, tile.top);
  const double right = std::min(static_cast<double>(image.width), tile.left + tile.side);
  const double bottom = std::min(static_cast<double>(image.height), tile.top + tile.side);
  for (const FaceDetection& d : found) {
    if (d.left <= left && d.top <= top && d.right >= right && d.bottom >= bottom) return true;
  }
  if (level < image.baseLevel) return false;
  if (details.size() <= static_cast<size_t>(level)) details.resize(static_cast<size_t>(level) + 1);
  std::optional<LevelDetail>& detail = details[static_cast<size_t>(level)];
  if (!detail) {
    try {
      const Image* fine = coarseLevel(image, level);
      const Image* coarse = coarseLevel(image, level + 1);
      detail = fine != coarse ? levelDetail(*fine, *coarse) : LevelDetail{};
    } catch (const cv::Exception&) {
      detail = LevelDetail{};  // halving the image failed: the tiles are searched
    }
  }
  if (detail->blocks.empty()) return false;
  const double sx = static_cast<double>(detail->width) / image.width,
               sy = static_cast<double>(detail->height) / image.height;
  return largestDetail(*detail, left * sx, top * sy, right * sx, bottom * sy) < settings.minDetail;
}

namespace {

// The windows on the calling thread and the threads spread grants, each
// with a detector copy of its own, taking the next window until none is
// left. No value when no thread was granted or the levels the windows read
// could not be made beforehand (then they run in turn).
std::optional<bool> spreadWindows(FaceDetector& detector, FaceImage& image, const FaceSearchSpread& spread,
                                  std::span<const FaceWindow> windows, float minScore,
                                  std::vector<std::vector<FaceDetection>>& out) {
  if (!spread.copies || !spread.borrow || !detector.model || windows.size() < 2) return std::nullopt;
  // The picture's levels are made on first use: made here, the threads
  // only read them. A level finer than the base is read from the file
  // window by window: those windows run in turn.
  try {
    for (const FaceWindow& window : windows) {
      int level = levelForStep(window.side / detector.inputSize);
      if (level < image.baseLevel) {
        if (image.region) return std::nullopt;
        level = image.baseLevel;
      }
      coarseLevel(image, level);
    }
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  const int helpers = spread.borrow(static_cast<int>(windows.size()) - 1);
  if (helpers <= 0) return std::nullopt;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  // A helper whose copy cannot be had leaves the windows to the others; the
  // caller falls back to its own detector (only it may run that one).
  auto work = [&](bool helper) {
    try {
      NnModelLease copy;
      NnModel* model = detector.model.get();
      if (helper || spread.callerLeases) {
        copy = leaseNnModel(*spread.copies);
        if (copy.model) model = copy.model.get();
        else if (helper) return;
      }
      for (size_t i = next++; i < windows.size() && !failed; i = next++) {
        if (!detectWithModel(*model, detector, image, windows[i], minScore, out[i])) failed = true;
      }
    } catch (const std::exception&) {
      failed = true;
    }
  };
  std::vector<std::thread> threads;
  for (int h = 0; h < helpers; ++h) {
    try {
      threads.emplace_back(work, true);
    } catch (const std::system_error&) {
      break;  // no more threads: the ones running share the windows
    }
  }
  work(false);
  for (std::thread& t : threads) t.join();
  if (spread.giveBack) spread.giveBack(helpers);
  return !failed;
}

}  // namespace

FaceWindowRuns faceWindowRuns(FaceModels& models, FaceImage& image, const FaceSearchSpread* spread) {
  FaceWindowRuns runs;
  runs.fullRangeInput = models.fullRange.inputSize;
  runs.shortRangeInput = models.shortRange.inputSize;
  runs.one = [&models, &image](bool shortRange, const FaceWindow& window, float minScore,
                               std::vector<FaceDetection>& out) {
    return detectInWindow(shortRange ? models.shortRange : models.fullRange, image, window, minScore, out);
  };
  if (!spread) return runs;
  runs.batch = [&models, &image, spread](std::span<const FaceWindow> windows, float minScore,
                                         std::vector<std::vector<FaceDetection>>& out) {
    out.assign(windows.size(), {});
    if (std::optional<bool> spreadRun = spreadWindows(models.fullRange, image, *spread, windows, minScore, out)) {
      return *spreadRun;
    }
    for (size_t i = 0; i < windows.size(); ++i) {
      if (!detectInWindow(models.fullRange, image, windows[i], minScore, out[i])) return false;
    }
    return true;
  };
  return runs;
}

std::optional<std::vector<FaceDetection>> searchFaceWindows(FaceImage& image, const FaceWindowRuns& runs,
                                                            float minScore, const FaceSearchSettings& settings,
                                                            const FocusedSearch* focus, int* windowsRun) {
  if (!image.image || !runs.one) return std::nullopt;
  int count = 0;
  if (!windowsRun) windowsRun = &count;
  *windowsRun = 0;
  const int width = image.width, height = image.height;
  const float detectScore = std::min(minScore, settings.traceScore);
  std::vector<FaceDetection> all, traces;
  // Takes one window's detections: every box of a trace's score, of any
  // size, as a trace; as a candidate the boxes the detector can resolve,
  // shorter than maxBoxSide and, on a tile, those clear of the edges where a
  // neighbouring tile holds the whole face.
  auto take = [&](const std::vector<FaceDetection>& found, int inputSize, const FaceWindow& window, bool tile,
                  double maxBoxSide) {
    ++*windowsRun;
    const double unit = window.side / inputSize;
    for (const FaceDetection& d : found) {
      traces.push_back(d);
      if (!(d.score >= minScore)) continue;
      const double boxSide = std::max(d.right - d.left, d.bottom - d.top);
      if (boxSide < settings.minFaceSide * unit || !(boxSide < maxBoxSide)) continue;
      if (tile && touchesInnerEdge(d, window, width, height, settings.edgeMargin * unit)) continue;
      all.push_back(d);
    }
  };
  std::vector<FaceDetection> found;
  auto whole = [&](bool shortRange, const FaceWindow& window) {
    found.clear();
    if (!runs.one(shortRange, window, detectScore, found)) return false;
    take(found, shortRange ? runs.shortRangeInput : runs.fullRangeInput, window, false,
         std::numeric_limits<double>::infinity());
    return true;
  };
  auto tile = [&](const FaceWindow& window, double maxBoxSide) {
    found.clear();
    if (!runs.one(false, window, detectScore, found)) return false;
    take(found, runs.fullRangeInput, window, true, maxBoxSide);
    return true;
  };
  // Tiles of one pass, taken in their order.
  std::vector<std::vector<FaceDetection>> results;
  auto tiles = [&](const std::vector<FaceWindow>& windows, double maxBoxSide) {
    if (!runs.batch || windows.size() < 2) {
      for (const FaceWindow& window : windows) {
        if (!tile(window, maxBoxSide)) return false;
      }
      return true;
    }
    if (!runs.batch(windows, detectScore, results) || results.size() != windows.size()) return false;
    for (size_t i = 0; i < windows.size(); ++i) take(results[i], runs.fullRangeInput, windows[i], true, maxBoxSide);
    return true;
  };
  constexpr double kAny = std::numeric_limits<double>::infinity();
  // The whole image with both models: the full-range model misses faces that
  // fill most of the frame, and both miss faces of a few pixels.
  const FaceWindow wholeImage = letterboxWindow(width, height);
  if (!whole(false, wholeImage)) return std::nullopt;
  const std::vector<FaceTilePass> passes = planFaceTilePasses(width, height, runs.fullRangeInput, settings);
  const std::vector<FaceWindow> noTiles;
  const std::vector<FaceWindow>& firstTiles = passes.empty() ? noTiles : passes[0].tiles;
  // Tiles meeting the focus area (every tile without one).
  auto meets = [&](const FaceWindow& tile) {
    return !focus || (tile.left < focus->right && focus->left < tile.left + tile.side && tile.top < focus->bottom &&
                      focus->top < tile.top + tile.side);
  };
  // A finer pass where a trace of a face calls for a tile the coarser passes
  // have not settled, its own traces included (a face its tile cut calls
  // for the neighbour), until no trace calls for more. With runs.batch a
  // round's tiles run together; one that turns out settled by a face an
  // earlier tile of the round found is dropped, as if it had not run.
  auto finerPasses = [&] {
    LevelDetails details;
    for (size_t p = 1; p < passes.size(); ++p) {
      const FaceTilePass& pass = passes[p];
      std::vector<bool> done(pass.tiles.size(), false);
      for (size_t seen = 0; seen < traces.size();) {
        // The traces not looked at yet: the tiles they call for may add more.
        const std::vector<bool> traced =
            tracedTiles(pass, std::span<const FaceDetection>(traces).subspan(seen), settings);
        seen = traces.size();
        std::vector<FaceWindow> round;
        for (size_t i = 0; i < done.size(); ++i) {
          if (done[i] || !traced[i]) continue;
          done[i] = true;
          if (!meets(pass.tiles[i]) || faceTileSettled(image, pass.tiles[i], pass.step, all, settings, details)) {
            continue;
          }
          if (!runs.batch) {
            if (!tile(pass.tiles[i], pass.maxBoxSide)) return false;
          } else {
            round.push_back(pass.tiles[i]);
          }
        }
        if (round.empty()) continue;
        if (!runs.batch(round, detectScore, results) || results.size() != round.size()) return false;
        const size_t before = all.size();
        for (size_t i = 0; i < round.size(); ++i) {
          if (all.size() != before && faceTileSettled(image, round[i], pass.step, all, settings, details)) continue;
          take(results[i], runs.fullRangeInput, round[i], true, pass.maxBoxSide);
        }
      }
    }
    return true;
  };
  if (!focus) {
    if (!whole(true, wholeImage)) return std::nullopt;
    if (!tiles(firstTiles, kAny) || !finerPasses()) return std::nullopt;
    return suppressFaceOverlaps(std::move(all), settings.iouThreshold);
  }
  // The further passes only where they can find a face that matters: the
  // short-range model (faces close to the camera, larger than one found)
  // once the whole-image pass found a face, and the tiles of the first pass
  // and of any finer ones (settings.smallestFace) meeting the area.
  const bool anywhere = focus->right > focus->left && focus->bottom > focus->top;
  if (!anywhere) return suppressFaceOverlaps(std::move(all), settings.iouThreshold);
  if (!all.empty() && !whole(true, wholeImage)) return std::nullopt;
  std::vector<FaceWindow> meeting;
  for (const FaceWindow& tile : firstTiles) {
    if (meets(tile)) meeting.push_back(tile);
  }
  if (!tiles(meeting, kAny) || !finerPasses()) return std::nullopt;
  return suppressFaceOverlaps(std::move(all), settings.iouThreshold);
}

std::optional<std::vector<FaceDetection>> detectFaceCandidates(FaceModels& models, FaceImage& image, float minScore,
                                                               const FaceSearchSettings& settings,
                                                               const FocusedSearch* focus, int* windowsRun,
                                                               const FaceSearchSpread* spread) {
  return searchFaceWindows(image, faceWindowRuns(models, image, spread), minScore, settings, focus, windowsRun);
}

FaceBox reportedFaceBox(const FoundFace& face) {
  if (face.mesh) return meshFaceBox(*face.mesh);
  // Without the mesh, the detector box stands in for the mesh's brow-to-chin,
  // cheek-to-cheek box: the detector's box reaches up over the forehead.
  // Median offsets of the mesh box from the detector box over 36 faces of the
  // test photos and their mirror images, as fractions of the detector box:
  // left +0.069, right -0.043 (made symmetric), top +0.147, bottom +0.004.
  const FaceDetection& d = face.detection;
  const double w = static_cast<double>(d.right) - d.left, h = static_cast<double>(d.bottom) - d.top;
  return {d.left + 0.056 * w, d.top + 0.15 * h, d.right - 0.056 * w, static_cast<double>(d.bottom)};
}

std::optional<std::vector<FoundFace>> findFaces(FaceModels& models, FaceImage& image, bool withMesh,
                                                const FaceSearchSettings& settings, const FocusedSearch* focus) {
  if (withMesh && !models.mesh) return std::nullopt;
  std::optional<std::vector<FaceDetection>> candidates =
      detectFaceCandidates(models, image, candidateScoreFor(withMesh, settings), settings, focus);
  if (!candidates) return std::nullopt;
  return facesFromCandidates(models, image, withMesh, *candidates, settings);
}

float candidateScoreFor(bool withMesh, const FaceSearchSettings& settings) {
  return withMesh ? settings.minScore : settings.minScoreBoxesOnly;
}

std::optional<std::vector<FoundFace>> facesFromCandidates(FaceModels& models, FaceImage& image, bool withMesh,
                                                          const std::vector<FaceDetection>& candidates,
                                                          const FaceSearchSettings& settings) {
  if (withMesh && !candidates.empty() && !models.mesh) return std::nullopt;
  std::vector<FoundFace> found;
  for (const FaceDetection& candidate : candidates) {
    FoundFace face;
    face.detection = candidate;
    if (withMesh) {
      FaceCrop crop = faceCropFromDetection(candidate, settings.cropScale);
      // Averaged with the mirror image: the model alone is not mirror
      // symmetric, and a mirrored photo should give mirrored angles.
      std::optional<FaceMesh> mesh = runFaceMesh(*models.mesh, image, crop, models.meshMirror);
      if (!mesh) return std::nullopt;
      if (!(mesh->presence >= settings.minPresence) && !(candidate.score >= settings.minScoreUnconfirmed)) continue;
      face.angles = estimateProfileHeadAngles(models.canonical, mesh->points, candidate);
      face.mesh = std::move(mesh);
    }
    found.push_back(std::move(face));
  }
  // One face can come as two boxes (across tiles, scales and the two
  // detectors), or a box can span a face and its neighbour. Compared as they
  // are reported, clipped to the picture; confirmed are the faces the mesh
  // found present, not those kept by their detector score alone.
  const double width = image.width, height = image.height;
  std::vector<RankedFaceBox> ranked;
  for (const FoundFace& face : found) {
    const FaceBox box = reportedFaceBox(face);
    ranked.push_back({std::clamp(box.left, 0.0, width), std::clamp(box.top, 0.0, height),
                      std::clamp(box.right, 0.0, width), std::clamp(box.bottom, 0.0, height), face.detection.score,
                      face.mesh && face.mesh->presence >= settings.minPresence});
  }
  std::vector<FoundFace> faces;
  for (size_t i : mergeSameFaces(ranked)) faces.push_back(std::move(found[i]));
  return faces;
}

}  // namespace zentro
