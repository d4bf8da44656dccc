// The graph passes of nn_graph_passes.h.
#include "platform/nn/nn_graph_passes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/nn/nn_ops.h"

namespace zentro {

// Relu and Relu6 move into the operator computing their input when nothing
// else reads that operator's result. After a channel concatenation (which
// the engine joins in plain C++, outside its runtimes) the clamp moves onto
// the parts instead: into their producers where those can take it, else as
// an operator of its own, so that it runs vectorized in the engine.
void fuseNnActivations(NnGraph& g) {
  std::vector<int> readers(g.tensors.size(), 0);
  std::vector<int> producer(g.tensors.size(), -1);
  for (size_t i = 0; i < g.ops.size(); ++i) {
    for (int t : g.ops[i].inputs)
      if (t >= 0) ++readers[static_cast<size_t>(t)];
    producer[static_cast<size_t>(g.ops[i].outputs[0])] = static_cast<int>(i);
  }
  for (int t : g.outputs) ++readers[static_cast<size_t>(t)];
  auto takesActivation = [&](int p) {
    const NnOp& op = g.ops[static_cast<size_t>(p)];
    return (op.kind == NnOpKind::conv2d || op.kind == NnOpKind::depthwiseConv2d || op.kind == NnOpKind::add ||
            op.kind == NnOpKind::mul) &&
           op.attributes.activation == NnActivation::none;
  };

  std::vector<std::vector<NnOp>> before(g.ops.size());  // operators to insert before op i
  std::vector<bool> removed(g.ops.size(), false);
  for (size_t i = 0; i < g.ops.size(); ++i) {
    NnOp& op = g.ops[i];
    if (op.kind != NnOpKind::relu && op.kind != NnOpKind::relu6) continue;
    const NnActivation activation = op.kind == NnOpKind::relu ? NnActivation::relu : NnActivation::relu6;
    const int in = op.inputs[0];
    const int p = producer[static_cast<size_t>(in)];
    if (p < 0 || readers[static_cast<size_t>(in)] != 1) continue;
    NnOp& source = g.ops[static_cast<size_t>(p)];
    if (source.kind == NnOpKind::concatenation && source.attributes.activation == NnActivation::none) {
      bool partsFree = true;  // each part read by this concatenation only, and computed
      for (int part : source.inputs)
        partsFree = partsFree && readers[static_cast<size_t>(part)] == 1 && producer[static_cast<size_t>(part)] >= 0;
      if (!partsFree) continue;
      for (int& part : source.inputs) {
        const int pp = producer[static_cast<size_t>(part)];
        if (takesActivation(pp)) {
          g.ops[static_cast<size_t>(pp)].attributes.activation = activation;
          continue;
        }
        NnTensor clamped = g.tensors[static_cast<size_t>(part)];
        clamped.name += op.kind == NnOpKind::relu ? "/relu" : "/relu6";
        g.tensors.push_back(std::move(clamped));
        const int t = static_cast<int>(g.tensors.size() - 1);
        before[static_cast<size_t>(p)].push_back({op.kind, {part}, {t}, {}});
        part = t;
      }
    } else if (takesActivation(p)) {
      source.attributes.activation = activation;
    } else {
      continue;
    }
    source.outputs = op.outputs;
    producer[static_cast<size_t>(op.outputs[0])] = p;
    removed[i] = true;
  }
  std::vector<NnOp> kept;
  for (size_t i = 0; i < g.ops.size(); ++i) {
    for (NnOp& extra : before[i]) kept.push_back(std::move(extra));
    if (!removed[i]) kept.push_back(std::move(g.ops[i]));
  }
  g.ops = std::move(kept);
}

// MobileNetV3's hard swish arrives as x * c * relu6(x + 3), with c the
// float16 nearest to 1/6: three passes over the tensor, where the engine's
// hardSwish (x * relu6(x + 3) / 6) makes one. The factor 6c left over is
// folded into the filters of the convolutions reading the result, or kept as
// a multiply when something else reads it. Runs after fuseNnActivations, which
// has put the relu6 into the add.
void fuseNnHardSwish(NnGraph& g) {
  std::vector<int> readers(g.tensors.size(), 0);
  std::vector<int> producer(g.tensors.size(), -1);
  for (size_t i = 0; i < g.ops.size(); ++i) {
    for (int t : g.ops[i].inputs)
      if (t >= 0) ++readers[static_cast<size_t>(t)];
    producer[static_cast<size_t>(g.ops[i].outputs[0])] = static_cast<int>(i);
  }
  for (int t : g.outputs) readers[static_cast<size_t>(t)] += 1 << 20;  // never folded into
  auto oneValue = [&](int t, float& value) {
    const NnTensor& c = g.tensors[static_cast<size_t>(t)];
    if (c.data.size() != 1) return false;
    value = c.data[0];
    return true;
  };

  std::vector<bool> removed(g.ops.size(), false);
  std::vector<std::vector<NnOp>> before(g.ops.size());
  for (size_t i = 0; i < g.ops.size(); ++i) {
    NnOp& op = g.ops[i];
    if (op.kind != NnOpKind::mul || op.attributes.activation != NnActivation::none) continue;
    int scaledAt = producer[static_cast<size_t>(op.inputs[0])], shiftedAt = producer[static_cast<size_t>(op.inputs[1])];
    if (scaledAt < 0 || shiftedAt < 0) continue;
    if (g.ops[static_cast<size_t>(scaledAt)].kind == NnOpKind::add) std::swap(scaledAt, shiftedAt);
    const NnOp& scaled = g.ops[static_cast<size_t>(scaledAt)];
    const NnOp& shifted = g.ops[static_cast<size_t>(shiftedAt)];
    float c = 0, three = 0;
    if (scaled.kind != NnOpKind::mul || scaled.attributes.activation != NnActivation::none ||
        shifted.kind != NnOpKind::add || shifted.attributes.activation != NnActivation::relu6 ||
        scaled.inputs[0] != shifted.inputs[0] || !oneValue(scaled.inputs[1], c) ||
        !oneValue(shifted.inputs[1], three) || three != 3.0f || readers[static_cast<size_t>(scaled.outputs[0])] != 1 ||
        readers[static_cast<size_t>(shifted.outputs[0])] != 1)
      continue;
    const int x = scaled.inputs[0];
    const int out = op.outputs[0];
    const float factor = 6.0f * c;

    // Convolutions reading the result as their input, each with its own filter.
    std::vector<int> filters;
    int convReaders = 0;
    for (const NnOp& reader : g.ops) {
      for (size_t k = 0; k < reader.inputs.size(); ++k) {
        if (reader.inputs[k] != out) continue;
        const bool conv = k == 0 && (reader.kind == NnOpKind::conv2d || reader.kind == NnOpKind::depthwiseConv2d) &&
                          readers[static_cast<size_t>(reader.inputs[1])] == 1;
        if (conv) {
          filters.push_back(reader.inputs[1]);
          ++convReaders;
        }
      }
    }
    removed[static_cast<size_t>(scaledAt)] = removed[static_cast<size_t>(shiftedAt)] = true;
    if (factor == 1.0f || convReaders == readers[static_cast<size_t>(out)]) {
      for (int f : filters)
        for (float& w : g.tensors[static_cast<size_t>(f)].data) w *= factor;
      op = {NnOpKind::hardSwish, {x}, {out}, {}};
    } else {
      NnTensor swished = g.tensors[static_cast<size_t>(out)];
      swished.name += "/hard_swish";
      g.tensors.push_back(std::move(swished));
      g.tensors.push_back({g.tensors[static_cast<size_t>(out)].name + "/factor", {1}, {factor}});
      const int h = static_cast<int>(g.tensors.size() - 2), f = static_cast<int>(g.tensors.size() - 1);
      before[i].push_back({NnOpKind::hardSwish, {x}, {h}, {}});
      op = {NnOpKind::mul, {h, f}, {out}, {}};
    }
  }
  std::vector<NnOp> kept;
  for (size_t i = 0; i < g.ops.size(); ++i) {
    for (NnOp& extra : before[i]) kept.push_back(std::move(extra));
    if (!removed[i]) kept.push_back(std::move(g.ops[i]));
  }
  g.ops = std::move(kept);
}

// ---- Channel concatenations distributed over their parts ---------------------------
// The engine runs a channel concatenation in plain C++ between two runtimes.
// Where every use of the joined tensor works channel by channel, the join is
// not needed: those operators run on each part (depthwise convolutions, means,
// per-channel products, activations), and a convolution reading the parts
// sums one partial convolution per part. A per-channel tensor computed
// elsewhere (a squeeze-and-excite gate) is cut into the same channel ranges
// by cutting the convolution that computes it. Concatenations with any other
// use stay as they are.

namespace {

struct SplitValue {
  std::vector<int> parts;   // tensors, channel ranges in order
  std::vector<int> bounds;  // parts.size() + 1 channel boundaries, from 0
  std::set<int> roots;      // concatenation operators this value comes from
};

struct ConcatSplitter {
  NnGraph& g;
  std::vector<int> producer;  // tensor -> index in ops
  std::vector<NnOp> ops;      // the rewritten operators
  std::map<int, SplitValue> split;
  std::map<std::pair<int, std::vector<int>>, std::vector<int>> cut;  // demanded cuts, by tensor and bounds
  std::set<int> failedRoots;

  int newTensor(const std::string& name, std::vector<int> shape, std::vector<float> data = {}) {
    g.tensors.push_back({name, std::move(shape), std::move(data)});
    return static_cast<int>(g.tensors.size() - 1);
  }
  int emit(NnOpKind kind, std::vector<int> inputs, int out, NnOpAttributes a = {}) {
    producer.resize(g.tensors.size(), -1);
    producer[static_cast<size_t>(out)] = static_cast<int>(ops.size());
    ops.push_back({kind, std::move(inputs), {out}, std::move(a)});
    return out;
  }
  std::vector<int> withChannels(int t, int channels) const {
    std::vector<int> shape = g.tensors[static_cast<size_t>(t)].shape;
    shape.back() = channels;
    return shape;
  }
  // Channels [from, to) of a constant along its last axis.
  int sliceConstant(int t, int from, int to, int step = 1) {
    const NnTensor& c = g.tensors[static_cast<size_t>(t)];
    const size_t channels = static_cast<size_t>(c.shape.back()), rows = c.data.size() / channels;
    std::vector<float> data;
    for (size_t r = 0; r < rows; ++r)
      data.insert(data.end(), c.data.begin() + static_cast<long>(r * channels + static_cast<size_t>(from * step)),
                  c.data.begin() + static_cast<long>(r * channels + static_cast<size_t>(to * step)));
    return newTensor(c.name + "/" + std::to_string(from * step), withChannels(t, (to - from) * step), std::move(data));
  }

  // Tensor t (not split) cut into the channel ranges; empty when it cannot be.
  std::vector<int> demandCut(int t, const std::vector<int>& bounds) {
    if (auto it = cut.find({t, bounds}); it != cut.end()) return it->second;
    std::vector<int> parts;
    const int p = static_cast<size_t>(t) < producer.size() ? producer[static_cast<size_t>(t)] : -1;
    if (p < 0) return parts;
    const NnOp op = ops[static_cast<size_t>(p)];
    const std::string name = g.tensors[static_cast<size_t>(t)].name;
    if (op.kind == NnOpKind::conv2d) {
      const NnTensor w = g.tensors[static_cast<size_t>(op.inputs[1])];  // [O, KH, KW, I]: output channels are rows
      const size_t row = w.data.size() / static_cast<size_t>(w.shape[0]);
      for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        std::vector<int> shape = w.shape;
        shape[0] = bounds[k + 1] - bounds[k];
        std::vector<float> data(w.data.begin() + static_cast<long>(row * static_cast<size_t>(bounds[k])),
                                w.data.begin() + static_cast<long>(row * static_cast<size_t>(bounds[k + 1])));
        const int filter = newTensor(w.name + "/" + std::to_string(bounds[k]), shape, std::move(data));
        const int bias =
            op.inputs.size() > 2 && op.inputs[2] >= 0 ? sliceConstant(op.inputs[2], bounds[k], bounds[k + 1]) : -1;
        const int out = newTensor(name + "/" + std::to_string(bounds[k]), withChannels(t, bounds[k + 1] - bounds[k]));
        parts.push_back(emit(NnOpKind::conv2d, {op.inputs[0], filter, bias}, out, op.attributes));
      }
    } else if (op.kind == NnOpKind::relu || op.kind == NnOpKind::relu6 || op.kind == NnOpKind::sigmoid ||
               op.kind == NnOpKind::hardSwish) {
      const std::vector<int> from = demandCut(op.inputs[0], bounds);
      for (size_t k = 0; k < from.size(); ++k)
        parts.push_back(
            emit(op.kind, {from[k]},
                 newTensor(name + "/" + std::to_string(bounds[k]), withChannels(t, bounds[k + 1] - bounds[k]))));
    }
    cut[{t, bounds}] = parts;
    return parts;
  }

  // Rewrites one operator reading split values; false when it cannot.
  bool rewrite(const NnOp& op) {
    const NnOpAttributes& a = op.attributes;
    const int out = op.outputs[0];
    const std::string name = g.tensors[static_cast<size_t>(out)].name;  // a copy: new tensors move the old ones
    auto partName = [&](size_t k, const std::vector<int>& bounds) { return name + "/" + std::to_string(bounds[k]); };
    switch (op.kind) {
      case NnOpKind::relu:
      case NnOpKind::relu6:
      case NnOpKind::sigmoid:
      case NnOpKind::hardSwish:
      case NnOpKind::mean:
      case NnOpKind::depthwiseConv2d: {
        const SplitValue in = split.at(op.inputs[0]);
        const int channelAxis = static_cast<int>(g.tensors[static_cast<size_t>(op.inputs[0])].shape.size()) - 1;
        if (op.kind == NnOpKind::mean && std::count(a.axes.begin(), a.axes.end(), channelAxis))
          return false;  // a mean over channels mixes the parts
        const int m = op.kind == NnOpKind::depthwiseConv2d
                          ? g.tensors[static_cast<size_t>(op.inputs[1])].shape[3] /
                                g.tensors[static_cast<size_t>(op.inputs[0])].shape.back()
                          : 1;
        SplitValue result{{}, {}, in.roots};
        for (int b : in.bounds) result.bounds.push_back(b * m);
        for (size_t k = 0; k < in.parts.size(); ++k) {
          const int channels = result.bounds[k + 1] - result.bounds[k];
          const int piece = newTensor(partName(k, result.bounds), withChannels(out, channels));
          std::vector<int> inputs = {in.parts[k]};
          if (op.kind == NnOpKind::depthwiseConv2d) {
            inputs.push_back(sliceConstant(op.inputs[1], in.bounds[k], in.bounds[k + 1], m));
            inputs.push_back(op.inputs.size() > 2 && op.inputs[2] >= 0
                                 ? sliceConstant(op.inputs[2], in.bounds[k], in.bounds[k + 1], m)
                                 : -1);
          }
          result.parts.push_back(emit(op.kind, inputs, piece, a));
        }
        split[out] = std::move(result);
        return true;
      }
      case NnOpKind::add:
      case NnOpKind::mul: {
        int x = op.inputs[0], y = op.inputs[1];
        if (!split.count(x)) std::swap(x, y);
        const SplitValue in = split.at(x);
        const int channels = in.bounds.back();
        std::vector<int> others;  // y for each part
        std::set<int> allRoots = in.roots;
        const NnTensor& other = g.tensors[static_cast<size_t>(y)];
        if (auto s = split.find(y); s != split.end()) {
          if (s->second.bounds != in.bounds) return false;
          others = s->second.parts;
          allRoots.insert(s->second.roots.begin(), s->second.roots.end());
        } else if (other.shape.empty() || other.shape.back() == 1) {
          others.assign(in.parts.size(), y);
        } else if (other.shape.back() != channels) {
          return false;
        } else if (!other.data.empty()) {
          for (size_t k = 0; k < in.parts.size(); ++k)
            others.push_back(sliceConstant(y, in.bounds[k], in.bounds[k + 1]));
        } else {
          others = demandCut(y, in.bounds);
          if (others.empty()) return false;
        }
        SplitValue result{{}, in.bounds, allRoots};
        for (size_t k = 0; k < in.parts.size(); ++k) {
          const std::vector<int>& p = g.tensors[static_cast<size_t>(in.parts[k])].shape;
          const std::vector<int>& q = g.tensors[static_cast<size_t>(others[k])].shape;
          const std::optional<std::vector<int>> shape = nnBroadcastShape(p, q);
          if (!shape) return false;
          result.parts.push_back(emit(op.kind, {in.parts[k], others[k]}, newTensor(partName(k, in.bounds), *shape), a));
        }
        split[out] = std::move(result);
        return true;
      }
      case NnOpKind::conv2d: {
        // One partial convolution a part, summed; the bias goes with the first.
        if (op.inputs[0] < 0 || !split.count(op.inputs[0]) || split.count(op.inputs[1])) return false;
        const SplitValue in = split.at(op.inputs[0]);
        NnOpAttributes partial = a;
        partial.activation = NnActivation::none;
        int sum = -1;
        for (size_t k = 0; k < in.parts.size(); ++k) {
          const int filter = sliceConstant(op.inputs[1], in.bounds[k], in.bounds[k + 1]);
          const int bias = k == 0 && op.inputs.size() > 2 ? op.inputs[2] : -1;
          const int piece = emit(NnOpKind::conv2d, {in.parts[k], filter, bias},
                                 newTensor(partName(k, in.bounds), g.tensors[static_cast<size_t>(out)].shape), partial);
          if (sum < 0) {
            sum = piece;
            continue;
          }
          NnOpAttributes last;
          if (k + 1 == in.parts.size()) last.activation = a.activation;
          sum = emit(NnOpKind::add, {sum, piece},
                     k + 1 == in.parts.size()
                         ? out
                         : newTensor(name + "/sum" + std::to_string(k), g.tensors[static_cast<size_t>(out)].shape),
                     last);
        }
        return true;
      }
      default: return false;
    }
  }

  // One pass with the given concatenations distributed. False, with the
  // offending concatenations in failedRoots, when some use does not allow it.
  bool run(const std::vector<NnOp>& original, const std::set<int>& chosen, const std::vector<int>& outputs) {
    ops.clear();
    split.clear();
    cut.clear();
    producer.assign(g.tensors.size(), -1);
    for (size_t i = 0; i < original.size(); ++i) {
      const NnOp& op = original[i];
      if (chosen.count(static_cast<int>(i))) {
        for (int t : op.inputs)
          if (auto s = split.find(t); s != split.end()) {  // a join of joins stays
            failedRoots.insert(s->second.roots.begin(), s->second.roots.end());
            failedRoots.insert(static_cast<int>(i));
            return false;
          }
        SplitValue v{op.inputs, {0}, {static_cast<int>(i)}};
        for (int t : op.inputs) v.bounds.push_back(v.bounds.back() + g.tensors[static_cast<size_t>(t)].shape.back());
        split[op.outputs[0]] = std::move(v);
        continue;
      }
      std::set<int> roots;
      for (int t : op.inputs)
        if (auto s = split.find(t); t >= 0 && s != split.end())
          roots.insert(s->second.roots.begin(), s->second.roots.end());
      if (roots.empty()) {
        emit(op.kind, op.inputs, op.outputs[0], op.attributes);
        continue;
      }
      if (!rewrite(op)) {
        failedRoots.insert(roots.begin(), roots.end());
        return false;
      }
    }
    bool ok = true;
    for (int t : outputs)
      if (auto s = split.find(t); s != split.end()) {
        failedRoots.insert(s->second.roots.begin(), s->second.roots.end());
        ok = false;
      }
    return ok;
  }
};

}  // namespace

void distributeNnConcatenations(NnGraph& g) {
  std::set<int> chosen;
  for (size_t i = 0; i < g.ops.size(); ++i) {
    const NnOp& op = g.ops[i];
    const size_t rank = g.tensors[static_cast<size_t>(op.outputs[0])].shape.size();
    if (op.kind == NnOpKind::concatenation && op.attributes.activation == NnActivation::none &&
        op.attributes.axis == static_cast<int>(rank) - 1)
      chosen.insert(static_cast<int>(i));
  }
  if (chosen.empty()) return;
  const std::vector<NnOp> original = g.ops;
  const size_t tensorCount = g.tensors.size();
  ConcatSplitter s{g, {}, {}, {}, {}, {}};
  while (!chosen.empty() && !s.run(original, chosen, g.outputs)) {
    for (int r : s.failedRoots) chosen.erase(r);
    s.failedRoots.clear();
    g.tensors.resize(tensorCount);  // drop the parts made by the failed pass
  }
  if (chosen.empty()) {
    g.ops = original;
    return;
  }
  // Drop what no longer feeds anything (the joined tensors' old readers, cut gates).
  std::vector<bool> needed(g.tensors.size(), false);
  for (int t : g.outputs) needed[static_cast<size_t>(t)] = true;
  std::vector<bool> keep(s.ops.size(), false);
  for (size_t i = s.ops.size(); i-- > 0;) {
    if (!needed[static_cast<size_t>(s.ops[i].outputs[0])]) continue;
    keep[i] = true;
    for (int t : s.ops[i].inputs)
      if (t >= 0) needed[static_cast<size_t>(t)] = true;
  }
  g.ops.clear();
  for (size_t i = 0; i < s.ops.size(); ++i)
    if (keep[i]) g.ops.push_back(std::move(s.ops[i]));
}

}  // namespace zentro
