// Owning handles for XNNPACK and pthreadpool objects, and the runtime build
// of nn_xnnpack.cpp. Private to platform/nn/: nn_xnnpack.cpp defines the
// subgraphs, nn_runner.cpp runs the runtimes they give.
#pragma once

#include <xnnpack.h>

#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/nn/nn_graph.h"
#include "platform/nn/nn_plan.h"

namespace zentro {

struct XnnSubgraphDeleter {
  void operator()(xnn_subgraph_t subgraph) const { xnn_delete_subgraph(subgraph); }
};
struct XnnRuntimeDeleter {
  void operator()(xnn_runtime_t runtime) const { xnn_delete_runtime(runtime); }
};
struct ThreadPoolDeleter {
  void operator()(pthreadpool_t pool) const { pthreadpool_destroy(pool); }
};

using XnnSubgraphPtr = std::unique_ptr<std::remove_pointer_t<xnn_subgraph_t>, XnnSubgraphDeleter>;
using XnnRuntimePtr = std::unique_ptr<std::remove_pointer_t<xnn_runtime_t>, XnnRuntimeDeleter>;
using ThreadPoolPtr = std::unique_ptr<std::remove_pointer_t<pthreadpool_t>, ThreadPoolDeleter>;

// XNNPACK initialized once for the process; false on a processor it does not support.
bool xnnInitialized();

struct XnnBuildResult {
  std::vector<XnnRuntimePtr> runtimes;  // one per runtime step of the plan, in order; empty on failure
  std::string error;
};

// The runtimes of the plan's runtime steps, each bound to the buffered
// tensors' places (bufferOf: tensor -> its floats in the arena, sized with
// the plan's tail of XNN_EXTRA_BYTES), running on pool (null: the calling
// thread). Constants only convolutions read are dropped from graph once
// packed; graph, extraConstants (zero biases it adds) and the arena must
// outlive the runtimes.
XnnBuildResult buildXnnRuntimes(NnGraph& graph, const NnPlan& plan, const std::vector<float*>& bufferOf,
                                pthreadpool_t pool, std::deque<std::vector<float>>& extraConstants);

}  // namespace zentro
