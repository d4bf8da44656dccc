// Neural-network graphs in memory, independent of file format and engine: the
// TFLite reader (and later other model formats) produce an NnGraph, the engine
// (planned by nn_plan.cpp, built by nn_xnnpack.cpp) consumes it. Activations are float32 NHWC; constants
// are float32 in the layouts listed at NnOpKind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentro {

struct NnTensor {
  std::string name;
  std::vector<int> shape;   // every dimension >= 1; empty for a scalar
  std::vector<float> data;  // constant values (row-major), empty for activations
};

// Operators and their tensor inputs, in order. Constant operands must have data.
// What each kind computes, its shape rule and how it runs: nn_ops.h.
enum class NnOpKind {
  conv2d,           // input NHWC, filter [O, KH, KW, I], bias [O] or -1
  depthwiseConv2d,  // input NHWC, filter [1, KH, KW, C*M], bias [C*M] or -1; M from the shapes
  transposeConv2d,  // input NHWC, filter [O, KH, KW, I], bias [O] or -1; output size from the output tensor
  add,              // a, b (numpy broadcasting)
  mul,              // a, b (numpy broadcasting)
  relu,             // x
  relu6,            // x
  hardSwish,        // x
  sigmoid,          // x
  prelu,            // x NHWC, slopes with C values ([C], [1, 1, C], ...)
  maxPool2d,        // x NHWC
  averagePool2d,    // x NHWC; padded cells are left out of the average (TensorFlow's rule)
  mean,             // x; attributes.axes, attributes.keepDims
  pad,              // x; attributes.padBefore / padAfter per dimension, padded with zeros
  resizeBilinear,   // x NHWC; output size from the output tensor
  reshape,          // x; the new shape is the output tensor's shape
  concatenation,    // x0, x1, ...; attributes.axis
  subtract,         // a - b (numpy broadcasting); either may be the constant
  minimum,          // min(a, b) (numpy broadcasting)
  maximum,          // max(a, b) (numpy broadcasting)
  tanh,             // x
  slice,            // x; attributes.begin per dimension, the size is the output tensor's shape
};

enum class NnPadding { same, valid };  // same: TensorFlow's, the extra cell after

// Clamp applied to an operator's result.
enum class NnActivation { none, relu, reluMinus1To1, relu6 };

struct NnOpAttributes {
  NnPadding padding = NnPadding::valid;
  int strideH = 1, strideW = 1;
  int dilationH = 1, dilationW = 1;
  int filterH = 1, filterW = 1;  // pools
  NnActivation activation = NnActivation::none;
  std::vector<int> padBefore, padAfter;  // pad: one entry per dimension
  bool alignCorners = false;             // resizeBilinear
  bool halfPixelCenters = false;         // resizeBilinear; neither flag: TensorFlow 1 legacy sampling
  std::vector<int> axes;                 // mean: distinct, 0 <= axis < rank
  bool keepDims = false;                 // mean
  int axis = 0;                          // concatenation: 0 <= axis < rank
  std::vector<int> begin;                // slice: first index per dimension
};

struct NnOp {
  NnOpKind kind = NnOpKind::relu;
  std::vector<int> inputs;   // tensor indexes; -1 for an absent optional input
  std::vector<int> outputs;  // tensor indexes; exactly one
  NnOpAttributes attributes;
};

// Operators are in execution order: every operand is a graph input, a constant
// or the output of an earlier operator.
struct NnGraph {
  std::vector<NnTensor> tensors;
  std::vector<NnOp> ops;
  std::vector<int> inputs;   // tensor indexes
  std::vector<int> outputs;  // tensor indexes
};

std::string_view nnOpKindName(NnOpKind kind);  // the operator table's name

// What a model reader returns.
struct NnGraphResult {
  NnGraph graph;
  std::string error;  // empty on success, else e.g. "unsupported operator SQUEEZE"
};

// count IEEE halves (2 bytes each, little-endian, any alignment) to single
// precision into out, exactly (subnormals normalized, infinities and NaN
// payloads kept): the readers' float16 constants become float32 with it.
void nnHalvesToFloats(const uint8_t* halves, size_t count, float* out);

// "[1,224,224,3]", for messages.
std::string nnShapeText(const std::vector<int>& shape);

// Product of the dimensions (1 for a scalar).
size_t nnElementCount(const std::vector<int>& shape);

// Multiply-adds of a convolution, depthwise or transposed convolution of the
// graph (one per filter tap and output value; a transposed one per tap and
// input value), 0 for every other operator: the arithmetic the network's
// speed is measured against.
double nnMultiplyAdds(const NnGraph& graph, const NnOp& op);

// The largest element count accepted for one tensor, so a corrupt shape cannot
// make the engine reserve gigabytes.
constexpr size_t kNnMaxTensorElements = static_cast<size_t>(1) << 26;

// Checks the graph's structure and that every operator's output shape follows
// from its inputs and attributes. Returns an empty string when the graph is
// sound, else a message naming the first offending operator or tensor.
std::string checkNnGraph(const NnGraph& graph);

// The graph with only the tensors its operators, inputs and outputs refer to,
// renumbered in order of first use.
NnGraph compactGraph(NnGraph graph);

// Where a value of one part of a cut graph comes from: input `graphInput` of
// the whole graph (a position in its inputs), or output `stateFreeOutput` of
// the state-free part; the other is -1.
struct NnCutSource {
  int graphInput = -1;
  int stateFreeOutput = -1;
};

// Where an output of the whole graph is computed: output `index` of the
// state-free part, or of the dependent part.
struct NnCutOutput {
  bool inStateFree = false;
  int index = 0;
};

// A graph cut in two by dataflow from its state inputs. Running stateFree,
// then dependent with its inputs filled as `sources` says, computes every
// operator of the graph once, each part in the graph's order; stateFree
// needs none of the state, so it can run for one sample while dependent
// runs for the one before.
struct NnGraphCut {
  // Every operator none of whose operands depends on a state input through
  // any chain of operators. Inputs: the graph's other inputs, in order;
  // outputs: its results the dependent part reads (in the order they are
  // computed), then the graph's outputs it computes that are not among them.
  NnGraph stateFree;
  // The other operators. Inputs: the state inputs, the graph's other inputs
  // it reads, then the state-free results it reads; outputs: the graph's
  // outputs it computes, in order.
  NnGraph dependent;
  std::vector<NnCutSource> sources;  // per input of dependent
  std::vector<NnCutOutput> outputs;  // per output of the whole graph
  std::string error;                 // a state tensor that is not a graph input
};

// state: tensor indexes, each one of graph.inputs. Constants read by both
// parts are copied, the others moved; both parts are compacted.
NnGraphCut cutNnGraphAtState(NnGraph graph, const std::vector<int>& state);

}  // namespace zentro
