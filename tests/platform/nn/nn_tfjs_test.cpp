// The TensorFlow.js graph-model reader: small models written here as JSON and
// weight bytes, run by the engine and compared with an interpreter of
// TensorFlow's own semantics (HWIO filters, legacy resize, fused activations,
// explicit padding) working on the parsed nodes with the shared reference
// operators; broken files that must fail
// with a message; the built-in body detector against the same interpreter
// at its 512x512 input, and the matting network (folded to 128x72) too.
// Tolerance: small graphs |got - want| <= 1e-4 * (1 + |want|); the whole
// network 2e-4 * (1 + |want|) on its raw heads (about 100 layers of float32
// sums in another order; measured worst 2e-6 on the logits, 3e-5 on the box
// distances, which reach 100 pixels).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/vision/body_detection.h"
#include "platform/vision/matting_network.h"
#include "platform/nn/models.h"
#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_tfjs.h"
#include "platform/image/image.h"
#include "tests/support/nn_reference.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

using Json = nlohmann::json;

// ---- Writing models ----------------------------------------------------------------

std::string base64(std::string_view bytes) {
  // A digit's position in this string is its 6-bit value. "SAME" becomes "U0FNRQ==": the bytes of
  // "SAM" split into 20, 52, 5, 13 (U0FN), and the lone "E" gives 17 and 16 (RQ) plus two padding
  // signs.
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Takes whole groups of three bytes. The bound is written as i + 2 < size because size - 2 would
  // wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += digits[(v >> k) & 63];
  }
  // One byte is left: its 8 bits fill one digit and the top of a second. v is below 2^24, so v >>
  // 18 needs no mask. When the length is a multiple of three, or zero, neither branch runs and no
  // padding is written.
  if (i + 1 == bytes.size()) {
    const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    out += std::string{digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    // Two bytes left: 16 bits spread over three digits, the last one filled up with two zero bits.
    out += std::string{digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
  }
  return out;
}

// String attributes are stored as base64 under the key "s"; the "attribute not base64" case below
// relies on the reader decoding them.
Json str(std::string_view s) { return {{"s", base64(s)}}; }
Json ints(std::vector<int> v) {
  Json list = Json::array();
  for (int x : v) list.push_back(std::to_string(x));  // int64 as strings, as the converter writes them
  return {{"list", {{"i", list}}}};
}
Json strs(std::vector<std::string> v) {
  Json list = Json::array();
  for (const std::string& s : v) list.push_back(base64(s));
  return {{"list", {{"s", list}}}};
}
Json flag(bool b) { return {{"b", b}}; }
Json integer(int i) { return {{"i", std::to_string(i)}}; }

// float32 -> float16 bits, rounding toward zero; normal range only.
uint16_t toHalf(float f) {
  // memcpy reads the float's bits without breaking the aliasing rules.
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const uint32_t sign = (bits >> 16) & 0x8000;
  // Moves the exponent from float32's bias of 127 to float16's 15. For 1.0f the field is 127,
  // which gives 15, and 15 << 10 is 0x3c00, the float16 pattern of 1.
  const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  // Too small for a normal float16: becomes zero with the sign kept, so subnormals are never
  // produced here.
  if (exponent <= 0) return static_cast<uint16_t>(sign);
  // The exponent is capped at 30, so large values never turn into infinity. Shifting out the low
  // 13 mantissa bits is the rounding toward zero.
  return static_cast<uint16_t>(sign | static_cast<uint32_t>(std::min(exponent, 30)) << 10 | ((bits >> 13) & 0x3ff));
}

// Collects a model piece by piece: nodes and manifest entries as JSON, weight data in bin.
// Manifest entries carry no offsets, so the order of weights must be the order of their bytes in
// bin; each method that adds an entry with data appends both together. outputs names the nodes to
// convert, and inputShapes remembers the placeholders so that randomInputs can fill them.
struct Fixture {
  Json nodes = Json::array();
  Json weights = Json::array();
  std::vector<uint8_t> bin;
  std::vector<std::string> outputs;
  std::map<std::string, std::vector<int>> inputShapes;

  void node(const std::string& name, const std::string& op, std::vector<std::string> inputs,
            Json attr = Json::object()) {
    nodes.push_back({{"name", name}, {"op", op}, {"input", inputs}, {"attr", attr}});
  }
  void input(const std::string& name, std::vector<int> shape) {
    Json dims = Json::array();
    for (int d : shape) dims.push_back({{"size", std::to_string(d)}});
    nodes.push_back({{"name", name},
                     {"op", "Placeholder"},
                     {"attr", {{"dtype", {{"type", "DT_FLOAT"}}}, {"shape", {{"shape", {{"dim", dims}}}}}}}});
    inputShapes[name] = shape;
  }
  // Adds the graph node alone. The caller must also add the manifest entry and its bytes, as
  // constant and intConstant do; the weight tests do it by hand to store bit patterns of their
  // own.
  void constNode(const std::string& name, const char* type) {
    nodes.push_back({{"name", name}, {"op", "Const"}, {"attr", {{"dtype", {{"type", type}}}}}});
  }
  // values must hold as many elements as the shape has; an empty shape is a scalar with one value.
  // With half set, two bytes per value are stored and the manifest entry says they stand for
  // float32.
  void constant(const std::string& name, std::vector<int> shape, const std::vector<float>& values, bool half = false) {
    constNode(name, "DT_FLOAT");
    Json w = {{"name", name}, {"shape", shape}, {"dtype", "float32"}};
    if (half) {
      w["quantization"] = {{"dtype", "float16"}, {"original_dtype", "float32"}};
      for (float v : values) {
        const uint16_t h = toHalf(v);
        // Low byte first, the little-endian order of the weights file.
        bin.push_back(static_cast<uint8_t>(h & 0xff));
        bin.push_back(static_cast<uint8_t>(h >> 8));
      }
    } else {
      // Remember the old end before growing: resize may move the buffer, so the address is taken
      // from bin.data() afterwards.
      const size_t at = bin.size();
      bin.resize(at + values.size() * 4);
      std::memcpy(bin.data() + at, values.data(), values.size() * 4);
    }
    weights.push_back(w);
  }
  void random(const std::string& name, std::vector<int> shape, std::mt19937& rng, bool half = false) {
    // Starting from 1 makes an empty shape give one element, a scalar.
    size_t n = 1;
    for (int d : shape) n *= static_cast<size_t>(d);
    std::uniform_real_distribution<float> dist(-1, 1);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    constant(name, shape, v, half);
  }
  void intConstant(const std::string& name, std::vector<int> shape, const std::vector<int32_t>& values) {
    constNode(name, "DT_INT32");
    weights.push_back({{"name", name}, {"shape", shape}, {"dtype", "int32"}});
    const size_t at = bin.size();
    bin.resize(at + values.size() * 4);
    std::memcpy(bin.data() + at, values.data(), values.size() * 4);
  }
  std::string json() const {
    // The shard path is only a name in the manifest; the tests hand bin to the parser directly.
    return Json{{"format", "graph-model"},
                {"modelTopology", {{"node", nodes}}},
                {"weightsManifest", Json::array({{{"paths", {"group1-shard1of1.bin"}}, {"weights", weights}}})}}
        .dump();
  }
};

// Builds the attributes in NHWC order, so the batch and channel entries of strides and dilations
// stay 1. Without fused operations both fused_ops and num_args are left out, and convCase picks
// the operator name by whether fused_ops is there.
Json convAttrs(const std::string& padding, int stride, std::vector<std::string> fused = {}, int dilation = 1) {
  Json a = {{"strides", ints({1, stride, stride, 1})},
            {"dilations", ints({1, dilation, dilation, 1})},
            {"padding", str(padding)},
            {"data_format", str("NHWC")},
            {"T", {{"type", "DT_FLOAT"}}}};
  if (!fused.empty()) {
    a["fused_ops"] = strs(fused);
    // One extra argument besides input and filter: the bias.
    a["num_args"] = integer(1);
  }
  return a;
}

// ---- TensorFlow semantics on the reference operators ----------------------------
// TensorFlow's definitions of its nodes, restated here (filter layouts,
// EXPLICIT padding, fused operations, negative axes) on the shared reference
// operators of tests/support/nn_reference.h.

const TfjsAttr* findAttr(const TfjsNode& node, const char* key) {
  // Null means the attribute is absent, which callers use to fall back on a default.
  auto it = node.attrs.find(key);
  return it == node.attrs.end() ? nullptr : &it->second;
}

// Conv2D / depthwise with TensorFlow's filters: HWIO, depthwise HWCM (output
// channel c * M + m, the reference's [1, KH, KW, C * M] order); EXPLICIT
// padding pads the input and slides VALID; then the fused BiasAdd and Relu /
// Relu6.
RefTensor convolve(const TfjsNode& node, const RefTensor& x, const RefTensor& w, const RefTensor* bias,
                   bool depthwise) {
  NnOpAttributes a;
  // Entries 1 and 2 are height and width in NHWC. Absent strides or dilations leave the defaults
  // of NnOpAttributes in place.
  if (const TfjsAttr* s = findAttr(node, "strides"))
    a.strideH = static_cast<int>(s->ints[1]), a.strideW = static_cast<int>(s->ints[2]);
  if (const TfjsAttr* d = findAttr(node, "dilations"))
    a.dilationH = static_cast<int>(d->ints[1]), a.dilationW = static_cast<int>(d->ints[2]);
  const std::string padding = findAttr(node, "padding")->s;
  // EXPLICIT also lands on valid here, because its padding is added to the input itself just
  // below.
  a.padding = padding == "SAME" ? NnPadding::same : NnPadding::valid;
  RefTensor input = x;
  // The eight numbers are before/after pairs for N, H, W and C. With {0, 0, 2, 0, 1, 3, 0, 0} the
  // input gets two rows above, none below, one column left and three right: 5x6 grows to 7x10, and
  // a 3x3 filter sliding over it gives 5x8.
  if (const TfjsAttr* e = findAttr(node, "explicit_paddings"); padding == "EXPLICIT" && e && e->ints.size() == 8) {
    const std::vector<int64_t>& p = e->ints;
    input = refPad(x, {0, static_cast<int>(p[2]), static_cast<int>(p[4]), 0},
                   {0, static_cast<int>(p[3]), static_cast<int>(p[5]), 0});
  }
  // The first fused name is taken to be BiasAdd and the second the activation; a second name other
  // than Relu is read as Relu6, so only those two may be used in reference models.
  if (const TfjsAttr* f = findAttr(node, "fused_ops"); f && f->strings.size() > 1)
    a.activation = f->strings[1] == "Relu" ? NnActivation::relu : NnActivation::relu6;
  const int kh = w.shape[0], kw = w.shape[1], ci = w.shape[2], m = w.shape[3];
  // Depthwise weights need no reordering: with M = 2, channel 1 and multiplier index 1 sit at 1 *
  // 2 + 1 = 3, the same place as output channel 3 in the reference's layout. Only the shape is
  // rewritten.
  if (depthwise) return refDepthwiseConv2d(input, {{1, kh, kw, ci * m}, w.v, {}}, bias, a);
  // An ordinary filter goes from HWIO to output-first order. For a 3x3 filter with 3 inputs and 4
  // outputs, ky 1, kx 0, ic 2, oc 1 is read from ((1 * 3 + 0) * 3 + 2) * 4 + 1 = 45.
  RefTensor filter = refZeros({m, kh, kw, ci});
  for (int ky = 0; ky < kh; ++ky)
    for (int kx = 0; kx < kw; ++kx)
      for (int ic = 0; ic < ci; ++ic)
        for (int oc = 0; oc < m; ++oc)
          filter.at(oc, ky, kx, ic) = w.v[static_cast<size_t>(((ky * kw + kx) * ci + ic) * m + oc)];
  return refConv2d(input, filter, bias, a);
}

// Evaluates the named nodes of a parsed model, following TensorFlow's
// definitions of its operators; every node's value is kept by name.
struct Interpreter {
  // Held by reference, and byName points into its nodes, so the model must outlive the interpreter
  // and stay unchanged.
  const TfjsModel& model;
  std::map<std::string, const TfjsNode*> byName;
  // Starts with the input tensors under their placeholder names and then caches each result. It
  // must be a container whose elements stay put on insertion, as std::map's do: eval holds
  // pointers to its inputs while it recurses, and the tests keep references to several results at
  // once.
  std::map<std::string, RefTensor> values;

  Interpreter(const TfjsModel& m, std::map<std::string, RefTensor> inputs) : model(m), values(std::move(inputs)) {
    for (const TfjsNode& n : m.nodes) byName[n.name] = &n;
  }

  // Evaluates the node's inputs first, depth first, so the node order in the file does not matter.
  // The graph must have no cycle, and a name that is neither cached nor a node makes byName.at
  // throw.
  const RefTensor& eval(const std::string& ref) {
    // Drops an output suffix such as ":0"; when there is no colon, find gives npos and the whole
    // name is kept.
    const std::string name = ref.substr(0, ref.find(':'));
    // Ends the recursion at the model's inputs and at nodes shared by several readers. Placeholder
    // has no branch below, so an input that was not supplied is reported as an unknown operator.
    if (auto it = values.find(name); it != values.end()) return it->second;
    const TfjsNode& node = *byName.at(name);
    std::vector<const RefTensor*> in;
    for (const std::string& i : node.inputs) in.push_back(&eval(i));
    RefTensor out;
    const std::string& op = node.op;
    if (op == "Const") {
      const TfjsWeight& w = model.weights.at(name);
      // Both value lists are copied: the float one feeds arithmetic, the integer one feeds sizes,
      // axes, paddings and slice bounds in the branches below.
      out = {w.shape, w.floats, w.ints};
    } else if (op == "Identity") {
      out = *in[0];
    } else if (op == "Conv2D" || op == "_FusedConv2D") {
      out = convolve(node, *in[0], *in[1], in.size() > 2 ? in[2] : nullptr, false);
    } else if (op == "DepthwiseConv2dNative" || op == "FusedDepthwiseConv2dNative") {
      out = convolve(node, *in[0], *in[1], in.size() > 2 ? in[2] : nullptr, true);
    } else if (op == "Add" || op == "AddV2" || op == "BiasAdd") {
      out = refBinary(*in[0], *in[1], std::plus<float>(), NnActivation::none);
    } else if (op == "Sub") {
      out = refBinary(*in[0], *in[1], std::minus<float>(), NnActivation::none);
    } else if (op == "Minimum" || op == "Maximum") {
      out = refBinary(*in[0], *in[1], refBinaryFunction(op == "Minimum" ? NnOpKind::minimum : NnOpKind::maximum),
                      NnActivation::none);
    } else if (op == "Tanh") {
      out = refUnary(*in[0], [](float v) { return std::tanh(v); });
    } else if (op == "Slice") {
      std::vector<int> begin(in[1]->ints.begin(), in[1]->ints.end()), shape;
      // A size of -1 means up to the end: begin 2 in a dimension of 5 gives 3.
      for (size_t d = 0; d < begin.size(); ++d)
        shape.push_back(in[2]->ints[d] == -1 ? in[0]->shape[d] - begin[d] : in[2]->ints[d]);
      out = refSlice(*in[0], begin, shape);
    } else if (op == "Pad") {  // zeros
      std::vector<int> before, after;
      // The paddings tensor holds one before/after pair per dimension, flattened, so dimension d
      // reads entries 2d and 2d + 1.
      for (size_t d = 0; d < in[0]->shape.size(); ++d) {
        before.push_back(in[1]->ints[2 * d]);
        after.push_back(in[1]->ints[2 * d + 1]);
      }
      out = refPad(*in[0], before, after);
    } else if (op == "AvgPool") {
      const TfjsAttr* k = findAttr(node, "ksize");
      const TfjsAttr* st = findAttr(node, "strides");
      NnOpAttributes a;
      a.padding = findAttr(node, "padding")->s == "SAME" ? NnPadding::same : NnPadding::valid;
      a.filterH = static_cast<int>(k->ints[1]);
      a.filterW = static_cast<int>(k->ints[2]);
      a.strideH = static_cast<int>(st->ints[1]);
      a.strideW = static_cast<int>(st->ints[2]);
      out = refPool(*in[0], a, false);
    } else if (op == "Mul") {
      out = refBinary(*in[0], *in[1], std::multiplies<float>(), NnActivation::none);
    } else if (op == "Relu" || op == "Relu6" || op == "Sigmoid") {
      out = refUnary(*in[0], [&](float v) {
        return op == "Relu"    ? std::max(v, 0.0f)
               : op == "Relu6" ? std::clamp(v, 0.0f, 6.0f)
                               : 1.0f / (1.0f + std::exp(-v));
      });
    } else if (op == "Mean") {  // over height and width
      // A missing keep_dims counts as false. The axes input is not consulted here, so a model
      // given to the interpreter must average over height and width.
      const TfjsAttr* keep = findAttr(node, "keep_dims");
      out = refMeanHw(*in[0], keep && keep->b);
    } else if (op == "ResizeBilinear") {
      const TfjsAttr* corners = findAttr(node, "align_corners");
      const TfjsAttr* half = findAttr(node, "half_pixel_centers");
      // The size tensor holds height, then width. Missing flags count as false, and both false is
      // the legacy resize.
      out = refResizeBilinear(*in[0], in[1]->ints[0], in[1]->ints[1], corners && corners->b, half && half->b);
    } else if (op == "Reshape") {
      // The values keep their order; only the shape changes.
      out = *in[0];
      out.shape.assign(in[1]->ints.begin(), in[1]->ints.end());
      size_t known = 1;
      // A -1 counts as 1 here, so known is the product of the given dimensions. Reshaping 1x4x4x5
      // to {1, -1} has 80 values and known 1, which makes the open dimension 80.
      for (int d : out.shape) known *= d > 0 ? static_cast<size_t>(d) : 1;
      for (int& d : out.shape)
        if (d == -1) d = static_cast<int>(in[0]->v.size() / known);
    } else if (op == "ConcatV2") {
      // The last input is the axis, the ones before it are the parts. Axis -1 of four-dimensional
      // parts becomes 3, the channels.
      const std::vector<const RefTensor*> parts(in.begin(), in.end() - 1);
      const int axis = in.back()->ints[0];
      out = refConcatenation(parts, axis < 0 ? axis + static_cast<int>(parts[0]->shape.size()) : axis);
    } else {
      // Reports a test failure but goes on with an empty tensor, which is cached like any other
      // result.
      ADD_FAILURE() << "the reference has no operator " << op;
    }
    // Stored under the name without suffix, so a later "name:0" finds it. The returned reference
    // points into the map.
    return values[name] = std::move(out);
  }
};

// ---- Small models ----------------------------------------------------------------

struct OpCase {
  // build is a function, so a model is made when its test runs. The name also becomes part of the
  // test's name.
  const char* name;
  std::function<Fixture()> build;
  int concatenationsLeft = 0;  // in the converted graph
};

// in is NHWC and the filter is k by k. bias must be true exactly when attrs fuses a BiasAdd, since
// it decides whether the third input is there.
Fixture convCase(std::vector<int> in, int out, int k, Json attrs, bool bias, bool depthwise = false,
                 bool half = false) {
  std::mt19937 rng(7);
  Fixture f;
  f.input("x", in);
  f.random("w", {k, k, in[3], out}, rng, half);  // depthwise: out is the multiplier
  std::vector<std::string> inputs = {"x", "w"};
  if (bias) {
    // A depthwise convolution gives in[3] * out channels and needs a bias for each of them: 3
    // input channels with multiplier 1 need 3.
    f.random("b", {depthwise ? in[3] * out : out}, rng, half);
    inputs.push_back("b");
  }
  const bool fused = attrs.contains("fused_ops");
  f.node("y",
         depthwise ? (fused ? "FusedDepthwiseConv2dNative" : "DepthwiseConv2dNative")
                   : (fused ? "_FusedConv2D" : "Conv2D"),
         inputs, attrs);
  f.outputs = {"y"};
  return f;
}

// pads is before and after for N, H, W and C in turn, eight numbers; convolve ignores a list of
// another length.
Json explicitPadding(std::vector<int> pads) {
  Json a = convAttrs("EXPLICIT", 1, {"BiasAdd"});
  a["explicit_paddings"] = ints(pads);
  return a;
}

// The input is 3x4, so 6x8 is an exact doubling and 7x5 grows one side more than the other. With
// aligned corners, 5x7 steps by (3 - 1) / (5 - 1) and (4 - 1) / (7 - 1), both 0.5.
Fixture resizeCase(bool alignCorners, bool halfPixel, int oh, int ow) {
  Fixture f;
  f.input("x", {1, 3, 4, 2});
  f.intConstant("size", {2}, {oh, ow});
  f.node("y", "ResizeBilinear", {"x", "size"},
         {{"align_corners", flag(alignCorners)}, {"half_pixel_centers", flag(halfPixel)}});
  f.outputs = {"y"};
  return f;
}

// The squeeze-and-excite and hard-swish forms of the body detector: scalar
// constants first, Mean over H and W kept, Relu6, Mul by a [1,1,1,C] tensor.
Fixture exciteCase() {
  std::mt19937 rng(9);
  Fixture f;
  f.input("x", {1, 6, 5, 4});
  // This value is 1365/8192, which float16 holds exactly, so toHalf loses nothing.
  f.constant("sixth", {}, {0.1666259765625f}, true);
  f.constant("three", {}, {3.0f}, true);
  f.intConstant("axes", {2}, {1, 2});
  f.node("hs/mul", "Mul", {"sixth", "x"});
  f.node("hs/add", "Add", {"x", "three"});
  f.node("hs/relu6", "Relu6", {"hs/add"});
  // The two factors together are x * 0.16663 * relu6(x + 3): about 0.6665 for x = 1, and zero for
  // x at or below -3.
  f.node("hs", "Mul", {"hs/mul", "hs/relu6"});
  // Keeping the dimensions gives [1,1,1,4], a shape the 1x1 convolutions accept and whose gate
  // broadcasts over hs.
  f.node("mean", "Mean", {"hs", "axes"}, {{"keep_dims", flag(true)}});
  f.random("w1", {1, 1, 4, 2}, rng);
  f.random("b1", {2}, rng);
  f.node("se1", "_FusedConv2D", {"mean", "w1", "b1"}, convAttrs("SAME", 1, {"BiasAdd", "Relu"}));
  f.random("w2", {1, 1, 2, 4}, rng);
  f.node("se2", "Conv2D", {"se1", "w2"}, convAttrs("SAME", 1));
  f.node("gate", "Sigmoid", {"se2"});
  f.node("scaled", "Mul", {"hs", "gate"});
  f.node("y", "Identity", {"scaled"});
  // mean is both an output and the input of se1, so its value must still be readable after the
  // whole run.
  f.outputs = {"y", "mean"};
  return f;
}

// The hard swish feeding convolutions only (its factor folds into their
// filters) and feeding a convolution and an output (it stays a multiply).
Fixture hardSwishCase(bool alsoAnOutput) {
  std::mt19937 rng(12);
  Fixture f;
  f.input("x", {1, 5, 6, 3});
  f.constant("sixth", {}, {0.1666259765625f}, true);
  f.constant("three", {}, {3.0f}, true);
  // The operand orders differ from exciteCase, where the constant comes first here and the clamped
  // factor last; the converter has to recognise both forms.
  f.node("hs/mul", "Mul", {"x", "sixth"});
  f.node("hs/add", "AddV2", {"x", "three"});
  f.node("hs/relu6", "Relu6", {"hs/add"});
  f.node("hs", "Mul", {"hs/relu6", "hs/mul"});
  f.random("dw", {3, 3, 3, 1}, rng);
  f.node("d", "DepthwiseConv2dNative", {"hs", "dw"}, convAttrs("SAME", 1));
  f.random("w", {1, 1, 3, 2}, rng);
  f.node("y", "Conv2D", {"hs", "w"}, convAttrs("SAME", 1));
  f.outputs = {"d", "y"};
  // The extra reader of hs: its scaled value must now exist as a tensor, so the factor cannot
  // disappear into the filters alone.
  if (alsoAnOutput) f.outputs.push_back("hs");
  return f;
}

// The detector's head: two parts joined on channels (a convolution and an
// upsampled map), Relu, then either a depthwise and a pointwise convolution,
// or a squeeze-and-excite gate before them. The join is distributed over the
// parts unless something reads it whole (here: it is also an output, or a
// reshape reads it).
enum class JoinUse { convolutions, exciteGate, alsoAnOutput, reshaped };

// Channel counts to keep in step: a brings 2 and up brings 3, so the joined map has 5, the number
// that the gate's filters, dw and pw are built for.
Fixture concatCase(JoinUse use) {
  std::mt19937 rng(10);
  Fixture f;
  f.input("x", {1, 4, 4, 3});
  f.random("w", {3, 3, 3, 2}, rng);
  f.random("b", {2}, rng);
  f.node("a", "_FusedConv2D", {"x", "w", "b"}, convAttrs("SAME", 1, {"BiasAdd"}));
  f.input("small", {1, 2, 2, 3});
  f.intConstant("size", {2}, {4, 4});
  // Brings the 2x2 map up to 4x4, the size of a; parts of a join may differ only along the joined
  // axis.
  f.node("up", "ResizeBilinear", {"small", "size"},
         {{"align_corners", flag(false)}, {"half_pixel_centers", flag(false)}});
  f.intConstant("axis", {}, {-1});
  f.node("cat", "ConcatV2", {"a", "up", "axis"}, {{"N", integer(2)}});
  f.node("relu", "Relu", {"cat"});
  // Name of the tensor the final convolutions read; the gate below replaces it with its product.
  std::string joined = "relu";
  if (use == JoinUse::exciteGate) {
    f.intConstant("axes", {2}, {1, 2});
    f.node("mean", "Mean", {"relu", "axes"}, {{"keep_dims", flag(true)}});
    f.random("sw1", {1, 1, 5, 2}, rng);
    f.random("sb1", {2}, rng);
    f.node("se1", "_FusedConv2D", {"mean", "sw1", "sb1"}, convAttrs("SAME", 1, {"BiasAdd", "Relu"}));
    f.random("sw2", {1, 1, 2, 5}, rng);
    f.node("se2", "Conv2D", {"se1", "sw2"}, convAttrs("SAME", 1));
    f.node("gate", "Sigmoid", {"se2"});
    f.node("excited", "Mul", {"relu", "gate"});
    joined = "excited";
  }
  f.random("dw", {3, 3, 5, 1}, rng);
  f.node("d", "DepthwiseConv2dNative", {joined, "dw"}, convAttrs("SAME", 1));
  f.random("pw", {1, 1, 5, 3}, rng);
  f.random("pb", {3}, rng);
  f.node("y", "_FusedConv2D", {"d", "pw", "pb"}, convAttrs("VALID", 1, {"BiasAdd", "Relu"}));
  f.outputs = {"y"};
  // The whole map after Relu becomes an output, so a concatenation has to remain in the converted
  // graph; the table expects one.
  if (use == JoinUse::alsoAnOutput) f.outputs.push_back("relu");
  if (use == JoinUse::reshaped) {
    // Flattens 1x4x4x5 to 1x80, which mixes the channels of both parts and therefore needs them
    // joined.
    f.intConstant("flat", {2}, {1, -1});
    f.node("r", "Reshape", {"relu", "flat"});
    f.outputs.push_back("r");
  }
  return f;
}

// constantFirst decides two things: whether "c" is a weight or a second input, and whether it is
// the left operand. With an empty b the constant is a scalar.
Fixture binaryCase(const char* op, std::vector<int> a, std::vector<int> b, bool constantFirst) {
  std::mt19937 rng(11);
  Fixture f;
  f.input("x", a);
  if (constantFirst) f.random("c", b, rng);
  else f.input("c", b);
  f.node("y", op, constantFirst ? std::vector<std::string>{"c", "x"} : std::vector<std::string>{"x", "c"});
  f.outputs = {"y"};
  return f;
}

// Binary operators of two constants are folded by the converter; their
// result is added to the input. p - q, then min and max of that with q and
// its product with p.
Fixture constantPairCase() {
  std::mt19937 rng(12);
  Fixture f;
  f.input("x", {1, 2, 3, 4});
  f.random("p", {4}, rng);
  f.random("q", {4}, rng);
  // In full, y = x + max(min(p - q, q), p) * (p - q). For p = 0.5 and q = 0.2: d = 0.3, lo = 0.2,
  // hi = 0.5, m = 0.15.
  f.node("d", "Sub", {"p", "q"});
  f.node("lo", "Minimum", {"d", "q"});
  f.node("hi", "Maximum", {"lo", "p"});
  f.node("m", "Mul", {"hi", "d"});
  f.node("y", "AddV2", {"x", "m"});
  f.outputs = {"y"};
  return f;
}

// A new row is all a new case needs. Names must stay different after punctuation and spaces are
// turned into underscores, since GoogleTest refuses duplicate test names. The last field is left
// at 0 where no concatenation should survive conversion.
const OpCase kOpCases[] = {
    {"fused conv 3x3 same stride 2 uneven, bias relu6",
     [] {
       // Stride 2 on 8x7 gives 4x4. Height needs (4 - 1) * 2 + 3 - 8 = 1 row of padding, which
       // cannot be split evenly and goes below; width needs 2, one on each side.
       return convCase({1, 8, 7, 3}, 4, 3, convAttrs("SAME", 2, {"BiasAdd", "Relu6"}), true);
     }},
    {"fused conv 5x5 valid, bias relu",
     [] {
       return convCase({1, 7, 8, 2}, 3, 5, convAttrs("VALID", 1, {"BiasAdd", "Relu"}), true);
     }},
    {"fused conv 1x1, bias only",
     [] {
       return convCase({1, 4, 5, 6}, 5, 1, convAttrs("SAME", 1, {"BiasAdd"}), true);
     }},
    {"conv 3x3 dilation 2, no bias",
     [] {
       // Dilation 2 stretches the 3x3 filter over 5x5 pixels.
       return convCase({1, 9, 8, 2}, 3, 3, convAttrs("SAME", 1, {}, 2), false);
     }},
    {"fused conv explicit padding",
     [] {
       return convCase({1, 5, 6, 2}, 3, 3, explicitPadding({0, 0, 2, 0, 1, 3, 0, 0}), true);
     }},
    {"fused conv explicit zero padding",
     [] {
       // No padding at all, so the result has the size VALID gives: 3x4 from 5x6.
       return convCase({1, 5, 6, 2}, 3, 3, explicitPadding({0, 0, 0, 0, 0, 0, 0, 0}), true);
     }},
    {"fused conv float16 weights",
     [] {
       // The interpreter reads the parsed weights too, so both sides see the same rounded values.
       // The decoding itself is checked by NnTfjsWeights.
       return convCase({1, 5, 5, 3}, 4, 3, convAttrs("SAME", 1, {"BiasAdd"}), true, false, true);
     }},
    {"depthwise 5x5 same",
     [] {
       return convCase({1, 7, 6, 4}, 1, 5, convAttrs("SAME", 1), false, true);
     }},
    {"fused depthwise 3x3 stride 2, bias relu",
     [] {
       return convCase({1, 8, 9, 3}, 1, 3, convAttrs("SAME", 2, {"BiasAdd", "Relu"}), true, true);
     }},
    {"depthwise multiplier 2",
     [] {
       return convCase({1, 5, 5, 3}, 2, 3, convAttrs("VALID", 1), false, true);
     }},
    {"resize legacy x2", [] { return resizeCase(false, false, 6, 8); }},
    {"resize legacy uneven", [] { return resizeCase(false, false, 7, 5); }},
    {"resize half-pixel", [] { return resizeCase(false, true, 6, 8); }},
    {"resize align corners", [] { return resizeCase(true, false, 5, 7); }},
    {"mul scalar constant first",
     [] {
       return binaryCase("Mul", {1, 3, 4, 5}, {}, true);
     }},
    {"add per-channel constant first",
     [] {
       return binaryCase("AddV2", {1, 3, 4, 5}, {5}, true);
     }},
    {"sub constant",
     [] {
       Fixture f = binaryCase("Sub", {1, 3, 4, 5}, {1, 1, 1, 5}, true);
       // binaryCase added "y" last, so nodes.back() is the subtraction. Order matters for Sub,
       // unlike Mul and AddV2.
       std::swap(f.nodes.back()["input"][0], f.nodes.back()["input"][1]);  // x - c
       return f;
     }},
    {"binary operators of two constants", constantPairCase},
    {"mul two activations broadcast",
     [] {
       return binaryCase("Mul", {1, 3, 4, 5}, {1, 1, 1, 5}, false);
     }},
    {"squeeze and excite, hard swish", exciteCase},
    {"hard swish into convolutions", [] { return hardSwishCase(false); }},
    {"hard swish into a convolution and an output", [] { return hardSwishCase(true); }},
    {"concatenation into convolutions", [] { return concatCase(JoinUse::convolutions); }},
    {"concatenation into an excite gate", [] { return concatCase(JoinUse::exciteGate); }},
    {"concatenation also an output", [] { return concatCase(JoinUse::alsoAnOutput); }, 1},
    {"concatenation reshaped", [] { return concatCase(JoinUse::reshaped); }, 1},
};

// GoogleTest finds this by name and prints the case's name instead of the bytes of the struct.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

// Values from -4 to 4 take x + 3 from -1 to 7, past both ends of Relu6, so the hard-swish cases
// can reach each of its branches.
std::map<std::string, RefTensor> randomInputs(const Fixture& f, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-4, 4);
  std::map<std::string, RefTensor> inputs;
  for (const auto& [name, shape] : f.inputShapes) {
    RefTensor r = refZeros(shape);
    for (float& v : r.v) v = dist(rng);
    inputs[name] = r;
  }
  return inputs;
}

// Largest error relative to 1 + |want|, with its index in where. got must hold at least
// want.size() elements. At a limit of 1e-4, a wanted 0 allows 0.0001 and a wanted 100 allows
// 0.0101.
float worstError(const float* got, const std::vector<float>& want, size_t& where) {
  float worst = 0;
  where = 0;
  for (size_t k = 0; k < want.size(); ++k) {
    const float e = std::fabs(got[k] - want[k]) / (1.0f + std::fabs(want[k]));
    if (!(e <= worst)) worst = e, where = k;
  }
  return worst;
}

class NnTfjsOps : public testing::TestWithParam<OpCase> {};

// The fixture is parsed once. The interpreter works on the parsed nodes while the engine runs the
// graph converted from the same nodes, so a difference comes from conversion or execution, not
// from parsing.
TEST_P(NnTfjsOps, MatchTensorFlowSemantics) {
  const Fixture f = GetParam().build();
  const TfjsModelResult parsed = parseTfjsModel(f.json(), f.bin);
  ASSERT_EQ(parsed.error, "");
  const std::map<std::string, RefTensor> inputs = randomInputs(f, 5);
  Interpreter reference(parsed.model, inputs);
  NnGraphResult read = convertTfjsGraph(parsed.model, f.outputs);
  ASSERT_EQ(read.error, "");
  // Checks the rewriting itself: a join that was left whole would still give right outputs and go
  // unnoticed below.
  EXPECT_EQ(std::count_if(read.graph.ops.begin(), read.graph.ops.end(),
                          [](const NnOp& op) { return op.kind == NnOpKind::concatenation; }),
            GetParam().concatenationsLeft);
  // The interpreter keeps its values, so the second pass compares with the results already
  // computed.
  for (int threads : {1, 2}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    NnLoadResult loaded = loadNnGraph(read.graph, threads);
    ASSERT_TRUE(loaded.model) << loaded.error;
    NnModel& model = *loaded.model;
    for (size_t i = 0; i < modelInputCount(model); ++i) {
      // Looked up by name, because the engine's input order need not be the fixture's.
      const RefTensor& x = inputs.at(modelInputInfo(model, i).name);
      // Must hold before the copy, which writes as many values as the reference tensor has.
      ASSERT_EQ(modelInputInfo(model, i).shape, x.shape);
      std::copy(x.v.begin(), x.v.end(), modelInput(model, i));
    }
    ASSERT_TRUE(runModel(model));
    ASSERT_EQ(modelOutputCount(model), f.outputs.size());
    for (size_t o = 0; o < f.outputs.size(); ++o) {
      SCOPED_TRACE("output " + f.outputs[o]);
      EXPECT_EQ(findModelOutput(model, f.outputs[o]), static_cast<int>(o));
      const RefTensor& want = reference.eval(f.outputs[o]);
      ASSERT_EQ(modelOutputInfo(model, o).shape, want.shape);
      size_t at = 0;
      const float e = worstError(modelOutput(model, o), want.v, at);
      EXPECT_LE(e, 1e-4f) << "element " << at << ": got " << modelOutput(model, o)[at] << ", want " << want.v[at];
    }
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, so other characters are
// replaced.
INSTANTIATE_TEST_SUITE_P(Nn, NnTfjsOps, testing::ValuesIn(kOpCases), [](const testing::TestParamInfo<OpCase>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// ---- Weights -------------------------------------------------------------------

TEST(NnTfjsWeights, Float16BitsDecodeExactly) {
  struct Half {
    uint16_t bits;
    float value;
  };
  // Covers both zeros, ordinary values, the largest finite float16 (0x7bff), the smallest normal
  // (0x0400), the smallest subnormal (0x0001, 2^-24) and the largest negative-signed subnormal
  // pattern (0x83ff, -1023 * 2^-24).
  const Half halves[] = {{0x0000, 0.0f},
                         {0x8000, -0.0f},
                         {0x3c00, 1.0f},
                         {0xc000, -2.0f},
                         {0x3555, 0.333251953125f},
                         {0x7bff, 65504.0f},
                         {0x0400, 6.103515625e-05f},
                         {0x0001, 5.9604644775390625e-08f},
                         {0x83ff, -6.097555160522461e-05f}};
  Fixture f;
  // Written by hand rather than through constant, because toHalf turns subnormals into zero.
  f.constNode("h", "DT_FLOAT");
  f.weights.push_back({{"name", "h"},
                       {"shape", {static_cast<int>(std::size(halves))}},
                       {"dtype", "float32"},
                       {"quantization", {{"dtype", "float16"}, {"original_dtype", "float32"}}}});
  for (const Half& h : halves) {
    f.bin.push_back(static_cast<uint8_t>(h.bits & 0xff));
    f.bin.push_back(static_cast<uint8_t>(h.bits >> 8));
  }
  // Nine halves take 18 bytes, so these integers start at an offset that is not a multiple of
  // four.
  f.intConstant("i", {2, 1}, {-7, 123456789});
  const TfjsModelResult parsed = parseTfjsModel(f.json(), f.bin);
  ASSERT_EQ(parsed.error, "");
  const TfjsWeight& h = parsed.model.weights.at("h");
  ASSERT_EQ(h.floats.size(), std::size(halves));
  for (size_t k = 0; k < std::size(halves); ++k) {
    EXPECT_EQ(h.floats[k], halves[k].value) << std::hex << halves[k].bits;
    // 0.0f == -0.0f is true, so the sign of zero needs its own check.
    EXPECT_EQ(std::signbit(h.floats[k]), std::signbit(halves[k].value)) << std::hex << halves[k].bits;
  }
  EXPECT_EQ(parsed.model.weights.at("i").ints, (std::vector<int32_t>{-7, 123456789}));
  EXPECT_EQ(parsed.model.weights.at("i").shape, (std::vector<int>{2, 1}));
}

// uint8-stored floats become min + scale * q; bool constants 0 / 1.
TEST(NnTfjsWeights, Uint8AndBoolDecode) {
  Fixture f;
  f.constNode("q", "DT_FLOAT");
  f.weights.push_back(
      {{"name", "q"},
       {"shape", {2, 2}},
       {"dtype", "float32"},
       {"quantization", {{"dtype", "uint8"}, {"min", -1.5}, {"scale", 0.25}, {"original_dtype", "float32"}}}});
  // With min -1.5 and scale 0.25, 6 gives -1.5 + 1.5 = 0 and 255 gives -1.5 + 63.75 = 62.25. These
  // are exact in float32, so the test can compare for equality.
  for (uint8_t b : {0, 1, 6, 255}) f.bin.push_back(b);
  f.constNode("flags", "DT_BOOL");
  f.weights.push_back({{"name", "flags"}, {"shape", {3}}, {"dtype", "bool"}});
  // A stored 7 must come out as 1: any nonzero byte is true.
  for (uint8_t b : {1, 0, 7}) f.bin.push_back(b);
  f.constant("after", {1}, {2.5f});  // the offsets after 1-byte weights stay right
  const TfjsModelResult parsed = parseTfjsModel(f.json(), f.bin);
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.model.weights.at("q").floats, (std::vector<float>{-1.5f, -1.25f, 0.0f, 62.25f}));
  EXPECT_EQ(parsed.model.weights.at("q").shape, (std::vector<int>{2, 2}));
  EXPECT_EQ(parsed.model.weights.at("flags").ints, (std::vector<int32_t>{1, 0, 1}));
  EXPECT_EQ(parsed.model.weights.at("after").floats, (std::vector<float>{2.5f}));
}

// ---- Files that must be refused ---------------------------------------------------

Fixture oneConv() { return convCase({1, 4, 4, 2}, 3, 3, convAttrs("SAME", 1, {"BiasAdd"}), true); }

// spoil receives fresh copies of a valid model's three parts and damages them in place; message
// need only occur somewhere in the error.
struct BadModel {
  const char* name;
  std::function<void(std::string& json, std::vector<uint8_t>& bin, std::vector<std::string>& outputs)> spoil;
  const char* message;  // part of the expected error
};

// Edits assign Json{...} rather than a bare braced list: clang 14 leaks the
// replaced value of a bare list assignment inside these generic lambdas.
void editJson(std::string& text, const std::function<void(Json&)>& edit) {
  Json j = Json::parse(text);
  edit(j);
  text = j.dump();
}

// The reference points into j and is good only until the node list grows. A missing name throws,
// so a mistyped row cannot pass as an edit that did nothing.
Json& nodeNamed(Json& j, const std::string& name) {
  for (Json& n : j["modelTopology"]["node"])
    if (n["name"] == name) return n;
  throw std::runtime_error("no node " + name);
}

// The rows damage oneConv: weight 0 is 'w', 3x3x2x3 floats or 216 bytes, and weight 1 is 'b', 3
// floats or 12 bytes. That is where 216, 226 and 228 in the messages come from; changing oneConv
// means changing them.
const BadModel kBadModels[] = {
    {"not JSON", [](std::string& j, auto&, auto&) { j = "{\"format\": \"graph-model\", "; }, "does not parse"},
    {"not a graph model",
     [](std::string& j, auto&, auto&) { editJson(j, [](Json& m) { m["format"] = "layers-model"; }); },
     "format is not graph-model"},
    {"no manifest", [](std::string& j, auto&, auto&) { editJson(j, [](Json& m) { m.erase("weightsManifest"); }); },
     "modelTopology or weightsManifest is missing"},
    {"nodes not a list",
     [](std::string& j, auto&, auto&) { editJson(j, [](Json& m) { m["modelTopology"]["node"] = 3; }); },
     "no node list"},
    {"weights file too short", [](std::string&, std::vector<uint8_t>& b, auto&) { b.resize(b.size() - 2); },
     "weight 'b' needs bytes 216..228, the weights hold 226"},
    {"weights file too long", [](std::string&, std::vector<uint8_t>& b, auto&) { b.push_back(0); },
     "the manifest describes 228 bytes of weights, there are 229"},
    {"uint16 quantization",
     [](std::string& j, auto&, auto&) {
       editJson(j, [](Json& m) {
         m["weightsManifest"][0]["weights"][0]["quantization"] = {{"dtype", "uint16"}, {"min", -1}, {"scale", 0.01}};
       });
     },
     "weight 'w' is quantized to uint16; only float16 and uint8 storage of floats are supported"},
    {"uint8 without a scale",
     [](std::string& j, auto&, auto&) {
       editJson(j, [](Json& m) {
         m["weightsManifest"][0]["weights"][0]["quantization"] = {{"dtype", "uint8"}, {"min", -1}};
       });
     },
     "weight 'w' is stored as uint8 without a finite min and scale"},
    {"uint8 of an integer weight",
     [](std::string& j, auto&, auto&) {
       editJson(j, [](Json& m) {
         Json& w = m["weightsManifest"][0]["weights"][0];
         w["dtype"] = "int32";
         w["quantization"] = {{"dtype", "uint8"}, {"min", 0}, {"scale", 1}};
       });
     },
     "weight 'w' is stored as uint8 but has dtype int32"},
    {"int8 quantization",
     [](std::string& j, auto&, auto&) {
       editJson(j, [](Json& m) { m["weightsManifest"][0]["weights"][1]["quantization"] = {{"dtype", "int8"}}; });
     },
     "weight 'b' is quantized to int8"},
    {"unknown weight dtype",
     [](std::string& j, auto&, auto&) {
       editJson(j, [](Json& m) { m["weightsManifest"][0]["weights"][1]["dtype"] = "string"; });
     },
     "weight 'b' has unsupported dtype 'string'"},
    {"negative weight dimension",
     [](std::string& j, auto&, auto&) {
       editJson(j, [](Json& m) { m["weightsManifest"][0]["weights"][0]["shape"][0] = -3; });
     },
     "weight 'w' has a bad or too large shape"},
    {"huge weight shape",
     [](std::string& j, auto&, auto&) {
       // These dimensions multiply to 2^49 elements.
       editJson(j, [](Json& m) { m["weightsManifest"][0]["weights"][0]["shape"] = Json{65536, 65536, 65536, 2}; });
     },
     "weight 'w' has a bad or too large shape"},
    {"unsupported operator",
     [](std::string& j, auto&, auto&) { editJson(j, [](Json& m) { nodeNamed(m, "y")["op"] = "Softmax"; }); },
     "unsupported operator Softmax (node 'y')"},
    {"unsupported fused operation",
     [](std::string& j, auto&, auto&) {
       // BiasAdd stays first, so the refusal is about the second operation.
       editJson(j, [](Json& m) { nodeNamed(m, "y")["attr"]["fused_ops"] = strs({"BiasAdd", "LeakyRelu"}); });
     },
     "node 'y' (_FusedConv2D) fuses unsupported operation LeakyRelu"},
    {"NCHW",
     [](std::string& j, auto&, auto&) {
       editJson(j, [](Json& m) { nodeNamed(m, "y")["attr"]["data_format"] = str("NCHW"); });
     },
     "only NHWC is supported"},
    {"unknown padding",
     [](std::string& j, auto&, auto&) {
       editJson(j, [](Json& m) { nodeNamed(m, "y")["attr"]["padding"] = str("FULL"); });
     },
     "unsupported padding 'FULL'"},
    {"attribute not base64",
     [](std::string& j, auto&, auto&) {
       // Spaces are not base64 digits, so decoding has to fail.
       editJson(j, [](Json& m) { nodeNamed(m, "y")["attr"]["padding"] = Json{{"s", "S A M E"}}; });
     },
     "attribute 'padding' of node 'y' holds a string that is not base64"},
    {"filter does not fit",
     [](std::string& j, auto&, auto&) {
       editJson(j, [](Json& m) {
         // Both shapes hold 54 values, so the byte count still fits and the error has to come from
         // comparing the filter with the input.
         Json& w = m["weightsManifest"][0]["weights"][0];
         w["shape"] = Json{3, 3, 3, 2};  // same byte count, wrong input channels
       });
     },
     "filter [3,3,3,2] does not fit input [1,4,4,2]"},
    {"input from nowhere",
     [](std::string& j, auto&, auto&) { editJson(j, [](Json& m) { nodeNamed(m, "y")["input"][0] = "nope"; }); },
     "node 'y' reads 'nope', which is not in the model"},
    {"second output of a node",
     [](std::string& j, auto&, auto&) { editJson(j, [](Json& m) { nodeNamed(m, "y")["input"][0] = "x:1"; }); },
     "reads output 1 of 'x'"},
    {"cycle",
     [](std::string& j, auto&, auto&) {
       editJson(j, [](Json& m) {
         // loop reads y and y then reads loop. The node is appended first, before a reference into
         // the list is taken.
         m["modelTopology"]["node"].push_back({{"name", "loop"}, {"op", "Relu"}, {"input", {"y"}}});
         nodeNamed(m, "y")["input"][0] = "loop";
       });
     },
     "the graph has a cycle"},
    {"constant missing from the manifest",
     [](std::string& j, auto&, auto&) {
       editJson(j, [](Json& m) {
         m["modelTopology"]["node"].push_back({{"name", "extra"}, {"op", "Const"}});
         // Input 2 is the bias. The new Const node exists in the graph but has no manifest entry.
         nodeNamed(m, "y")["input"][2] = "extra";
       });
     },
     "constant 'extra' is not in the weights manifest"},
    {"output not in the model", [](std::string&, auto&, std::vector<std::string>& o) { o = {"z"}; },
     "no node named 'z' in the model"},
    {"output is the input", [](std::string&, auto&, std::vector<std::string>& o) { o = {"x"}; },
     "output 'x' is not computed by the graph"},
};

TEST(NnTfjsFiles, BrokenModelsFailWithAMessage) {
  for (const BadModel& bad : kBadModels) {
    SCOPED_TRACE(bad.name);
    Fixture f = oneConv();
    std::string json = f.json();
    std::vector<uint8_t> bin = f.bin;
    std::vector<std::string> outputs = f.outputs;
    // The undamaged model must read without error, which ties the failure below to the damage.
    ASSERT_EQ(readTfjsGraph(json, bin, outputs).error, "");
    bad.spoil(json, bin, outputs);
    const NnGraphResult read = readTfjsGraph(json, bin, outputs);
    EXPECT_NE(read.error.find(bad.message), std::string::npos) << read.error;
    // A failed read must not hand back a half-built graph.
    EXPECT_TRUE(read.graph.ops.empty() && read.graph.tensors.empty());
  }
}

// Every prefix of a valid file fails cleanly; so does every cut of the weights.
TEST(NnTfjsFiles, TruncatedFilesFailCleanly) {
  const Fixture f = oneConv();
  const std::string json = f.json();
  // The text ends with the brace that closes the whole object, so no shorter prefix is complete
  // JSON.
  for (size_t n = 0; n < json.size(); n += 7) EXPECT_NE(readTfjsGraph(json.substr(0, n), f.bin, f.outputs).error, "");
  for (size_t n = 0; n < f.bin.size(); ++n)
    EXPECT_NE(readTfjsGraph(json, std::span(f.bin.data(), n), f.outputs).error, "") << n;
}

// ---- The body detector ------------------------------------------------------------

std::string_view modelText(ModelFile file) {
  // A view of the model's bytes without a copy; it has no terminating zero, so its size must be
  // used.
  const std::span<const uint8_t> bytes = modelBytes(file);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(NnTfjsBodyDetectorMedia, MatchesTheInterpreterAt512) {
  const TfjsModelResult parsed =
      parseTfjsModel(modelText(ModelFile::centernetJson), modelBytes(ModelFile::centernetWeights));
  ASSERT_EQ(parsed.error, "");
  // The order here is the order of the converted graph's outputs: 0 is the logits, 1 the
  // distances.
  const std::vector<std::string> heads = {"tower_0/CenternetHead/centernet_cls_output/BiasAdd", "tower_0/wh"};
  NnGraphResult read = convertTfjsGraph(parsed.model, heads);
  ASSERT_EQ(read.error, "");
  NnLoadResult loaded = loadNnGraph(read.graph, 2);
  ASSERT_TRUE(loaded.model) << loaded.error;
  // Second graph under test: the one readBodyDetectorGraph builds, compared below with the same
  // reference values.
  NnGraphResult service = readBodyDetectorGraph();
  ASSERT_EQ(service.error, "");
  NnLoadResult serviceLoaded = loadNnGraph(service.graph, 2);
  ASSERT_TRUE(serviceLoaded.model) << serviceLoaded.error;

  // A smooth picture with noise, 0..255 like a photo.
  std::mt19937 rng(4);
  // The waves span 27.5 to 227.5, and the noise can carry them to -2.5 or 257.5, hence the clamp
  // to the picture's range.
  std::uniform_real_distribution<float> noise(-30, 30);
  RefTensor x = refZeros({1, 512, 512, 3});
  for (int y = 0; y < 512; ++y)
    for (int xx = 0; xx < 512; ++xx)
      for (int c = 0; c < 3; ++c)
        x.v[static_cast<size_t>((y * 512 + xx) * 3 + c)] = std::clamp(
            127.5f +
                100.0f * std::sin(0.02f * static_cast<float>(xx + 40 * c)) * std::cos(0.015f * static_cast<float>(y)) +
                noise(rng),
            0.0f, 255.0f);
  std::copy(x.v.begin(), x.v.end(), modelInput(*loaded.model, 0));
  std::copy(x.v.begin(), x.v.end(), modelInput(*serviceLoaded.model, 0));
  ASSERT_TRUE(runModel(*loaded.model));
  ASSERT_TRUE(runModel(*serviceLoaded.model));

  // The key must be the name of the model's placeholder, or eval would not find the picture.
  Interpreter reference(parsed.model, {{"tower_0/images", x}});
  const RefTensor& logits = reference.eval(heads[0]);
  // Layers shared with the first head are already cached. logits stays valid while this call adds
  // more values.
  const RefTensor& distances = reference.eval(heads[1]);
  ASSERT_EQ(logits.shape, (std::vector<int>{1, 128, 128, 80}));
  ASSERT_EQ(distances.shape, (std::vector<int>{1, 128, 128, 4}));
  size_t at = 0;
  float e = worstError(modelOutput(*loaded.model, 0), logits.v, at);
  EXPECT_LE(e, 2e-4f) << "logits element " << at << ": got " << modelOutput(*loaded.model, 0)[at] << ", want "
                      << logits.v[at];
  e = worstError(modelOutput(*loaded.model, 1), distances.v, at);
  EXPECT_LE(e, 2e-4f) << "distances element " << at;

  // The service's graph: the person channel alone, and the same distances.
  std::vector<float> person(128 * 128);
  // The 80 class values of a cell lie side by side and the person is channel 0, so cell i is at i
  // * 80; cell 2 reads element 160.
  for (size_t i = 0; i < person.size(); ++i) person[i] = logits.v[i * 80];
  e = worstError(modelOutput(*serviceLoaded.model, 0), person, at);
  EXPECT_LE(e, 2e-4f) << "person logit " << at;
  e = worstError(modelOutput(*serviceLoaded.model, 1), distances.v, at);
  EXPECT_LE(e, 2e-4f) << "service distances element " << at;
}

// ---- The matting network ------------------------------------------------------

// The network at 128x72 (72 rows halve to 36, 18, 9, 5: the decoder's crops
// cut a row after each upsampling), folded, against the interpreter running
// the folded graph; then a second sample from the first one's states, so the
// recurrent path is checked with a state that is not zero. Tolerance
// 1e-4 * (1 + |want|): about 60 layers of float32 sums in another order and
// tanh as 2 sigmoid(2x) - 1 (measured worst 9e-6, on the second state).
TEST(MattingNetworkMedia, MatchesTheInterpreterAt128x72) {
  const int w = 128, h = 72;
  // The reference side: the interpreter runs this folded model, while the loaded network below is
  // what gets checked.
  const MattingGraph folded = foldMattingModel(w, h);
  ASSERT_EQ(folded.error, "");
  MattingNetwork net = loadMattingNetwork(w, h, 2);
  ASSERT_TRUE(net.stateFree) << net.error;
  // Refers into net, which must stay alive as long as m is used.
  NnModel& m = *net.recurrent;

  // A photo of a person (nearest pixels), so the matte is not all zero.
  const std::string path = test::mediaDir() + "/photos/pose.jpg";
  ZENTRO_REQUIRE_MEDIA(path);
  const std::optional<Image> photo = decodeImageFile(path);
  ASSERT_TRUE(photo);
  RefTensor src = refZeros({1, h, w, 3});
  // Multiplying before dividing keeps the integer scaling exact and inside the photo: for a height
  // of 720, row 1 takes source row 1 * 720 / 72 = 10 and row 71 takes 710.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        src.v[static_cast<size_t>((y * w + x) * 3 + c)] =
            photo->rgb[(static_cast<size_t>(y * photo->height / h) * static_cast<size_t>(photo->width) +
                        static_cast<size_t>(x * photo->width / w)) *
                           3 +
                       static_cast<size_t>(c)] /
            255.0f;
  std::map<std::string, RefTensor> inputs = {{"src", src}};
  const char* stateInputs[4] = {"r1i", "r2i", "r3i", "r4i"};
  // Zero states for the first sample, shaped by the loaded network's own state inputs.
  for (size_t k = 0; k < 4; ++k) inputs[stateInputs[k]] = refZeros(modelInputInfo(m, net.stateInputs[k]).shape);

  for (int sample = 0; sample < 2; ++sample) {
    SCOPED_TRACE("sample " + std::to_string(sample));
    std::copy(src.v.begin(), src.v.end(), mattingSource(net));
    std::vector<float> handoff;
    // The state-free half runs first and fills handoff, which the recurrent half takes together
    // with the states.
    ASSERT_TRUE(runMattingStateFree(net, handoff));
    for (size_t k = 0; k < 4; ++k) {
      const RefTensor& state = inputs[stateInputs[k]];
      // The states come from the interpreter rather than from the network's last outputs, so an
      // error in one sample does not carry into the next.
      std::copy(state.v.begin(), state.v.end(), modelInput(m, net.stateInputs[k]));
    }
    ASSERT_TRUE(runMattingRecurrent(net, handoff));
    // A new interpreter for each sample: its cache would otherwise return the first sample's
    // results.
    Interpreter reference(folded.model, inputs);
    const RefTensor& alpha = reference.eval(folded.outputs[0]);
    ASSERT_EQ(alpha.shape, (std::vector<int>{1, h, w, 1}));
    size_t at = 0;
    float e = worstError(modelOutput(m, net.alphaOutput), alpha.v, at);
    EXPECT_LE(e, 1e-4f) << "alpha element " << at << ": got " << modelOutput(m, net.alphaOutput)[at] << ", want "
                        << alpha.v[at];
    // Start at the opposite ends, so the first value already moves them.
    float lo = 1, hi = 0;
    for (float a : alpha.v) lo = std::min(lo, a), hi = std::max(hi, a);
    EXPECT_LT(lo, 0.1f);  // background and person both present
    EXPECT_GT(hi, 0.9f);
    for (size_t k = 0; k < 4; ++k) {
      // Output 0 is the matte; the four states follow in the order of stateInputs.
      const RefTensor& state = reference.eval(folded.outputs[1 + k]);
      ASSERT_EQ(state.shape, modelOutputInfo(m, net.stateOutputs[k]).shape);
      e = worstError(modelOutput(m, net.stateOutputs[k]), state.v, at);
      EXPECT_LE(e, 1e-4f) << "state " << k + 1 << " element " << at;
      // Copies the state, since the reference dies with this sample's interpreter.
      inputs[stateInputs[k]] = state;
    }
  }
}

}  // namespace
}  // namespace zentro
