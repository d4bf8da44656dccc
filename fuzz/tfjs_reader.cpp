// The TensorFlow.js reader on arbitrary model.json text. Input: the JSON text,
// optionally followed by a NUL byte and the weights; without one the weights
// are the embedded body detector's own (so mutated manifests and graphs meet
// real weight bytes). Seeds: the embedded centernet.json. The outputs are the
// body detector's. The reader fails with a message or gives a graph that
// passes the graph check.
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/models.h"
#include "platform/nn_graph.h"
#include "platform/nn_tfjs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zentro;
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(data, 0, size);
  const size_t jsonSize = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  const std::span<const uint8_t> weights =
      nul ? std::span<const uint8_t>(data + jsonSize + 1, size - jsonSize - 1) : modelBytes(ModelFile::centernetWeights);
  static const std::vector<std::string> outputs = {"tower_0/CenternetHead/centernet_cls_output/BiasAdd",
                                                   "tower_0/wh"};
  NnGraphResult read = readTfjsGraph(std::string_view(text, jsonSize), weights, outputs);
  if (!read.error.empty()) return 0;
  FUZZ_CHECK(checkNnGraph(read.graph).empty());
  FUZZ_CHECK(read.graph.outputs.size() == outputs.size());
  for (const NnTensor& t : read.graph.tensors) {
    FUZZ_CHECK(nnElementCount(t.shape) <= kNnMaxTensorElements);
    FUZZ_CHECK(t.data.empty() || t.data.size() == nnElementCount(t.shape));
  }
  return 0;
}
