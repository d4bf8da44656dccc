// Neural-network runner: loads a model once (TFLite bytes or an NnGraph) into
// an engine runtime with its own input and output buffers, then runs it on
// float32 NHWC data the caller writes in place.
//
//   NnLoadResult loaded = loadTfliteModel(modelBytes(ModelFile::faceLandmark));
//   if (!loaded.model) report(loaded.error);
//   float* in = modelInput(*loaded.model, 0);       // write 1*192*192*3 floats
//   if (runModel(*loaded.model)) use(modelOutput(*loaded.model, 0));
//
// A model runs one inference at a time; runs allocate nothing. All models
// share one worker pool per thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nn_graph.h"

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

// Threads used by models loaded with threads = 0: the number of cores, at most 4.
int defaultNnThreads();

// The thread count asked for with ZENTRO_THREADS (a count from 1 to 64), or 0
// (the default) when it is unset or holds anything else.
int nnThreadsFromEnvironment();

// bytes: a .tflite file; copied as needed, so it may go away after the call.
// threads: worker threads for one inference (0: defaultNnThreads(), 1: the calling thread only).
NnLoadResult loadTfliteModel(std::span<const uint8_t> bytes, int threads = 0);

// A graph built in memory (the TFLite reader's output, or another format's).
NnLoadResult loadNnGraph(NnGraph graph, int threads = 0);

size_t modelInputCount(const NnModel& model);
size_t modelOutputCount(const NnModel& model);
const NnTensorInfo& modelInputInfo(const NnModel& model, size_t index);    // index < modelInputCount
const NnTensorInfo& modelOutputInfo(const NnModel& model, size_t index);   // index < modelOutputCount

// Where to write input `index` before runModel: elementCount floats, NHWC.
// The pointer stays valid for the model's lifetime.
float* modelInput(NnModel& model, size_t index);

// Runs one inference; false when the engine reports a failure.
bool runModel(NnModel& model);

// Output `index` of the last run: elementCount floats, valid until the next run.
const float* modelOutput(const NnModel& model, size_t index);

// The output's index by tensor name, or -1.
int findModelOutput(const NnModel& model, std::string_view name);

}  // namespace zentro
