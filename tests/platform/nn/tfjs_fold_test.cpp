// Folding of TF.js graphs to fixed inputs: shape arithmetic becomes
// constants, Switch / Merge resolve by a fixed value, splits become slices,
// BroadcastTo to the same shape disappears, and TensorFlow's
// space-to-batch form of a dilated convolution becomes one convolution.
// Small graphs built here; the folded graphs run on the engine and are
// compared with values worked out by hand or with an equivalent graph.
#include "platform/nn/tfjs_fold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/nn/nn_runner.h"

namespace zentro {
namespace {

struct Builder {
  TfjsModel model;

  TfjsNode& node(const std::string& name, const std::string& op, std::vector<std::string> inputs = {}) {
    TfjsNode n;
    n.name = name;
    n.op = op;
    n.inputs = std::move(inputs);
    model.nodes.push_back(std::move(n));
    return model.nodes.back();
  }
  void input(const std::string& name) { node(name, "Placeholder").attrs["dtype"].type = "DT_FLOAT"; }
  void ints(const std::string& name, std::vector<int> shape, std::vector<int32_t> values) {
    node(name, "Const");
    model.weights[name] = {std::move(shape), {}, std::move(values)};
  }
  void floats(const std::string& name, std::vector<int> shape, std::vector<float> values) {
    node(name, "Const");
    model.weights[name] = {std::move(shape), std::move(values), {}};
  }
  void stridedSlice(const std::string& name, const std::string& x, int begin, int end, bool shrink) {
    ints(name + "/begin", {1}, {begin});
    ints(name + "/end", {1}, {end});
    ints(name + "/strides", {1}, {1});
    node(name, "StridedSlice", {x, name + "/begin", name + "/end", name + "/strides"}).attrs["shrink_axis_mask"].i =
        shrink ? 1 : 0;
  }
};

std::vector<std::string> opsOf(const TfjsModel& model) {
  std::vector<std::string> ops;
  for (const TfjsNode& n : model.nodes) ops.push_back(n.op);
  return ops;
}

bool has(const std::vector<std::string>& ops, const std::string& op) {
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// Converts and runs a folded model on inputs given by name; outputs in order.
std::vector<std::vector<float>> run(const TfjsModel& model, const std::vector<std::string>& outputs,
                                    const std::map<std::string, std::vector<float>>& inputs) {
  NnGraphResult g = convertTfjsGraph(model, outputs);
  EXPECT_EQ(g.error, "");
  if (!g.error.empty()) return {};
  NnLoadResult loaded = loadNnGraph(std::move(g.graph), 1);
  EXPECT_TRUE(loaded.model) << loaded.error;
  if (!loaded.model) return {};
  NnModel& m = *loaded.model;
  for (size_t i = 0; i < modelInputCount(m); ++i) {
    const std::vector<float>& v = inputs.at(modelInputInfo(m, i).name);
    EXPECT_EQ(v.size(), modelInputInfo(m, i).elementCount);
    std::copy(v.begin(), v.end(), modelInput(m, i));
  }
  EXPECT_TRUE(runModel(m));
  std::vector<std::vector<float>> out;
  for (size_t o = 0; o < modelOutputCount(m); ++o)
    out.emplace_back(modelOutput(m, o), modelOutput(m, o) + modelOutputInfo(m, o).elementCount);
  return out;
}

std::vector<float> randoms(size_t n, int seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// size = Cast(Cast(Pack(h, w)) * ratio) with h, w from Shape(x); a resize
// to twice that size, reached through StridedSlice, FloorMod and arithmetic
// on integers.
TEST(TfjsFold, ShapeArithmeticBecomesConstants) {
  Builder b;
  b.input("x");
  b.input("ratio");
  b.node("shape", "Shape", {"x"});
  b.stridedSlice("h", "shape", 1, 2, true);
  b.stridedSlice("w", "shape", 2, 3, true);
  b.node("hw", "Pack", {"h", "w"});
  b.node("hw/float", "Cast", {"hw"}).attrs["DstT"].type = "DT_FLOAT";
  b.node("scaled", "Mul", {"hw/float", "ratio"});
  b.node("scaled/int", "Cast", {"scaled"}).attrs["DstT"].type = "DT_INT32";
  b.ints("seven", {}, {7});
  b.node("odd", "FloorMod", {"scaled/int", "seven"});  // {9, 6} mod 7 = {2, 6}
  b.node("size", "AddV2", {"scaled/int", "odd"});      // {11, 12}
  b.node("y", "ResizeBilinear", {"x", "size"}).attrs["half_pixel_centers"].b = true;

  const TfjsFoldResult folded = foldTfjsModel(b.model, {{"x", {{1, 6, 4, 2}, {}}}, {"ratio", {{}, {1.5f}}}}, {"y"});
  ASSERT_EQ(folded.error, "");
  EXPECT_EQ(folded.outputShapes, (std::vector<std::vector<int>>{{1, 11, 12, 2}}));
  const std::vector<std::string> ops = opsOf(folded.model);
  for (const char* gone : {"Shape", "StridedSlice", "Pack", "Cast", "FloorMod", "AddV2", "Mul"})
    EXPECT_FALSE(has(ops, gone)) << gone;
  EXPECT_EQ(folded.model.weights.at("size").ints, (std::vector<int32_t>{11, 12}));
  const NnGraphResult g = convertTfjsGraph(folded.model, {"y"});
  ASSERT_EQ(g.error, "");
  EXPECT_EQ(g.graph.tensors[static_cast<size_t>(g.graph.outputs[0])].shape, (std::vector<int>{1, 11, 12, 2}));
}

// y = Merge(Softmax(Switch:0), Identity(Switch:1)) then Relu, the predicate
// ratio == 1: the else branch holds an operator the converter refuses.
Builder conditional() {
  Builder b;
  b.input("x");
  b.input("ratio");
  b.floats("one", {}, {1.0f});
  b.node("equal", "Equal", {"ratio", "one"});
  b.node("pred", "Squeeze", {"equal"});
  b.node("switch", "Switch", {"x", "pred"});
  b.node("then", "Identity", {"switch:1"});
  b.node("else", "Softmax", {"switch"});
  b.node("merge", "Merge", {"else", "then"});
  b.node("y", "Relu", {"merge"});
  return b;
}

TEST(TfjsFold, ControlFlowResolvesByTheFixedValue) {
  const Builder b = conditional();
  const TfjsFoldResult taken = foldTfjsModel(b.model, {{"x", {{1, 2, 3, 2}, {}}}, {"ratio", {{}, {1.0f}}}}, {"y"});
  ASSERT_EQ(taken.error, "");
  const std::vector<std::string> ops = opsOf(taken.model);
  for (const char* gone : {"Switch", "Merge", "Softmax", "Equal", "Squeeze"}) EXPECT_FALSE(has(ops, gone)) << gone;
  const std::vector<float> x = randoms(12, 1);
  const auto out = run(taken.model, {"y"}, {{"x", x}});
  ASSERT_EQ(out.size(), 1u);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(out[0][i], std::max(x[i], 0.0f));

  // The other branch is kept and names its operator; an open predicate fails.
  const TfjsFoldResult other = foldTfjsModel(b.model, {{"x", {{1, 2, 3, 2}, {}}}, {"ratio", {{}, {0.5f}}}}, {"y"});
  ASSERT_EQ(other.error, "");
  EXPECT_TRUE(has(opsOf(other.model), "Softmax"));
  EXPECT_NE(convertTfjsGraph(other.model, {"y"}).error.find("unsupported operator Softmax"), std::string::npos);
  const TfjsFoldResult open = foldTfjsModel(b.model, {{"x", {{1, 2, 3, 2}, {}}}}, {"y"});
  EXPECT_NE(open.error.find("Switch 'switch' has a predicate that does not fold"), std::string::npos) << open.error;
}

// Split into three channel parts and SplitV into rows; BroadcastTo of a
// state input to the shape it already has. First folded with the state left
// open (its shape is learnt from the output), then with it fixed.
TEST(TfjsFold, SplitsBecomeSlicesAndSameShapeBroadcastsVanish) {
  Builder b;
  b.input("x");
  b.input("state");
  b.ints("axis", {}, {3});
  b.node("split", "Split", {"axis", "x"}).attrs["num_split"].i = 3;
  b.node("a", "Sub", {"split:1", "split:2"});
  b.node("b", "Mul", {"a", "split"});
  b.ints("rows", {2}, {1, -1});
  b.ints("rowAxis", {}, {1});
  b.node("splitv", "SplitV", {"b", "rows", "rowAxis"}).attrs["num_split"].i = 2;
  b.node("shape", "Shape", {"splitv:1"});
  b.node("broadcast", "BroadcastTo", {"state", "shape"});
  b.node("y", "AddV2", {"splitv:1", "broadcast"});

  const TfjsFoldResult open = foldTfjsModel(b.model, {{"x", {{1, 3, 2, 6}, {}}}}, {"y"});
  ASSERT_EQ(open.error, "");
  ASSERT_EQ(open.outputShapes, (std::vector<std::vector<int>>{{1, 2, 2, 2}}));
  const TfjsFoldResult folded =
      foldTfjsModel(b.model, {{"x", {{1, 3, 2, 6}, {}}}, {"state", {open.outputShapes[0], {}}}}, {"y"});
  ASSERT_EQ(folded.error, "");
  const std::vector<std::string> ops = opsOf(folded.model);
  for (const char* gone : {"Split", "SplitV", "BroadcastTo", "Shape"}) EXPECT_FALSE(has(ops, gone)) << gone;
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "Slice"), 4);  // the first row part is never read

  const std::vector<float> x = randoms(36, 2), state = randoms(8, 3);
  const auto out = run(folded.model, {"y"}, {{"x", x}, {"state", state}});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 8u);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 2; ++k) {
        const size_t px = static_cast<size_t>((r + 1) * 2 + c) * 6;  // rows 1 and 2 of x
        const float want =
            (x[px + 2 + static_cast<size_t>(k)] - x[px + 4 + static_cast<size_t>(k)]) * x[px + static_cast<size_t>(k)] +
            state[static_cast<size_t>((r * 2 + c) * 2 + k)];
        EXPECT_NEAR(out[0][size_t((r * 2 + c) * 2 + k)], want, 1e-6f);
      }
}

// TensorFlow's SAME 3x3 depthwise convolution at rate 2 on a 7x7 map: pad to
// 12x12 (2 before, 3 after: one extra row to make it even), space to batch,
// VALID, batch to space, crop the extra row. It folds into one convolution
// and gives what the dilated convolution gives.
TEST(TfjsFold, SpaceToBatchConvolutionBecomesADilatedConvolution) {
  for (const char* conv : {"DepthwiseConv2dNative", "Conv2D"}) {
    SCOPED_TRACE(conv);
    const bool depthwise = std::string(conv) == "DepthwiseConv2dNative";
    auto convAttrs = [](TfjsNode& n, const char* padding, int rate) {
      n.attrs["padding"].s = padding;
      n.attrs["strides"].ints = {1, 1, 1, 1};
      n.attrs["dilations"].ints = {1, rate, rate, 1};
      n.attrs["data_format"].s = "NHWC";
    };
    Builder b;
    b.input("x");
    b.floats("w", {3, 3, 3, depthwise ? 1 : 4}, randoms(depthwise ? 27 : 108, 4));
    b.ints("block", {2}, {2, 2});
    b.ints("paddings", {2, 2}, {2, 3, 2, 3});
    b.ints("crops", {2, 2}, {0, 1, 0, 1});
    b.node("s2b", "SpaceToBatchND", {"x", "block", "paddings"});
    convAttrs(b.node("conv", conv, {"s2b", "w"}), "VALID", 1);
    b.node("y", "BatchToSpaceND", {"conv", "block", "crops"});
    convAttrs(b.node("direct", conv, {"x", "w"}), "SAME", 2);

    const TfjsFoldResult folded = foldTfjsModel(b.model, {{"x", {{1, 7, 7, 3}, {}}}}, {"y", "direct"});
    ASSERT_EQ(folded.error, "");
    const std::vector<std::string> ops = opsOf(folded.model);
    EXPECT_FALSE(has(ops, "SpaceToBatchND"));
    EXPECT_FALSE(has(ops, "BatchToSpaceND"));
    const std::vector<float> x = randoms(147, 5);
    const auto out = run(folded.model, {"y", "direct"}, {{"x", x}});
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[0].size(), out[1].size());
    for (size_t i = 0; i < out[0].size(); ++i) EXPECT_NEAR(out[0][i], out[1][i], 1e-5f) << i;
  }
}

// Output shapes of convolutions and pools as TensorFlow computes them; a
// window that does not fit, or a zero stride, leaves the shape unknown.
TEST(TfjsFold, WindowShapesFollowTensorFlow) {
  struct Case {
    const char* name;
    const char* op;
    std::vector<int> input, filter;  // filter [KH, KW, I, O] (depthwise [KH, KW, C, M]); pools: ksize [1, KH, KW, 1]
    std::vector<int64_t> strides, dilations;
    const char* padding;
    std::vector<int64_t> explicitPaddings;
    std::vector<int> want;  // empty: unknown
  };
  const Case cases[] = {
      {"same stride 2", "Conv2D", {1, 7, 5, 3}, {3, 3, 3, 4}, {1, 2, 2, 1}, {}, "SAME", {}, {1, 4, 3, 4}},
      {"valid dilation 2", "Conv2D", {1, 7, 7, 1}, {3, 3, 1, 2}, {1, 1, 1, 1}, {1, 2, 2, 1}, "VALID", {}, {1, 3, 3, 2}},
      {"explicit",
       "_FusedConv2D",
       {1, 5, 5, 1},
       {3, 3, 1, 2},
       {1, 1, 1, 1},
       {},
       "EXPLICIT",
       {0, 0, 1, 2, 0, 1, 0, 0},
       {1, 6, 4, 2}},
      {"depthwise", "DepthwiseConv2dNative", {1, 4, 4, 2}, {3, 3, 2, 3}, {1, 1, 1, 1}, {}, "VALID", {}, {1, 2, 2, 6}},
      {"max pool same", "MaxPool", {1, 5, 5, 3}, {1, 2, 2, 1}, {1, 2, 2, 1}, {}, "SAME", {}, {1, 3, 3, 3}},
      {"average pool valid", "AvgPool", {1, 7, 6, 3}, {1, 3, 3, 1}, {1, 2, 2, 1}, {}, "VALID", {}, {1, 3, 2, 3}},
      {"window larger than the input", "Conv2D", {1, 2, 2, 1}, {3, 3, 1, 1}, {1, 1, 1, 1}, {}, "VALID", {}, {}},
      {"zero stride", "Conv2D", {1, 4, 4, 1}, {3, 3, 1, 1}, {1, 0, 1, 1}, {}, "SAME", {}, {}},
  };
  for (const Case& c : cases) {
    Builder b;
    b.input("x");
    const bool pool = std::string(c.op).find("Pool") != std::string::npos;
    std::vector<std::string> inputs = {"x"};
    if (!pool) {
      b.floats("w", c.filter, std::vector<float>(nnElementCount(c.filter), 0.5f));
      inputs.push_back("w");
    }
    TfjsNode& n = b.node("y", c.op, inputs);
    n.attrs["strides"].ints = c.strides;
    n.attrs["padding"].s = c.padding;
    if (pool) n.attrs["ksize"].ints.assign(c.filter.begin(), c.filter.end());
    if (!c.dilations.empty()) n.attrs["dilations"].ints = c.dilations;
    if (!c.explicitPaddings.empty()) n.attrs["explicit_paddings"].ints = c.explicitPaddings;
    const TfjsFoldResult shapes = tfjsOutputShapes(b.model, {{"x", {c.input, {}}}}, {"y"});
    ASSERT_EQ(shapes.error, "") << c.name;
    EXPECT_EQ(shapes.outputShapes, (std::vector<std::vector<int>>{c.want})) << c.name;
  }
}

TEST(TfjsFold, BadRequestsFailWithAMessage) {
  const Builder b = conditional();
  EXPECT_NE(foldTfjsModel(b.model, {{"nope", {{1}, {}}}}, {"y"}).error.find("'nope' is not an input"),
            std::string::npos);
  EXPECT_NE(foldTfjsModel(b.model, {{"ratio", {{2}, {1.0f}}}}, {"y"}).error.find("1 values for its shape"),
            std::string::npos);
  EXPECT_NE(foldTfjsModel(b.model, {}, {"z"}).error.find("no node named 'z'"), std::string::npos);
  Builder loop;
  loop.node("p", "Relu", {"q"});
  loop.node("q", "Relu", {"p"});
  EXPECT_NE(foldTfjsModel(loop.model, {}, {"q"}).error.find("cycle"), std::string::npos);
}

}  // namespace
}  // namespace zentro
