#include "platform/nn/nn_plan.h"

#include <algorithm>

#include "platform/nn/nn_ops.h"

namespace zentro {
namespace {

bool isKernel(const NnOp& op) { return nnOpInfo(op.kind).kernel != nullptr; }

bool isComputed(const NnGraph& g, int t) { return t >= 0 && g.tensors[static_cast<size_t>(t)].data.empty(); }

// An operator runs in the latest stage of its operands; a C++ kernel's
// output belongs to the stage after its inputs'.
void assignStages(const NnGraph& g, bool perOperator, NnPlan& plan) {
  std::vector<int> tensorStage(g.tensors.size(), 0);
  plan.opStage.assign(g.ops.size(), 0);
  plan.producer.assign(g.tensors.size(), -1);
  for (size_t i = 0; i < g.ops.size(); ++i) {
    const NnOp& op = g.ops[i];
    int s = 0;
    for (int t : op.inputs)
      if (isComputed(g, t)) s = std::max(s, tensorStage[static_cast<size_t>(t)]);
    if (perOperator) s = static_cast<int>(i);
    plan.opStage[i] = s;
    tensorStage[static_cast<size_t>(op.outputs[0])] = isKernel(op) ? s + 1 : s;
    plan.producer[static_cast<size_t>(op.outputs[0])] = static_cast<int>(i);
    plan.stageCount = std::max(plan.stageCount, s + 1);
  }
}

// Every tensor that is not a constant lives in the arena, also inside a
// runtime (a workspace per runtime would hold them all over again). False
// with the plan's error when a graph output is no operator's result.
bool markBuffers(const NnGraph& g, NnPlan& plan) {
  plan.needsBuffer.assign(g.tensors.size(), false);
  for (int t : g.inputs) plan.needsBuffer[static_cast<size_t>(t)] = true;
  for (int t : g.outputs) {
    if (plan.producer[static_cast<size_t>(t)] < 0) {
      plan.error = "graph output '" + g.tensors[static_cast<size_t>(t)].name + "' is a graph input";
      return false;
    }
  }
  for (const NnOp& op : g.ops) {
    for (int t : op.inputs)
      if (isComputed(g, t)) plan.needsBuffer[static_cast<size_t>(t)] = true;
    plan.needsBuffer[static_cast<size_t>(op.outputs[0])] = true;
  }
  return true;
}

// The engine fuses two operators of one runtime only through a value of its
// own: a clamp (relu, relu6) into the operator before it, a zero spatial
// padding into the convolution after it. That value needs no buffer.
void findFusedPairs(const NnGraph& g, NnPlan& plan) {
  const size_t tensorCount = g.tensors.size();
  std::vector<int> readers(tensorCount, 0), reader(tensorCount, -1);
  for (size_t i = 0; i < g.ops.size(); ++i)
    for (int t : g.ops[i].inputs)
      if (t >= 0) ++readers[static_cast<size_t>(t)], reader[static_cast<size_t>(t)] = static_cast<int>(i);
  std::vector<bool> isOutput(tensorCount, false);
  for (int t : g.outputs) isOutput[static_cast<size_t>(t)] = true;
  for (size_t t = 0; t < tensorCount; ++t) {
    const int p = plan.producer[t];
    if (p < 0 || readers[t] != 1 || isOutput[t]) continue;
    const NnOp& from = g.ops[static_cast<size_t>(p)];
    const NnOp& to = g.ops[static_cast<size_t>(reader[t])];
    if (isKernel(from) || isKernel(to) ||
        plan.opStage[static_cast<size_t>(p)] != plan.opStage[static_cast<size_t>(reader[t])])
      continue;
    const bool clamp = to.kind == NnOpKind::relu || to.kind == NnOpKind::relu6;
    const bool padIntoConv = from.kind == NnOpKind::pad &&
                             (to.kind == NnOpKind::conv2d || to.kind == NnOpKind::depthwiseConv2d) &&
                             to.inputs[0] == static_cast<int>(t);
    if (clamp || padIntoConv) {
      plan.needsBuffer[t] = false;
      plan.fused.push_back({p, reader[t]});
    }
  }
}

// Whether a runtime of these operators gains from the pool (NnPlanStep).
bool poolPays(const NnGraph& g, const std::vector<int>& ops) {
  double multiplyAdds = 0, elements = 0;
  for (int i : ops) {
    const NnOp& op = g.ops[static_cast<size_t>(i)];
    const double m = nnMultiplyAdds(g, op);
    if (m > 0) {
      multiplyAdds += m;
    } else {
      elements += static_cast<double>(nnElementCount(g.tensors[static_cast<size_t>(op.outputs[0])].shape));
    }
  }
  return multiplyAdds >= kNnPoolMultiplyAdds || multiplyAdds >= kNnPoolMultiplyAddsPerElement * elements;
}

// Stage by stage: its runtime's operators first, then its kernels.
void orderRun(const NnGraph& g, bool runtimePerOperator, NnPlan& plan) {
  plan.runOrder.assign(g.ops.size(), 0);
  int position = 0;
  for (int stage = 0; stage < plan.stageCount; ++stage) {
    NnPlanStep runtime{stage, true, {}};
    for (size_t i = 0; i < g.ops.size(); ++i)
      if (plan.opStage[i] == stage && !isKernel(g.ops[i])) runtime.ops.push_back(static_cast<int>(i));
    runtime.onPool = runtimePerOperator || poolPays(g, runtime.ops);
    if (!runtime.ops.empty()) plan.steps.push_back(runtime);
    for (size_t i = 0; i < g.ops.size(); ++i)
      if (plan.opStage[i] == stage && isKernel(g.ops[i])) plan.steps.push_back({stage, false, {static_cast<int>(i)}});
  }
  for (const NnPlanStep& step : plan.steps)
    for (int i : step.ops) plan.runOrder[static_cast<size_t>(i)] = position++;
}

// A slot per buffered tensor, living from its producer to its last reader.
std::vector<int> makeSlots(const NnGraph& g, size_t tailBytes, NnPlan& plan) {
  std::vector<int> slotOf(g.tensors.size(), -1);
  for (size_t t = 0; t < g.tensors.size(); ++t) {
    if (!plan.needsBuffer[t]) continue;
    slotOf[t] = static_cast<int>(plan.slots.size());
    NnBufferSlot slot;
    slot.tensor = static_cast<int>(t);
    slot.bytes = (nnElementCount(g.tensors[t].shape) * sizeof(float) + tailBytes + 63) / 64 * 64;
    slot.first = slot.last = plan.producer[t] < 0 ? 0 : plan.runOrder[static_cast<size_t>(plan.producer[t])];
    plan.slots.push_back(slot);
  }
  for (size_t i = 0; i < g.ops.size(); ++i)
    for (int t : g.ops[i].inputs)
      if (t >= 0 && slotOf[static_cast<size_t>(t)] >= 0) {
        NnBufferSlot& slot = plan.slots[static_cast<size_t>(slotOf[static_cast<size_t>(t)])];
        slot.last = std::max(slot.last, plan.runOrder[i]);
      }
  return slotOf;
}

// Fused operators run as one, somewhere between the first and the last of
// them: their operands live until the last, their results from the first on.
// Pairs chain (a padding, a convolution, a clamp).
void widenFusedLives(const NnGraph& g, const std::vector<int>& slotOf, NnPlan& plan) {
  std::vector<int> group(g.ops.size());
  for (size_t i = 0; i < group.size(); ++i) group[i] = static_cast<int>(i);
  auto root = [&](int i) {
    while (group[static_cast<size_t>(i)] != i)
      i = group[static_cast<size_t>(i)] = group[static_cast<size_t>(group[static_cast<size_t>(i)])];
    return i;
  };
  for (const auto& [first, second] : plan.fused) group[static_cast<size_t>(root(second))] = root(first);
  std::vector<int> groupFirst(g.ops.size(), static_cast<int>(g.ops.size())), groupLast(g.ops.size(), 0);
  for (size_t i = 0; i < g.ops.size(); ++i) {
    const size_t r = static_cast<size_t>(root(static_cast<int>(i)));
    groupFirst[r] = std::min(groupFirst[r], plan.runOrder[i]);
    groupLast[r] = std::max(groupLast[r], plan.runOrder[i]);
  }
  for (size_t i = 0; i < g.ops.size(); ++i) {
    const size_t r = static_cast<size_t>(root(static_cast<int>(i)));
    if (groupFirst[r] == groupLast[r]) continue;
    for (int t : g.ops[i].inputs)
      if (t >= 0 && slotOf[static_cast<size_t>(t)] >= 0) {
        NnBufferSlot& slot = plan.slots[static_cast<size_t>(slotOf[static_cast<size_t>(t)])];
        slot.last = std::max(slot.last, groupLast[r]);
      }
    if (const int out = slotOf[static_cast<size_t>(g.ops[i].outputs[0])]; out >= 0)
      plan.slots[static_cast<size_t>(out)].first = std::min(plan.slots[static_cast<size_t>(out)].first, groupFirst[r]);
  }
}

}  // namespace

NnPlan planNnGraph(const NnGraph& graph, const NnPlanOptions& options) {
  NnPlan plan;
  assignStages(graph, options.runtimePerOperator, plan);
  if (!markBuffers(graph, plan)) {
    NnPlan failed;
    failed.error = plan.error;
    return failed;
  }
  findFusedPairs(graph, plan);
  orderRun(graph, options.runtimePerOperator, plan);
  const std::vector<int> slotOf = makeSlots(graph, options.tailBytes, plan);
  widenFusedLives(graph, slotOf, plan);
  for (const std::vector<int>* ends : {&graph.inputs, &graph.outputs})
    for (int t : *ends) {
      plan.slots[static_cast<size_t>(slotOf[static_cast<size_t>(t)])].first = 0;
      plan.slots[static_cast<size_t>(slotOf[static_cast<size_t>(t)])].last = static_cast<int>(graph.ops.size());
    }
  plan.arenaBytes = planArena(plan.slots);
  for (const NnBufferSlot& slot : plan.slots) plan.unsharedBytes += slot.bytes;
  return plan;
}

size_t planArena(std::vector<NnBufferSlot>& slots) {
  std::vector<size_t> order(slots.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return slots[a].bytes > slots[b].bytes; });
  std::vector<size_t> placed;
  std::vector<std::pair<size_t, size_t>> taken;  // [offset, end) of placed slots alive with this one
  size_t arena = 0;
  for (size_t i : order) {
    NnBufferSlot& slot = slots[i];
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

}  // namespace zentro
