// Small NnGraphs built by hand for the engine's tests: tensors named t0, t1,
// ... in the order they are made, one output per operator.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/nn/nn_graph.h"

namespace zentro {

struct NnGraphBuilder {
  NnGraph graph;

  int tensor(std::vector<int> shape, std::vector<float> data = {}) {
    graph.tensors.push_back({"t" + std::to_string(graph.tensors.size()), std::move(shape), std::move(data)});
    return static_cast<int>(graph.tensors.size() - 1);
  }
  int input(std::vector<int> shape) {
    const int t = tensor(std::move(shape));
    graph.inputs.push_back(t);
    return t;
  }
  // A constant with every element `value`.
  int constant(std::vector<int> shape, float value) {
    const size_t n = nnElementCount(shape);
    return tensor(std::move(shape), std::vector<float>(n, value));
  }
  // The operator's result: a new tensor of outShape.
  int op(NnOpKind kind, std::vector<int> operands, std::vector<int> outShape, NnOpAttributes a = {}) {
    const int out = tensor(std::move(outShape));
    graph.ops.push_back({kind, std::move(operands), {out}, std::move(a)});
    return out;
  }
};

}  // namespace zentro
