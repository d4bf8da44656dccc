// Constant folding, dead-branch removal and the rewrites of tfjs_fold.h.
//
// Every value of the graph is a port (node, output index) with what is known
// of it: dead or live, its shape when it follows from the fixed inputs, and
// its contents when it follows from constants alone. Contents are kept as
// doubles with a flag for integer (int32, bool) tensors; float results are
// rounded to float32 after every operation, as TensorFlow computes them.
#include "platform/nn/tfjs_fold.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>

#include "platform/nn/nn_ops.h"
#include "platform/nn/tfjs_ops.h"

namespace zentro {
namespace {

using Shape = std::vector<int>;

// Multiplies the dimensions: the empty shape, a scalar, counts 1, and a zero dimension makes the
// count 0. Dimensions are converted to size_t, so a negative one would turn into a huge factor;
// foldFill and foldReshape refuse negative ones before they ask for the count.
size_t elementCount(const Shape& shape) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
}

// A default Port is live with nothing known of it. The helpers below set shapeKnown together with
// constant, so a constant's shape is read without a further check. A dead port carries neither
// shape nor contents, so code that may meet one has to test dead first.
struct Port {
  bool dead = false;
  bool shapeKnown = false;
  Shape shape;
  bool constant = false;
  bool integer = false;   // int32 or bool contents
  std::vector<double> v;  // row-major, when constant
};

Port deadPort() {
  Port p;
  p.dead = true;
  return p;
}

Port shapePort(Shape shape) {
  Port p;
  p.shapeKnown = true;
  p.shape = std::move(shape);
  return p;
}

// Rounds float contents through float32 on the way in, so 0.1 is kept as 0.10000000149011612, and
// a chain of folds rounds after each step rather than once at the end. Integer contents skip this:
// a double holds any int32 exactly, a float does not.
Port constantPort(Shape shape, std::vector<double> v, bool integer) {
  Port p = shapePort(std::move(shape));
  p.constant = true;
  p.integer = integer;
  if (!integer)
    for (double& x : v) x = static_cast<double>(static_cast<float>(x));
  p.v = std::move(v);
  return p;
}

// The fallback stands in for an absent attribute only; an attribute that is present gives its
// integer field, whatever that is.
int64_t attrInt(const TfjsNode& node, const char* key, int64_t fallback = 0) {
  const TfjsAttr* a = tfjsAttr(node, key);
  return a ? a->i : fallback;
}

// "node:k" -> (node, k); "node" -> (node, 0).
std::pair<std::string, int> splitRef(const std::string& ref) {
  // The last colon counts, and only when digits alone follow it: "conv:1" gives ("conv", 1), while
  // "a:b" stays a whole name with output 0. The length test counts the colon too, so at most five
  // digits reach std::stoi and it cannot overflow.
  const size_t colon = ref.rfind(':');
  if (colon != std::string::npos && colon + 1 < ref.size() &&
      std::all_of(ref.begin() + static_cast<long>(colon) + 1, ref.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      ref.size() - colon <= 6)
    return {ref.substr(0, colon), std::stoi(ref.substr(colon + 1))};
  return {ref, 0};
}

// Index into a broadcast operand for flat output index i.
size_t broadcastIndex(size_t i, const Shape& out, const Shape& in) {
  // Walks the dimensions from the last, peeling i into coordinates of the output while building
  // the operand's own index. With out [2, 3] and in [3], i = 4 has coordinate 1 on the last axis,
  // so index is 1; the operand has no further axis and the loop ends.
  size_t index = 0, stride = 1;
  for (size_t d = out.size(); d-- > 0;) {
    const size_t at = i % static_cast<size_t>(out[d]);
    i /= static_cast<size_t>(out[d]);
    // The subtraction wraps when the operand has no dimension at this position; the next line
    // leaves the loop before k is used.
    const size_t k = d + in.size() - out.size();
    if (d + in.size() < out.size()) break;
    // A dimension of size 1 adds nothing, which repeats its single element along the output axis.
    if (in[k] != 1) index += at * stride;
    stride *= static_cast<size_t>(in[k]);
  }
  return index;
}

// Output size of a convolution or pool window as TensorFlow computes it,
// explicit paddings added to the size first; nullopt when it does not fit.
std::optional<int> windowOutput(int size, int k, int stride, int dilation, const std::string& padding, int before,
                                int after) {
  if (padding == "SAME") return nnWindowOutputSize(size, k, stride, dilation, NnPadding::same);
  // Summed in long and bounded before the cast back to int. A size of 5 padded by 1 on both sides
  // becomes 7 and is then treated as a VALID window; plain VALID comes through here too, with both
  // paddings zero.
  const long padded = static_cast<long>(size) + before + after;
  if (padded < 0 || padded > static_cast<long>(kNnMaxTensorElements)) return std::nullopt;
  return nnWindowOutputSize(static_cast<int>(padded), k, stride, dilation, NnPadding::valid);
}

// Evaluates nodes on demand, depth first from the outputs, and remembers the ports of each. The
// Port pointers handed out stay valid because the outer vector gets its size once in fold() and a
// node's own vector is filled once, before anything can point into it.
struct Folder {
  const TfjsModel& model;
  const std::map<std::string, TfjsFixedInput>& fixed;
  std::map<std::string, size_t> index;
  std::vector<int> state;  // 0 new, 1 in progress, 2 done
  std::vector<std::vector<Port>> ports;
  std::string error;

  // Keeps the first message, the one nearest the cause, while the failure travels up through the
  // recursion. It returns false so that a caller can fail and return in one statement.
  bool fail(const std::string& message) {
    if (error.empty()) error = message;
    return false;
  }

  // Gives the port a reference names, evaluating its node first if needed. Null means that error
  // is set and that the whole fold has to stop; a port of which nothing is known is not null.
  const Port* port(const std::string& ref) {
    const auto [name, k] = splitRef(ref);
    auto it = index.find(name);
    if (it == index.end()) {
      fail("node '" + name + "' is not in the model");
      return nullptr;
    }
    if (!visit(it->second)) return nullptr;
    const std::vector<Port>& p = ports[it->second];
    // The number of ports comes from the fold rule, so asking for output 1 of an Identity, which
    // has a single port, fails here.
    if (static_cast<size_t>(k) >= p.size()) {
      fail("output " + std::to_string(k) + " of node '" + name + "' does not exist");
      return nullptr;
    }
    return &p[static_cast<size_t>(k)];
  }

  bool visit(size_t i);
  std::vector<Port> evaluate(const TfjsNode& node, const std::vector<const Port*>& in);
};

// Integers of a constant port (shapes, axes, sizes).
std::optional<std::vector<int>> intsOf(const Port* p) {
  if (!p || !p->constant) return std::nullopt;
  std::vector<int> out;
  for (double x : p->v) {
    // Whole numbers pass even from a float tensor. NaN fails the first comparison as it differs
    // from itself, and the bound of 1e9 catches infinities and keeps the cast to int defined.
    if (x != std::trunc(x) || std::fabs(x) > 1e9) return std::nullopt;
    out.push_back(static_cast<int>(x));
  }
  return out;
}

// StridedSlice on a constant, without ellipsis or new axes.
std::optional<Port> stridedSlice(const TfjsNode& node, const Port& x, const std::vector<int>& begin,
                                 const std::vector<int>& end, const std::vector<int>& strides) {
  // The masks hold one bit per dimension: bit d of begin_mask or end_mask replaces the given bound
  // by the full extent in the direction of the stride, and bit d of shrink_axis_mask takes a
  // single index and drops the dimension.
  const int64_t beginMask = attrInt(node, "begin_mask"), endMask = attrInt(node, "end_mask");
  const int64_t shrinkMask = attrInt(node, "shrink_axis_mask");
  // Either of these would break the pairing used below, in which entry d of begin, end and strides
  // belongs to dimension d of the input.
  if (attrInt(node, "ellipsis_mask") || attrInt(node, "new_axis_mask")) return std::nullopt;
  const size_t rank = x.shape.size();
  if (begin.size() != end.size() || begin.size() != strides.size() || begin.size() > rank) return std::nullopt;
  // For each input dimension, the indices taken from it. The result is their cross product in
  // row-major order.
  std::vector<std::vector<int>> picks(rank);
  Shape outShape;
  for (size_t d = 0; d < rank; ++d) {
    const int size = x.shape[d];
    // Dimensions past the end of the slice's entries are taken whole.
    if (d >= begin.size()) {
      for (int k = 0; k < size; ++k) picks[d].push_back(k);
      outShape.push_back(size);
      continue;
    }
    const int stride = strides[d];
    if (stride == 0) return std::nullopt;
    if (shrinkMask >> d & 1) {
      // A shrunk dimension must hit an existing index, unlike a range, which is clamped. It adds
      // one pick but nothing to outShape, so the contents keep their count while the rank falls by
      // one.
      int k = begin[d] < 0 ? begin[d] + size : begin[d];
      if (k < 0 || k >= size) return std::nullopt;
      picks[d].push_back(k);
      continue;
    }
    // Negative indices count from the end, then the bound is clamped to where a loop in this
    // direction may start or stop: size for a forward stride, -1 for a backward one. With size 5,
    // begin -3, end 9 and stride 2 the bounds become 2 and 5, and indices 2 and 4 are picked.
    auto clampIndex = [&](int v) {
      if (v < 0) v += size;
      return stride > 0 ? std::clamp(v, 0, size) : std::clamp(v, -1, size - 1);
    };
    const int b = (beginMask >> d & 1) ? (stride > 0 ? 0 : size - 1) : clampIndex(begin[d]);
    const int e = (endMask >> d & 1) ? (stride > 0 ? size : -1) : clampIndex(end[d]);
    for (int k = b; stride > 0 ? k < e : k > e; k += stride) picks[d].push_back(k);
    outShape.push_back(static_cast<int>(picks[d].size()));
  }
  std::vector<double> out;
  std::vector<size_t> at(rank, 0);
  size_t total = 1;
  for (const auto& p : picks) total *= p.size();
  // Splits n into one position per dimension, then maps the picked indices to a flat index of the
  // input. With input [2, 3] and picks {1} and {0, 2}, n = 1 gives positions 0 and 1, so flat is 2
  // + 1 * 3 = 5. An empty pick makes total 0, so the modulo by a zero size is not reached.
  for (size_t n = 0; n < total; ++n) {
    size_t rest = n, flat = 0, stride = 1;
    for (size_t d = rank; d-- > 0;) {
      at[d] = rest % picks[d].size();
      rest /= picks[d].size();
    }
    for (size_t d = rank; d-- > 0;) {
      flat += static_cast<size_t>(picks[d][at[d]]) * stride;
      stride *= static_cast<size_t>(x.shape[d]);
    }
    out.push_back(x.v[flat]);
  }
  return constantPort(outShape, std::move(out), x.integer);
}

// ---- Folding, one function per operator ------------------------------------
// What a fold function sees: the folder, the node, its input ports (all live
// but for Merge's) and, for an element-wise operator, its row of tfjs_ops.h.
// It returns the node's output ports.

struct FoldCall {
  // Holds references, so it lives only as long as the call. A rule reads weights and fixed inputs
  // through folder, and reports an error with folder.fail, since its return value can only be
  // ports.
  Folder& folder;
  const TfjsNode& node;
  const std::vector<const Port*>& in;
  const TfjsElementwiseOp* elementwise;  // the element-wise operator's row (tfjs_ops.h), else null
};

using FoldFunction = std::vector<Port> (*)(const FoldCall& call);

struct FoldRule {
  std::string_view op;
  FoldFunction fold;
};

std::vector<Port> one(Port p) { return {std::move(p)}; }

// One live port with nothing known. This is how a rule gives up without an error: folding goes on,
// and the node is kept in the written model if an output needs it.
std::vector<Port> unknownPort() { return {Port{}}; }

// The input's shape when the operator's output shape follows from it; null
// when it is not known (the output is not known either).
const Shape* inputShape(const FoldCall& c) {
  static const Shape kNone;
  if (c.in.empty()) return &kNone;
  return c.in[0]->shapeKnown ? &c.in[0]->shape : nullptr;
}

std::vector<Port> foldConst(const FoldCall& c) {
  auto it = c.folder.model.weights.find(c.node.name);
  if (it == c.folder.model.weights.end()) return unknownPort();  // the converter names the problem
  const TfjsWeight& w = it->second;
  // Any integer contents make the constant an integer one, and so does a tensor with no contents
  // of either kind, such as an empty list of axes.
  if (!w.ints.empty() || w.floats.empty())
    return one(constantPort(w.shape, std::vector<double>(w.ints.begin(), w.ints.end()), true));
  // Large float constants (filters) keep their shape only; their contents
  // are read from the model when needed.
  if (w.floats.size() > 4096) return one(shapePort(w.shape));
  // Larger float constants have a port that is not constant, and so reach the separate Const case
  // of Writer::ref, which carries over the weight itself instead of a copy made of doubles.
  return one(constantPort(w.shape, std::vector<double>(w.floats.begin(), w.floats.end()), false));
}

std::vector<Port> foldPlaceholder(const FoldCall& c) {
  // An entry of the caller goes before the node's own shape attribute. With values the input
  // becomes a constant and folds onwards; without them only its shape is fixed.
  if (auto it = c.folder.fixed.find(c.node.name); it != c.folder.fixed.end()) {
    if (!it->second.value.empty())
      return one(
          constantPort(it->second.shape, std::vector<double>(it->second.value.begin(), it->second.value.end()), false));
    return one(shapePort(it->second.shape));
  }
  // All dimensions must be positive. TensorFlow marks an unknown size as -1, and one such
  // dimension leaves the whole shape unknown, since a Port has no partly known shapes.
  const TfjsAttr* s = tfjsAttr(c.node, "shape");
  if (s && !s->ints.empty() && std::all_of(s->ints.begin(), s->ints.end(), [](int64_t d) { return d >= 1; }))
    return one(shapePort(Shape(s->ints.begin(), s->ints.end())));
  return unknownPort();
}

// Port 0 carries the data when the predicate is false, port 1 when true.
std::vector<Port> foldSwitch(const FoldCall& c) {
  // Which branch is dead has to be settled here, so a predicate that is not a single constant
  // value is an error and not just an unknown port. visit() sees the error and drops the two ports
  // returned.
  if (c.in.size() != 2 || !c.in[1]->constant || c.in[1]->v.size() != 1) {
    c.folder.fail("Switch '" + c.node.name + "' has a predicate that does not fold");
    return {Port{}, Port{}};
  }
  const bool taken = c.in[1]->v[0] != 0;
  // Both sides start dead, then the taken one gets a copy of the data port with all that is known
  // of it. A true predicate fills port 1 and leaves port 0 dead.
  std::vector<Port> out(2, deadPort());
  out[taken ? 1 : 0] = *c.in[0];
  return out;
}

// The one rule that visit() calls with dead inputs. The first live input passes through with its
// shape and contents; when all are dead the Merge is dead too, so an untaken branch with its own
// inner condition stays dead beyond it.
std::vector<Port> foldMerge(const FoldCall& c) {
  for (const Port* p : c.in)
    if (!p->dead) return {*p, constantPort({}, {0}, true)};
  return {deadPort(), deadPort()};
}

std::vector<Port> foldIdentity(const FoldCall& c) { return one(*c.in[0]); }

// Needs the shape alone, so it gives a constant even when the input's contents are known only at
// run time. An input of shape [1, 8, 8, 3] gives four integers, which lets shape arithmetic and
// Reshape targets further on fold as well.
std::vector<Port> foldShape(const FoldCall& c) {
  const Port& x = *c.in[0];
  if (!x.shapeKnown) return unknownPort();
  return one(
      constantPort({static_cast<int>(x.shape.size())}, std::vector<double>(x.shape.begin(), x.shape.end()), true));
}

std::vector<Port> foldSize(const FoldCall& c) {
  if (!c.in[0]->shapeKnown) return unknownPort();
  return one(constantPort({}, {static_cast<double>(elementCount(c.in[0]->shape))}, true));
}

std::vector<Port> foldRank(const FoldCall& c) {
  if (!c.in[0]->shapeKnown) return unknownPort();
  return one(constantPort({}, {static_cast<double>(c.in[0]->shape.size())}, true));
}

std::vector<Port> foldCast(const FoldCall& c) {
  const Port& x = *c.in[0];
  // A cast does not change the shape, so that is passed on when the contents are not known.
  if (!x.constant) return one(x.shapeKnown ? shapePort(x.shape) : Port{});
  const TfjsAttr* dst = tfjsAttr(c.node, "DstT");
  const std::string type = dst ? dst->type : "";
  std::vector<double> v = x.v;
  if (type == "DT_INT32") {
    // Truncates towards zero, so -2.7 becomes -2. A magnitude above 2147483647 gives up on the
    // result.
    for (double& e : v) {
      e = std::trunc(e);
      if (std::fabs(e) > 2147483647.0) return unknownPort();
    }
    return one(constantPort(x.shape, v, true));
  }
  if (type == "DT_BOOL") {
    // Bools are kept as 0 and 1 with the integer flag.
    for (double& e : v) e = e != 0;
    return one(constantPort(x.shape, v, true));
  }
  if (type == "DT_FLOAT") return one(constantPort(x.shape, v, false));
  return unknownPort();
}

// A unary operator without an element function keeps the shape only.
std::vector<Port> foldUnary(const FoldCall& c) {
  const Port& x = *c.in[0];
  if (!x.constant) return one(x.shapeKnown ? shapePort(x.shape) : Port{});
  std::vector<double> v = x.v;
  for (double& e : v) {
    // Gives up at the first element when the operator's row has no function; the shape still
    // holds.
    if (!c.elementwise->unary) return one(shapePort(x.shape));
    e = c.elementwise->unary(e);
  }
  return one(constantPort(x.shape, v, x.integer));
}

// Numpy broadcasting; a comparison's result is a bool (integer) tensor.
std::vector<Port> foldBinary(const FoldCall& c) {
  const std::vector<const Port*>& in = c.in;
  if (in.size() != 2 || !in[0]->shapeKnown || !in[1]->shapeKnown) return unknownPort();
  const auto shape = nnBroadcastShape(in[0]->shape, in[1]->shape);
  if (!shape) return unknownPort();
  // Contents are computed only from two constants, and only up to the size limit, which is tested
  // before the result is allocated.
  if (!in[0]->constant || !in[1]->constant || elementCount(*shape) > kNnMaxTensorElements)
    return one(shapePort(*shape));
  // Integer arithmetic needs both operands to be integer; the flag goes to the row's function and
  // also decides whether constantPort rounds the result to float32.
  const bool integer = in[0]->integer && in[1]->integer;
  std::vector<double> v(elementCount(*shape));
  for (size_t i = 0; i < v.size(); ++i) {
    const double x = in[0]->v[broadcastIndex(i, *shape, in[0]->shape)];
    const double y = in[1]->v[broadcastIndex(i, *shape, in[1]->shape)];
    const auto r = c.elementwise->binary(x, y, integer);
    // One pair of elements without a result makes the whole tensor's contents unknown, as a Port
    // cannot hold partly known contents.
    if (!r) return one(shapePort(*shape));
    v[i] = *r;
  }
  return one(constantPort(*shape, std::move(v), integer || c.elementwise->comparison));
}

std::vector<Port> foldSqueeze(const FoldCall& c) {
  const Port& x = *c.in[0];
  if (!x.shapeKnown) return unknownPort();
  const TfjsAttr* dims = tfjsAttr(c.node, "squeeze_dims");
  // Without listed axes, each dimension of size 1 goes. With them, [1, 7, 1, 3] and axis -2 give
  // [1, 7, 3]. A listed dimension of another size is kept. Dropping size 1 does not move any
  // element, so the contents are passed on as they are.
  std::vector<int64_t> axes = dims ? dims->ints : std::vector<int64_t>{};
  Shape shape;
  const int rank = static_cast<int>(x.shape.size());
  for (int d = 0; d < rank; ++d) {
    const bool listed = std::any_of(axes.begin(), axes.end(), [&](int64_t a) { return (a < 0 ? a + rank : a) == d; });
    if ((axes.empty() && x.shape[static_cast<size_t>(d)] == 1) || (listed && x.shape[static_cast<size_t>(d)] == 1))
      continue;
    shape.push_back(x.shape[static_cast<size_t>(d)]);
  }
  if (!x.constant) return one(shapePort(shape));
  return one(constantPort(shape, x.v, x.integer));
}

std::vector<Port> foldReshape(const FoldCall& c) {
  const Port& x = *c.in[0];
  const auto target = intsOf(c.in.size() > 1 ? c.in[1] : nullptr);
  if (!x.shapeKnown || !target) return unknownPort();
  const size_t total = elementCount(x.shape);
  Shape shape(target->begin(), target->end());
  size_t known = 1;
  int free = -1;
  for (size_t d = 0; d < shape.size(); ++d) {
    // The first -1 is the dimension to work out; a second one falls through to the next test and
    // is refused with the other negatives.
    if (shape[d] == -1 && free < 0) free = static_cast<int>(d);
    else if (shape[d] < 0) return unknownPort();
    else known *= static_cast<size_t>(shape[d]);
  }
  if (free >= 0) {
    // For 24 elements and the target [2, -1, 3], known is 6 and the free dimension becomes 4. A
    // zero among the others would divide by zero, and a remainder means that no whole size fits.
    if (known == 0 || total % known) return unknownPort();
    shape[static_cast<size_t>(free)] = static_cast<int>(total / known);
  }
  if (elementCount(shape) != total) return unknownPort();
  if (!x.constant) return one(shapePort(shape));
  return one(constantPort(shape, x.v, x.integer));
}

std::vector<Port> foldStridedSlice(const FoldCall& c) {
  const auto begin = intsOf(c.in[1]), end = intsOf(c.in[2]), strides = intsOf(c.in[3]);
  // There is no shape rule for an input that is not constant: its output is unknown altogether.
  // What folds here is mainly the picking of single sizes out of a folded Shape.
  if (!c.in[0]->constant || !begin || !end || !strides) return unknownPort();
  const auto out = stridedSlice(c.node, *c.in[0], *begin, *end, *strides);
  return one(out ? *out : Port{});
}

std::vector<Port> foldPack(const FoldCall& c) {
  const std::vector<const Port*>& in = c.in;
  if (in.empty()) return unknownPort();
  // All inputs need equal shapes and known contents; the block copies below rely on both.
  for (const Port* p : in)
    if (!p->constant || p->shape != in[0]->shape) return unknownPort();
  const int rank = static_cast<int>(in[0]->shape.size());
  int axis = static_cast<int>(attrInt(c.node, "axis"));
  // The axis is a position in the result, which has one dimension more, so -1 puts the new axis
  // last.
  if (axis < 0) axis += rank + 1;
  if (axis < 0 || axis > rank) return unknownPort();
  Shape shape = in[0]->shape;
  shape.insert(shape.begin() + axis, static_cast<int>(in.size()));
  size_t outer = 1;
  for (int d = 0; d < axis; ++d) outer *= static_cast<size_t>(in[0]->shape[static_cast<size_t>(d)]);
  // inner is the run of values that lies together behind the new axis. Packing {1, 2} and {3, 4}
  // at axis 1 has outer 2 and inner 1 and gives 1, 3, 2, 4 with shape [2, 2]. The maximum guards
  // the division when a leading dimension is zero.
  const size_t inner = in[0]->v.size() / std::max<size_t>(outer, 1);
  std::vector<double> v;
  bool integer = true;
  for (size_t o = 0; o < outer; ++o)
    for (const Port* p : in) {
      v.insert(v.end(), p->v.begin() + static_cast<long>(o * inner), p->v.begin() + static_cast<long>((o + 1) * inner));
      integer = integer && p->integer;
    }
  return one(constantPort(shape, std::move(v), integer));
}

std::vector<Port> foldConcat(const FoldCall& c) {
  const std::vector<const Port*>& in = c.in;
  if (in.size() < 2) return unknownPort();
  // The last input is the axis and the ones before it are the tensors, hence the loops that stop
  // at k + 1 < in.size().
  const auto axisValue = intsOf(in.back());
  const Port* first = in[0];
  if (!axisValue || axisValue->size() != 1 || !first->shapeKnown) return unknownPort();
  const int rank = static_cast<int>(first->shape.size());
  const int axis = (*axisValue)[0] < 0 ? (*axisValue)[0] + rank : (*axisValue)[0];
  if (axis < 0 || axis >= rank) return unknownPort();
  Shape shape = first->shape;
  // Set to zero and then summed over the inputs; the other dimensions must match those of the
  // first input.
  shape[static_cast<size_t>(axis)] = 0;
  bool allConstant = true, integer = true;
  for (size_t k = 0; k + 1 < in.size(); ++k) {
    const Port* p = in[k];
    if (!p->shapeKnown || p->shape.size() != first->shape.size()) return unknownPort();
    for (int d = 0; d < rank; ++d)
      if (d != axis && p->shape[static_cast<size_t>(d)] != first->shape[static_cast<size_t>(d)]) return unknownPort();
    shape[static_cast<size_t>(axis)] += p->shape[static_cast<size_t>(axis)];
    allConstant = allConstant && p->constant;
    integer = integer && p->integer;
  }
  if (!allConstant) return one(shapePort(shape));
  size_t outer = 1;
  for (int d = 0; d < axis; ++d) outer *= static_cast<size_t>(shape[static_cast<size_t>(d)]);
  std::vector<double> v;
  for (size_t o = 0; o < outer; ++o)
    for (size_t k = 0; k + 1 < in.size(); ++k) {
      // Taken per input, since lengths on the joined axis may differ: [2, 1] and [2, 2] joined on
      // axis 1 copy runs of 1 and 2 values in turn.
      const size_t inner = in[k]->v.size() / std::max<size_t>(outer, 1);
      v.insert(v.end(), in[k]->v.begin() + static_cast<long>(o * inner),
               in[k]->v.begin() + static_cast<long>((o + 1) * inner));
    }
  return one(constantPort(shape, std::move(v), integer));
}

std::vector<Port> foldFill(const FoldCall& c) {
  const auto dims = intsOf(c.in[0]);
  if (!dims || !c.in[1]->constant || c.in[1]->v.size() != 1) return unknownPort();
  const Shape shape(dims->begin(), dims->end());
  // Negative sizes are tested first, before elementCount would turn them into huge ones. The limit
  // keeps a large fill from being written out as a constant; such a fill stays a node of unknown
  // shape.
  if (std::any_of(shape.begin(), shape.end(), [](int d) { return d < 0; }) || elementCount(shape) > 4096)
    return unknownPort();
  return one(constantPort(shape, std::vector<double>(elementCount(shape), c.in[1]->v[0]), c.in[1]->integer));
}

// The target shape, whether or not the input's shape is known yet (so the
// shapes of recurrent outputs can be learnt before the state inputs are
// fixed to them).
std::vector<Port> foldBroadcastTo(const FoldCall& c) {
  const auto target = c.in.size() == 2 ? intsOf(c.in[1]) : std::nullopt;
  if (!target || std::any_of(target->begin(), target->end(), [](int d) { return d < 1; })) return unknownPort();
  const Shape shape(target->begin(), target->end());
  if (c.in[0]->shapeKnown) {
    // Broadcasting the two shapes together must give the target itself, or the input would not fit
    // into it: [3] to [1] gives [3] and is refused. The result carries a shape only, even for a
    // constant input.
    const auto joint = nnBroadcastShape(c.in[0]->shape, shape);
    if (!joint || *joint != shape) return unknownPort();
  }
  return one(shapePort(shape));
}

// The operators below stay in the graph; their shape rules give what later
// Shape nodes read.

// Convolutions (filter [KH, KW, I, O], depthwise [KH, KW, C, M]) and pools.
std::vector<Port> foldWindow(const FoldCall& c) {
  const Shape* xs = inputShape(c);
  if (!xs) return unknownPort();
  const Shape& x = *xs;
  const std::vector<const Port*>& in = c.in;
  const std::string& op = c.node.op;
  const bool pool = op == "MaxPool" || op == "AvgPool";
  const bool depthwise = tfjsConvolution(op).value_or(TfjsConvolution{}).depthwise;
  if (x.size() != 4 || (!pool && (in.size() < 2 || !in[1]->shapeKnown || in[1]->shape.size() != 4)))
    return unknownPort();
  const TfjsAttr* s = tfjsAttr(c.node, "strides");
  const TfjsAttr* dl = tfjsAttr(c.node, "dilations");
  const TfjsAttr* ks = tfjsAttr(c.node, "ksize");
  const TfjsAttr* p = tfjsAttr(c.node, "padding");
  const TfjsAttr* e = tfjsAttr(c.node, "explicit_paddings");
  if (!s || s->ints.size() != 4 || !p || (pool && (!ks || ks->ints.size() != 4))) return unknownPort();
  const std::string padding = p->s;
  // Eight numbers, a before and after pair for each of the four dimensions in the order batch,
  // height, width, channels. Entries 2 and 3 are therefore the height's and 4 and 5 the width's;
  // they stay zero unless the padding is EXPLICIT.
  std::vector<int64_t> ex(8, 0);
  if (padding == "EXPLICIT") {
    if (!e || e->ints.size() != 8) return unknownPort();
    ex = e->ints;
  }
  const int kh = pool ? static_cast<int>(ks->ints[1]) : in[1]->shape[0],
            kw = pool ? static_cast<int>(ks->ints[2]) : in[1]->shape[1];
  // Missing dilations, or a list that does not have four entries, count as 1.
  const int dh = dl && dl->ints.size() == 4 ? static_cast<int>(dl->ints[1]) : 1,
            dw = dl && dl->ints.size() == 4 ? static_cast<int>(dl->ints[2]) : 1;
  const auto oh = windowOutput(x[1], kh, static_cast<int>(s->ints[1]), dh, padding, static_cast<int>(ex[2]),
                               static_cast<int>(ex[3]));
  const auto ow = windowOutput(x[2], kw, static_cast<int>(s->ints[2]), dw, padding, static_cast<int>(ex[4]),
                               static_cast<int>(ex[5]));
  if (!oh || !ow || *oh < 1 || *ow < 1 || s->ints[1] < 1 || s->ints[2] < 1) return unknownPort();
  // A depthwise filter [3, 3, 32, 2] makes 2 outputs from each of 32 channels, so 64; a pool keeps
  // the input's channels.
  const int channels = pool ? x[3] : depthwise ? in[1]->shape[2] * in[1]->shape[3] : in[1]->shape[3];
  return one(shapePort({x[0], *oh, *ow, channels}));
}

std::vector<Port> foldReduction(const FoldCall& c) {
  const Shape* xs = inputShape(c);
  if (!xs) return unknownPort();
  const Shape& x = *xs;
  const auto axes = intsOf(c.in[1]);
  if (!axes) return unknownPort();
  const bool keep = tfjsAttr(c.node, "keep_dims") && tfjsAttr(c.node, "keep_dims")->b;
  // Flags per dimension, so an axis listed twice, or once as 3 and once as -1, is reduced once.
  // Axes 1 and 2 of [1, 8, 8, 16] give [1, 16], or [1, 1, 1, 16] with keep_dims.
  std::vector<bool> reduced(x.size(), false);
  for (int a : *axes) {
    const int d = a < 0 ? a + static_cast<int>(x.size()) : a;
    if (d < 0 || d >= static_cast<int>(x.size())) return unknownPort();
    reduced[static_cast<size_t>(d)] = true;
  }
  Shape shape;
  for (size_t d = 0; d < x.size(); ++d)
    if (!reduced[d]) shape.push_back(x[d]);
    else if (keep) shape.push_back(1);
  return one(shapePort(shape));
}

std::vector<Port> foldResize(const FoldCall& c) {
  const Shape* xs = inputShape(c);
  if (!xs) return unknownPort();
  const Shape& x = *xs;
  const auto size = intsOf(c.in[1]);
  if (x.size() != 4 || !size || size->size() != 2 || (*size)[0] < 1 || (*size)[1] < 1) return unknownPort();
  return one(shapePort({x[0], (*size)[0], (*size)[1], x[3]}));
}

std::vector<Port> foldPad(const FoldCall& c) {
  const Shape* xs = inputShape(c);
  if (!xs) return unknownPort();
  const Shape& x = *xs;
  const auto amounts = intsOf(c.in[1]);
  if (!amounts || amounts->size() != 2 * x.size()) return unknownPort();
  Shape shape = x;
  // The rank x 2 table is flattened, so dimension d has its amounts at 2d and 2d + 1. Amounts 0,0,
  // 1,1, 2,2, 0,0 turn [1, 8, 8, 3] into [1, 10, 12, 3].
  for (size_t d = 0; d < x.size(); ++d) shape[d] += (*amounts)[2 * d] + (*amounts)[2 * d + 1];
  return one(shapePort(shape));
}

std::vector<Port> foldSlice(const FoldCall& c) {
  const Shape* xs = inputShape(c);
  if (!xs) return unknownPort();
  const Shape& x = *xs;
  const auto begin = intsOf(c.in[1]), size = intsOf(c.in[2]);
  if (!begin || !size || begin->size() != x.size() || size->size() != x.size()) return unknownPort();
  Shape shape;
  for (size_t d = 0; d < x.size(); ++d) {
    // A size of -1 means the rest of the dimension from begin on.
    const int b = (*begin)[d], n = (*size)[d] == -1 ? x[d] - b : (*size)[d];
    if (b < 0 || n < 0 || b + n > x[d]) return unknownPort();
    shape.push_back(n);
  }
  return one(shapePort(shape));
}

// Split(axis, value); SplitV(value, sizes, axis).
std::vector<Port> foldSplit(const FoldCall& c) {
  if (!inputShape(c)) return unknownPort();
  const std::vector<const Port*>& in = c.in;
  const bool even = c.node.op == "Split";
  const int parts = static_cast<int>(attrInt(c.node, "num_split", 1));
  const Port* value = even ? (in.size() > 1 ? in[1] : nullptr) : in[0];
  const auto axisValue = intsOf(even ? in[0] : (in.size() > 2 ? in[2] : nullptr));
  if (!value || !value->shapeKnown || !axisValue || axisValue->size() != 1 || parts < 1)
    return std::vector<Port>(static_cast<size_t>(std::max(parts, 1)), Port{});
  // Giving up still returns one port per part, so that a reference to a later part resolves to an
  // unknown port instead of failing in Folder::port.
  const std::vector<Port> unknownParts(static_cast<size_t>(parts), Port{});
  const Shape& v = value->shape;
  const int axis = (*axisValue)[0] < 0 ? (*axisValue)[0] + static_cast<int>(v.size()) : (*axisValue)[0];
  if (axis < 0 || axis >= static_cast<int>(v.size())) return unknownParts;
  std::vector<int> sizes;
  if (even) {
    if (v[static_cast<size_t>(axis)] % parts) return unknownParts;
    sizes.assign(static_cast<size_t>(parts), v[static_cast<size_t>(axis)] / parts);
  } else {
    const auto given = intsOf(in[1]);
    if (!given || static_cast<int>(given->size()) != parts) return unknownParts;
    sizes = *given;
    int sum = 0, free = -1;
    for (int k = 0; k < parts; ++k) {
      if (sizes[static_cast<size_t>(k)] == -1 && free < 0) free = k;
      else if (sizes[static_cast<size_t>(k)] < 0) return unknownParts;
      else sum += sizes[static_cast<size_t>(k)];
    }
    // The one size given as -1 takes what the others leave: 10 split as 3, -1, 2 gives 5 in the
    // middle. It comes out negative when the others sum to too much, which the next test refuses.
    if (free >= 0) sizes[static_cast<size_t>(free)] = v[static_cast<size_t>(axis)] - sum;
    if (std::accumulate(sizes.begin(), sizes.end(), 0) != v[static_cast<size_t>(axis)] ||
        std::any_of(sizes.begin(), sizes.end(), [](int n) { return n < 0; }))
      return unknownParts;
  }
  std::vector<Port> out;
  for (int n : sizes) {
    Shape shape = v;
    shape[static_cast<size_t>(axis)] = n;
    out.push_back(shapePort(shape));
  }
  return out;
}

std::vector<Port> foldSpaceBatch(const FoldCall& c) {
  const Shape* xs = inputShape(c);
  if (!xs) return unknownPort();
  const Shape& x = *xs;
  const auto block = intsOf(c.in[1]), pads = intsOf(c.in[2]);
  if (x.size() != 4 || !block || block->size() != 2 || !pads || pads->size() != 4 || (*block)[0] < 1 || (*block)[1] < 1)
    return unknownPort();
  const int bh = (*block)[0], bw = (*block)[1];
  if (c.node.op == "SpaceToBatchND") {
    // The pads are flattened as top, bottom, left, right. With block 2 x 2 and a pad of 1 on each
    // side, [1, 10, 10, 8] becomes [4, 6, 6, 8]; the way back below turns 6 * 2 - 1 - 1 into 10
    // again and divides the batch by 4.
    const int h = x[1] + (*pads)[0] + (*pads)[1], w = x[2] + (*pads)[2] + (*pads)[3];
    if (h % bh || w % bw) return unknownPort();
    return one(shapePort({x[0] * bh * bw, h / bh, w / bw, x[3]}));
  }
  if (x[0] % (bh * bw)) return unknownPort();
  const int h = x[1] * bh - (*pads)[0] - (*pads)[1], w = x[2] * bw - (*pads)[2] - (*pads)[3];
  if (h < 1 || w < 1) return unknownPort();
  return one(shapePort({x[0] / (bh * bw), h, w, x[3]}));
}

// Every operator the folder knows besides the element-wise ones (tfjs_ops.h);
// any other gives an unknown port.
constexpr FoldRule kFolds[] = {
    {"Const", foldConst},
    {"Placeholder", foldPlaceholder},
    {"Switch", foldSwitch},
    {"Merge", foldMerge},
    {"Identity", foldIdentity},
    {"StopGradient", foldIdentity},
    {"Snapshot", foldIdentity},
    {"Shape", foldShape},
    {"Size", foldSize},
    {"Rank", foldRank},
    {"Cast", foldCast},
    {"Squeeze", foldSqueeze},
    {"Reshape", foldReshape},
    {"StridedSlice", foldStridedSlice},
    {"Pack", foldPack},
    {"ConcatV2", foldConcat},
    {"Fill", foldFill},
    {"BroadcastTo", foldBroadcastTo},
    {"Conv2D", foldWindow},
    {"_FusedConv2D", foldWindow},
    {"DepthwiseConv2dNative", foldWindow},
    {"FusedDepthwiseConv2dNative", foldWindow},
    {"_FusedDepthwiseConv2dNative", foldWindow},
    {"MaxPool", foldWindow},
    {"AvgPool", foldWindow},
    {"Mean", foldReduction},
    {"Sum", foldReduction},
    {"Max", foldReduction},
    {"Min", foldReduction},
    {"Prod", foldReduction},
    {"ResizeBilinear", foldResize},
    {"ResizeNearestNeighbor", foldResize},
    {"Pad", foldPad},
    {"PadV2", foldPad},
    {"MirrorPad", foldPad},
    {"Slice", foldSlice},
    {"Split", foldSplit},
    {"SplitV", foldSplit},
    {"SpaceToBatchND", foldSpaceBatch},
    {"BatchToSpaceND", foldSpaceBatch},
};

std::vector<Port> Folder::evaluate(const TfjsNode& node, const std::vector<const Port*>& in) {
  // The element-wise table is asked first, and its row goes along in the call because foldUnary
  // and foldBinary depend on it; rules from kFolds get null there.
  if (const TfjsElementwiseOp* e = tfjsElementwiseOp(node.op)) {
    const FoldCall call{*this, node, in, e};
    return e->arity == 1 ? foldUnary(call) : foldBinary(call);
  }
  for (const FoldRule& rule : kFolds)
    if (rule.op == node.op) return rule.fold({*this, node, in, nullptr});
  return unknownPort();
}

bool Folder::visit(size_t i) {
  if (state[i] == 2) return true;
  // Still in progress when reached again means that the recursion came back to a node through its
  // own inputs.
  if (state[i] == 1) return fail("the graph has a cycle through node '" + model.nodes[i].name + "'");
  state[i] = 1;
  const TfjsNode& node = model.nodes[i];
  std::vector<const Port*> in;
  for (const std::string& ref : node.inputs) {
    const Port* p = port(ref);
    if (!p) return false;
    in.push_back(p);
  }
  const bool merge = node.op == "Merge";
  const bool anyDead = std::any_of(in.begin(), in.end(), [](const Port* p) { return p->dead; });
  // A dead input makes the whole node dead without evaluating it, which carries an untaken branch
  // forward to its Merge. The number of dead ports has to match what the rule would give, 2 for a
  // Switch and num_split for a split, so that references to later outputs still resolve.
  if (anyDead && !merge) {
    const size_t count = node.op == "Switch" ? 2 : std::max<int64_t>(attrInt(node, "num_split", 1), 1);
    ports[i].assign(count, deadPort());
  } else {
    ports[i] = evaluate(node, in);
    // A rule can report an error only through fail(), so it is checked here before the node is
    // marked done.
    if (!error.empty()) return false;
  }
  state[i] = 2;
  return true;
}

// Writes the folded model: constants as Const nodes, aliases resolved, the
// rewrites applied, only what the outputs need.
struct Writer {
  // Starts from the outputs and works back, so what no output needs is not written. It reads ports
  // the folder has already evaluated; visit() evaluates all inputs of a node, so whatever can be
  // reached from an evaluated output is there. A node is appended after its inputs, which keeps
  // the new list in order of use.
  Folder& f;
  std::map<std::string, TfjsWeight>* movable;  // the source's weights when they may be moved out, else null
  TfjsModel out;
  std::map<std::pair<size_t, int>, std::string> written;  // port -> reference in the new model
  std::set<std::string> names;
  std::string error;

  bool fail(const std::string& message) {
    if (error.empty()) error = message;
    return false;
  }

  // No bounds check: k must come from a reference that Folder::port has already accepted.
  const Port& portOf(size_t node, int k) { return f.ports[node][static_cast<size_t>(k)]; }

  // Also avoids names of the source model that are not written yet, because such a node may still
  // be written later under its own name.
  std::string freshName(const std::string& base) {
    std::string name = base;
    for (int n = 1; names.count(name) || f.index.count(name); ++n) name = base + "_" + std::to_string(n);
    names.insert(name);
    return name;
  }

  // Appends under exactly the given name, so the caller must have made sure that it is free. Bool
  // contents are written as DT_INT32, since a Port keeps one flag for both.
  std::string constNode(const std::string& name, const Port& p) {
    TfjsNode node;
    node.name = name;
    node.op = "Const";
    node.attrs["dtype"].type = p.integer ? "DT_INT32" : "DT_FLOAT";
    TfjsWeight w;
    w.shape = p.shape;
    if (p.integer) w.ints.assign(p.v.begin(), p.v.end());
    else w.floats.assign(p.v.begin(), p.v.end());
    out.weights[name] = std::move(w);
    out.nodes.push_back(std::move(node));
    names.insert(name);
    return name;
  }

  std::string intConst(const std::string& base, std::vector<int> values) {
    return constNode(freshName(base), constantPort({static_cast<int>(values.size())},
                                                   std::vector<double>(values.begin(), values.end()), true));
  }

  // The reference in the new model that carries port (node, k).
  std::optional<std::string> ref(const std::string& inputRef) {
    // at() can be used without a lookup test because the folder has already resolved the same
    // references while evaluating.
    const auto [name, k] = splitRef(inputRef);
    return ref(f.index.at(name), k);
  }
  std::optional<std::string> ref(size_t i, int k);
  bool writeNode(size_t i, std::string& written0);
};

std::optional<std::string> Writer::ref(size_t i, int k) {
  // A port used by several nodes is written once and then shared. For a large constant this
  // matters doubly, as its weight may be moved out the first time.
  if (auto it = written.find({i, k}); it != written.end()) return it->second;
  const TfjsNode& node = f.model.nodes[i];
  const Port& p = portOf(i, k);
  // Reached when an output itself lies on the untaken side of a Switch, or hangs on such a node
  // without a Merge in between.
  if (p.dead) {
    fail("node '" + node.name + "' is needed but lies on a branch that is not taken");
    return std::nullopt;
  }
  std::string result;
  // A known port becomes a Const and its inputs are not followed, which is how folded parts of the
  // graph disappear. Port 0 takes over the node's name if that is free; other ports get a name
  // such as "x/port1".
  if (p.constant && node.op != "Placeholder") {
    result = constNode(
        k == 0 && !names.count(node.name) ? node.name : freshName(node.name + "/port" + std::to_string(k)), p);
  } else if (p.constant) {
    result = constNode(node.name, p);  // an input fixed to a value
  } else if (node.op == "Const") {
    TfjsNode copy = node;
    out.nodes.push_back(copy);
    // Leaves the source weight empty. That can be done because foldConst, the reader of the
    // weights, has run for all needed nodes before writing starts.
    if (movable) out.weights[node.name] = std::move(movable->at(node.name));
    else out.weights[node.name] = f.model.weights.at(node.name);
    names.insert(node.name);
    result = node.name;
  } else if (node.op == "Switch") {
    // A Switch leaves no node behind: its live port is just another name for the data input, and
    // the predicate is not written.
    auto r = ref(node.inputs[0]);
    if (!r) return std::nullopt;
    result = *r;
  } else if (node.op == "Merge") {
    // Takes the first live input, the same choice as foldMerge, so the reference agrees with the
    // shape recorded for this port.
    for (const std::string& input : node.inputs) {
      const auto [name, port] = splitRef(input);
      if (!portOf(f.index.at(name), port).dead) {
        auto r = ref(input);
        if (!r) return std::nullopt;
        result = *r;
        break;
      }
    }
  } else if (node.op == "BroadcastTo" && p.shapeKnown) {
    const auto [name, port] = splitRef(node.inputs[0]);
    const Port& source = portOf(f.index.at(name), port);
    // Broadcasting to the shape the input already has changes nothing, so the input takes the
    // node's place.
    if (source.shapeKnown && source.shape == p.shape) {
      auto r = ref(node.inputs[0]);
      if (!r) return std::nullopt;
      result = *r;
    } else if (!writeNode(i, result)) {
      return std::nullopt;
    }
  } else if ((node.op == "Split" || node.op == "SplitV") && p.shapeKnown) {
    // Part k: a Slice at the sum of the sizes before it.
    const size_t valueInput = node.op == "Split" ? 1 : 0;
    auto value = ref(node.inputs[valueInput]);
    if (!value) return std::nullopt;
    const Shape& whole = [&]() -> const Shape& {
      const auto [name, port] = splitRef(node.inputs[valueInput]);
      return portOf(f.index.at(name), port).shape;
    }();
    // The rule's axis is not stored in the ports, so it is found again as the dimension on which
    // this part differs from the whole.
    int axis = -1;
    for (size_t d = 0; d < whole.size(); ++d)
      if (whole[d] != p.shape[d]) axis = static_cast<int>(d);
    if (axis < 0) {
      // Every part has the whole's size on every axis: one part, or parts of
      // a zero-length... take the axis from the sizes of the parts.
      axis = 0;
      // The split axis is the one on which the parts add up to the whole. For [1, 4] split into
      // sizes 4 and 0, part 0 looks like the whole; the sums are 2 on axis 0 and 4 on axis 1, so
      // axis 1 is taken.
      for (size_t d = 0; d < whole.size(); ++d)
        if (f.ports[i].size() > 1) {
          int sum = 0;
          for (const Port& part : f.ports[i]) sum += part.shape[d];
          if (sum == whole[d]) axis = static_cast<int>(d);
        }
    }
    // For parts of sizes 3, 5 and 2, part 2 starts at 3 + 5 = 8.
    int offset = 0;
    for (int j = 0; j < k; ++j) offset += portOf(i, j).shape[static_cast<size_t>(axis)];
    std::vector<int> begin(whole.size(), 0), size(p.shape.begin(), p.shape.end());
    begin[static_cast<size_t>(axis)] = offset;
    TfjsNode slice;
    slice.name = freshName(node.name + "/part" + std::to_string(k));
    slice.op = "Slice";
    slice.attrs["T"].type = "DT_FLOAT";
    // The two constants are appended while this list is built, ahead of the Slice that reads them.
    slice.inputs = {*value, intConst(slice.name + "/begin", begin), intConst(slice.name + "/size", size)};
    out.nodes.push_back(std::move(slice));
    // Read back from the list because slice was moved from on the line before.
    result = out.nodes.back().name;
  } else if (node.op == "BatchToSpaceND") {
    if (!writeNode(i, result)) return std::nullopt;
  } else {
    // Only the first output can be carried by a copied node; aliases, constants and split parts
    // have been dealt with above.
    if (k != 0) {
      fail("node '" + node.name + "' (" + node.op + "): output " + std::to_string(k) + " is not supported");
      return std::nullopt;
    }
    if (!writeNode(i, result)) return std::nullopt;
  }
  written[{i, k}] = result;
  return result;
}

// Copies a node with its inputs rewritten; BatchToSpaceND after a convolution
// after SpaceToBatchND becomes one dilated convolution.
bool Writer::writeNode(size_t i, std::string& name) {
  const TfjsNode& node = f.model.nodes[i];
  // SpaceToBatchND spreads every block-th row and column into separate batches, so a plain
  // convolution there touches inputs a block apart. Putting the batches back gives what one
  // convolution dilated by the block gives on the original input.
  if (node.op == "BatchToSpaceND" && node.inputs.size() == 3) {
    const auto [convName, convPort] = splitRef(node.inputs[0]);
    const size_t c = f.index.at(convName);
    const TfjsNode& conv = f.model.nodes[c];
    const bool isConv = conv.op == "Conv2D" || conv.op == "DepthwiseConv2dNative" ||
                        conv.op == "FusedDepthwiseConv2dNative" || conv.op == "_FusedConv2D";
    const TfjsAttr* padding = tfjsAttr(conv, "padding");
    const TfjsAttr* strides = tfjsAttr(conv, "strides");
    const TfjsAttr* dilations = tfjsAttr(conv, "dilations");
    auto ones = [](const TfjsAttr* a) {
      return !a || std::all_of(a->ints.begin(), a->ints.end(), [](int64_t v) { return v == 1; });
    };
    // The equivalence needs a convolution that moves by 1, is not dilated itself and adds no
    // padding of its own; an absent strides or dilations attribute counts as all ones.
    if (isConv && convPort == 0 && padding && padding->s == "VALID" && ones(strides) && ones(dilations) &&
        !conv.inputs.empty()) {
      const auto [s2bName, s2bPort] = splitRef(conv.inputs[0]);
      const size_t s = f.index.at(s2bName);
      const TfjsNode& s2b = f.model.nodes[s];
      const auto block = s2b.op == "SpaceToBatchND" && s2b.inputs.size() == 3 ? intsOf(f.port(s2b.inputs[1]))
                                                                              : std::nullopt;
      const auto pads = block ? intsOf(f.port(s2b.inputs[2])) : std::nullopt;
      // The folder evaluated these ports while visiting the node, so the calls only look them up.
      const auto block2 = intsOf(f.port(node.inputs[1]));
      const auto crops = intsOf(f.port(node.inputs[2]));
      // Both steps must use the same block, nothing may be cropped at the start, and the crop at
      // the end may not exceed the padding there, or the explicit padding below would be negative.
      if (block && pads && block2 && crops && *block == *block2 && block->size() == 2 && pads->size() == 4 &&
          crops->size() == 4 && (*crops)[0] == 0 && (*crops)[2] == 0 && (*pads)[1] >= (*crops)[1] &&
          (*pads)[3] >= (*crops)[3] && s2bPort == 0) {
        // Copied from the convolution, so its other attributes stay, but named after the
        // BatchToSpaceND, whose place it takes for the nodes that read it.
        TfjsNode dilated = conv;
        dilated.name = node.name;
        dilated.inputs.clear();
        for (size_t k = 0; k < conv.inputs.size(); ++k) {
          // Input 0 skips the SpaceToBatchND and reads what that one read; the filter and any
          // further inputs are taken over as they are.
          auto r = ref(k == 0 ? s2b.inputs[0] : conv.inputs[k]);
          if (!r) return false;
          dilated.inputs.push_back(*r);
        }
        dilated.attrs["dilations"].ints = {1, (*block)[0], (*block)[1], 1};
        dilated.attrs["padding"].s = "EXPLICIT";
        // The end crop is taken off the end padding. Height 9, kernel 3, block 2, pads 2 and 3,
        // crop 1: the three steps give 14 / 2 = 7, then 5, then 10 - 1 = 9. The dilated form pads
        // 2 and 2 to 13, and its kernel spans 5, so it gives 9 as well.
        dilated.attrs["explicit_paddings"].ints = {
            0, 0, (*pads)[0], (*pads)[1] - (*crops)[1], (*pads)[2], (*pads)[3] - (*crops)[3], 0, 0};
        out.nodes.push_back(std::move(dilated));
        names.insert(node.name);
        name = node.name;
        return true;
      }
    }
  }
  TfjsNode copy = node;
  copy.inputs.clear();
  for (const std::string& input : node.inputs) {
    auto r = ref(input);
    if (!r) return false;
    copy.inputs.push_back(*r);
  }
  // A remaining input gets the shape it was folded with, since shapes and constants derived from
  // it are now fixed in the new model.
  if (node.op == "Placeholder") {
    const Port& p = portOf(i, 0);
    if (p.shapeKnown) copy.attrs["shape"].ints.assign(p.shape.begin(), p.shape.end());
  }
  out.nodes.push_back(std::move(copy));
  names.insert(node.name);
  name = node.name;
  return true;
}

}  // namespace

namespace {

// movable: the model's own weights when the caller gives the model up (they
// are moved into the result instead of copied); shapesOnly: no model written.
TfjsFoldResult fold(const TfjsModel& model, std::map<std::string, TfjsWeight>* movable,
                    const std::map<std::string, TfjsFixedInput>& inputs, const std::vector<std::string>& outputs,
                    bool shapesOnly) {
  TfjsFoldResult result;
  Folder f{model, inputs, {}, {}, {}, {}};
  // emplace keeps the first node when a name occurs twice, so references go to that one.
  for (size_t i = 0; i < model.nodes.size(); ++i) f.index.emplace(model.nodes[i].name, i);
  f.state.assign(model.nodes.size(), 0);
  // Sized once, before the first port is asked for; growing it later would invalidate the Port
  // pointers held during the recursion.
  f.ports.resize(model.nodes.size());
  for (const auto& [name, input] : inputs) {
    auto it = f.index.find(name);
    if (it == f.index.end() || model.nodes[it->second].op != "Placeholder") {
      result.error = "fixed input '" + name + "' is not an input of the model";
      return result;
    }
    // An empty value list means that only the shape is fixed. Otherwise the count must match,
    // because the folds index the contents by shape without checking again.
    if (!input.value.empty() && input.value.size() != elementCount(input.shape)) {
      result.error = "fixed input '" + name + "' has " + std::to_string(input.value.size()) + " values for its shape";
      return result;
    }
  }
  for (const std::string& output : outputs) {
    if (!f.index.count(splitRef(output).first)) {
      result.error = "no node named '" + splitRef(output).first + "' in the model";
      return result;
    }
    const Port* p = f.port(output);
    if (!p) {
      result.error = f.error;
      return result;
    }
    // An unknown shape is reported as an empty one, which is also how a scalar looks, so a caller
    // cannot tell the two apart here.
    result.outputShapes.push_back(p->shapeKnown ? p->shape : Shape{});
  }
  if (shapesOnly) return result;
  // Writing starts after all outputs have been evaluated, so a fold error is returned before any
  // weight is moved out of the source.
  Writer w{f, movable, {}, {}, {}, {}};
  for (const std::string& output : outputs) {
    const auto [name, k] = splitRef(output);
    const size_t i = f.index.at(name);
    // Outputs keep their names: a folded or aliased output becomes an
    // Identity of what carries it.
    const auto r = w.ref(i, k);
    if (!r) {
      result.error = w.error;
      return result;
    }
    // Needed when the output is carried by a node of another name, for example the input behind a
    // Switch. If a node with the output's name has been written already, no second one is added.
    if (*r != name && !w.names.count(name)) {
      TfjsNode identity;
      identity.name = name;
      identity.op = "Identity";
      identity.inputs = {*r};
      w.out.nodes.push_back(std::move(identity));
      w.names.insert(name);
    }
  }
  result.model = std::move(w.out);
  return result;
}

}  // namespace

TfjsFoldResult foldTfjsModel(const TfjsModel& model, const std::map<std::string, TfjsFixedInput>& inputs,
                             const std::vector<std::string>& outputs) {
  return fold(model, nullptr, inputs, outputs, false);
}

// Uses up the model's weights: large constants that get written are moved into the result, which
// avoids holding two copies of them. The caller should not read the model's weights afterwards.
TfjsFoldResult foldTfjsModel(TfjsModel&& model, const std::map<std::string, TfjsFixedInput>& inputs,
                             const std::vector<std::string>& outputs) {
  return fold(model, &model.weights, inputs, outputs, false);
}

// Stops before the writer, so errors found only while writing, such as an output on an untaken
// branch, do not show up here; such an output just has an empty shape.
TfjsFoldResult tfjsOutputShapes(const TfjsModel& model, const std::map<std::string, TfjsFixedInput>& inputs,
                                const std::vector<std::string>& outputs) {
  return fold(model, nullptr, inputs, outputs, true);
}

}  // namespace zentro
