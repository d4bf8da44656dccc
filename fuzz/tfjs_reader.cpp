// The TensorFlow.js reader on arbitrary model.json text and weights. Input:
// the JSON text, optionally followed by a NUL byte and the weights; without
// one the weights are the embedded body detector's own (so mutated manifests
// and graphs meet real weight bytes). Seeds: the embedded centernet.json and
// small cuts of it with their weights. The graph is cut at the model's sinks
// (nodes no other node reads, constants and inputs left out, at most four),
// so cut-down models reach the converter too. Parsing and conversion fail
// with a message or give a graph that passes the graph check.
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/nn/models.h"
#include "platform/nn/nn_graph.h"
#include "platform/nn/nn_tfjs.h"

namespace {

std::vector<std::string> sinksOf(const zentro::TfjsModel& model) {
  std::set<std::string> read;
  for (const zentro::TfjsNode& node : model.nodes)
    for (const std::string& input : node.inputs) read.insert(input.substr(0, input.find(':')));
  std::vector<std::string> sinks;
  for (const zentro::TfjsNode& node : model.nodes) {
    if (sinks.size() == 4) break;
    if (node.op != "Const" && node.op != "Placeholder" && !read.count(node.name)) sinks.push_back(node.name);
  }
  return sinks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zentro;
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(data, 0, size);
  const size_t jsonSize = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  const std::span<const uint8_t> weights = nul ? std::span<const uint8_t>(data + jsonSize + 1, size - jsonSize - 1)
                                               : modelBytes(ModelFile::centernetWeights);
  TfjsModelResult parsed = parseTfjsModel(std::string_view(text, jsonSize), weights);
  if (!parsed.error.empty()) return 0;
  const std::vector<std::string> outputs = sinksOf(parsed.model);
  NnGraphResult read = convertTfjsGraph(parsed.model, outputs);
  if (!read.error.empty()) return 0;
  FUZZ_CHECK(checkNnGraph(read.graph).empty());
  FUZZ_CHECK(read.graph.outputs.size() == outputs.size());
  for (const NnTensor& t : read.graph.tensors) {
    FUZZ_CHECK(nnElementCount(t.shape) <= kNnMaxTensorElements);
    FUZZ_CHECK(t.data.empty() || t.data.size() == nnElementCount(t.shape));
  }
  return 0;
}
