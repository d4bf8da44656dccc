// TFLite model reader: turns the bytes of a .tflite flatbuffer into an NnGraph
// (first subgraph only). float16 constants and their DEQUANTIZE operators become
// float32 constants; integer parameter tensors become operator attributes.
// Every offset is checked against the buffer, so corrupt files fail cleanly.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/nn/nn_graph.h"

namespace zentro {

// bytes: the whole file; not referenced after the call.
NnGraphResult readTfliteGraph(std::span<const uint8_t> bytes);

}  // namespace zentro
