/*
 * Loads a TFLite model by reading it into a graph that loadNnGraph takes over, and parses the
 * thread count set in the environment.
 */
#include "platform/nn_runner.h"

#include <cstdlib>

#include "platform/nn_tflite.h"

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

int nnThreadsFromEnvironment() {
  const char* text = std::getenv("ZENTRO_THREADS");
  if (!text || !*text) return 0;
  char* end = nullptr;
  const long threads = std::strtol(text, &end, 10);
  // Trailing text leaves end short of the terminator, so "8x" gives 0, as does 65.
  return (*end == '\0' && threads >= 1 && threads <= 64) ? int(threads) : 0;
}

}  // namespace zentro
