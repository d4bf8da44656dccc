/*
 * Two constant tables drive operator lookup by name. The first gives an element-wise operator its
 * arity and, where it has them, the function that computes one element and the NnOpKind it maps
 * onto; the second gives the forms of convolution. Lookups scan a table in order and compare the
 * whole name, case included. The value functions compute in double even for integer tensors, and a
 * flag from the caller tells the binary ones when integer rules apply. Nothing here changes at run
 * time, so lookups need no set order.
 */
#include "platform/nn/tfjs_ops.h"

#include <algorithm>
#include <cmath>

namespace zentro {
namespace {

double reluValue(double x) { return std::max(x, 0.0); }
double relu6Value(double x) { return std::clamp(x, 0.0, 6.0); }
double sigmoidValue(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double tanhValue(double x) { return std::tanh(x); }
double squareValue(double x) { return x * x; }
double negValue(double x) { return -x; }
double absValue(double x) { return std::fabs(x); }
double floorValue(double x) { return std::floor(x); }
double ceilValue(double x) { return std::ceil(x); }

// The integer flag is unnamed where it makes no difference; it is there so that the function fits
// TfjsElementwiseOp::binary. Results are not wrapped to an integer width.
std::optional<double> addValue(double x, double y, bool) { return x + y; }
std::optional<double> subValue(double x, double y, bool) { return x - y; }
std::optional<double> mulValue(double x, double y, bool) { return x * y; }
std::optional<double> squaredDifferenceValue(double x, double y, bool) { return (x - y) * (x - y); }
std::optional<double> maximumValue(double x, double y, bool) { return std::max(x, y); }
std::optional<double> minimumValue(double x, double y, bool) { return std::min(x, y); }
// Comparisons answer in the same double channel as arithmetic: 1.0 for true, 0.0 for false.
std::optional<double> equalValue(double x, double y, bool) { return static_cast<double>(x == y); }
std::optional<double> notEqualValue(double x, double y, bool) { return static_cast<double>(x != y); }
std::optional<double> lessValue(double x, double y, bool) { return static_cast<double>(x < y); }
std::optional<double> lessEqualValue(double x, double y, bool) { return static_cast<double>(x <= y); }
std::optional<double> greaterValue(double x, double y, bool) { return static_cast<double>(x > y); }
std::optional<double> greaterEqualValue(double x, double y, bool) { return static_cast<double>(x >= y); }

// Integer division truncates toward zero, so -7 / 2 gives -3, where floorDivValue gives -4. Only
// the integer case refuses a zero divisor; in floating point it yields infinity or NaN.
std::optional<double> realDivValue(double x, double y, bool integer) {
  if (integer) return y == 0 ? std::nullopt : std::optional<double>(std::trunc(x / y));
  return x / y;
}

std::optional<double> floorDivValue(double x, double y, bool integer) {
  if (integer && y == 0) return std::nullopt;
  return std::floor(x / y);
}

std::optional<double> floorModValue(double x, double y, bool integer) {
  if (integer && y == 0) return std::nullopt;
  if (integer) {
    const double r = std::fmod(x, y);
    // fmod takes the sign of x, but a floored modulo takes the sign of y, so a nonzero remainder
    // of the other sign is shifted by y: for -7 and 3, fmod gives -1 and the result is 2.
    return r != 0 && ((r < 0) != (y < 0)) ? r + y : r;
  }
  return x - std::floor(x / y) * y;
}

// {op, arity, unary, binary, comparison, converts, kind}
constexpr TfjsElementwiseOp kElementwise[] = {
    {"Relu", 1, reluValue, nullptr, false, true, NnOpKind::relu},
    {"Relu6", 1, relu6Value, nullptr, false, true, NnOpKind::relu6},
    {"Sigmoid", 1, sigmoidValue, nullptr, false, true, NnOpKind::sigmoid},
    {"Tanh", 1, tanhValue, nullptr, false, true, NnOpKind::tanh},
    {"Square", 1, squareValue},
    {"Neg", 1, negValue},
    {"Abs", 1, absValue},
    {"Floor", 1, floorValue},
    {"Ceil", 1, ceilValue},
    {"Elu"},
    {"Sqrt"},
    {"Rsqrt"},
    {"Exp"},
    {"Round"},
    {"Softplus"},
    {"LeakyRelu"},
    {"Add", 2, nullptr, addValue, false, true, NnOpKind::add},
    {"AddV2", 2, nullptr, addValue, false, true, NnOpKind::add},
    {"BiasAdd", 2, nullptr, addValue, false, true, NnOpKind::add},
    {"Sub", 2, nullptr, subValue, false, true, NnOpKind::subtract},
    {"Mul", 2, nullptr, mulValue, false, true, NnOpKind::mul},
    {"Minimum", 2, nullptr, minimumValue, false, true, NnOpKind::minimum},
    {"Maximum", 2, nullptr, maximumValue, false, true, NnOpKind::maximum},
    {"RealDiv", 2, nullptr, realDivValue},
    {"FloorDiv", 2, nullptr, floorDivValue},
    {"FloorMod", 2, nullptr, floorModValue},
    {"SquaredDifference", 2, nullptr, squaredDifferenceValue},
    {"Equal", 2, nullptr, equalValue, true},
    {"NotEqual", 2, nullptr, notEqualValue, true},
    {"Less", 2, nullptr, lessValue, true},
    {"LessEqual", 2, nullptr, lessEqualValue, true},
    {"Greater", 2, nullptr, greaterValue, true},
    {"GreaterEqual", 2, nullptr, greaterEqualValue, true},
};

struct ConvolutionName {
  std::string_view op;
  TfjsConvolution form;
};

constexpr ConvolutionName kConvolutions[] = {
    {"Conv2D", {false, false}},
    {"_FusedConv2D", {false, true}},
    {"DepthwiseConv2dNative", {true, false}},
    {"FusedDepthwiseConv2dNative", {true, true}},
    {"_FusedDepthwiseConv2dNative", {true, true}},
};

}  // namespace

// The pointer refers into node.attrs, so it must not outlive the node.
const TfjsAttr* tfjsAttr(const TfjsNode& node, const char* key) {
  auto it = node.attrs.find(key);
  return it == node.attrs.end() ? nullptr : &it->second;
}

// A match does not mean the value can be computed: rows such as Sqrt hold only a name and keep
// null functions, so test unary or binary before calling it.
const TfjsElementwiseOp* tfjsElementwiseOp(std::string_view op) {
  for (const TfjsElementwiseOp& e : kElementwise)
    if (e.op == op) return &e;
  return nullptr;
}

std::optional<TfjsConvolution> tfjsConvolution(std::string_view op) {
  for (const ConvolutionName& c : kConvolutions)
    if (c.op == op) return c.form;
  return std::nullopt;
}

}  // namespace zentro
