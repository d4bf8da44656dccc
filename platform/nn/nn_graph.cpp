/*
 * Converts half-precision constants, validates operator graphs, counts their arithmetic and splits
 * a graph in two. Validation walks the operators in execution order and tracks which tensors
 * already hold a value; the multiply-add count and the cut then index shapes, operands and the
 * single output without checking them, so they need a graph that passed checkNnGraph. The cut
 * marks operators by dataflow from the state, moves some across the border, distributes constants,
 * inputs and outputs while both parts keep the original tensor numbers, and only at the end
 * renumbers each part with compactGraph.
 */
#include "platform/nn/nn_graph.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/nn/nn_ops.h"

namespace zentro {
namespace {

using Shape = std::vector<int>;

}  // namespace

void nnHalvesToFloats(const uint8_t* halves, size_t count, float* out) {
  // Exponent and mantissa moved to their float places and the exponent
  // rebiased (15 -> 127); the two ends of the exponent range fixed up with
  // selects, not branches, so the loop vectorizes: infinities and NaNs take
  // the top exponent (payload kept), subnormals are renormalized by one exact
  // float subtraction (2^-14 + m * 2^-24 minus 2^-14).
  constexpr uint32_t kTop = 0x0f800000;  // exponent 31, shifted by 13
  // Half 0x3c00 (1.0) shifts to 0x07800000, and adding 112 << 23 gives 0x3f800000, the float 1.0.
  for (size_t k = 0; k < count; ++k) {
    uint16_t h;
    std::memcpy(&h, halves + 2 * k, 2);
    const uint32_t shifted = static_cast<uint32_t>(h & 0x7fff) << 13;
    const uint32_t exponent = shifted & kTop;
    uint32_t bits = shifted + (112u << 23);
    // A second 112 lifts exponent 31 to 31 + 112 + 112 = 255, the float code for infinity and NaN.
    if (exponent == kTop) bits += 112u << 23;
    float subnormal;
    // One more exponent step gives a subnormal the implicit leading 1 it lacks, which the
    // subtraction removes again: half 0x0001 becomes 2^-14 + 2^-24, then 2^-24. Zero comes out as
    // zero.
    const uint32_t lifted = bits + (1u << 23);
    std::memcpy(&subnormal, &lifted, 4);
    subnormal -= 6.103515625e-05f;  // 2^-14
    uint32_t subnormalBits;
    std::memcpy(&subnormalBits, &subnormal, 4);
    if (exponent == 0) bits = subnormalBits;
    // The sign goes in last because the subtraction works on the magnitude; this also keeps
    // negative zero.
    bits |= static_cast<uint32_t>(h & 0x8000) << 16;
    std::memcpy(out + k, &bits, 4);
  }
}

// A scalar's empty shape gives "[]".
std::string nnShapeText(const std::vector<int>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
  return text + "]";
}

std::string_view nnOpKindName(NnOpKind kind) { return nnOpInfo(kind).name; }

size_t nnElementCount(const std::vector<int>& shape) {
  size_t count = 1;
  // A zero or negative dimension makes the whole count 0; cast directly, a negative one would
  // become a huge size_t.
  for (int d : shape) count *= static_cast<size_t>(d > 0 ? d : 0);
  return count;
}

double nnMultiplyAdds(const NnGraph& graph, const NnOp& op) {
  const std::vector<int>& out = graph.tensors[static_cast<size_t>(op.outputs[0])].shape;
  const std::vector<int>& in = graph.tensors[static_cast<size_t>(op.inputs[0])].shape;
  switch (op.kind) {
    case NnOpKind::conv2d: {
      // An output of [1,112,112,32] with a filter of [32,3,3,3] costs 401408 * 3 * 3 * 3 =
      // 10838016; multiplying as double keeps large products from overflowing an integer.
      const std::vector<int>& w = graph.tensors[static_cast<size_t>(op.inputs[1])].shape;  // [O, KH, KW, I]
      return static_cast<double>(nnElementCount(out)) * w[1] * w[2] * w[3];
    }
    case NnOpKind::depthwiseConv2d: {
      const std::vector<int>& w = graph.tensors[static_cast<size_t>(op.inputs[1])].shape;  // [1, KH, KW, C * M]
      return static_cast<double>(nnElementCount(out)) * w[1] * w[2];
    }
    case NnOpKind::transposeConv2d: {
      const std::vector<int>& w = graph.tensors[static_cast<size_t>(op.inputs[1])].shape;  // [O, KH, KW, I]
      // Here each input value is spread over a KH x KW window in each of the O output channels, so
      // the count starts from the input.
      return static_cast<double>(nnElementCount(in)) * w[0] * w[1] * w[2];
    }
    default: return 0;
  }
}

std::string checkNnGraph(const NnGraph& graph) {
  const size_t n = graph.tensors.size();
  for (const NnTensor& t : graph.tensors) {
    size_t count = 1;
    for (int d : t.shape) {
      if (d < 1) return "tensor '" + t.name + "' has shape " + nnShapeText(t.shape);
      count *= static_cast<size_t>(d);
      // Testing after every factor keeps the product from overflowing: count is at most 2^26
      // before it is multiplied by the next int.
      if (count > kNnMaxTensorElements) return "tensor '" + t.name + "' is too large: " + nnShapeText(t.shape);
    }
    if (t.shape.size() > 6) return "tensor '" + t.name + "' has more than 6 dimensions";
    if (!t.data.empty() && t.data.size() != count)
      return "tensor '" + t.name + "' has " + std::to_string(t.data.size()) + " values for shape " +
             nnShapeText(t.shape);
  }

  // available[t]: the tensor has a value at this point of execution.
  std::vector<bool> available(n, false);
  for (size_t t = 0; t < n; ++t) available[t] = !graph.tensors[t].data.empty();
  if (graph.inputs.empty() || graph.outputs.empty()) return "the graph has no inputs or no outputs";
  for (int t : graph.inputs) {
    if (t < 0 || static_cast<size_t>(t) >= n) return "graph input index out of range";
    // Marking each input as available also catches an index listed twice, since its second visit
    // finds it already set.
    if (available[static_cast<size_t>(t)])
      return "graph input '" + graph.tensors[static_cast<size_t>(t)].name + "' is a constant or repeated";
    available[static_cast<size_t>(t)] = true;
  }

  for (size_t i = 0; i < graph.ops.size(); ++i) {
    const NnOp& op = graph.ops[i];
    const std::string where = "operator " + std::to_string(i) + " (" + std::string(nnOpKindName(op.kind)) + ")";
    for (int t : op.inputs) {
      // Index -1, an absent optional operand, passes here and skips the availability test.
      if (t < -1 || t >= static_cast<int>(n)) return where + ": input index out of range";
      if (t >= 0 && !available[static_cast<size_t>(t)])
        return where + ": input '" + graph.tensors[static_cast<size_t>(t)].name + "' is not computed before it is used";
    }
    if (op.outputs.size() != 1 || op.outputs[0] < 0 || static_cast<size_t>(op.outputs[0]) >= n)
      return where + ": needs exactly one output";
    const NnTensor& out = graph.tensors[static_cast<size_t>(op.outputs[0])];
    // Each tensor thus has at most one source: constant, graph input or a single operator. The cut
    // relies on this when it treats a result as belonging to one part.
    if (available[static_cast<size_t>(op.outputs[0])])
      return where + ": output '" + out.name + "' is already computed or a constant";

    std::string problem;
    const std::optional<Shape> expected = nnOutputShape(graph, op, problem);
    if (!expected) return where + ": " + problem;
    if (*expected != out.shape)
      return where + ": output '" + out.name + "' has shape " + nnShapeText(out.shape) + ", expected " +
             nnShapeText(*expected);
    // Set only after the operator's own operands were checked, so an operator cannot read its own
    // result.
    available[static_cast<size_t>(op.outputs[0])] = true;
  }

  for (int t : graph.outputs) {
    if (t < 0 || static_cast<size_t>(t) >= n) return "graph output index out of range";
    const NnTensor& out = graph.tensors[static_cast<size_t>(t)];
    if (!out.data.empty()) return "graph output '" + out.name + "' is a constant";
    if (!available[static_cast<size_t>(t)]) return "graph output '" + out.name + "' is never computed";
  }
  return "";
}

NnGraph compactGraph(NnGraph graph) {
  std::vector<int> remap(graph.tensors.size(), -1);
  NnGraph out;
  // Moves a tensor to the new list on first use and rewrites the index in place. With inputs {5}
  // and an operator reading 5 and 2 and writing 7, the new numbers are 0, 1 and 2; -1 stays as it
  // is.
  auto use = [&](int& index) {
    if (index < 0) return;
    if (remap[static_cast<size_t>(index)] < 0) {
      remap[static_cast<size_t>(index)] = static_cast<int>(out.tensors.size());
      out.tensors.push_back(std::move(graph.tensors[static_cast<size_t>(index)]));
    }
    index = remap[static_cast<size_t>(index)];
  };
  for (int& t : graph.inputs) use(t);
  for (NnOp& op : graph.ops) {
    for (int& t : op.inputs) use(t);
    for (int& t : op.outputs) use(t);
  }
  for (int& t : graph.outputs) use(t);
  out.inputs = std::move(graph.inputs);
  out.outputs = std::move(graph.outputs);
  out.ops = std::move(graph.ops);
  return out;
}

NnGraphCut cutNnGraphAtState(NnGraph graph, const std::vector<int>& state) {
  NnGraphCut cut;
  const size_t tensorCount = graph.tensors.size();
  std::vector<bool> isState(tensorCount, false);
  for (int t : state) {
    // Membership in the graph's inputs also bounds the index before isState is written. On error
    // both parts stay empty.
    if (std::find(graph.inputs.begin(), graph.inputs.end(), t) == graph.inputs.end()) {
      cut.error = "state tensor " + std::to_string(t) + " is not a graph input";
      return cut;
    }
    isState[static_cast<size_t>(t)] = true;
  }
  // A tensor depends on the state when it is a state input or an operator
  // with such an operand computes it.
  std::vector<bool> dependsOnState = isState;
  std::vector<bool> opDependent(graph.ops.size(), false);
  // One forward pass is enough, because operands are computed before the operators that read them.
  for (size_t i = 0; i < graph.ops.size(); ++i) {
    const NnOp& op = graph.ops[i];
    for (int t : op.inputs) opDependent[i] = opDependent[i] || (t >= 0 && dependsOnState[static_cast<size_t>(t)]);
    if (opDependent[i]) dependsOnState[static_cast<size_t>(op.outputs[0])] = true;
  }
  // Operators at the border whose result is larger than the operands it
  // would take across instead move to the dependent part (last first, so a
  // chain can follow): the values handed from one part to the other, and
  // kept per sample between them, shrink.
  std::vector<int> freeReaders(tensorCount, 0);
  std::vector<bool> readByDependent(tensorCount, false);
  for (size_t i = 0; i < graph.ops.size(); ++i)
    for (int t : graph.ops[i].inputs)
      if (t >= 0)
        opDependent[i] ? void(readByDependent[static_cast<size_t>(t)] = true)
                       : void(++freeReaders[static_cast<size_t>(t)]);
  std::vector<bool> isOutput(tensorCount, false);
  for (int t : graph.outputs) isOutput[static_cast<size_t>(t)] = true;
  for (size_t i = graph.ops.size(); i-- > 0;) {
    const NnOp& op = graph.ops[i];
    const size_t result = static_cast<size_t>(op.outputs[0]);
    // Only a result read solely by the dependent part may move: a state-free reader would lose its
    // operand, and a graph output must stay where dependsOnState places it.
    if (opDependent[i] || isOutput[result] || freeReaders[result] > 0 || !readByDependent[result]) continue;
    // Counts the values that would newly cross: constants are copied or moved instead, tensors the
    // dependent part reads already cross, and a repeated operand counts once.
    size_t across = 0;
    std::vector<int> operands;
    for (int t : op.inputs)
      if (t >= 0 && graph.tensors[static_cast<size_t>(t)].data.empty() && !readByDependent[static_cast<size_t>(t)] &&
          std::find(operands.begin(), operands.end(), t) == operands.end()) {
        operands.push_back(t);
        across += nnElementCount(graph.tensors[static_cast<size_t>(t)].shape);
      }
    // A resize from 1024 to 4096 values moves, so 1024 cross instead of 4096; on a tie the
    // operator stays.
    if (across >= nnElementCount(graph.tensors[result].shape)) continue;
    opDependent[i] = true;
    // Updating the readers lets the operator that computed an operand qualify in turn when the
    // loop reaches it.
    for (int t : op.inputs)
      if (t >= 0) --freeReaders[static_cast<size_t>(t)], readByDependent[static_cast<size_t>(t)] = true;
  }
  std::vector<bool> readByFree(tensorCount, false);
  std::fill(readByDependent.begin(), readByDependent.end(), false);
  for (size_t i = 0; i < graph.ops.size(); ++i)
    for (int t : graph.ops[i].inputs)
      if (t >= 0) (opDependent[i] ? readByDependent : readByFree)[static_cast<size_t>(t)] = true;

  NnGraph& free = cut.stateFree;
  NnGraph& dependent = cut.dependent;
  // Both parts get the full tensor table, so operator indexes stay valid until compaction.
  for (NnGraph* part : {&free, &dependent}) {
    part->tensors.resize(tensorCount);
    for (size_t t = 0; t < tensorCount; ++t) {
      part->tensors[t].name = graph.tensors[t].name;
      part->tensors[t].shape = graph.tensors[t].shape;
    }
  }
  for (size_t t = 0; t < tensorCount; ++t) {
    std::vector<float>& data = graph.tensors[t].data;
    if (data.empty()) continue;
    // The copy must precede the move below, which empties data.
    if (readByFree[t] && readByDependent[t]) free.tensors[t].data = data;
    (readByDependent[t] ? dependent : free).tensors[t].data = std::move(data);
  }

  for (size_t i = 0; i < graph.inputs.size(); ++i)
    if (!isState[static_cast<size_t>(graph.inputs[i])]) free.inputs.push_back(graph.inputs[i]);
  // State inputs follow the order of graph.inputs, not of the state argument; sources grows in
  // step with dependent.inputs.
  for (size_t i = 0; i < graph.inputs.size(); ++i)
    if (isState[static_cast<size_t>(graph.inputs[i])]) {
      dependent.inputs.push_back(graph.inputs[i]);
      cut.sources.push_back({static_cast<int>(i), -1});
    }
  for (size_t i = 0; i < graph.inputs.size(); ++i)
    if (!isState[static_cast<size_t>(graph.inputs[i])] && readByDependent[static_cast<size_t>(graph.inputs[i])]) {
      dependent.inputs.push_back(graph.inputs[i]);
      cut.sources.push_back({static_cast<int>(i), -1});
    }
  for (size_t i = 0; i < graph.ops.size(); ++i) {
    NnOp& op = graph.ops[i];
    // Read before the operator is moved away.
    const int result = op.outputs[0];
    (opDependent[i] ? dependent : free).ops.push_back(std::move(op));
    if (!opDependent[i] && readByDependent[static_cast<size_t>(result)]) {
      // The size before the push is the position this result is about to take in free.outputs.
      cut.sources.push_back({-1, static_cast<int>(free.outputs.size())});
      dependent.inputs.push_back(result);
      free.outputs.push_back(result);
    }
  }
  for (int t : graph.outputs) {
    if (dependsOnState[static_cast<size_t>(t)]) {  // outputs never move
      cut.outputs.push_back({false, static_cast<int>(dependent.outputs.size())});
      dependent.outputs.push_back(t);
      continue;
    }
    auto at = std::find(free.outputs.begin(), free.outputs.end(), t);
    // When t is not found, the distance equals the current size, the slot the push then fills; it
    // is taken first because the push can invalidate the iterator.
    cut.outputs.push_back({true, static_cast<int>(at - free.outputs.begin())});
    if (at == free.outputs.end()) free.outputs.push_back(t);
  }
  // Renumbering leaves sources and outputs valid, as they hold positions in the input and output
  // lists, not tensor indexes.
  free = compactGraph(std::move(free));
  dependent = compactGraph(std::move(dependent));
  return cut;
}

}  // namespace zentro
