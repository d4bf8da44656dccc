// The engine behind nn_runner.h: turns an NnGraph into XNNPACK runtimes. Every
// XNNPACK call of the project is in this file.
//
// This XNNPACK snapshot has no concatenation or slice node, so the graph is
// cut at each of them: operators are grouped into stages, stage k runs as one
// runtime, and the concatenations and slices whose inputs are ready after
// stage k run in plain C++ before stage k + 1. Tensors crossing a cut (and graph inputs and
// outputs) live in buffers owned by the model, bound once at load.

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
#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_xnnpack.h"

namespace zentro {
namespace {

struct AlignedFree {
  void operator()(float* p) const { std::free(p); }
};

// A tensor buffer with the XNN_EXTRA_BYTES of slack XNNPACK may read past the end.
struct TensorBuffer {
  std::unique_ptr<float, AlignedFree> data;
  size_t count = 0;
};

TensorBuffer makeBuffer(size_t count) {
  const size_t bytes = (count * sizeof(float) + XNN_EXTRA_BYTES + 63) / 64 * 64;
  TensorBuffer buffer;
  buffer.data.reset(static_cast<float*>(std::aligned_alloc(64, bytes)));
  if (buffer.data) std::memset(buffer.data.get(), 0, bytes);
  buffer.count = count;
  return buffer;
}

// Operators this file runs in plain C++ between runtimes.
bool runsOutsideRuntimes(NnOpKind kind) { return kind == NnOpKind::concatenation || kind == NnOpKind::slice; }

struct ConcatStep {
  NnOpKind kind = NnOpKind::concatenation;  // or slice
  std::vector<int> inputs;                  // tensor indexes, each with a buffer
  int output = -1;
  int axis = 0;
  NnActivation activation = NnActivation::none;
  std::vector<int> begin;  // slice
};

// One runtime, or one concatenation or slice done in C++.
struct Step {
  XnnRuntimePtr runtime;
  ConcatStep concat;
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
  // dropped after load (releasePackedConstants).
  NnGraph graph;
  std::deque<std::vector<float>> extraConstants;  // zero biases of convolutions without one
  std::vector<TensorBuffer> buffers;
  std::vector<int> bufferOf;  // tensor index -> buffer index or -1

  std::vector<NnTensorInfo> inputInfo, outputInfo;
  std::vector<float*> inputData;
  std::vector<const float*> outputData;

  ThreadPoolPtr ownPool;  // a pool of the model's own (tests, benches); outlives the runtimes
  std::vector<Step> steps;
  pthreadpool_t pool = nullptr;  // the shared pool or ownPool, or null to run on the calling thread
  double cppStepSeconds = 0;     // of the last run
};

void NnModelDeleter::operator()(NnModel* model) const { delete model; }

namespace {

// Defines the values and nodes of one stage.
struct RuntimeBuilder {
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
                                !runsOutsideRuntimes(model.graph.ops[size_t(p)].kind);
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

  bool defineNode(const NnOp& op);
};

bool RuntimeBuilder::defineNode(const NnOp& op) {
  const NnOpAttributes& a = op.attributes;
  const auto [outMin, outMax] = activationRange(a.activation);
  const uint32_t in = value(op.inputs[0]);
  const uint32_t out = value(op.outputs[0]);
  const std::vector<int>& inShape = tensor(op.inputs[0]).shape;
  const std::vector<int>& outShape = tensor(op.outputs[0]).shape;
  if (!error.empty()) return false;
  const uint32_t samePadding = a.padding == NnPadding::same ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
  xnn_status status = xnn_status_success;

  auto biasOrZeros = [&](size_t index, int channels) {
    if (index < op.inputs.size() && op.inputs[index] >= 0) return value(op.inputs[index]);
    return constant(std::vector<float>(size_t(channels), 0.0f), {size_t(channels)});
  };

  switch (op.kind) {
    case NnOpKind::conv2d: {
      const std::vector<int>& w = tensor(op.inputs[1]).shape;  // [O, KH, KW, I]
      const uint32_t filter = value(op.inputs[1]);
      const uint32_t bias = biasOrZeros(2, w[0]);
      status = xnn_define_convolution_2d(subgraph, 0, 0, 0, 0, uint32_t(w[1]), uint32_t(w[2]), uint32_t(a.strideH),
                                         uint32_t(a.strideW), uint32_t(a.dilationH), uint32_t(a.dilationW), 1,
                                         size_t(w[3]), size_t(w[0]), outMin, outMax, in, filter, bias, out,
                                         samePadding);
      break;
    }
    case NnOpKind::depthwiseConv2d: {
      const std::vector<int>& w = tensor(op.inputs[1]).shape;  // [1, KH, KW, C * M]
      const uint32_t filter = value(op.inputs[1]);
      const uint32_t bias = biasOrZeros(2, w[3]);
      status = xnn_define_depthwise_convolution_2d(
          subgraph, 0, 0, 0, 0, uint32_t(w[1]), uint32_t(w[2]), uint32_t(a.strideH), uint32_t(a.strideW),
          uint32_t(a.dilationH), uint32_t(a.dilationW), uint32_t(w[3] / inShape[3]), size_t(inShape[3]), outMin,
          outMax, in, filter, bias, out, samePadding);
      break;
    }
    case NnOpKind::transposeConv2d: {
      // Padding as TensorFlow computes it for the forward convolution from
      // this output size back to the input size; the rest is adjustment.
      const std::vector<int>& w = tensor(op.inputs[1]).shape;  // [O, KH, KW, I]
      uint32_t padBefore[2], padAfter[2], adjustment[2];
      for (int d = 0; d < 2; ++d) {
        const int inSize = inShape[size_t(1 + d)], outSize = outShape[size_t(1 + d)], k = w[size_t(1 + d)];
        const int s = d == 0 ? a.strideH : a.strideW;
        const int full = (inSize - 1) * s + k;  // output size without padding or adjustment
        const int total = a.padding == NnPadding::same ? std::max(full - outSize, 0) : 0;
        padBefore[d] = uint32_t(total / 2);
        padAfter[d] = uint32_t(total - total / 2);
        adjustment[d] = uint32_t(outSize - (full - total));
      }
      const uint32_t filter = value(op.inputs[1]);
      const uint32_t bias = biasOrZeros(2, w[0]);
      status = xnn_define_deconvolution_2d(subgraph, padBefore[0], padAfter[1], padAfter[0], padBefore[1],
                                           adjustment[0], adjustment[1], uint32_t(w[1]), uint32_t(w[2]),
                                           uint32_t(a.strideH), uint32_t(a.strideW), 1, 1, 1, size_t(w[3]),
                                           size_t(w[0]), outMin, outMax, in, filter, bias, out, 0);
      break;
    }
    case NnOpKind::add:
    case NnOpKind::mul: {
      const uint32_t other = value(op.inputs[1]);
      status = op.kind == NnOpKind::add ? xnn_define_add2(subgraph, outMin, outMax, in, other, out, 0)
                                        : xnn_define_multiply2(subgraph, outMin, outMax, in, other, out, 0);
      break;
    }
    case NnOpKind::subtract:
      status = xnn_define_subtract(subgraph, outMin, outMax, in, value(op.inputs[1]), out, 0);
      break;
    case NnOpKind::minimum: status = xnn_define_minimum2(subgraph, in, value(op.inputs[1]), out, 0); break;
    case NnOpKind::maximum: status = xnn_define_maximum2(subgraph, in, value(op.inputs[1]), out, 0); break;
    case NnOpKind::tanh: {
      // No tanh node in this snapshot: tanh(x) = 2 sigmoid(2x) - 1, four
      // element-wise nodes in the same runtime (no cut).
      const std::vector<size_t> d = dims(outShape);
      const uint32_t two = constant({2.0f}, {1});
      const uint32_t minusOne = constant({-1.0f}, {1});
      const uint32_t doubled = defineValue(d, nullptr, XNN_INVALID_VALUE_ID, 0);
      const uint32_t squashed = defineValue(d, nullptr, XNN_INVALID_VALUE_ID, 0);
      const uint32_t stretched = defineValue(d, nullptr, XNN_INVALID_VALUE_ID, 0);
      if (!error.empty()) return false;
      status = xnn_define_multiply2(subgraph, -INFINITY, INFINITY, in, two, doubled, 0);
      if (status == xnn_status_success) status = xnn_define_sigmoid(subgraph, doubled, squashed, 0);
      if (status == xnn_status_success)
        status = xnn_define_multiply2(subgraph, -INFINITY, INFINITY, squashed, two, stretched, 0);
      if (status == xnn_status_success)
        status = xnn_define_add2(subgraph, outMin, outMax, stretched, minusOne, out, 0);
      break;
    }
    case NnOpKind::relu: status = xnn_define_clamp(subgraph, 0.0f, INFINITY, in, out, 0); break;
    case NnOpKind::relu6: status = xnn_define_clamp(subgraph, 0.0f, 6.0f, in, out, 0); break;
    case NnOpKind::hardSwish: status = xnn_define_hardswish(subgraph, in, out, 0); break;
    case NnOpKind::sigmoid: status = xnn_define_sigmoid(subgraph, in, out, 0); break;
    case NnOpKind::prelu: {
      // XNNPACK wants the slopes as [C]; the graph may store [1, 1, C].
      const NnTensor& slopes = tensor(op.inputs[1]);
      const uint32_t slope = defineValue({slopes.data.size()}, slopes.data.data(), XNN_INVALID_VALUE_ID, 0);
      status = xnn_define_prelu(subgraph, in, slope, out, 0);
      break;
    }
    case NnOpKind::maxPool2d:
      if (a.filterH == 1 && a.filterW == 1 && a.strideH == 1 && a.strideW == 1) {
        status = xnn_define_clamp(subgraph, outMin, outMax, in, out, 0);
        break;
      }
      status = xnn_define_max_pooling_2d(subgraph, 0, 0, 0, 0, uint32_t(a.filterH), uint32_t(a.filterW),
                                         uint32_t(a.strideH), uint32_t(a.strideW), 1, 1, outMin, outMax, in, out,
                                         samePadding);
      break;
    case NnOpKind::averagePool2d:
      // A window over the whole map is a global average (padding excluded).
      if (outShape[1] == 1 && outShape[2] == 1 && a.filterH >= inShape[1] && a.filterW >= inShape[2]) {
        status = xnn_define_global_average_pooling_2d(subgraph, outMin, outMax, in, out, 0);
        break;
      }
      status = xnn_define_average_pooling_2d(subgraph, 0, 0, 0, 0, uint32_t(a.filterH), uint32_t(a.filterW),
                                             uint32_t(a.strideH), uint32_t(a.strideW), outMin, outMax, in, out,
                                             samePadding);
      break;
    case NnOpKind::mean: {
      std::vector<int> axes = a.axes;
      std::sort(axes.begin(), axes.end());
      if (inShape.size() != 4 || axes != std::vector<int>{1, 2}) {
        error = "mean over axes other than height and width is not supported";
        return false;
      }
      if (a.keepDims) {
        status = xnn_define_global_average_pooling_2d(subgraph, -INFINITY, INFINITY, in, out, 0);
        break;
      }
      const std::vector<size_t> pooledDims = {size_t(inShape[0]), 1, 1, size_t(inShape[3])};
      const uint32_t pooled = defineValue(pooledDims, nullptr, XNN_INVALID_VALUE_ID, 0);
      status = xnn_define_global_average_pooling_2d(subgraph, -INFINITY, INFINITY, in, pooled, 0);
      if (status == xnn_status_success) {
        const std::vector<size_t> d = dims(outShape);
        status = xnn_define_static_reshape(subgraph, d.size(), d.data(), pooled, out, 0);
      }
      break;
    }
    case NnOpKind::pad: {
      const std::vector<size_t> before(a.padBefore.begin(), a.padBefore.end());
      const std::vector<size_t> after(a.padAfter.begin(), a.padAfter.end());
      status = xnn_define_static_constant_pad(subgraph, before.data(), after.data(), 0.0f, in, out, 0);
      break;
    }
    case NnOpKind::resizeBilinear: {
      const uint32_t flags = a.alignCorners       ? XNN_FLAG_ALIGN_CORNERS
                             : a.halfPixelCenters ? 0
                                                  : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
      status = xnn_define_static_resize_bilinear_2d(subgraph, size_t(outShape[1]), size_t(outShape[2]), in, out, flags);
      break;
    }
    case NnOpKind::reshape: {
      const std::vector<size_t> d = dims(outShape);
      status = xnn_define_static_reshape(subgraph, d.size(), d.data(), in, out, 0);
      break;
    }
    case NnOpKind::concatenation:
    case NnOpKind::slice:
      error = "internal: concatenation or slice inside a runtime";
      return false;
  }
  if (!error.empty()) return false;
  if (status != xnn_status_success) {
    error = "XNNPACK rejected the node (status " + std::to_string(int(status)) + ")";
    return false;
  }
  return true;
}

// Copies the window [begin, begin + output shape) of the input: whole runs
// of the innermost dimensions that are taken entirely are copied at once.
void runSlice(NnModel& model, const ConcatStep& step) {
  const std::vector<int>& in = model.graph.tensors[size_t(step.inputs[0])].shape;
  const std::vector<int>& out = model.graph.tensors[size_t(step.output)].shape;
  const float* src = model.buffers[size_t(model.bufferOf[size_t(step.inputs[0])])].data.get();
  float* dst = model.buffers[size_t(model.bufferOf[size_t(step.output)])].data.get();
  const size_t rank = in.size();
  // Innermost dimensions taken whole, plus the one partly taken, form a run.
  size_t inner = rank;
  size_t run = 1;
  while (inner > 0 && out[inner - 1] == in[inner - 1]) run *= size_t(in[--inner]);
  size_t runOffset = 0;
  if (inner > 0) {
    --inner;
    runOffset = size_t(step.begin[inner]) * run;
    run *= size_t(out[inner]);
  }
  std::vector<size_t> strides(rank, 1);
  for (size_t d = rank - 1; d-- > 0;) strides[d] = strides[d + 1] * size_t(in[d + 1]);
  size_t runs = 1;
  for (size_t d = 0; d < inner; ++d) runs *= size_t(out[d]);
  for (size_t r = 0; r < runs; ++r) {
    size_t rest = r, offset = runOffset;
    for (size_t d = inner; d-- > 0;) {
      offset += (size_t(step.begin[d]) + rest % size_t(out[d])) * strides[d];
      rest /= size_t(out[d]);
    }
    std::memcpy(dst + r * run, src + offset, run * sizeof(float));
  }
}

void runConcat(NnModel& model, const ConcatStep& step) {
  const std::vector<int>& outShape = model.graph.tensors[size_t(step.output)].shape;
  size_t outer = 1;
  for (int d = 0; d < step.axis; ++d) outer *= size_t(outShape[size_t(d)]);
  float* dst = model.buffers[size_t(model.bufferOf[size_t(step.output)])].data.get();
  for (size_t o = 0; o < outer; ++o) {
    for (int t : step.inputs) {
      const TensorBuffer& src = model.buffers[size_t(model.bufferOf[size_t(t)])];
      const size_t inner = src.count / outer;
      std::memcpy(dst, src.data.get() + o * inner, inner * sizeof(float));
      dst += inner;
    }
  }
  if (step.activation != NnActivation::none) {
    const auto [lo, hi] = activationRange(step.activation);
    float* p = model.buffers[size_t(model.bufferOf[size_t(step.output)])].data.get();
    const size_t n = nnElementCount(outShape);
    for (size_t i = 0; i < n; ++i) p[i] = std::clamp(p[i], lo, hi);
  }
}

}  // namespace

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

NnLoadResult loadOnPool(NnGraph graph, pthreadpool_t pool, ThreadPoolPtr ownPool);

}  // namespace

NnLoadResult loadNnGraphOnOwnPool(NnGraph graph, int poolThreads) {
  ThreadPoolPtr own;
  if (poolThreads > 1) {
    own.reset(pthreadpool_create(size_t(poolThreads)));
    if (!own) return {nullptr, "could not start worker threads"};
  }
  pthreadpool_t pool = own.get();
  return loadOnPool(std::move(graph), pool, std::move(own));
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

NnLoadResult loadOnPool(NnGraph graph, pthreadpool_t pool, ThreadPoolPtr ownPool) {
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

  // Stages: an operator runs in the latest stage of its operands; a
  // concatenation's output belongs to the stage after its inputs'.
  std::vector<int> tensorStage(tensorCount, 0);
  std::vector<int> opStage(g.ops.size(), 0);
  std::vector<int> producer(tensorCount, -1);
  int stageCount = 1;
  for (size_t i = 0; i < g.ops.size(); ++i) {
    const NnOp& op = g.ops[i];
    int s = 0;
    for (int t : op.inputs)
      if (t >= 0 && g.tensors[size_t(t)].data.empty()) s = std::max(s, tensorStage[size_t(t)]);
    opStage[i] = s;
    tensorStage[size_t(op.outputs[0])] = runsOutsideRuntimes(op.kind) ? s + 1 : s;
    producer[size_t(op.outputs[0])] = int(i);
    stageCount = std::max(stageCount, s + 1);
  }

  // Buffers: graph inputs and outputs, concatenation operands and results,
  // and tensors used in a later stage than the one computing them.
  std::vector<bool> needsBuffer(tensorCount, false);
  for (int t : g.inputs) needsBuffer[size_t(t)] = true;
  for (int t : g.outputs) {
    if (producer[size_t(t)] < 0) {
      result.error = "graph output '" + g.tensors[size_t(t)].name + "' is a graph input";
      return result;
    }
    needsBuffer[size_t(t)] = true;
  }
  for (size_t i = 0; i < g.ops.size(); ++i) {
    const NnOp& op = g.ops[i];
    for (int t : op.inputs) {
      if (t < 0 || !g.tensors[size_t(t)].data.empty()) continue;
      if (runsOutsideRuntimes(op.kind) || tensorStage[size_t(t)] != opStage[i]) needsBuffer[size_t(t)] = true;
    }
    if (runsOutsideRuntimes(op.kind)) needsBuffer[size_t(op.outputs[0])] = true;
  }
  model->bufferOf.assign(tensorCount, -1);
  for (size_t t = 0; t < tensorCount; ++t) {
    if (!needsBuffer[t]) continue;
    model->bufferOf[t] = int(model->buffers.size());
    model->buffers.push_back(makeBuffer(nnElementCount(g.tensors[t].shape)));
    if (!model->buffers.back().data) {
      result.error = "out of memory";
      return result;
    }
  }

  const std::vector<bool> packedOnly = packedOnlyConstants(g);
  for (int stage = 0; stage < stageCount; ++stage) {
    RuntimeBuilder b{*model, producer, opStage, stage, nullptr, {}, {}, {}};
    // External ids: buffered tensors this stage's operators read or write.
    bool anyOp = false;
    for (size_t i = 0; i < g.ops.size(); ++i) {
      if (opStage[i] != stage || runsOutsideRuntimes(g.ops[i].kind)) continue;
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
        if (opStage[i] != stage || runsOutsideRuntimes(g.ops[i].kind)) continue;
        if (!b.defineNode(g.ops[i])) {
          result.error = "operator " + std::to_string(i) + " (" + std::string(nnOpKindName(g.ops[i].kind)) +
                         " -> '" + g.tensors[size_t(g.ops[i].outputs[0])].name + "'): " + b.error;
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
      std::vector<xnn_external_value> externals;
      for (const auto& [t, id] : b.externalIds)
        externals.push_back({id, model->buffers[size_t(model->bufferOf[size_t(t)])].data.get()});
      if (xnn_setup_runtime(runtime, externals.size(), externals.data()) != xnn_status_success) {
        result.error = "XNNPACK could not bind the model's buffers";
        return result;
      }
      model->steps.push_back(std::move(step));
      releasePackedConstants(model->graph, packedOnly, opStage, stage);
    }
    for (size_t i = 0; i < g.ops.size(); ++i) {
      if (opStage[i] != stage || !runsOutsideRuntimes(g.ops[i].kind)) continue;
      const NnOp& op = g.ops[i];
      Step step;
      step.concat = {op.kind, op.inputs, op.outputs[0], op.attributes.axis, op.attributes.activation, op.attributes.begin};
      model->steps.push_back(std::move(step));
    }
  }

  for (int t : g.inputs) {
    const NnTensor& nt = g.tensors[size_t(t)];
    model->inputInfo.push_back({nt.name, nt.shape, nnElementCount(nt.shape)});
    model->inputData.push_back(model->buffers[size_t(model->bufferOf[size_t(t)])].data.get());
  }
  for (int t : g.outputs) {
    const NnTensor& nt = g.tensors[size_t(t)];
    model->outputInfo.push_back({nt.name, nt.shape, nnElementCount(nt.shape)});
    model->outputData.push_back(model->buffers[size_t(model->bufferOf[size_t(t)])].data.get());
  }
  result.model = std::move(model);
  return result;
}

}  // namespace

bool runModel(NnModel& model) {
  bool ok = true;
  model.cppStepSeconds = 0;
  for (const Step& step : model.steps) {
    if (step.runtime) {
      ok = xnn_invoke_runtime(step.runtime.get()) == xnn_status_success;
      if (!ok) break;
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    if (step.concat.kind == NnOpKind::slice) runSlice(model, step.concat);
    else runConcat(model, step.concat);
    model.cppStepSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return ok;
}

NnModelProfile modelProfile(const NnModel& model) {
  NnModelProfile p;
  for (const Step& step : model.steps) ++(step.runtime ? p.runtimes : p.cppSteps);
  p.cppStepMs = 1000 * model.cppStepSeconds;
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
