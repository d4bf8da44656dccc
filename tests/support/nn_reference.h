// The one reference for the network operators: plain loops over float
// tensors, written for clarity, and an interpreter that runs a whole NnGraph
// with them. The engine's tests compare its results with these; the TF.js
// reader's tests map TensorFlow's nodes onto the same operators.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "platform/nn/nn_graph.h"

namespace zentro {

// A float tensor, row-major; at() indexes NHWC.
struct RefTensor {
  std::vector<int> shape;
  std::vector<float> v;
  std::vector<int32_t> ints;  // an integer constant's values instead (TensorFlow's parameter tensors)

  float& at(int n, int y, int x, int c) {
    return v[static_cast<size_t>(((n * shape[1] + y) * shape[2] + x) * shape[3] + c)];
  }
  float at(int n, int y, int x, int c) const {
    return v[static_cast<size_t>(((n * shape[1] + y) * shape[2] + x) * shape[3] + c)];
  }
};

RefTensor refZeros(std::vector<int> shape);
RefTensor refRandom(std::vector<int> shape, std::mt19937& rng, float lo = -1, float hi = 1);
float refActivate(float x, NnActivation a);

// The operators, with the layouts and attributes of nn_graph.h; fused
// activations applied where the operator takes one.
RefTensor refConv2d(const RefTensor& x, const RefTensor& w, const RefTensor* bias, const NnOpAttributes& a);
RefTensor refDepthwiseConv2d(const RefTensor& x, const RefTensor& w, const RefTensor* bias, const NnOpAttributes& a);
RefTensor refTransposeConv2d(const RefTensor& x, const RefTensor& w, const RefTensor& bias, int oh, int ow,
                             const NnOpAttributes& a);
RefTensor refPool(const RefTensor& x, const NnOpAttributes& a, bool isMax);
RefTensor refMeanHw(const RefTensor& x, bool keepDims);
RefTensor refPad(const RefTensor& x, const std::vector<int>& before, const std::vector<int>& after);
RefTensor refResizeBilinear(const RefTensor& x, int oh, int ow, bool alignCorners, bool halfPixel);
RefTensor refBinary(const RefTensor& p, const RefTensor& q, const std::function<float(float, float)>& f,
                    NnActivation act);
RefTensor refUnary(const RefTensor& x, const std::function<float(float)>& f);
RefTensor refConcatenation(const std::vector<const RefTensor*>& parts, int axis);
RefTensor refSlice(const RefTensor& x, const std::vector<int>& begin, const std::vector<int>& shape);
// add, mul, subtract, minimum, maximum as a function of two values.
std::function<float(float, float)> refBinaryFunction(NnOpKind kind);

// Runs the graph operator by operator with the functions above; the values of
// graph.outputs, in order. inputs: values for graph.inputs, in order.
std::vector<RefTensor> interpretNnGraph(const NnGraph& g, const std::vector<RefTensor>& inputs);

}  // namespace zentro
