// How a checked NnGraph runs, planned from the graph alone (no engine in it):
// which operators share a runtime (stages), the steps of a run in order, which
// tensors need a buffer, which operator pairs the engine fuses, and where
// every buffer lies in one arena so that tensors alive at the same step never
// share bytes.
//
// Operators the engine lacks run as C++ kernels (nn_ops.h), so the graph is
// cut at each of them: an operator runs in the latest stage of its operands,
// a kernel's result belongs to the stage after its inputs'; a stage runs as
// one runtime, then its kernels in graph order.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/nn/nn_graph.h"

namespace zentro {

struct NnPlanOptions {
  size_t tailBytes = 0;             // the engine may read this far past a buffer's end
  bool runtimePerOperator = false;  // a stage per operator (benches time each)
};

// A buffered tensor's place in the arena and the run positions it lives
// through (first and last, inclusive; see NnPlan::runOrder).
struct NnBufferSlot {
  int tensor = -1;
  size_t bytes = 0;  // its floats and the tail, rounded up to 64-byte lines
  int first = 0, last = 0;
  size_t offset = 0;  // bytes into the arena, a multiple of 64
};

// One step of a run: a stage's runtime (its operators, in graph order) or
// one C++ kernel. A small runtime of mostly element-wise work (its
// convolutions make fewer than kNnPoolMultiplyAddsPerElement multiply-adds
// per value its other operators write, and fewer than
// kNnPoolMultiplyAdds in all) runs on the calling thread alone: on a pool
// its small operators wait for the workers longer than they compute (the
// matting network's gated-recurrent chains, 16x9 to 128x72: 21-82 per
// value, 1.6 ms a run on one thread, 2.2 ms on a pool of 4), while a larger
// one gains from its convolutions spread (its encoder: 277 M, 41 per value,
// 10.1 ms on one thread, 7.2 ms on two). Except in a plan of a runtime per
// operator, which benches time on the pool.
constexpr double kNnPoolMultiplyAddsPerElement = 100;
constexpr double kNnPoolMultiplyAdds = 50e6;
struct NnPlanStep {
  int stage = 0;
  bool runtime = false;
  std::vector<int> ops;
  bool onPool = true;  // a runtime: on the model's pool, else on the calling thread
};

struct NnPlan {
  std::string error;  // why the graph cannot run; the rest is empty then
  int stageCount = 1;
  std::vector<int> opStage;                // operator -> stage
  std::vector<int> producer;               // tensor -> operator, -1 for graph inputs and constants
  std::vector<int> runOrder;               // operator -> position in the run (0, 1, ...)
  std::vector<bool> needsBuffer;           // tensor -> has a slot in the arena
  std::vector<std::pair<int, int>> fused;  // operator pairs the engine runs as one (first, second)
  std::vector<NnBufferSlot> slots;         // one per buffered tensor, in tensor order
  size_t arenaBytes = 0;
  size_t unsharedBytes = 0;  // what the slots would take without sharing
  std::vector<NnPlanStep> steps;
};

// graph: passed checkNnGraph. Every tensor that is not a constant gets a
// buffer, except a value the engine keeps inside a fused pair (a relu or
// relu6 after an operator of its runtime; a padding read only by the
// convolution after it). A buffer lives from its producer to its last reader,
// both included, so an operator's operands and result never share bytes;
// fused operators run as one somewhere between the first and the last of
// them, so their operands live to the last and their results from the first;
// graph inputs and outputs live through the whole run, since callers fill
// and read them between runs.
NnPlan planNnGraph(const NnGraph& graph, const NnPlanOptions& options);

// Places the slots in one arena: the largest first, each at the lowest
// offset clear of every placed slot whose life meets its own. Sets each
// slot's offset and returns the arena's size in bytes.
size_t planArena(std::vector<NnBufferSlot>& slots);

}  // namespace zentro
