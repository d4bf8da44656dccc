// A few loaded copies of one network for threads that run it in turns: a
// thread leases a copy for its runs and hands it back, so memory grows with
// the copies (each with its packed weights, arena and indirection buffers:
// 50-55 MB for the body detector), not with the threads.
//
//   NnModelShelf shelf([] { return loadBodyDetector(1); }, 2);
//   NnModelLease lease = leaseNnModel(shelf);  // waits while both copies run
//   if (lease.model) runModel(*lease.model);   // returned when lease ends
//
// The installed XNNPACK packs a network's weights into each runtime it makes
// and offers no cache to share them, so copies are whole.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nn/nn_runner.h"

namespace zentro {

using NnModelLoader = std::function<NnLoadResult()>;

struct NnModelShelf {
  // load: makes one copy, called on the leasing thread while fewer than
  // maxCopies exist and none is idle. maxCopies: at least 1.
  NnModelShelf(NnModelLoader load, int maxCopies);

  NnModelLoader load;
  int maxCopies = 1;
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<NnModelHandle> idle;
  int copies = 0;     // made and not failed: idle or leased
  int loading = 0;    // loads under way
  std::string error;  // the first load's failure; every later lease fails with it
};

// A copy for one thread, handed back to its shelf when the lease ends.
struct NnModelLease {
  NnModelLease() = default;
  NnModelLease(NnModelLease&& other) noexcept;
  NnModelLease& operator=(NnModelLease&& other) noexcept;
  ~NnModelLease();

  NnModelShelf* shelf = nullptr;
  NnModelHandle model;  // null when loading failed
  std::string error;    // why, then
};

// An idle copy, a new one while there are fewer than maxCopies, or the next
// one handed back. Once a load has failed, every lease fails the same way
// (the waiting ones too).
NnModelLease leaseNnModel(NnModelShelf& shelf);

// Copies made so far, for tests and benches.
int nnShelfCopies(NnModelShelf& shelf);

}  // namespace zentro
