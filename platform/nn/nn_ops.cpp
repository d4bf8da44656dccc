// The operator table of nn_ops.h and what goes with it: each operator's shape
// rule, the C++ kernels of the operators run between two runtimes, and the
// helpers the rules share. The XNNPACK definitions the table points at are
// in nn_xnnpack.cpp; nothing here calls XNNPACK.

#include "platform/nn/nn_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/nn/nn_xnnpack_defines.h"

namespace zentro {
namespace {

using Shape = std::vector<int>;

// Windows, strides and dilations beyond this are refused (real networks stay
// far below), which keeps every padding computation far from overflow.
constexpr int kMaxWindow = 4096;

// Per operator: its shape rule (shape...), then its C++ kernel (run...) for
// the operators run between runtimes, then its row in kOps below.

// conv2d: input NHWC, filter [O, KH, KW, I]; depthwiseConv2d: filter [1, KH, KW, C*M].
std::optional<Shape> shapeConvolution(NnShapeCheck& c) {
  const NnOpAttributes& a = c.op.attributes;
  if (!c.needInputs(2, 3)) return std::nullopt;
  const NnTensor& x = *c.input(0);
  const NnTensor& w = *c.input(1);
  // The order matters: needRank runs before anything below indexes shape[1] to shape[3], and the
  // first check that fails has already stored the message, so a bare nullopt is enough.
  if (!c.needActivation(x) || !c.needRank(x, 4) || !c.needConstant(w) || !c.needRank(w, 4)) return std::nullopt;
  int outChannels = 0;
  if (c.op.kind == NnOpKind::conv2d) {
    if (w.shape[3] != x.shape[3]) {
      c.fail("filter " + nnShapeText(w.shape) + " does not match input " + nnShapeText(x.shape));
      return std::nullopt;
    }
    // Each row of the filter's first dimension makes one output channel.
    outChannels = w.shape[0];
  } else {
    // The filter's last dimension holds M outputs for each input channel in turn, so it must be a
    // multiple of the input's channels: 32 channels with a last dimension of 64 gives M = 2 and 64
    // output channels.
    if (w.shape[0] != 1 || w.shape[3] % x.shape[3] != 0) {
      c.fail("depthwise filter " + nnShapeText(w.shape) + " does not match input " + nnShapeText(x.shape));
      return std::nullopt;
    }
    outChannels = w.shape[3];
  }
  // The bias is optional, so an absent input 2 passes; a present one needs one value per output
  // channel, not per input channel.
  if (!c.checkBias(2, outChannels)) return std::nullopt;
  // Both filter layouts keep KH at index 1 and KW at index 2, so the same two calls serve conv2d
  // and depthwiseConv2d.
  const auto h = nnWindowOutputSize(x.shape[1], w.shape[1], a.strideH, a.dilationH, a.padding);
  const auto wd = nnWindowOutputSize(x.shape[2], w.shape[2], a.strideW, a.dilationW, a.padding);
  if (!h || !wd) {
    c.fail("filter window does not fit the input, or bad strides or dilation");
    return std::nullopt;
  }
  return Shape{x.shape[0], *h, *wd, outChannels};
}

// Input NHWC, filter [O, KH, KW, I]; the output size is the one declared, and
// must be one whose forward convolution gives back the input size.
std::optional<Shape> shapeTransposeConv2d(NnShapeCheck& c) {
  const NnOpAttributes& a = c.op.attributes;
  if (!c.needInputs(2, 3)) return std::nullopt;
  const NnTensor& x = *c.input(0);
  const NnTensor& w = *c.input(1);
  if (!c.needActivation(x) || !c.needRank(x, 4) || !c.needConstant(w) || !c.needRank(w, 4)) return std::nullopt;
  if (w.shape[3] != x.shape[3]) {
    c.fail("filter " + nnShapeText(w.shape) + " does not match input " + nnShapeText(x.shape));
    return std::nullopt;
  }
  if (!c.checkBias(2, w.shape[0])) return std::nullopt;
  // Dilated transpose convolutions are refused outright, which is why the size check below can
  // pass a dilation of 1.
  if (a.strideH < 1 || a.strideW < 1 || a.dilationH != 1 || a.dilationW != 1) {
    c.fail("bad strides or dilation");
    return std::nullopt;
  }
  // The size has to be declared because the input does not determine it: without padding, a window
  // of 3 and stride 2 take both 7 and 8 down to 3, so an input of 3 could come from either.
  const Shape& out = c.output().shape;
  if (out.size() != 4) {
    c.fail("output should have 4 dimensions");
    return std::nullopt;
  }
  // Dimension 1 is height and 2 is width, in the output, the input and the filter alike.
  for (int d = 1; d <= 2; ++d) {
    const int k = w.shape[static_cast<size_t>(d)];
    const int s = d == 1 ? a.strideH : a.strideW;
    // Runs the forward size rule on the declared output; anything but the input's own size means
    // the two shapes do not belong together.
    const auto back = nnWindowOutputSize(out[static_cast<size_t>(d)], k, s, 1, a.padding);
    if (!back || *back != x.shape[static_cast<size_t>(d)] ||
        static_cast<long>(out[static_cast<size_t>(d)]) > static_cast<long>(x.shape[static_cast<size_t>(d)]) * s + k) {
      c.fail("output " + nnShapeText(out) + " does not match input " + nnShapeText(x.shape));
      return std::nullopt;
    }
  }
  // Only height and width are taken from the declared shape. The batch comes from the input and
  // the channels from the filter.
  return Shape{x.shape[0], out[1], out[2], w.shape[0]};
}

// a, b with numpy broadcasting; at most one of them a constant.
std::optional<Shape> shapeBroadcast(NnShapeCheck& c) {
  if (!c.needInputs(2, 2)) return std::nullopt;
  const Shape& p = c.input(0)->shape;
  const Shape& q = c.input(1)->shape;
  // Either operand may be a constant, so needActivation is not used here; it is only the pair that
  // is refused, since then nothing would be computed from the graph's inputs.
  if (!c.input(0)->data.empty() && !c.input(1)->data.empty()) {
    c.fail("both operands are constants");
    return std::nullopt;
  }
  // On a mismatch the empty optional is itself the return value; fail only adds the message.
  std::optional<Shape> out = nnBroadcastShape(p, q);
  if (!out) c.fail("shapes " + nnShapeText(p) + " and " + nnShapeText(q) + " do not broadcast");
  return out;
}

// x, computed: the output has its shape.
std::optional<Shape> shapeElementwise(NnShapeCheck& c) {
  if (!c.needInputs(1, 1) || !c.needActivation(*c.input(0))) return std::nullopt;
  return c.input(0)->shape;
}

// x NHWC, slopes with one value per channel ([C], [1, 1, C], ...).
std::optional<Shape> shapePrelu(NnShapeCheck& c) {
  if (!c.needInputs(2, 2)) return std::nullopt;
  const NnTensor& x = *c.input(0);
  const NnTensor& slope = *c.input(1);
  if (!c.needActivation(x) || !c.needRank(x, 4) || !c.needConstant(slope)) return std::nullopt;
  // The last dimension and the element count must both equal C, which forces every other dimension
  // to 1. For 8 channels [8] and [1, 1, 8] pass, [8, 1] fails on its last dimension and [2, 8] on
  // its count.
  const bool perChannel = !slope.shape.empty() && slope.shape.back() == x.shape[3] &&
                          nnElementCount(slope.shape) == static_cast<size_t>(x.shape[3]) && slope.shape.size() <= 4;
  if (!perChannel) {
    c.fail("slopes " + nnShapeText(slope.shape) + " are not one per channel of " + nnShapeText(x.shape));
    return std::nullopt;
  }
  return x.shape;
}

// x NHWC; window and strides from the attributes.
std::optional<Shape> shapePool(NnShapeCheck& c) {
  const NnOpAttributes& a = c.op.attributes;
  if (!c.needInputs(1, 1)) return std::nullopt;
  const NnTensor& x = *c.input(0);
  if (!c.needActivation(x) || !c.needRank(x, 4)) return std::nullopt;
  // Pooling has no dilation, hence the fixed 1, and each channel is pooled by itself, so the
  // channel count passes through unchanged.
  const auto h = nnWindowOutputSize(x.shape[1], a.filterH, a.strideH, 1, a.padding);
  const auto w = nnWindowOutputSize(x.shape[2], a.filterW, a.strideW, 1, a.padding);
  if (!h || !w) {
    c.fail("pooling window does not fit the input, or bad strides");
    return std::nullopt;
  }
  return Shape{x.shape[0], *h, *w, x.shape[3]};
}

// x; attributes.axes (distinct, 0 <= axis < rank), attributes.keepDims.
std::optional<Shape> shapeMean(NnShapeCheck& c) {
  const NnOpAttributes& a = c.op.attributes;
  if (!c.needInputs(1, 1) || !c.needActivation(*c.input(0))) return std::nullopt;
  const Shape& x = c.input(0)->shape;
  // One flag per dimension, so that an axis listed twice is caught as well as one out of range.
  std::vector<bool> reduced(x.size(), false);
  for (int axis : a.axes) {
    if (axis < 0 || static_cast<size_t>(axis) >= x.size() || reduced[static_cast<size_t>(axis)]) {
      c.fail("bad reduction axes");
      return std::nullopt;
    }
    reduced[static_cast<size_t>(axis)] = true;
  }
  // With axes {1, 2}, an input [1, 7, 7, 64] gives [1, 1, 1, 64] under keepDims and [1, 64]
  // without. No axes at all leave the shape as it is.
  Shape out;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!reduced[i]) out.push_back(x[i]);
    else if (a.keepDims) out.push_back(1);
  }
  return out;
}

// x; attributes.padBefore / padAfter per dimension, padded with zeros.
std::optional<Shape> shapePad(NnShapeCheck& c) {
  const NnOpAttributes& a = c.op.attributes;
  if (!c.needInputs(1, 1) || !c.needActivation(*c.input(0))) return std::nullopt;
  const Shape& x = c.input(0)->shape;
  // Must come before the loop, which reads both padding lists at every dimension of x.
  if (a.padBefore.size() != x.size() || a.padAfter.size() != x.size()) {
    c.fail("padding needs one entry per dimension");
    return std::nullopt;
  }
  Shape out = x;
  for (size_t i = 0; i < x.size(); ++i) {
    // Each amount is bounded before the int sum below uses it.
    constexpr int kMaxPad = static_cast<int>(kNnMaxTensorElements);
    if (a.padBefore[i] < 0 || a.padAfter[i] < 0 || a.padBefore[i] > kMaxPad || a.padAfter[i] > kMaxPad) {
      c.fail("negative or huge padding");
      return std::nullopt;
    }
    // For example 5 rows with 1 before and 1 after become 7.
    out[i] = x[i] + a.padBefore[i] + a.padAfter[i];
  }
  return out;
}

// x NHWC; the output size is the output tensor's.
std::optional<Shape> shapeResizeBilinear(NnShapeCheck& c) {
  const NnOpAttributes& a = c.op.attributes;
  if (!c.needInputs(1, 1)) return std::nullopt;
  const NnTensor& x = *c.input(0);
  if (!c.needActivation(x) || !c.needRank(x, 4)) return std::nullopt;
  // The two flags choose different mappings from output to input coordinates, so they cannot both
  // hold.
  if (a.alignCorners && a.halfPixelCenters) {
    c.fail("align_corners and half_pixel_centers together");
    return std::nullopt;
  }
  const Shape& out = c.output().shape;
  if (out.size() != 4) {
    c.fail("output should have 4 dimensions");
    return std::nullopt;
  }
  // Only height and width may change; batch and channels are the input's, whatever the output
  // tensor declares.
  return Shape{x.shape[0], out[1], out[2], x.shape[3]};
}

// x; the new shape is the output tensor's, with as many elements.
std::optional<Shape> shapeReshape(NnShapeCheck& c) {
  if (!c.needInputs(1, 1) || !c.needActivation(*c.input(0))) return std::nullopt;
  const Shape& out = c.output().shape;
  // Only the element counts have to agree: [1, 7, 7, 64] may become [1, 3136], as both hold 3136
  // values.
  if (nnElementCount(out) != nnElementCount(c.input(0)->shape)) {
    c.fail("cannot reshape " + nnShapeText(c.input(0)->shape) + " to " + nnShapeText(out));
    return std::nullopt;
  }
  return out;
}

// x0, x1, ... joined along attributes.axis (0 <= axis < rank).
std::optional<Shape> shapeConcatenation(NnShapeCheck& c) {
  const NnOpAttributes& a = c.op.attributes;
  if (!c.needInputs(1, 64)) return std::nullopt;
  // Starts as the first part's shape and grows along the axis with each further part; the other
  // dimensions stay those of the first part and are what the rest are compared with.
  Shape out = c.input(0)->shape;
  if (a.axis < 0 || static_cast<size_t>(a.axis) >= out.size()) {
    c.fail("bad concatenation axis");
    return std::nullopt;
  }
  for (size_t i = 1; i < c.op.inputs.size(); ++i) {
    const Shape& s = c.input(i)->shape;
    bool same = s.size() == out.size();
    // Ranks are compared first, and the loop stops at the first difference, so s[d] and out[d] are
    // never read past either shape.
    for (size_t d = 0; same && d < s.size(); ++d) same = d == static_cast<size_t>(a.axis) || s[d] == out[d];
    if (!same) {
      c.fail("cannot concatenate " + nnShapeText(c.input(0)->shape) + " and " + nnShapeText(s));
      return std::nullopt;
    }
    // Checked on the widened sum before the int addition below, so the running total stays within
    // the limit after every part.
    if (static_cast<long>(out[static_cast<size_t>(a.axis)]) + s[static_cast<size_t>(a.axis)] >
        static_cast<long>(kNnMaxTensorElements)) {
      c.fail("the joined tensor is too large");
      return std::nullopt;
    }
    out[static_cast<size_t>(a.axis)] += s[static_cast<size_t>(a.axis)];
  }
  return out;
}

// This XNNPACK has no concatenation node: the parts are copied in turn.
void runConcatenation(const NnKernelCall& call) {
  const Shape& outShape = call.graph.tensors[static_cast<size_t>(call.op.outputs[0])].shape;
  const int axis = call.op.attributes.axis;
  // Number of blocks before the axis. Joining [1, 2, 2, 3] and [1, 2, 2, 5] along axis 3 gives
  // outer = 4, and each round writes 3 floats of the first part, then 5 of the second. Along axis
  // 0 outer is 1 and each part is copied whole.
  size_t outer = 1;
  for (int d = 0; d < axis; ++d) outer *= static_cast<size_t>(outShape[static_cast<size_t>(d)]);
  float* dst = call.output;
  for (size_t o = 0; o < outer; ++o) {
    for (size_t k = 0; k < call.inputs.size(); ++k) {
      // What this part contributes to one block: its axis length times all dimensions after the
      // axis.
      const size_t inner = nnElementCount(call.graph.tensors[static_cast<size_t>(call.op.inputs[k])].shape) / outer;
      std::memcpy(dst, call.inputs[k] + o * inner, inner * sizeof(float));
      // dst only moves forward and is never recomputed, so the output is filled without gaps as
      // long as its axis length is the sum of the parts', as shapeConcatenation requires.
      dst += inner;
    }
  }
}

// x, computed; the window [begin, begin + output shape) must lie inside it.
std::optional<Shape> shapeSlice(NnShapeCheck& c) {
  if (!c.needInputs(1, 1) || !c.needActivation(*c.input(0))) return std::nullopt;
  const Shape& in = c.input(0)->shape;
  const Shape& out = c.output().shape;
  const std::vector<int>& begin = c.op.attributes.begin;
  if (begin.size() != in.size() || out.size() != in.size()) {
    c.fail("slice begin or size does not match the input's rank");
    return std::nullopt;
  }
  // The test subtracts instead of adding begin and size, so a huge begin cannot overflow. A window
  // larger than the input makes the difference negative, which no begin of 0 or more can satisfy.
  for (size_t d = 0; d < in.size(); ++d)
    if (begin[d] < 0 || begin[d] > in[d] - out[d]) {
      c.fail("slice of " + nnShapeText(out) + " at the given begin lies outside " + nnShapeText(in));
      return std::nullopt;
    }
  return out;
}

// This XNNPACK has no slice node: the window is copied in runs, a run being
// the innermost dimensions taken whole plus the one partly taken. No
// allocation (ranks are at most 6).
void runSlice(const NnKernelCall& call) {
  const Shape& in = call.graph.tensors[static_cast<size_t>(call.op.inputs[0])].shape;
  const Shape& out = call.graph.tensors[static_cast<size_t>(call.op.outputs[0])].shape;
  const std::vector<int>& begin = call.op.attributes.begin;
  const size_t rank = in.size();
  size_t strides[6];
  strides[rank - 1] = 1;
  // Row-major distances in elements, not bytes: an input [1, 8, 8, 4] has strides 256, 32, 4, 1.
  for (size_t d = rank - 1; d-- > 0;) strides[d] = strides[d + 1] * static_cast<size_t>(in[d + 1]);
  // Moves down past the trailing dimensions taken whole. It ends one above the last partly taken
  // dimension, or at 0 when the window is the entire input.
  size_t inner = rank;
  while (inner > 0 && out[inner - 1] == in[inner - 1]) --inner;
  size_t run = 0, runOffset = 0;
  // Taking [1, 3, 5, 4] at begin [0, 2, 1, 0] from [1, 8, 8, 4]: only the last dimension is whole,
  // so inner becomes 2, run is 4 * 5 = 20 floats and runOffset is 1 * 4 = 4.
  if (inner > 0) {
    --inner;
    run = strides[inner] * static_cast<size_t>(out[inner]);
    // The dimensions after inner add no offset: they are taken whole, so shapeSlice has allowed
    // them no begin but 0.
    runOffset = static_cast<size_t>(begin[inner]) * strides[inner];
  } else {
    // Nothing is cut, so one copy moves the entire input; inner is 0, which leaves runs at 1 and
    // the offset at 0.
    run = strides[0] * static_cast<size_t>(in[0]);
  }
  // One run for every combination of the dimensions outside the run, 1 * 3 = 3 in the example
  // above.
  size_t runs = 1;
  for (size_t d = 0; d < inner; ++d) runs *= static_cast<size_t>(out[d]);
  for (size_t r = 0; r < runs; ++r) {
    // Reads r as a number whose digits are the outer output indices, the last one turning fastest,
    // so runs land in the output in row-major order. In the example the three runs start at input
    // elements 68, 100 and 132.
    size_t rest = r, offset = runOffset;
    for (size_t d = inner; d-- > 0;) {
      offset += (static_cast<size_t>(begin[d]) + rest % static_cast<size_t>(out[d])) * strides[d];
      rest /= static_cast<size_t>(out[d]);
    }
    std::memcpy(call.output + r * run, call.inputs[0] + offset, run * sizeof(float));
  }
}

// The rule of kUnknownOp: it lets callers use any row's shape function without a null check and
// still end in an error.
std::optional<Shape> shapeUnknown(NnShapeCheck& c) {
  c.fail("unknown operator");
  return std::nullopt;
}

// In NnOpKind order.
constexpr NnOpInfo kOps[] = {
    {NnOpKind::conv2d, "conv2d", shapeConvolution, xnnDefineConv2d},
    {NnOpKind::depthwiseConv2d, "depthwiseConv2d", shapeConvolution, xnnDefineDepthwiseConv2d},
    {NnOpKind::transposeConv2d, "transposeConv2d", shapeTransposeConv2d, xnnDefineTransposeConv2d},
    {NnOpKind::add, "add", shapeBroadcast, xnnDefineAdd},
    {NnOpKind::mul, "mul", shapeBroadcast, xnnDefineMul},
    {NnOpKind::relu, "relu", shapeElementwise, xnnDefineRelu},
    {NnOpKind::relu6, "relu6", shapeElementwise, xnnDefineRelu6},
    {NnOpKind::hardSwish, "hardSwish", shapeElementwise, xnnDefineHardSwish},
    {NnOpKind::sigmoid, "sigmoid", shapeElementwise, xnnDefineSigmoid},
    {NnOpKind::prelu, "prelu", shapePrelu, xnnDefinePrelu},
    {NnOpKind::maxPool2d, "maxPool2d", shapePool, xnnDefineMaxPool2d},
    {NnOpKind::averagePool2d, "averagePool2d", shapePool, xnnDefineAveragePool2d},
    {NnOpKind::mean, "mean", shapeMean, xnnDefineMean},
    {NnOpKind::pad, "pad", shapePad, xnnDefinePad},
    {NnOpKind::resizeBilinear, "resizeBilinear", shapeResizeBilinear, xnnDefineResizeBilinear},
    {NnOpKind::reshape, "reshape", shapeReshape, xnnDefineReshape},
    {NnOpKind::concatenation, "concatenation", shapeConcatenation, nullptr, runConcatenation},
    {NnOpKind::subtract, "subtract", shapeBroadcast, xnnDefineSubtract},
    {NnOpKind::minimum, "minimum", shapeBroadcast, xnnDefineMinimum},
    {NnOpKind::maximum, "maximum", shapeBroadcast, xnnDefineMaximum},
    {NnOpKind::tanh, "tanh", shapeElementwise, xnnDefineTanh},
    {NnOpKind::slice, "slice", shapeSlice, nullptr, runSlice},
};

// A row fails if its position differs from its kind's value, or if it has both a definition and a
// kernel, or neither.
constexpr bool tableInKindOrder() {
  for (size_t i = 0; i < std::size(kOps); ++i)
    if (static_cast<size_t>(kOps[i].kind) != i || (kOps[i].define == nullptr) == (kOps[i].kernel == nullptr))
      return false;
  return true;
}
// nnOpInfo indexes the table by the kind's value, so a row put in the wrong place would hand
// operators each other's rules; this stops the build instead.
static_assert(tableInKindOrder(), "kOps must list every NnOpKind once, in order, with a definition or a kernel");

// The relu here only fills the field. The row stays outside kOps, where its kind would break the
// order check, and its shape rule always fails.
constexpr NnOpInfo kUnknownOp = {NnOpKind::relu, "unknown", shapeUnknown};

}  // namespace

std::optional<int> nnWindowOutputSize(int size, int window, int stride, int dilation, NnPadding padding) {
  // With all three capped at 4096, the dilated window below is at most 4095 * 4096 + 1 = 16773121.
  if (window < 1 || stride < 1 || dilation < 1 || window > kMaxWindow || stride > kMaxWindow || dilation > kMaxWindow)
    return std::nullopt;
  // Same padding gives size / stride rounded up, whatever the window: size 7 with stride 2 gives
  // 4. A window larger than the input is accepted here.
  if (padding == NnPadding::same) return static_cast<int>((static_cast<long>(size) + stride - 1) / stride);
  // The span a dilated window covers: 3 taps at dilation 2 reach over 5 elements.
  const long effective = static_cast<long>(window - 1) * dilation + 1;
  // Needed because the division below rounds toward zero: size 4, span 5 and stride 2 would come
  // out as 1 position instead of none.
  if (effective > size) return std::nullopt;
  // One position at the start plus one for each full stride left over: size 7, span 5, stride 2
  // gives 2.
  return static_cast<int>((size - effective) / stride + 1);
}

std::optional<std::vector<int>> nnBroadcastShape(const std::vector<int>& p, const std::vector<int>& q) {
  Shape out(std::max(p.size(), q.size()), 1);
  // i counts from the last dimension, since shapes align at the right and the shorter one is
  // filled with 1s in front: [4, 1] and [3] give [4, 3].
  for (size_t i = 0; i < out.size(); ++i) {
    const int dp = i < p.size() ? p[p.size() - 1 - i] : 1;
    const int dq = i < q.size() ? q[q.size() - 1 - i] : 1;
    // Different sizes are allowed only where one of them is 1; the maximum below then picks the
    // other one.
    if (dp != dq && dp != 1 && dq != 1) return std::nullopt;
    out[out.size() - 1 - i] = std::max(dp, dq);
  }
  return out;
}

bool NnShapeCheck::fail(const std::string& message) {
  // The first message wins, so a later, more general failure does not hide the cause. The constant
  // false lets the need... checks return fail(...) directly.
  if (error.empty()) error = message;
  return false;
}

const NnTensor* NnShapeCheck::input(size_t i) const {
  // An optional input can be left out in two ways, by a shorter list or by a negative index; both
  // give null here.
  if (i >= op.inputs.size() || op.inputs[i] < 0) return nullptr;
  return &graph.tensors[static_cast<size_t>(op.inputs[i])];
}

bool NnShapeCheck::needInputs(size_t minCount, size_t maxCount) {
  if (op.inputs.size() < minCount || op.inputs.size() > maxCount)
    return fail("expects " + std::to_string(minCount) + (maxCount > minCount ? " to " + std::to_string(maxCount) : "") +
                " inputs, has " + std::to_string(op.inputs.size()));
  // Only the first minCount inputs must be present. Those after them may still be null, as an
  // absent bias is.
  for (size_t i = 0; i < minCount; ++i)
    if (!input(i)) return fail("input " + std::to_string(i) + " is missing");
  return true;
}

bool NnShapeCheck::needRank(const NnTensor& t, size_t rank) {
  if (t.shape.size() != rank)
    return fail("tensor '" + t.name + "' should have " + std::to_string(rank) + " dimensions, has " +
                nnShapeText(t.shape));
  return true;
}

bool NnShapeCheck::needConstant(const NnTensor& t) {
  // A constant is recognized by having data; needActivation is the exact opposite test, so a
  // tensor passes one of the two.
  if (t.data.empty()) return fail("tensor '" + t.name + "' must be a constant");
  return true;
}

bool NnShapeCheck::needActivation(const NnTensor& t) {
  if (!t.data.empty()) return fail("tensor '" + t.name + "' must not be a constant");
  return true;
}

bool NnShapeCheck::checkBias(size_t index, int channels) {
  const NnTensor* bias = input(index);
  // No bias is valid, so callers need not test for one first.
  if (!bias) return true;
  if (!needConstant(*bias)) return false;
  // The whole shape is compared, not the count: [1, 16] is refused for 16 channels.
  if (bias->shape != Shape{channels})
    return fail("bias '" + bias->name + "' should be [" + std::to_string(channels) + "]");
  return true;
}

std::optional<Shape> nnOutputShape(const NnGraph& graph, const NnOp& op, std::string& error) {
  NnShapeCheck check{graph, op, {}};
  std::optional<Shape> shape = nnOpInfo(op.kind).shape(check);
  // error is written only on failure and otherwise keeps what the caller had in it. The fallback
  // text covers a rule that gives up without calling fail.
  if (!shape) error = check.error.empty() ? "unknown operator" : check.error;
  return shape;
}

std::pair<float, float> nnActivationRange(NnActivation activation) {
  switch (activation) {
    // Leaves the switch for the unbounded range at the end, which also serves any value not
    // listed.
    case NnActivation::none: break;
    case NnActivation::relu: return {0.0f, INFINITY};
    case NnActivation::reluMinus1To1: return {-1.0f, 1.0f};
    case NnActivation::relu6: return {0.0f, 6.0f};
  }
  return {-INFINITY, INFINITY};
}

const NnOpInfo& nnOpInfo(NnOpKind kind) {
  // A negative value would turn into a very large one here, so the single comparison below keeps
  // both ends of the table; anything outside gets kUnknownOp.
  const size_t i = static_cast<size_t>(kind);
  return i < std::size(kOps) ? kOps[i] : kUnknownOp;
}

}  // namespace zentro
