// Owning handles for XNNPACK and pthreadpool objects. Private to
// platform/nn/nn_xnnpack.cpp, the only file that calls XNNPACK.
#pragma once

#include <xnnpack.h>

#include <memory>
#include <type_traits>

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

}  // namespace zentro
