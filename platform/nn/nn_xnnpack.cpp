// The engine behind nn_runner.h and the operator table of nn_ops.h: turns an
// NnGraph into XNNPACK runtimes. Every XNNPACK call of the project is in this
// file.
//
// Operators the installed XNNPACK lacks run as plain C++ kernels (the table
// says which), so the graph is cut at each of them: operators are grouped
// into stages, stage k runs as one runtime, and the kernels whose inputs are
// ready after stage k run before stage k + 1. Every computed tensor lives
// in one arena owned by the model, bound once at load; tensors whose lives
// do not meet share its bytes.

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/os/cpu_budget.h"
#include "platform/nn/nn_ops.h"
#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_xnnpack.h"

namespace zentro {
namespace {

struct AlignedFree {
  void operator()(float* p) const { std::free(p); }
};

// Bytes a buffered tensor takes in the arena: its floats, the
// XNN_EXTRA_BYTES XNNPACK may read past the end, rounded to 64-byte lines.
size_t bufferBytes(size_t count) { return (count * sizeof(float) + XNN_EXTRA_BYTES + 63) / 64 * 64; }

// A buffered tensor's place in the arena and the steps it lives through
// (first and last, inclusive).
struct BufferSlot {
  int tensor = -1;
  size_t bytes = 0;
  int first = 0, last = 0;
  size_t offset = 0;
};

// Places the slots in one arena: the largest first, each at the lowest
// offset clear of every placed slot whose life meets its own, so tensors
// alive at the same step never share bytes. Returns the arena's size.
size_t planArena(std::vector<BufferSlot>& slots) {
  std::vector<size_t> order(slots.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return slots[a].bytes > slots[b].bytes; });
  std::vector<size_t> placed;
  std::vector<std::pair<size_t, size_t>> taken;  // [offset, end) of placed slots alive with this one
  size_t arena = 0;
  for (size_t i : order) {
    BufferSlot& slot = slots[i];
    taken.clear();
    for (size_t j : placed)
      if (slots[j].first <= slot.last && slot.first <= slots[j].last)
        taken.push_back({slots[j].offset, slots[j].offset + slots[j].bytes});
    std::sort(taken.begin(), taken.end());
    size_t offset = 0;
    for (const auto& [begin, end] : taken) {
      if (offset + slot.bytes <= begin) break;
      offset = std::max(offset, end);
    }
    slot.offset = offset;
    arena = std::max(arena, offset + slot.bytes);
    placed.push_back(i);
  }
  return arena;
}

// One runtime, or one operator run by its C++ kernel.
struct Step {
  XnnRuntimePtr runtime;
  int op = -1;           // the kernel's operator, when there is no runtime
  std::vector<int> ops;  // its operators, for profiles
};

std::pair<float, float> activationRange(NnActivation activation) {
  switch (activation) {
    case NnActivation::none: break;
    case NnActivation::relu: return {0.0f, INFINITY};
    case NnActivation::reluMinus1To1: return {-1.0f, 1.0f};
    case NnActivation::relu6: return {0.0f, 6.0f};
  }
  return {-INFINITY, INFINITY};
}

bool xnnInitialized() {
  static const bool ok = xnn_initialize(nullptr) == xnn_status_success;
  return ok;
}

// The one worker pool of the process, made on first need with the pool's
// thread count and kept; null when that count is 1 or the threads could not
// be started.
struct SharedPool {
  ThreadPoolPtr pool;
  bool tried = false;
};

SharedPool& sharedPoolState() {
  static auto* state = new SharedPool();
  return *state;
}

std::mutex& sharedPoolMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

pthreadpool_t sharedPool() {
  std::lock_guard<std::mutex> lock(sharedPoolMutex());
  SharedPool& state = sharedPoolState();
  if (!state.tried) {
    state.tried = true;
    const int threads = nnPoolThreads();
    if (threads > 1) state.pool.reset(pthreadpool_create(size_t(threads)));
  }
  return state.pool.get();
}

}  // namespace

struct NnModel {
  // Declared before the runtimes so they outlive them: XNNPACK may keep
  // pointers to static data and binds the buffers. Convolution weights are
  // dropped once packed (releasePackedConstants).
  NnGraph graph;
  std::deque<std::vector<float>> extraConstants;  // zero biases of convolutions without one
  std::unique_ptr<float, AlignedFree> arena;  // every buffered tensor, placed by planArena
  size_t arenaBytes = 0, unsharedBytes = 0;
  std::vector<float*> bufferOf;  // tensor index -> its place in the arena, or null

  std::vector<NnTensorInfo> inputInfo, outputInfo;
  std::vector<float*> inputData;
  std::vector<const float*> outputData;

  ThreadPoolPtr ownPool;  // a pool of the model's own (tests, benches); outlives the runtimes
  std::vector<Step> steps;
  pthreadpool_t pool = nullptr;            // the shared pool or ownPool, or null to run on the calling thread
  std::vector<const float*> kernelInputs;  // reused by every kernel step: runs allocate nothing
  double kernelSeconds = 0;                // in kernel steps, last run
  std::vector<double> stepSeconds;         // per step, last run
};

void NnModelDeleter::operator()(NnModel* model) const { delete model; }

// Defines the values and nodes of one stage.
struct NnXnnBuilder {
  NnModel& model;
  const std::vector<int>& producer;  // tensor -> operator index, -1 for inputs and constants
  const std::vector<int>& opStage;
  int stage = 0;
  xnn_subgraph_t subgraph = nullptr;
  std::map<int, uint32_t> ids;          // tensor -> value id
  std::map<int, uint32_t> externalIds;  // tensor -> reserved external id
  std::string error;

  const NnTensor& tensor(int t) const { return model.graph.tensors[size_t(t)]; }

  std::vector<size_t> dims(const std::vector<int>& shape) const { return {shape.begin(), shape.end()}; }

  uint32_t defineValue(const std::vector<size_t>& d, const void* data, uint32_t externalId, uint32_t flags) {
    uint32_t id = XNN_INVALID_VALUE_ID;
    const xnn_status status =
        xnn_define_tensor_value(subgraph, xnn_datatype_fp32, d.size(), d.data(), data, externalId, flags, &id);
    if (status != xnn_status_success) {
      if (error.empty()) error = "XNNPACK rejected a tensor (status " + std::to_string(int(status)) + ")";
      return XNN_INVALID_VALUE_ID;
    }
    return id;
  }

  // The value of a graph tensor in this runtime, defined on first use.
  uint32_t value(int t) {
    if (t < 0) return XNN_INVALID_VALUE_ID;
    if (auto it = ids.find(t); it != ids.end()) return it->second;
    const NnTensor& nt = tensor(t);
    uint32_t id;
    if (!nt.data.empty()) {
      id = defineValue(dims(nt.shape), nt.data.data(), XNN_INVALID_VALUE_ID, 0);
    } else if (auto ext = externalIds.find(t); ext != externalIds.end()) {
      const int p = producer[size_t(t)];
      const bool producedHere = p >= 0 && opStage[size_t(p)] == stage &&
                                nnOpInfo(model.graph.ops[size_t(p)].kind).define != nullptr;
      id = defineValue(dims(nt.shape), nullptr, ext->second,
                       producedHere ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT : XNN_VALUE_FLAG_EXTERNAL_INPUT);
    } else {
      id = defineValue(dims(nt.shape), nullptr, XNN_INVALID_VALUE_ID, 0);
    }
    ids[t] = id;
    return id;
  }

  uint32_t constant(std::vector<float> values, std::vector<size_t> d) {
    model.extraConstants.push_back(std::move(values));
    return defineValue(d, model.extraConstants.back().data(), XNN_INVALID_VALUE_ID, 0);
  }

  // The operator's bias, or zeros when it has none.
  uint32_t biasOrZeros(const NnOp& op, size_t index, int channels) {
    if (index < op.inputs.size() && op.inputs[index] >= 0) return value(op.inputs[index]);
    return constant(std::vector<float>(size_t(channels), 0.0f), {size_t(channels)});
  }

  // Records a node definition's status; false when XNNPACK refused it.
  bool check(xnn_status status) {
    if (!error.empty()) return false;
    if (status != xnn_status_success) {
      error = "XNNPACK rejected the node (status " + std::to_string(int(status)) + ")";
      return false;
    }
    return true;
  }

  bool defineNode(const NnOp& op);
};

namespace {

using Shape = std::vector<int>;

// ---- The operator table ------------------------------------------------------
// Per operator: its shape rule (shape...), then either its XNNPACK definition
// (define...) or its C++ kernel (run...), then its row in kOps below.

// The common prologue of every definition: input, output and clamp.
struct NodeArgs {
  uint32_t in, out;
  float outMin, outMax;
  const Shape& inShape;
  const Shape& outShape;
  uint32_t samePadding;
};

NodeArgs nodeArgs(NnXnnBuilder& b, const NnOp& op) {
  const auto [outMin, outMax] = activationRange(op.attributes.activation);
  return {b.value(op.inputs[0]),
          b.value(op.outputs[0]),
          outMin,
          outMax,
          b.tensor(op.inputs[0]).shape,
          b.tensor(op.outputs[0]).shape,
          op.attributes.padding == NnPadding::same ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0u};
}

// conv2d: input NHWC, filter [O, KH, KW, I]; depthwiseConv2d: filter [1, KH, KW, C*M].
std::optional<Shape> shapeConvolution(NnShapeCheck& c) {
  const NnOpAttributes& a = c.op.attributes;
  if (!c.needInputs(2, 3)) return std::nullopt;
  const NnTensor& x = *c.input(0);
  const NnTensor& w = *c.input(1);
  if (!c.needActivation(x) || !c.needRank(x, 4) || !c.needConstant(w) || !c.needRank(w, 4)) return std::nullopt;
  int outChannels = 0;
  if (c.op.kind == NnOpKind::conv2d) {
    if (w.shape[3] != x.shape[3]) {
      c.fail("filter " + nnShapeText(w.shape) + " does not match input " + nnShapeText(x.shape));
      return std::nullopt;
    }
    outChannels = w.shape[0];
  } else {
    if (w.shape[0] != 1 || w.shape[3] % x.shape[3] != 0) {
      c.fail("depthwise filter " + nnShapeText(w.shape) + " does not match input " + nnShapeText(x.shape));
      return std::nullopt;
    }
    outChannels = w.shape[3];
  }
  if (!c.checkBias(2, outChannels)) return std::nullopt;
  const auto h = nnWindowOutputSize(x.shape[1], w.shape[1], a.strideH, a.dilationH, a.padding);
  const auto wd = nnWindowOutputSize(x.shape[2], w.shape[2], a.strideW, a.dilationW, a.padding);
  if (!h || !wd) {
    c.fail("filter window does not fit the input, or bad strides or dilation");
    return std::nullopt;
  }
  return Shape{x.shape[0], *h, *wd, outChannels};
}

bool defineConv2d(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const Shape& w = b.tensor(op.inputs[1]).shape;  // [O, KH, KW, I]
  const uint32_t filter = b.value(op.inputs[1]);
  const uint32_t bias = b.biasOrZeros(op, 2, w[0]);
  return b.check(xnn_define_convolution_2d(b.subgraph, 0, 0, 0, 0, uint32_t(w[1]), uint32_t(w[2]), uint32_t(a.strideH),
                                           uint32_t(a.strideW), uint32_t(a.dilationH), uint32_t(a.dilationW), 1,
                                           size_t(w[3]), size_t(w[0]), n.outMin, n.outMax, n.in, filter, bias, n.out,
                                           n.samePadding));
}

bool defineDepthwiseConv2d(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const Shape& w = b.tensor(op.inputs[1]).shape;  // [1, KH, KW, C * M]
  const uint32_t filter = b.value(op.inputs[1]);
  const uint32_t bias = b.biasOrZeros(op, 2, w[3]);
  return b.check(xnn_define_depthwise_convolution_2d(
      b.subgraph, 0, 0, 0, 0, uint32_t(w[1]), uint32_t(w[2]), uint32_t(a.strideH), uint32_t(a.strideW),
      uint32_t(a.dilationH), uint32_t(a.dilationW), uint32_t(w[3] / n.inShape[3]), size_t(n.inShape[3]), n.outMin,
      n.outMax, n.in, filter, bias, n.out, n.samePadding));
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
  if (a.strideH < 1 || a.strideW < 1 || a.dilationH != 1 || a.dilationW != 1) {
    c.fail("bad strides or dilation");
    return std::nullopt;
  }
  const Shape& out = c.output().shape;
  if (out.size() != 4) {
    c.fail("output should have 4 dimensions");
    return std::nullopt;
  }
  for (int d = 1; d <= 2; ++d) {
    const int k = w.shape[size_t(d)];
    const int s = d == 1 ? a.strideH : a.strideW;
    const auto back = nnWindowOutputSize(out[size_t(d)], k, s, 1, a.padding);
    if (!back || *back != x.shape[size_t(d)] || long(out[size_t(d)]) > long(x.shape[size_t(d)]) * s + k) {
      c.fail("output " + nnShapeText(out) + " does not match input " + nnShapeText(x.shape));
      return std::nullopt;
    }
  }
  return Shape{x.shape[0], out[1], out[2], w.shape[0]};
}

bool defineTransposeConv2d(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  // Padding as TensorFlow computes it for the forward convolution from this
  // output size back to the input size; the rest is adjustment.
  const Shape& w = b.tensor(op.inputs[1]).shape;  // [O, KH, KW, I]
  uint32_t padBefore[2], padAfter[2], adjustment[2];
  for (int d = 0; d < 2; ++d) {
    const int inSize = n.inShape[size_t(1 + d)], outSize = n.outShape[size_t(1 + d)], k = w[size_t(1 + d)];
    const int s = d == 0 ? a.strideH : a.strideW;
    const int full = (inSize - 1) * s + k;  // output size without padding or adjustment
    const int total = a.padding == NnPadding::same ? std::max(full - outSize, 0) : 0;
    padBefore[d] = uint32_t(total / 2);
    padAfter[d] = uint32_t(total - total / 2);
    adjustment[d] = uint32_t(outSize - (full - total));
  }
  const uint32_t filter = b.value(op.inputs[1]);
  const uint32_t bias = b.biasOrZeros(op, 2, w[0]);
  return b.check(xnn_define_deconvolution_2d(b.subgraph, padBefore[0], padAfter[1], padAfter[0], padBefore[1],
                                             adjustment[0], adjustment[1], uint32_t(w[1]), uint32_t(w[2]),
                                             uint32_t(a.strideH), uint32_t(a.strideW), 1, 1, 1, size_t(w[3]),
                                             size_t(w[0]), n.outMin, n.outMax, n.in, filter, bias, n.out, 0));
}

// a, b with numpy broadcasting; at most one of them a constant.
std::optional<Shape> shapeBroadcast(NnShapeCheck& c) {
  if (!c.needInputs(2, 2)) return std::nullopt;
  const Shape& p = c.input(0)->shape;
  const Shape& q = c.input(1)->shape;
  if (!c.input(0)->data.empty() && !c.input(1)->data.empty()) {
    c.fail("both operands are constants");
    return std::nullopt;
  }
  std::optional<Shape> out = nnBroadcastShape(p, q);
  if (!out) c.fail("shapes " + nnShapeText(p) + " and " + nnShapeText(q) + " do not broadcast");
  return out;
}

bool defineAdd(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const uint32_t other = b.value(op.inputs[1]);
  return b.check(xnn_define_add2(b.subgraph, n.outMin, n.outMax, n.in, other, n.out, 0));
}

bool defineMul(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const uint32_t other = b.value(op.inputs[1]);
  return b.check(xnn_define_multiply2(b.subgraph, n.outMin, n.outMax, n.in, other, n.out, 0));
}

// a - b in operand order: either may be the constant.
bool defineSubtract(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const uint32_t other = b.value(op.inputs[1]);
  return b.check(xnn_define_subtract(b.subgraph, n.outMin, n.outMax, n.in, other, n.out, 0));
}

bool defineMinimum(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const uint32_t other = b.value(op.inputs[1]);
  return b.check(xnn_define_minimum2(b.subgraph, n.in, other, n.out, 0));
}

bool defineMaximum(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const uint32_t other = b.value(op.inputs[1]);
  return b.check(xnn_define_maximum2(b.subgraph, n.in, other, n.out, 0));
}

// x, computed: the output has its shape.
std::optional<Shape> shapeElementwise(NnShapeCheck& c) {
  if (!c.needInputs(1, 1) || !c.needActivation(*c.input(0))) return std::nullopt;
  return c.input(0)->shape;
}

bool defineRelu(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  return b.error.empty() && b.check(xnn_define_clamp(b.subgraph, 0.0f, INFINITY, n.in, n.out, 0));
}

bool defineRelu6(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  return b.error.empty() && b.check(xnn_define_clamp(b.subgraph, 0.0f, 6.0f, n.in, n.out, 0));
}

bool defineHardSwish(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  return b.error.empty() && b.check(xnn_define_hardswish(b.subgraph, n.in, n.out, 0));
}

// No tanh node in this XNNPACK: tanh(x) = 2 sigmoid(2x) - 1, four
// element-wise nodes in the same runtime (no cut between runtimes).
bool defineTanh(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const std::vector<size_t> d = b.dims(n.outShape);
  const uint32_t two = b.constant({2.0f}, {1});
  const uint32_t minusOne = b.constant({-1.0f}, {1});
  const uint32_t doubled = b.defineValue(d, nullptr, XNN_INVALID_VALUE_ID, 0);
  const uint32_t squashed = b.defineValue(d, nullptr, XNN_INVALID_VALUE_ID, 0);
  const uint32_t stretched = b.defineValue(d, nullptr, XNN_INVALID_VALUE_ID, 0);
  return b.error.empty() && b.check(xnn_define_multiply2(b.subgraph, -INFINITY, INFINITY, n.in, two, doubled, 0)) &&
         b.check(xnn_define_sigmoid(b.subgraph, doubled, squashed, 0)) &&
         b.check(xnn_define_multiply2(b.subgraph, -INFINITY, INFINITY, squashed, two, stretched, 0)) &&
         b.check(xnn_define_add2(b.subgraph, n.outMin, n.outMax, stretched, minusOne, n.out, 0));
}

bool defineSigmoid(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  return b.error.empty() && b.check(xnn_define_sigmoid(b.subgraph, n.in, n.out, 0));
}

// x NHWC, slopes with one value per channel ([C], [1, 1, C], ...).
std::optional<Shape> shapePrelu(NnShapeCheck& c) {
  if (!c.needInputs(2, 2)) return std::nullopt;
  const NnTensor& x = *c.input(0);
  const NnTensor& slope = *c.input(1);
  if (!c.needActivation(x) || !c.needRank(x, 4) || !c.needConstant(slope)) return std::nullopt;
  const bool perChannel = !slope.shape.empty() && slope.shape.back() == x.shape[3] &&
                          nnElementCount(slope.shape) == size_t(x.shape[3]) && slope.shape.size() <= 4;
  if (!perChannel) {
    c.fail("slopes " + nnShapeText(slope.shape) + " are not one per channel of " + nnShapeText(x.shape));
    return std::nullopt;
  }
  return x.shape;
}

bool definePrelu(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  // XNNPACK wants the slopes as [C]; the graph may store [1, 1, C].
  const NnTensor& slopes = b.tensor(op.inputs[1]);
  const uint32_t slope = b.defineValue({slopes.data.size()}, slopes.data.data(), XNN_INVALID_VALUE_ID, 0);
  return b.check(xnn_define_prelu(b.subgraph, n.in, slope, n.out, 0));
}

// x NHWC; window and strides from the attributes.
std::optional<Shape> shapePool(NnShapeCheck& c) {
  const NnOpAttributes& a = c.op.attributes;
  if (!c.needInputs(1, 1)) return std::nullopt;
  const NnTensor& x = *c.input(0);
  if (!c.needActivation(x) || !c.needRank(x, 4)) return std::nullopt;
  const auto h = nnWindowOutputSize(x.shape[1], a.filterH, a.strideH, 1, a.padding);
  const auto w = nnWindowOutputSize(x.shape[2], a.filterW, a.strideW, 1, a.padding);
  if (!h || !w) {
    c.fail("pooling window does not fit the input, or bad strides");
    return std::nullopt;
  }
  return Shape{x.shape[0], *h, *w, x.shape[3]};
}

bool defineMaxPool2d(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  if (a.filterH == 1 && a.filterW == 1 && a.strideH == 1 && a.strideW == 1)
    return b.check(xnn_define_clamp(b.subgraph, n.outMin, n.outMax, n.in, n.out, 0));
  return b.check(xnn_define_max_pooling_2d(b.subgraph, 0, 0, 0, 0, uint32_t(a.filterH), uint32_t(a.filterW),
                                           uint32_t(a.strideH), uint32_t(a.strideW), 1, 1, n.outMin, n.outMax, n.in,
                                           n.out, n.samePadding));
}

// Padded cells are left out of the average (TensorFlow's rule).
bool defineAveragePool2d(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  // A window over the whole map is a global average (padding excluded).
  if (n.outShape[1] == 1 && n.outShape[2] == 1 && a.filterH >= n.inShape[1] && a.filterW >= n.inShape[2])
    return b.check(xnn_define_global_average_pooling_2d(b.subgraph, n.outMin, n.outMax, n.in, n.out, 0));
  return b.check(xnn_define_average_pooling_2d(b.subgraph, 0, 0, 0, 0, uint32_t(a.filterH), uint32_t(a.filterW),
                                               uint32_t(a.strideH), uint32_t(a.strideW), n.outMin, n.outMax, n.in,
                                               n.out, n.samePadding));
}

// x; attributes.axes (distinct, 0 <= axis < rank), attributes.keepDims.
std::optional<Shape> shapeMean(NnShapeCheck& c) {
  const NnOpAttributes& a = c.op.attributes;
  if (!c.needInputs(1, 1) || !c.needActivation(*c.input(0))) return std::nullopt;
  const Shape& x = c.input(0)->shape;
  std::vector<bool> reduced(x.size(), false);
  for (int axis : a.axes) {
    if (axis < 0 || size_t(axis) >= x.size() || reduced[size_t(axis)]) {
      c.fail("bad reduction axes");
      return std::nullopt;
    }
    reduced[size_t(axis)] = true;
  }
  Shape out;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!reduced[i]) out.push_back(x[i]);
    else if (a.keepDims) out.push_back(1);
  }
  return out;
}

bool defineMean(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  std::vector<int> axes = a.axes;
  std::sort(axes.begin(), axes.end());
  if (n.inShape.size() != 4 || axes != std::vector<int>{1, 2}) {
    b.error = "mean over axes other than height and width is not supported";
    return false;
  }
  if (a.keepDims) return b.check(xnn_define_global_average_pooling_2d(b.subgraph, -INFINITY, INFINITY, n.in, n.out, 0));
  const std::vector<size_t> pooledDims = {size_t(n.inShape[0]), 1, 1, size_t(n.inShape[3])};
  const uint32_t pooled = b.defineValue(pooledDims, nullptr, XNN_INVALID_VALUE_ID, 0);
  xnn_status status = xnn_define_global_average_pooling_2d(b.subgraph, -INFINITY, INFINITY, n.in, pooled, 0);
  if (status == xnn_status_success) {
    const std::vector<size_t> d = b.dims(n.outShape);
    status = xnn_define_static_reshape(b.subgraph, d.size(), d.data(), pooled, n.out, 0);
  }
  return b.check(status);
}

// x; attributes.padBefore / padAfter per dimension, padded with zeros.
std::optional<Shape> shapePad(NnShapeCheck& c) {
  const NnOpAttributes& a = c.op.attributes;
  if (!c.needInputs(1, 1) || !c.needActivation(*c.input(0))) return std::nullopt;
  const Shape& x = c.input(0)->shape;
  if (a.padBefore.size() != x.size() || a.padAfter.size() != x.size()) {
    c.fail("padding needs one entry per dimension");
    return std::nullopt;
  }
  Shape out = x;
  for (size_t i = 0; i < x.size(); ++i) {
    constexpr int kMaxPad = int(kNnMaxTensorElements);
    if (a.padBefore[i] < 0 || a.padAfter[i] < 0 || a.padBefore[i] > kMaxPad || a.padAfter[i] > kMaxPad) {
      c.fail("negative or huge padding");
      return std::nullopt;
    }
    out[i] = x[i] + a.padBefore[i] + a.padAfter[i];
  }
  return out;
}

bool definePad(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const std::vector<size_t> before(a.padBefore.begin(), a.padBefore.end());
  const std::vector<size_t> after(a.padAfter.begin(), a.padAfter.end());
  return b.check(xnn_define_static_constant_pad(b.subgraph, before.data(), after.data(), 0.0f, n.in, n.out, 0));
}

// x NHWC; the output size is the output tensor's.
std::optional<Shape> shapeResizeBilinear(NnShapeCheck& c) {
  const NnOpAttributes& a = c.op.attributes;
  if (!c.needInputs(1, 1)) return std::nullopt;
  const NnTensor& x = *c.input(0);
  if (!c.needActivation(x) || !c.needRank(x, 4)) return std::nullopt;
  if (a.alignCorners && a.halfPixelCenters) {
    c.fail("align_corners and half_pixel_centers together");
    return std::nullopt;
  }
  const Shape& out = c.output().shape;
  if (out.size() != 4) {
    c.fail("output should have 4 dimensions");
    return std::nullopt;
  }
  return Shape{x.shape[0], out[1], out[2], x.shape[3]};
}

bool defineResizeBilinear(NnXnnBuilder& b, const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const uint32_t flags = a.alignCorners       ? XNN_FLAG_ALIGN_CORNERS
                         : a.halfPixelCenters ? 0
                                              : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
  return b.check(xnn_define_static_resize_bilinear_2d(b.subgraph, size_t(n.outShape[1]), size_t(n.outShape[2]), n.in,
                                                      n.out, flags));
}

// x; the new shape is the output tensor's, with as many elements.
std::optional<Shape> shapeReshape(NnShapeCheck& c) {
  if (!c.needInputs(1, 1) || !c.needActivation(*c.input(0))) return std::nullopt;
  const Shape& out = c.output().shape;
  if (nnElementCount(out) != nnElementCount(c.input(0)->shape)) {
    c.fail("cannot reshape " + nnShapeText(c.input(0)->shape) + " to " + nnShapeText(out));
    return std::nullopt;
  }
  return out;
}

bool defineReshape(NnXnnBuilder& b, const NnOp& op) {
  const NodeArgs n = nodeArgs(b, op);
  if (!b.error.empty()) return false;
  const std::vector<size_t> d = b.dims(n.outShape);
  return b.check(xnn_define_static_reshape(b.subgraph, d.size(), d.data(), n.in, n.out, 0));
}

// x0, x1, ... joined along attributes.axis (0 <= axis < rank).
std::optional<Shape> shapeConcatenation(NnShapeCheck& c) {
  const NnOpAttributes& a = c.op.attributes;
  if (!c.needInputs(1, 64)) return std::nullopt;
  Shape out = c.input(0)->shape;
  if (a.axis < 0 || size_t(a.axis) >= out.size()) {
    c.fail("bad concatenation axis");
    return std::nullopt;
  }
  for (size_t i = 1; i < c.op.inputs.size(); ++i) {
    const Shape& s = c.input(i)->shape;
    bool same = s.size() == out.size();
    for (size_t d = 0; same && d < s.size(); ++d) same = d == size_t(a.axis) || s[d] == out[d];
    if (!same) {
      c.fail("cannot concatenate " + nnShapeText(c.input(0)->shape) + " and " + nnShapeText(s));
      return std::nullopt;
    }
    if (long(out[size_t(a.axis)]) + s[size_t(a.axis)] > long(kNnMaxTensorElements)) {
      c.fail("the joined tensor is too large");
      return std::nullopt;
    }
    out[size_t(a.axis)] += s[size_t(a.axis)];
  }
  return out;
}

// This XNNPACK has no concatenation node: the parts are copied in turn.
void runConcatenation(const NnKernelCall& call) {
  const Shape& outShape = call.graph.tensors[size_t(call.op.outputs[0])].shape;
  const int axis = call.op.attributes.axis;
  size_t outer = 1;
  for (int d = 0; d < axis; ++d) outer *= size_t(outShape[size_t(d)]);
  float* dst = call.output;
  for (size_t o = 0; o < outer; ++o) {
    for (size_t k = 0; k < call.inputs.size(); ++k) {
      const size_t inner = nnElementCount(call.graph.tensors[size_t(call.op.inputs[k])].shape) / outer;
      std::memcpy(dst, call.inputs[k] + o * inner, inner * sizeof(float));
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
  const Shape& in = call.graph.tensors[size_t(call.op.inputs[0])].shape;
  const Shape& out = call.graph.tensors[size_t(call.op.outputs[0])].shape;
  const std::vector<int>& begin = call.op.attributes.begin;
  const size_t rank = in.size();
  size_t strides[6];
  strides[rank - 1] = 1;
  for (size_t d = rank - 1; d-- > 0;) strides[d] = strides[d + 1] * size_t(in[d + 1]);
  size_t inner = rank;
  while (inner > 0 && out[inner - 1] == in[inner - 1]) --inner;
  size_t run = 0, runOffset = 0;
  if (inner > 0) {
    --inner;
    run = strides[inner] * size_t(out[inner]);
    runOffset = size_t(begin[inner]) * strides[inner];
  } else {
    run = strides[0] * size_t(in[0]);
  }
  size_t runs = 1;
  for (size_t d = 0; d < inner; ++d) runs *= size_t(out[d]);
  for (size_t r = 0; r < runs; ++r) {
    size_t rest = r, offset = runOffset;
    for (size_t d = inner; d-- > 0;) {
      offset += (size_t(begin[d]) + rest % size_t(out[d])) * strides[d];
      rest /= size_t(out[d]);
    }
    std::memcpy(call.output + r * run, call.inputs[0] + offset, run * sizeof(float));
  }
}

std::optional<Shape> shapeUnknown(NnShapeCheck& c) {
  c.fail("unknown operator");
  return std::nullopt;
}

// In NnOpKind order.
constexpr NnOpInfo kOps[] = {
    {NnOpKind::conv2d, "conv2d", shapeConvolution, defineConv2d},
    {NnOpKind::depthwiseConv2d, "depthwiseConv2d", shapeConvolution, defineDepthwiseConv2d},
    {NnOpKind::transposeConv2d, "transposeConv2d", shapeTransposeConv2d, defineTransposeConv2d},
    {NnOpKind::add, "add", shapeBroadcast, defineAdd},
    {NnOpKind::mul, "mul", shapeBroadcast, defineMul},
    {NnOpKind::relu, "relu", shapeElementwise, defineRelu},
    {NnOpKind::relu6, "relu6", shapeElementwise, defineRelu6},
    {NnOpKind::hardSwish, "hardSwish", shapeElementwise, defineHardSwish},
    {NnOpKind::sigmoid, "sigmoid", shapeElementwise, defineSigmoid},
    {NnOpKind::prelu, "prelu", shapePrelu, definePrelu},
    {NnOpKind::maxPool2d, "maxPool2d", shapePool, defineMaxPool2d},
    {NnOpKind::averagePool2d, "averagePool2d", shapePool, defineAveragePool2d},
    {NnOpKind::mean, "mean", shapeMean, defineMean},
    {NnOpKind::pad, "pad", shapePad, definePad},
    {NnOpKind::resizeBilinear, "resizeBilinear", shapeResizeBilinear, defineResizeBilinear},
    {NnOpKind::reshape, "reshape", shapeReshape, defineReshape},
    {NnOpKind::concatenation, "concatenation", shapeConcatenation, nullptr, runConcatenation},
    {NnOpKind::subtract, "subtract", shapeBroadcast, defineSubtract},
    {NnOpKind::minimum, "minimum", shapeBroadcast, defineMinimum},
    {NnOpKind::maximum, "maximum", shapeBroadcast, defineMaximum},
    {NnOpKind::tanh, "tanh", shapeElementwise, defineTanh},
    {NnOpKind::slice, "slice", shapeSlice, nullptr, runSlice},
};

constexpr bool tableInKindOrder() {
  for (size_t i = 0; i < std::size(kOps); ++i)
    if (size_t(kOps[i].kind) != i || (kOps[i].define == nullptr) == (kOps[i].kernel == nullptr)) return false;
  return true;
}
static_assert(tableInKindOrder(), "kOps must list every NnOpKind once, in order, with a definition or a kernel");

constexpr NnOpInfo kUnknownOp = {NnOpKind::relu, "unknown", shapeUnknown};

bool isKernel(const NnOp& op) { return nnOpInfo(op.kind).kernel != nullptr; }

// Runs a C++ kernel step: gathers its operands, runs it, applies its clamp.
void runKernel(NnModel& model, const NnOp& op) {
  const NnGraph& g = model.graph;
  std::vector<const float*>& inputs = model.kernelInputs;  // capacity kept from run to run
  inputs.clear();
  for (int t : op.inputs) {
    if (t < 0) inputs.push_back(nullptr);
    else if (!g.tensors[size_t(t)].data.empty()) inputs.push_back(g.tensors[size_t(t)].data.data());
    else inputs.push_back(model.bufferOf[size_t(t)]);
  }
  NnKernelCall call{g, op, std::move(inputs), model.bufferOf[size_t(op.outputs[0])]};
  nnOpInfo(op.kind).kernel(call);
  inputs = std::move(call.inputs);
  if (op.attributes.activation != NnActivation::none) {
    const auto [lo, hi] = activationRange(op.attributes.activation);
    const size_t n = nnElementCount(g.tensors[size_t(op.outputs[0])].shape);
    for (size_t i = 0; i < n; ++i) call.output[i] = std::clamp(call.output[i], lo, hi);
  }
}

}  // namespace

const NnOpInfo& nnOpInfo(NnOpKind kind) {
  const size_t i = size_t(kind);
  return i < std::size(kOps) ? kOps[i] : kUnknownOp;
}

bool NnXnnBuilder::defineNode(const NnOp& op) {
  const NnOpInfo& info = nnOpInfo(op.kind);
  if (!info.define) {
    error = "internal: " + std::string(info.name) + " inside a runtime";
    return false;
  }
  return info.define(*this, op);
}

namespace {}  // namespace

int nnPoolThreads() { return nnPoolThreadsFor(threadBudget()); }

int nnPoolThreadsFor(int budget) { return std::min(helperThreadsFor(budget), kMaxNnPoolThreads); }

int defaultNnThreads() { return nnPoolThreads(); }

size_t nnSharedPoolThreads() {
  std::lock_guard<std::mutex> lock(sharedPoolMutex());
  const SharedPool& state = sharedPoolState();
  if (!state.tried) return 0;
  return state.pool ? pthreadpool_get_threads_count(state.pool.get()) : 1;
}

namespace {

NnLoadResult loadOnPool(NnGraph graph, pthreadpool_t pool, ThreadPoolPtr ownPool, bool runtimePerOperator = false);

}  // namespace

NnLoadResult loadNnGraphOnOwnPool(NnGraph graph, int poolThreads, bool runtimePerOperator) {
  ThreadPoolPtr own;
  if (poolThreads > 1) {
    own.reset(pthreadpool_create(size_t(poolThreads)));
    if (!own) return {nullptr, "could not start worker threads"};
  }
  pthreadpool_t pool = own.get();
  return loadOnPool(std::move(graph), pool, std::move(own), runtimePerOperator);
}

NnLoadResult loadNnGraph(NnGraph graph, int threads) {
  if (threads <= 0) threads = defaultNnThreads();
  pthreadpool_t pool = threads > 1 ? sharedPool() : nullptr;
  if (threads > 1 && nnPoolThreads() > 1 && !pool) return {nullptr, "could not start worker threads"};
  return loadOnPool(std::move(graph), pool, nullptr);
}

namespace {

// Convolutions pack their filters and biases into buffers of their own when
// the runtime is created; constants read by nothing else are dropped as soon
// as the runtime of their stage exists (most of a large network's weights:
// 15 MB for the matting network, so loading does not hold them twice).
// Constants of other nodes stay: XNNPACK reads them where they are.
std::vector<bool> packedOnlyConstants(const NnGraph& g) {
  std::vector<bool> packedOnly(g.tensors.size(), true);
  std::vector<int> readers(g.tensors.size(), 0);
  for (const NnOp& op : g.ops) {
    const bool packs = op.kind == NnOpKind::conv2d || op.kind == NnOpKind::depthwiseConv2d ||
                       op.kind == NnOpKind::transposeConv2d;
    for (size_t k = 0; k < op.inputs.size(); ++k) {
      if (op.inputs[k] < 0) continue;
      ++readers[size_t(op.inputs[k])];
      if (!packs || k == 0) packedOnly[size_t(op.inputs[k])] = false;
    }
  }
  // One reader only: a constant shared by two stages is still needed by the later one.
  for (size_t t = 0; t < g.tensors.size(); ++t)
    packedOnly[t] = packedOnly[t] && readers[t] == 1 && !g.tensors[t].data.empty();
  return packedOnly;
}

void releasePackedConstants(NnGraph& g, const std::vector<bool>& packedOnly, const std::vector<int>& opStage,
                            int stage) {
  for (size_t i = 0; i < g.ops.size(); ++i) {
    if (opStage[i] != stage) continue;
    for (int t : g.ops[i].inputs)
      if (t >= 0 && packedOnly[size_t(t)]) std::vector<float>().swap(g.tensors[size_t(t)].data);
  }
}

NnLoadResult loadOnPool(NnGraph graph, pthreadpool_t pool, ThreadPoolPtr ownPool, bool runtimePerOperator) {
  NnLoadResult result;
  if (std::string problem = checkNnGraph(graph); !problem.empty()) {
    result.error = problem;
    return result;
  }
  if (!xnnInitialized()) {
    result.error = "XNNPACK could not be initialized on this processor";
    return result;
  }
  auto model = NnModelHandle(new NnModel());
  model->ownPool = std::move(ownPool);
  model->pool = pool;
  model->graph = std::move(graph);
  const NnGraph& g = model->graph;
  const size_t tensorCount = g.tensors.size();

  // Stages: an operator runs in the latest stage of its operands; a C++
  // kernel's output belongs to the stage after its inputs'.
  std::vector<int> tensorStage(tensorCount, 0);
  std::vector<int> opStage(g.ops.size(), 0);
  std::vector<int> producer(tensorCount, -1);
  int stageCount = 1;
  for (size_t i = 0; i < g.ops.size(); ++i) {
    const NnOp& op = g.ops[i];
    int s = 0;
    for (int t : op.inputs)
      if (t >= 0 && g.tensors[size_t(t)].data.empty()) s = std::max(s, tensorStage[size_t(t)]);
    if (runtimePerOperator) s = int(i);
    opStage[i] = s;
    tensorStage[size_t(op.outputs[0])] = isKernel(op) ? s + 1 : s;
    producer[size_t(op.outputs[0])] = int(i);
    stageCount = std::max(stageCount, s + 1);
  }

  // Every tensor that is not a constant lives in the model's arena, also
  // inside a runtime (XNNPACK's own workspace per runtime would hold them
  // all over again): the runtimes see them as external values.
  std::vector<bool> needsBuffer(tensorCount, false);
  for (int t : g.inputs) needsBuffer[size_t(t)] = true;
  for (int t : g.outputs) {
    if (producer[size_t(t)] < 0) {
      result.error = "graph output '" + g.tensors[size_t(t)].name + "' is a graph input";
      return result;
    }
  }
  for (const NnOp& op : g.ops) {
    for (int t : op.inputs)
      if (t >= 0 && g.tensors[size_t(t)].data.empty()) needsBuffer[size_t(t)] = true;
    needsBuffer[size_t(op.outputs[0])] = true;
  }
  // Except where XNNPACK fuses two operators of one runtime into one, which
  // it does only for a value of its own: a clamp (relu, relu6) into the
  // operator before it, a zero spatial padding into the convolution after it.
  std::vector<int> readers(tensorCount, 0), reader(tensorCount, -1);
  for (size_t i = 0; i < g.ops.size(); ++i)
    for (int t : g.ops[i].inputs)
      if (t >= 0) ++readers[size_t(t)], reader[size_t(t)] = int(i);
  std::vector<bool> isOutput(tensorCount, false);
  for (int t : g.outputs) isOutput[size_t(t)] = true;
  std::vector<std::pair<int, int>> fused;  // (first, second) operator of each pair
  for (size_t t = 0; t < tensorCount; ++t) {
    if (producer[t] < 0 || readers[t] != 1 || isOutput[t]) continue;
    const NnOp& from = g.ops[size_t(producer[t])];
    const NnOp& to = g.ops[size_t(reader[t])];
    if (isKernel(from) || isKernel(to) || opStage[size_t(producer[t])] != opStage[size_t(reader[t])]) continue;
    const bool clamp = to.kind == NnOpKind::relu || to.kind == NnOpKind::relu6;
    const bool padIntoConv = from.kind == NnOpKind::pad &&
                             (to.kind == NnOpKind::conv2d || to.kind == NnOpKind::depthwiseConv2d) && to.inputs[0] == int(t);
    if (clamp || padIntoConv) {
      needsBuffer[t] = false;
      fused.push_back({producer[t], reader[t]});
    }
  }
  // Operators in run order: stage by stage, its runtime's operators first,
  // then its kernels. A buffer lives from its producer to its last reader
  // (both included, so an operator's operands and result never share
  // bytes); graph inputs and outputs live through the whole run, since
  // callers fill and read them between runs. Buffers whose lives do not
  // meet share bytes.
  std::vector<int> runOrder(g.ops.size(), 0);
  int position = 0;
  for (int stage = 0; stage < stageCount; ++stage)
    for (bool kernels : {false, true})
      for (size_t i = 0; i < g.ops.size(); ++i)
        if (opStage[i] == stage && isKernel(g.ops[i]) == kernels) runOrder[i] = position++;
  std::vector<int> slotOf(tensorCount, -1);
  std::vector<BufferSlot> slots;
  for (size_t t = 0; t < tensorCount; ++t) {
    if (!needsBuffer[t]) continue;
    slotOf[t] = int(slots.size());
    BufferSlot slot;
    slot.tensor = int(t);
    slot.bytes = bufferBytes(nnElementCount(g.tensors[t].shape));
    slot.first = slot.last = producer[t] < 0 ? 0 : runOrder[size_t(producer[t])];
    slots.push_back(slot);
  }
  for (size_t i = 0; i < g.ops.size(); ++i)
    for (int t : g.ops[i].inputs)
      if (t >= 0 && slotOf[size_t(t)] >= 0) {
        BufferSlot& slot = slots[size_t(slotOf[size_t(t)])];
        slot.last = std::max(slot.last, runOrder[i]);
      }
  // Fused operators run as one, somewhere between the first and the last
  // of them: their operands live until the last, their results from the
  // first on. Pairs chain (a padding, a convolution, a clamp).
  std::vector<int> group(g.ops.size());
  for (size_t i = 0; i < group.size(); ++i) group[i] = int(i);
  auto root = [&](int i) {
    while (group[size_t(i)] != i) i = group[size_t(i)] = group[size_t(group[size_t(i)])];
    return i;
  };
  for (const auto& [first, second] : fused) group[size_t(root(second))] = root(first);
  std::vector<int> groupFirst(g.ops.size(), position), groupLast(g.ops.size(), 0);
  for (size_t i = 0; i < g.ops.size(); ++i) {
    const size_t r = size_t(root(int(i)));
    groupFirst[r] = std::min(groupFirst[r], runOrder[i]);
    groupLast[r] = std::max(groupLast[r], runOrder[i]);
  }
  for (size_t i = 0; i < g.ops.size(); ++i) {
    const size_t r = size_t(root(int(i)));
    if (groupFirst[r] == groupLast[r]) continue;
    for (int t : g.ops[i].inputs)
      if (t >= 0 && slotOf[size_t(t)] >= 0) {
        BufferSlot& slot = slots[size_t(slotOf[size_t(t)])];
        slot.last = std::max(slot.last, groupLast[r]);
      }
    if (const int out = slotOf[size_t(g.ops[i].outputs[0])]; out >= 0)
      slots[size_t(out)].first = std::min(slots[size_t(out)].first, groupFirst[r]);
  }
  for (const std::vector<int>* ends : {&g.inputs, &g.outputs})
    for (int t : *ends) {
      slots[size_t(slotOf[size_t(t)])].first = 0;
      slots[size_t(slotOf[size_t(t)])].last = position;
    }
  model->arenaBytes = planArena(slots);
  for (const BufferSlot& slot : slots) model->unsharedBytes += slot.bytes;
  model->arena.reset(static_cast<float*>(std::aligned_alloc(64, std::max<size_t>(model->arenaBytes, 64))));
  if (!model->arena) {
    result.error = "out of memory";
    return result;
  }
  std::memset(model->arena.get(), 0, model->arenaBytes);
  model->bufferOf.assign(tensorCount, nullptr);
  for (const BufferSlot& slot : slots)
    model->bufferOf[size_t(slot.tensor)] = model->arena.get() + slot.offset / sizeof(float);

  const std::vector<bool> packedOnly = packedOnlyConstants(g);
  for (int stage = 0; stage < stageCount; ++stage) {
    NnXnnBuilder b{*model, producer, opStage, stage, nullptr, {}, {}, {}};
    // External ids: buffered tensors this stage's operators read or write.
    bool anyOp = false;
    for (size_t i = 0; i < g.ops.size(); ++i) {
      if (opStage[i] != stage || isKernel(g.ops[i])) continue;
      anyOp = true;
      std::vector<int> touched = g.ops[i].inputs;
      touched.push_back(g.ops[i].outputs[0]);
      for (int t : touched)
        if (t >= 0 && needsBuffer[size_t(t)] && !b.externalIds.count(t)) {
          const uint32_t id = uint32_t(b.externalIds.size());
          b.externalIds[t] = id;
        }
    }
    if (anyOp) {
      xnn_subgraph_t raw = nullptr;
      if (xnn_create_subgraph(uint32_t(b.externalIds.size()), 0, &raw) != xnn_status_success) {
        result.error = "XNNPACK could not create a subgraph";
        return result;
      }
      XnnSubgraphPtr subgraph(raw);
      b.subgraph = raw;
      for (size_t i = 0; i < g.ops.size(); ++i) {
        if (opStage[i] != stage || isKernel(g.ops[i])) continue;
        if (!b.defineNode(g.ops[i])) {
          result.error = "operator " + std::to_string(i) + " (" + std::string(nnOpKindName(g.ops[i].kind)) + " -> '" +
                         g.tensors[size_t(g.ops[i].outputs[0])].name + "'): " + b.error;
          return result;
        }
      }
      xnn_runtime_t runtime = nullptr;
      const xnn_status status = xnn_create_runtime_v2(raw, pool, 0, &runtime);
      if (status != xnn_status_success) {
        result.error = "XNNPACK could not create the runtime (status " + std::to_string(int(status)) + ")";
        return result;
      }
      Step step;
      step.runtime.reset(runtime);
      for (size_t i = 0; i < g.ops.size(); ++i)
        if (opStage[i] == stage && !isKernel(g.ops[i])) step.ops.push_back(int(i));
      std::vector<xnn_external_value> externals;
      for (const auto& [t, id] : b.externalIds)
        externals.push_back({id, model->bufferOf[size_t(t)]});
      if (xnn_setup_runtime(runtime, externals.size(), externals.data()) != xnn_status_success) {
        result.error = "XNNPACK could not bind the model's buffers";
        return result;
      }
      model->steps.push_back(std::move(step));
      releasePackedConstants(model->graph, packedOnly, opStage, stage);
    }
    for (size_t i = 0; i < g.ops.size(); ++i) {
      if (opStage[i] != stage || !isKernel(g.ops[i])) continue;
      Step step;
      step.op = int(i);
      step.ops = {int(i)};
      model->steps.push_back(std::move(step));
    }
  }

  model->stepSeconds.assign(model->steps.size(), 0.0);
  for (int t : g.inputs) {
    const NnTensor& nt = g.tensors[size_t(t)];
    model->inputInfo.push_back({nt.name, nt.shape, nnElementCount(nt.shape)});
    model->inputData.push_back(model->bufferOf[size_t(t)]);
  }
  for (int t : g.outputs) {
    const NnTensor& nt = g.tensors[size_t(t)];
    model->outputInfo.push_back({nt.name, nt.shape, nnElementCount(nt.shape)});
    model->outputData.push_back(model->bufferOf[size_t(t)]);
  }
  result.model = std::move(model);
  return result;
}

}  // namespace

bool runModel(NnModel& model) {
  bool ok = true;
  model.kernelSeconds = 0;
  auto start = std::chrono::steady_clock::now();
  for (size_t k = 0; k < model.steps.size(); ++k) {
    const Step& step = model.steps[k];
    if (step.runtime) {
      ok = xnn_invoke_runtime(step.runtime.get()) == xnn_status_success;
      if (!ok) break;
    } else {
      runKernel(model, model.graph.ops[size_t(step.op)]);
    }
    const auto end = std::chrono::steady_clock::now();
    model.stepSeconds[k] = std::chrono::duration<double>(end - start).count();
    if (!step.runtime) model.kernelSeconds += model.stepSeconds[k];
    start = end;
  }
  return ok;
}

namespace {

// Multiply-adds of a convolution, depthwise or transposed convolution (one
// per filter tap and output value; a transposed one per tap and input
// value), 0 for every other operator.
double multiplyAdds(const NnGraph& g, const NnOp& op) {
  const Shape& out = g.tensors[size_t(op.outputs[0])].shape;
  const Shape& in = g.tensors[size_t(op.inputs[0])].shape;
  switch (op.kind) {
    case NnOpKind::conv2d: {
      const Shape& w = g.tensors[size_t(op.inputs[1])].shape;  // [O, KH, KW, I]
      return double(nnElementCount(out)) * w[1] * w[2] * w[3];
    }
    case NnOpKind::depthwiseConv2d: {
      const Shape& w = g.tensors[size_t(op.inputs[1])].shape;  // [1, KH, KW, C * M]
      return double(nnElementCount(out)) * w[1] * w[2];
    }
    case NnOpKind::transposeConv2d: {
      const Shape& w = g.tensors[size_t(op.inputs[1])].shape;  // [O, KH, KW, I]
      return double(nnElementCount(in)) * w[0] * w[1] * w[2];
    }
    default: return 0;
  }
}

}  // namespace

NnModelProfile modelProfile(const NnModel& model) {
  NnModelProfile p;
  for (const Step& step : model.steps) ++(step.runtime ? p.runtimes : p.cppSteps);
  p.cppStepMs = 1000 * model.kernelSeconds;
  for (size_t k = 0; k < model.steps.size(); ++k) {
    const Step& step = model.steps[k];
    NnStepProfile sp;
    sp.runtime = step.runtime != nullptr;
    sp.ms = 1000 * model.stepSeconds[k];
    for (int i : step.ops) {
      const NnOp& op = model.graph.ops[size_t(i)];
      sp.kinds.push_back(op.kind);
      sp.outputShapes.push_back(model.graph.tensors[size_t(op.outputs[0])].shape);
      sp.multiplyAdds += multiplyAdds(model.graph, op);
    }
    p.steps.push_back(std::move(sp));
  }
  p.bufferBytes = model.arenaBytes;
  p.unsharedBufferBytes = model.unsharedBytes;
  return p;
}

size_t modelInputCount(const NnModel& model) { return model.inputInfo.size(); }
size_t modelOutputCount(const NnModel& model) { return model.outputInfo.size(); }
const NnTensorInfo& modelInputInfo(const NnModel& model, size_t index) { return model.inputInfo.at(index); }
const NnTensorInfo& modelOutputInfo(const NnModel& model, size_t index) { return model.outputInfo.at(index); }
float* modelInput(NnModel& model, size_t index) { return model.inputData.at(index); }
const float* modelOutput(const NnModel& model, size_t index) { return model.outputData.at(index); }

int findModelOutput(const NnModel& model, std::string_view name) {
  for (size_t i = 0; i < model.outputInfo.size(); ++i)
    if (model.outputInfo[i].name == name) return int(i);
  return -1;
}

}  // namespace zentro
