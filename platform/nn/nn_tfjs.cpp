#include "platform/nn/nn_tfjs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

namespace zentro {
namespace {

using Json = nlohmann::json;

// ---- Parsing -------------------------------------------------------------------

// Standard base64 with optional '=' padding; nullopt on any other character.
std::optional<std::string> decodeBase64(std::string_view text) {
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
    bits = (bits << 6) | uint32_t(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(char((bits >> count) & 0xff));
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
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      value = value * 10 + (s[i] - '0');
    }
    return s[0] == '-' ? -value : value;
  }
  return std::nullopt;
}

bool parseAttr(const Json& v, TfjsAttr& a, std::string& error) {
  if (!v.is_object()) {
    error = "is not an object";
    return false;
  }
  auto text = [&](const Json& s, std::string& out) {
    std::optional<std::string> decoded;
    if (s.is_string()) decoded = decodeBase64(s.get_ref<const std::string&>());
    if (!decoded) error = "holds a string that is not base64";
    else out = *decoded;
    return bool(decoded);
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
        const auto size = d.is_object() && d.contains("size") ? jsonInt(d["size"]) : std::optional<int64_t>(-1);
        if (!size) {
          error = "has a bad shape";
          return false;
        }
        a.ints.push_back(*size);
      }
    }
  }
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

// IEEE half to single precision, exactly (subnormals normalized, infinities
// and NaNs kept).
float halfToFloat(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exponent = (h >> 10) & 0x1f;
  uint32_t mantissa = h & 0x3ff;
  uint32_t bits;
  if (exponent == 31) {
    bits = sign | 0x7f800000 | mantissa << 13;
  } else if (exponent != 0) {
    bits = sign | (exponent + 112) << 23 | mantissa << 13;
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    exponent = 113;
    while (!(mantissa & 0x400)) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | exponent << 23 | (mantissa & 0x3ff) << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

bool parseNodes(const Json& topology, TfjsModel& model, std::string& error) {
  const auto nodes = topology.find("node");
  if (nodes == topology.end() || !nodes->is_array()) {
    error = "TensorFlow.js model: modelTopology has no node list";
    return false;
  }
  for (const Json& n : *nodes) {
    TfjsNode node;
    if (!n.is_object() || !n.contains("name") || !n["name"].is_string() || !n.contains("op") ||
        !n["op"].is_string()) {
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
      size_t count = 1;
      if (!w.contains("shape") || !w["shape"].is_array()) {
        error = where + " has no shape";
        return false;
      }
      for (const Json& d : w["shape"]) {
        const auto size = jsonInt(d);
        if (!size || *size < 0 || *size > int64_t(kNnMaxTensorElements) ||
            (*size > 0 && count > kNnMaxTensorElements / size_t(*size))) {
          error = where + " has a bad or too large shape";
          return false;
        }
        count *= size_t(*size);
        weight.shape.push_back(int(*size));
      }
      const std::string dtype = w.contains("dtype") && w["dtype"].is_string() ? w["dtype"].get<std::string>() : "";
      size_t width = 4;
      bool half = false;
      bool bytes8 = false;  // uint8 with min and scale
      double qmin = 0, qscale = 0;
      if (auto q = w.find("quantization"); q != w.end() && !q->is_null()) {
        const std::string qtype =
            q->is_object() && q->contains("dtype") && (*q)["dtype"].is_string() ? (*q)["dtype"].get<std::string>() : "";
        if (qtype != "float16" && qtype != "uint8") {
          error = where + " is quantized to " + (qtype.empty() ? std::string("an unknown type") : qtype) +
                  "; only float16 and uint8 storage of floats are supported";
          return false;
        }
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
      if (offset > bytes.size() || size > bytes.size() - offset) {
        error = where + " needs bytes " + std::to_string(offset) + ".." + std::to_string(offset + size) +
                ", the weights hold " + std::to_string(bytes.size());
        return false;
      }
      const uint8_t* p = bytes.data() + offset;
      if (dtype == "int32") {
        weight.ints.resize(count);
        std::memcpy(weight.ints.data(), p, size);
      } else if (dtype == "bool") {
        // Kept as integers 0 / 1 (any nonzero byte is true).
        weight.ints.resize(count);
        for (size_t k = 0; k < count; ++k) weight.ints[k] = p[k] != 0;
      } else if (bytes8) {
        weight.floats.resize(count);
        for (size_t k = 0; k < count; ++k) weight.floats[k] = float(qmin + qscale * double(p[k]));
      } else if (half) {
        weight.floats.resize(count);
        for (size_t k = 0; k < count; ++k) {
          uint16_t h;
          std::memcpy(&h, p + 2 * k, 2);
          weight.floats[k] = halfToFloat(h);
        }
      } else {
        weight.floats.resize(count);
        std::memcpy(weight.floats.data(), p, size);
      }
      offset += size;
      if (!model.weights.emplace(name, std::move(weight)).second) {
        error = where + " is listed twice";
        return false;
      }
    }
  }
  if (offset != bytes.size()) {
    error = "TensorFlow.js model: the manifest describes " + std::to_string(offset) + " bytes of weights, there are " +
            std::to_string(bytes.size());
    return false;
  }
  return true;
}

// ---- Conversion ----------------------------------------------------------------

using Shape = std::vector<int>;

std::string shapeText(const Shape& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
  return text + "]";
}

// Output size of a window over `size` cells as TensorFlow computes it; 0 when
// the window does not fit.
int windowOutput(int size, int window, int stride, int dilation, NnPadding padding) {
  if (padding == NnPadding::same) return (size + stride - 1) / stride;
  const long effective = long(window - 1) * dilation + 1;
  return effective > size ? 0 : int((size - effective) / stride + 1);
}

// What a node computes: a float tensor of the graph (activation or constant),
// or an integer constant kept for the operators that take parameters.
struct Value {
  int tensor = -1;
  bool isInts = false;
  std::vector<int32_t> ints;
  Shape intShape;
};

// Windows, strides, paddings and sizes beyond this (or 4x it for resize
// sizes) are refused: real networks stay far below, and every size computed
// from them stays far from overflow.
constexpr int kMaxWindowAttr = 4096;

struct Converter {
  const TfjsModel& model;
  std::map<std::string, size_t> nodeIndex;
  std::map<std::string, Value> values;
  NnGraph graph;
  std::string error;

  bool fail(const std::string& message) {
    if (error.empty()) error = message;
    return false;
  }

  int addTensor(const std::string& name, Shape shape, std::vector<float> data = {}) {
    graph.tensors.push_back({name, std::move(shape), std::move(data)});
    return int(graph.tensors.size() - 1);
  }
  const NnTensor& tensor(int t) const { return graph.tensors[size_t(t)]; }
  bool isConstant(int t) const { return !graph.tensors[size_t(t)].data.empty(); }

  // "name" or "name:0" -> name; other outputs of multi-output nodes are not used.
  std::optional<std::string> sourceNode(const std::string& ref, const std::string& user) {
    const size_t colon = ref.rfind(':');
    if (colon != std::string::npos && colon + 1 < ref.size() &&
        std::all_of(ref.begin() + long(colon) + 1, ref.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (ref.substr(colon + 1) != "0") {
        fail("node '" + user + "' reads output " + ref.substr(colon + 1) + " of '" + ref.substr(0, colon) +
             "'; only first outputs are supported");
        return std::nullopt;
      }
      return ref.substr(0, colon);
    }
    return ref;
  }

  const Value* operand(const TfjsNode& node, size_t i) {
    if (i >= node.inputs.size()) {
      fail("node '" + node.name + "' (" + node.op + ") has too few inputs");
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
    if (v->isInts || isConstant(v->tensor)) {
      fail("node '" + node.name + "' (" + node.op + "): input " + std::to_string(i) + " must be computed, not a constant");
      return -1;
    }
    return v->tensor;
  }

  int floatInput(const TfjsNode& node, size_t i) {
    const Value* v = operand(node, i);
    if (!v) return -1;
    if (v->isInts) {
      fail("node '" + node.name + "' (" + node.op + "): input " + std::to_string(i) + " is an integer tensor");
      return -1;
    }
    return v->tensor;
  }

  int floatConstantInput(const TfjsNode& node, size_t i) {
    const int t = floatInput(node, i);
    if (t >= 0 && !isConstant(t)) {
      fail("node '" + node.name + "' (" + node.op + "): input " + std::to_string(i) + " must be a constant");
      return -1;
    }
    return t;
  }

  std::optional<std::vector<int32_t>> intInput(const TfjsNode& node, size_t i) {
    const Value* v = operand(node, i);
    if (!v) return std::nullopt;
    if (!v->isInts) {
      fail("node '" + node.name + "' (" + node.op + "): input " + std::to_string(i) + " must be an integer constant");
      return std::nullopt;
    }
    return v->ints;
  }

  const TfjsAttr* attr(const TfjsNode& node, const char* key) const {
    auto it = node.attrs.find(key);
    return it == node.attrs.end() ? nullptr : &it->second;
  }

  bool needInputCount(const TfjsNode& node, size_t count) {
    if (node.inputs.size() != count)
      return fail("node '" + node.name + "' (" + node.op + ") has " + std::to_string(node.inputs.size()) +
                  " inputs, expected " + std::to_string(count));
    return true;
  }

  // data_format must be NHWC where it is given.
  bool needNhwc(const TfjsNode& node) {
    const TfjsAttr* f = attr(node, "data_format");
    if (f && !f->s.empty() && f->s != "NHWC")
      return fail("node '" + node.name + "' (" + node.op + ") uses data format " + f->s + "; only NHWC is supported");
    return true;
  }

  // A 4-entry NHWC list (strides, dilations, ksize) -> its H and W entries.
  bool windowPair(const TfjsNode& node, const char* key, int& h, int& w) {
    const TfjsAttr* a = attr(node, key);
    if (!a) {
      h = w = 1;
      return true;
    }
    const std::vector<int64_t>& v = a->ints;
    if (v.size() != 4 || v[0] != 1 || v[3] != 1 || v[1] < 1 || v[2] < 1 || v[1] > kMaxWindowAttr ||
        v[2] > kMaxWindowAttr)
      return fail("node '" + node.name + "' (" + node.op + ") has bad " + key);
    h = int(v[1]);
    w = int(v[2]);
    return true;
  }

  // SAME or VALID; EXPLICIT pads the input with zeros first and uses VALID.
  bool padding(const TfjsNode& node, int& x, NnPadding& out) {
    const TfjsAttr* p = attr(node, "padding");
    const std::string mode = p ? p->s : "";
    if (mode == "SAME") out = NnPadding::same;
    else if (mode == "VALID") out = NnPadding::valid;
    else if (mode == "EXPLICIT") {
      out = NnPadding::valid;
      const TfjsAttr* e = attr(node, "explicit_paddings");
      const std::vector<int64_t> v = e ? e->ints : std::vector<int64_t>{};
      if (v.size() != 8 || v[0] || v[1] || v[6] || v[7] ||
          std::any_of(v.begin(), v.end(), [](int64_t a) { return a < 0 || a > kMaxWindowAttr; }))
        return fail("node '" + node.name + "' (" + node.op + ") has bad explicit paddings");
      if (std::all_of(v.begin(), v.end(), [](int64_t a) { return a == 0; })) return true;
      NnOp pad;
      pad.kind = NnOpKind::pad;
      pad.inputs = {x};
      pad.attributes.padBefore = {0, int(v[2]), int(v[4]), 0};
      pad.attributes.padAfter = {0, int(v[3]), int(v[5]), 0};
      Shape shape = tensor(x).shape;
      shape[1] += int(v[2] + v[3]);
      shape[2] += int(v[4] + v[5]);
      x = addTensor(node.name + "/explicit_padding", shape);
      pad.outputs = {x};
      graph.ops.push_back(std::move(pad));
    } else {
      return fail("node '" + node.name + "' (" + node.op + ") has unsupported padding '" + mode + "'");
    }
    return true;
  }

  // fused_ops of _FusedConv2D and FusedDepthwiseConv2dNative: BiasAdd, then
  // optionally Relu or Relu6. Sets whether a bias input follows the filter.
  bool fusedOps(const TfjsNode& node, bool& hasBias, NnActivation& activation) {
    hasBias = false;
    activation = NnActivation::none;
    const TfjsAttr* f = attr(node, "fused_ops");
    const std::vector<std::string> ops = f ? f->strings : std::vector<std::string>{};
    for (size_t i = 0; i < ops.size(); ++i) {
      if (i == 0 && ops[i] == "BiasAdd") hasBias = true;
      else if (i == ops.size() - 1 && (i == 1 || ops.size() == 1) && ops[i] == "Relu") activation = NnActivation::relu;
      else if (i == ops.size() - 1 && (i == 1 || ops.size() == 1) && ops[i] == "Relu6") activation = NnActivation::relu6;
      else return fail("node '" + node.name + "' (" + node.op + ") fuses unsupported operation " + ops[i]);
    }
    const TfjsAttr* n = attr(node, "num_args");
    const int64_t args = n ? n->i : (hasBias ? 1 : 0);
    if (args != (hasBias ? 1 : 0))
      return fail("node '" + node.name + "' (" + node.op + ") has " + std::to_string(args) + " fused arguments");
    return needInputCount(node, hasBias ? 3 : 2);
  }

  bool convertConv(const TfjsNode& node, bool depthwise, bool fused);
  bool convertBinary(const TfjsNode& node, NnOpKind kind, bool negateConstant);
  bool convertNode(const TfjsNode& node);
  int emit(const TfjsNode& node, NnOpKind kind, std::vector<int> inputs, Shape shape, NnOpAttributes a = {}) {
    const int out = addTensor(node.name, std::move(shape));
    graph.ops.push_back({kind, std::move(inputs), {out}, std::move(a)});
    values[node.name] = {out, false, {}, {}};
    return out;
  }
};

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
  const int b = hasBias ? floatConstantInput(node, 2) : -1;
  if (x < 0 || w < 0 || (hasBias && b < 0)) return false;
  const Shape in = tensor(x).shape;       // copies: adding tensors below moves them
  const Shape filter = tensor(w).shape;  // [KH, KW, I, O], depthwise [KH, KW, C, M]
  if (in.size() != 4 || filter.size() != 4 || filter[2] != in[3])
    return fail("node '" + node.name + "' (" + node.op + "): filter " + shapeText(filter) + " does not fit input " +
                shapeText(in));
  const int outChannels = depthwise ? filter[2] * filter[3] : filter[3];
  if (hasBias && tensor(b).shape != Shape{outChannels})
    return fail("node '" + node.name + "' (" + node.op + "): bias " + shapeText(tensor(b).shape) + " should be [" +
                std::to_string(outChannels) + "]");

  NnOpAttributes a;
  a.activation = activation;
  if (!windowPair(node, "strides", a.strideH, a.strideW) || !windowPair(node, "dilations", a.dilationH, a.dilationW) ||
      !padding(node, x, a.padding))
    return false;
  const Shape padded = tensor(x).shape;
  const int oh = windowOutput(padded[1], filter[0], a.strideH, a.dilationH, a.padding);
  const int ow = windowOutput(padded[2], filter[1], a.strideW, a.dilationW, a.padding);
  if (oh < 1 || ow < 1) return fail("node '" + node.name + "' (" + node.op + "): the filter does not fit the input");

  // Filters into the engine's layouts: [O, KH, KW, I], depthwise [1, KH, KW, C * M]
  // (TensorFlow's HWCM order is already channel-major within each tap).
  const std::vector<float>& src = tensor(w).data;
  std::vector<float> reordered;
  Shape reorderedShape;
  if (depthwise) {
    reordered = src;
    reorderedShape = {1, filter[0], filter[1], outChannels};
  } else {
    const int kh = filter[0], kw = filter[1], ci = filter[2], co = filter[3];
    reordered.resize(src.size());
    for (int y = 0; y < kh; ++y)
      for (int xx = 0; xx < kw; ++xx)
        for (int i = 0; i < ci; ++i)
          for (int o = 0; o < co; ++o)
            reordered[size_t(((o * kh + y) * kw + xx) * ci + i)] = src[size_t(((y * kw + xx) * ci + i) * co + o)];
    reorderedShape = {co, kh, kw, ci};
  }
  const int filterTensor = addTensor(tensor(w).name + "/reordered", reorderedShape, std::move(reordered));
  emit(node, depthwise ? NnOpKind::depthwiseConv2d : NnOpKind::conv2d, {x, filterTensor, b},
       {in[0], oh, ow, outChannels}, a);
  return true;
}

// Numpy broadcasting of two shapes; nullopt when they do not broadcast.
std::optional<Shape> broadcastShape(const Shape& p, const Shape& q) {
  Shape out(std::max(p.size(), q.size()), 1);
  for (size_t i = 0; i < out.size(); ++i) {
    const int dp = i < p.size() ? p[p.size() - 1 - i] : 1;
    const int dq = i < q.size() ? q[q.size() - 1 - i] : 1;
    if (dp != dq && dp != 1 && dq != 1) return std::nullopt;
    out[out.size() - 1 - i] = std::max(dp, dq);
  }
  return out;
}

bool Converter::convertBinary(const TfjsNode& node, NnOpKind kind, bool negateConstant) {
  if (!needInputCount(node, 2)) return false;
  int p = floatInput(node, 0);
  int q = floatInput(node, 1);
  if (p < 0 || q < 0) return false;
  const bool pc = isConstant(p), qc = isConstant(q);
  const auto shape = broadcastShape(tensor(p).shape, tensor(q).shape);
  if (!shape)
    return fail("node '" + node.name + "' (" + node.op + "): shapes " + shapeText(tensor(p).shape) + " and " +
                shapeText(tensor(q).shape) + " do not broadcast");
  if (pc && qc) {
    // Folded now; only a constant of one value against another constant is needed here.
    const std::vector<float>& a = tensor(p).data;
    const std::vector<float>& b = tensor(q).data;
    if (a.size() != b.size() && a.size() != 1 && b.size() != 1)
      return fail("node '" + node.name + "' (" + node.op + "): cannot fold constants of shapes " +
                  shapeText(tensor(p).shape) + " and " + shapeText(tensor(q).shape));
    std::vector<float> out(std::max(a.size(), b.size()));
    for (size_t i = 0; i < out.size(); ++i) {
      const float x = a[a.size() == 1 ? 0 : i], y = b[b.size() == 1 ? 0 : i];
      out[i] = kind == NnOpKind::mul        ? x * y
               : kind == NnOpKind::minimum  ? std::min(x, y)
               : kind == NnOpKind::maximum  ? std::max(x, y)
               : negateConstant             ? x - y
                                            : x + y;
    }
    values[node.name] = {addTensor(node.name, *shape, std::move(out)), false, {}, {}};
    return true;
  }
  if (negateConstant && !qc) {
    // c - x and x - y: the engine's subtraction, operands in order.
    emit(node, NnOpKind::subtract, {p, q}, *shape);
    return true;
  }
  if (negateConstant) {
    // x - c becomes x + (-c).
    std::vector<float> negated = tensor(q).data;
    for (float& v : negated) v = -v;
    q = addTensor(tensor(q).name + "/negated", tensor(q).shape, std::move(negated));
  }
  if (pc) std::swap(p, q);  // the engine takes the computed operand first
  emit(node, kind, {p, q}, *shape);
  return true;
}

bool Converter::convertNode(const TfjsNode& node) {
  const std::string& op = node.op;
  const std::string where = "node '" + node.name + "' (" + op + ")";
  if (op != "Const" && op != "Placeholder" && op != "Identity") {
    const TfjsAttr* t = attr(node, "T");
    if (t && !t->type.empty() && t->type != "DT_FLOAT")
      return fail(where + " works on " + t->type + "; only DT_FLOAT is supported");
  }

  if (op == "Const") {
    auto it = model.weights.find(node.name);
    if (it == model.weights.end()) return fail("constant '" + node.name + "' is not in the weights manifest");
    const TfjsWeight& w = it->second;
    Value v;
    if (!w.ints.empty() || (w.floats.empty() && nnElementCount(w.shape) == 0)) {
      v.isInts = true;
      v.ints = w.ints;
      v.intShape = w.shape;
    } else {
      for (int d : w.shape)
        if (d < 1) return fail("constant '" + node.name + "' has shape " + shapeText(w.shape));
      // A scalar broadcasts like [1]; the engine wants at least one dimension.
      v.tensor = addTensor(node.name, w.shape.empty() ? Shape{1} : w.shape, w.floats);
    }
    values[node.name] = std::move(v);
    return true;
  }
  if (op == "Placeholder") {
    const TfjsAttr* dtype = attr(node, "dtype");
    if (dtype && !dtype->type.empty() && dtype->type != "DT_FLOAT")
      return fail("input '" + node.name + "' is " + dtype->type + "; only DT_FLOAT inputs are supported");
    const TfjsAttr* shapeAttr = attr(node, "shape");
    if (!shapeAttr || shapeAttr->ints.empty()) return fail("input '" + node.name + "' has no fixed shape");
    Shape shape;
    for (size_t d = 0; d < shapeAttr->ints.size(); ++d) {
      int64_t size = shapeAttr->ints[d];
      if (size == -1 && d == 0) size = 1;  // batch of one
      if (size < 1 || size > int64_t(kNnMaxTensorElements))
        return fail("input '" + node.name + "' has no fixed shape");
      shape.push_back(int(size));
    }
    const int t = addTensor(node.name, shape);
    graph.inputs.push_back(t);
    values[node.name] = {t, false, {}, {}};
    return true;
  }
  if (op == "Identity") {
    if (!needInputCount(node, 1)) return false;
    const Value* v = operand(node, 0);
    if (!v) return false;
    values[node.name] = *v;
    return true;
  }
  if (op == "Conv2D") return convertConv(node, false, false);
  if (op == "_FusedConv2D") return convertConv(node, false, true);
  if (op == "DepthwiseConv2dNative") return convertConv(node, true, false);
  if (op == "FusedDepthwiseConv2dNative" || op == "_FusedDepthwiseConv2dNative") return convertConv(node, true, true);
  if (op == "Add" || op == "AddV2" || op == "BiasAdd") return convertBinary(node, NnOpKind::add, false);
  if (op == "Sub") return convertBinary(node, NnOpKind::add, true);
  if (op == "Mul") return convertBinary(node, NnOpKind::mul, false);
  if (op == "Minimum") return convertBinary(node, NnOpKind::minimum, false);
  if (op == "Maximum") return convertBinary(node, NnOpKind::maximum, false);
  if (op == "Relu" || op == "Relu6" || op == "Sigmoid" || op == "Tanh") {
    if (!needInputCount(node, 1)) return false;
    const int x = activationInput(node, 0);
    if (x < 0) return false;
    const NnOpKind kind = op == "Relu"      ? NnOpKind::relu
                          : op == "Relu6"   ? NnOpKind::relu6
                          : op == "Sigmoid" ? NnOpKind::sigmoid
                                            : NnOpKind::tanh;
    emit(node, kind, {x}, tensor(x).shape);
    return true;
  }
  if (op == "Slice") {
    // begin and size are integer constants; a size of -1 takes the rest.
    if (!needInputCount(node, 3)) return false;
    const int x = activationInput(node, 0);
    const auto begin = intInput(node, 1);
    const auto size = intInput(node, 2);
    if (x < 0 || !begin || !size) return false;
    const Shape in = tensor(x).shape;
    if (begin->size() != in.size() || size->size() != in.size()) return fail(where + ": begin or size does not match the input's rank");
    NnOpAttributes a;
    Shape shape;
    for (size_t d = 0; d < in.size(); ++d) {
      const int b = (*begin)[d];
      const int n = (*size)[d] == -1 ? in[d] - b : (*size)[d];
      if (b < 0 || b > in[d] || n < 1 || n > in[d] - b) return fail(where + " takes a window outside its input");
      a.begin.push_back(b);
      shape.push_back(n);
    }
    if (shape == in) {
      values[node.name] = {x, false, {}, {}};
      return true;
    }
    emit(node, NnOpKind::slice, {x}, shape, a);
    return true;
  }
  if (op == "Mean") {
    if (!needInputCount(node, 2)) return false;
    const int x = activationInput(node, 0);
    const auto axes = intInput(node, 1);
    if (x < 0 || !axes) return false;
    const Shape& in = tensor(x).shape;
    NnOpAttributes a;
    const TfjsAttr* keep = attr(node, "keep_dims");
    a.keepDims = keep && keep->b;
    std::vector<bool> reduced(in.size(), false);
    for (int32_t axis : *axes) {
      const int normal = axis < 0 ? axis + int(in.size()) : axis;
      if (normal < 0 || normal >= int(in.size()) || reduced[size_t(normal)]) return fail(where + " has bad axes");
      reduced[size_t(normal)] = true;
      a.axes.push_back(normal);
    }
    Shape shape;
    for (size_t d = 0; d < in.size(); ++d) {
      if (!reduced[d]) shape.push_back(in[d]);
      else if (a.keepDims) shape.push_back(1);
    }
    emit(node, NnOpKind::mean, {x}, shape, a);
    return true;
  }
  if (op == "ResizeBilinear") {
    if (!needInputCount(node, 2)) return false;
    const int x = activationInput(node, 0);
    const auto size = intInput(node, 1);
    if (x < 0 || !size) return false;
    const Shape& in = tensor(x).shape;
    if (in.size() != 4 || size->size() != 2 || (*size)[0] < 1 || (*size)[1] < 1 ||
        (*size)[0] > kMaxWindowAttr * 4 || (*size)[1] > kMaxWindowAttr * 4)
      return fail(where + " has a bad size or input");
    NnOpAttributes a;
    const TfjsAttr* corners = attr(node, "align_corners");
    const TfjsAttr* half = attr(node, "half_pixel_centers");
    a.alignCorners = corners && corners->b;
    a.halfPixelCenters = half && half->b;
    emit(node, NnOpKind::resizeBilinear, {x}, {in[0], (*size)[0], (*size)[1], in[3]}, a);
    return true;
  }
  if (op == "ConcatV2") {
    if (node.inputs.size() < 2) return fail(where + " has too few inputs");
    const auto axisValue = intInput(node, node.inputs.size() - 1);
    if (!axisValue) return false;
    if (axisValue->size() != 1) return fail(where + " has a bad axis");
    std::vector<int> parts;
    for (size_t i = 0; i + 1 < node.inputs.size(); ++i) {
      const int t = activationInput(node, i);
      if (t < 0) return false;
      parts.push_back(t);
    }
    Shape shape = tensor(parts[0]).shape;
    const int axis = (*axisValue)[0] < 0 ? (*axisValue)[0] + int(shape.size()) : (*axisValue)[0];
    if (axis < 0 || axis >= int(shape.size())) return fail(where + " has a bad axis");
    for (size_t i = 1; i < parts.size(); ++i) {
      const Shape& s = tensor(parts[i]).shape;
      bool fits = s.size() == shape.size();
      for (size_t d = 0; fits && d < s.size(); ++d) fits = int(d) == axis || s[d] == shape[d];
      if (!fits) return fail(where + ": cannot join " + shapeText(shape) + " and " + shapeText(s));
      shape[size_t(axis)] += s[size_t(axis)];
    }
    if (parts.size() == 1) {
      values[node.name] = {parts[0], false, {}, {}};
      return true;
    }
    NnOpAttributes a;
    a.axis = axis;
    emit(node, NnOpKind::concatenation, parts, shape, a);
    return true;
  }
  if (op == "Reshape") {
    if (!needInputCount(node, 2)) return false;
    const int x = activationInput(node, 0);
    const auto given = intInput(node, 1);
    if (x < 0 || !given) return false;
    const size_t total = nnElementCount(tensor(x).shape);
    Shape shape;
    size_t known = 1;
    int unknown = -1;
    for (size_t d = 0; d < given->size(); ++d) {
      const int32_t size = (*given)[d];
      if (size == -1 && unknown < 0) unknown = int(d);
      else if (size < 1 || (known *= size_t(size)) > kNnMaxTensorElements) return fail(where + " has a bad shape");
      shape.push_back(size);
    }
    if (unknown >= 0) {
      if (total % known != 0) return fail(where + " has a bad shape");
      shape[size_t(unknown)] = int(total / known);
    }
    if (nnElementCount(shape) != total)
      return fail(where + ": cannot reshape " + shapeText(tensor(x).shape) + " to " + shapeText(shape));
    emit(node, NnOpKind::reshape, {x}, shape);
    return true;
  }
  if (op == "MaxPool" || op == "AvgPool") {
    if (!needInputCount(node, 1) || !needNhwc(node)) return false;
    int x = activationInput(node, 0);
    if (x < 0) return false;
    NnOpAttributes a;
    if (!windowPair(node, "ksize", a.filterH, a.filterW) || !windowPair(node, "strides", a.strideH, a.strideW))
      return false;
    const TfjsAttr* p = attr(node, "padding");
    if (!p || (p->s != "SAME" && p->s != "VALID")) return fail(where + " has unsupported padding");
    a.padding = p->s == "SAME" ? NnPadding::same : NnPadding::valid;
    const Shape& in = tensor(x).shape;
    if (in.size() != 4) return fail(where + " needs an NHWC input");
    const int oh = windowOutput(in[1], a.filterH, a.strideH, 1, a.padding);
    const int ow = windowOutput(in[2], a.filterW, a.strideW, 1, a.padding);
    if (oh < 1 || ow < 1) return fail(where + ": the window does not fit the input");
    emit(node, op == "MaxPool" ? NnOpKind::maxPool2d : NnOpKind::averagePool2d, {x}, {in[0], oh, ow, in[3]}, a);
    return true;
  }
  if (op == "Pad") {
    if (!needInputCount(node, 2)) return false;
    const int x = activationInput(node, 0);
    const auto amounts = intInput(node, 1);
    if (x < 0 || !amounts) return false;
    const Shape& in = tensor(x).shape;
    if (amounts->size() != 2 * in.size()) return fail(where + ": paddings do not match the input's rank");
    NnOpAttributes a;
    Shape shape = in;
    for (size_t d = 0; d < in.size(); ++d) {
      const int32_t before = (*amounts)[2 * d], after = (*amounts)[2 * d + 1];
      if (before < 0 || after < 0 || before > kMaxWindowAttr || after > kMaxWindowAttr)
        return fail(where + " has bad paddings");
      a.padBefore.push_back(before);
      a.padAfter.push_back(after);
      shape[d] += before + after;
    }
    emit(node, NnOpKind::pad, {x}, shape, a);
    return true;
  }
  return fail("unsupported operator " + op + " (node '" + node.name + "')");
}

// Relu and Relu6 move into the operator computing their input when nothing
// else reads that operator's result. After a channel concatenation (which
// the engine joins in plain C++, outside its runtimes) the clamp moves onto
// the parts instead: into their producers where those can take it, else as
// an operator of its own, so that it runs vectorized in the engine.
void fuseActivations(NnGraph& g) {
  std::vector<int> readers(g.tensors.size(), 0);
  std::vector<int> producer(g.tensors.size(), -1);
  for (size_t i = 0; i < g.ops.size(); ++i) {
    for (int t : g.ops[i].inputs)
      if (t >= 0) ++readers[size_t(t)];
    producer[size_t(g.ops[i].outputs[0])] = int(i);
  }
  for (int t : g.outputs) ++readers[size_t(t)];
  auto takesActivation = [&](int p) {
    const NnOp& op = g.ops[size_t(p)];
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
    const int p = producer[size_t(in)];
    if (p < 0 || readers[size_t(in)] != 1) continue;
    NnOp& source = g.ops[size_t(p)];
    if (source.kind == NnOpKind::concatenation && source.attributes.activation == NnActivation::none) {
      bool partsFree = true;  // each part read by this concatenation only, and computed
      for (int part : source.inputs) partsFree = partsFree && readers[size_t(part)] == 1 && producer[size_t(part)] >= 0;
      if (!partsFree) continue;
      for (int& part : source.inputs) {
        const int pp = producer[size_t(part)];
        if (takesActivation(pp)) {
          g.ops[size_t(pp)].attributes.activation = activation;
          continue;
        }
        NnTensor clamped = g.tensors[size_t(part)];
        clamped.name += op.kind == NnOpKind::relu ? "/relu" : "/relu6";
        g.tensors.push_back(std::move(clamped));
        const int t = int(g.tensors.size() - 1);
        before[size_t(p)].push_back({op.kind, {part}, {t}, {}});
        part = t;
      }
    } else if (takesActivation(p)) {
      source.attributes.activation = activation;
    } else {
      continue;
    }
    source.outputs = op.outputs;
    producer[size_t(op.outputs[0])] = p;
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
// a multiply when something else reads it. Runs after fuseActivations, which
// has put the relu6 into the add.
void fuseHardSwish(NnGraph& g) {
  std::vector<int> readers(g.tensors.size(), 0);
  std::vector<int> producer(g.tensors.size(), -1);
  for (size_t i = 0; i < g.ops.size(); ++i) {
    for (int t : g.ops[i].inputs)
      if (t >= 0) ++readers[size_t(t)];
    producer[size_t(g.ops[i].outputs[0])] = int(i);
  }
  for (int t : g.outputs) readers[size_t(t)] += 1 << 20;  // never folded into
  auto oneValue = [&](int t, float& value) {
    const NnTensor& c = g.tensors[size_t(t)];
    if (c.data.size() != 1) return false;
    value = c.data[0];
    return true;
  };

  std::vector<bool> removed(g.ops.size(), false);
  std::vector<std::vector<NnOp>> before(g.ops.size());
  for (size_t i = 0; i < g.ops.size(); ++i) {
    NnOp& op = g.ops[i];
    if (op.kind != NnOpKind::mul || op.attributes.activation != NnActivation::none) continue;
    int scaledAt = producer[size_t(op.inputs[0])], shiftedAt = producer[size_t(op.inputs[1])];
    if (scaledAt < 0 || shiftedAt < 0) continue;
    if (g.ops[size_t(scaledAt)].kind == NnOpKind::add) std::swap(scaledAt, shiftedAt);
    const NnOp& scaled = g.ops[size_t(scaledAt)];
    const NnOp& shifted = g.ops[size_t(shiftedAt)];
    float c = 0, three = 0;
    if (scaled.kind != NnOpKind::mul || scaled.attributes.activation != NnActivation::none ||
        shifted.kind != NnOpKind::add || shifted.attributes.activation != NnActivation::relu6 ||
        scaled.inputs[0] != shifted.inputs[0] || !oneValue(scaled.inputs[1], c) || !oneValue(shifted.inputs[1], three) ||
        three != 3.0f || readers[size_t(scaled.outputs[0])] != 1 || readers[size_t(shifted.outputs[0])] != 1)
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
                          readers[size_t(reader.inputs[1])] == 1;
        if (conv) {
          filters.push_back(reader.inputs[1]);
          ++convReaders;
        }
      }
    }
    removed[size_t(scaledAt)] = removed[size_t(shiftedAt)] = true;
    if (factor == 1.0f || convReaders == readers[size_t(out)]) {
      for (int f : filters)
        for (float& w : g.tensors[size_t(f)].data) w *= factor;
      op = {NnOpKind::hardSwish, {x}, {out}, {}};
    } else {
      NnTensor swished = g.tensors[size_t(out)];
      swished.name += "/hard_swish";
      g.tensors.push_back(std::move(swished));
      g.tensors.push_back({g.tensors[size_t(out)].name + "/factor", {1}, {factor}});
      const int h = int(g.tensors.size() - 2), f = int(g.tensors.size() - 1);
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
    return int(g.tensors.size() - 1);
  }
  int emit(NnOpKind kind, std::vector<int> inputs, int out, NnOpAttributes a = {}) {
    producer.resize(g.tensors.size(), -1);
    producer[size_t(out)] = int(ops.size());
    ops.push_back({kind, std::move(inputs), {out}, std::move(a)});
    return out;
  }
  std::vector<int> withChannels(int t, int channels) const {
    std::vector<int> shape = g.tensors[size_t(t)].shape;
    shape.back() = channels;
    return shape;
  }
  // Channels [from, to) of a constant along its last axis.
  int sliceConstant(int t, int from, int to, int step = 1) {
    const NnTensor& c = g.tensors[size_t(t)];
    const size_t channels = size_t(c.shape.back()), rows = c.data.size() / channels;
    std::vector<float> data;
    for (size_t r = 0; r < rows; ++r)
      data.insert(data.end(), c.data.begin() + long(r * channels + size_t(from * step)),
                  c.data.begin() + long(r * channels + size_t(to * step)));
    return newTensor(c.name + "/" + std::to_string(from * step), withChannels(t, (to - from) * step), std::move(data));
  }

  // Tensor t (not split) cut into the channel ranges; empty when it cannot be.
  std::vector<int> demandCut(int t, const std::vector<int>& bounds) {
    if (auto it = cut.find({t, bounds}); it != cut.end()) return it->second;
    std::vector<int> parts;
    const int p = size_t(t) < producer.size() ? producer[size_t(t)] : -1;
    if (p < 0) return parts;
    const NnOp op = ops[size_t(p)];
    const std::string name = g.tensors[size_t(t)].name;
    if (op.kind == NnOpKind::conv2d) {
      const NnTensor w = g.tensors[size_t(op.inputs[1])];  // [O, KH, KW, I]: output channels are rows
      const size_t row = w.data.size() / size_t(w.shape[0]);
      for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        std::vector<int> shape = w.shape;
        shape[0] = bounds[k + 1] - bounds[k];
        std::vector<float> data(w.data.begin() + long(row * size_t(bounds[k])), w.data.begin() + long(row * size_t(bounds[k + 1])));
        const int filter = newTensor(w.name + "/" + std::to_string(bounds[k]), shape, std::move(data));
        const int bias = op.inputs.size() > 2 && op.inputs[2] >= 0 ? sliceConstant(op.inputs[2], bounds[k], bounds[k + 1]) : -1;
        const int out = newTensor(name + "/" + std::to_string(bounds[k]), withChannels(t, bounds[k + 1] - bounds[k]));
        parts.push_back(emit(NnOpKind::conv2d, {op.inputs[0], filter, bias}, out, op.attributes));
      }
    } else if (op.kind == NnOpKind::relu || op.kind == NnOpKind::relu6 || op.kind == NnOpKind::sigmoid ||
               op.kind == NnOpKind::hardSwish) {
      const std::vector<int> from = demandCut(op.inputs[0], bounds);
      for (size_t k = 0; k < from.size(); ++k)
        parts.push_back(emit(op.kind, {from[k]}, newTensor(name + "/" + std::to_string(bounds[k]),
                                                           withChannels(t, bounds[k + 1] - bounds[k]))));
    }
    cut[{t, bounds}] = parts;
    return parts;
  }

  // Rewrites one operator reading split values; false when it cannot.
  bool rewrite(const NnOp& op) {
    const NnOpAttributes& a = op.attributes;
    const int out = op.outputs[0];
    const std::string name = g.tensors[size_t(out)].name;  // a copy: new tensors move the old ones
    auto partName = [&](size_t k, const std::vector<int>& bounds) { return name + "/" + std::to_string(bounds[k]); };
    switch (op.kind) {
      case NnOpKind::relu:
      case NnOpKind::relu6:
      case NnOpKind::sigmoid:
      case NnOpKind::hardSwish:
      case NnOpKind::mean:
      case NnOpKind::depthwiseConv2d: {
        const SplitValue in = split.at(op.inputs[0]);
        const int channelAxis = int(g.tensors[size_t(op.inputs[0])].shape.size()) - 1;
        if (op.kind == NnOpKind::mean && std::count(a.axes.begin(), a.axes.end(), channelAxis))
          return false;  // a mean over channels mixes the parts
        const int m = op.kind == NnOpKind::depthwiseConv2d
                          ? g.tensors[size_t(op.inputs[1])].shape[3] / g.tensors[size_t(op.inputs[0])].shape.back()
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
        const NnTensor& other = g.tensors[size_t(y)];
        if (auto s = split.find(y); s != split.end()) {
          if (s->second.bounds != in.bounds) return false;
          others = s->second.parts;
          allRoots.insert(s->second.roots.begin(), s->second.roots.end());
        } else if (other.shape.empty() || other.shape.back() == 1) {
          others.assign(in.parts.size(), y);
        } else if (other.shape.back() != channels) {
          return false;
        } else if (!other.data.empty()) {
          for (size_t k = 0; k < in.parts.size(); ++k) others.push_back(sliceConstant(y, in.bounds[k], in.bounds[k + 1]));
        } else {
          others = demandCut(y, in.bounds);
          if (others.empty()) return false;
        }
        SplitValue result{{}, in.bounds, allRoots};
        for (size_t k = 0; k < in.parts.size(); ++k) {
          const std::vector<int>& p = g.tensors[size_t(in.parts[k])].shape;
          const std::vector<int>& q = g.tensors[size_t(others[k])].shape;
          const std::optional<std::vector<int>> shape = broadcastShape(p, q);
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
                                 newTensor(partName(k, in.bounds), g.tensors[size_t(out)].shape), partial);
          if (sum < 0) {
            sum = piece;
            continue;
          }
          NnOpAttributes last;
          if (k + 1 == in.parts.size()) last.activation = a.activation;
          sum = emit(NnOpKind::add, {sum, piece},
                     k + 1 == in.parts.size() ? out : newTensor(name + "/sum" + std::to_string(k), g.tensors[size_t(out)].shape),
                     last);
        }
        return true;
      }
      default:
        return false;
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
      if (chosen.count(int(i))) {
        for (int t : op.inputs)
          if (auto s = split.find(t); s != split.end()) {  // a join of joins stays
            failedRoots.insert(s->second.roots.begin(), s->second.roots.end());
            failedRoots.insert(int(i));
            return false;
          }
        SplitValue v{op.inputs, {0}, {int(i)}};
        for (int t : op.inputs) v.bounds.push_back(v.bounds.back() + g.tensors[size_t(t)].shape.back());
        split[op.outputs[0]] = std::move(v);
        continue;
      }
      std::set<int> roots;
      for (int t : op.inputs)
        if (auto s = split.find(t); t >= 0 && s != split.end()) roots.insert(s->second.roots.begin(), s->second.roots.end());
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

void distributeConcatenations(NnGraph& g) {
  std::set<int> chosen;
  for (size_t i = 0; i < g.ops.size(); ++i) {
    const NnOp& op = g.ops[i];
    const size_t rank = g.tensors[size_t(op.outputs[0])].shape.size();
    if (op.kind == NnOpKind::concatenation && op.attributes.activation == NnActivation::none &&
        op.attributes.axis == int(rank) - 1)
      chosen.insert(int(i));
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
  for (int t : g.outputs) needed[size_t(t)] = true;
  std::vector<bool> keep(s.ops.size(), false);
  for (size_t i = s.ops.size(); i-- > 0;) {
    if (!needed[size_t(s.ops[i].outputs[0])]) continue;
    keep[i] = true;
    for (int t : s.ops[i].inputs)
      if (t >= 0) needed[size_t(t)] = true;
  }
  g.ops.clear();
  for (size_t i = 0; i < s.ops.size(); ++i)
    if (keep[i]) g.ops.push_back(std::move(s.ops[i]));
}

}  // namespace

TfjsModelResult parseTfjsModel(std::string_view json, std::span<const uint8_t> weights) {
  TfjsModelResult result;
  try {
    const Json root = Json::parse(json.begin(), json.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
      result.error = "TensorFlow.js model: the JSON does not parse";
      return result;
    }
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
      result.model = {};
    }
  } catch (const std::exception& e) {
    result.model = {};
    result.error = std::string("TensorFlow.js model: ") + e.what();
  }
  return result;
}

namespace {

NnGraphResult convertGraph(const TfjsModel& model, const std::vector<std::string>& outputs,
                           const TfjsConvertOptions& options) {
  NnGraphResult result;
  Converter c{model, {}, {}, {}, {}};
  for (size_t i = 0; i < model.nodes.size(); ++i) {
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
    auto start = c.nodeIndex.find(name);
    if (start == c.nodeIndex.end()) {
      result.error = "no node named '" + name + "' in the model";
      return result;
    }
    std::vector<std::pair<size_t, size_t>> stack;  // node, next input to visit
    if (state[start->second] == 0) stack.push_back({start->second, 0});
    state[start->second] = std::max(state[start->second], 1);
    while (!stack.empty()) {
      auto& [n, next] = stack.back();
      const TfjsNode& node = model.nodes[n];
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

  for (size_t n : order)
    if (!c.convertNode(model.nodes[n])) break;
  if (c.error.empty()) {
    for (const std::string& name : outputs) {
      const Value& v = c.values[name];
      if (v.isInts || c.isConstant(v.tensor) ||
          std::find(c.graph.inputs.begin(), c.graph.inputs.end(), v.tensor) != c.graph.inputs.end()) {
        c.fail("output '" + name + "' is not computed by the graph");
        break;
      }
      if (std::find(c.graph.outputs.begin(), c.graph.outputs.end(), v.tensor) != c.graph.outputs.end()) {
        c.fail("output '" + name + "' is the same tensor as another output");
        break;
      }
      c.graph.outputs.push_back(v.tensor);
      c.graph.tensors[size_t(v.tensor)].name = name;
    }
  }
  if (!c.error.empty()) {
    result.error = c.error;
    return result;
  }
  fuseActivations(c.graph);
  fuseHardSwish(c.graph);
  if (options.distributeConcatenations) distributeConcatenations(c.graph);
  result.graph = compactGraph(std::move(c.graph));
  result.error = checkNnGraph(result.graph);
  if (!result.error.empty()) result.graph = {};
  return result;
}

}  // namespace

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
