// The operator table: one entry per NnOpKind with everything the runtime
// knows about that operator — its name, the rule that gives its output shape
// from its inputs and attributes, and how it runs: either as an XNNPACK node
// inside a runtime, or as a plain C++ kernel between two runtimes (for
// operators the installed XNNPACK lacks). The graph check (nn_graph.cpp), the
// model readers, the planner (nn_plan.cpp) and the engine all go through it;
// the table, its shape rules and kernels are in nn_ops.cpp, the XNNPACK
// definitions it points at in nn_xnnpack.cpp, the one file that builds
// XNNPACK subgraphs.
//
// Adding an operator: a kind in NnOpKind (nn_graph.h), its entry in the table
// (shape rule, then a definition or a kernel), and the readers' mapping of
// their attributes onto it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/nn/nn_graph.h"

namespace zentro {

// What a shape rule sees: the graph, the operator, and helpers that record the
// first problem found. A rule returns the output shape the operator computes,
// or nullopt after fail().
struct NnShapeCheck {
  const NnGraph& graph;
  const NnOp& op;
  std::string error;

  bool fail(const std::string& message);
  const NnTensor* input(size_t i) const;  // null when absent
  const NnTensor& output() const { return graph.tensors[static_cast<size_t>(op.outputs[0])]; }
  bool needInputs(size_t minCount, size_t maxCount);
  bool needRank(const NnTensor& t, size_t rank);
  bool needConstant(const NnTensor& t);
  bool needActivation(const NnTensor& t);
  bool checkBias(size_t index, int channels);  // absent, or a constant [channels]
};

using NnShapeRule = std::optional<std::vector<int>> (*)(NnShapeCheck& check);

// What a C++ kernel gets: its operator, the graph's shapes, one pointer per
// operand (constants point at their data; null for an absent optional input)
// and the output buffer, sized for the output shape. The fused activation of
// the operator is applied by the engine afterwards.
struct NnKernelCall {
  const NnGraph& graph;
  const NnOp& op;
  std::vector<const float*> inputs;
  float* output = nullptr;
};

using NnKernel = void (*)(const NnKernelCall& call);

// Defines the operator as XNNPACK nodes of the subgraph being built; false
// after setting the builder's error. Implemented in nn_xnnpack.cpp only
// (declared in nn_xnnpack_defines.h).
struct NnXnnBuilder;
using NnXnnDefine = bool (*)(NnXnnBuilder& builder, const NnOp& op);

struct NnOpInfo {
  NnOpKind kind;
  std::string_view name;
  NnShapeRule shape;
  NnXnnDefine define = nullptr;  // exactly one of define and kernel is set
  NnKernel kernel = nullptr;
};

// The entry of an operator kind.
const NnOpInfo& nnOpInfo(NnOpKind kind);

// The output shape the operator computes from its inputs and attributes; on
// nullopt, error holds the reason. Kinds whose output size is not a function
// of the inputs (resize, reshape, transposed convolution) take it from the
// output tensor's declared shape.
std::optional<std::vector<int>> nnOutputShape(const NnGraph& graph, const NnOp& op, std::string& error);

// Output size of a window sliding over `size` cells, as TensorFlow computes
// it; nullopt when the window does not fit or a parameter is out of range
// (below 1, or above 4096).
std::optional<int> nnWindowOutputSize(int size, int window, int stride, int dilation, NnPadding padding);

// The clamp range of a fused activation: [lo, hi], infinite for none.
std::pair<float, float> nnActivationRange(NnActivation activation);

// Numpy broadcasting of two shapes; nullopt when they do not broadcast.
std::optional<std::vector<int>> nnBroadcastShape(const std::vector<int>& p, const std::vector<int>& q);

}  // namespace zentro
