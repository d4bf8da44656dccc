// TensorFlow.js graph-model reader: the model.json text (topology and weights
// manifest) plus the weights bytes become an NnGraph cut at the named outputs.
// Weights may be float32, floats stored as float16 or as affine uint8
// (min + scale * q; both converted at load), int32 (operator parameters) or
// bool (kept as 0 / 1); other quantizations are refused. Activations
// are float32 NHWC; filters are reordered into the layouts of nn_graph.h.
//
//   NnGraphResult read = readTfjsGraph(json, bin, {"tower_0/wh"});
//   if (read.error.empty()) loaded = loadNnGraph(std::move(read.graph));
//
// Nothing throws: malformed JSON, manifests that do not match the weights'
// length and unsupported operators give an error message naming the culprit.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nn/nn_graph.h"

namespace zentro {

// One node attribute, decoded from TensorFlow's AttrValue JSON. Only the
// fields the attribute sets are filled.
struct TfjsAttr {
  std::string s;                     // "s", base64-decoded (padding, data_format, ...)
  int64_t i = 0;                     // "i"
  double f = 0;                      // "f"
  bool b = false;                    // "b"
  std::string type;                  // "type", e.g. "DT_FLOAT"
  std::vector<int64_t> ints;         // "list.i", or the dimensions of "shape" (-1: unknown)
  std::vector<std::string> strings;  // "list.s", base64-decoded (fused_ops)
};

struct TfjsNode {
  std::string name;
  std::string op;                   // e.g. "_FusedConv2D"
  std::vector<std::string> inputs;  // "node" or "node:k"; control inputs ("^node") left out
  std::map<std::string, TfjsAttr> attrs;
};

// A weight from the manifest, in TensorFlow's own layout (filters HWIO,
// depthwise filters HWCM). Exactly one of floats / ints is filled.
struct TfjsWeight {
  std::vector<int> shape;  // empty for a scalar
  std::vector<float> floats;
  std::vector<int32_t> ints;
};

struct TfjsModel {
  std::vector<TfjsNode> nodes;  // in file order
  std::map<std::string, TfjsWeight> weights;
};

struct TfjsModelResult {
  TfjsModel model;
  std::string error;  // empty on success
};

// json: the model.json text. weights: the bytes of every file the manifest's
// groups list, concatenated in manifest order (one .bin for most models).
// Neither is referenced after the call.
TfjsModelResult parseTfjsModel(std::string_view json, std::span<const uint8_t> weights);

// The part of the graph the outputs depend on, as an NnGraph whose outputs are
// the named nodes' values, in the order given, and carry those names. Integer
// constants become attributes (sizes, axes, shapes); Identity disappears;
// every other node maps onto an operator of the table (nn_ops.h), which gives
// its output shape. An operator outside the supported set fails with its
// name. Then the passes of nn_graph_passes.h run: Relu and Relu6 fused into
// the operator before them, x * c * relu6(x + 3) as one hard swish, and
// channel concatenations (a C++ kernel between runtimes) distributed over
// their parts where every use allows it, so the graph runs as one runtime.
struct TfjsConvertOptions {
  bool distributeConcatenations = true;  // false: keep every concatenation (benches compare)
};
NnGraphResult convertTfjsGraph(const TfjsModel& model, const std::vector<std::string>& outputs,
                               const TfjsConvertOptions& options = {});

// parseTfjsModel then convertTfjsGraph.
NnGraphResult readTfjsGraph(std::string_view json, std::span<const uint8_t> weights,
                            const std::vector<std::string>& outputs, const TfjsConvertOptions& options = {});

}  // namespace zentro
