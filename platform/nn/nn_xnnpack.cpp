// The XNNPACK side of the engine: each operator's definition as subgraph
// nodes, and the runtimes of a plan (nn_plan.h) built over the model's arena.
// Every XNNPACK subgraph of the project is defined in this file.

#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/nn/nn_ops.h"
#include "platform/nn/nn_xnnpack.h"
#include "platform/nn/nn_xnnpack_defines.h"

namespace zentro {

// Defines the values and nodes of one stage.
struct NnXnnBuilder {
  // Held by reference: value() hands XNNPACK pointers into the graph's tensor data, so the graph
  // must stay in place while the builder works.
  const NnGraph& graph;
  const NnPlan& plan;
  // Compared with plan.opStage in value() to tell whether a buffered tensor is written or only
  // read here.
  int stage = 0;
  // A deque's push_back leaves existing elements where they are, so pointers handed out by
  // constant() stay valid as more are added.
  std::deque<std::vector<float>>& extraConstants;  // outlives the runtime
  // Borrowed handle, null until buildRuntime() has created the subgraph; no value or node may be
  // defined before that.
  xnn_subgraph_t subgraph = nullptr;
  std::map<int, uint32_t> ids;          // tensor -> value id
  // Must be complete before the first call of value(): the ids run from 0 without gaps, and their
  // count is an argument to the subgraph's creation.
  std::map<int, uint32_t> externalIds;  // tensor -> reserved external id
  // Keeps the first failure. Value definitions return only an id, so the node definitions look
  // here to learn that one failed.
  std::string error;

  // No bounds check: t must be a real tensor index, not the negative mark of an absent input.
  const NnTensor& tensor(int t) const { return graph.tensors[static_cast<size_t>(t)]; }

  std::vector<size_t> dims(const std::vector<int>& shape) const { return {shape.begin(), shape.end()}; }

  // With data the value is a constant, which XNNPACK references without copying, so the memory
  // must outlive its use. With null data it is filled at run time. XNN_INVALID_VALUE_ID as
  // externalId lets XNNPACK choose an internal id.
  uint32_t defineValue(const std::vector<size_t>& d, const void* data, uint32_t externalId, uint32_t flags) {
    uint32_t id = XNN_INVALID_VALUE_ID;
    const xnn_status status =
        xnn_define_tensor_value(subgraph, xnn_datatype_fp32, d.size(), d.data(), data, externalId, flags, &id);
    if (status != xnn_status_success) {
      if (error.empty()) error = "XNNPACK rejected a tensor (status " + std::to_string(static_cast<int>(status)) + ")";
      return XNN_INVALID_VALUE_ID;
    }
    return id;
  }

  // The value of a graph tensor in this runtime, defined on first use.
  uint32_t value(int t) {
    // A negative index means an optional input was left out; this is not recorded as an error.
    if (t < 0) return XNN_INVALID_VALUE_ID;
    if (auto it = ids.find(t); it != ids.end()) return it->second;
    const NnTensor& nt = tensor(t);
    uint32_t id;
    // A tensor counts as constant only while its data is present. Once releasePackedConstants()
    // has emptied it, it would fall through to the cases below, which is why only constants with a
    // single reader are released.
    if (!nt.data.empty()) {
      id = defineValue(dims(nt.shape), nt.data.data(), XNN_INVALID_VALUE_ID, 0);
    } else if (auto ext = externalIds.find(t); ext != externalIds.end()) {
      // A buffered tensor is an output only if its producer belongs to this stage and has an
      // XNNPACK definition. A tensor without a producer (p < 0), or one made by another stage or
      // by an operator without a definition, arrives as an input.
      const int p = plan.producer[static_cast<size_t>(t)];
      const bool producedHere = p >= 0 && plan.opStage[static_cast<size_t>(p)] == stage &&
                                nnOpInfo(graph.ops[static_cast<size_t>(p)].kind).define != nullptr;
      id = defineValue(dims(nt.shape), nullptr, ext->second,
                       producedHere ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT : XNN_VALUE_FLAG_EXTERNAL_INPUT);
    } else {
      // Neither constant nor buffered: the tensor lives only inside this subgraph and XNNPACK
      // manages its storage.
      id = defineValue(dims(nt.shape), nullptr, XNN_INVALID_VALUE_ID, 0);
    }
    // Cached even when the definition failed, so later uses get the invalid id while error keeps
    // the cause.
    ids[t] = id;
    return id;
  }

  // Takes the values by value and moves them into extraConstants before taking the pointer, so
  // XNNPACK refers to the stored copy and not to the caller's temporary.
  uint32_t constant(std::vector<float> values, std::vector<size_t> d) {
    extraConstants.push_back(std::move(values));
    return defineValue(d, extraConstants.back().data(), XNN_INVALID_VALUE_ID, 0);
  }

  // The operator's bias, or zeros when it has none.
  uint32_t biasOrZeros(const NnOp& op, size_t index, int channels) {
    // The bias can be missing in two ways: the input list is too short, or its entry is negative.
    if (index < op.inputs.size() && op.inputs[index] >= 0) return value(op.inputs[index]);
    return constant(std::vector<float>(static_cast<size_t>(channels), 0.0f), {static_cast<size_t>(channels)});
  }

  // Records a node definition's status; false when XNNPACK refused it.
  bool check(xnn_status status) {
    // An earlier error wins even if the node itself was accepted. This catches filter, bias or
    // second operand values that failed after the caller's own test, and keeps their more precise
    // message.
    if (!error.empty()) return false;
    if (status != xnn_status_success) {
      error = "XNNPACK rejected the node (status " + std::to_string(static_cast<int>(status)) + ")";
      return false;
    }
    return true;
  }

  bool defineNode(const NnOp& op);
};

namespace {

using Shape = std::vector<int>;

// The common prologue of every definition: input, output and clamp.
struct NodeArgs {
  // Value ids in the current subgraph; either may be XNN_INVALID_VALUE_ID after a failure, so
  // callers test b.error before using them.
  uint32_t in, out;
  float outMin, outMax;
  // References into graph.tensors, valid only while that vector is not resized.
  const Shape& inShape;
  const Shape& outShape;
  // With the flag set XNNPACK derives the padding from the input size itself, which is why the
  // callers pass zeros as explicit padding.
  uint32_t samePadding;
};

// Defines the first input and first output as a side effect, so both must exist in the operator.
// Failure shows only in b.error.
NodeArgs nodeArgs(NnXnnBuilder& b, const NnOp& op) {
  const auto [outMin, outMax] = nnActivationRange(op.attributes.activation);
  return {b.value(op.inputs[0]),
          b.value(op.outputs[0]),
          outMin,
          outMax,
          b.tensor(op.inputs[0]).shape,
          b.tensor(op.outputs[0]).shape,
          op.attributes.padding == NnPadding::same ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0u};
}

}  // namespace

// ---- Definitions, in the operator table's order ---------------------------

bool xnnDefineConv2d(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const Shape& w = b.tensor(op.inputs[1]).shape;  // [O, KH, KW, I]
  const uint32_t filter = b.value(op.inputs[1]);
  // One bias per output channel, which is the first dimension of this filter layout.
  const uint32_t bias = b.biasOrZeros(op, 2, w[0]);
  // One group: a [16, 3, 3, 8] filter gives a 3x3 kernel with 8 input and 16 output channels.
  return b.check(xnn_define_convolution_2d(
      b.subgraph, 0, 0, 0, 0, static_cast<uint32_t>(w[1]), static_cast<uint32_t>(w[2]),
      static_cast<uint32_t>(a.strideH), static_cast<uint32_t>(a.strideW), static_cast<uint32_t>(a.dilationH),
      static_cast<uint32_t>(a.dilationW), 1, static_cast<size_t>(w[3]), static_cast<size_t>(w[0]), n.outMin, n.outMax,
      n.in, filter, bias, n.out, n.samePadding));
}

bool xnnDefineDepthwiseConv2d(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const Shape& w = b.tensor(op.inputs[1]).shape;  // [1, KH, KW, C * M]
  const uint32_t filter = b.value(op.inputs[1]);
  // Depthwise filters keep their output channels in the last dimension, so the bias length comes
  // from w[3], not w[0].
  const uint32_t bias = b.biasOrZeros(op, 2, w[3]);
  // The depth multiplier is filter channels over input channels: 32 over 16 gives 2. The division
  // is integral, so the filter count must be a multiple of the input channels.
  return b.check(xnn_define_depthwise_convolution_2d(
      b.subgraph, 0, 0, 0, 0, static_cast<uint32_t>(w[1]), static_cast<uint32_t>(w[2]),
      static_cast<uint32_t>(a.strideH), static_cast<uint32_t>(a.strideW), static_cast<uint32_t>(a.dilationH),
      static_cast<uint32_t>(a.dilationW), static_cast<uint32_t>(w[3] / n.inShape[3]), static_cast<size_t>(n.inShape[3]),
      n.outMin, n.outMax, n.in, filter, bias, n.out, n.samePadding));
}

bool xnnDefineTransposeConv2d(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  // Padding as TensorFlow computes it for the forward convolution from this
  // output size back to the input size; the rest is adjustment.
  const Shape& w = b.tensor(op.inputs[1]).shape;  // [O, KH, KW, I]
  // Index 0 is height, index 1 is width.
  uint32_t padBefore[2], padAfter[2], adjustment[2];
  for (int d = 0; d < 2; ++d) {
    const int inSize = n.inShape[static_cast<size_t>(1 + d)], outSize = n.outShape[static_cast<size_t>(1 + d)],
              k = w[static_cast<size_t>(1 + d)];
    const int s = d == 0 ? a.strideH : a.strideW;
    // With input 4, stride 2 and kernel 3, full is 3 * 2 + 3 = 9. For an output of 8, total is 1,
    // split into 0 before and 1 after, and the adjustment is 8 - (9 - 1) = 0.
    const int full = (inSize - 1) * s + k;  // output size without padding or adjustment
    // Clamped at zero for kernels smaller than the stride: input 4, stride 2, kernel 1 gives full
    // 7, so an output of 8 needs no padding and an adjustment of 1.
    const int total = a.padding == NnPadding::same ? std::max(full - outSize, 0) : 0;
    padBefore[d] = static_cast<uint32_t>(total / 2);
    // The odd cell goes after, as in TensorFlow's same padding.
    padAfter[d] = static_cast<uint32_t>(total - total / 2);
    adjustment[d] = static_cast<uint32_t>(outSize - (full - total));
  }
  const uint32_t filter = b.value(op.inputs[1]);
  const uint32_t bias = b.biasOrZeros(op, 2, w[0]);
  // XNNPACK takes padding as top, right, bottom, left, hence the interleaved indices. The padding
  // is explicit here, so the same-padding flag is not passed.
  return b.check(xnn_define_deconvolution_2d(
      b.subgraph, padBefore[0], padAfter[1], padAfter[0], padBefore[1], adjustment[0], adjustment[1],
      static_cast<uint32_t>(w[1]), static_cast<uint32_t>(w[2]), static_cast<uint32_t>(a.strideH),
      static_cast<uint32_t>(a.strideW), 1, 1, 1, static_cast<size_t>(w[3]), static_cast<size_t>(w[0]), n.outMin,
      n.outMax, n.in, filter, bias, n.out, 0));
}

bool xnnDefineAdd(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const uint32_t other = b.value(op.inputs[1]);
  // The fused activation is applied by the node's own output range, so no separate clamp node is
  // needed.
  return b.check(xnn_define_add2(b.subgraph, n.outMin, n.outMax, n.in, other, n.out, 0));
}

bool xnnDefineMul(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const uint32_t other = b.value(op.inputs[1]);
  return b.check(xnn_define_multiply2(b.subgraph, n.outMin, n.outMax, n.in, other, n.out, 0));
}

// a - b in operand order: either may be the constant.
bool xnnDefineSubtract(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const uint32_t other = b.value(op.inputs[1]);
  return b.check(xnn_define_subtract(b.subgraph, n.outMin, n.outMax, n.in, other, n.out, 0));
}

bool xnnDefineMinimum(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const uint32_t other = b.value(op.inputs[1]);
  return b.check(xnn_define_minimum2(b.subgraph, n.in, other, n.out, 0));
}

bool xnnDefineMaximum(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const uint32_t other = b.value(op.inputs[1]);
  return b.check(xnn_define_maximum2(b.subgraph, n.in, other, n.out, 0));
}

bool xnnDefineRelu(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  // The error test comes first so that a node with an invalid value id is never submitted.
  return b.error.empty() && b.check(xnn_define_clamp(b.subgraph, 0.0f, INFINITY, n.in, n.out, 0));
}

bool xnnDefineRelu6(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  return b.error.empty() && b.check(xnn_define_clamp(b.subgraph, 0.0f, 6.0f, n.in, n.out, 0));
}

bool xnnDefineHardSwish(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  return b.error.empty() && b.check(xnn_define_hardswish(b.subgraph, n.in, n.out, 0));
}

// No tanh node in this XNNPACK: tanh(x) = 2 sigmoid(2x) - 1, four
// element-wise nodes in the same runtime (no cut between runtimes).
bool xnnDefineTanh(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const std::vector<size_t> d = b.dims(n.outShape);
  // One-element constants, which XNNPACK broadcasts over the whole input. For x = 0.5: doubled is
  // 1, squashed 0.7311, stretched 1.4621, and adding -1 gives 0.4621.
  const uint32_t two = b.constant({2.0f}, {1});
  const uint32_t minusOne = b.constant({-1.0f}, {1});
  // The three intermediates are internal values with the output's shape; they need no place in the
  // arena.
  const uint32_t doubled = b.defineValue(d, nullptr, XNN_INVALID_VALUE_ID, 0);
  const uint32_t squashed = b.defineValue(d, nullptr, XNN_INVALID_VALUE_ID, 0);
  const uint32_t stretched = b.defineValue(d, nullptr, XNN_INVALID_VALUE_ID, 0);
  // Only the last node carries the activation range; clamping an intermediate would change the
  // result.
  return b.error.empty() && b.check(xnn_define_multiply2(b.subgraph, -INFINITY, INFINITY, n.in, two, doubled, 0)) &&
         b.check(xnn_define_sigmoid(b.subgraph, doubled, squashed, 0)) &&
         b.check(xnn_define_multiply2(b.subgraph, -INFINITY, INFINITY, squashed, two, stretched, 0)) &&
         b.check(xnn_define_add2(b.subgraph, n.outMin, n.outMax, stretched, minusOne, n.out, 0));
}

bool xnnDefineSigmoid(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  return b.error.empty() && b.check(xnn_define_sigmoid(b.subgraph, n.in, n.out, 0));
}

bool xnnDefinePrelu(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  // XNNPACK wants the slopes as [C]; the graph may store [1, 1, C].
  const NnTensor& slopes = b.tensor(op.inputs[1]);
  // Bypasses value() because the shape differs from the graph's. The slopes must be a constant
  // tensor, since their count is taken from its data, and that data must stay alive: XNNPACK is
  // given a pointer to it.
  const uint32_t slope = b.defineValue({slopes.data.size()}, slopes.data.data(), XNN_INVALID_VALUE_ID, 0);
  return b.check(xnn_define_prelu(b.subgraph, n.in, slope, n.out, 0));
}

bool xnnDefineMaxPool2d(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  // A 1x1 window at stride 1 returns each cell unchanged, so only the clamp remains. XNNPACK
  // refuses pooling over a single element.
  if (a.filterH == 1 && a.filterW == 1 && a.strideH == 1 && a.strideW == 1)
    return b.check(xnn_define_clamp(b.subgraph, n.outMin, n.outMax, n.in, n.out, 0));
  return b.check(xnn_define_max_pooling_2d(b.subgraph, 0, 0, 0, 0, static_cast<uint32_t>(a.filterH),
                                           static_cast<uint32_t>(a.filterW), static_cast<uint32_t>(a.strideH),
                                           static_cast<uint32_t>(a.strideW), 1, 1, n.outMin, n.outMax, n.in, n.out,
                                           n.samePadding));
}

// Padded cells are left out of the average (TensorFlow's rule).
bool xnnDefineAveragePool2d(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  // A window over the whole map is a global average (padding excluded).
  if (n.outShape[1] == 1 && n.outShape[2] == 1 && a.filterH >= n.inShape[1] && a.filterW >= n.inShape[2])
    return b.check(xnn_define_global_average_pooling_2d(b.subgraph, n.outMin, n.outMax, n.in, n.out, 0));
  // Reached when the output has more than one cell or the window does not cover the map. The
  // explicit padding is zero; same padding comes from the flag.
  return b.check(xnn_define_average_pooling_2d(b.subgraph, 0, 0, 0, 0, static_cast<uint32_t>(a.filterH),
                                               static_cast<uint32_t>(a.filterW), static_cast<uint32_t>(a.strideH),
                                               static_cast<uint32_t>(a.strideW), n.outMin, n.outMax, n.in, n.out,
                                               n.samePadding));
}

bool xnnDefineMean(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  // Sorted in a copy so that {2, 1} is accepted like {1, 2}; the comparison below is exact, so a
  // repeated axis is refused.
  std::vector<int> axes = a.axes;
  std::sort(axes.begin(), axes.end());
  if (n.inShape.size() != 4 || axes != std::vector<int>{1, 2}) {
    b.error = "mean over axes other than height and width is not supported";
    return false;
  }
  if (a.keepDims) return b.check(xnn_define_global_average_pooling_2d(b.subgraph, -INFINITY, INFINITY, n.in, n.out, 0));
  // Global pooling yields four dimensions, so without keepDims a reshape follows: [1, 7, 7, 1280]
  // is pooled to [1, 1, 1, 1280] and then reshaped to [1, 1280].
  const std::vector<size_t> pooledDims = {static_cast<size_t>(n.inShape[0]), 1, 1, static_cast<size_t>(n.inShape[3])};
  const uint32_t pooled = b.defineValue(pooledDims, nullptr, XNN_INVALID_VALUE_ID, 0);
  xnn_status status = xnn_define_global_average_pooling_2d(b.subgraph, -INFINITY, INFINITY, n.in, pooled, 0);
  // The reshape is added only if the pooling was accepted, so status holds the first failure.
  if (status == xnn_status_success) {
    const std::vector<size_t> d = b.dims(n.outShape);
    status = xnn_define_static_reshape(b.subgraph, d.size(), d.data(), pooled, n.out, 0);
  }
  return b.check(status);
}

bool xnnDefinePad(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  // Converted to size_t for XNNPACK, which receives bare pointers and reads one entry per input
  // dimension; both lists must therefore be as long as the input's rank.
  const std::vector<size_t> before(a.padBefore.begin(), a.padBefore.end());
  const std::vector<size_t> after(a.padAfter.begin(), a.padAfter.end());
  return b.check(xnn_define_static_constant_pad(b.subgraph, before.data(), after.data(), 0.0f, n.in, n.out, 0));
}

bool xnnDefineResizeBilinear(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  // alignCorners wins if both attributes are set. Enlarging 4 cells to 8, output cell 1 samples
  // position 3/7 with aligned corners, 0.25 with half-pixel centers and 0.5 in legacy mode.
  const uint32_t flags = a.alignCorners       ? XNN_FLAG_ALIGN_CORNERS
                         : a.halfPixelCenters ? 0
                                              : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
  return b.check(xnn_define_static_resize_bilinear_2d(b.subgraph, static_cast<size_t>(n.outShape[1]),
                                                      static_cast<size_t>(n.outShape[2]), n.in, n.out, flags));
}

bool xnnDefineReshape(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  // The target comes from the output tensor's recorded shape, not from an operator attribute.
  const std::vector<size_t> d = b.dims(n.outShape);
  return b.check(xnn_define_static_reshape(b.subgraph, d.size(), d.data(), n.in, n.out, 0));
}

bool NnXnnBuilder::defineNode(const NnOp& op) {
  const NnOpInfo& info = nnOpInfo(op.kind);
  // An operator without a definition cannot be part of a runtime step; value() uses the same test
  // to treat its output as an external input.
  if (!info.define) {
    error = "internal: " + std::string(info.name) + " inside a runtime";
    return false;
  }
  return info.define(*this, op);
}

// ---- Runtimes ----------------------------------------------------------------

namespace {

// Convolutions pack their filters and biases into buffers of their own when
// the runtime is created; constants read by nothing else are dropped as soon
// as the runtime of their stage exists (most of a large network's weights:
// 15 MB for the matting network, so loading does not hold them twice).
// Constants of other nodes stay: XNNPACK reads them where they are.
std::vector<bool> packedOnlyConstants(const NnGraph& g) {
  // Starts at true and is cleared by any read that is not a filter or bias. Computed tensors drop
  // out at the end through their empty data, unread ones through the reader count.
  std::vector<bool> packedOnly(g.tensors.size(), true);
  std::vector<int> readers(g.tensors.size(), 0);
  for (const NnOp& op : g.ops) {
    const bool packs = op.kind == NnOpKind::conv2d || op.kind == NnOpKind::depthwiseConv2d ||
                       op.kind == NnOpKind::transposeConv2d;
    for (size_t k = 0; k < op.inputs.size(); ++k) {
      if (op.inputs[k] < 0) continue;
      // Counts uses, not operators: a tensor that appears twice in one operator has two readers
      // and is kept.
      ++readers[static_cast<size_t>(op.inputs[k])];
      // Input 0 of a convolution is the map it runs over, which is read at run time and not
      // packed.
      if (!packs || k == 0) packedOnly[static_cast<size_t>(op.inputs[k])] = false;
    }
  }
  // One reader only: a constant shared by two stages is still needed by the later one.
  for (size_t t = 0; t < g.tensors.size(); ++t)
    packedOnly[t] = packedOnly[t] && readers[t] == 1 && !g.tensors[t].data.empty();
  return packedOnly;
}

// Call only after the step's runtime exists, since packing reads the data. Swapping with an empty
// vector gives the memory back, where clear() would keep the capacity; the tensor's shape is left
// intact.
void releasePackedConstants(NnGraph& g, const std::vector<bool>& packedOnly, const NnPlanStep& step) {
  for (int i : step.ops)
    for (int t : g.ops[static_cast<size_t>(i)].inputs)
      if (t >= 0 && packedOnly[static_cast<size_t>(t)])
        std::vector<float>().swap(g.tensors[static_cast<size_t>(t)].data);
}

// The runtime of one runtime step: its operators defined in one subgraph
// whose external values are the buffered tensors they read or write, bound
// to their places in the arena.
XnnRuntimePtr buildRuntime(const NnGraph& g, const NnPlan& plan, const NnPlanStep& step,
                           const std::vector<float*>& bufferOf, pthreadpool_t pool,
                           std::deque<std::vector<float>>& extraConstants, std::string& error) {
  NnXnnBuilder b{g, plan, step.stage, extraConstants, nullptr, {}, {}, {}};
  // First pass: external ids are gathered before anything is defined, because creating the
  // subgraph needs their count.
  for (int i : step.ops) {
    std::vector<int> touched = g.ops[static_cast<size_t>(i)].inputs;
    touched.push_back(g.ops[static_cast<size_t>(i)].outputs[0]);
    for (int t : touched)
      if (t >= 0 && plan.needsBuffer[static_cast<size_t>(t)] && !b.externalIds.count(t)) {
        // The size is read before the insertion, so the first buffered tensor gets 0, the next 1,
        // and so on.
        const uint32_t id = static_cast<uint32_t>(b.externalIds.size());
        b.externalIds[t] = id;
      }
  }
  xnn_subgraph_t raw = nullptr;
  if (xnn_create_subgraph(static_cast<uint32_t>(b.externalIds.size()), 0, &raw) != xnn_status_success) {
    error = "XNNPACK could not create a subgraph";
    return nullptr;
  }
  // Holds the subgraph through the error returns below; the builder only borrows the raw handle.
  // The finished runtime no longer needs the subgraph.
  XnnSubgraphPtr subgraph(raw);
  b.subgraph = raw;
  // Second pass: the operators are defined in the step's order, and each tensor's value is created
  // when an operator first asks for it.
  for (int i : step.ops) {
    const NnOp& op = g.ops[static_cast<size_t>(i)];
    if (!b.defineNode(op)) {
      error = "operator " + std::to_string(i) + " (" + std::string(nnOpKindName(op.kind)) + " -> '" +
              g.tensors[static_cast<size_t>(op.outputs[0])].name + "'): " + b.error;
      return nullptr;
    }
  }
  xnn_runtime_t created = nullptr;
  // Filters and biases are packed here, so the graph's constants must still be present. A null
  // pool makes the runtime work on the calling thread.
  const xnn_status status = xnn_create_runtime_v2(raw, step.onPool ? pool : nullptr, 0, &created);
  if (status != xnn_status_success) {
    error = "XNNPACK could not create the runtime (status " + std::to_string(static_cast<int>(status)) + ")";
    return nullptr;
  }
  XnnRuntimePtr runtime(created);
  std::vector<xnn_external_value> externals;
  // XNNPACK matches buffers by id, so the order of this list does not matter. bufferOf must hold a
  // usable pointer for each of these tensors, and the arena must not move while the runtime uses
  // it.
  for (const auto& [t, id] : b.externalIds) externals.push_back({id, bufferOf[static_cast<size_t>(t)]});
  if (xnn_setup_runtime(created, externals.size(), externals.data()) != xnn_status_success) {
    error = "XNNPACK could not bind the model's buffers";
    return nullptr;
  }
  return runtime;
}

}  // namespace

bool xnnInitialized() {
  // A function-local static: initialization runs once, even with concurrent first calls, and a
  // failure is remembered rather than retried.
  static const bool ok = xnn_initialize(nullptr) == xnn_status_success;
  return ok;
}

// Modifies the graph by emptying packed constants as it goes. The result holds one runtime per
// runtime step in plan order, so its indices differ from those of plan.steps when other steps are
// mixed in. XNNPACK must already be initialized, which this function does not do itself.
XnnBuildResult buildXnnRuntimes(NnGraph& graph, const NnPlan& plan, const std::vector<float*>& bufferOf,
                                pthreadpool_t pool, std::deque<std::vector<float>>& extraConstants) {
  XnnBuildResult result;
  // Computed once before any release, because it recognizes constants by their data.
  const std::vector<bool> packedOnly = packedOnlyConstants(graph);
  for (const NnPlanStep& step : plan.steps) {
    if (!step.runtime) continue;
    XnnRuntimePtr runtime = buildRuntime(graph, plan, step, bufferOf, pool, extraConstants, result.error);
    if (!runtime) {
      // All or nothing: the runtimes built so far are dropped and result.error tells why.
      // Constants already released for earlier steps are not restored.
      result.runtimes.clear();
      return result;
    }
    result.runtimes.push_back(std::move(runtime));
    releasePackedConstants(graph, packedOnly, step);
  }
  return result;
}

}  // namespace zentro
