#include "platform/nn/nn_graph.h"

#include <algorithm>
#include <optional>

namespace zentro {
namespace {

using Shape = std::vector<int>;

std::string shapeText(const Shape& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
  return text + "]";
}

// Windows, strides and dilations beyond this are refused (real networks stay
// far below), which keeps every padding computation far from overflow.
constexpr int kMaxWindow = 4096;

// Output size of a window sliding over `size` cells, as TensorFlow computes it.
std::optional<int> windowOutputSize(int size, int window, int stride, int dilation, NnPadding padding) {
  if (window < 1 || stride < 1 || dilation < 1 || window > kMaxWindow || stride > kMaxWindow ||
      dilation > kMaxWindow)
    return std::nullopt;
  if (padding == NnPadding::same) return int((long(size) + stride - 1) / stride);
  const long effective = long(window - 1) * dilation + 1;
  if (effective > size) return std::nullopt;
  return int((size - effective) / stride + 1);
}

struct OpChecker {
  const NnGraph& graph;
  const NnOp& op;
  std::string error;

  bool fail(const std::string& message) {
    if (error.empty()) error = message;
    return false;
  }
  const NnTensor* input(size_t i) {
    if (i >= op.inputs.size() || op.inputs[i] < 0) return nullptr;
    return &graph.tensors[size_t(op.inputs[i])];
  }
  bool needInputs(size_t minCount, size_t maxCount) {
    if (op.inputs.size() < minCount || op.inputs.size() > maxCount)
      return fail("expects " + std::to_string(minCount) + (maxCount > minCount ? " to " + std::to_string(maxCount) : "") +
                  " inputs, has " + std::to_string(op.inputs.size()));
    for (size_t i = 0; i < minCount; ++i)
      if (!input(i)) return fail("input " + std::to_string(i) + " is missing");
    return true;
  }
  bool needRank(const NnTensor& t, size_t rank) {
    if (t.shape.size() != rank)
      return fail("tensor '" + t.name + "' should have " + std::to_string(rank) + " dimensions, has " + shapeText(t.shape));
    return true;
  }
  bool needConstant(const NnTensor& t) {
    if (t.data.empty()) return fail("tensor '" + t.name + "' must be a constant");
    return true;
  }
  bool needActivation(const NnTensor& t) {
    if (!t.data.empty()) return fail("tensor '" + t.name + "' must not be a constant");
    return true;
  }
  // Bias: absent, or a constant [channels].
  bool checkBias(size_t index, int channels) {
    const NnTensor* bias = input(index);
    if (!bias) return true;
    if (!needConstant(*bias)) return false;
    if (bias->shape != Shape{channels}) return fail("bias '" + bias->name + "' should be [" + std::to_string(channels) + "]");
    return true;
  }

  std::optional<Shape> expectedShape();
};

std::optional<Shape> OpChecker::expectedShape() {
  const NnOpAttributes& a = op.attributes;
  switch (op.kind) {
    case NnOpKind::conv2d:
    case NnOpKind::depthwiseConv2d: {
      if (!needInputs(2, 3)) return std::nullopt;
      const NnTensor& x = *input(0);
      const NnTensor& w = *input(1);
      if (!needActivation(x) || !needRank(x, 4) || !needConstant(w) || !needRank(w, 4)) return std::nullopt;
      int outChannels = 0;
      if (op.kind == NnOpKind::conv2d) {
        if (w.shape[3] != x.shape[3]) {
          fail("filter " + shapeText(w.shape) + " does not match input " + shapeText(x.shape));
          return std::nullopt;
        }
        outChannels = w.shape[0];
      } else {
        if (w.shape[0] != 1 || w.shape[3] % x.shape[3] != 0) {
          fail("depthwise filter " + shapeText(w.shape) + " does not match input " + shapeText(x.shape));
          return std::nullopt;
        }
        outChannels = w.shape[3];
      }
      if (!checkBias(2, outChannels)) return std::nullopt;
      const auto h = windowOutputSize(x.shape[1], w.shape[1], a.strideH, a.dilationH, a.padding);
      const auto wd = windowOutputSize(x.shape[2], w.shape[2], a.strideW, a.dilationW, a.padding);
      if (!h || !wd) {
        fail("filter window does not fit the input, or bad strides or dilation");
        return std::nullopt;
      }
      return Shape{x.shape[0], *h, *wd, outChannels};
    }
    case NnOpKind::transposeConv2d: {
      if (!needInputs(2, 3)) return std::nullopt;
      const NnTensor& x = *input(0);
      const NnTensor& w = *input(1);
      if (!needActivation(x) || !needRank(x, 4) || !needConstant(w) || !needRank(w, 4)) return std::nullopt;
      if (w.shape[3] != x.shape[3]) {
        fail("filter " + shapeText(w.shape) + " does not match input " + shapeText(x.shape));
        return std::nullopt;
      }
      if (!checkBias(2, w.shape[0])) return std::nullopt;
      if (a.strideH < 1 || a.strideW < 1 || a.dilationH != 1 || a.dilationW != 1) {
        fail("bad strides or dilation");
        return std::nullopt;
      }
      // The output size is the one declared; it must be one whose forward
      // convolution gives back the input size.
      const Shape& out = graph.tensors[size_t(op.outputs[0])].shape;
      if (out.size() != 4) {
        fail("output should have 4 dimensions");
        return std::nullopt;
      }
      for (int d = 1; d <= 2; ++d) {
        const int k = w.shape[size_t(d)];
        const int s = d == 1 ? a.strideH : a.strideW;
        const auto back = windowOutputSize(out[size_t(d)], k, s, 1, a.padding);
        if (!back || *back != x.shape[size_t(d)] || long(out[size_t(d)]) > long(x.shape[size_t(d)]) * s + k) {
          fail("output " + shapeText(out) + " does not match input " + shapeText(x.shape));
          return std::nullopt;
        }
      }
      return Shape{x.shape[0], out[1], out[2], w.shape[0]};
    }
    case NnOpKind::add:
    case NnOpKind::mul:
    case NnOpKind::subtract:
    case NnOpKind::minimum:
    case NnOpKind::maximum: {
      if (!needInputs(2, 2)) return std::nullopt;
      const Shape& p = input(0)->shape;
      const Shape& q = input(1)->shape;
      if (!input(0)->data.empty() && !input(1)->data.empty()) {
        fail("both operands are constants");
        return std::nullopt;
      }
      Shape out(std::max(p.size(), q.size()), 1);
      for (size_t i = 0; i < out.size(); ++i) {
        const int dp = i < p.size() ? p[p.size() - 1 - i] : 1;
        const int dq = i < q.size() ? q[q.size() - 1 - i] : 1;
        if (dp != dq && dp != 1 && dq != 1) {
          fail("shapes " + shapeText(p) + " and " + shapeText(q) + " do not broadcast");
          return std::nullopt;
        }
        out[out.size() - 1 - i] = std::max(dp, dq);
      }
      return out;
    }
    case NnOpKind::relu:
    case NnOpKind::relu6:
    case NnOpKind::hardSwish:
    case NnOpKind::sigmoid:
    case NnOpKind::tanh:
      if (!needInputs(1, 1) || !needActivation(*input(0))) return std::nullopt;
      return input(0)->shape;
    case NnOpKind::slice: {
      // The output's shape is the size; it must lie inside the input.
      if (!needInputs(1, 1) || !needActivation(*input(0))) return std::nullopt;
      const Shape& in = input(0)->shape;
      const Shape& out = graph.tensors[size_t(op.outputs[0])].shape;
      if (a.begin.size() != in.size() || out.size() != in.size()) {
        fail("slice begin or size does not match the input's rank");
        return std::nullopt;
      }
      for (size_t d = 0; d < in.size(); ++d)
        if (a.begin[d] < 0 || a.begin[d] > in[d] - out[d]) {
          fail("slice of " + shapeText(out) + " at the given begin lies outside " + shapeText(in));
          return std::nullopt;
        }
      return out;
    }
    case NnOpKind::prelu: {
      if (!needInputs(2, 2)) return std::nullopt;
      const NnTensor& x = *input(0);
      const NnTensor& slope = *input(1);
      if (!needActivation(x) || !needRank(x, 4) || !needConstant(slope)) return std::nullopt;
      const bool perChannel = !slope.shape.empty() && slope.shape.back() == x.shape[3] &&
                              nnElementCount(slope.shape) == size_t(x.shape[3]) && slope.shape.size() <= 4;
      if (!perChannel) {
        fail("slopes " + shapeText(slope.shape) + " are not one per channel of " + shapeText(x.shape));
        return std::nullopt;
      }
      return x.shape;
    }
    case NnOpKind::maxPool2d:
    case NnOpKind::averagePool2d: {
      if (!needInputs(1, 1)) return std::nullopt;
      const NnTensor& x = *input(0);
      if (!needActivation(x) || !needRank(x, 4)) return std::nullopt;
      const auto h = windowOutputSize(x.shape[1], a.filterH, a.strideH, 1, a.padding);
      const auto w = windowOutputSize(x.shape[2], a.filterW, a.strideW, 1, a.padding);
      if (!h || !w) {
        fail("pooling window does not fit the input, or bad strides");
        return std::nullopt;
      }
      return Shape{x.shape[0], *h, *w, x.shape[3]};
    }
    case NnOpKind::mean: {
      if (!needInputs(1, 1) || !needActivation(*input(0))) return std::nullopt;
      const Shape& x = input(0)->shape;
      std::vector<bool> reduced(x.size(), false);
      for (int axis : a.axes) {
        if (axis < 0 || size_t(axis) >= x.size() || reduced[size_t(axis)]) {
          fail("bad reduction axes");
          return std::nullopt;
        }
        reduced[size_t(axis)] = true;
      }
      Shape out;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!reduced[i]) out.push_back(x[i]);
        else if (a.keepDims) out.push_back(1);
      }
      return out;
    }
    case NnOpKind::pad: {
      if (!needInputs(1, 1) || !needActivation(*input(0))) return std::nullopt;
      const Shape& x = input(0)->shape;
      if (a.padBefore.size() != x.size() || a.padAfter.size() != x.size()) {
        fail("padding needs one entry per dimension");
        return std::nullopt;
      }
      Shape out = x;
      for (size_t i = 0; i < x.size(); ++i) {
        constexpr int kMaxPad = int(kNnMaxTensorElements);
        if (a.padBefore[i] < 0 || a.padAfter[i] < 0 || a.padBefore[i] > kMaxPad || a.padAfter[i] > kMaxPad) {
          fail("negative or huge padding");
          return std::nullopt;
        }
        out[i] = x[i] + a.padBefore[i] + a.padAfter[i];
      }
      return out;
    }
    case NnOpKind::resizeBilinear: {
      if (!needInputs(1, 1)) return std::nullopt;
      const NnTensor& x = *input(0);
      if (!needActivation(x) || !needRank(x, 4)) return std::nullopt;
      if (a.alignCorners && a.halfPixelCenters) {
        fail("align_corners and half_pixel_centers together");
        return std::nullopt;
      }
      const Shape& out = graph.tensors[size_t(op.outputs[0])].shape;
      if (out.size() != 4) {
        fail("output should have 4 dimensions");
        return std::nullopt;
      }
      return Shape{x.shape[0], out[1], out[2], x.shape[3]};
    }
    case NnOpKind::reshape: {
      if (!needInputs(1, 1) || !needActivation(*input(0))) return std::nullopt;
      const Shape& out = graph.tensors[size_t(op.outputs[0])].shape;
      if (nnElementCount(out) != nnElementCount(input(0)->shape)) {
        fail("cannot reshape " + shapeText(input(0)->shape) + " to " + shapeText(out));
        return std::nullopt;
      }
      return out;
    }
    case NnOpKind::concatenation: {
      if (!needInputs(1, 64)) return std::nullopt;
      Shape out = input(0)->shape;
      if (a.axis < 0 || size_t(a.axis) >= out.size()) {
        fail("bad concatenation axis");
        return std::nullopt;
      }
      for (size_t i = 1; i < op.inputs.size(); ++i) {
        const Shape& s = input(i)->shape;
        bool same = s.size() == out.size();
        for (size_t d = 0; same && d < s.size(); ++d) same = d == size_t(a.axis) || s[d] == out[d];
        if (!same) {
          fail("cannot concatenate " + shapeText(input(0)->shape) + " and " + shapeText(s));
          return std::nullopt;
        }
        out[size_t(a.axis)] += s[size_t(a.axis)];
      }
      return out;
    }
  }
  fail("unknown operator");
  return std::nullopt;
}

}  // namespace

std::string_view nnOpKindName(NnOpKind kind) {
  switch (kind) {
    case NnOpKind::conv2d: return "conv2d";
    case NnOpKind::depthwiseConv2d: return "depthwiseConv2d";
    case NnOpKind::transposeConv2d: return "transposeConv2d";
    case NnOpKind::add: return "add";
    case NnOpKind::mul: return "mul";
    case NnOpKind::relu: return "relu";
    case NnOpKind::relu6: return "relu6";
    case NnOpKind::hardSwish: return "hardSwish";
    case NnOpKind::sigmoid: return "sigmoid";
    case NnOpKind::prelu: return "prelu";
    case NnOpKind::maxPool2d: return "maxPool2d";
    case NnOpKind::averagePool2d: return "averagePool2d";
    case NnOpKind::mean: return "mean";
    case NnOpKind::pad: return "pad";
    case NnOpKind::resizeBilinear: return "resizeBilinear";
    case NnOpKind::reshape: return "reshape";
    case NnOpKind::concatenation: return "concatenation";
    case NnOpKind::subtract: return "subtract";
    case NnOpKind::minimum: return "minimum";
    case NnOpKind::maximum: return "maximum";
    case NnOpKind::tanh: return "tanh";
    case NnOpKind::slice: return "slice";
  }
  return "unknown";
}

size_t nnElementCount(const std::vector<int>& shape) {
  size_t count = 1;
  for (int d : shape) count *= size_t(d > 0 ? d : 0);
  return count;
}

std::string checkNnGraph(const NnGraph& graph) {
  const size_t n = graph.tensors.size();
  for (const NnTensor& t : graph.tensors) {
    size_t count = 1;
    for (int d : t.shape) {
      if (d < 1) return "tensor '" + t.name + "' has shape " + shapeText(t.shape);
      count *= size_t(d);
      if (count > kNnMaxTensorElements) return "tensor '" + t.name + "' is too large: " + shapeText(t.shape);
    }
    if (t.shape.size() > 6) return "tensor '" + t.name + "' has more than 6 dimensions";
    if (!t.data.empty() && t.data.size() != count)
      return "tensor '" + t.name + "' has " + std::to_string(t.data.size()) + " values for shape " + shapeText(t.shape);
  }

  // available[t]: the tensor has a value at this point of execution.
  std::vector<bool> available(n, false);
  for (size_t t = 0; t < n; ++t) available[t] = !graph.tensors[t].data.empty();
  if (graph.inputs.empty() || graph.outputs.empty()) return "the graph has no inputs or no outputs";
  for (int t : graph.inputs) {
    if (t < 0 || size_t(t) >= n) return "graph input index out of range";
    if (available[size_t(t)]) return "graph input '" + graph.tensors[size_t(t)].name + "' is a constant or repeated";
    available[size_t(t)] = true;
  }

  for (size_t i = 0; i < graph.ops.size(); ++i) {
    const NnOp& op = graph.ops[i];
    const std::string where = "operator " + std::to_string(i) + " (" + std::string(nnOpKindName(op.kind)) + ")";
    for (int t : op.inputs) {
      if (t < -1 || t >= int(n)) return where + ": input index out of range";
      if (t >= 0 && !available[size_t(t)])
        return where + ": input '" + graph.tensors[size_t(t)].name + "' is not computed before it is used";
    }
    if (op.outputs.size() != 1 || op.outputs[0] < 0 || size_t(op.outputs[0]) >= n)
      return where + ": needs exactly one output";
    const NnTensor& out = graph.tensors[size_t(op.outputs[0])];
    if (available[size_t(op.outputs[0])]) return where + ": output '" + out.name + "' is already computed or a constant";

    OpChecker checker{graph, op, {}};
    const std::optional<Shape> expected = checker.expectedShape();
    if (!expected) return where + ": " + checker.error;
    if (*expected != out.shape)
      return where + ": output '" + out.name + "' has shape " + shapeText(out.shape) + ", expected " + shapeText(*expected);
    available[size_t(op.outputs[0])] = true;
  }

  for (int t : graph.outputs) {
    if (t < 0 || size_t(t) >= n) return "graph output index out of range";
    const NnTensor& out = graph.tensors[size_t(t)];
    if (!out.data.empty()) return "graph output '" + out.name + "' is a constant";
    if (!available[size_t(t)]) return "graph output '" + out.name + "' is never computed";
  }
  return "";
}

NnGraph compactGraph(NnGraph graph) {
  std::vector<int> remap(graph.tensors.size(), -1);
  NnGraph out;
  auto use = [&](int& index) {
    if (index < 0) return;
    if (remap[size_t(index)] < 0) {
      remap[size_t(index)] = int(out.tensors.size());
      out.tensors.push_back(std::move(graph.tensors[size_t(index)]));
    }
    index = remap[size_t(index)];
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

}  // namespace zentro
