// TensorFlow.js operators known by name to both the folder (tfjs_fold.cpp)
// and the converter (nn_tfjs.cpp): attribute lookup, the element-wise
// operators with their value on constant elements and the operator the
// converter maps them onto, and the forms of convolution.
#pragma once

#include <optional>
#include <string_view>

#include "platform/nn/nn_graph.h"
#include "platform/nn/nn_tfjs.h"

namespace zentro {

// The node's attribute `key`, or null.
const TfjsAttr* tfjsAttr(const TfjsNode& node, const char* key);

struct TfjsElementwiseOp {
  std::string_view op;
  int arity = 1;
  // Value of one element on constants; a unary operator without one is not
  // computed (the folder keeps its shape only). A binary one gives nullopt
  // where it has no value (an integer division by zero).
  double (*unary)(double x) = nullptr;
  std::optional<double> (*binary)(double x, double y, bool integer) = nullptr;
  bool comparison = false;  // a binary operator with a bool result
  bool converts = false;    // the converter maps it onto `kind`
  NnOpKind kind = NnOpKind::relu;
};

// The element-wise operator named op, or null.
const TfjsElementwiseOp* tfjsElementwiseOp(std::string_view op);

struct TfjsConvolution {
  bool depthwise = false;  // filter [KH, KW, C, M], else [KH, KW, I, O]
  bool fused = false;      // fused_ops (a bias, then a clamp) follow
};

// Conv2D, _FusedConv2D, DepthwiseConv2dNative and its two fused forms;
// nullopt for any other operator.
std::optional<TfjsConvolution> tfjsConvolution(std::string_view op);

}  // namespace zentro
