/*
 * Computes each network operator directly from its definition and runs whole graphs with them,
 * giving plain results to compare an engine against. Convolutions and pooling take their output
 * size from windowOut and their leading padding from padBefore, then walk every output cell and
 * skip window positions outside the input; the transposed convolution goes the other way and adds
 * each input cell into the output. interpretNnGraph keeps one value per graph tensor, fills in
 * constants and inputs, then feeds each operator from earlier results in list order. Nothing here
 * checks shapes, so callers must pass matching ones.
 */
#include "tests/support/nn_reference.h"

#include <algorithm>
#include <cmath>

namespace zentro {
namespace {

// TensorFlow's output size and leading padding of a window over `in` cells.
int windowOut(int in, int k, int s, int d, NnPadding p) {
  // Dilation spreads the k taps apart, so the window spans more cells than it reads: k = 3 with d
  // = 2 covers 5.
  const int eff = (k - 1) * d + 1;
  // The same mode rounds in / s up and ignores the window size, while valid counts only windows
  // that fit entirely. With in = 7, k = 3, s = 2, d = 1 they give 4 and 3.
  return p == NnPadding::same ? (in + s - 1) / s : (in - eff) / s + 1;
}
int padBefore(int in, int out, int k, int s, int d, NnPadding p) {
  if (p == NnPadding::valid) return 0;
  // This is half of the total padding, rounded down, so an odd extra cell falls after the input.
  // For in = 8, k = 3, s = 2 and out = 4 the total is 1 and the leading part 0. The maximum with 0
  // covers strides that leave input cells over, where the total would be negative.
  return std::max((out - 1) * s + (k - 1) * d + 1 - in, 0) / 2;
}

// Source coordinate of output cell i, as TensorFlow's three sampling modes
// define it, clamped into the input.
float resizeSource(int i, int in, int out, bool alignCorners, bool halfPixel) {
  float src;
  // alignCorners wins if both flags are set. It maps the last output cell exactly onto the last
  // input cell, and the test on out avoids dividing by zero when there is a single output cell.
  if (alignCorners)
    src = out > 1 ? static_cast<float>(i) * static_cast<float>(in - 1) / static_cast<float>(out - 1) : 0.0f;
  else if (halfPixel) src = (static_cast<float>(i) + 0.5f) * static_cast<float>(in) / static_cast<float>(out) - 0.5f;
  else src = static_cast<float>(i) * static_cast<float>(in) / static_cast<float>(out);
  // Half-pixel centres can fall outside the input: going from 2 cells to 4, cell 0 maps to -0.25
  // and cell 3 to 1.25, which become 0 and 1. Callers rely on this to index without a bounds
  // check.
  return std::clamp(src, 0.0f, static_cast<float>(in - 1));
}

}  // namespace

RefTensor refZeros(std::vector<int> shape) { return {shape, std::vector<float>(nnElementCount(shape), 0.0f), {}}; }

// Values are drawn in row-major order and advance the caller's generator, so a seeded test repeats
// its data only if it makes the same calls in the same order.
RefTensor refRandom(std::vector<int> shape, std::mt19937& rng, float lo, float hi) {
  RefTensor r = refZeros(std::move(shape));
  std::uniform_real_distribution<float> dist(lo, hi);
  for (float& x : r.v) x = dist(rng);
  return r;
}

float refActivate(float x, NnActivation a) {
  switch (a) {
    case NnActivation::none: return x;
    case NnActivation::relu: return std::max(x, 0.0f);
    case NnActivation::reluMinus1To1: return std::clamp(x, -1.0f, 1.0f);
    case NnActivation::relu6: return std::clamp(x, 0.0f, 6.0f);
  }
  // Reached only for a value outside the enumerators, which then passes through unchanged.
  return x;
}

// filter [O, KH, KW, I]
RefTensor refConv2d(const RefTensor& x, const RefTensor& w, const RefTensor* bias, const NnOpAttributes& a) {
  const int oh = windowOut(x.shape[1], w.shape[1], a.strideH, a.dilationH, a.padding);
  const int ow = windowOut(x.shape[2], w.shape[2], a.strideW, a.dilationW, a.padding);
  const int pt = padBefore(x.shape[1], oh, w.shape[1], a.strideH, a.dilationH, a.padding);
  const int pl = padBefore(x.shape[2], ow, w.shape[2], a.strideW, a.dilationW, a.padding);
  RefTensor out = refZeros({x.shape[0], oh, ow, w.shape[0]});
  for (int n = 0; n < x.shape[0]; ++n)
    for (int oy = 0; oy < oh; ++oy)
      for (int ox = 0; ox < ow; ++ox)
        for (int oc = 0; oc < w.shape[0]; ++oc) {
          // The sum is kept in double and narrowed once at the end, so rounding from the order of
          // additions stays small. A null bias counts as zero.
          double sum = bias ? bias->v[static_cast<size_t>(oc)] : 0.0;
          for (int ky = 0; ky < w.shape[1]; ++ky)
            for (int kx = 0; kx < w.shape[2]; ++kx) {
              const int iy = oy * a.strideH + ky * a.dilationH - pt;
              const int ix = ox * a.strideW + kx * a.dilationW - pl;
              // Skipping a padded cell equals reading a zero there. With pt = 1, the first row of
              // the first window has iy = -1 and adds nothing.
              if (iy < 0 || iy >= x.shape[1] || ix < 0 || ix >= x.shape[2]) continue;
              for (int ic = 0; ic < x.shape[3]; ++ic)
                sum += static_cast<double>(x.at(n, iy, ix, ic)) * w.at(oc, ky, kx, ic);
            }
          out.at(n, oy, ox, oc) = refActivate(static_cast<float>(sum), a.activation);
        }
  return out;
}

// filter [1, KH, KW, C * M]; output channel c * M + m reads input channel c.
RefTensor refDepthwiseConv2d(const RefTensor& x, const RefTensor& w, const RefTensor* bias, const NnOpAttributes& a) {
  // The channel multiplier follows from the shapes, so the filter's last dimension must be a
  // multiple of the input's channel count.
  const int m = w.shape[3] / x.shape[3];
  const int oh = windowOut(x.shape[1], w.shape[1], a.strideH, a.dilationH, a.padding);
  const int ow = windowOut(x.shape[2], w.shape[2], a.strideW, a.dilationW, a.padding);
  const int pt = padBefore(x.shape[1], oh, w.shape[1], a.strideH, a.dilationH, a.padding);
  const int pl = padBefore(x.shape[2], ow, w.shape[2], a.strideW, a.dilationW, a.padding);
  RefTensor out = refZeros({x.shape[0], oh, ow, w.shape[3]});
  for (int n = 0; n < x.shape[0]; ++n)
    for (int oy = 0; oy < oh; ++oy)
      for (int ox = 0; ox < ow; ++ox)
        for (int oc = 0; oc < w.shape[3]; ++oc) {
          double sum = bias ? bias->v[static_cast<size_t>(oc)] : 0.0;
          for (int ky = 0; ky < w.shape[1]; ++ky)
            for (int kx = 0; kx < w.shape[2]; ++kx) {
              const int iy = oy * a.strideH + ky * a.dilationH - pt;
              const int ix = ox * a.strideW + kx * a.dilationW - pl;
              if (iy < 0 || iy >= x.shape[1] || ix < 0 || ix >= x.shape[2]) continue;
              // Each output channel reads a single input channel, with no sum over channels. With
              // m = 2, output channels 4 and 5 both read input channel 2.
              sum += static_cast<double>(x.at(n, iy, ix, oc / m)) * w.at(0, ky, kx, oc);
            }
          out.at(n, oy, ox, oc) = refActivate(static_cast<float>(sum), a.activation);
        }
  return out;
}

// Scatters every input cell through the filter; the output is cropped by the
// padding TensorFlow uses for the forward convolution from out back to in.
RefTensor refTransposeConv2d(const RefTensor& x, const RefTensor& w, const RefTensor& bias, int oh, int ow,
                             const NnOpAttributes& a) {
  // The arguments are swapped on purpose: the output height stands as the forward convolution's
  // input and x's height as its output. For oh = 4, x height 2, filter height 4 and stride 2 under
  // same padding, the total is 2 + 4 - 4 = 2, so pt is 1.
  const int pt = padBefore(oh, x.shape[1], w.shape[1], a.strideH, 1, a.padding);
  const int pl = padBefore(ow, x.shape[2], w.shape[2], a.strideW, 1, a.padding);
  RefTensor out = refZeros({x.shape[0], oh, ow, w.shape[0]});
  for (int n = 0; n < x.shape[0]; ++n) {
    // The bias goes in before the scatter because several input cells can add to one output cell;
    // adding it inside the loops below would count it more than once.
    for (int y = 0; y < oh; ++y)
      for (int xx = 0; xx < ow; ++xx)
        for (int oc = 0; oc < w.shape[0]; ++oc) out.at(n, y, xx, oc) = bias.v[static_cast<size_t>(oc)];
    for (int iy = 0; iy < x.shape[1]; ++iy)
      for (int ix = 0; ix < x.shape[2]; ++ix)
        for (int ky = 0; ky < w.shape[1]; ++ky)
          for (int kx = 0; kx < w.shape[2]; ++kx) {
            // With the sizes above, input row 0 lands on rows -1 to 2 and input row 1 on rows 1 to
            // 4. Rows -1 and 4 are cropped, and rows 1 and 2 receive both.
            const int y = iy * a.strideH + ky - pt, xx = ix * a.strideW + kx - pl;
            if (y < 0 || y >= oh || xx < 0 || xx >= ow) continue;
            for (int oc = 0; oc < w.shape[0]; ++oc)
              for (int ic = 0; ic < x.shape[3]; ++ic)
                out.at(n, y, xx, oc) += x.at(n, iy, ix, ic) * w.at(oc, ky, kx, ic);
          }
  }
  return out;
}

// Padded cells take no part: not in the maximum, not in the average's count.
RefTensor refPool(const RefTensor& x, const NnOpAttributes& a, bool isMax) {
  const int oh = windowOut(x.shape[1], a.filterH, a.strideH, 1, a.padding);
  const int ow = windowOut(x.shape[2], a.filterW, a.strideW, 1, a.padding);
  const int pt = padBefore(x.shape[1], oh, a.filterH, a.strideH, 1, a.padding);
  const int pl = padBefore(x.shape[2], ow, a.filterW, a.strideW, 1, a.padding);
  RefTensor out = refZeros({x.shape[0], oh, ow, x.shape[3]});
  for (int n = 0; n < x.shape[0]; ++n)
    for (int oy = 0; oy < oh; ++oy)
      for (int ox = 0; ox < ow; ++ox)
        for (int c = 0; c < x.shape[3]; ++c) {
          // Negative infinity lets any finite value replace it, so a window of only negative
          // values still gives its true maximum.
          double acc = isMax ? -INFINITY : 0.0;
          int count = 0;
          for (int ky = 0; ky < a.filterH; ++ky)
            for (int kx = 0; kx < a.filterW; ++kx) {
              const int iy = oy * a.strideH + ky - pt, ix = ox * a.strideW + kx - pl;
              if (iy < 0 || iy >= x.shape[1] || ix < 0 || ix >= x.shape[2]) continue;
              const float v = x.at(n, iy, ix, c);
              acc = isMax ? std::max(acc, static_cast<double>(v)) : acc + v;
              ++count;
            }
          // The average divides by the cells really read: a 3 by 3 window centred on a corner cell
          // covers 4 input cells and divides by 4, not 9.
          out.at(n, oy, ox, c) = refActivate(static_cast<float>(isMax ? acc : acc / count), a.activation);
        }
  return out;
}

// Mean over height and width of NHWC.
RefTensor refMeanHw(const RefTensor& x, bool keepDims) {
  RefTensor out =
      refZeros(keepDims ? std::vector<int>{x.shape[0], 1, 1, x.shape[3]} : std::vector<int>{x.shape[0], x.shape[3]});
  for (int n = 0; n < x.shape[0]; ++n)
    for (int c = 0; c < x.shape[3]; ++c) {
      double sum = 0;
      for (int y = 0; y < x.shape[1]; ++y)
        for (int xx = 0; xx < x.shape[2]; ++xx) sum += x.at(n, y, xx, c);
      // One flat index serves both output shapes, since the two dimensions of size 1 do not change
      // the row-major position.
      out.v[static_cast<size_t>(n * x.shape[3] + c)] = static_cast<float>(sum / (x.shape[1] * x.shape[2]));
    }
  return out;
}

// Both lists hold four entries in NHWC order. The output starts as zeros and x is copied in
// shifted by the leading amounts, so the padding value is 0.
RefTensor refPad(const RefTensor& x, const std::vector<int>& before, const std::vector<int>& after) {
  std::vector<int> shape(4);
  for (int d = 0; d < 4; ++d)
    shape[static_cast<size_t>(d)] =
        x.shape[static_cast<size_t>(d)] + before[static_cast<size_t>(d)] + after[static_cast<size_t>(d)];
  RefTensor out = refZeros(shape);
  for (int n = 0; n < x.shape[0]; ++n)
    for (int y = 0; y < x.shape[1]; ++y)
      for (int xx = 0; xx < x.shape[2]; ++xx)
        for (int c = 0; c < x.shape[3]; ++c)
          out.at(n + before[0], y + before[1], xx + before[2], c + before[3]) = x.at(n, y, xx, c);
  return out;
}

RefTensor refResizeBilinear(const RefTensor& x, int oh, int ow, bool alignCorners, bool halfPixel) {
  RefTensor out = refZeros({x.shape[0], oh, ow, x.shape[3]});
  for (int n = 0; n < x.shape[0]; ++n)
    for (int y = 0; y < oh; ++y)
      for (int xx = 0; xx < ow; ++xx) {
        const float sy = resizeSource(y, x.shape[1], oh, alignCorners, halfPixel);
        const float sx = resizeSource(xx, x.shape[2], ow, alignCorners, halfPixel);
        const int y0 = static_cast<int>(std::floor(sy)), x0 = static_cast<int>(std::floor(sx));
        // At the last row or column the second neighbour is clamped onto the first, so the blend
        // returns the edge value instead of reading past the input.
        const int y1 = std::min(y0 + 1, x.shape[1] - 1), x1 = std::min(x0 + 1, x.shape[2] - 1);
        // The fractions weight the further neighbour. Going from 2 rows to 4 with half-pixel
        // centres, row 1 has sy = 0.25, so it takes 0.75 of row 0 and 0.25 of row 1.
        const float fy = sy - static_cast<float>(y0), fx = sx - static_cast<float>(x0);
        for (int c = 0; c < x.shape[3]; ++c) {
          const float top = x.at(n, y0, x0, c) * (1 - fx) + x.at(n, y0, x1, c) * fx;
          const float bottom = x.at(n, y1, x0, c) * (1 - fx) + x.at(n, y1, x1, c) * fx;
          out.at(n, y, xx, c) = top * (1 - fy) + bottom * fy;
        }
      }
  return out;
}

// Numpy broadcasting of two tensors.
RefTensor refBinary(const RefTensor& p, const RefTensor& q, const std::function<float(float, float)>& f,
                    NnActivation act) {
  const size_t rank = std::max(p.shape.size(), q.shape.size());
  // Shapes line up from their last dimension, so the shorter one gets ones in front: [3] beside
  // [2, 3] becomes [1, 3].
  auto padded = [&](const std::vector<int>& s) {
    std::vector<int> r(rank - s.size(), 1);
    r.insert(r.end(), s.begin(), s.end());
    return r;
  };
  const std::vector<int> ps = padded(p.shape), qs = padded(q.shape);
  std::vector<int> os(rank);
  // The maximum is the broadcast size only if the two sizes are equal or one of them is 1, which
  // the caller must ensure.
  for (size_t d = 0; d < rank; ++d) os[d] = std::max(ps[d], qs[d]);
  RefTensor out = refZeros(os);
  std::vector<int> idx(rank, 0);
  for (size_t i = 0; i < out.v.size(); ++i) {
    size_t rest = i, pi = 0, qi = 0;
    // Splits the flat output index into one coordinate per dimension, last dimension first because
    // it varies fastest.
    for (size_t d = rank; d-- > 0;) {
      idx[d] = static_cast<int>(rest % static_cast<size_t>(os[d]));
      rest /= static_cast<size_t>(os[d]);
    }
    // Rebuilds a flat index for each operand, holding a coordinate at 0 where that operand has
    // size 1 so its value repeats. For shapes [2, 3] and [3], i = 4 is coordinate (1, 1), giving
    // pi = 4 and qi = 1.
    for (size_t d = 0; d < rank; ++d) {
      pi = pi * static_cast<size_t>(ps[d]) + static_cast<size_t>(ps[d] == 1 ? 0 : idx[d]);
      qi = qi * static_cast<size_t>(qs[d]) + static_cast<size_t>(qs[d] == 1 ? 0 : idx[d]);
    }
    out.v[i] = refActivate(f(p.v[pi], q.v[qi]), act);
  }
  return out;
}

RefTensor refUnary(const RefTensor& x, const std::function<float(float)>& f) {
  RefTensor out = x;
  for (float& v : out.v) v = f(v);
  return out;
}

// Everything before the axis is treated as a count of outer blocks, and each part adds its own run
// to every block in turn. Joining [2, 1] and [2, 3] on axis 1 gives 2 blocks, each with 1 value
// and then 3. The axis must not be negative, and the parts must agree in all other dimensions.
RefTensor refConcatenation(const std::vector<const RefTensor*>& parts, int axis) {
  std::vector<int> shape = parts[0]->shape;
  shape[static_cast<size_t>(axis)] = 0;
  for (const RefTensor* p : parts) shape[static_cast<size_t>(axis)] += p->shape[static_cast<size_t>(axis)];
  size_t outer = 1;
  for (int d = 0; d < axis; ++d) outer *= static_cast<size_t>(shape[static_cast<size_t>(d)]);
  RefTensor out{shape, {}, {}};
  for (size_t o = 0; o < outer; ++o)
    for (const RefTensor* p : parts) {
      const size_t inner = p->v.size() / outer;
      out.v.insert(out.v.end(), p->v.begin() + static_cast<long>(o * inner),
                   p->v.begin() + static_cast<long>((o + 1) * inner));
    }
  return out;
}

RefTensor refSlice(const RefTensor& x, const std::vector<int>& begin, const std::vector<int>& shape) {
  RefTensor out = refZeros(shape);
  for (size_t i = 0; i < out.v.size(); ++i) {
    size_t rest = i, from = 0, stride = 1;
    // Peels coordinates off the output index from the last dimension and adds begin to each, while
    // stride grows by the input's sizes, not the slice's. For x [3, 4], begin [1, 2] and shape [2,
    // 2], i = 3 gives 3 * 1 + 2 * 4 = 11, which is row 2, column 3.
    for (size_t d = shape.size(); d-- > 0;) {
      from += (static_cast<size_t>(begin[d]) + rest % static_cast<size_t>(shape[d])) * stride;
      rest /= static_cast<size_t>(shape[d]);
      stride *= static_cast<size_t>(x.shape[d]);
    }
    out.v[i] = x.v[from];
  }
  return out;
}

std::function<float(float, float)> refBinaryFunction(NnOpKind kind) {
  switch (kind) {
    case NnOpKind::add: return [](float p, float q) { return p + q; };
    case NnOpKind::mul: return [](float p, float q) { return p * q; };
    case NnOpKind::subtract: return [](float p, float q) { return p - q; };
    case NnOpKind::minimum: return [](float p, float q) { return std::min(p, q); };
    // Any kind not listed above also gets the maximum, so a new binary operator needs its own case
    // here as well as in interpretNnGraph.
    default: return [](float p, float q) { return std::max(p, q); };
  }
}

std::vector<RefTensor> interpretNnGraph(const NnGraph& g, const std::vector<RefTensor>& inputs) {
  // Indexed by tensor number and never resized, so the references handed out by the lambdas below
  // stay valid while an operator runs.
  std::vector<RefTensor> values(g.tensors.size());
  // A tensor with data is a constant. The others stay empty until an input or an operator fills
  // them, so operators must be listed after those that produce their operands.
  for (size_t t = 0; t < g.tensors.size(); ++t)
    if (!g.tensors[t].data.empty()) values[t] = {g.tensors[t].shape, g.tensors[t].data, {}};
  for (size_t i = 0; i < g.inputs.size(); ++i) values[static_cast<size_t>(g.inputs[i])] = inputs[i];
  for (const NnOp& op : g.ops) {
    const NnOpAttributes& a = op.attributes;
    auto in = [&](size_t k) -> const RefTensor& { return values[static_cast<size_t>(op.inputs[k])]; };
    // An operand is absent when the list is too short or its index is negative; both give a null
    // pointer.
    auto optional = [&](size_t k) -> const RefTensor* {
      return k < op.inputs.size() && op.inputs[k] >= 0 ? &values[static_cast<size_t>(op.inputs[k])] : nullptr;
    };
    // Slice, reshape, resize and the transposed convolution take their output size from the
    // graph's declared shape; the other operators work it out from operands and attributes.
    const std::vector<int>& outShape = g.tensors[static_cast<size_t>(op.outputs[0])].shape;
    RefTensor out;
    switch (op.kind) {
      case NnOpKind::conv2d: out = refConv2d(in(0), in(1), optional(2), a); break;
      case NnOpKind::depthwiseConv2d: out = refDepthwiseConv2d(in(0), in(1), optional(2), a); break;
      case NnOpKind::transposeConv2d:
        out = refTransposeConv2d(in(0), in(1), *optional(2), outShape[1], outShape[2], a);
        break;
      case NnOpKind::add:
      case NnOpKind::mul:
      case NnOpKind::subtract:
      case NnOpKind::minimum:
      case NnOpKind::maximum: out = refBinary(in(0), in(1), refBinaryFunction(op.kind), a.activation); break;
      case NnOpKind::tanh: out = refUnary(in(0), [](float v) { return std::tanh(v); }); break;
      case NnOpKind::slice: out = refSlice(in(0), a.begin, outShape); break;
      case NnOpKind::relu: out = refUnary(in(0), [](float v) { return std::max(v, 0.0f); }); break;
      case NnOpKind::relu6: out = refUnary(in(0), [](float v) { return std::clamp(v, 0.0f, 6.0f); }); break;
      case NnOpKind::hardSwish:
        // The result is 0 up to -3 and v itself from 3 upwards; between them, v = 1 gives 1 * 4 /
        // 6, about 0.67.
        out = refUnary(in(0), [](float v) { return v * std::clamp(v + 3.0f, 0.0f, 6.0f) / 6.0f; });
        break;
      case NnOpKind::sigmoid: out = refUnary(in(0), [](float v) { return 1.0f / (1.0f + std::exp(-v)); }); break;
      case NnOpKind::prelu: {
        out = in(0);
        const std::vector<float>& slope = in(1).v;
        // The slopes repeat along the flat index, which suits a single shared slope or one per
        // channel, as channels vary fastest. With 3 slopes, element 7 uses slope 1.
        for (size_t k = 0; k < out.v.size(); ++k)
          if (out.v[k] < 0) out.v[k] *= slope[k % slope.size()];
        break;
      }
      case NnOpKind::maxPool2d: out = refPool(in(0), a, true); break;
      case NnOpKind::averagePool2d: out = refPool(in(0), a, false); break;
      case NnOpKind::mean: out = refMeanHw(in(0), a.keepDims); break;
      case NnOpKind::pad: out = refPad(in(0), a.padBefore, a.padAfter); break;
      case NnOpKind::resizeBilinear:
        out = refResizeBilinear(in(0), outShape[1], outShape[2], a.alignCorners, a.halfPixelCenters);
        break;
      case NnOpKind::reshape: out = {outShape, in(0).v, {}}; break;
      case NnOpKind::concatenation: {
        std::vector<const RefTensor*> parts;
        for (size_t k = 0; k < op.inputs.size(); ++k) parts.push_back(&in(k));
        out = refConcatenation(parts, a.axis);
        break;
      }
    }
    // Stored only after the operator has finished reading its operands. Only the first output is
    // kept.
    values[static_cast<size_t>(op.outputs[0])] = std::move(out);
  }
  std::vector<RefTensor> outputs;
  for (int t : g.outputs) outputs.push_back(values[static_cast<size_t>(t)]);
  return outputs;
}

}  // namespace zentro
