/*
 * Turns a TensorFlow.js graph model, its JSON and its weight bytes, into an NnGraph in two stages.
 * Parsing reads every node and weight into a TfjsModel; conversion then walks back from the
 * requested outputs and converts just the nodes they depend on, operands first. A Converter
 * carries the state between nodes: the growing graph, the value of each converted node by name,
 * and the first error. Its helpers record an error and return false, -1, null or nullopt, and
 * callers stop there. Activation fusing, compaction and a final check of the graph come last, and
 * exceptions from either stage become error text.
 */
#include "platform/nn/nn_tfjs.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/nn/nn_graph_passes.h"
#include "platform/nn/nn_ops.h"
#include "platform/nn/tfjs_ops.h"

namespace zentro {
namespace {

using Json = nlohmann::json;

// ---- Parsing -------------------------------------------------------------------

// Standard base64 with optional '=' padding; nullopt on any other character.
std::optional<std::string> decodeBase64(std::string_view text) {
  // Collects 6 bits per character and emits a byte whenever 8 are there. "Tk==" gives 19 and 36,
  // so bits is 1252 with count 12; 1252 >> 4 is 78, 'N', and the 4 bits left over are dropped. The
  // URL-safe '-' and '_' are taken as well, and reading ends at the first '='.
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    // At most 12 bits are pending here, so the older bits that shift out of the 32 have already
    // been emitted.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// Protobuf's JSON form writes 64-bit integers as strings; some writers use numbers.
std::optional<int64_t> jsonInt(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 18) return std::nullopt;  // 18 digits cannot overflow
    // The sign counts towards the 18 characters, and a lone "-" is refused.
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      value = value * 10 + (s[i] - '0');
    }
    return s[0] == '-' ? -value : value;
  }
  // Fractions, booleans, null and other kinds are not integers.
  return std::nullopt;
}

// Fills whichever fields the attribute has and leaves the others at their defaults. A bad string,
// integer or shape fails, while "f", "b" or "type" of the wrong JSON kind is passed over. The
// error is only the end of a sentence: parseNodes puts the attribute's and the node's name before
// it.
bool parseAttr(const Json& v, TfjsAttr& a, std::string& error) {
  if (!v.is_object()) {
    error = "is not an object";
    return false;
  }
  // Decodes one base64 string; out is untouched on failure.
  auto text = [&](const Json& s, std::string& out) {
    std::optional<std::string> decoded;
    if (s.is_string()) decoded = decodeBase64(s.get_ref<const std::string&>());
    if (!decoded) error = "holds a string that is not base64";
    else out = *decoded;
    return decoded.has_value();
  };
  if (auto it = v.find("s"); it != v.end() && !text(*it, a.s)) return false;
  if (auto it = v.find("i"); it != v.end()) {
    const auto i = jsonInt(*it);
    if (!i) {
      error = "holds a bad integer";
      return false;
    }
    a.i = *i;
  }
  if (auto it = v.find("f"); it != v.end() && it->is_number()) a.f = it->get<double>();
  if (auto it = v.find("b"); it != v.end() && it->is_boolean()) a.b = it->get<bool>();
  if (auto it = v.find("type"); it != v.end() && it->is_string()) a.type = it->get<std::string>();
  if (auto it = v.find("shape"); it != v.end() && it->is_object()) {
    if (auto dims = it->find("dim"); dims != it->end()) {
      if (!dims->is_array()) {
        error = "has a bad shape";
        return false;
      }
      for (const Json& d : *dims) {
        // A dimension without a size is kept as -1, unknown. convertPlaceholder accepts that for
        // the first dimension alone, as a batch of one.
        const auto size = d.is_object() && d.contains("size") ? jsonInt(d["size"]) : std::optional<int64_t>(-1);
        if (!size) {
          error = "has a bad shape";
          return false;
        }
        a.ints.push_back(*size);
      }
    }
  }
  // Shape dimensions and list integers both go to ints, so a reader of the attribute finds
  // strides, paddings and shapes in the same place.
  if (auto it = v.find("list"); it != v.end() && it->is_object()) {
    if (auto ints = it->find("i"); ints != it->end() && ints->is_array()) {
      for (const Json& x : *ints) {
        const auto i = jsonInt(x);
        if (!i) {
          error = "holds a bad integer";
          return false;
        }
        a.ints.push_back(*i);
      }
    }
    if (auto strings = it->find("s"); strings != it->end() && strings->is_array()) {
      for (const Json& x : *strings) {
        std::string s;
        if (!text(x, s)) return false;
        a.strings.push_back(std::move(s));
      }
    }
  }
  return true;
}

// Appends the nodes in file order and checks only their form. Duplicate names, missing operands
// and cycles are found later, in convertGraph, and the operator names in convertNode.
bool parseNodes(const Json& topology, TfjsModel& model, std::string& error) {
  const auto nodes = topology.find("node");
  if (nodes == topology.end() || !nodes->is_array()) {
    error = "TensorFlow.js model: modelTopology has no node list";
    return false;
  }
  for (const Json& n : *nodes) {
    TfjsNode node;
    if (!n.is_object() || !n.contains("name") || !n["name"].is_string() || !n.contains("op") || !n["op"].is_string()) {
      error = "TensorFlow.js model: a node without a name or op";
      return false;
    }
    node.name = n["name"].get<std::string>();
    node.op = n["op"].get<std::string>();
    if (auto inputs = n.find("input"); inputs != n.end()) {
      if (!inputs->is_array()) {
        error = "TensorFlow.js model: node '" + node.name + "' has a bad input list";
        return false;
      }
      for (const Json& in : *inputs) {
        if (!in.is_string()) {
          error = "TensorFlow.js model: node '" + node.name + "' has a bad input list";
          return false;
        }
        std::string ref = in.get<std::string>();
        // Dropping these here means that input positions and needInputCount count data inputs
        // alone.
        if (!ref.empty() && ref[0] == '^') continue;  // control dependency: no data
        node.inputs.push_back(std::move(ref));
      }
    }
    if (auto attrs = n.find("attr"); attrs != n.end()) {
      if (!attrs->is_object()) {
        error = "TensorFlow.js model: node '" + node.name + "' has bad attributes";
        return false;
      }
      for (auto it = attrs->begin(); it != attrs->end(); ++it) {
        TfjsAttr a;
        std::string problem;
        if (!parseAttr(it.value(), a, problem)) {
          error = "TensorFlow.js model: attribute '" + it.key() + "' of node '" + node.name + "' " + problem;
          return false;
        }
        node.attrs[it.key()] = std::move(a);
      }
    }
    model.nodes.push_back(std::move(node));
  }
  return true;
}

// The weights lie back to back in manifest order, across groups, with no offsets of their own:
// each one starts where the one before it ended. A wrong shape or dtype would therefore shift
// everything after it, which is why each size is checked and the total must match the bytes
// exactly.
bool parseWeights(const Json& manifest, std::span<const uint8_t> bytes, TfjsModel& model, std::string& error) {
  if (!manifest.is_array()) {
    error = "TensorFlow.js model: weightsManifest is not a list";
    return false;
  }
  size_t offset = 0;
  for (const Json& group : manifest) {
    const auto weights = group.is_object() ? group.find("weights") : group.end();
    if (!group.is_object() || weights == group.end() || !weights->is_array()) {
      error = "TensorFlow.js model: a weights group without a weights list";
      return false;
    }
    for (const Json& w : *weights) {
      if (!w.is_object() || !w.contains("name") || !w["name"].is_string()) {
        error = "TensorFlow.js model: a weight without a name";
        return false;
      }
      const std::string name = w["name"].get<std::string>();
      const std::string where = "TensorFlow.js model: weight '" + name + "'";
      TfjsWeight weight;
      // Starts at 1 so that a scalar, whose shape is [], counts one element.
      size_t count = 1;
      if (!w.contains("shape") || !w["shape"].is_array()) {
        error = where + " has no shape";
        return false;
      }
      for (const Json& d : w["shape"]) {
        // The limit is divided instead of multiplying count, so the product cannot overflow before
        // it is tested. Were the limit 100, a count of 20 and a size of 6 would be refused because
        // 20 > 100 / 6 = 16. A size of 0 is allowed and makes the weight empty.
        const auto size = jsonInt(d);
        if (!size || *size < 0 || *size > static_cast<int64_t>(kNnMaxTensorElements) ||
            (*size > 0 && count > kNnMaxTensorElements / static_cast<size_t>(*size))) {
          error = where + " has a bad or too large shape";
          return false;
        }
        count *= static_cast<size_t>(*size);
        weight.shape.push_back(static_cast<int>(*size));
      }
      // A missing dtype becomes "", which no branch below accepts.
      const std::string dtype = w.contains("dtype") && w["dtype"].is_string() ? w["dtype"].get<std::string>() : "";
      // Bytes per stored element: 4 for float32 and int32, 2 for float16 storage, 1 for uint8
      // storage and bool.
      size_t width = 4;
      bool half = false;
      bool bytes8 = false;  // uint8 with min and scale
      double qmin = 0, qscale = 0;
      // An explicit null counts as no quantization.
      if (auto q = w.find("quantization"); q != w.end() && !q->is_null()) {
        const std::string qtype =
            q->is_object() && q->contains("dtype") && (*q)["dtype"].is_string() ? (*q)["dtype"].get<std::string>() : "";
        if (qtype != "float16" && qtype != "uint8") {
          error = where + " is quantized to " + (qtype.empty() ? std::string("an unknown type") : qtype) +
                  "; only float16 and uint8 storage of floats are supported";
          return false;
        }
        // Only float32 weights may be stored in a smaller type, so integers that serve as shapes,
        // axes or paddings are read exactly.
        if (dtype != "float32") {
          error = where + " is stored as " + qtype + " but has dtype " + dtype;
          return false;
        }
        if (qtype == "uint8") {
          // Affine uint8: value = min + scale * q, both finite numbers.
          const auto number = [&](const char* key, double& out) {
            auto it = q->find(key);
            if (it == q->end() || !it->is_number()) return false;
            out = it->get<double>();
            return std::isfinite(out);
          };
          if (!number("min", qmin) || !number("scale", qscale)) {
            error = where + " is stored as uint8 without a finite min and scale";
            return false;
          }
          width = 1;
          bytes8 = true;
        } else {
          width = 2;
          half = true;
        }
      } else if (dtype == "bool") {
        width = 1;
      } else if (dtype != "float32" && dtype != "int32") {
        error = where + " has unsupported dtype '" + dtype + "'";
        return false;
      }
      const size_t size = count * width;
      // offset never passes the end, so the subtraction cannot wrap as offset + size might. With
      // 100 bytes and offset 96, a size of 8 exceeds the 4 left and is refused.
      if (offset > bytes.size() || size > bytes.size() - offset) {
        error = where + " needs bytes " + std::to_string(offset) + ".." + std::to_string(offset + size) +
                ", the weights hold " + std::to_string(bytes.size());
        return false;
      }
      const uint8_t* p = bytes.data() + offset;
      // Copied with memcpy since p may be unaligned: a bool or uint8 weight before this one can
      // leave offset odd. The bytes are taken in the processor's own order.
      if (dtype == "int32") {
        weight.ints.resize(count);
        std::memcpy(weight.ints.data(), p, size);
      } else if (dtype == "bool") {
        // Kept as integers 0 / 1 (any nonzero byte is true).
        weight.ints.resize(count);
        for (size_t k = 0; k < count; ++k) weight.ints[k] = p[k] != 0;
      } else if (bytes8) {
        // With min -1 and scale 0.5, a stored 4 becomes 1. The sum is done in double and rounded
        // to float once.
        weight.floats.resize(count);
        for (size_t k = 0; k < count; ++k)
          weight.floats[k] = static_cast<float>(qmin + qscale * static_cast<double>(p[k]));
      } else if (half) {
        weight.floats.resize(count);
        nnHalvesToFloats(p, count, weight.floats.data());
      } else {
        weight.floats.resize(count);
        std::memcpy(weight.floats.data(), p, size);
      }
      offset += size;
      // emplace keeps the first entry under a name, so a second one is reported instead of
      // silently replacing it.
      if (!model.weights.emplace(name, std::move(weight)).second) {
        error = where + " is listed twice";
        return false;
      }
    }
  }
  // Bytes left over mean that the manifest and the weights do not belong together.
  if (offset != bytes.size()) {
    error = "TensorFlow.js model: the manifest describes " + std::to_string(offset) + " bytes of weights, there are " +
            std::to_string(bytes.size());
    return false;
  }
  return true;
}

// ---- Conversion ----------------------------------------------------------------

using Shape = std::vector<int>;

// What a node computes: a float tensor of the graph (activation or constant),
// or an integer constant kept for the operators that take parameters.
struct Value {
  // Index into graph.tensors. It stays -1 when isInts is set, so isInts has to be tested before
  // the index is used.
  int tensor = -1;
  bool isInts = false;
  std::vector<int32_t> ints;
  Shape intShape;
};

// Windows, strides, paddings and sizes beyond this (or 4x it for resize
// sizes) are refused: real networks stay far below, and every size computed
// from them stays far from overflow.
constexpr int kMaxWindowAttr = 4096;

// Converts one node at a time. It relies on being called in dependency order: each conversion that
// succeeds stores its node's value, and operand() looks the operands up there. The model is held
// by reference and must outlive the converter. Any added tensor may move graph.tensors, so a
// reference got from tensor() is good only until the next addTensor, addOp or emit.
struct Converter {
  const TfjsModel& model;
  std::map<std::string, size_t> nodeIndex;
  std::map<std::string, Value> values;
  NnGraph graph;
  std::string error;

  // Keeps the first message, the one nearest the cause, and returns false so that a caller can
  // fail and return in one statement.
  bool fail(const std::string& message) {
    if (error.empty()) error = message;
    return false;
  }

  // "node 'name' (Op)", how messages name a node.
  std::string describe(const TfjsNode& node) const { return "node '" + node.name + "' (" + node.op + ")"; }

  // Data makes the tensor a constant and no data a computed one; isConstant tells them apart by
  // that alone.
  int addTensor(const std::string& name, Shape shape, std::vector<float> data = {}) {
    graph.tensors.push_back({name, std::move(shape), std::move(data)});
    return static_cast<int>(graph.tensors.size() - 1);
  }
  const NnTensor& tensor(int t) const { return graph.tensors[static_cast<size_t>(t)]; }
  bool isConstant(int t) const { return !graph.tensors[static_cast<size_t>(t)].data.empty(); }

  // "name" or "name:0" -> name; other outputs of multi-output nodes are not used.
  std::optional<std::string> sourceNode(const std::string& ref, const std::string& user) {
    // Only an all-digit ending is an output number: "conv:0" gives "conv", "conv:1" fails, and
    // "a:b" stays a whole name.
    const size_t colon = ref.rfind(':');
    if (colon != std::string::npos && colon + 1 < ref.size() &&
        std::all_of(ref.begin() + static_cast<long>(colon) + 1, ref.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      if (ref.substr(colon + 1) != "0") {
        fail("node '" + user + "' reads output " + ref.substr(colon + 1) + " of '" + ref.substr(0, colon) +
             "'; only first outputs are supported");
        return std::nullopt;
      }
      return ref.substr(0, colon);
    }
    return ref;
  }

  // The pointer stays valid while more values are stored, because inserting into a std::map does
  // not move its entries.
  const Value* operand(const TfjsNode& node, size_t i) {
    if (i >= node.inputs.size()) {
      fail(describe(node) + " has too few inputs");
      return nullptr;
    }
    const auto source = sourceNode(node.inputs[i], node.name);
    if (!source) return nullptr;
    auto it = values.find(*source);
    if (it == values.end()) {
      fail("node '" + node.name + "': input '" + *source + "' is not computed");
      return nullptr;
    }
    return &it->second;
  }

  // A float activation (not a constant).
  int activationInput(const TfjsNode& node, size_t i) {
    const Value* v = operand(node, i);
    if (!v) return -1;
    // isInts comes first: an integer value has tensor -1, which isConstant would use as an index.
    if (v->isInts || isConstant(v->tensor)) {
      fail(describe(node) + ": input " + std::to_string(i) + " must be computed, not a constant");
      return -1;
    }
    return v->tensor;
  }

  // Accepts computed tensors and float constants alike, for operators such as the binary ones that
  // take either.
  int floatInput(const TfjsNode& node, size_t i) {
    const Value* v = operand(node, i);
    if (!v) return -1;
    if (v->isInts) {
      fail(describe(node) + ": input " + std::to_string(i) + " is an integer tensor");
      return -1;
    }
    return v->tensor;
  }

  // A -1 from floatInput passes through, so its more exact message stands.
  int floatConstantInput(const TfjsNode& node, size_t i) {
    const int t = floatInput(node, i);
    if (t >= 0 && !isConstant(t)) {
      fail(describe(node) + ": input " + std::to_string(i) + " must be a constant");
      return -1;
    }
    return t;
  }

  // Returns a copy of the integers, for parameters that must be known while converting: axes,
  // sizes, paddings, slice windows.
  std::optional<std::vector<int32_t>> intInput(const TfjsNode& node, size_t i) {
    const Value* v = operand(node, i);
    if (!v) return std::nullopt;
    if (!v->isInts) {
      fail(describe(node) + ": input " + std::to_string(i) + " must be an integer constant");
      return std::nullopt;
    }
    return v->ints;
  }

  bool needInputCount(const TfjsNode& node, size_t count) {
    if (node.inputs.size() != count)
      return fail(describe(node) + " has " + std::to_string(node.inputs.size()) + " inputs, expected " +
                  std::to_string(count));
    return true;
  }

  // data_format must be NHWC where it is given.
  bool needNhwc(const TfjsNode& node) {
    // A missing or empty attribute counts as NHWC.
    const TfjsAttr* f = tfjsAttr(node, "data_format");
    if (f && !f->s.empty() && f->s != "NHWC")
      return fail(describe(node) + " uses data format " + f->s + "; only NHWC is supported");
    return true;
  }

  // A 4-entry NHWC list (strides, dilations, ksize) -> its H and W entries.
  bool windowPair(const TfjsNode& node, const char* key, int& h, int& w) {
    // [1, 2, 3, 1] gives h 2 and w 3. A missing attribute means 1 x 1, and the batch and channel
    // entries must be 1. The upper limit also makes the narrowing to int exact.
    const TfjsAttr* a = tfjsAttr(node, key);
    if (!a) {
      h = w = 1;
      return true;
    }
    const std::vector<int64_t>& v = a->ints;
    if (v.size() != 4 || v[0] != 1 || v[3] != 1 || v[1] < 1 || v[2] < 1 || v[1] > kMaxWindowAttr ||
        v[2] > kMaxWindowAttr)
      return fail(describe(node) + " has bad " + key);
    h = static_cast<int>(v[1]);
    w = static_cast<int>(v[2]);
    return true;
  }

  // SAME or VALID; EXPLICIT pads the input with zeros first and uses VALID.
  bool padding(const TfjsNode& node, int& x, NnPadding& out) {
    // x is both input and result: explicit padding replaces it with the output of an added pad
    // operator, so callers must build their own operator from x after this call.
    const TfjsAttr* p = tfjsAttr(node, "padding");
    const std::string mode = p ? p->s : "";
    if (mode == "SAME") out = NnPadding::same;
    else if (mode == "VALID") out = NnPadding::valid;
    else if (mode == "EXPLICIT") {
      out = NnPadding::valid;
      const TfjsAttr* e = tfjsAttr(node, "explicit_paddings");
      const std::vector<int64_t> v = e ? e->ints : std::vector<int64_t>{};
      // The list holds before and after amounts for N, H, W and C in turn. [0, 0, 1, 2, 3, 4, 0,
      // 0] pads 1 above, 2 below, 3 left and 4 right: padBefore {0, 1, 3, 0}, padAfter {0, 2, 4,
      // 0}. Batch and channels cannot be padded.
      if (v.size() != 8 || v[0] || v[1] || v[6] || v[7] ||
          std::any_of(v.begin(), v.end(), [](int64_t a) { return a < 0 || a > kMaxWindowAttr; }))
        return fail(describe(node) + " has bad explicit paddings");
      // No padding at all is plain VALID, and no operator is added.
      if (std::all_of(v.begin(), v.end(), [](int64_t a) { return a == 0; })) return true;
      NnOpAttributes pad;
      pad.padBefore = {0, static_cast<int>(v[2]), static_cast<int>(v[4]), 0};
      pad.padAfter = {0, static_cast<int>(v[3]), static_cast<int>(v[5]), 0};
      // The padded tensor is not stored in values, so only this node reads it.
      x = addOp(node, node.name + "/explicit_padding", NnOpKind::pad, {x}, pad);
      if (x < 0) return false;
    } else {
      return fail(describe(node) + " has unsupported padding '" + mode + "'");
    }
    return true;
  }

  // fused_ops of _FusedConv2D and FusedDepthwiseConv2dNative: BiasAdd, then
  // optionally Relu or Relu6. Sets whether a bias input follows the filter.
  bool fusedOps(const TfjsNode& node, bool& hasBias, NnActivation& activation) {
    hasBias = false;
    activation = NnActivation::none;
    const TfjsAttr* f = tfjsAttr(node, "fused_ops");
    const std::vector<std::string> ops = f ? f->strings : std::vector<std::string>{};
    // Accepts no operation, BiasAdd, Relu or Relu6 alone, and BiasAdd followed by Relu or Relu6.
    // Any other operation or order fails, as in [Relu, BiasAdd], where Relu is neither last nor
    // alone.
    for (size_t i = 0; i < ops.size(); ++i) {
      if (i == 0 && ops[i] == "BiasAdd") hasBias = true;
      else if (i == ops.size() - 1 && (i == 1 || ops.size() == 1) && ops[i] == "Relu") activation = NnActivation::relu;
      else if (i == ops.size() - 1 && (i == 1 || ops.size() == 1) && ops[i] == "Relu6")
        activation = NnActivation::relu6;
      else return fail(describe(node) + " fuses unsupported operation " + ops[i]);
    }
    const TfjsAttr* n = tfjsAttr(node, "num_args");
    // Without num_args the count is taken from the bias. The node must then have the input, the
    // filter and, with a bias, one more.
    const int64_t args = n ? n->i : (hasBias ? 1 : 0);
    if (args != (hasBias ? 1 : 0)) return fail(describe(node) + " has " + std::to_string(args) + " fused arguments");
    return needInputCount(node, hasBias ? 3 : 2);
  }

  bool convertConv(const TfjsNode& node, bool depthwise, bool fused);
  bool convertBinary(const TfjsNode& node, const TfjsElementwiseOp& e);
  bool convertUnary(const TfjsNode& node, NnOpKind kind);
  bool convertConst(const TfjsNode& node);
  bool convertPlaceholder(const TfjsNode& node);
  bool convertIdentity(const TfjsNode& node);
  bool convertSlice(const TfjsNode& node);
  bool convertMean(const TfjsNode& node);
  bool convertResizeBilinear(const TfjsNode& node);
  bool convertConcat(const TfjsNode& node);
  bool convertReshape(const TfjsNode& node);
  bool convertPool(const TfjsNode& node);
  bool convertPad(const TfjsNode& node);
  bool convertNode(const TfjsNode& node);
  // Adds an operator whose output, named `name`, gets the shape the
  // operator table's rule gives (`declared`: the output size of the kinds
  // that take it from their output tensor). -1 after failing.
  int addOp(const TfjsNode& node, const std::string& name, NnOpKind kind, std::vector<int> inputs, NnOpAttributes a,
            Shape declared = {}) {
    // The output tensor is added first because the operator names it by index and the shape rule
    // reads both from the graph. The shape found then replaces the declared one. After a failure
    // the operator and its tensor stay in the graph, which is no longer used once an error is set.
    const int out = addTensor(name, std::move(declared));
    graph.ops.push_back({kind, std::move(inputs), {out}, std::move(a)});
    std::string problem;
    const std::optional<Shape> shape = nnOutputShape(graph, graph.ops.back(), problem);
    if (!shape) {
      fail(describe(node) + ": " + problem);
      return -1;
    }
    graph.tensors[static_cast<size_t>(out)].shape = *shape;
    return out;
  }
  // An operator computing the node's value; false after failing.
  bool emit(const TfjsNode& node, NnOpKind kind, std::vector<int> inputs, NnOpAttributes a = {}, Shape declared = {}) {
    // Storing the value under the node's name is what lets later nodes read it.
    const int out = addOp(node, node.name, kind, std::move(inputs), std::move(a), std::move(declared));
    if (out < 0) return false;
    values[node.name] = {out, false, {}, {}};
    return true;
  }
};

// Checks the operands against each other, reads the window attributes, reorders the filter and
// emits one operator with operands input, filter and bias. Filter and bias must be constants.
bool Converter::convertConv(const TfjsNode& node, bool depthwise, bool fused) {
  bool hasBias = false;
  NnActivation activation = NnActivation::none;
  if (fused) {
    if (!fusedOps(node, hasBias, activation)) return false;
  } else if (!needInputCount(node, 2)) {
    return false;
  }
  if (!needNhwc(node)) return false;
  int x = activationInput(node, 0);
  const int w = floatConstantInput(node, 1);
  // -1 marks an absent bias and is passed on as the third operand.
  const int b = hasBias ? floatConstantInput(node, 2) : -1;
  if (x < 0 || w < 0 || (hasBias && b < 0)) return false;
  const Shape in = tensor(x).shape;      // copies: adding tensors below moves them
  const Shape filter = tensor(w).shape;  // [KH, KW, I, O], depthwise [KH, KW, C, M]
  if (in.size() != 4 || filter.size() != 4 || filter[2] != in[3])
    return fail(describe(node) + ": filter " + nnShapeText(filter) + " does not fit input " + nnShapeText(in));
  // A depthwise filter [3, 3, 8, 2] makes 2 results for each of 8 channels, so 16 channels; a bias
  // needs one value for each.
  const int outChannels = depthwise ? filter[2] * filter[3] : filter[3];
  if (hasBias && tensor(b).shape != Shape{outChannels})
    return fail(describe(node) + ": bias " + nnShapeText(tensor(b).shape) + " should be [" +
                std::to_string(outChannels) + "]");

  NnOpAttributes a;
  a.activation = activation;
  // padding may put a padded tensor in x. The filter check above still holds, since explicit
  // padding leaves the channel count alone.
  if (!windowPair(node, "strides", a.strideH, a.strideW) || !windowPair(node, "dilations", a.dilationH, a.dilationW) ||
      !padding(node, x, a.padding))
    return false;

  // Filters into the engine's layouts: [O, KH, KW, I], depthwise [1, KH, KW, C * M]
  // (TensorFlow's HWCM order is already channel-major within each tap).
  const std::vector<float>& src = tensor(w).data;
  std::vector<float> reordered;
  Shape reorderedShape;
  if (depthwise) {
    // The values keep their order and only the shape changes. They go to a new tensor because
    // another node may read the same constant.
    reordered = src;
    reorderedShape = {1, filter[0], filter[1], outChannels};
  } else {
    const int kh = filter[0], kw = filter[1], ci = filter[2], co = filter[3];
    // The source varies o fastest, the target i. With a 1 x 1 window, 2 inputs and 3 outputs, the
    // value for i = 1, o = 0 moves from index 3 to index 1.
    reordered.resize(src.size());
    for (int y = 0; y < kh; ++y)
      for (int xx = 0; xx < kw; ++xx)
        for (int i = 0; i < ci; ++i)
          for (int o = 0; o < co; ++o)
            reordered[static_cast<size_t>(((o * kh + y) * kw + xx) * ci + i)] =
                src[static_cast<size_t>(((y * kw + xx) * ci + i) * co + o)];
    reorderedShape = {co, kh, kw, ci};
  }
  const int filterTensor = addTensor(tensor(w).name + "/reordered", reorderedShape, std::move(reordered));
  return emit(node, depthwise ? NnOpKind::depthwiseConv2d : NnOpKind::conv2d, {x, filterTensor, b}, a);
}

// A subtraction of a constant becomes the addition of its negation.
bool Converter::convertBinary(const TfjsNode& node, const TfjsElementwiseOp& e) {
  // Three cases follow: two constants are folded, a subtraction whose second operand is computed
  // stays a subtraction, and the rest become an operator with the computed operand first.
  const bool negateConstant = e.kind == NnOpKind::subtract;
  const NnOpKind kind = negateConstant ? NnOpKind::add : e.kind;
  if (!needInputCount(node, 2)) return false;
  int p = floatInput(node, 0);
  int q = floatInput(node, 1);
  if (p < 0 || q < 0) return false;
  const bool pc = isConstant(p), qc = isConstant(q);
  const auto shape = nnBroadcastShape(tensor(p).shape, tensor(q).shape);
  if (!shape)
    return fail(describe(node) + ": shapes " + nnShapeText(tensor(p).shape) + " and " + nnShapeText(tensor(q).shape) +
                " do not broadcast");
  // The folding uses the operands in the node's order, before the negation or the swap below can
  // touch them.
  if (pc && qc) {
    // Folded now; only a constant of one value against another constant is needed here.
    const std::vector<float>& a = tensor(p).data;
    const std::vector<float>& b = tensor(q).data;
    if (a.size() != b.size() && a.size() != 1 && b.size() != 1)
      return fail(describe(node) + ": cannot fold constants of shapes " + nnShapeText(tensor(p).shape) + " and " +
                  nnShapeText(tensor(q).shape));
    std::vector<float> out(std::max(a.size(), b.size()));
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<float>(*e.binary(a[a.size() == 1 ? 0 : i], b[b.size() == 1 ? 0 : i], false));
    values[node.name] = {addTensor(node.name, *shape, std::move(out)), false, {}, {}};
    return true;
  }
  if (negateConstant && !qc) return emit(node, NnOpKind::subtract, {p, q});  // c - x, x - y: operands in order
  if (negateConstant) {
    // x - c becomes x + (-c).
    std::vector<float> negated = tensor(q).data;
    for (float& v : negated) v = -v;
    // A tensor of its own rather than a change in place, since other nodes may read the same
    // constant. For x - 3 the new tensor holds -3.
    q = addTensor(tensor(q).name + "/negated", tensor(q).shape, std::move(negated));
  }
  // A subtraction cannot get here with its constant first: c - x was emitted above with its
  // operands in order.
  if (pc) std::swap(p, q);  // the engine takes the computed operand first
  return emit(node, kind, {p, q});
}

// The node carries no data here; its values come from the weight of the same name. Integers stay
// outside the graph, and floats are copied into a constant tensor.
bool Converter::convertConst(const TfjsNode& node) {
  auto it = model.weights.find(node.name);
  if (it == model.weights.end()) return fail("constant '" + node.name + "' is not in the weights manifest");
  const TfjsWeight& w = it->second;
  Value v;
  // An empty weight has neither ints nor floats to tell its type, so it is taken as an empty
  // integer list, such as a list of no axes.
  if (!w.ints.empty() || (w.floats.empty() && nnElementCount(w.shape) == 0)) {
    v.isInts = true;
    v.ints = w.ints;
    v.intShape = w.shape;
  } else {
    for (int d : w.shape)
      if (d < 1) return fail("constant '" + node.name + "' has shape " + nnShapeText(w.shape));
    // A scalar broadcasts like [1]; the engine wants at least one dimension.
    v.tensor = addTensor(node.name, w.shape.empty() ? Shape{1} : w.shape, w.floats);
  }
  values[node.name] = std::move(v);
  return true;
}

// Makes a graph input, which needs a full shape because every later shape is computed from it. A
// scalar or a shape of unknown rank has no dimensions listed and is refused.
bool Converter::convertPlaceholder(const TfjsNode& node) {
  const TfjsAttr* dtype = tfjsAttr(node, "dtype");
  if (dtype && !dtype->type.empty() && dtype->type != "DT_FLOAT")
    return fail("input '" + node.name + "' is " + dtype->type + "; only DT_FLOAT inputs are supported");
  const TfjsAttr* shapeAttr = tfjsAttr(node, "shape");
  if (!shapeAttr || shapeAttr->ints.empty()) return fail("input '" + node.name + "' has no fixed shape");
  Shape shape;
  for (size_t d = 0; d < shapeAttr->ints.size(); ++d) {
    int64_t size = shapeAttr->ints[d];
    // [-1, 192, 192, 3] becomes [1, 192, 192, 3]; a -1 anywhere else fails the next test.
    if (size == -1 && d == 0) size = 1;  // batch of one
    if (size < 1 || size > static_cast<int64_t>(kNnMaxTensorElements))
      return fail("input '" + node.name + "' has no fixed shape");
    shape.push_back(static_cast<int>(size));
  }
  const int t = addTensor(node.name, shape);
  // Inputs are listed in the order in which the walk from the outputs reaches them, which can
  // differ from their order in the file.
  graph.inputs.push_back(t);
  values[node.name] = {t, false, {}, {}};
  return true;
}

// Adds no operator: the node's name becomes a second name for the same value, and integer
// constants pass through too.
bool Converter::convertIdentity(const TfjsNode& node) {
  if (!needInputCount(node, 1)) return false;
  const Value* v = operand(node, 0);
  if (!v) return false;
  // Creating the new entry does not move the one v points to.
  values[node.name] = *v;
  return true;
}

// begin and size are integer constants; a size of -1 takes the rest.
bool Converter::convertSlice(const TfjsNode& node) {
  const std::string where = describe(node);
  if (!needInputCount(node, 3)) return false;
  const int x = activationInput(node, 0);
  const auto begin = intInput(node, 1);
  const auto size = intInput(node, 2);
  if (x < 0 || !begin || !size) return false;
  const Shape in = tensor(x).shape;
  if (begin->size() != in.size() || size->size() != in.size())
    return fail(where + ": begin or size does not match the input's rank");
  NnOpAttributes a;
  Shape shape;
  for (size_t d = 0; d < in.size(); ++d) {
    const int b = (*begin)[d];
    // With a dimension of 10 and a begin of 4, a size of -1 takes 6.
    const int n = (*size)[d] == -1 ? in[d] - b : (*size)[d];
    // n is compared with in[d] - b, not b + n with in[d], so a huge size cannot overflow. A begin
    // at the very end leaves nothing to take and fails.
    if (b < 0 || b > in[d] || n < 1 || n > in[d] - b) return fail(where + " takes a window outside its input");
    a.begin.push_back(b);
    shape.push_back(n);
  }
  // A slice of the whole input is the input itself, so no operator is added.
  if (shape == in) {
    values[node.name] = {x, false, {}, {}};
    return true;
  }
  // The operator gets only the begin; its extent comes from the declared output shape.
  return emit(node, NnOpKind::slice, {x}, a, shape);
}

bool Converter::convertMean(const TfjsNode& node) {
  if (!needInputCount(node, 2)) return false;
  const int x = activationInput(node, 0);
  const auto axes = intInput(node, 1);
  if (x < 0 || !axes) return false;
  // A reference is enough here, as its last use comes before emit adds a tensor.
  const Shape& in = tensor(x).shape;
  NnOpAttributes a;
  const TfjsAttr* keep = tfjsAttr(node, "keep_dims");
  a.keepDims = keep && keep->b;
  // Negative axes count from the end: with rank 4, -1 becomes 3.
  for (int32_t axis : *axes) a.axes.push_back(axis < 0 ? axis + static_cast<int>(in.size()) : axis);
  return emit(node, NnOpKind::mean, {x}, a);
}

bool Converter::convertResizeBilinear(const TfjsNode& node) {
  const std::string where = describe(node);
  if (!needInputCount(node, 2)) return false;
  const int x = activationInput(node, 0);
  const auto size = intInput(node, 1);
  if (x < 0 || !size) return false;
  const Shape& in = tensor(x).shape;
  // The size is [height, width], each from 1 to 16384 (4 * 4096).
  if (in.size() != 4 || size->size() != 2 || (*size)[0] < 1 || (*size)[1] < 1 || (*size)[0] > kMaxWindowAttr * 4 ||
      (*size)[1] > kMaxWindowAttr * 4)
    return fail(where + " has a bad size or input");
  NnOpAttributes a;
  const TfjsAttr* corners = tfjsAttr(node, "align_corners");
  const TfjsAttr* half = tfjsAttr(node, "half_pixel_centers");
  // A missing flag counts as false.
  a.alignCorners = corners && corners->b;
  a.halfPixelCenters = half && half->b;
  // Batch and channels are kept; only height and width change.
  return emit(node, NnOpKind::resizeBilinear, {x}, a, {in[0], (*size)[0], (*size)[1], in[3]});
}

bool Converter::convertConcat(const TfjsNode& node) {
  const std::string where = describe(node);
  // At least one part and the axis, so parts[0] below exists.
  if (node.inputs.size() < 2) return fail(where + " has too few inputs");
  // The axis is the last input, after the tensors to join.
  const auto axisValue = intInput(node, node.inputs.size() - 1);
  if (!axisValue) return false;
  if (axisValue->size() != 1) return fail(where + " has a bad axis");
  std::vector<int> parts;
  for (size_t i = 0; i + 1 < node.inputs.size(); ++i) {
    const int t = activationInput(node, i);
    if (t < 0) return false;
    parts.push_back(t);
  }
  const int rank = static_cast<int>(tensor(parts[0]).shape.size());
  // With rank 4, an axis of -1 becomes 3, the channels.
  const int axis = (*axisValue)[0] < 0 ? (*axisValue)[0] + rank : (*axisValue)[0];
  if (axis < 0 || axis >= rank) return fail(where + " has a bad axis");
  NnOpAttributes a;
  a.axis = axis;
  // One part alone is already the result, so the node's name is bound to it.
  if (parts.size() == 1) {
    values[node.name] = {parts[0], false, {}, {}};
    return true;
  }
  return emit(node, NnOpKind::concatenation, parts, a);
}

bool Converter::convertReshape(const TfjsNode& node) {
  const std::string where = describe(node);
  if (!needInputCount(node, 2)) return false;
  const int x = activationInput(node, 0);
  const auto given = intInput(node, 1);
  if (x < 0 || !given) return false;
  const size_t total = nnElementCount(tensor(x).shape);
  Shape shape;
  // Product of the sizes given so far. It starts at 1 and each factor is at least 1, so the
  // division below never has a zero divisor.
  size_t known = 1;
  int unknown = -1;
  for (size_t d = 0; d < given->size(); ++d) {
    const int32_t size = (*given)[d];
    // The first -1 is remembered and its place filled in later. A second -1, a 0 or another
    // negative size falls to the next test and fails. That test also multiplies known, and checks
    // the limit after each factor so that the product cannot run away.
    if (size == -1 && unknown < 0) unknown = static_cast<int>(d);
    else if (size < 1 || (known *= static_cast<size_t>(size)) > kNnMaxTensorElements)
      return fail(where + " has a bad shape");
    shape.push_back(size);
  }
  if (unknown >= 0) {
    // With 24 elements and [2, -1, 4], known is 8 and the open size 3. With 25 elements nothing
    // whole would fit.
    if (total % known != 0) return fail(where + " has a bad shape");
    shape[static_cast<size_t>(unknown)] = static_cast<int>(total / known);
  }
  return emit(node, NnOpKind::reshape, {x}, {}, shape);
}

// Serves both MaxPool and AvgPool; the node's operator name picks the kind at the end.
bool Converter::convertPool(const TfjsNode& node) {
  const std::string where = describe(node);
  const std::string& op = node.op;
  if (!needInputCount(node, 1) || !needNhwc(node)) return false;
  int x = activationInput(node, 0);
  if (x < 0) return false;
  NnOpAttributes a;
  if (!windowPair(node, "ksize", a.filterH, a.filterW) || !windowPair(node, "strides", a.strideH, a.strideW))
    return false;
  const TfjsAttr* p = tfjsAttr(node, "padding");
  // Explicit padding is refused instead of going through padding(): the zeros that adds would take
  // part in the maximum or the average.
  if (!p || (p->s != "SAME" && p->s != "VALID")) return fail(where + " has unsupported padding");
  a.padding = p->s == "SAME" ? NnPadding::same : NnPadding::valid;
  return emit(node, op == "MaxPool" ? NnOpKind::maxPool2d : NnOpKind::averagePool2d, {x}, a);
}

bool Converter::convertPad(const TfjsNode& node) {
  const std::string where = describe(node);
  if (!needInputCount(node, 2)) return false;
  const int x = activationInput(node, 0);
  const auto amounts = intInput(node, 1);
  if (x < 0 || !amounts) return false;
  const Shape& in = tensor(x).shape;
  // The paddings are a [rank, 2] tensor read as a flat list, so dimension d has its amounts at 2 *
  // d and 2 * d + 1. For rank 4, [0, 0, 0, 1, 0, 1, 0, 0] adds one row below and one column on the
  // right.
  if (amounts->size() != 2 * in.size()) return fail(where + ": paddings do not match the input's rank");
  NnOpAttributes a;
  for (size_t d = 0; d < in.size(); ++d) {
    const int32_t before = (*amounts)[2 * d], after = (*amounts)[2 * d + 1];
    if (before < 0 || after < 0 || before > kMaxWindowAttr || after > kMaxWindowAttr)
      return fail(where + " has bad paddings");
    a.padBefore.push_back(before);
    a.padAfter.push_back(after);
  }
  return emit(node, NnOpKind::pad, {x}, a);
}

// The operand must be computed: a constant one fails in activationInput.
bool Converter::convertUnary(const TfjsNode& node, NnOpKind kind) {
  if (!needInputCount(node, 1)) return false;
  const int x = activationInput(node, 0);
  if (x < 0) return false;
  return emit(node, kind, {x});
}

// The operators converted by name; convolutions and element-wise operators
// come from the tables they share with the folder (tfjs_ops.h).
struct ConvertRule {
  std::string_view op;
  bool (Converter::*convert)(const TfjsNode& node);
};

// convertNode asks the convolution and element-wise tables first, so an entry here under one of
// their names would not be reached.
constexpr ConvertRule kConverts[] = {
    {"Const", &Converter::convertConst},       {"Placeholder", &Converter::convertPlaceholder},
    {"Identity", &Converter::convertIdentity}, {"Slice", &Converter::convertSlice},
    {"Mean", &Converter::convertMean},         {"ResizeBilinear", &Converter::convertResizeBilinear},
    {"ConcatV2", &Converter::convertConcat},   {"Reshape", &Converter::convertReshape},
    {"MaxPool", &Converter::convertPool},      {"AvgPool", &Converter::convertPool},
    {"Pad", &Converter::convertPad},
};

bool Converter::convertNode(const TfjsNode& node) {
  const std::string& op = node.op;
  // These three may carry integers: Const for shapes and axes, and Identity for passing them on,
  // while Placeholder checks its own dtype. Elsewhere a type other than DT_FLOAT is refused, and a
  // missing T is let through.
  if (op != "Const" && op != "Placeholder" && op != "Identity") {
    const TfjsAttr* t = tfjsAttr(node, "T");
    if (t && !t->type.empty() && t->type != "DT_FLOAT")
      return fail(describe(node) + " works on " + t->type + "; only DT_FLOAT is supported");
  }
  if (const auto conv = tfjsConvolution(op)) return convertConv(node, conv->depthwise, conv->fused);
  if (const TfjsElementwiseOp* e = tfjsElementwiseOp(op); e && e->converts)
    return e->arity == 2 ? convertBinary(node, *e) : convertUnary(node, e->kind);
  for (const ConvertRule& rule : kConverts)
    if (rule.op == op) return (this->*rule.convert)(node);
  return fail("unsupported operator " + op + " (node '" + node.name + "')");
}

}  // namespace

// Either the whole model or an error with an empty model comes back. Only form and sizes are
// checked here; whether the operators are supported shows in conversion.
TfjsModelResult parseTfjsModel(std::string_view json, std::span<const uint8_t> weights) {
  TfjsModelResult result;
  try {
    // With exceptions switched off, a syntax error gives a discarded value, tested next.
    const Json root = Json::parse(json.begin(), json.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
      result.error = "TensorFlow.js model: the JSON does not parse";
      return result;
    }
    // The format may be missing, but if it is given it must match.
    if (auto format = root.find("format"); format != root.end() && *format != "graph-model") {
      result.error = "TensorFlow.js model: format is not graph-model";
      return result;
    }
    const auto topology = root.find("modelTopology");
    const auto manifest = root.find("weightsManifest");
    if (topology == root.end() || !topology->is_object() || manifest == root.end()) {
      result.error = "TensorFlow.js model: modelTopology or weightsManifest is missing";
      return result;
    }
    if (!parseNodes(*topology, result.model, result.error) ||
        !parseWeights(*manifest, weights, result.model, result.error)) {
      // Clears the nodes and weights read before the failure.
      result.model = {};
    }
  } catch (const std::exception& e) {
    result.model = {};
    result.error = std::string("TensorFlow.js model: ") + e.what();
  }
  return result;
}

namespace {

// Orders the needed nodes, converts them, names the outputs and then runs the graph passes. Nodes
// that no output depends on are never converted, so an unsupported operator among them does no
// harm.
NnGraphResult convertGraph(const TfjsModel& model, const std::vector<std::string>& outputs,
                           const TfjsConvertOptions& options) {
  NnGraphResult result;
  Converter c{model, {}, {}, {}, {}};
  for (size_t i = 0; i < model.nodes.size(); ++i) {
    // Names must be unique because nodes refer to each other by name and values is keyed by it.
    if (!c.nodeIndex.emplace(model.nodes[i].name, i).second) {
      result.error = "TensorFlow.js model: two nodes are named '" + model.nodes[i].name + "'";
      return result;
    }
  }
  if (outputs.empty()) {
    result.error = "no outputs requested";
    return result;
  }

  // Post-order walk from the outputs: every node after the nodes it reads.
  // Iterative, so a long chain in a hostile file cannot exhaust the stack.
  std::vector<int> state(model.nodes.size(), 0);  // 0 new, 1 on the path, 2 done
  std::vector<size_t> order;
  for (const std::string& name : outputs) {
    // Outputs are looked up as plain node names, without the ":0" that node inputs may have.
    auto start = c.nodeIndex.find(name);
    if (start == c.nodeIndex.end()) {
      result.error = "no node named '" + name + "' in the model";
      return result;
    }
    std::vector<std::pair<size_t, size_t>> stack;  // node, next input to visit
    if (state[start->second] == 0) stack.push_back({start->second, 0});
    // Marks a new node as on the path and leaves a finished one, reached from an earlier output,
    // at 2.
    state[start->second] = std::max(state[start->second], 1);
    while (!stack.empty()) {
      // n and next refer into the stack, so they must not be used after the push_back or pop_back
      // below; next is advanced before the push.
      auto& [n, next] = stack.back();
      const TfjsNode& node = model.nodes[n];
      // All inputs are done, so the node can follow them. If relu reads conv, and conv reads x and
      // w, the order is x, w, conv, relu.
      if (next == node.inputs.size()) {
        state[n] = 2;
        order.push_back(n);
        stack.pop_back();
        continue;
      }
      const auto source = c.sourceNode(node.inputs[next++], node.name);
      if (!source) {
        result.error = c.error;
        return result;
      }
      auto it = c.nodeIndex.find(*source);
      if (it == c.nodeIndex.end()) {
        result.error = "node '" + node.name + "' reads '" + *source + "', which is not in the model";
        return result;
      }
      // An input still on the path waits for this very node; a node that reads itself is caught
      // here too.
      if (state[it->second] == 1) {
        result.error = "the graph has a cycle through node '" + *source + "'";
        return result;
      }
      if (state[it->second] == 0) {
        state[it->second] = 1;
        stack.push_back({it->second, 0});
      }
    }
  }

  // Stops at the first failure, since later nodes may need the value that was not made.
  for (size_t n : order)
    if (!c.convertNode(model.nodes[n])) break;
  if (c.error.empty()) {
    for (const std::string& name : outputs) {
      const Value& v = c.values[name];
      // An output has to be the result of an operator. Integer values are tested first, as they
      // have no tensor to look up.
      if (v.isInts || c.isConstant(v.tensor) ||
          std::find(c.graph.inputs.begin(), c.graph.inputs.end(), v.tensor) != c.graph.inputs.end()) {
        c.fail("output '" + name + "' is not computed by the graph");
        break;
      }
      // Two names can lead to one tensor through Identity or a slice of everything, but a tensor
      // has room for one name only.
      if (std::find(c.graph.outputs.begin(), c.graph.outputs.end(), v.tensor) != c.graph.outputs.end()) {
        c.fail("output '" + name + "' is the same tensor as another output");
        break;
      }
      c.graph.outputs.push_back(v.tensor);
      // The tensor takes the requested name, which can differ from its own when the output is an
      // Identity, so that it can be found by that name in the loaded model.
      c.graph.tensors[static_cast<size_t>(v.tensor)].name = name;
    }
  }
  if (!c.error.empty()) {
    result.error = c.error;
    return result;
  }
  // The passes rewrite the graph in place once its outputs are listed. The check comes after
  // compaction, so it judges the very graph that is returned.
  fuseNnActivations(c.graph);
  fuseNnHardSwish(c.graph);
  if (options.distributeConcatenations) distributeNnConcatenations(c.graph);
  result.graph = compactGraph(std::move(c.graph));
  result.error = checkNnGraph(result.graph);
  // A graph that fails the check is not handed out along with its error.
  if (!result.error.empty()) result.graph = {};
  return result;
}

}  // namespace

// Can be called again on the same parsed model, for instance for other outputs, since the model is
// only read.
NnGraphResult convertTfjsGraph(const TfjsModel& model, const std::vector<std::string>& outputs,
                               const TfjsConvertOptions& options) {
  try {
    return convertGraph(model, outputs, options);
  } catch (const std::exception& e) {  // allocation failures
    NnGraphResult result;
    result.error = std::string("TensorFlow.js model: ") + e.what();
    return result;
  }
}

// The parsed model ends with this call; the graph keeps its own copies of the weights.
NnGraphResult readTfjsGraph(std::string_view json, std::span<const uint8_t> weights,
                            const std::vector<std::string>& outputs, const TfjsConvertOptions& options) {
  TfjsModelResult parsed = parseTfjsModel(json, weights);
  if (!parsed.error.empty()) {
    NnGraphResult result;
    result.error = parsed.error;
    return result;
  }
  return convertTfjsGraph(parsed.model, outputs, options);
}

}  // namespace zentro
