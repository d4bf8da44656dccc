// The TFLite reader on arbitrary bytes (seeds: the embedded .tflite models):
// it fails with a message or gives a graph that passes the graph check, with
// every tensor inside the element limit.
#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "platform/nn/nn_graph.h"
#include "platform/nn/nn_tflite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zentro;
  NnGraphResult read = readTfliteGraph(std::span<const uint8_t>(data, size));
  if (!read.error.empty()) return 0;
  FUZZ_CHECK(checkNnGraph(read.graph).empty());
  FUZZ_CHECK(!read.graph.inputs.empty() && !read.graph.outputs.empty());
  for (const NnTensor& t : read.graph.tensors) {
    FUZZ_CHECK(nnElementCount(t.shape) <= kNnMaxTensorElements);
    FUZZ_CHECK(t.data.empty() || t.data.size() == nnElementCount(t.shape));
  }
  return 0;
}
