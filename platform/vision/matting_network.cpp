/*
 * Turns the embedded matting model into two runnable networks and moves the data between them.
 * Loading folds the model to one input size, converts it to a graph, cuts that graph at the
 * recurrent state, loads both parts and lists the buffers to pass across. For each sample the
 * caller fills the source buffer, runs the state-free part, which packs its results into a handoff
 * vector, then runs the recurrent part on that vector. The recurrent states live in the recurrent
 * model's own input buffers, so samples must reach that part in sequence order.
 */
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
// Entry k here pairs with entry k of kStateInputNodes: the shape lookup, the binding and the copy
// back after each run all rely on the two lists sharing one order.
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
  // The source gets a shape but no values, so it stays an input, while the ratio is a scalar with
  // its value given. Height comes before width: a 512 x 288 input has shape 1, 288, 512, 3.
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
    // Output 0 is the alpha, so the state shapes start at index 1.
    const std::vector<int>& shape = open.outputShapes[1 + k];
    if (shape.size() != 4) {
      result.error = std::string("rvm.json: the shape of ") + kStateOutputNodes[k] + " does not follow from the input";
      return result;
    }
    inputs[kStateInputNodes[k]] = {shape, {}};
  }
  // The model is moved only now, because the shape pass above still had to read it.
  TfjsFoldResult fixed = foldTfjsModel(std::move(parsed.model), inputs, result.outputs);
  if (!fixed.error.empty()) {
    result.error = "rvm.json: " + fixed.error;
    return result;
  }
  result.model = std::move(fixed.model);
  return result;
}

namespace {

int inputIndex(const NnModel& m, const char* name) {
  for (size_t i = 0; i < modelInputCount(m); ++i)
    if (modelInputInfo(m, i).name == name) return static_cast<int>(i);
  return -1;
}

// The models' inputs and outputs found and checked, the handoff listed.
std::string bindMattingNetwork(MattingNetwork& net, const NnGraphCut& cut, int width, int height) {
  NnModel& free = *net.stateFree;
  NnModel& rec = *net.recurrent;
  const int src = inputIndex(free, kSourceNode);
  const int alpha = findModelOutput(rec, kAlphaNode);
  // The index tests come first, so that a -1 is never cast to size_t and used as an index.
  if (src < 0 || alpha < 0 || modelInputCount(free) != 1 ||
      modelInputInfo(free, static_cast<size_t>(src)).shape != std::vector<int>{1, height, width, 3} ||
      modelOutputInfo(rec, static_cast<size_t>(alpha)).shape != std::vector<int>{1, height, width, 1}) {
    return "the network's inputs or alpha output are not as expected";
  }
  for (size_t k = 0; k < 4; ++k) {
    const int in = inputIndex(rec, kStateInputNodes[k]);
    const int out = findModelOutput(rec, kStateOutputNodes[k]);
    // The shapes must agree because runMattingRecurrent copies each state output over its input,
    // taking the count from the output.
    if (in < 0 || out < 0 ||
        modelInputInfo(rec, static_cast<size_t>(in)).shape != modelOutputInfo(rec, static_cast<size_t>(out)).shape)
      return std::string("state ") + kStateInputNodes[k] + " does not match its output";
    net.stateInputs[k] = static_cast<size_t>(in);
    net.stateOutputs[k] = static_cast<size_t>(out);
  }
  // Every other input of the recurrent part is src itself or a result of
  // the state-free part.
  for (size_t i = 0; i < cut.sources.size(); ++i) {
    // Position i in cut.sources is also input i of the recurrent model, so the state inputs can be
    // skipped by index; they are fed by the previous run instead.
    if (std::find(net.stateInputs.begin(), net.stateInputs.end(), i) != net.stateInputs.end()) continue;
    const NnCutSource& from = cut.sources[i];
    const size_t count = modelInputInfo(rec, i).elementCount;
    // A negative stateFreeOutput means the value is not computed by the state-free part; only src
    // is accepted in that case, read straight from that model's input buffer.
    const float* data = from.stateFreeOutput >= 0 ? modelOutput(free, static_cast<size_t>(from.stateFreeOutput))
                                                  : modelInput(free, static_cast<size_t>(src));
    if (from.stateFreeOutput < 0 && modelInputInfo(rec, i).name != kSourceNode)
      return "input " + modelInputInfo(rec, i).name + " of the recurrent part is unknown";
    // The order of this list is the layout of the handoff vector. With entries of 6 and 4 floats,
    // the second starts at offset 6 and handoffFloats is 10.
    net.handoff.push_back({data, modelInput(rec, i), count});
    net.handoffFloats += count;
  }
  return {};
}

}  // namespace

MattingNetwork loadMattingNetwork(int width, int height, int poolThreads) {
  MattingNetwork net;
  NnGraphCut cut;
  {
    // The folded model is dropped before the engine packs its own copy of
    // the weights: it holds one more copy of them.
    NnGraphResult converted;
    {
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
    std::vector<int> state;
    // Collects tensor indexes in the order of the graph's inputs, not of kStateInputNodes;
    // bindMattingNetwork later finds each state by name.
    for (int t : converted.graph.inputs)
      for (const char* name : kStateInputNodes)
        if (converted.graph.tensors[static_cast<size_t>(t)].name == name) state.push_back(t);
    cut = cutNnGraphAtState(std::move(converted.graph), state);
  }
  // An empty part means there is nothing to run on one side of the cut, so it counts as a failure
  // even when the cut reports no error.
  if (!cut.error.empty() || cut.stateFree.ops.empty() || cut.dependent.ops.empty()) {
    net.error = "rvm.json: the network does not split at its state" + (cut.error.empty() ? "" : ": " + cut.error);
    return net;
  }
  for (NnModelHandle* model : {&net.stateFree, &net.recurrent}) {
    const bool free = model == &net.stateFree;
    NnGraph& part = free ? cut.stateFree : cut.dependent;
    NnLoadResult loaded = poolThreads == 0 ? loadNnGraph(std::move(part), free ? 1 : 0)
                                           : loadNnGraphOnOwnPool(std::move(part), poolThreads);
    if (!loaded.model) {
      net.error = "rvm.json: " + loaded.error;
      return net;
    }
    *model = std::move(loaded.model);
  }
  // Dropping both models leaves stateFree null, which MattingSegmenter tests before it uses a
  // network.
  if (std::string problem = bindMattingNetwork(net, cut, width, height); !problem.empty()) {
    net.stateFree.reset();
    net.recurrent.reset();
    net.error = "rvm.json: " + problem;
    return net;
  }
  net.width = width;
  net.height = height;
  return net;
}

float* mattingSource(MattingNetwork& net) { return modelInput(*net.stateFree, net.srcInput); }

bool runMattingStateFree(MattingNetwork& net, std::vector<float>& handoff) {
  if (!runModel(*net.stateFree)) return false;
  // After the first sample the vector already has this size, so reusing it avoids a new
  // allocation.
  handoff.resize(net.handoffFloats);
  float* to = handoff.data();
  for (const MattingHandoff& h : net.handoff) to = std::copy_n(h.from, h.count, to);
  return true;
}

bool runMattingRecurrent(MattingNetwork& net, const std::vector<float>& handoff) {
  // A vector of another length, such as one never filled by runMattingStateFree, is refused before
  // any input is overwritten.
  if (handoff.size() != net.handoffFloats) return false;
  const float* from = handoff.data();
  for (const MattingHandoff& h : net.handoff) {
    std::copy_n(from, h.count, h.to);
    from += h.count;
  }
  NnModel& m = *net.recurrent;
  if (!runModel(m)) return false;
  // Done only after a successful run. Each call therefore advances the state, even with the same
  // handoff: finishFrame uses this to settle the state on the first frame.
  for (size_t k = 0; k < 4; ++k)
    std::copy_n(modelOutput(m, net.stateOutputs[k]), modelOutputInfo(m, net.stateOutputs[k]).elementCount,
                modelInput(m, net.stateInputs[k]));
  return true;
}

const float* mattingAlpha(const MattingNetwork& net) { return modelOutput(*net.recurrent, net.alphaOutput); }

// For longSide 512, a 1920 x 1080 frame has ratio 0.5625 and gives 512 x 288; 1080 x 1920 gives
// 288 x 512. A 1000 x 50 frame would round to 26 and is raised to 32, so very narrow frames lose
// their proportions. The divisor is at least 1, so a zero-sized frame does not divide by zero.
// longSide must be at least 32, since std::clamp needs its lower bound not to exceed the upper.
MattingSize mattingInputSize(int frameWidth, int frameHeight, int longSide) {
  const bool wide = frameWidth >= frameHeight;
  const double ratio = wide ? static_cast<double>(frameHeight) / std::max(frameWidth, 1)
                            : static_cast<double>(frameWidth) / std::max(frameHeight, 1);
  const int shortSide = std::clamp(static_cast<int>(std::lround(longSide * ratio)), kMinSide, longSide);
  return wide ? MattingSize{longSide, shortSide} : MattingSize{shortSide, longSide};
}

}  // namespace zentro
