// Neural-network runner: loads a model once (TFLite bytes or an NnGraph) into
// an engine runtime with its own input and output buffers, then runs it on
// float32 NHWC data the caller writes in place.
//
//   NnLoadResult loaded = loadTfliteModel(modelBytes(ModelFile::faceLandmark));
//   if (!loaded.model) report(loaded.error);
//   float* in = modelInput(*loaded.model, 0);       // write 1*192*192*3 floats
//   if (runModel(*loaded.model)) use(modelOutput(*loaded.model, 0));
//
// A model runs one inference at a time; runs allocate nothing. Models that
// use worker threads share the process's one pool, sized by the thread budget
// (platform/os/cpu_budget.h), whose idle workers sleep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nn/nn_graph.h"

namespace zentro {

struct NnModel;  // opaque: the engine runtime and its buffers
struct NnModelDeleter {
  void operator()(NnModel* model) const;
};
using NnModelHandle = std::unique_ptr<NnModel, NnModelDeleter>;

struct NnLoadResult {
  NnModelHandle model;  // null on failure
  std::string error;    // why loading failed, e.g. "unsupported operator SQUEEZE"
};

struct NnTensorInfo {
  std::string name;
  std::vector<int> shape;  // e.g. {1, 192, 192, 3}
  size_t elementCount = 0;
};

// The most threads the shared pool gets: beyond four, these networks run no
// faster (bench "nn").
constexpr int kMaxNnPoolThreads = 4;

// Threads of the shared pool (the calling thread included) for a thread
// budget: the whole budget, at most kMaxNnPoolThreads; below a budget of 4,
// the calling thread alone. The pool's idle workers sleep after a spin of a
// few microseconds (platform/nn/nn_pool.cpp), leaving the CPUs to the video
// decoder and OpenCV, and a worker that has not woken by the time a job's
// tiles are gone is not waited for. On these small networks a pool of 2
// is about 1.3x faster for 1.4x the CPU time (bench "nn"): on two CPUs beside
// the decoder, a 10 s clip took 8.4-9.5 s and 12.8-14.3 CPU s with a pool of
// 2 against 10.1-12.4 s and as many CPU s on the calling thread, so a budget
// of 2 (and 3) keeps the networks on the calling thread. On 16 CPUs a pool of
// 4 takes the same clip from 9.4 to 6.2-7.0 s.
int nnPoolThreadsFor(int budget);

// nnPoolThreadsFor(threadBudget()).
int nnPoolThreads();

// Threads used by models loaded with threads = 0: nnPoolThreads().
int defaultNnThreads();

// Threads of the shared pool once it exists (1 when the budget allows no
// workers), 0 before any model asked for it. Tests check it follows the budget.
size_t nnSharedPoolThreads();

// bytes: a .tflite file; copied as needed, so it may go away after the call.
// threads: 1 runs the model on the calling thread only; 0 or more than 1 runs
// it on the shared pool (nnPoolThreads() threads, the calling thread when
// that is 1). There is one pool whatever the count asked for.
NnLoadResult loadTfliteModel(std::span<const uint8_t> bytes, int threads = 0);

// A graph built in memory (the TFLite reader's output, or another format's).
NnLoadResult loadNnGraph(NnGraph graph, int threads = 0);

// For tests and benches: the model on a pool of its own with exactly
// poolThreads threads (the calling thread included; 1: none), whatever the
// thread budget. runtimePerOperator: every operator a runtime of its own, so
// modelProfile times each (the same values; slower, for benches).
NnLoadResult loadNnGraphOnOwnPool(NnGraph graph, int poolThreads, bool runtimePerOperator = false);

size_t modelInputCount(const NnModel& model);
size_t modelOutputCount(const NnModel& model);
const NnTensorInfo& modelInputInfo(const NnModel& model, size_t index);   // index < modelInputCount
const NnTensorInfo& modelOutputInfo(const NnModel& model, size_t index);  // index < modelOutputCount

// Where to write input `index` before runModel: elementCount floats, NHWC.
// The pointer stays valid for the model's lifetime.
float* modelInput(NnModel& model, size_t index);

// Runs one inference; false when the engine reports a failure.
bool runModel(NnModel& model);

// Output `index` of the last run: elementCount floats, valid until the next run.
const float* modelOutput(const NnModel& model, size_t index);

// The output's index by tensor name, or -1.
int findModelOutput(const NnModel& model, std::string_view name);

// For benches: how the model runs (engine runtimes, and the concatenations
// and slices done in C++ between them) and the time the last runModel spent
// in those C++ steps.
// One step of a run: an engine runtime, or an operator run by its C++ kernel.
struct NnStepProfile {
  bool runtime = false;
  std::vector<NnOpKind> kinds;                 // its operators, in order
  std::vector<std::vector<int>> outputShapes;  // their results' shapes
  double multiplyAdds = 0;                     // of its convolutions (the rest count 0)
  double ms = 0;                               // the last runModel
};
struct NnModelProfile {
  int runtimes = 0;
  int cppSteps = 0;
  double cppStepMs = 0;
  std::vector<NnStepProfile> steps;
  size_t bufferBytes = 0;          // the arena of tensors crossing steps, graph inputs and outputs
  size_t unsharedBufferBytes = 0;  // what they would take with a buffer each
};
NnModelProfile modelProfile(const NnModel& model);

}  // namespace zentro
