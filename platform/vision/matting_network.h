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
#include <vector>

#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_tfjs.h"

namespace zentro {

// One value the recurrent part reads from the state-free part of the same
// sample: count floats from `from` (a buffer of the state-free model) to
// `to` (an input of the recurrent model).
struct MattingHandoff {
  const float* from = nullptr;
  float* to = nullptr;
  size_t count = 0;
};

// The network cut by dataflow (cutNnGraphAtState) into the layers that do
// not depend on the recurrent state (the encoder: everything the picture
// reaches without passing a state input) and the rest (the recurrent
// decoder), two models: the state-free part of one sample can run while the
// recurrent part runs for the sample before. A sample runs both in turn
// (runMattingStateFree, then runMattingRecurrent with its handoff), the
// same operations in the same order whichever threads run them.
struct MattingNetwork {
  NnModelHandle stateFree;  // null when loading failed
  NnModelHandle recurrent;
  int width = 0, height = 0;
  size_t srcInput = 0;                   // modelInput index of src in stateFree
  std::array<size_t, 4> stateInputs{};   // modelInput indexes of r1i..r4i in recurrent
  size_t alphaOutput = 0;                // modelOutput index of pha in recurrent
  std::array<size_t, 4> stateOutputs{};  // modelOutput indexes of r1o..r4o in recurrent
  std::vector<MattingHandoff> handoff;   // what runMattingStateFree passes on, in order
  size_t handoffFloats = 0;              // their sum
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

// poolThreads 0: the state-free part on its calling thread alone and the
// recurrent part on the shared pool (loadNnGraph), so that the two run side
// by side instead of taking turns on the pool (a 10 s 1080p run on 15 CPUs
// gained nothing from the overlap with both parts on the pool: the
// state-free part takes 11 ms on one thread, the recurrent part 19 ms on a
// pool of 4, 25 ms on one thread); n >= 1: both parts on pools of their own
// with n threads each, the calling thread included (1: no worker).
MattingNetwork loadMattingNetwork(int width, int height, int poolThreads = 0);

// Where to write the sample's src before runMattingStateFree: width *
// height * 3 floats.
float* mattingSource(MattingNetwork& net);

// The state-free part on the src written; what the recurrent part reads of
// it copied into handoff (resized to net.handoffFloats), so the next
// sample's src and state-free part may follow at once. False when the
// engine failed.
bool runMattingStateFree(MattingNetwork& net, std::vector<float>& handoff);

// The recurrent part for the sample whose handoff is given (samples in
// order), from the states the call before left (zeros at the start of a
// sequence); its new states are then the next call's. False when the engine
// failed.
bool runMattingRecurrent(MattingNetwork& net, const std::vector<float>& handoff);

// The alpha matte of the last runMattingRecurrent: width * height floats.
const float* mattingAlpha(const MattingNetwork& net);

// The network input size for a frame: the longer side `longSide`, the other
// in proportion (rounded, at least 32).
struct MattingSize {
  int width = 0, height = 0;
};
MattingSize mattingInputSize(int frameWidth, int frameHeight, int longSide);

}  // namespace zentro
