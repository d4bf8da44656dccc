// Specializes a parsed TensorFlow.js graph to fixed input shapes (and, for
// inputs such as a scalar ratio, fixed values) before conversion: shapes are
// propagated through the graph, every value that follows from constants and
// shapes alone (Shape, StridedSlice, Pack, Cast, FloorMod, Equal, arithmetic
// on them, ...) becomes a constant, and control flow whose predicate folds
// resolves: the taken port of a Switch passes its data on, the other port is
// dead, a Merge takes its one live input, and whatever only dead values feed
// is dropped. Then a few rewrites turn what is left into operators the
// converter knows:
// - Split / SplitV of a computed tensor: one Slice per part;
// - BroadcastTo to the shape its input already has: the input itself;
// - SpaceToBatchND -> convolution (VALID, stride 1) -> BatchToSpaceND, as
//   TensorFlow writes a dilated convolution: one convolution with that
//   dilation and explicit padding.
// The result holds only what the named outputs need; it goes to
// convertTfjsGraph like a model read from a file.
//
//   TfjsFoldResult fixed = foldTfjsModel(parsed.model, {{"src", {{1, 256, 144, 3}, {}}},
//                                                        {"downsample_ratio", {{}, {1.0f}}}}, outputs);
//   if (fixed.error.empty()) graph = convertTfjsGraph(fixed.model, outputs);
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/nn/nn_tfjs.h"

namespace zentro {

struct TfjsFixedInput {
  std::vector<int> shape;    // every dimension >= 1; empty for a scalar
  std::vector<float> value;  // empty: the input stays an input of that shape; else its fixed value
};

struct TfjsFoldResult {
  TfjsModel model;
  std::vector<std::vector<int>> outputShapes;  // per output; empty when it does not follow from the inputs
  std::string error;                           // empty on success
};

// inputs: by Placeholder name; a Placeholder not listed keeps the shape its
// node gives. outputs: node names ("node" or "node:k"). Fails with a message
// naming the node when an output is missing, the graph has a cycle, or a
// Switch that a live value goes through has a predicate that does not fold.
TfjsFoldResult foldTfjsModel(const TfjsModel& model, const std::map<std::string, TfjsFixedInput>& inputs,
                             const std::vector<std::string>& outputs);

// The same, taking the model's weights into the result instead of copying
// them (the model is left without them).
TfjsFoldResult foldTfjsModel(TfjsModel&& model, const std::map<std::string, TfjsFixedInput>& inputs,
                             const std::vector<std::string>& outputs);

// Only outputShapes (and error): no model is written.
TfjsFoldResult tfjsOutputShapes(const TfjsModel& model, const std::map<std::string, TfjsFixedInput>& inputs,
                                const std::vector<std::string>& outputs);

}  // namespace zentro
