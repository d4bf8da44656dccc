// The neural-network runner, operator by operator: small graphs built in
// memory run through the engine and are compared with plain loop
// implementations written here. Tolerance: |got - want| <= 1e-4 * (1 + |want|).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <random>

#include "platform/nn/models.h"
#include "platform/nn/nn_graph.h"
#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_tflite.h"

namespace zentro {
namespace {

constexpr float kTolerance = 1e-4f;

// ---- Plain tensors and reference operators ---------------------------------

struct Ref {
  std::vector<int> shape;
  std::vector<float> v;

  float& at(int n, int y, int x, int c) { return v[size_t(((n * shape[1] + y) * shape[2] + x) * shape[3] + c)]; }
  float at(int n, int y, int x, int c) const {
    return v[size_t(((n * shape[1] + y) * shape[2] + x) * shape[3] + c)];
  }
};

Ref zeros(std::vector<int> shape) { return {shape, std::vector<float>(nnElementCount(shape), 0.0f)}; }

Ref randomRef(std::vector<int> shape, std::mt19937& rng, float lo = -1, float hi = 1) {
  Ref r = zeros(std::move(shape));
  std::uniform_real_distribution<float> dist(lo, hi);
  for (float& x : r.v) x = dist(rng);
  return r;
}

float activate(float x, NnActivation a) {
  switch (a) {
    case NnActivation::none: return x;
    case NnActivation::relu: return std::max(x, 0.0f);
    case NnActivation::reluMinus1To1: return std::clamp(x, -1.0f, 1.0f);
    case NnActivation::relu6: return std::clamp(x, 0.0f, 6.0f);
  }
  return x;
}

// TensorFlow's output size and leading padding of a window over `in` cells.
int windowOut(int in, int k, int s, int d, NnPadding p) {
  const int eff = (k - 1) * d + 1;
  return p == NnPadding::same ? (in + s - 1) / s : (in - eff) / s + 1;
}
int padBefore(int in, int out, int k, int s, int d, NnPadding p) {
  if (p == NnPadding::valid) return 0;
  return std::max((out - 1) * s + (k - 1) * d + 1 - in, 0) / 2;
}

// filter [O, KH, KW, I]
Ref convRef(const Ref& x, const Ref& w, const Ref* bias, const NnOpAttributes& a) {
  const int oh = windowOut(x.shape[1], w.shape[1], a.strideH, a.dilationH, a.padding);
  const int ow = windowOut(x.shape[2], w.shape[2], a.strideW, a.dilationW, a.padding);
  const int pt = padBefore(x.shape[1], oh, w.shape[1], a.strideH, a.dilationH, a.padding);
  const int pl = padBefore(x.shape[2], ow, w.shape[2], a.strideW, a.dilationW, a.padding);
  Ref out = zeros({x.shape[0], oh, ow, w.shape[0]});
  for (int n = 0; n < x.shape[0]; ++n)
    for (int oy = 0; oy < oh; ++oy)
      for (int ox = 0; ox < ow; ++ox)
        for (int oc = 0; oc < w.shape[0]; ++oc) {
          double sum = bias ? bias->v[size_t(oc)] : 0.0;
          for (int ky = 0; ky < w.shape[1]; ++ky)
            for (int kx = 0; kx < w.shape[2]; ++kx) {
              const int iy = oy * a.strideH + ky * a.dilationH - pt;
              const int ix = ox * a.strideW + kx * a.dilationW - pl;
              if (iy < 0 || iy >= x.shape[1] || ix < 0 || ix >= x.shape[2]) continue;
              for (int ic = 0; ic < x.shape[3]; ++ic) sum += double(x.at(n, iy, ix, ic)) * w.at(oc, ky, kx, ic);
            }
          out.at(n, oy, ox, oc) = activate(float(sum), a.activation);
        }
  return out;
}

// filter [1, KH, KW, C * M]; output channel c * M + m reads input channel c.
Ref depthwiseRef(const Ref& x, const Ref& w, const Ref* bias, const NnOpAttributes& a) {
  const int m = w.shape[3] / x.shape[3];
  const int oh = windowOut(x.shape[1], w.shape[1], a.strideH, a.dilationH, a.padding);
  const int ow = windowOut(x.shape[2], w.shape[2], a.strideW, a.dilationW, a.padding);
  const int pt = padBefore(x.shape[1], oh, w.shape[1], a.strideH, a.dilationH, a.padding);
  const int pl = padBefore(x.shape[2], ow, w.shape[2], a.strideW, a.dilationW, a.padding);
  Ref out = zeros({x.shape[0], oh, ow, w.shape[3]});
  for (int n = 0; n < x.shape[0]; ++n)
    for (int oy = 0; oy < oh; ++oy)
      for (int ox = 0; ox < ow; ++ox)
        for (int oc = 0; oc < w.shape[3]; ++oc) {
          double sum = bias ? bias->v[size_t(oc)] : 0.0;
          for (int ky = 0; ky < w.shape[1]; ++ky)
            for (int kx = 0; kx < w.shape[2]; ++kx) {
              const int iy = oy * a.strideH + ky * a.dilationH - pt;
              const int ix = ox * a.strideW + kx * a.dilationW - pl;
              if (iy < 0 || iy >= x.shape[1] || ix < 0 || ix >= x.shape[2]) continue;
              sum += double(x.at(n, iy, ix, oc / m)) * w.at(0, ky, kx, oc);
            }
          out.at(n, oy, ox, oc) = activate(float(sum), a.activation);
        }
  return out;
}

// Scatters every input cell through the filter; the output is cropped by the
// padding TensorFlow uses for the forward convolution from out back to in.
Ref transposeConvRef(const Ref& x, const Ref& w, const Ref& bias, int oh, int ow, const NnOpAttributes& a) {
  const int pt = padBefore(oh, x.shape[1], w.shape[1], a.strideH, 1, a.padding);
  const int pl = padBefore(ow, x.shape[2], w.shape[2], a.strideW, 1, a.padding);
  Ref out = zeros({x.shape[0], oh, ow, w.shape[0]});
  for (int n = 0; n < x.shape[0]; ++n) {
    for (int y = 0; y < oh; ++y)
      for (int xx = 0; xx < ow; ++xx)
        for (int oc = 0; oc < w.shape[0]; ++oc) out.at(n, y, xx, oc) = bias.v[size_t(oc)];
    for (int iy = 0; iy < x.shape[1]; ++iy)
      for (int ix = 0; ix < x.shape[2]; ++ix)
        for (int ky = 0; ky < w.shape[1]; ++ky)
          for (int kx = 0; kx < w.shape[2]; ++kx) {
            const int y = iy * a.strideH + ky - pt, xx = ix * a.strideW + kx - pl;
            if (y < 0 || y >= oh || xx < 0 || xx >= ow) continue;
            for (int oc = 0; oc < w.shape[0]; ++oc)
              for (int ic = 0; ic < x.shape[3]; ++ic) out.at(n, y, xx, oc) += x.at(n, iy, ix, ic) * w.at(oc, ky, kx, ic);
          }
  }
  return out;
}

// Padded cells take no part: not in the maximum, not in the average's count.
Ref poolRef(const Ref& x, const NnOpAttributes& a, bool isMax) {
  const int oh = windowOut(x.shape[1], a.filterH, a.strideH, 1, a.padding);
  const int ow = windowOut(x.shape[2], a.filterW, a.strideW, 1, a.padding);
  const int pt = padBefore(x.shape[1], oh, a.filterH, a.strideH, 1, a.padding);
  const int pl = padBefore(x.shape[2], ow, a.filterW, a.strideW, 1, a.padding);
  Ref out = zeros({x.shape[0], oh, ow, x.shape[3]});
  for (int n = 0; n < x.shape[0]; ++n)
    for (int oy = 0; oy < oh; ++oy)
      for (int ox = 0; ox < ow; ++ox)
        for (int c = 0; c < x.shape[3]; ++c) {
          double acc = isMax ? -INFINITY : 0.0;
          int count = 0;
          for (int ky = 0; ky < a.filterH; ++ky)
            for (int kx = 0; kx < a.filterW; ++kx) {
              const int iy = oy * a.strideH + ky - pt, ix = ox * a.strideW + kx - pl;
              if (iy < 0 || iy >= x.shape[1] || ix < 0 || ix >= x.shape[2]) continue;
              const float v = x.at(n, iy, ix, c);
              acc = isMax ? std::max(acc, double(v)) : acc + v;
              ++count;
            }
          out.at(n, oy, ox, c) = activate(float(isMax ? acc : acc / count), a.activation);
        }
  return out;
}

// Mean over height and width of NHWC.
Ref meanHwRef(const Ref& x, bool keepDims) {
  Ref out = zeros(keepDims ? std::vector<int>{x.shape[0], 1, 1, x.shape[3]} : std::vector<int>{x.shape[0], x.shape[3]});
  for (int n = 0; n < x.shape[0]; ++n)
    for (int c = 0; c < x.shape[3]; ++c) {
      double sum = 0;
      for (int y = 0; y < x.shape[1]; ++y)
        for (int xx = 0; xx < x.shape[2]; ++xx) sum += x.at(n, y, xx, c);
      out.v[size_t(n * x.shape[3] + c)] = float(sum / (x.shape[1] * x.shape[2]));
    }
  return out;
}

Ref padRef(const Ref& x, const std::vector<int>& before, const std::vector<int>& after) {
  std::vector<int> shape(4);
  for (int d = 0; d < 4; ++d) shape[size_t(d)] = x.shape[size_t(d)] + before[size_t(d)] + after[size_t(d)];
  Ref out = zeros(shape);
  for (int n = 0; n < x.shape[0]; ++n)
    for (int y = 0; y < x.shape[1]; ++y)
      for (int xx = 0; xx < x.shape[2]; ++xx)
        for (int c = 0; c < x.shape[3]; ++c)
          out.at(n + before[0], y + before[1], xx + before[2], c + before[3]) = x.at(n, y, xx, c);
  return out;
}

// Source coordinate of output cell i, as TensorFlow's three sampling modes
// define it, clamped into the input.
float resizeSource(int i, int in, int out, bool alignCorners, bool halfPixel) {
  float src;
  if (alignCorners) src = out > 1 ? float(i) * float(in - 1) / float(out - 1) : 0.0f;
  else if (halfPixel) src = (float(i) + 0.5f) * float(in) / float(out) - 0.5f;
  else src = float(i) * float(in) / float(out);
  return std::clamp(src, 0.0f, float(in - 1));
}

Ref resizeRef(const Ref& x, int oh, int ow, bool alignCorners, bool halfPixel) {
  Ref out = zeros({x.shape[0], oh, ow, x.shape[3]});
  for (int n = 0; n < x.shape[0]; ++n)
    for (int y = 0; y < oh; ++y)
      for (int xx = 0; xx < ow; ++xx) {
        const float sy = resizeSource(y, x.shape[1], oh, alignCorners, halfPixel);
        const float sx = resizeSource(xx, x.shape[2], ow, alignCorners, halfPixel);
        const int y0 = int(std::floor(sy)), x0 = int(std::floor(sx));
        const int y1 = std::min(y0 + 1, x.shape[1] - 1), x1 = std::min(x0 + 1, x.shape[2] - 1);
        const float fy = sy - float(y0), fx = sx - float(x0);
        for (int c = 0; c < x.shape[3]; ++c) {
          const float top = x.at(n, y0, x0, c) * (1 - fx) + x.at(n, y0, x1, c) * fx;
          const float bottom = x.at(n, y1, x0, c) * (1 - fx) + x.at(n, y1, x1, c) * fx;
          out.at(n, y, xx, c) = top * (1 - fy) + bottom * fy;
        }
      }
  return out;
}

// Numpy broadcasting of two tensors.
Ref binaryRef(const Ref& p, const Ref& q, const std::function<float(float, float)>& f, NnActivation act) {
  const size_t rank = std::max(p.shape.size(), q.shape.size());
  auto padded = [&](const std::vector<int>& s) {
    std::vector<int> r(rank - s.size(), 1);
    r.insert(r.end(), s.begin(), s.end());
    return r;
  };
  const std::vector<int> ps = padded(p.shape), qs = padded(q.shape);
  std::vector<int> os(rank);
  for (size_t d = 0; d < rank; ++d) os[d] = std::max(ps[d], qs[d]);
  Ref out = zeros(os);
  std::vector<int> idx(rank, 0);
  for (size_t i = 0; i < out.v.size(); ++i) {
    size_t rest = i, pi = 0, qi = 0;
    for (size_t d = rank; d-- > 0;) {
      idx[d] = int(rest % size_t(os[d]));
      rest /= size_t(os[d]);
    }
    for (size_t d = 0; d < rank; ++d) {
      pi = pi * size_t(ps[d]) + size_t(ps[d] == 1 ? 0 : idx[d]);
      qi = qi * size_t(qs[d]) + size_t(qs[d] == 1 ? 0 : idx[d]);
    }
    out.v[i] = activate(f(p.v[pi], q.v[qi]), act);
  }
  return out;
}

Ref unaryRef(const Ref& x, const std::function<float(float)>& f) {
  Ref out = x;
  for (float& v : out.v) v = f(v);
  return out;
}

// The window [begin, begin + shape) of x.
Ref sliceRef(const Ref& x, const std::vector<int>& begin, const std::vector<int>& shape) {
  Ref out = zeros(shape);
  const size_t rank = shape.size();
  for (size_t i = 0; i < out.v.size(); ++i) {
    size_t rest = i, from = 0, stride = 1;
    for (size_t d = rank; d-- > 0;) {
      from += (size_t(begin[d]) + rest % size_t(shape[d])) * stride;
      rest /= size_t(shape[d]);
      stride *= size_t(x.shape[d]);
    }
    out.v[i] = x.v[from];
  }
  return out;
}

std::function<float(float, float)> binaryFunction(NnOpKind kind) {
  switch (kind) {
    case NnOpKind::add: return [](float p, float q) { return p + q; };
    case NnOpKind::mul: return [](float p, float q) { return p * q; };
    case NnOpKind::subtract: return [](float p, float q) { return p - q; };
    case NnOpKind::minimum: return [](float p, float q) { return std::min(p, q); };
    default: return [](float p, float q) { return std::max(p, q); };
  }
}

Ref concatRef(const std::vector<const Ref*>& parts, int axis) {
  std::vector<int> shape = parts[0]->shape;
  shape[size_t(axis)] = 0;
  for (const Ref* p : parts) shape[size_t(axis)] += p->shape[size_t(axis)];
  size_t outer = 1;
  for (int d = 0; d < axis; ++d) outer *= size_t(shape[size_t(d)]);
  Ref out{shape, {}};
  for (size_t o = 0; o < outer; ++o)
    for (const Ref* p : parts) {
      const size_t inner = p->v.size() / outer;
      out.v.insert(out.v.end(), p->v.begin() + long(o * inner), p->v.begin() + long((o + 1) * inner));
    }
  return out;
}

// Runs a whole graph with the reference operators above.
std::vector<Ref> interpretGraph(const NnGraph& g, const std::vector<Ref>& inputs) {
  std::vector<Ref> values(g.tensors.size());
  for (size_t t = 0; t < g.tensors.size(); ++t)
    if (!g.tensors[t].data.empty()) values[t] = {g.tensors[t].shape, g.tensors[t].data};
  for (size_t i = 0; i < g.inputs.size(); ++i) values[size_t(g.inputs[i])] = inputs[i];
  for (const NnOp& op : g.ops) {
    const NnOpAttributes& a = op.attributes;
    auto in = [&](size_t k) -> const Ref& { return values[size_t(op.inputs[k])]; };
    auto optional = [&](size_t k) -> const Ref* {
      return k < op.inputs.size() && op.inputs[k] >= 0 ? &values[size_t(op.inputs[k])] : nullptr;
    };
    const std::vector<int>& outShape = g.tensors[size_t(op.outputs[0])].shape;
    Ref out;
    switch (op.kind) {
      case NnOpKind::conv2d: out = convRef(in(0), in(1), optional(2), a); break;
      case NnOpKind::depthwiseConv2d: out = depthwiseRef(in(0), in(1), optional(2), a); break;
      case NnOpKind::transposeConv2d:
        out = transposeConvRef(in(0), in(1), *optional(2), outShape[1], outShape[2], a);
        break;
      case NnOpKind::add:
      case NnOpKind::mul:
      case NnOpKind::subtract:
      case NnOpKind::minimum:
      case NnOpKind::maximum: out = binaryRef(in(0), in(1), binaryFunction(op.kind), a.activation); break;
      case NnOpKind::tanh: out = unaryRef(in(0), [](float v) { return std::tanh(v); }); break;
      case NnOpKind::slice: out = sliceRef(in(0), a.begin, outShape); break;
      case NnOpKind::relu: out = unaryRef(in(0), [](float v) { return std::max(v, 0.0f); }); break;
      case NnOpKind::relu6: out = unaryRef(in(0), [](float v) { return std::clamp(v, 0.0f, 6.0f); }); break;
      case NnOpKind::hardSwish:
        out = unaryRef(in(0), [](float v) { return v * std::clamp(v + 3.0f, 0.0f, 6.0f) / 6.0f; });
        break;
      case NnOpKind::sigmoid: out = unaryRef(in(0), [](float v) { return 1.0f / (1.0f + std::exp(-v)); }); break;
      case NnOpKind::prelu: {
        out = in(0);
        const std::vector<float>& slope = in(1).v;
        for (size_t k = 0; k < out.v.size(); ++k)
          if (out.v[k] < 0) out.v[k] *= slope[k % slope.size()];
        break;
      }
      case NnOpKind::maxPool2d: out = poolRef(in(0), a, true); break;
      case NnOpKind::averagePool2d: out = poolRef(in(0), a, false); break;
      case NnOpKind::mean: out = meanHwRef(in(0), a.keepDims); break;
      case NnOpKind::pad: out = padRef(in(0), a.padBefore, a.padAfter); break;
      case NnOpKind::resizeBilinear:
        out = resizeRef(in(0), outShape[1], outShape[2], a.alignCorners, a.halfPixelCenters);
        break;
      case NnOpKind::reshape: out = {outShape, in(0).v}; break;
      case NnOpKind::concatenation: {
        std::vector<const Ref*> parts;
        for (size_t k = 0; k < op.inputs.size(); ++k) parts.push_back(&in(k));
        out = concatRef(parts, a.axis);
        break;
      }
    }
    values[size_t(op.outputs[0])] = std::move(out);
  }
  std::vector<Ref> outputs;
  for (int t : g.outputs) outputs.push_back(values[size_t(t)]);
  return outputs;
}

// ---- Graphs built in memory --------------------------------------------------

struct TestGraph {
  NnGraph graph;
  std::vector<Ref> inputs;    // values for graph.inputs, in order
  std::vector<Ref> expected;  // wanted values of graph.outputs, in order

  int tensor(std::vector<int> shape, std::vector<float> data = {}) {
    graph.tensors.push_back({"t" + std::to_string(graph.tensors.size()), std::move(shape), std::move(data)});
    return int(graph.tensors.size() - 1);
  }
  int input(const Ref& value) {
    inputs.push_back(value);
    const int t = tensor(value.shape);
    graph.inputs.push_back(t);
    return t;
  }
  int constant(const Ref& value) { return tensor(value.shape, value.v); }
  int op(NnOpKind kind, std::vector<int> operands, std::vector<int> outShape, NnOpAttributes a = {}) {
    const int out = tensor(std::move(outShape));
    graph.ops.push_back({kind, std::move(operands), {out}, std::move(a)});
    return out;
  }
  void output(int t, Ref want) {
    graph.outputs.push_back(t);
    expected.push_back(std::move(want));
  }
};

NnOpAttributes convAttrs(NnPadding p, int stride, int dilation = 1, NnActivation act = NnActivation::none) {
  NnOpAttributes a;
  a.padding = p;
  a.strideH = a.strideW = stride;
  a.dilationH = a.dilationW = dilation;
  a.activation = act;
  return a;
}

NnOpAttributes poolAttrs(NnPadding p, int filterH, int filterW, int stride) {
  NnOpAttributes a;
  a.padding = p;
  a.filterH = filterH;
  a.filterW = filterW;
  a.strideH = a.strideW = stride;
  return a;
}

TestGraph convCase(std::vector<int> in, int outChannels, int k, NnOpAttributes a, bool withBias = true) {
  std::mt19937 rng(11);
  TestGraph g;
  const Ref x = randomRef(in, rng);
  const Ref w = randomRef({outChannels, k, k, in[3]}, rng);
  const Ref b = randomRef({outChannels}, rng);
  const Ref want = convRef(x, w, withBias ? &b : nullptr, a);
  const int t = g.op(NnOpKind::conv2d, {g.input(x), g.constant(w), withBias ? g.constant(b) : -1}, want.shape, a);
  g.output(t, want);
  return g;
}

TestGraph depthwiseCase(std::vector<int> in, int multiplier, int k, NnOpAttributes a) {
  std::mt19937 rng(12);
  TestGraph g;
  const Ref x = randomRef(in, rng);
  const Ref w = randomRef({1, k, k, in[3] * multiplier}, rng);
  const Ref b = randomRef({in[3] * multiplier}, rng);
  const Ref want = depthwiseRef(x, w, &b, a);
  g.output(g.op(NnOpKind::depthwiseConv2d, {g.input(x), g.constant(w), g.constant(b)}, want.shape, a), want);
  return g;
}

TestGraph transposeConvCase(std::vector<int> in, int outChannels, int k, int oh, int ow, NnPadding p) {
  std::mt19937 rng(13);
  TestGraph g;
  const NnOpAttributes a = convAttrs(p, 2);
  const Ref x = randomRef(in, rng);
  const Ref w = randomRef({outChannels, k, k, in[3]}, rng);
  const Ref b = randomRef({outChannels}, rng);
  const Ref want = transposeConvRef(x, w, b, oh, ow, a);
  g.output(g.op(NnOpKind::transposeConv2d, {g.input(x), g.constant(w), g.constant(b)}, want.shape, a), want);
  return g;
}

TestGraph poolCase(NnOpKind kind, std::vector<int> in, NnOpAttributes a) {
  std::mt19937 rng(14);
  TestGraph g;
  const Ref x = randomRef(in, rng);
  const Ref want = poolRef(x, a, kind == NnOpKind::maxPool2d);
  g.output(g.op(kind, {g.input(x)}, want.shape, a), want);
  return g;
}

TestGraph meanCase(bool keepDims) {
  std::mt19937 rng(15);
  TestGraph g;
  const Ref x = randomRef({1, 5, 7, 3}, rng);
  NnOpAttributes a;
  a.axes = {2, 1};
  a.keepDims = keepDims;
  const Ref want = meanHwRef(x, keepDims);
  g.output(g.op(NnOpKind::mean, {g.input(x)}, want.shape, a), want);
  return g;
}

TestGraph padCase(std::vector<int> in, std::vector<int> before, std::vector<int> after) {
  std::mt19937 rng(16);
  TestGraph g;
  const Ref x = randomRef(in, rng);
  NnOpAttributes a;
  a.padBefore = before;
  a.padAfter = after;
  const Ref want = padRef(x, before, after);
  g.output(g.op(NnOpKind::pad, {g.input(x)}, want.shape, a), want);
  return g;
}

TestGraph resizeCase(std::vector<int> in, int oh, int ow, bool alignCorners, bool halfPixel) {
  std::mt19937 rng(17);
  TestGraph g;
  const Ref x = randomRef(in, rng);
  NnOpAttributes a;
  a.alignCorners = alignCorners;
  a.halfPixelCenters = halfPixel;
  const Ref want = resizeRef(x, oh, ow, alignCorners, halfPixel);
  g.output(g.op(NnOpKind::resizeBilinear, {g.input(x)}, want.shape, a), want);
  return g;
}

// b is a graph input, or a constant when bConstant.
TestGraph binaryCase(NnOpKind kind, std::vector<int> as, std::vector<int> bs, bool bConstant,
                     NnActivation act = NnActivation::none) {
  std::mt19937 rng(18);
  TestGraph g;
  const Ref x = randomRef(as, rng, -2, 2), y = randomRef(bs, rng, -2, 2);
  NnOpAttributes a;
  a.activation = act;
  const Ref want = binaryRef(x, y, binaryFunction(kind), act);
  const int xi = g.input(x);
  const int yi = bConstant ? g.constant(y) : g.input(y);
  g.output(g.op(kind, {xi, yi}, want.shape, a), want);
  return g;
}

// A constant first operand: c - x.
TestGraph constantMinusCase() {
  std::mt19937 rng(25);
  TestGraph g;
  const Ref c = randomRef({1}, rng, -2, 2), x = randomRef({1, 3, 4, 5}, rng, -2, 2);
  const Ref want = binaryRef(c, x, binaryFunction(NnOpKind::subtract), NnActivation::none);
  g.output(g.op(NnOpKind::subtract, {g.constant(c), g.input(x)}, want.shape), want);
  return g;
}

// Slices of a computed tensor: channel halves (one read again by a runtime
// after the cut), a window of rows and columns, a whole-row run.
TestGraph sliceCase() {
  std::mt19937 rng(26);
  TestGraph g;
  const Ref x = randomRef({1, 5, 6, 8}, rng, -3, 3);
  const Ref relu = unaryRef(x, [](float v) { return std::max(v, 0.0f); });
  const int r = g.op(NnOpKind::relu, {g.input(x)}, x.shape);
  NnOpAttributes lo, hi, window, rows;
  lo.begin = {0, 0, 0, 0};
  hi.begin = {0, 0, 0, 4};
  window.begin = {0, 1, 2, 0};
  rows.begin = {0, 3, 0, 0};
  const Ref a = sliceRef(relu, lo.begin, {1, 5, 6, 4});
  const Ref b = sliceRef(relu, hi.begin, {1, 5, 6, 4});
  const Ref w = sliceRef(relu, window.begin, {1, 3, 3, 8});
  const Ref rw = sliceRef(relu, rows.begin, {1, 2, 6, 8});
  const int ta = g.op(NnOpKind::slice, {r}, a.shape, lo);
  const int tb = g.op(NnOpKind::slice, {r}, b.shape, hi);
  const Ref sum = binaryRef(a, b, binaryFunction(NnOpKind::add), NnActivation::none);
  g.output(g.op(NnOpKind::add, {ta, tb}, sum.shape), sum);
  g.output(tb, b);
  g.output(g.op(NnOpKind::slice, {r}, w.shape, window), w);
  g.output(g.op(NnOpKind::slice, {r}, rw.shape, rows), rw);
  return g;
}

TestGraph unaryCase(NnOpKind kind, const std::function<float(float)>& f) {
  std::mt19937 rng(19);
  TestGraph g;
  const Ref x = randomRef({1, 3, 5, 8}, rng, -8, 8);
  const Ref want = unaryRef(x, f);
  g.output(g.op(kind, {g.input(x)}, want.shape), want);
  return g;
}

TestGraph preluCase() {
  std::mt19937 rng(20);
  TestGraph g;
  const Ref x = randomRef({1, 4, 3, 5}, rng);
  const Ref slope = randomRef({1, 1, 5}, rng);
  Ref want = x;
  for (size_t i = 0; i < want.v.size(); ++i)
    if (want.v[i] < 0) want.v[i] *= slope.v[i % 5];
  g.output(g.op(NnOpKind::prelu, {g.input(x), g.constant(slope)}, want.shape), want);
  return g;
}

TestGraph reshapeCase() {
  std::mt19937 rng(21);
  TestGraph g;
  const Ref x = randomRef({1, 4, 4, 2}, rng);
  g.output(g.op(NnOpKind::reshape, {g.input(x)}, {1, 16, 2}), Ref{{1, 16, 2}, x.v});
  return g;
}

// The face detectors' heads: two convolutions, reshaped to [1, anchors, 16]
// and joined at the output.
TestGraph concatAtOutputCase() {
  std::mt19937 rng(22);
  TestGraph g;
  const Ref x = randomRef({1, 4, 4, 3}, rng);
  const Ref w1 = randomRef({32, 1, 1, 3}, rng), w2 = randomRef({16, 1, 1, 3}, rng);
  const Ref b1 = randomRef({32}, rng), b2 = randomRef({16}, rng);
  const NnOpAttributes same = convAttrs(NnPadding::same, 1);
  const NnOpAttributes stride2 = convAttrs(NnPadding::same, 2);
  Ref c1 = convRef(x, w1, &b1, same), c2 = convRef(x, w2, &b2, stride2);
  const int in = g.input(x);
  const int t1 = g.op(NnOpKind::conv2d, {in, g.constant(w1), g.constant(b1)}, c1.shape, same);
  const int t2 = g.op(NnOpKind::conv2d, {in, g.constant(w2), g.constant(b2)}, c2.shape, stride2);
  const int r1 = g.op(NnOpKind::reshape, {t1}, {1, 32, 16});
  const int r2 = g.op(NnOpKind::reshape, {t2}, {1, 4, 16});
  NnOpAttributes cat;
  cat.axis = 1;
  c1.shape = {1, 32, 16};
  c2.shape = {1, 4, 16};
  g.output(g.op(NnOpKind::concatenation, {r1, r2}, {1, 36, 16}, cat), concatRef({&c1, &c2}, 1));
  return g;
}

// A channel concatenation in the middle of a graph, joining a graph input
// and a computed tensor; operators on both sides.
TestGraph concatInsideCase() {
  std::mt19937 rng(23);
  TestGraph g;
  const Ref x = randomRef({1, 5, 5, 3}, rng);
  const Ref w = randomRef({4, 3, 3, 3}, rng), b = randomRef({4}, rng);
  const Ref w2 = randomRef({2, 1, 1, 7}, rng), b2 = randomRef({2}, rng);
  const NnOpAttributes same = convAttrs(NnPadding::same, 1);
  const Ref c = convRef(x, w, &b, same);
  const Ref joined = concatRef({&x, &c}, 3);
  const Ref after = convRef(joined, w2, &b2, same);
  const Ref relu = unaryRef(joined, [](float v) { return std::max(v, 0.0f); });
  const int in = g.input(x);
  const int conv = g.op(NnOpKind::conv2d, {in, g.constant(w), g.constant(b)}, c.shape, same);
  NnOpAttributes cat;
  cat.axis = 3;
  const int j = g.op(NnOpKind::concatenation, {in, conv}, joined.shape, cat);
  g.output(g.op(NnOpKind::conv2d, {j, g.constant(w2), g.constant(b2)}, after.shape, same), after);
  g.output(g.op(NnOpKind::relu, {j}, relu.shape), relu);
  g.output(conv, c);  // also a graph output while feeding the concatenation
  return g;
}

// A graph output that also feeds a later operator of the same runtime.
TestGraph outputAlsoUsedCase() {
  std::mt19937 rng(24);
  TestGraph g;
  const Ref x = randomRef({1, 3, 3, 4}, rng, -3, 3);
  const Ref relu = unaryRef(x, [](float v) { return std::max(v, 0.0f); });
  const Ref sig = unaryRef(relu, [](float v) { return 1.0f / (1.0f + std::exp(-v)); });
  const int r = g.op(NnOpKind::relu, {g.input(x)}, x.shape);
  g.output(g.op(NnOpKind::sigmoid, {r}, x.shape), sig);
  g.output(r, relu);
  return g;
}

struct OpCase {
  const char* name;
  std::function<TestGraph()> build;
};

float hardSwish(float x) { return x * std::clamp(x + 3.0f, 0.0f, 6.0f) / 6.0f; }

const OpCase kOpCases[] = {
    {"conv 3x3 same stride 1", [] { return convCase({1, 5, 6, 3}, 4, 3, convAttrs(NnPadding::same, 1)); }},
    // 8 -> 4 with a 3x3 window: one padding cell, after (TensorFlow's uneven SAME).
    {"conv 3x3 same stride 2 uneven", [] { return convCase({1, 8, 7, 2}, 5, 3, convAttrs(NnPadding::same, 2)); }},
    {"conv 5x5 same stride 2", [] { return convCase({1, 9, 10, 3}, 3, 5, convAttrs(NnPadding::same, 2)); }},
    {"conv 5x5 valid stride 1", [] { return convCase({1, 7, 8, 2}, 3, 5, convAttrs(NnPadding::valid, 1)); }},
    {"conv 2x2 valid stride 2", [] { return convCase({1, 6, 7, 3}, 4, 2, convAttrs(NnPadding::valid, 2)); }},
    {"conv 3x3 valid stride 3", [] { return convCase({1, 3, 3, 8}, 6, 3, convAttrs(NnPadding::valid, 3)); }},
    {"conv 3x3 same dilation 2", [] { return convCase({1, 9, 8, 2}, 3, 3, convAttrs(NnPadding::same, 1, 2)); }},
    {"conv 1x1 no bias relu6",
     [] { return convCase({1, 4, 4, 5}, 6, 1, convAttrs(NnPadding::same, 1, 1, NnActivation::relu6), false); }},
    {"depthwise 3x3 same stride 1", [] { return depthwiseCase({1, 6, 6, 4}, 1, 3, convAttrs(NnPadding::same, 1)); }},
    {"depthwise 3x3 same stride 2 uneven",
     [] { return depthwiseCase({1, 8, 7, 5}, 1, 3, convAttrs(NnPadding::same, 2)); }},
    {"depthwise 5x5 same multiplier 2",
     [] { return depthwiseCase({1, 7, 8, 3}, 2, 5, convAttrs(NnPadding::same, 2)); }},
    {"depthwise 3x3 valid dilation 2 relu",
     [] { return depthwiseCase({1, 9, 9, 2}, 1, 3, convAttrs(NnPadding::valid, 1, 2, NnActivation::relu)); }},
    {"transpose conv 2x2 same stride 2", [] { return transposeConvCase({1, 4, 5, 3}, 2, 2, 8, 10, NnPadding::same); }},
    {"transpose conv 3x3 same stride 2", [] { return transposeConvCase({1, 4, 3, 2}, 3, 3, 8, 6, NnPadding::same); }},
    {"transpose conv 3x3 valid stride 2", [] { return transposeConvCase({1, 3, 4, 2}, 1, 3, 7, 9, NnPadding::valid); }},
    {"transpose conv 2x2 valid stride 2", [] { return transposeConvCase({1, 3, 3, 4}, 2, 2, 6, 6, NnPadding::valid); }},
    {"max pool 2x2 valid stride 2",
     [] { return poolCase(NnOpKind::maxPool2d, {1, 6, 7, 3}, poolAttrs(NnPadding::valid, 2, 2, 2)); }},
    {"max pool 3x3 same stride 2",
     [] { return poolCase(NnOpKind::maxPool2d, {1, 7, 6, 2}, poolAttrs(NnPadding::same, 3, 3, 2)); }},
    {"average pool 3x3 same stride 1",
     [] { return poolCase(NnOpKind::averagePool2d, {1, 5, 5, 2}, poolAttrs(NnPadding::same, 3, 3, 1)); }},
    {"average pool 2x2 valid stride 2",
     [] { return poolCase(NnOpKind::averagePool2d, {1, 6, 4, 3}, poolAttrs(NnPadding::valid, 2, 2, 2)); }},
    {"average pool over the whole map",
     [] { return poolCase(NnOpKind::averagePool2d, {1, 4, 6, 3}, poolAttrs(NnPadding::valid, 4, 6, 4)); }},
    {"mean over height and width, kept", [] { return meanCase(true); }},
    {"mean over height and width, dropped", [] { return meanCase(false); }},
    {"pad channels", [] { return padCase({1, 4, 4, 3}, {0, 0, 0, 0}, {0, 0, 0, 5}); }},
    {"pad height and width", [] { return padCase({1, 3, 4, 2}, {0, 1, 2, 0}, {0, 2, 1, 0}); }},
    {"resize half-pixel x2", [] { return resizeCase({1, 3, 4, 2}, 6, 8, false, true); }},
    {"resize half-pixel uneven", [] { return resizeCase({1, 5, 3, 2}, 7, 8, false, true); }},
    {"resize align corners", [] { return resizeCase({1, 3, 4, 2}, 5, 7, true, false); }},
    {"resize legacy", [] { return resizeCase({1, 3, 4, 2}, 6, 7, false, false); }},
    {"add same shape relu",
     [] { return binaryCase(NnOpKind::add, {1, 3, 4, 5}, {1, 3, 4, 5}, false, NnActivation::relu); }},
    {"add constant per channel", [] { return binaryCase(NnOpKind::add, {1, 3, 4, 5}, {5}, true); }},
    {"mul by [1,1,1,C]", [] { return binaryCase(NnOpKind::mul, {1, 4, 5, 6}, {1, 1, 1, 6}, false); }},
    {"mul by constant [1]", [] { return binaryCase(NnOpKind::mul, {1, 2, 3, 4}, {1}, true); }},
    {"subtract two computed", [] { return binaryCase(NnOpKind::subtract, {1, 3, 4, 5}, {1, 3, 4, 5}, false); }},
    {"subtract from a constant", constantMinusCase},
    {"minimum with constant [1]", [] { return binaryCase(NnOpKind::minimum, {1, 2, 3, 4}, {1}, true); }},
    {"maximum per channel", [] { return binaryCase(NnOpKind::maximum, {1, 2, 3, 4}, {4}, true); }},
    {"tanh", [] { return unaryCase(NnOpKind::tanh, [](float v) { return std::tanh(v); }); }},
    {"slices", sliceCase},
    {"prelu", preluCase},
    {"relu", [] { return unaryCase(NnOpKind::relu, [](float v) { return std::max(v, 0.0f); }); }},
    {"relu6", [] { return unaryCase(NnOpKind::relu6, [](float v) { return std::clamp(v, 0.0f, 6.0f); }); }},
    {"hard swish", [] { return unaryCase(NnOpKind::hardSwish, hardSwish); }},
    {"sigmoid", [] { return unaryCase(NnOpKind::sigmoid, [](float v) { return 1.0f / (1.0f + std::exp(-v)); }); }},
    {"reshape", reshapeCase},
    {"concatenation at the outputs", concatAtOutputCase},
    {"concatenation inside the graph", concatInsideCase},
    {"output also used inside", outputAlsoUsedCase},
};

void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class NnOps : public testing::TestWithParam<OpCase> {};

TEST_P(NnOps, MatchesReference) {
  const TestGraph g = GetParam().build();
  ASSERT_EQ(checkNnGraph(g.graph), "");
  for (int threads : {1, 2}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    NnLoadResult loaded = loadNnGraph(g.graph, threads);
    ASSERT_TRUE(loaded.model) << loaded.error;
    NnModel& model = *loaded.model;
    ASSERT_EQ(modelInputCount(model), g.inputs.size());
    ASSERT_EQ(modelOutputCount(model), g.expected.size());
    // Two runs: the second must not depend on state left by the first.
    for (int run = 0; run < 2; ++run) {
      for (size_t i = 0; i < g.inputs.size(); ++i) {
        ASSERT_EQ(modelInputInfo(model, i).shape, g.inputs[i].shape);
        std::copy(g.inputs[i].v.begin(), g.inputs[i].v.end(), modelInput(model, i));
      }
      ASSERT_TRUE(runModel(model));
      for (size_t o = 0; o < g.expected.size(); ++o) {
        const Ref& want = g.expected[o];
        ASSERT_EQ(modelOutputInfo(model, o).shape, want.shape) << "output " << o;
        const float* got = modelOutput(model, o);
        size_t worst = 0;
        float worstError = 0;
        for (size_t k = 0; k < want.v.size(); ++k) {
          const float e = std::fabs(got[k] - want.v[k]) / (1.0f + std::fabs(want.v[k]));
          if (e > worstError) worstError = e, worst = k;
        }
        EXPECT_LE(worstError, kTolerance) << "output " << o << " element " << worst << ": got " << got[worst]
                                          << ", want " << want.v[worst];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Nn, NnOps, testing::ValuesIn(kOpCases), [](const testing::TestParamInfo<OpCase>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// The five real models, read from their files and run by the engine, against
// the reference interpreter on random inputs. This checks the reader's
// attributes and the engine's graph cuts on the real operator mix.
TEST(NnModels, MatchTheReferenceInterpreter) {
  for (ModelFile file : {ModelFile::faceDetectionShortRange, ModelFile::faceDetectionFullRange,
                         ModelFile::faceLandmark, ModelFile::selfieSegmentation,
                         ModelFile::selfieSegmentationLandscape}) {
    SCOPED_TRACE(std::string(modelFileName(file)));
    NnGraphResult read = readTfliteGraph(modelBytes(file));
    ASSERT_EQ(read.error, "");
    // A final sigmoid saturates to 0 on noise input: compare its input instead.
    NnGraph& g = read.graph;
    if (g.ops.back().kind == NnOpKind::sigmoid && g.outputs == std::vector<int>{g.ops.back().outputs[0]}) {
      g.outputs = {g.ops.back().inputs[0]};
      g.ops.pop_back();
    }
    std::mt19937 rng(3);
    const Ref x = randomRef(read.graph.tensors[size_t(read.graph.inputs[0])].shape, rng, 0, 1);
    const std::vector<Ref> want = interpretGraph(read.graph, {x});
    NnLoadResult loaded = loadNnGraph(read.graph, 2);
    ASSERT_TRUE(loaded.model) << loaded.error;
    std::copy(x.v.begin(), x.v.end(), modelInput(*loaded.model, 0));
    ASSERT_TRUE(runModel(*loaded.model));
    for (size_t o = 0; o < want.size(); ++o) {
      const float* got = modelOutput(*loaded.model, o);
      float worst = 0;
      for (size_t k = 0; k < want[o].v.size(); ++k)
        worst = std::max(worst, std::fabs(got[k] - want[o].v[k]) / (1.0f + std::fabs(want[o].v[k])));
      EXPECT_LE(worst, kTolerance) << "output " << o;
    }
  }
}

// ---- Graphs that must be refused -------------------------------------------------

struct BadGraph {
  const char* name;
  std::function<NnGraph()> build;
  const char* message;  // part of the expected error
};

NnGraph oneConv(std::vector<int> filter, std::vector<int> out, bool filterConstant = true) {
  TestGraph g;
  std::mt19937 rng(1);
  const int in = g.input(zeros({1, 6, 6, 3}));
  const Ref w = randomRef(filter, rng);
  const int wt = filterConstant ? g.constant(w) : g.input(w);
  g.graph.outputs.push_back(g.op(NnOpKind::conv2d, {in, wt, -1}, out, convAttrs(NnPadding::same, 2)));
  return g.graph;
}

const BadGraph kBadGraphs[] = {
    {"wrong output shape", [] { return oneConv({4, 3, 3, 3}, {1, 6, 6, 4}); },
     "output 't2' has shape [1,6,6,4], expected [1,3,3,4]"},
    {"filter channels differ", [] { return oneConv({4, 3, 3, 2}, {1, 3, 3, 4}); }, "does not match input"},
    {"filter not constant", [] { return oneConv({4, 3, 3, 3}, {1, 3, 3, 4}, false); }, "must be a constant"},
    {"operand used before it is computed",
     [] {
       TestGraph g;
       const int in = g.input(zeros({1, 2, 2, 1}));
       const int later = g.tensor({1, 2, 2, 1});
       g.graph.outputs.push_back(g.op(NnOpKind::add, {in, later}, {1, 2, 2, 1}));
       g.graph.ops.push_back({NnOpKind::relu, {in}, {later}, {}});
       return g.graph;
     },
     "is not computed before it is used"},
    {"mean over channels",
     [] {
       TestGraph g;
       NnOpAttributes a;
       a.axes = {3};
       a.keepDims = true;
       g.graph.outputs.push_back(g.op(NnOpKind::mean, {g.input(zeros({1, 2, 2, 3}))}, {1, 2, 2, 1}, a));
       return g.graph;
     },
     "mean over axes other than height and width is not supported"},
    {"huge stride",
     [] {
       TestGraph g;
       NnOpAttributes a = poolAttrs(NnPadding::same, 2, 2, 1 << 30);
       g.graph.outputs.push_back(g.op(NnOpKind::maxPool2d, {g.input(zeros({1, 4, 4, 1}))}, {1, 1, 1, 1}, a));
       return g.graph;
     },
     "bad strides"},
    {"huge tensor",
     [] {
       TestGraph g;
       g.graph.outputs.push_back(g.op(NnOpKind::relu, {g.input(zeros({1}))}, {1}));
       g.graph.tensors[0].shape = {1, 1 << 14, 1 << 14, 3};
       g.graph.tensors[1].shape = g.graph.tensors[0].shape;
       return g.graph;
     },
     "too large"},
};

TEST(NnGraphChecks, RefusesBrokenGraphsWithAMessage) {
  for (const BadGraph& bad : kBadGraphs) {
    SCOPED_TRACE(bad.name);
    NnLoadResult loaded = loadNnGraph(bad.build(), 1);
    EXPECT_FALSE(loaded.model);
    EXPECT_NE(loaded.error.find(bad.message), std::string::npos) << loaded.error;
  }
}

}  // namespace
}  // namespace zentro
