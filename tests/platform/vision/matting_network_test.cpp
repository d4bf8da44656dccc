// The matting network's input size for a frame, and the network cut at its
// state run in two stages on two threads against the uncut network (the
// network itself is checked against the interpreter in
// tests/platform/nn/nn_tfjs_test.cpp).
#include "platform/vision/matting_network.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_tfjs.h"

namespace zentro {
namespace {

TEST(MattingNetwork, InputSizeFollowsTheFrame) {
  struct Case {
    int frameWidth, frameHeight, longSide, width, height;
  };
  const Case cases[] = {
      {1920, 1080, 256, 256, 144},                            // landscape
      {1080, 1920, 256, 144, 256},                            // portrait
      {1000, 667, 256, 256, 171},                             // rounded
      {128, 128, 256, 256, 256},                              // small frames are scaled up
      {1920, 1080, 320, 320, 180}, {8192, 16, 256, 256, 32},  // at least 32 on the short side
      {16, 8192, 384, 32, 384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frameWidth) + "x" + std::to_string(c.frameHeight));
    const MattingSize s = mattingInputSize(c.frameWidth, c.frameHeight, c.longSide);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
  }
}

TEST(MattingNetwork, TooSmallAnInputIsRefused) {
  EXPECT_NE(foldMattingModel(31, 64).error.find("too small"), std::string::npos);
}

// Four samples of random pictures: the state-free part of sample t + 1 runs
// on a second thread while the recurrent part runs for sample t, and the
// alpha and the states are the bytes of the uncut network run sample by
// sample on one thread.
TEST(MattingNetworkMedia, TwoStagesOnTwoThreadsGiveTheUncutNetworksBytes) {
  const int w = 128, h = 72;
  const MattingGraph folded = foldMattingModel(w, h);
  ASSERT_EQ(folded.error, "");
  NnGraphResult converted = convertTfjsGraph(folded.model, folded.outputs);
  ASSERT_EQ(converted.error, "");
  NnLoadResult uncut = loadNnGraphOnOwnPool(std::move(converted.graph), 1);
  ASSERT_TRUE(uncut.model) << uncut.error;
  NnModel& whole = *uncut.model;
  MattingNetwork net = loadMattingNetwork(w, h, 1);
  ASSERT_TRUE(net.stateFree) << net.error;
  ASSERT_GT(modelProfile(*net.stateFree).runtimes, 0);

  constexpr int kSamples = 4;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(0, 1);
  std::vector<std::vector<float>> pictures(kSamples, std::vector<float>(static_cast<size_t>(w) * h * 3));
  for (std::vector<float>& p : pictures)
    for (float& v : p) v = dist(rng);

  auto inputOf = [&](const char* name) {
    for (size_t i = 0; i < modelInputCount(whole); ++i)
      if (modelInputInfo(whole, i).name == name) return i;
    return modelInputCount(whole);
  };
  const char* stateNames[4] = {"r1i", "r2i", "r3i", "r4i"};
  const int alphaAt = findModelOutput(whole, "Identity_1");
  ASSERT_GE(alphaAt, 0);

  std::vector<float> handoff[2];
  std::copy(pictures[0].begin(), pictures[0].end(), mattingSource(net));
  bool freeOk = runMattingStateFree(net, handoff[0]);
  ASSERT_TRUE(freeOk);
  for (int t = 0; t < kSamples; ++t) {
    SCOPED_TRACE("sample " + std::to_string(t));
    std::thread ahead;
    if (t + 1 < kSamples) {
      ahead = std::thread([&, t] {
        std::copy(pictures[static_cast<size_t>(t + 1)].begin(), pictures[static_cast<size_t>(t + 1)].end(),
                  mattingSource(net));
        freeOk = runMattingStateFree(net, handoff[(t + 1) % 2]);
      });
    }
    const bool recurrentOk = runMattingRecurrent(net, handoff[t % 2]);
    if (ahead.joinable()) ahead.join();
    ASSERT_TRUE(recurrentOk && freeOk);

    std::copy(pictures[static_cast<size_t>(t)].begin(), pictures[static_cast<size_t>(t)].end(),
              modelInput(whole, inputOf("src")));
    ASSERT_TRUE(runModel(whole));
    EXPECT_EQ(std::memcmp(mattingAlpha(net), modelOutput(whole, static_cast<size_t>(alphaAt)),
                          static_cast<size_t>(w) * h * sizeof(float)),
              0);
    for (size_t k = 0; k < 4; ++k) {
      const int out = findModelOutput(whole, modelOutputInfo(*net.recurrent, net.stateOutputs[k]).name);
      ASSERT_GE(out, 0);
      const size_t n = modelOutputInfo(whole, static_cast<size_t>(out)).elementCount;
      EXPECT_EQ(std::memcmp(modelOutput(*net.recurrent, net.stateOutputs[k]),
                            modelOutput(whole, static_cast<size_t>(out)), n * sizeof(float)),
                0)
          << "state " << k + 1;
      std::copy_n(modelOutput(whole, static_cast<size_t>(out)), n, modelInput(whole, inputOf(stateNames[k])));
    }
  }
}

}  // namespace
}  // namespace zentro
