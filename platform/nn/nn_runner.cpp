// The runner of nn_runner.h: loads a graph by planning it (nn_plan.h),
// placing its buffers in one arena and building the XNNPACK runtimes
// (nn_xnnpack.h), then runs the plan's steps in order: a runtime, or an
// operator the installed XNNPACK lacks run by its C++ kernel (nn_ops.h).
// Also the process's one worker pool.

#include "platform/nn/nn_runner.h"

#include <pthreadpool.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/nn/nn_ops.h"
#include "platform/nn/nn_plan.h"
#include "platform/nn/nn_tflite.h"
#include "platform/nn/nn_xnnpack.h"
#include "platform/os/cpu_budget.h"

namespace zentro {
namespace {

using Shape = std::vector<int>;

struct AlignedFree {
  void operator()(float* p) const { std::free(p); }
};

// One runtime, or one operator run by its C++ kernel.
struct Step {
  XnnRuntimePtr runtime;
  int op = -1;           // the kernel's operator, when there is no runtime
  std::vector<int> ops;  // its operators, for profiles
};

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
    if (threads > 1) state.pool.reset(pthreadpool_create(static_cast<size_t>(threads)));
  }
  return state.pool.get();
}

}  // namespace

struct NnModel {
  // Declared before the runtimes so they outlive them: XNNPACK may keep
  // pointers to static data and binds the buffers. Convolution weights are
  // dropped once packed (nn_xnnpack.h).
  NnGraph graph;
  std::deque<std::vector<float>> extraConstants;  // zero biases of convolutions without one
  std::unique_ptr<float, AlignedFree> arena;      // every buffered tensor, placed by the plan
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

// The arena of the plan, zeroed, and every buffered tensor's place in it.
bool allocateArena(NnModel& model, const NnPlan& plan) {
  model.arenaBytes = plan.arenaBytes;
  model.unsharedBytes = plan.unsharedBytes;
  model.arena.reset(static_cast<float*>(std::aligned_alloc(64, std::max<size_t>(model.arenaBytes, 64))));
  if (!model.arena) return false;
  std::memset(model.arena.get(), 0, model.arenaBytes);
  model.bufferOf.assign(model.graph.tensors.size(), nullptr);
  for (const NnBufferSlot& slot : plan.slots)
    model.bufferOf[static_cast<size_t>(slot.tensor)] = model.arena.get() + slot.offset / sizeof(float);
  return true;
}

// The plan's steps with their runtimes (one per runtime step, in order).
void addSteps(NnModel& model, const NnPlan& plan, std::vector<XnnRuntimePtr>& runtimes) {
  size_t next = 0;
  for (const NnPlanStep& planned : plan.steps) {
    Step step;
    if (planned.runtime) step.runtime = std::move(runtimes[next++]);
    else step.op = planned.ops[0];
    step.ops = planned.ops;
    model.steps.push_back(std::move(step));
  }
  model.stepSeconds.assign(model.steps.size(), 0.0);
}

void describeEnds(NnModel& model) {
  const NnGraph& g = model.graph;
  for (int t : g.inputs) {
    const NnTensor& nt = g.tensors[static_cast<size_t>(t)];
    model.inputInfo.push_back({nt.name, nt.shape, nnElementCount(nt.shape)});
    model.inputData.push_back(model.bufferOf[static_cast<size_t>(t)]);
  }
  for (int t : g.outputs) {
    const NnTensor& nt = g.tensors[static_cast<size_t>(t)];
    model.outputInfo.push_back({nt.name, nt.shape, nnElementCount(nt.shape)});
    model.outputData.push_back(model.bufferOf[static_cast<size_t>(t)]);
  }
}

NnLoadResult loadOnPool(NnGraph graph, pthreadpool_t pool, ThreadPoolPtr ownPool, bool runtimePerOperator = false) {
  if (std::string problem = checkNnGraph(graph); !problem.empty()) return {nullptr, problem};
  if (!xnnInitialized()) return {nullptr, "XNNPACK could not be initialized on this processor"};
  auto model = NnModelHandle(new NnModel());
  model->ownPool = std::move(ownPool);
  model->pool = pool;
  model->graph = std::move(graph);
  const NnPlan plan = planNnGraph(model->graph, {XNN_EXTRA_BYTES, runtimePerOperator});
  if (!plan.error.empty()) return {nullptr, plan.error};
  if (!allocateArena(*model, plan)) return {nullptr, "out of memory"};
  XnnBuildResult built = buildXnnRuntimes(model->graph, plan, model->bufferOf, pool, model->extraConstants);
  if (!built.error.empty()) return {nullptr, built.error};
  addSteps(*model, plan, built.runtimes);
  describeEnds(*model);
  return {std::move(model), ""};
}

// Runs a C++ kernel step: gathers its operands, runs it, applies its clamp.
void runKernel(NnModel& model, const NnOp& op) {
  const NnGraph& g = model.graph;
  std::vector<const float*>& inputs = model.kernelInputs;  // capacity kept from run to run
  inputs.clear();
  for (int t : op.inputs) {
    if (t < 0) inputs.push_back(nullptr);
    else if (!g.tensors[static_cast<size_t>(t)].data.empty())
      inputs.push_back(g.tensors[static_cast<size_t>(t)].data.data());
    else inputs.push_back(model.bufferOf[static_cast<size_t>(t)]);
  }
  NnKernelCall call{g, op, std::move(inputs), model.bufferOf[static_cast<size_t>(op.outputs[0])]};
  nnOpInfo(op.kind).kernel(call);
  inputs = std::move(call.inputs);
  if (op.attributes.activation != NnActivation::none) {
    const auto [lo, hi] = nnActivationRange(op.attributes.activation);
    const size_t n = nnElementCount(g.tensors[static_cast<size_t>(op.outputs[0])].shape);
    for (size_t i = 0; i < n; ++i) call.output[i] = std::clamp(call.output[i], lo, hi);
  }
}

}  // namespace

NnLoadResult loadTfliteModel(std::span<const uint8_t> bytes, int threads) {
  NnGraphResult read = readTfliteGraph(bytes);
  if (!read.error.empty()) {
    NnLoadResult result;
    result.error = read.error;
    return result;
  }
  return loadNnGraph(std::move(read.graph), threads);
}

NnLoadResult loadNnGraphOnOwnPool(NnGraph graph, int poolThreads, bool runtimePerOperator) {
  ThreadPoolPtr own;
  if (poolThreads > 1) {
    own.reset(pthreadpool_create(static_cast<size_t>(poolThreads)));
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
      runKernel(model, model.graph.ops[static_cast<size_t>(step.op)]);
    }
    const auto end = std::chrono::steady_clock::now();
    model.stepSeconds[k] = std::chrono::duration<double>(end - start).count();
    if (!step.runtime) model.kernelSeconds += model.stepSeconds[k];
    start = end;
  }
  return ok;
}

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
      const NnOp& op = model.graph.ops[static_cast<size_t>(i)];
      sp.kinds.push_back(op.kind);
      sp.outputShapes.push_back(model.graph.tensors[static_cast<size_t>(op.outputs[0])].shape);
      sp.multiplyAdds += nnMultiplyAdds(model.graph, op);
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
    if (model.outputInfo[i].name == name) return static_cast<int>(i);
  return -1;
}

}  // namespace zentro
