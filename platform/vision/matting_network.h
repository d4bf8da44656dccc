// The recurrent video-matting network (MobileNetV3 encoder, ConvGRU decoder;
// embedded rvm.json + rvm.bin) loaded for one fixed input size at a
// downsample ratio of 1: input `src` 1 x H x W x 3 RGB in [0, 1] and the four
// recurrent states, outputs the alpha matte `pha` 1 x H x W x 1 in [0, 1]
// and the next states. Each state input has the shape of its output; a
// sequence starts with zeros and feeds each sample's output states to the
// next sample.
#pragma once

#include <array>
#include <string>

#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_tfjs.h"

namespace zentro {

struct MattingNetwork {
  NnModelHandle model;  // null when loading failed
  int width = 0, height = 0;
  size_t srcInput = 0;                   // modelInput index of src
  std::array<size_t, 4> stateInputs{};   // modelInput indexes of r1i..r4i
  size_t alphaOutput = 0;                // modelOutput index of pha
  std::array<size_t, 4> stateOutputs{};  // modelOutput indexes of r1o..r4o
  std::string error;                     // why loading failed
};

// The embedded model parsed (weights dequantized, about 15 MB of floats:
// parsed per load and dropped, not kept for the process) and specialized
// to a width x height input (each at least 32) and
// ratio 1, as a TF.js graph, with the names of the outputs in the order
// pha, r1o, r2o, r3o, r4o. For the service below and for tests that check it
// against a reference.
struct MattingGraph {
  TfjsModel model;
  std::vector<std::string> outputs;
  std::string error;
};
MattingGraph foldMattingModel(int width, int height);

// poolThreads 0: the shared pool (loadNnGraph); n >= 1: a pool of its own
// with n threads, the calling thread included (1: no worker).
MattingNetwork loadMattingNetwork(int width, int height, int poolThreads = 0);

// The network input size for a frame: the longer side `longSide`, the other
// in proportion (rounded, at least 32).
struct MattingSize {
  int width = 0, height = 0;
};
MattingSize mattingInputSize(int frameWidth, int frameHeight, int longSide);

}  // namespace zentro
