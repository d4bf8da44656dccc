/*
 * Hands out model copies under the shelf's one mutex: a lease takes an idle copy, or reserves a
 * slot and loads a new one with the lock released, or waits. Destroying or overwriting a lease
 * pushes its copy back and wakes one waiter. A lease points at its shelf, so the shelf must
 * outlive it.
 */
#include "platform/nn/nn_shelf.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace zentro {

NnModelShelf::NnModelShelf(NnModelLoader loader, int max) : load(std::move(loader)), maxCopies(std::max(max, 1)) {}

namespace {

void handBack(NnModelShelf& shelf, NnModelHandle model) {
  {
    std::lock_guard lock(shelf.mutex);
    shelf.idle.push_back(std::move(model));
  }
  shelf.returned.notify_one();
}

}  // namespace

NnModelLease::NnModelLease(NnModelLease&& other) noexcept
    : shelf(std::exchange(other.shelf, nullptr)), model(std::move(other.model)), error(std::move(other.error)) {}

NnModelLease& NnModelLease::operator=(NnModelLease&& other) noexcept {
  if (this != &other) {
    // Without this, the assignment below would delete the held copy while the shelf still counts
    // it, and its slot would be lost.
    if (shelf && model) handBack(*shelf, std::move(model));
    shelf = std::exchange(other.shelf, nullptr);
    model = std::move(other.model);
    error = std::move(other.error);
  }
  return *this;
}

NnModelLease::~NnModelLease() {
  if (shelf && model) handBack(*shelf, std::move(model));
}

NnModelLease leaseNnModel(NnModelShelf& shelf) {
  NnModelLease lease;
  {
    std::unique_lock lock(shelf.mutex);
    shelf.returned.wait(lock, [&] {
      return !shelf.error.empty() || !shelf.idle.empty() || shelf.copies + shelf.loading < shelf.maxCopies;
    });
    if (!shelf.error.empty()) {
      lease.error = shelf.error;
      return lease;
    }
    if (!shelf.idle.empty()) {
      lease.shelf = &shelf;
      lease.model = std::move(shelf.idle.back());
      shelf.idle.pop_back();
      return lease;
    }
    ++shelf.loading;  // loaded outside the lock: other threads keep leasing the idle copies
  }
  NnLoadResult loaded;
  try {
    loaded = shelf.load();
  } catch (const std::exception& e) {
    loaded = {nullptr, e.what()};
  }
  {
    std::lock_guard lock(shelf.mutex);
    // The reserved slot becomes a copy, so copies + loading is unchanged and nobody needs waking;
    // a failed load frees it.
    --shelf.loading;
    if (loaded.model) {
      ++shelf.copies;
      lease.shelf = &shelf;
      lease.model = std::move(loaded.model);
    } else {
      // Never left empty: an empty text means no failure to the waiting leases.
      if (shelf.error.empty()) shelf.error = loaded.error.empty() ? "the network could not be loaded" : loaded.error;
      lease.error = shelf.error;
    }
  }
  if (!lease.model) shelf.returned.notify_all();  // the waiting leases fail too
  return lease;
}

int nnShelfCopies(NnModelShelf& shelf) {
  std::lock_guard lock(shelf.mutex);
  return shelf.copies;
}

}  // namespace zentro
