// The calibration bench's scores on tiny hand-made masks with known answers.
#include "bench/calibration_metrics.h"

#include <gtest/gtest.h>

namespace zentro::bench {
namespace {

TEST(CalibrationMetrics, IouCoverageAndMeanAbsDifference) {
  struct Case {
    const char* what;
    Mask8 mask;
    Alpha truth;
    double iou, mad, covered;
  };
  const Case cases[] = {
      {"identical", {255, 255, 0, 0}, {1, 1, 0, 0}, 1.0, 0.0, 1.0},
      {"both empty", {0, 0, 0, 0}, {0, 0, 0, 0}, 1.0, 0.0, 1.0},
      {"mask empty, truth not", {0, 0, 0, 0}, {1, 0, 0, 0}, 0.0, 0.25, 0.0},
      {"disjoint", {255, 0, 0, 0}, {0, 1, 0, 0}, 0.0, 0.5, 0.0},
      {"half overlap", {255, 255, 0, 0}, {0, 1, 1, 0}, 1.0 / 3, 0.5, 0.5},
      // 128 is person (p >= 0.5), 127 is not; truth 0.5 is person, 0.49 not.
      {"thresholds",
       {128, 127, 128, 0},
       {0.5f, 0.5f, 0.49f, 0.0f},
       1.0 / 3,
       (std::fabs(128 / 255.0 - 0.5) + std::fabs(127 / 255.0 - 0.5) + std::fabs(128 / 255.0 - 0.49)) / 4,
       0.5},
      {"graded truth", {51, 204, 0, 255}, {0.2f, 0.8f, 0.0f, 1.0f}, 1.0, 0.0, 1.0},
      // Extra people in the mask lower the IoU, not the coverage.
      {"extra person", {255, 255, 255, 0}, {1, 0, 0, 0}, 1.0 / 3, 0.5, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(maskIou(c.mask, c.truth), c.iou, 1e-9) << c.what;
    EXPECT_NEAR(meanAbsDifference(c.mask, c.truth), c.mad, 1e-6) << c.what;
    EXPECT_NEAR(truthCovered(c.mask, c.truth), c.covered, 1e-9) << c.what;
  }
}

// A 4 x 4 square on a 16 x 12 picture, placed at x0, y0.
Mask8 squareMask(int x0, int y0, int w = 16, int h = 12) {
  Mask8 m(static_cast<size_t>(w) * h, 0);
  for (int y = y0; y < y0 + 4 && y < h; ++y)
    for (int x = x0; x < x0 + 4 && x < w; ++x) m[static_cast<size_t>(y) * w + x] = 255;
  return m;
}

Alpha alphaOf(const Mask8& m) {
  Alpha a(m.size());
  for (size_t i = 0; i < m.size(); ++i) a[i] = m[i] / 255.0f;
  return a;
}

TEST(CalibrationMetrics, BoundaryFMatchesEdgesWithinTheTolerance) {
  struct Case {
    const char* what;
    Mask8 mask, truth;
    double f;
  };
  const Case cases[] = {
      {"identical", squareMask(4, 4), squareMask(4, 4), 1.0},
      {"both empty", Mask8(16 * 12, 0), Mask8(16 * 12, 0), 1.0},
      {"mask empty", Mask8(16 * 12, 0), squareMask(4, 4), 0.0},
      {"shifted by the tolerance", squareMask(6, 4), squareMask(4, 4), 1.0},
      {"far apart", squareMask(11, 6), squareMask(1, 1), 0.0},
      // Shifted by 3: of each square's 12 boundary pixels, the far column (4)
      // is out of reach: 8 of 12 matched both ways.
      {"shifted past the tolerance", squareMask(7, 4), squareMask(4, 4), 8.0 / 12},
      // Cut by the picture's left edge: no boundary along it.
      {"cut by the edge", squareMask(0, 4), squareMask(0, 4), 1.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(boundaryF(c.mask, alphaOf(c.truth), 16, 12, 2), c.f, 1e-9) << c.what;
  EXPECT_EQ(boundaryOf(squareMask(0, 4), 16, 12)[size_t(4) * 16 + 0], 0);  // the edge column
  EXPECT_EQ(boundaryOf(squareMask(0, 4), 16, 12)[size_t(4) * 16 + 3], 1);  // its right side
}

TEST(CalibrationMetrics, FlickerCountsChangesTheTruthDoesNotHave) {
  struct Case {
    const char* what;
    std::vector<Mask8> masks;
    std::vector<Alpha> truth;
    double flicker, changes, truthChanges;
  };
  const Case cases[] = {
      {"still masks, still truth", {{255, 0}, {255, 0}, {255, 0}}, {{1, 0}, {1, 0}, {1, 0}}, 0, 0, 0},
      // One of two pixels flips in the second step only: 1/2 over two steps.
      {"wobble on a still truth", {{255, 0}, {255, 0}, {255, 255}}, {{1, 0}, {1, 0}, {1, 0}}, 0.25, 0.25, 0},
      // The mask follows the truth exactly: changes, but no flicker.
      {"real motion followed", {{255, 0}, {0, 255}}, {{1, 0}, {0, 1}}, 0, 1, 1},
      // A step of exactly 64 is no change; 65 is.
      {"step sizes", {{100, 100}, {164, 165}}, {{0, 0}, {0, 0}}, 0.5, 0.5, 0},
      // The truth moves by 0.25 (= 63.75 / 255, not a step) under a mask step.
      {"small truth move", {{0, 0}, {255, 0}}, {{0, 0}, {0.25f, 0}}, 0.5, 0.5, 0},
  };
  for (const Case& c : cases) {
    FlickerFigures f = flickerOf(c.masks, c.truth);
    EXPECT_NEAR(f.flicker, c.flicker, 1e-9) << c.what;
    EXPECT_NEAR(f.changes, c.changes, 1e-9) << c.what;
    EXPECT_NEAR(f.truthChanges, c.truthChanges, 1e-9) << c.what;
  }
  EXPECT_TRUE(std::isnan(flickerOf({{255}}, {{1}}).flicker)) << "one frame has no step";
}

TEST(CalibrationMetrics, LagComparesWithTheUnsmoothedMasks) {
  // Unsmoothed: a person of one pixel moving right along 4 pixels, then 2.
  const std::vector<Mask8> unsmoothed = {{255, 0, 0, 0}, {255, 255, 0, 0}, {0, 255, 255, 0}};
  struct Case {
    const char* what;
    std::vector<Mask8> smoothed;
    double mean, worst;
  };
  const Case cases[] = {
      {"no smoothing", unsmoothed, 1, 1},
      // One sample late: frames 0, 0, 1 against 0, 1, 2.
      {"one sample late", {{255, 0, 0, 0}, {255, 0, 0, 0}, {255, 255, 0, 0}}, (1 + 0.5 + 1.0 / 3) / 3, 1.0 / 3},
      {"all empty", {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, 0, 0},
  };
  for (const Case& c : cases) {
    LagFigures f = lagOf(c.smoothed, unsmoothed);
    EXPECT_NEAR(f.meanIou, c.mean, 1e-9) << c.what;
    EXPECT_NEAR(f.worstIou, c.worst, 1e-9) << c.what;
    // The reference: the unsmoothed masks one frame late (IoU 1/2, then 1/3).
    EXPECT_NEAR(f.lateMeanIou, (0.5 + 1.0 / 3) / 2, 1e-9) << c.what;
    EXPECT_NEAR(f.lateWorstIou, 1.0 / 3, 1e-9) << c.what;
  }
}

TEST(CalibrationMetrics, SmoothingStepPullsSmallChangesOnly) {
  struct Case {
    const char* what;
    float pull, fade;
    Mask8 first, second, expected;
  };
  const float inf = INFINITY;
  const Case cases[] = {
      // 0 -> 51 (0.2): pulled half-way, less the fade's share 0.2/0.5: 51 - 51 * 0.5 * 0.6.
      {"small step damped", 0.5f, 0.5f, {0}, {51}, {36}},
      // A step of 0.5 or more passes at once.
      {"large step passes", 0.5f, 0.5f, {0}, {128}, {128}},
      {"running mean", 0.5f, inf, {0}, {255}, {128}},
      {"no pull", 0.0f, 0.5f, {10}, {60}, {60}},
      {"size change restarts", 0.5f, inf, {0}, {255, 255}, {255, 255}},
  };
  for (const Case& c : cases) {
    std::vector<float> previous;
    EXPECT_EQ(smoothStep(c.first, c.pull, c.fade, previous), c.first) << c.what << ": the first mask passes";
    EXPECT_EQ(smoothStep(c.second, c.pull, c.fade, previous), c.expected) << c.what;
  }
}

TEST(CalibrationMetrics, AreaResamplingKeepsCoverage) {
  struct Case {
    const char* what;
    Alpha src;
    int w, h, tw, th;
    Alpha expected;
  };
  const Case cases[] = {
      {"same size", {0, 1, 1, 0}, 2, 2, 2, 2, {0, 1, 1, 0}},
      {"halve", {1, 1, 0, 0, 1, 0, 0, 0}, 4, 2, 2, 1, {0.75f, 0}},
      // Three pixels into two: the middle one is shared half and half.
      {"three to two", {1, 1, 0}, 3, 1, 2, 1, {1, 1.0f / 3}},
      {"enlarge repeats", {1, 0}, 2, 1, 4, 1, {1, 1, 0, 0}},
      {"vertical", {1, 0, 0, 1}, 1, 4, 1, 2, {0.5f, 0.5f}},
      {"no size", {1}, 1, 1, 0, 1, {}},
  };
  for (const Case& c : cases) {
    Alpha out = resampleArea(c.src, c.w, c.h, c.tw, c.th);
    ASSERT_EQ(out.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-6) << c.what << " at " << i;
  }
}

}  // namespace
}  // namespace zentro::bench
