// The face search's windows: which tile passes a picture size gets, that a
// face of the pixel floor falls wholly into a window it is resolved in at any
// picture size up to the still-image limit, which finer tiles are settled
// (inside a found face, no detail beyond the next coarser level) and which
// traces of faces call for them; and, with the real models, small faces
// pasted into a large picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <random>
#include <span>
#include <thread>

#include "platform/image/image.h"
#include "platform/nn/models.h"
#include "platform/nn/nn_shelf.h"
#include "platform/vision/face_finder.h"
#include "platform/vision/vision.h"
#include "tests/support/face_fixtures.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

using test::box;

constexpr int kInput = 192;  // the full-range detector's input side

TEST(FaceSearchPlan, PassesForPictureSizes) {
  const FaceSearchSettings settings;
  const double finest = settings.smallestFace / settings.smallestFaceInput;
  struct Case {
    int width, height;
    size_t passes;  // the first pass included
  };
  const Case cases[] = {
      {192, 144, 0},      // the whole-image pass reads it pixel for pixel
      {400, 300, 1},      // the first tiles already reach the floor (step 1.25)
      {640, 480, 2},      // step 2.0, then the floor's
      {1500, 1500, 3},    // 4.69 -> 1.43: two finer passes
      {4000, 3000, 4},    // 12.5 -> 1.43
      {10000, 10000, 5},  // the still-image limit: 31.25 -> 1.43
      {20000, 100, 6},    // a strip: its longer side sets the scales
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::vector<FaceTilePass> passes = planFaceTilePasses(c.width, c.height, kInput, settings);
    ASSERT_EQ(passes.size(), c.passes);
    if (passes.empty()) continue;
    // The first pass is the search's long-standing one: tiles of 0.6 of the
    // longer side, every box kept.
    const double side = std::max(c.width, c.height) * settings.tileSide;
    EXPECT_DOUBLE_EQ(passes[0].step, side / kInput);
    EXPECT_EQ(passes[0].tiles.size(), tileWindows(c.width, c.height, side, side * settings.tileOverlap).size());
    EXPECT_EQ(passes[0].maxBoxSide, std::numeric_limits<double>::infinity());
    for (size_t p = 1; p < passes.size(); ++p) {
      EXPECT_LT(passes[p].step, passes[p - 1].step);
      EXPECT_LE(passes[p - 1].step / passes[p].step, settings.maxPassRatio + 1e-9);
      // A finer pass keeps what the coarser one cannot resolve, and a little over.
      EXPECT_GE(passes[p].maxBoxSide, passes[p - 1].step * settings.smallestFaceInput);
      for (const FaceWindow& tile : passes[p].tiles) EXPECT_DOUBLE_EQ(tile.side, passes[p].step * kInput);
    }
    if (passes.size() > 1) {
      EXPECT_NEAR(passes.back().step, finest, 1e-9);
    }
  }
  // Without a floor, or with the first tiles fine enough, only the first pass.
  FaceSearchSettings noFloor = settings;
  noFloor.smallestFace = 0;
  EXPECT_EQ(planFaceTilePasses(4000, 3000, kInput, noFloor).size(), 1u);
  EXPECT_TRUE(planFaceTilePasses(0, 3000, kInput, settings).empty());
}

// Whether the search keeps a square face box of `side` at (left, top) in some
// window where it spans at least the resolvable input size: the whole image,
// or a tile of a pass that keeps boxes of that length, clear of the tile's
// inner edges.
bool faceIsSearched(const std::vector<FaceTilePass>& passes, int width, int height, double left, double top,
                    double side, const FaceSearchSettings& settings) {
  const FaceDetection d = box(static_cast<float>(left), static_cast<float>(top), static_cast<float>(left + side),
                              static_cast<float>(top + side), 0.9f);
  const double wholeStep = static_cast<double>(std::max(width, height)) / kInput;
  if (side / wholeStep >= settings.smallestFaceInput) return true;
  for (const FaceTilePass& pass : passes) {
    if (side / pass.step < settings.smallestFaceInput || !(side < pass.maxBoxSide)) continue;
    for (const FaceWindow& tile : pass.tiles) {
      const bool inside = left >= tile.left && top >= tile.top && left + side <= tile.left + tile.side &&
                          top + side <= tile.top + tile.side;
      if (inside && !touchesInnerEdge(d, tile, width, height, settings.edgeMargin * pass.step)) return true;
    }
  }
  return false;
}

TEST(FaceSearchPlan, EveryFaceFromTheFloorUpFallsIntoAWindowAtTheResolvableSize) {
  const FaceSearchSettings settings;
  const std::pair<int, int> sizes[] = {{640, 480},   {853, 480},   {1049, 861},    {1500, 1500},
                                       {2000, 1428}, {4000, 3000}, {10000, 10000}, {12000, 8333}};
  std::mt19937 random(7);
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const std::vector<FaceTilePass> passes = planFaceTilePasses(width, height, kInput, settings);
    // Sizes from the floor to a fifth of the shorter side, each at places
    // drawn across the picture and at its corners.
    for (double side = settings.smallestFace; side <= std::min(width, height) * 0.2; side *= 1.17) {
      std::uniform_real_distribution<double> x(0, width - side), y(0, height - side);
      std::vector<std::pair<double, double>> places = {
          {0, 0}, {width - side, 0}, {0, height - side}, {width - side, height - side}};
      for (int i = 0; i < 60; ++i) places.push_back({x(random), y(random)});
      for (const auto& [left, top] : places) {
        ASSERT_TRUE(faceIsSearched(passes, width, height, left, top, side, settings))
            << "face " << side << " px at " << left << "," << top;
      }
    }
  }
}

// Random gray levels of `cell` x `cell` pixel squares: sharp edges every
// `cell` pixels.
Image blocky(int width, int height, int cell, uint32_t seed) {
  std::mt19937 random(seed);
  const int columns = (width + cell - 1) / cell, rows = (height + cell - 1) / cell;
  std::vector<uint8_t> values(static_cast<size_t>(columns) * rows);
  for (uint8_t& v : values) v = static_cast<uint8_t>(random() % 256);
  Image image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t v = values[static_cast<size_t>(y / cell) * columns + x / cell];
      for (int c = 0; c < 3; ++c) image.rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = v;
    }
  }
  return image;
}

TEST(FaceTileDetail, LevelDetailIsLargeOnSharpPicturesAndSmallOnEnlargedOrPlainOnes) {
  const Image sharp = blocky(96, 64, 1, 1);
  const Image coarse = blocky(48, 32, 1, 1);
  LevelDetail detail = levelDetail(sharp, coarse);
  ASSERT_EQ(detail.columns, 12);
  ASSERT_EQ(detail.rows, 8);
  EXPECT_GT(largestDetail(detail, 0, 0, 96, 64), 20.0f);  // unrelated noise at both levels
  // A plain picture has none; sizes that do not halve give no blocks.
  Image plain{96, 64, std::vector<uint8_t>(96 * 64 * 3, 90)};
  Image plainHalf{48, 32, std::vector<uint8_t>(48 * 32 * 3, 90)};
  LevelDetail plainDetail = levelDetail(plain, plainHalf);
  EXPECT_EQ(largestDetail(plainDetail, 0, 0, 96, 64), 0.0f);
  EXPECT_TRUE(levelDetail(plain, sharp).blocks.empty());
  // A rectangle outside the level meets no block.
  EXPECT_EQ(largestDetail(detail, 200, 200, 300, 300), 0.0f);
  // One block: columns of 100 and 110 against a coarser level of their mean
  // differ by 5 everywhere.
  Image step{8, 8, std::vector<uint8_t>(8 * 8 * 3)};
  Image stepHalf{4, 4, std::vector<uint8_t>(4 * 4 * 3)};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      for (int c = 0; c < 3; ++c) step.rgb[static_cast<size_t>(y * 8 + x) * 3 + c] = x % 2 ? 110 : 100;
    }
  }
  std::fill(stepHalf.rgb.begin(), stepHalf.rgb.end(), static_cast<uint8_t>(105));
  LevelDetail stepDetail = levelDetail(step, stepHalf);
  EXPECT_FLOAT_EQ(largestDetail(stepDetail, 0, 0, 8, 8), 5.0f);
}

TEST(FaceTileDetail, FinerTilesAreSettledOnlyWhereTheCoarserPassesSawEverything) {
  const FaceSearchSettings settings;
  // Left half: sharp 1-pixel noise; right half: waves 40 px long (nothing a
  // coarser level lacks); a plain band at the bottom.
  Image picture = blocky(800, 600, 1, 3);
  for (int y = 0; y < 600; ++y) {
    for (int x = 400; x < 800; ++x) {
      const double wave = 128 + 100 * std::sin(x * 0.157) * std::cos(y * 0.11);
      for (int c = 0; c < 3; ++c)
        picture.rgb[(static_cast<size_t>(y) * 800 + x) * 3 + c] = static_cast<uint8_t>(y >= 480 ? 128 : wave);
    }
  }
  FaceImage image = makeFaceImage(picture);
  LevelDetails details;
  const double step = 1.43;  // reads level 0
  const double side = step * kInput;
  const std::vector<FaceDetection> none;
  struct Case {
    const char* name;
    FaceWindow tile;
    bool settled;
  };
  const Case cases[] = {
      {"sharp", {20, 20, side}, false},
      {"sharp edge reaches into the tile", {400 - side + 10, 300, side}, false},
      {"smooth", {450, 20, side}, true},
      {"plain", {500, 600 - side * 0.4, side}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(faceTileSettled(image, c.tile, step, none, settings, details), c.settled) << c.name;
  }
  // Inside a face found by a coarser pass: settled, however sharp.
  const std::vector<FaceDetection> face = {box(0, 0, 350, 350, 0.9f)};
  EXPECT_TRUE(faceTileSettled(image, {20, 20, side}, step, face, settings, details));
  EXPECT_FALSE(faceTileSettled(image, {20, 100, side}, step, face, settings, details));  // reaches out of it

  // A level finer than the decoded base is read tile by tile: always searched.
  const Image half = blocky(400, 300, 1, 5);
  FaceImage scaled = makeScaledFaceImage(half, 1, 800, 600, [](int, int, int, int, int) { return std::nullopt; });
  LevelDetails scaledDetails;
  EXPECT_FALSE(faceTileSettled(scaled, {450, 20, side}, step, none, settings, scaledDetails));
}

TEST(FaceTileDetail, TracesOfFacesCallForTheTilesHoldingTheirCentres) {
  const FaceSearchSettings settings;
  const std::vector<FaceTilePass> passes = planFaceTilePasses(1500, 1500, kInput, settings);
  ASSERT_EQ(passes.size(), 3u);
  const FaceTilePass& finest = passes[2];
  auto called = [&](const std::vector<FaceDetection>& traces) {
    std::vector<size_t> tiles;
    const std::vector<bool> traced = tracedTiles(finest, traces, settings);
    for (size_t i = 0; i < traced.size(); ++i) {
      if (traced[i]) tiles.push_back(i);
    }
    return tiles;
  };
  EXPECT_TRUE(called({}).empty());
  // A small trace inside one tile only, and one where four tiles overlap.
  const FaceWindow& first = finest.tiles[0];
  const float x = static_cast<float>(first.left + 30), y = static_cast<float>(first.top + 30);
  EXPECT_EQ(called({box(x - 4, y - 4, x + 4, y + 4, 0.2f)}), std::vector<size_t>{0});
  const FaceWindow& second = finest.tiles[1];
  const size_t columns = static_cast<size_t>(
      std::count_if(finest.tiles.begin(), finest.tiles.end(), [&](const FaceWindow& t) { return t.top == first.top; }));
  const float ox = static_cast<float>(second.left + 5), oy = static_cast<float>(finest.tiles[columns].top + 5);
  EXPECT_EQ(called({box(ox - 4, oy - 4, ox + 4, oy + 4, 0.2f)}), (std::vector<size_t>{0, 1, columns, columns + 1}));
  // A trace far longer than the faces the pass keeps calls for nothing.
  const float big = static_cast<float>(finest.maxBoxSide * settings.traceSideRatio);
  EXPECT_TRUE(called({box(x - big, y - big, x + big, y + big, 0.2f)}).empty());
}

// Pastes `photo` scaled by `scale` into `canvas` at (x, y), mirrored when asked;
// returns the faces `vision` finds in the scaled copy alone, moved there.
std::vector<Rect> pasteWithFaces(Image& canvas, const Image& photo, double scale, int x, int y, bool mirrored,
                                 VisionService& vision) {
  Image copy{static_cast<int>(photo.width * scale), static_cast<int>(photo.height * scale), {}};
  copy.rgb.resize(static_cast<size_t>(copy.width) * copy.height * 3);
  const cv::Mat in(photo.height, photo.width, CV_8UC3, const_cast<uint8_t*>(photo.rgb.data()));
  cv::Mat out(copy.height, copy.width, CV_8UC3, copy.rgb.data());
  cv::resize(in, out, out.size(), 0, 0, cv::INTER_AREA);
  if (mirrored) cv::flip(out, out, 1);
  for (int row = 0; row < copy.height; ++row) {
    std::copy_n(&copy.rgb[static_cast<size_t>(row) * copy.width * 3], static_cast<size_t>(copy.width) * 3,
                &canvas.rgb[(static_cast<size_t>(y + row) * canvas.width + x) * 3]);
  }
  ImageRequests requests;
  requests.faceRectangles.emplace();
  EXPECT_TRUE(vision.performRequests(copy, requests));
  std::vector<Rect> faces;
  for (const FaceObservation& face : requests.faceRectangles->results.value_or(std::vector<FaceObservation>{})) {
    const Rect& r = face.boundingBox;  // origin bottom-left, fractions of the copy
    faces.push_back({(x + r.x * copy.width) / canvas.width, 1 - (y + (1 - r.y) * copy.height) / canvas.height,
                     r.width * copy.width / canvas.width, r.height * copy.height / canvas.height});
  }
  return faces;
}

// A scripted detector over a picture with faces at known places: a window
// gives each face it holds whole, shifted by 10 px a tile column so that
// overlapping tiles see one face at slightly different places with the same
// score (which box leads a merge then depends on the order they come in), a
// clipped box of half the score for a face it cuts, and nothing for a face
// under 6 model-input pixels.
struct ScriptedFaces {
  std::vector<FaceDetection> faces;

  std::vector<FaceDetection> detect(const FaceWindow& w, int inputSize, float minScore) const {
    const double unit = w.side / inputSize;
    const float shift = 10.0f * static_cast<float>(static_cast<int>(std::floor(w.left / 97.0)) % 3);
    std::vector<FaceDetection> out;
    for (const FaceDetection& f : faces) {
      if ((f.right - f.left) / unit < 6) continue;
      const double left = std::max<double>(f.left, w.left), right = std::min<double>(f.right, w.left + w.side);
      const double top = std::max<double>(f.top, w.top), bottom = std::min<double>(f.bottom, w.top + w.side);
      if (right <= left || bottom <= top) continue;
      const bool whole = left == f.left && right == f.right && top == f.top && bottom == f.bottom;
      const FaceDetection d = whole ? box(f.left + shift, f.top, f.right + shift, f.bottom, f.score)
                                    : box(static_cast<float>(left), static_cast<float>(top), static_cast<float>(right),
                                          static_cast<float>(bottom), f.score * 0.5f);
      if (d.score >= minScore) out.push_back(d);
    }
    return out;
  }
};

bool sameDetections(const std::vector<FaceDetection>& a, const std::vector<FaceDetection>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const FaceDetection& x, const FaceDetection& y) {
           return x.left == y.left && x.top == y.top && x.right == y.right && x.bottom == y.bottom &&
                  x.score == y.score && x.keypoints == y.keypoints;
         });
}

// The tiles of a round run side by side (here on threads, last window first)
// give the candidates, and the count of windows, of the tiles run one after
// another: results are taken in the windows' order, and a face cut by one
// tile calls for its neighbour in a later round.
TEST(FaceSearchRounds, TilesRunTogetherGiveTheCandidatesOfTilesRunInTurn) {
  const Image picture = blocky(1500, 1500, 1, 11);  // sharp everywhere: no tile settled by its detail
  ScriptedFaces script;
  // 30 px faces (found only by the finest pass), some where finest tiles
  // overlap, a pair side by side, and a face of 120 px found at once.
  for (const auto& [x, y] : std::vector<std::pair<float, float>>{
           {255, 255}, {260, 700}, {700, 262}, {735, 735}, {1210, 1100}, {1240, 1100}, {40, 1400}})
    script.faces.push_back(box(x, y, x + 30, y + 30, 0.8f));
  script.faces.push_back(box(600, 1000, 720, 1120, 0.9f));

  int batches = 0, largest = 0;
  auto search = [&](bool together, int* windows) {
    FaceImage image = makeFaceImage(picture);
    FaceWindowRuns runs;
    runs.fullRangeInput = kInput;
    runs.shortRangeInput = 128;
    runs.one = [&](bool shortRange, const FaceWindow& w, float minScore, std::vector<FaceDetection>& out) {
      out = script.detect(w, shortRange ? 128 : kInput, minScore);
      return true;
    };
    if (!together) return searchFaceWindows(image, runs, 0.5f, FaceSearchSettings{}, nullptr, windows);
    runs.batch = [&](std::span<const FaceWindow> ws, float minScore, std::vector<std::vector<FaceDetection>>& out) {
      out.assign(ws.size(), {});
      ++batches;
      largest = std::max(largest, static_cast<int>(ws.size()));
      std::vector<std::thread> threads;
      for (size_t i = ws.size(); i-- > 0;) {
        threads.emplace_back([&, i] { out[i] = script.detect(ws[i], kInput, minScore); });
      }
      for (std::thread& t : threads) t.join();
      return true;
    };
    return searchFaceWindows(image, runs, 0.5f, FaceSearchSettings{}, nullptr, windows);
  };
  int inTurnWindows = 0, togetherWindows = 0;
  const std::optional<std::vector<FaceDetection>> inTurn = search(false, &inTurnWindows);
  const std::optional<std::vector<FaceDetection>> together = search(true, &togetherWindows);
  ASSERT_TRUE(inTurn && together);
  EXPECT_TRUE(sameDetections(*inTurn, *together));
  EXPECT_EQ(inTurnWindows, togetherWindows);
  // Every face once, at a place of the scripted shifts.
  EXPECT_EQ(inTurn->size(), script.faces.size());
  // Rounds of several tiles, more rounds than passes (a cut face called for
  // its neighbour).
  EXPECT_GT(largest, 1);
  EXPECT_GT(batches, static_cast<int>(planFaceTilePasses(1500, 1500, kInput).size()));

  // The fixture is one where the order matters: three equal-scored sightings
  // of a face at 0, 10 and 20 px merge differently first to last and last to
  // first.
  const std::vector<FaceDetection> sightings = {box(0, 0, 30, 30, 0.8f), box(10, 0, 40, 30, 0.8f),
                                                box(20, 0, 50, 30, 0.8f)};
  const std::vector<FaceDetection> reversed(sightings.rbegin(), sightings.rend());
  EXPECT_FALSE(sameDetections(suppressFaceOverlaps(sightings, 0.3f), suppressFaceOverlaps(reversed, 0.3f)));
}

double rectIoU(const Rect& a, const Rect& b) {
  const double iw = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double ih = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  if (iw <= 0 || ih <= 0) return 0;
  return iw * ih / (a.width * a.height + b.width * b.height - iw * ih);
}

// Group photos shrunk until their faces are 22-30 px, pasted into a picture of
// 1600 x 1200: the first tiles read it at 5 px a model-input pixel, so only
// the finer passes can see these faces. expected: the faces found in each
// copy alone. False when the test photos are missing.
bool smallFacesPicture(Image& canvas, std::vector<Rect>& expected, VisionService& vision) {
  const std::optional<Image> threePhoto = decodeImageFile(test::mediaDir() + "/photos/three_people.jpg");
  const std::optional<Image> twoPhoto = decodeImageFile(test::mediaDir() + "/photos/two_people.jpg");
  if (!threePhoto || !twoPhoto) return false;
  canvas = Image{1600, 1200, std::vector<uint8_t>(static_cast<size_t>(1600) * 1200 * 3, 120)};
  for (const auto& [photo, scale, x, y, mirrored] :
       {std::tuple{&*threePhoto, 0.2, 100, 150, false}, std::tuple{&*twoPhoto, 0.22, 900, 300, false},
        std::tuple{&*threePhoto, 0.18, 600, 800, true}, std::tuple{&*twoPhoto, 0.2, 1250, 900, true}}) {
    const std::vector<Rect> faces = pasteWithFaces(canvas, *photo, scale, x, y, mirrored, vision);
    expected.insert(expected.end(), faces.begin(), faces.end());
  }
  return true;
}

class FaceFloorMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRO_REQUIRE_MEDIA(test::mediaDir() + "/photos/three_people.jpg");
    ZENTRO_REQUIRE_MEDIA(test::mediaDir() + "/photos/two_people.jpg");
    vision = makeVisionService();
    ASSERT_TRUE(smallFacesPicture(canvas, expected, *vision));
    ASSERT_EQ(expected.size(), 10u);  // every face of the copies, found alone
  }

  std::unique_ptr<VisionService> vision;
  Image canvas;
  std::vector<Rect> expected;
};

// Each face found in a copy alone is found in the picture, and nothing else.
TEST_F(FaceFloorMedia, SmallFacesInALargePictureAreFoundAsInTheirPhotosAlone) {
  for (const Rect& r : expected) EXPECT_GE(std::min(r.width * 1600, r.height * 1200), 20) << "a face under the floor";
  ImageRequests requests;
  requests.faceRectangles.emplace();
  ASSERT_TRUE(vision->performRequests(canvas, requests));
  const std::vector<FaceObservation>& found = *requests.faceRectangles->results;
  EXPECT_EQ(found.size(), expected.size());
  for (const Rect& r : expected) {
    double best = 0;
    for (const FaceObservation& face : found) best = std::max(best, rectIoU(face.boundingBox, r));
    EXPECT_GE(best, 0.5) << "face at " << r.x * 1600 << "," << (1 - r.y - r.height) * 1200;
  }
}

// The real detector's tile windows spread over four threads, each with a
// copy of its own, give the candidates of the search run in turn, byte for
// byte, from the same number of windows.
TEST_F(FaceFloorMedia, TileWindowsOnSeveralThreadsGiveTheCandidatesOfTheSearchInTurn) {
  FaceModelsResult loaded = loadFaceModels(1);
  ASSERT_TRUE(loaded.models) << loaded.error;
  NnModelShelf copies([] { return loadTfliteModel(modelBytes(ModelFile::faceDetectionFullRange), 1); }, 4);
  std::atomic<int> lent{0}, mostLent{0};
  const FaceSearchSpread spread{&copies,
                                [&](int wanted) {
                                  const int granted = std::min(wanted, 3);
                                  mostLent = std::max(mostLent.load(), lent += granted);
                                  return granted;
                                },
                                [&](int count) { lent -= count; }, true};
  const FaceSearchSettings settings;
  int inTurnWindows = 0, spreadWindows = 0;
  FaceImage inTurnImage = makeFaceImage(canvas), spreadImage = makeFaceImage(canvas);
  const std::optional<std::vector<FaceDetection>> inTurn =
      detectFaceCandidates(*loaded.models, inTurnImage, settings.minScore, settings, nullptr, &inTurnWindows);
  const std::optional<std::vector<FaceDetection>> spreadOut =
      detectFaceCandidates(*loaded.models, spreadImage, settings.minScore, settings, nullptr, &spreadWindows, &spread);
  ASSERT_TRUE(inTurn && spreadOut);
  EXPECT_GE(inTurn->size(), expected.size());
  EXPECT_TRUE(sameDetections(*inTurn, *spreadOut));
  EXPECT_EQ(inTurnWindows, spreadWindows);
  EXPECT_EQ(mostLent.load(), 3);        // the windows did run side by side
  EXPECT_EQ(lent.load(), 0);            // and every thread went back
  EXPECT_GE(nnShelfCopies(copies), 1);  // helpers may finish before others lease: up to 4
}

}  // namespace
}  // namespace zentro
