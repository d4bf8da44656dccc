// The real networks on pools of 2 and 4 threads give the outputs they give on
// the calling thread alone.
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "platform/vision/body_detection.h"
#include "platform/nn/models.h"
#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_tflite.h"

namespace zentro {
namespace {

struct Net {
  std::string name;
  NnGraph graph;
};

// Read errors are EXPECTs, so a failed read is reported under its file name and the loop goes on
// with the next network.
std::vector<Net> realNets() {
  std::vector<Net> nets;
  for (ModelFile file : {ModelFile::faceDetectionShortRange, ModelFile::faceDetectionFullRange, ModelFile::faceLandmark,
                         ModelFile::selfieSegmentation, ModelFile::selfieSegmentationLandscape}) {
    NnGraphResult read = readTfliteGraph(modelBytes(file));
    EXPECT_EQ(read.error, "") << modelFileName(file);
    nets.push_back({std::string(modelFileName(file)), std::move(read.graph)});
  }
  NnGraphResult body = readBodyDetectorGraph();
  EXPECT_EQ(body.error, "");
  nets.push_back({"body detector", std::move(body.graph)});
  return nets;
}

// Runs the graph on `threads` threads with the same random inputs; the
// outputs, concatenated.
std::vector<float> outputsOn(const NnGraph& graph, int threads) {
  NnLoadResult loaded = loadNnGraphOnOwnPool(graph, threads);
  EXPECT_TRUE(loaded.model) << loaded.error;
  if (!loaded.model) return {};
  NnModel& model = *loaded.model;
  // The generator is made afresh with a fixed seed, so two calls for one graph draw the same
  // numbers in the same order; otherwise outputs could not be compared across thread counts.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (size_t i = 0; i < modelInputCount(model); ++i) {
    float* in = modelInput(model, i);
    for (size_t k = 0; k < modelInputInfo(model, i).elementCount; ++k) in[k] = value(rng);
  }
  std::vector<float> all;
  // Twice: a second run on the pool must not differ from the first.
  for (int run = 0; run < 2; ++run) {
    EXPECT_TRUE(runModel(model));
    all.clear();
    for (size_t o = 0; o < modelOutputCount(model); ++o) {
      const float* out = modelOutput(model, o);
      all.insert(all.end(), out, out + modelOutputInfo(model, o).elementCount);
    }
  }
  return all;
}

TEST(NnPoolModelsMedia, PoolsOfTwoAndFourMatchTheCallingThread) {
  for (const Net& net : realNets()) {
    SCOPED_TRACE(net.name);
    const std::vector<float> alone = outputsOn(net.graph, 1);
    // outputsOn returns an empty vector when loading fails, and two empty vectors would pass the
    // comparison below.
    ASSERT_FALSE(alone.empty());
    for (int threads : {2, 4}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const std::vector<float> pooled = outputsOn(net.graph, threads);
      // Checked first because the loop below indexes both vectors up to the size of the first.
      ASSERT_EQ(pooled.size(), alone.size());
      size_t worst = 0;
      float worstError = 0;
      for (size_t k = 0; k < alone.size(); ++k) {
        // Relative error with a floor of 1e-3 on the divisor, so outputs near zero do not inflate
        // it. A value of 2 may differ by 2e-5; a value of 0.0001 is divided by 0.001, which allows
        // a difference of 1e-8.
        const float e = std::fabs(pooled[k] - alone[k]) / std::max(1e-3f, std::fabs(alone[k]));
        if (!(e <= worstError)) worstError = e, worst = k;
      }
      EXPECT_LE(worstError, 1e-5f) << "element " << worst << ": " << pooled[worst] << " against " << alone[worst];
    }
  }
}

}  // namespace
}  // namespace zentro
