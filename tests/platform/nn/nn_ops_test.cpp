// The neural-network runner, operator by operator: small graphs built in
// memory run through the engine and are compared with the plain loop
// implementations of tests/support/nn_reference.h.
// Tolerance: |got - want| <= 1e-4 * (1 + |want|).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "platform/nn/models.h"
#include "platform/nn/nn_graph.h"
#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_tflite.h"
#include "tests/support/nn_reference.h"

namespace zentro {
namespace {

// The bound is absolute near zero and relative for large values: 1e-4 for a wanted 0, 0.01 for a
// wanted 99.
constexpr float kTolerance = 1e-4f;

// ---- Graphs built in memory --------------------------------------------------

struct TestGraph {
  // Operators, inputs and outputs refer to tensors by index into graph.tensors. The helpers append
  // and never remove, so an index they return stays valid.
  NnGraph graph;
  std::vector<RefTensor> inputs;    // values for graph.inputs, in order
  std::vector<RefTensor> expected;  // wanted values of graph.outputs, in order

  // The name is the tensor's index, and kBadGraphs expects such a name in an error text, so the
  // order of creation matters. Tensors without data are graph inputs or operator results.
  int tensor(std::vector<int> shape, std::vector<float> data = {}) {
    graph.tensors.push_back({"t" + std::to_string(graph.tensors.size()), std::move(shape), std::move(data)});
    return static_cast<int>(graph.tensors.size() - 1);
  }
  // Records the value and the index together, so inputs[i] stays the value of graph.inputs[i]. A
  // second call with the same value makes a second graph input, so cases that read an input twice
  // keep the index.
  int input(const RefTensor& value) {
    inputs.push_back(value);
    const int t = tensor(value.shape);
    graph.inputs.push_back(t);
    return t;
  }
  int constant(const RefTensor& value) { return tensor(value.shape, value.v); }
  // The result shape is the caller's claim and is not worked out here, which lets the refused
  // graphs state a wrong one. Operands in a braced list are created from left to right and before
  // the result, so nested calls append operators in the order they must run.
  int op(NnOpKind kind, std::vector<int> operands, std::vector<int> outShape, NnOpAttributes a = {}) {
    const int out = tensor(std::move(outShape));
    graph.ops.push_back({kind, std::move(operands), {out}, std::move(a)});
    return out;
  }
  // The tensor may also be read by later operators. Calls fix the output order, which need not
  // follow the order of the operators.
  void output(int t, RefTensor want) {
    graph.outputs.push_back(t);
    expected.push_back(std::move(want));
  }
};

NnOpAttributes convAttrs(NnPadding p, int stride, int dilation = 1, NnActivation act = NnActivation::none) {
  NnOpAttributes a;
  a.padding = p;
  a.strideH = a.strideW = stride;
  a.dilationH = a.dilationW = dilation;
  a.activation = act;
  return a;
}

NnOpAttributes poolAttrs(NnPadding p, int filterH, int filterW, int stride) {
  NnOpAttributes a;
  a.padding = p;
  a.filterH = filterH;
  a.filterW = filterW;
  a.strideH = a.strideW = stride;
  return a;
}

// Filters are laid out [output channels, height, width, input channels], and an operand of -1
// stands for no bias. The result shape is taken from the reference, so the graph check also
// compares the engine's shape rule with it.
TestGraph convCase(std::vector<int> in, int outChannels, int k, NnOpAttributes a, bool withBias = true) {
  std::mt19937 rng(11);
  TestGraph g;
  const RefTensor x = refRandom(in, rng);
  const RefTensor w = refRandom({outChannels, k, k, in[3]}, rng);
  const RefTensor b = refRandom({outChannels}, rng);
  const RefTensor want = refConv2d(x, w, withBias ? &b : nullptr, a);
  const int t = g.op(NnOpKind::conv2d, {g.input(x), g.constant(w), withBias ? g.constant(b) : -1}, want.shape, a);
  g.output(t, want);
  return g;
}

// The filter's last dimension counts output channels: 3 input channels with multiplier 2 need 6
// filters and 6 biases.
TestGraph depthwiseCase(std::vector<int> in, int multiplier, int k, NnOpAttributes a) {
  std::mt19937 rng(12);
  TestGraph g;
  const RefTensor x = refRandom(in, rng);
  const RefTensor w = refRandom({1, k, k, in[3] * multiplier}, rng);
  const RefTensor b = refRandom({in[3] * multiplier}, rng);
  const RefTensor want = refDepthwiseConv2d(x, w, &b, a);
  g.output(g.op(NnOpKind::depthwiseConv2d, {g.input(x), g.constant(w), g.constant(b)}, want.shape, a), want);
  return g;
}

// The output size is passed in because, at stride 2, the input size alone does not settle it. For
// a valid 3x3 window, 3 rows give (3 - 1) * 2 + 3 = 7.
TestGraph transposeConvCase(std::vector<int> in, int outChannels, int k, int oh, int ow, NnPadding p) {
  std::mt19937 rng(13);
  TestGraph g;
  const NnOpAttributes a = convAttrs(p, 2);
  const RefTensor x = refRandom(in, rng);
  const RefTensor w = refRandom({outChannels, k, k, in[3]}, rng);
  const RefTensor b = refRandom({outChannels}, rng);
  const RefTensor want = refTransposeConv2d(x, w, b, oh, ow, a);
  g.output(g.op(NnOpKind::transposeConv2d, {g.input(x), g.constant(w), g.constant(b)}, want.shape, a), want);
  return g;
}

TestGraph poolCase(NnOpKind kind, std::vector<int> in, NnOpAttributes a) {
  std::mt19937 rng(14);
  TestGraph g;
  const RefTensor x = refRandom(in, rng);
  const RefTensor want = refPool(x, a, kind == NnOpKind::maxPool2d);
  g.output(g.op(kind, {g.input(x)}, want.shape, a), want);
  return g;
}

TestGraph meanCase(bool keepDims) {
  std::mt19937 rng(15);
  TestGraph g;
  const RefTensor x = refRandom({1, 5, 7, 3}, rng);
  NnOpAttributes a;
  // Width is listed before height, so the engine cannot rely on sorted axes.
  a.axes = {2, 1};
  a.keepDims = keepDims;
  const RefTensor want = refMeanHw(x, keepDims);
  g.output(g.op(NnOpKind::mean, {g.input(x)}, want.shape, a), want);
  return g;
}

// before and after hold one entry per axis, in the order batch, height, width, channels. With 1
// row before and 2 after, 3 rows become 6.
TestGraph padCase(std::vector<int> in, std::vector<int> before, std::vector<int> after) {
  std::mt19937 rng(16);
  TestGraph g;
  const RefTensor x = refRandom(in, rng);
  NnOpAttributes a;
  a.padBefore = before;
  a.padAfter = after;
  const RefTensor want = refPad(x, before, after);
  g.output(g.op(NnOpKind::pad, {g.input(x)}, want.shape, a), want);
  return g;
}

TestGraph resizeCase(std::vector<int> in, int oh, int ow, bool alignCorners, bool halfPixel) {
  std::mt19937 rng(17);
  TestGraph g;
  const RefTensor x = refRandom(in, rng);
  NnOpAttributes a;
  a.alignCorners = alignCorners;
  a.halfPixelCenters = halfPixel;
  const RefTensor want = refResizeBilinear(x, oh, ow, alignCorners, halfPixel);
  g.output(g.op(NnOpKind::resizeBilinear, {g.input(x)}, want.shape, a), want);
  return g;
}

// b is a graph input, or a constant when bConstant.
TestGraph binaryCase(NnOpKind kind, std::vector<int> as, std::vector<int> bs, bool bConstant,
                     NnActivation act = NnActivation::none) {
  std::mt19937 rng(18);
  TestGraph g;
  // Values of both signs give a fused relu something to clip.
  const RefTensor x = refRandom(as, rng, -2, 2), y = refRandom(bs, rng, -2, 2);
  NnOpAttributes a;
  a.activation = act;
  const RefTensor want = refBinary(x, y, refBinaryFunction(kind), act);
  // Separate statements keep x as the first graph input and y as the second.
  const int xi = g.input(x);
  const int yi = bConstant ? g.constant(y) : g.input(y);
  g.output(g.op(kind, {xi, yi}, want.shape, a), want);
  return g;
}

// A constant first operand: c - x.
TestGraph constantMinusCase() {
  std::mt19937 rng(25);
  TestGraph g;
  const RefTensor c = refRandom({1}, rng, -2, 2), x = refRandom({1, 3, 4, 5}, rng, -2, 2);
  // Subtraction shows a swap of operands, which an addition would hide. The constant is tensor 0
  // here, so the first graph input is tensor 1.
  const RefTensor want = refBinary(c, x, refBinaryFunction(NnOpKind::subtract), NnActivation::none);
  g.output(g.op(NnOpKind::subtract, {g.constant(c), g.input(x)}, want.shape), want);
  return g;
}

// Slices of a computed tensor: channel halves (one read again by a runtime
// after the cut), a window of rows and columns, a whole-row run.
TestGraph sliceCase() {
  std::mt19937 rng(26);
  TestGraph g;
  const RefTensor x = refRandom({1, 5, 6, 8}, rng, -3, 3);
  const RefTensor relu = refUnary(x, [](float v) { return std::max(v, 0.0f); });
  // The relu makes the sliced tensor a computed one instead of a graph input.
  const int r = g.op(NnOpKind::relu, {g.input(x)}, x.shape);
  NnOpAttributes lo, hi, window, rows;
  // The attributes give just the start of a slice; its extent is the result shape. The window
  // starts at row 1 and column 2 with shape 3x3, so it covers rows 1 to 3 and columns 2 to 4.
  lo.begin = {0, 0, 0, 0};
  hi.begin = {0, 0, 0, 4};
  window.begin = {0, 1, 2, 0};
  rows.begin = {0, 3, 0, 0};
  const RefTensor a = refSlice(relu, lo.begin, {1, 5, 6, 4});
  const RefTensor b = refSlice(relu, hi.begin, {1, 5, 6, 4});
  const RefTensor w = refSlice(relu, window.begin, {1, 3, 3, 8});
  const RefTensor rw = refSlice(relu, rows.begin, {1, 2, 6, 8});
  const int ta = g.op(NnOpKind::slice, {r}, a.shape, lo);
  const int tb = g.op(NnOpKind::slice, {r}, b.shape, hi);
  const RefTensor sum = refBinary(a, b, refBinaryFunction(NnOpKind::add), NnActivation::none);
  g.output(g.op(NnOpKind::add, {ta, tb}, sum.shape), sum);
  // tb is an operand of the add as well as an output, so its values must outlive that operator.
  g.output(tb, b);
  g.output(g.op(NnOpKind::slice, {r}, w.shape, window), w);
  g.output(g.op(NnOpKind::slice, {r}, rw.shape, rows), rw);
  return g;
}

TestGraph unaryCase(NnOpKind kind, const std::function<float(float)>& f) {
  std::mt19937 rng(19);
  TestGraph g;
  // The range reaches past the bends of the functions tested: 0 and 6 for relu6, -3 and 3 for hard
  // swish.
  const RefTensor x = refRandom({1, 3, 5, 8}, rng, -8, 8);
  const RefTensor want = refUnary(x, f);
  g.output(g.op(kind, {g.input(x)}, want.shape), want);
  return g;
}

TestGraph preluCase() {
  std::mt19937 rng(20);
  TestGraph g;
  const RefTensor x = refRandom({1, 4, 3, 5}, rng);
  const RefTensor slope = refRandom({1, 1, 5}, rng);
  RefTensor want = x;
  for (size_t i = 0; i < want.v.size(); ++i)
    if (want.v[i] < 0) want.v[i] *= slope.v[i % 5];
  g.output(g.op(NnOpKind::prelu, {g.input(x), g.constant(slope)}, want.shape), want);
  return g;
}

TestGraph reshapeCase() {
  std::mt19937 rng(21);
  TestGraph g;
  const RefTensor x = refRandom({1, 4, 4, 2}, rng);
  // The values keep their order and number, 4 * 4 * 2 = 16 * 2 = 32, so the wanted data is the
  // input's own.
  g.output(g.op(NnOpKind::reshape, {g.input(x)}, {1, 16, 2}), RefTensor{{1, 16, 2}, x.v, {}});
  return g;
}

// The face detectors' heads: two convolutions, reshaped to [1, anchors, 16]
// and joined at the output.
TestGraph concatAtOutputCase() {
  std::mt19937 rng(22);
  TestGraph g;
  const RefTensor x = refRandom({1, 4, 4, 3}, rng);
  // The channel counts make the reshapes below fit: 4x4x32 values are 32 rows of 16, and the
  // stride-2 head's 2x2x16 are 4 rows of 16, which join to 36.
  const RefTensor w1 = refRandom({32, 1, 1, 3}, rng), w2 = refRandom({16, 1, 1, 3}, rng);
  const RefTensor b1 = refRandom({32}, rng), b2 = refRandom({16}, rng);
  const NnOpAttributes same = convAttrs(NnPadding::same, 1);
  const NnOpAttributes stride2 = convAttrs(NnPadding::same, 2);
  RefTensor c1 = refConv2d(x, w1, &b1, same), c2 = refConv2d(x, w2, &b2, stride2);
  const int in = g.input(x);
  const int t1 = g.op(NnOpKind::conv2d, {in, g.constant(w1), g.constant(b1)}, c1.shape, same);
  const int t2 = g.op(NnOpKind::conv2d, {in, g.constant(w2), g.constant(b2)}, c2.shape, stride2);
  const int r1 = g.op(NnOpKind::reshape, {t1}, {1, 32, 16});
  const int r2 = g.op(NnOpKind::reshape, {t2}, {1, 4, 16});
  NnOpAttributes cat;
  cat.axis = 1;
  // The reference results are relabelled in place, which must wait until the convolutions above
  // have used their original shapes.
  c1.shape = {1, 32, 16};
  c2.shape = {1, 4, 16};
  g.output(g.op(NnOpKind::concatenation, {r1, r2}, {1, 36, 16}, cat), refConcatenation({&c1, &c2}, 1));
  return g;
}

// A channel concatenation in the middle of a graph, joining a graph input
// and a computed tensor; operators on both sides.
TestGraph concatInsideCase() {
  std::mt19937 rng(23);
  TestGraph g;
  const RefTensor x = refRandom({1, 5, 5, 3}, rng);
  const RefTensor w = refRandom({4, 3, 3, 3}, rng), b = refRandom({4}, rng);
  // The second filter takes 7 channels, the 3 of the input followed by the 4 of the first
  // convolution.
  const RefTensor w2 = refRandom({2, 1, 1, 7}, rng), b2 = refRandom({2}, rng);
  const NnOpAttributes same = convAttrs(NnPadding::same, 1);
  const RefTensor c = refConv2d(x, w, &b, same);
  const RefTensor joined = refConcatenation({&x, &c}, 3);
  const RefTensor after = refConv2d(joined, w2, &b2, same);
  const RefTensor relu = refUnary(joined, [](float v) { return std::max(v, 0.0f); });
  // The input is created once and its index reused by the convolution and the concatenation;
  // another g.input(x) would add a second graph input.
  const int in = g.input(x);
  const int conv = g.op(NnOpKind::conv2d, {in, g.constant(w), g.constant(b)}, c.shape, same);
  NnOpAttributes cat;
  cat.axis = 3;
  const int j = g.op(NnOpKind::concatenation, {in, conv}, joined.shape, cat);
  g.output(g.op(NnOpKind::conv2d, {j, g.constant(w2), g.constant(b2)}, after.shape, same), after);
  g.output(g.op(NnOpKind::relu, {j}, relu.shape), relu);
  g.output(conv, c);  // also a graph output while feeding the concatenation
  return g;
}

// C++ kernels back to back between runtimes: a constant part read in place,
// the fused clamp applied after the kernel, a kernel reading a kernel's result.
TestGraph kernelsInARowCase() {
  std::mt19937 rng(25);
  TestGraph g;
  const RefTensor x = refRandom({1, 3, 4, 2}, rng, -8, 8);
  const RefTensor k = refRandom({1, 3, 4, 3}, rng, -8, 8);
  // The clamp covers the joined tensor, so the part copied from x is clipped too. Values from -8
  // to 8 cross both limits.
  const RefTensor first = refUnary(refConcatenation({&x, &k}, 3), [](float v) { return std::clamp(v, 0.0f, 6.0f); });
  const RefTensor second = refConcatenation({&x, &first}, 3);
  const RefTensor sig = refUnary(second, [](float v) { return 1.0f / (1.0f + std::exp(-v)); });
  const int in = g.input(x);
  NnOpAttributes cat;
  cat.axis = 3;
  cat.activation = NnActivation::relu6;
  const int j1 = g.op(NnOpKind::concatenation, {in, g.constant(k)}, first.shape, cat);
  // op took its own copy of the attributes, so clearing the activation here leaves the first
  // concatenation clamped.
  cat.activation = NnActivation::none;
  const int j2 = g.op(NnOpKind::concatenation, {in, j1}, second.shape, cat);
  g.output(g.op(NnOpKind::sigmoid, {j2}, sig.shape), sig);
  // j1 is read by the second concatenation and is an output too, so its 5 channels must still be
  // intact after the 7-channel join.
  g.output(j1, first);
  return g;
}

// A graph output that also feeds a later operator of the same runtime.
TestGraph outputAlsoUsedCase() {
  std::mt19937 rng(24);
  TestGraph g;
  const RefTensor x = refRandom({1, 3, 3, 4}, rng, -3, 3);
  const RefTensor relu = refUnary(x, [](float v) { return std::max(v, 0.0f); });
  const RefTensor sig = refUnary(relu, [](float v) { return 1.0f / (1.0f + std::exp(-v)); });
  const int r = g.op(NnOpKind::relu, {g.input(x)}, x.shape);
  // The later result is declared as the first output, so outputs and operators are in opposite
  // orders.
  g.output(g.op(NnOpKind::sigmoid, {r}, x.shape), sig);
  g.output(r, relu);
  return g;
}

// Runtimes and slices taking turns, with a tensor read again three steps
// later: buffers whose lives do not meet share the arena, and the ones alive
// together must not (a wrong plan overwrites `early` or a slice's input).
TestGraph alternatingCutsCase() {
  std::mt19937 rng(27);
  TestGraph g;
  RefTensor value = refRandom({1, 6, 6, 8}, rng, -3, 3);
  int t = g.input(value);
  const auto relu = [](float v) { return std::max(v, 0.0f); };
  RefTensor early;
  int earlyT = -1;
  for (int round = 0; round < 4; ++round) {
    NnOpAttributes cut;
    // Even rounds drop the last row and odd rounds the first, so the height goes 6, 5, 4, 3, 2.
    cut.begin = {0, round % 2, 0, 0};
    const std::vector<int> size = {1, value.shape[1] - 1, value.shape[2], value.shape[3]};
    // The wanted value advances in step with the graph. size was taken from the old shape above,
    // so this line must follow it.
    value = refUnary(refSlice(value, cut.begin, size), relu);
    t = g.op(NnOpKind::relu, {g.op(NnOpKind::slice, {t}, size, cut)}, size);
    // Keeps the 5-row result of the first round, whose buffer has to survive the three rounds that
    // follow.
    if (round == 0) early = value, earlyT = t;
  }
  NnOpAttributes cut;
  cut.begin = {0, 0, 0, 0};
  // Cuts the first 2 of the 5 kept rows, to match the height that value has after the last round.
  const RefTensor head = refSlice(early, cut.begin, value.shape);
  const int headT = g.op(NnOpKind::slice, {earlyT}, value.shape, cut);
  g.output(g.op(NnOpKind::add, {t, headT}, value.shape),
           refBinary(value, head, refBinaryFunction(NnOpKind::add), NnActivation::none));
  return g;
}

// Operators XNNPACK fuses inside the graph: a relu into the add before it
// (the add then writes the relu's result while reading its operands) and a
// zero spatial padding into the convolution after it (which then reads the
// padding's operand), chained into a second relu; the sum, the padding's
// operand and the results are buffers that later tensors may share.
TestGraph fusedInsideCase() {
  std::mt19937 rng(28);
  TestGraph g;
  const RefTensor x = refRandom({1, 6, 5, 3}, rng, -2, 2);
  const RefTensor w1 = refRandom({3, 3, 3, 3}, rng), b1 = refRandom({3}, rng);
  const RefTensor w2 = refRandom({4, 3, 3, 3}, rng), b2 = refRandom({4}, rng);
  // The explicit padding turns 6x5 into 8x7, and the valid 3x3 convolution brings it back to 6x5,
  // the same size as same padding would give.
  const NnOpAttributes same = convAttrs(NnPadding::same, 1), valid = convAttrs(NnPadding::valid, 1);
  const auto relu = [](float v) { return std::max(v, 0.0f); };
  const RefTensor c1 = refConv2d(x, w1, &b1, same);
  const RefTensor sum = refUnary(refBinary(c1, x, refBinaryFunction(NnOpKind::add), NnActivation::none), relu);
  const RefTensor padded = refPad(sum, {0, 1, 1, 0}, {0, 1, 1, 0});
  // Holds the values after the relu; its shape also serves the convolution's own result, since a
  // relu changes no shape.
  const RefTensor c2 = refUnary(refConv2d(padded, w2, &b2, valid), relu);
  const RefTensor twice = refBinary(c2, c2, refBinaryFunction(NnOpKind::mul), NnActivation::none);
  const int in = g.input(x);
  const int t1 = g.op(NnOpKind::conv2d, {in, g.constant(w1), g.constant(b1)}, c1.shape, same);
  const int s = g.op(NnOpKind::relu, {g.op(NnOpKind::add, {t1, in}, c1.shape)}, c1.shape);
  NnOpAttributes pad;
  pad.padBefore = {0, 1, 1, 0};
  pad.padAfter = {0, 1, 1, 0};
  const int p = g.op(NnOpKind::pad, {s}, padded.shape, pad);
  const int t2 = g.op(NnOpKind::conv2d, {p, g.constant(w2), g.constant(b2)}, c2.shape, valid);
  const int r = g.op(NnOpKind::relu, {t2}, c2.shape);
  // Both operands are the same tensor, so one buffer is read twice by one operator.
  g.output(g.op(NnOpKind::mul, {r, r}, c2.shape), twice);
  return g;
}

struct OpCase {
  // Becomes part of the test's name, so two names must still differ once punctuation and spaces
  // are turned into underscores.
  const char* name;
  // A function, so that the random data and reference results are made when the test runs and not
  // while the table is initialised.
  std::function<TestGraph()> build;
};

// The reference for hard swish: 0 up to x = -3, x itself from 3 on, and in between a curve, such
// as 1 * 4 / 6 = 0.667 at x = 1.
float hardSwish(float x) { return x * std::clamp(x + 3.0f, 0.0f, 6.0f) / 6.0f; }

const OpCase kOpCases[] = {
    {"conv 3x3 same stride 1",
     [] {
       return convCase({1, 5, 6, 3}, 4, 3, convAttrs(NnPadding::same, 1));
     }},
    // 8 -> 4 with a 3x3 window: one padding cell, after (TensorFlow's uneven SAME).
    {"conv 3x3 same stride 2 uneven",
     [] {
       // The width differs from the height: 7 columns also give 4, but need (4 - 1) * 2 + 3 - 7 =
       // 2 padding cells, one on each side.
       return convCase({1, 8, 7, 2}, 5, 3, convAttrs(NnPadding::same, 2));
     }},
    {"conv 5x5 same stride 2",
     [] {
       // 9 rows need 4 padding cells, split evenly, while 10 columns need 4 * 2 + 5 - 10 = 3, one
       // before and two after.
       return convCase({1, 9, 10, 3}, 3, 5, convAttrs(NnPadding::same, 2));
     }},
    {"conv 5x5 valid stride 1",
     [] {
       return convCase({1, 7, 8, 2}, 3, 5, convAttrs(NnPadding::valid, 1));
     }},
    {"conv 2x2 valid stride 2",
     [] {
       // The windows start at columns 0, 2 and 4, so the last of the 7 columns is never read.
       return convCase({1, 6, 7, 3}, 4, 2, convAttrs(NnPadding::valid, 2));
     }},
    {"conv 3x3 valid stride 3",
     [] {
       // The window covers the whole map and leaves a single 1x1 result.
       return convCase({1, 3, 3, 8}, 6, 3, convAttrs(NnPadding::valid, 3));
     }},
    {"conv 3x3 same dilation 2",
     [] {
       // Dilation 2 spreads the 3 taps over 5 cells, so the padding has to be computed from 5 and
       // not from 3.
       return convCase({1, 9, 8, 2}, 3, 3, convAttrs(NnPadding::same, 1, 2));
     }},
    {"conv 1x1 no bias relu6",
     [] {
       return convCase({1, 4, 4, 5}, 6, 1, convAttrs(NnPadding::same, 1, 1, NnActivation::relu6), false);
     }},
    {"depthwise 3x3 same stride 1",
     [] {
       return depthwiseCase({1, 6, 6, 4}, 1, 3, convAttrs(NnPadding::same, 1));
     }},
    {"depthwise 3x3 same stride 2 uneven",
     [] {
       return depthwiseCase({1, 8, 7, 5}, 1, 3, convAttrs(NnPadding::same, 2));
     }},
    {"depthwise 5x5 same multiplier 2",
     [] {
       return depthwiseCase({1, 7, 8, 3}, 2, 5, convAttrs(NnPadding::same, 2));
     }},
    {"depthwise 3x3 valid dilation 2 relu",
     [] {
       return depthwiseCase({1, 9, 9, 2}, 1, 3, convAttrs(NnPadding::valid, 1, 2, NnActivation::relu));
     }},
    {"transpose conv 2x2 same stride 2",
     [] {
       return transposeConvCase({1, 4, 5, 3}, 2, 2, 8, 10, NnPadding::same);
     }},
    {"transpose conv 3x3 same stride 2",
     [] {
       return transposeConvCase({1, 4, 3, 2}, 3, 3, 8, 6, NnPadding::same);
     }},
    {"transpose conv 3x3 valid stride 2",
     [] {
       // The sizes follow from (3 - 1) * 2 + 3 = 7 and (4 - 1) * 2 + 3 = 9.
       return transposeConvCase({1, 3, 4, 2}, 1, 3, 7, 9, NnPadding::valid);
     }},
    {"transpose conv 2x2 valid stride 2",
     [] {
       return transposeConvCase({1, 3, 3, 4}, 2, 2, 6, 6, NnPadding::valid);
     }},
    {"max pool 2x2 valid stride 2",
     [] {
       return poolCase(NnOpKind::maxPool2d, {1, 6, 7, 3}, poolAttrs(NnPadding::valid, 2, 2, 2));
     }},
    {"max pool 3x3 same stride 2",
     [] {
       // 7 rows take one padding cell on each side; 6 columns take a single one, placed after.
       return poolCase(NnOpKind::maxPool2d, {1, 7, 6, 2}, poolAttrs(NnPadding::same, 3, 3, 2));
     }},
    {"average pool 3x3 same stride 1",
     [] {
       return poolCase(NnOpKind::averagePool2d, {1, 5, 5, 2}, poolAttrs(NnPadding::same, 3, 3, 1));
     }},
    {"average pool 2x2 valid stride 2",
     [] {
       return poolCase(NnOpKind::averagePool2d, {1, 6, 4, 3}, poolAttrs(NnPadding::valid, 2, 2, 2));
     }},
    {"average pool over the whole map",
     [] {
       // One window fills the map, so the stride of 4 has no effect on the result.
       return poolCase(NnOpKind::averagePool2d, {1, 4, 6, 3}, poolAttrs(NnPadding::valid, 4, 6, 4));
     }},
    {"mean over height and width, kept", [] { return meanCase(true); }},
    {"mean over height and width, dropped", [] { return meanCase(false); }},
    {"pad channels",
     [] {
       return padCase({1, 4, 4, 3}, {0, 0, 0, 0}, {0, 0, 0, 5});
     }},
    {"pad height and width",
     [] {
       return padCase({1, 3, 4, 2}, {0, 1, 2, 0}, {0, 2, 1, 0});
     }},
    {"resize half-pixel x2",
     [] {
       return resizeCase({1, 3, 4, 2}, 6, 8, false, true);
     }},
    {"resize half-pixel uneven",
     [] {
       return resizeCase({1, 5, 3, 2}, 7, 8, false, true);
     }},
    {"resize align corners",
     [] {
       // Aligned corners scale by (3 - 1) / (5 - 1) = 0.5 and (4 - 1) / (7 - 1) = 0.5, so every
       // other output falls exactly on an input cell.
       return resizeCase({1, 3, 4, 2}, 5, 7, true, false);
     }},
    {"resize legacy",
     [] {
       // With both flags off, output row i reads from row i * 3 / 6, without the half-cell shift.
       return resizeCase({1, 3, 4, 2}, 6, 7, false, false);
     }},
    {"add same shape relu",
     [] {
       return binaryCase(NnOpKind::add, {1, 3, 4, 5}, {1, 3, 4, 5}, false, NnActivation::relu);
     }},
    {"add constant per channel",
     [] {
       // A shape of {5} is matched against the last axis, giving one addend per channel.
       return binaryCase(NnOpKind::add, {1, 3, 4, 5}, {5}, true);
     }},
    {"mul by [1,1,1,C]",
     [] {
       // The factor is a second graph input, so the broadcast has to work without knowing its
       // values at load time.
       return binaryCase(NnOpKind::mul, {1, 4, 5, 6}, {1, 1, 1, 6}, false);
     }},
    {"mul by constant [1]",
     [] {
       return binaryCase(NnOpKind::mul, {1, 2, 3, 4}, {1}, true);
     }},
    {"subtract two computed",
     [] {
       return binaryCase(NnOpKind::subtract, {1, 3, 4, 5}, {1, 3, 4, 5}, false);
     }},
    {"subtract from a constant", constantMinusCase},
    {"minimum with constant [1]",
     [] {
       return binaryCase(NnOpKind::minimum, {1, 2, 3, 4}, {1}, true);
     }},
    {"maximum per channel",
     [] {
       return binaryCase(NnOpKind::maximum, {1, 2, 3, 4}, {4}, true);
     }},
    {"tanh", [] { return unaryCase(NnOpKind::tanh, [](float v) { return std::tanh(v); }); }},
    {"slices", sliceCase},
    {"prelu", preluCase},
    {"relu", [] { return unaryCase(NnOpKind::relu, [](float v) { return std::max(v, 0.0f); }); }},
    {"relu6", [] { return unaryCase(NnOpKind::relu6, [](float v) { return std::clamp(v, 0.0f, 6.0f); }); }},
    {"hard swish", [] { return unaryCase(NnOpKind::hardSwish, hardSwish); }},
    {"sigmoid", [] { return unaryCase(NnOpKind::sigmoid, [](float v) { return 1.0f / (1.0f + std::exp(-v)); }); }},
    {"reshape", reshapeCase},
    {"concatenation at the outputs", concatAtOutputCase},
    {"concatenation inside the graph", concatInsideCase},
    {"C++ kernels in a row", kernelsInARowCase},
    {"output also used inside", outputAlsoUsedCase},
    {"runtimes and slices taking turns", alternatingCutsCase},
    {"fused operators inside the graph", fusedInsideCase},
};

// GoogleTest finds this through the argument's type, so it must stay in the namespace of OpCase.
// Without it a failure would dump the raw bytes of the case.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class NnOps : public testing::TestWithParam<OpCase> {};

// Builds the case once, then loads it with 1 and 2 threads. The graph is const and handed over as
// a copy or reference, so the second load starts from the same graph as the first.
TEST_P(NnOps, MatchesReference) {
  const TestGraph g = GetParam().build();
  ASSERT_EQ(checkNnGraph(g.graph), "");
  for (int threads : {1, 2}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    NnLoadResult loaded = loadNnGraph(g.graph, threads);
    ASSERT_TRUE(loaded.model) << loaded.error;
    NnModel& model = *loaded.model;
    // Must hold before the loops below, which index the model's inputs and outputs by the case's
    // own counts.
    ASSERT_EQ(modelInputCount(model), g.inputs.size());
    ASSERT_EQ(modelOutputCount(model), g.expected.size());
    // Two runs: the second must not depend on state left by the first.
    for (int run = 0; run < 2; ++run) {
      for (size_t i = 0; i < g.inputs.size(); ++i) {
        ASSERT_EQ(modelInputInfo(model, i).shape, g.inputs[i].shape);
        std::copy(g.inputs[i].v.begin(), g.inputs[i].v.end(), modelInput(model, i));
      }
      ASSERT_TRUE(runModel(model));
      for (size_t o = 0; o < g.expected.size(); ++o) {
        const RefTensor& want = g.expected[o];
        // Stops on a shape mismatch, because the comparison below reads as many elements as the
        // reference has.
        ASSERT_EQ(modelOutputInfo(model, o).shape, want.shape) << "output " << o;
        const float* got = modelOutput(model, o);
        size_t worst = 0;
        float worstError = 0;
        for (size_t k = 0; k < want.v.size(); ++k) {
          // Dividing by 1 + |want| turns the tolerance rule into a single number, so the worst
          // element can be picked and reported instead of each bad one.
          const float e = std::fabs(got[k] - want.v[k]) / (1.0f + std::fabs(want.v[k]));
          if (e > worstError) worstError = e, worst = k;
        }
        EXPECT_LE(worstError, kTolerance)
            << "output " << o << " element " << worst << ": got " << got[worst] << ", want " << want.v[worst];
      }
    }
  }
}

// GoogleTest accepts letters, digits and underscores in these names, so "mul by [1,1,1,C]" becomes
// mul_by__1_1_1_C_. The cast is needed because isalnum is undefined for negative values.
INSTANTIATE_TEST_SUITE_P(Nn, NnOps, testing::ValuesIn(kOpCases), [](const testing::TestParamInfo<OpCase>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

TEST(NnArena, TensorsWhoseLivesDoNotMeetShareBytes) {
  NnLoadResult loaded = loadNnGraph(alternatingCutsCase().graph, 1);
  ASSERT_TRUE(loaded.model) << loaded.error;
  const NnModelProfile p = modelProfile(*loaded.model);
  // The case has five slices, one in each of the four rounds and one for the final add; the relus
  // and the add are not counted as C++ steps.
  EXPECT_EQ(p.cppSteps, 5);
  EXPECT_GT(p.bufferBytes, 0u);
  // Sharing has to save more than a quarter of what separate buffers would take.
  EXPECT_LT(p.bufferBytes, p.unsharedBufferBytes * 3 / 4);
}

// The five real models, read from their files and run by the engine, against
// the reference interpreter on random inputs. This checks the reader's
// attributes and the engine's graph cuts on the real operator mix.
TEST(NnModelsMedia, MatchTheReferenceInterpreter) {
  for (ModelFile file : {ModelFile::faceDetectionShortRange, ModelFile::faceDetectionFullRange, ModelFile::faceLandmark,
                         ModelFile::selfieSegmentation, ModelFile::selfieSegmentationLandscape}) {
    SCOPED_TRACE(std::string(modelFileName(file)));
    NnGraphResult read = readTfliteGraph(modelBytes(file));
    ASSERT_EQ(read.error, "");
    // A final sigmoid saturates to 0 on noise input: compare its input instead.
    NnGraph& g = read.graph;
    // Applies when the last operator is a sigmoid whose result is the sole graph output; otherwise
    // dropping it would leave another output without its producer.
    if (g.ops.back().kind == NnOpKind::sigmoid && g.outputs == std::vector<int>{g.ops.back().outputs[0]}) {
      // The new output must be read from the operator before pop_back removes it. g refers to
      // read.graph, so the interpreter and the engine both get the shortened graph.
      g.outputs = {g.ops.back().inputs[0]};
      g.ops.pop_back();
    }
    std::mt19937 rng(3);
    // Values from 0 to 1 in the shape that the file gives for its first input, the one input
    // filled here.
    const RefTensor x = refRandom(read.graph.tensors[static_cast<size_t>(read.graph.inputs[0])].shape, rng, 0, 1);
    const std::vector<RefTensor> want = interpretNnGraph(read.graph, {x});
    NnLoadResult loaded = loadNnGraph(read.graph, 2);
    ASSERT_TRUE(loaded.model) << loaded.error;
    std::copy(x.v.begin(), x.v.end(), modelInput(*loaded.model, 0));
    ASSERT_TRUE(runModel(*loaded.model));
    for (size_t o = 0; o < want.size(); ++o) {
      const float* got = modelOutput(*loaded.model, o);
      float worst = 0;
      for (size_t k = 0; k < want[o].v.size(); ++k)
        worst = std::max(worst, std::fabs(got[k] - want[o].v[k]) / (1.0f + std::fabs(want[o].v[k])));
      EXPECT_LE(worst, kTolerance) << "output " << o;
    }
  }
}

// ---- Graphs that must be refused -------------------------------------------------

struct BadGraph {
  const char* name;
  std::function<NnGraph()> build;
  // Matched as a substring, so the text around it may change without breaking the test.
  const char* message;  // part of the expected error
};

// Makes a same-padded, stride-2 convolution of a 6x6x3 input without bias, for which [1,3,3,filter
// count] is the right result. The arguments then break one thing at a time.
NnGraph oneConv(std::vector<int> filter, std::vector<int> out, bool filterConstant = true) {
  TestGraph g;
  std::mt19937 rng(1);
  const int in = g.input(refZeros({1, 6, 6, 3}));
  const RefTensor w = refRandom(filter, rng);
  const int wt = filterConstant ? g.constant(w) : g.input(w);
  // Sets the output directly, with no wanted value, since these graphs are meant to fail at
  // loading.
  g.graph.outputs.push_back(g.op(NnOpKind::conv2d, {in, wt, -1}, out, convAttrs(NnPadding::same, 2)));
  return g.graph;
}

const BadGraph kBadGraphs[] = {
    {"wrong output shape",
     [] {
       // Tensor 0 is the input and 1 the filter, hence 't2' for the result. Stride 2 halves 6 to
       // 3, so the claimed 6x6 is wrong.
       return oneConv({4, 3, 3, 3}, {1, 6, 6, 4});
     },
     "output 't2' has shape [1,6,6,4], expected [1,3,3,4]"},
    {"filter channels differ",
     [] {
       // The filter expects 2 input channels where the input has 3; the result shape is right, so
       // it cannot be the cause of the refusal.
       return oneConv({4, 3, 3, 2}, {1, 3, 3, 4});
     },
     "does not match input"},
    {"filter not constant",
     [] {
       return oneConv({4, 3, 3, 3}, {1, 3, 3, 4}, false);
     },
     "must be a constant"},
    {"operand used before it is computed",
     [] {
       TestGraph g;
       const int in = g.input(refZeros({1, 2, 2, 1}));
       // Declared without data or producer; the relu that computes it is appended after the add
       // that reads it.
       const int later = g.tensor({1, 2, 2, 1});
       g.graph.outputs.push_back(g.op(NnOpKind::add, {in, later}, {1, 2, 2, 1}));
       g.graph.ops.push_back({NnOpKind::relu, {in}, {later}, {}});
       return g.graph;
     },
     "is not computed before it is used"},
    {"mean over channels",
     [] {
       TestGraph g;
       NnOpAttributes a;
       // Axis 3 is the channel axis. The claimed shape is the correct one for this mean, which
       // leaves the axis as the reason to refuse.
       a.axes = {3};
       a.keepDims = true;
       g.graph.outputs.push_back(g.op(NnOpKind::mean, {g.input(refZeros({1, 2, 2, 3}))}, {1, 2, 2, 1}, a));
       return g.graph;
     },
     "mean over axes other than height and width is not supported"},
    {"huge stride",
     [] {
       TestGraph g;
       // 1 << 30 fits an int but twice that does not. The 1x1 result is what same padding gives
       // for such a stride, so the shape is not at fault.
       NnOpAttributes a = poolAttrs(NnPadding::same, 2, 2, 1 << 30);
       g.graph.outputs.push_back(g.op(NnOpKind::maxPool2d, {g.input(refZeros({1, 4, 4, 1}))}, {1, 1, 1, 1}, a));
       return g.graph;
     },
     "bad strides"},
    {"huge tensor",
     [] {
       TestGraph g;
       g.graph.outputs.push_back(g.op(NnOpKind::relu, {g.input(refZeros({1}))}, {1}));
       // The shapes grow after the graph is built from one-element tensors, so the test itself
       // never allocates the 2^14 * 2^14 * 3 = 805,306,368 elements.
       g.graph.tensors[0].shape = {1, 1 << 14, 1 << 14, 3};
       g.graph.tensors[1].shape = g.graph.tensors[0].shape;
       return g.graph;
     },
     "too large"},
    {"concatenation past the size limit",  // 33 parts of 2^26: the joined size would overflow an int
     [] {
       TestGraph g;
       const int in = g.input(refZeros({1}));
       NnOpAttributes a;
       a.axis = 1;
       // The same input is listed 33 times. 33 * 2^26 = 2,214,592,512 exceeds the largest 32-bit
       // int, 2,147,483,647, so a plain int sum would wrap before being compared.
       g.graph.outputs.push_back(g.op(NnOpKind::concatenation, std::vector<int>(33, in), {1, 1}, a));
       g.graph.tensors[static_cast<size_t>(in)].shape = {1, 1 << 26};
       return g.graph;
     },
     "the joined tensor is too large"},
};

// Every one of the 65,536 halves, from an odd address, against its value
// worked out with ldexp (bits for infinities and NaNs, payload and sign kept).
TEST(NnHalves, EveryHalfConvertsExactly) {
  // The extra leading byte shifts the halves to an odd address, which a conversion that assumes
  // 2-byte alignment would not handle.
  std::vector<uint8_t> bytes(1 + 2 * 65536);
  // Copies the first two bytes of h, which are its low half on a little-endian host.
  for (uint32_t h = 0; h < 65536; ++h) std::memcpy(bytes.data() + 1 + 2 * h, &h, 2);
  std::vector<float> got(65536);
  nnHalvesToFloats(bytes.data() + 1, 65536, got.data());
  int wrong = 0;
  for (uint32_t h = 0; h < 65536; ++h) {
    const uint32_t sign = h >> 15, exponent = (h >> 10) & 31, mantissa = h & 1023;
    uint32_t want;
    if (exponent == 31) {
      // The payload moves up by 13, the difference between 23 and 10 mantissa bits: 0x7e00 becomes
      // 0x7fc00000. Built as bits, since arithmetic need not keep a NaN's payload.
      want = sign << 31 | 0x7f800000u | mantissa << 13;
    } else {
      // Exponent 0 means no implicit leading bit, so 0x0001 is 2^-24. Otherwise 1024 is added:
      // 0x3c00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.
      const double magnitude = exponent == 0
                                   ? std::ldexp(static_cast<double>(mantissa), -24)
                                   : std::ldexp(static_cast<double>(1024 + mantissa), static_cast<int>(exponent) - 25);
      // Negating a zero magnitude gives -0.0, so the sign of 0x8000 is kept. The narrowing to
      // float is exact, as a half has fewer mantissa bits and a smaller range.
      const float value = static_cast<float>(sign ? -magnitude : magnitude);
      std::memcpy(&want, &value, 4);
    }
    uint32_t bits;
    std::memcpy(&bits, &got[h], 4);
    // Compares bits because a NaN never equals itself and 0 equals -0. The count rises on
    // mismatches alone, and the first five are printed so that a broken conversion does not flood
    // the log.
    if (bits != want && ++wrong <= 5)
      ADD_FAILURE() << std::hex << "half 0x" << h << ": 0x" << bits << ", want 0x" << want;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(NnGraphChecks, RefusesBrokenGraphsWithAMessage) {
  for (const BadGraph& bad : kBadGraphs) {
    SCOPED_TRACE(bad.name);
    // Goes through the loader and not checkNnGraph directly, so it shows that a broken graph
    // yields no model and that the message reaches the caller.
    NnLoadResult loaded = loadNnGraph(bad.build(), 1);
    EXPECT_FALSE(loaded.model);
    EXPECT_NE(loaded.error.find(bad.message), std::string::npos) << loaded.error;
  }
}

}  // namespace
}  // namespace zentro
