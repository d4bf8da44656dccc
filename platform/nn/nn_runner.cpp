#include "platform/nn/nn_runner.h"

#include "platform/nn/nn_tflite.h"

namespace zentro {

NnLoadResult loadTfliteModel(std::span<const uint8_t> bytes, int threads) {
  NnGraphResult read = readTfliteGraph(bytes);
  if (!read.error.empty()) {
    NnLoadResult result;
    result.error = read.error;
    return result;
  }
  return loadNnGraph(std::move(read.graph), threads);
}

}  // namespace zentro
