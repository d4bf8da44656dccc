#include "platform/vision/matting_network.h"

#include <algorithm>
#include <cmath>

#include "platform/nn/models.h"
#include "platform/nn/tfjs_fold.h"

namespace zentro {
namespace {

// Node names of the published graph (its signature maps pha to Identity_1,
// r1o..r4o to Identity_2..Identity_5, fgr to Identity).
constexpr const char* kAlphaNode = "Identity_1";
constexpr const char* kStateOutputNodes[4] = {"Identity_2", "Identity_3", "Identity_4", "Identity_5"};
constexpr const char* kStateInputNodes[4] = {"r1i", "r2i", "r3i", "r4i"};
constexpr const char* kSourceNode = "src";
constexpr const char* kRatioNode = "downsample_ratio";
constexpr int kMinSide = 32;  // the encoder pools the input down 16 times before its last blocks

}  // namespace

MattingGraph foldMattingModel(int width, int height) {
  MattingGraph result;
  if (width < kMinSide || height < kMinSide) {
    result.error = "matting input " + std::to_string(width) + "x" + std::to_string(height) + " is too small";
    return result;
  }
  const std::span<const uint8_t> json = modelBytes(ModelFile::rvmJson);
  TfjsModelResult parsed = parseTfjsModel(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()),
                                          modelBytes(ModelFile::rvmWeights));
  if (!parsed.error.empty()) {
    result.error = "rvm.json: " + parsed.error;
    return result;
  }
  result.outputs = {kAlphaNode};
  for (const char* name : kStateOutputNodes) result.outputs.push_back(name);
  std::map<std::string, TfjsFixedInput> inputs = {{kSourceNode, {{1, height, width, 3}, {}}},
                                                  {kRatioNode, {{}, {1.0f}}}};
  // First learn the state shapes with the states left open (they only feed
  // BroadcastTo nodes whose target follows from the source), then fix them.
  TfjsFoldResult open = tfjsOutputShapes(parsed.model, inputs, result.outputs);
  if (!open.error.empty()) {
    result.error = "rvm.json: " + open.error;
    return result;
  }
  for (size_t k = 0; k < 4; ++k) {
    const std::vector<int>& shape = open.outputShapes[1 + k];
    if (shape.size() != 4) {
      result.error = std::string("rvm.json: the shape of ") + kStateOutputNodes[k] + " does not follow from the input";
      return result;
    }
    inputs[kStateInputNodes[k]] = {shape, {}};
  }
  TfjsFoldResult fixed = foldTfjsModel(std::move(parsed.model), inputs, result.outputs);
  if (!fixed.error.empty()) {
    result.error = "rvm.json: " + fixed.error;
    return result;
  }
  result.model = std::move(fixed.model);
  return result;
}

MattingNetwork loadMattingNetwork(int width, int height, int poolThreads) {
  MattingNetwork net;
  NnGraphResult converted;
  {
    // The folded model is dropped before the engine packs its own copy of
    // the weights: it holds one more copy of them.
    const MattingGraph graph = foldMattingModel(width, height);
    if (!graph.error.empty()) {
      net.error = graph.error;
      return net;
    }
    converted = convertTfjsGraph(graph.model, graph.outputs);
  }
  if (!converted.error.empty()) {
    net.error = "rvm.json: " + converted.error;
    return net;
  }
  NnLoadResult loaded = poolThreads == 0 ? loadNnGraph(std::move(converted.graph), 0)
                                         : loadNnGraphOnOwnPool(std::move(converted.graph), poolThreads);
  if (!loaded.model) {
    net.error = "rvm.json: " + loaded.error;
    return net;
  }
  NnModel& m = *loaded.model;
  auto inputIndex = [&](const char* name) -> int {
    for (size_t i = 0; i < modelInputCount(m); ++i)
      if (modelInputInfo(m, i).name == name) return int(i);
    return -1;
  };
  const int src = inputIndex(kSourceNode);
  const int alpha = findModelOutput(m, kAlphaNode);
  if (src < 0 || alpha < 0 || modelInputCount(m) != 5 ||
      modelInputInfo(m, size_t(src)).shape != std::vector<int>{1, height, width, 3} ||
      modelOutputInfo(m, size_t(alpha)).shape != std::vector<int>{1, height, width, 1}) {
    net.error = "rvm.json: the network's inputs or alpha output are not as expected";
    return net;
  }
  for (size_t k = 0; k < 4; ++k) {
    const int in = inputIndex(kStateInputNodes[k]);
    const int out = findModelOutput(m, kStateOutputNodes[k]);
    if (in < 0 || out < 0 || modelInputInfo(m, size_t(in)).shape != modelOutputInfo(m, size_t(out)).shape) {
      net.error = std::string("rvm.json: state ") + kStateInputNodes[k] + " does not match its output";
      return net;
    }
    net.stateInputs[k] = size_t(in);
    net.stateOutputs[k] = size_t(out);
  }
  net.srcInput = size_t(src);
  net.alphaOutput = size_t(alpha);
  net.width = width;
  net.height = height;
  net.model = std::move(loaded.model);
  return net;
}

MattingSize mattingInputSize(int frameWidth, int frameHeight, int longSide) {
  const bool wide = frameWidth >= frameHeight;
  const double ratio = wide ? double(frameHeight) / std::max(frameWidth, 1)
                            : double(frameWidth) / std::max(frameHeight, 1);
  const int shortSide = std::clamp(int(std::lround(longSide * ratio)), kMinSide, longSide);
  return wide ? MattingSize{longSide, shortSide} : MattingSize{shortSide, longSide};
}

}  // namespace zentro
