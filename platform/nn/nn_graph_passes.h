// Passes over an NnGraph that make it cheaper to run and compute the same
// values (to float rounding): a model reader runs them after mapping its
// nodes onto the operator table, before compactGraph and checkNnGraph. Each
// leaves the graph in execution order; tensors they no longer use stay until
// compactGraph drops them.
#pragma once

#include "platform/nn/nn_graph.h"

namespace zentro {

// Relu and Relu6 fused into the operator computing their input when nothing
// else reads its result; after a concatenation, moved onto its parts.
void fuseNnActivations(NnGraph& graph);

// x * c * relu6(x + 3) (c about 1/6) becomes one hardSwish, the leftover
// factor folded into the convolutions that read it. Runs after
// fuseNnActivations.
void fuseNnHardSwish(NnGraph& graph);

// Channel concatenations whose every use works channel by channel (or sums
// over channels, as a convolution does) are replaced by running those uses on
// each part, so the graph needs no C++ kernel step for them.
void distributeNnConcatenations(NnGraph& graph);

}  // namespace zentro
