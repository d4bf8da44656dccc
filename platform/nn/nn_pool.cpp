// The worker pool behind XNNPACK: the pthreadpool C API of <pthreadpool.h>
// (the functions libXNNPACK.so calls, plus create, destroy and the thread
// count), defined here with C linkage so the dynamic linker binds XNNPACK to
// these instead of a separate pthreadpool library.
//
// Unlike a spinning pool, idle workers sleep on a futex after a spin of about
// 3 us, and the calling thread waits for the last busy worker the same way.
// On two CPUs beside the video decoder, a 10 s clip took 8.0 s (12.2 CPU s)
// with a 3 us spin, 8-10 s (12-15 CPU s) with 1, 8 or 20 us: shorter spins
// cost more in futex calls than they save. Workers that have not
// joined a job by the time its items are gone are not waited for, so a worker
// that lost its CPU to another thread delays nothing.
//
// A job is the flat range of its tiles (the product of the tile counts per
// dimension); the calling thread and the workers take tiles from an atomic
// counter and turn each back into its indices. One job runs at a time per
// pool: concurrent calls on one pool are serialized by its mutex.

#include <linux/futex.h>
#include <pthread.h>
#include <pthreadpool.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <new>

#include "platform/os/cpu_budget.h"

namespace {

constexpr int kMaxDims = 6;

struct Job;
using TileCall = void (*)(const Job&, const size_t* start, const size_t* size);
using AnyFunction = void (*)();

// One parallelize call: per dimension its range and tile (1 where the call
// has no tile), and the task with a trampoline that passes the indices in the
// task's own argument order.
struct Job {
  int dims = 0;
  size_t range[kMaxDims] = {};
  size_t tile[kMaxDims] = {};
  size_t tiles[kMaxDims] = {};  // tile count per dimension
  size_t total = 0;             // product of tiles[]
  TileCall call = nullptr;
  AnyFunction function = nullptr;
  void* context = nullptr;
  uint32_t flags = 0;
};

// Runs the tiles [begin, end) of a job: decomposes `begin` once, then steps
// the indices like an odometer.
void runTiles(const Job& job, size_t begin, size_t end) {
  size_t index[kMaxDims];
  size_t rest = begin;
  for (int d = job.dims - 1; d >= 0; --d) {
    index[d] = rest % job.tiles[d];
    rest /= job.tiles[d];
  }
  size_t start[kMaxDims], size[kMaxDims];
  for (size_t item = begin; item < end; ++item) {
    for (int d = 0; d < job.dims; ++d) {
      start[d] = index[d] * job.tile[d];
      size[d] = std::min(job.tile[d], job.range[d] - start[d]);
    }
    job.call(job, start, size);
    for (int d = job.dims - 1; d >= 0; --d) {
      if (++index[d] < job.tiles[d]) break;
      index[d] = 0;
    }
  }
}

// Flush-to-zero and denormals-are-zero for the life of the object when the
// job asks for it; the previous MXCSR comes back after.
struct DenormalsOff {
  bool active;
  unsigned saved = 0;
  explicit DenormalsOff(uint32_t flags) : active(flags & PTHREADPOOL_FLAG_DISABLE_DENORMALS) {
    if (active) {
      saved = _mm_getcsr();
      _mm_setcsr(saved | 0x8040u);  // FTZ | DAZ
    }
  }
  ~DenormalsOff() {
    if (active) _mm_setcsr(saved);
  }
  DenormalsOff(const DenormalsOff&) = delete;
  DenormalsOff& operator=(const DenormalsOff&) = delete;
};

void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Spins for at most kSpin while `done` is false; returns done().
constexpr auto kSpin = std::chrono::microseconds(3);
template <typename Done>
bool spinBriefly(Done done) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (done()) return true;
      _mm_pause();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

// The control word of the current job: kClosed once its items are all
// handed out, plus the number of workers inside it.
constexpr uint32_t kClosed = 0x80000000u;

}  // namespace

struct pthreadpool {
  size_t threads = 1;  // workers + the calling thread
  pthread_t* workers = nullptr;
  size_t started = 0;
  pthread_mutex_t callMutex = PTHREAD_MUTEX_INITIALIZER;

  // Written by the caller only while no worker is inside a job; read by the
  // workers once they joined (each takes a copy). The counters that change
  // during a job sit on cache lines of their own.
  Job job;
  size_t chunk = 1;                                    // tiles taken at once
  alignas(64) std::atomic<size_t> next{0};             // next tile of the job to hand out
  alignas(64) std::atomic<uint32_t> control{kClosed};  // kClosed | workers inside; the caller sleeps on it
  alignas(64) std::atomic<uint32_t> generation{0};     // bumped per job; the workers sleep on it
  std::atomic<uint32_t> sleeping{0};                   // workers in (or entering) futexWait
  std::atomic<bool> stopping{false};
};

namespace {

// Enters the open job, if any: true when the worker may read the job and
// must leave it with leaveJob.
bool joinJob(pthreadpool& pool) {
  uint32_t c = pool.control.load(std::memory_order_relaxed);
  while (!(c & kClosed)) {
    if (pool.control.compare_exchange_weak(c, c + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  }
  return false;
}

void leaveJob(pthreadpool& pool) {
  const uint32_t before = pool.control.fetch_sub(1, std::memory_order_acq_rel);
  if (before == (kClosed | 1u)) futexWake(pool.control, 1);  // the caller waits for the last one
}

// Takes tiles, a chunk at a time, until none are left.
void takeTiles(pthreadpool& pool) {
  const Job job = pool.job;
  const size_t chunk = pool.chunk;
  DenormalsOff denormals(job.flags);
  for (;;) {
    const size_t begin = pool.next.fetch_add(chunk, std::memory_order_relaxed);
    if (begin >= job.total) break;
    runTiles(job, begin, std::min(begin + chunk, job.total));
  }
}

void* workerMain(void* argument) {
  pthreadpool& pool = *static_cast<pthreadpool*>(argument);
  uint32_t seen = pool.generation.load(std::memory_order_acquire);
  // A worker that starts after destroy began reads the final generation
  // here, and stopping with it.
  while (!pool.stopping.load(std::memory_order_acquire)) {
    auto fresh = [&] { return pool.generation.load(std::memory_order_acquire) != seen; };
    if (!spinBriefly(fresh)) {
      pool.sleeping.fetch_add(1, std::memory_order_seq_cst);
      while (pool.generation.load(std::memory_order_seq_cst) == seen) futexWait(pool.generation, seen);
      pool.sleeping.fetch_sub(1, std::memory_order_relaxed);
    }
    seen = pool.generation.load(std::memory_order_acquire);
    if (pool.stopping.load(std::memory_order_acquire)) break;
    if (joinJob(pool)) {
      takeTiles(pool);
      leaveJob(pool);
    }
  }
  return nullptr;
}

void stopWorkers(pthreadpool& pool) {
  pool.stopping.store(true, std::memory_order_release);
  pool.generation.fetch_add(1, std::memory_order_seq_cst);
  futexWake(pool.generation, INT_MAX);
  for (size_t i = 0; i < pool.started; ++i) pthread_join(pool.workers[i], nullptr);
  pool.started = 0;
}

// Runs a job on the calling thread alone, tiles in order.
void runInline(const Job& job) {
  DenormalsOff denormals(job.flags);
  runTiles(job, 0, job.total);
}

void runJob(pthreadpool* pool, Job& job) {
  job.total = 1;
  for (int d = 0; d < job.dims; ++d) {
    job.tile[d] = std::max<size_t>(job.tile[d], 1);
    job.tiles[d] = job.range[d] / job.tile[d] + (job.range[d] % job.tile[d] != 0);
    job.total *= job.tiles[d];
  }
  if (job.total == 0) return;
  if (!pool || pool->threads <= 1 || job.total == 1) {
    runInline(job);
    return;
  }
  pthread_mutex_lock(&pool->callMutex);
  // The previous job is closed and empty: no worker reads pool->job now.
  pool->job = job;
  // Small chunks balance the load when a thread loses its CPU; a few per
  // thread keep the shared counter quiet.
  pool->chunk = std::max<size_t>(1, job.total / (pool->threads * 8));
  pool->next.store(0, std::memory_order_relaxed);
  pool->control.store(0, std::memory_order_release);
  pool->generation.fetch_add(1, std::memory_order_seq_cst);
  if (pool->sleeping.load(std::memory_order_seq_cst) > 0) {
    const size_t helpers = std::min(job.total - 1, pool->threads - 1);
    futexWake(pool->generation, static_cast<int>(std::min<size_t>(helpers, INT_MAX)));
  }
  takeTiles(*pool);
  // Every tile is handed out: no one joins any more; wait for those inside.
  uint32_t c = pool->control.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
  if (c != kClosed) {
    auto empty = [&] { return pool->control.load(std::memory_order_acquire) == kClosed; };
    if (!spinBriefly(empty)) {
      while ((c = pool->control.load(std::memory_order_acquire)) != kClosed) futexWait(pool->control, c);
    }
  }
  pthread_mutex_unlock(&pool->callMutex);
}

template <typename Task>
AnyFunction anyFunction(Task task) {
  return reinterpret_cast<AnyFunction>(task);
}

template <typename Task>
Task taskOf(const Job& job) {
  return reinterpret_cast<Task>(job.function);
}

// A job over `dims` dimensions, each {range, tile}.
Job makeJob(AnyFunction function, void* context, uint32_t flags, std::initializer_list<std::pair<size_t, size_t>> dims,
            TileCall call) {
  Job job;
  job.function = function;
  job.context = context;
  job.flags = flags;
  job.call = call;
  for (const auto& [range, tile] : dims) {
    job.range[job.dims] = range;
    job.tile[job.dims] = tile;
    ++job.dims;
  }
  return job;
}

}  // namespace

extern "C" {

pthreadpool_t pthreadpool_create(size_t threads_count) {
  if (threads_count == 0) threads_count = static_cast<size_t>(zentro::threadBudget());
  auto* pool = new (std::nothrow) pthreadpool();
  if (!pool) return nullptr;
  pool->threads = threads_count;
  if (threads_count > 1) {
    pool->workers = new (std::nothrow) pthread_t[threads_count - 1];
    if (!pool->workers) {
      delete pool;
      return nullptr;
    }
    for (size_t i = 0; i + 1 < threads_count; ++i) {
      if (pthread_create(&pool->workers[i], nullptr, workerMain, pool) != 0) {
        stopWorkers(*pool);
        delete[] pool->workers;
        delete pool;
        return nullptr;
      }
      pool->started = i + 1;
    }
  }
  return pool;
}

void pthreadpool_destroy(pthreadpool_t threadpool) {
  if (!threadpool) return;
  stopWorkers(*threadpool);
  delete[] threadpool->workers;
  pthread_mutex_destroy(&threadpool->callMutex);
  delete threadpool;
}

size_t pthreadpool_get_threads_count(pthreadpool_t threadpool) { return threadpool ? threadpool->threads : 1; }

void pthreadpool_parallelize_1d(pthreadpool_t threadpool, pthreadpool_task_1d_t function, void* context, size_t range,
                                uint32_t flags) {
  Job job =
      makeJob(anyFunction(function), context, flags, {{range, 1}},
              [](const Job& j, const size_t* s, const size_t*) { taskOf<pthreadpool_task_1d_t>(j)(j.context, s[0]); });
  runJob(threadpool, job);
}

void pthreadpool_parallelize_1d_tile_1d(pthreadpool_t threadpool, pthreadpool_task_1d_tile_1d_t function, void* context,
                                        size_t range, size_t tile, uint32_t flags) {
  Job job = makeJob(anyFunction(function), context, flags, {{range, tile}},
                    [](const Job& j, const size_t* s, const size_t* n) {
                      taskOf<pthreadpool_task_1d_tile_1d_t>(j)(j.context, s[0], n[0]);
                    });
  runJob(threadpool, job);
}

void pthreadpool_parallelize_2d(pthreadpool_t threadpool, pthreadpool_task_2d_t function, void* context, size_t range_i,
                                size_t range_j, uint32_t flags) {
  Job job = makeJob(
      anyFunction(function), context, flags, {{range_i, 1}, {range_j, 1}},
      [](const Job& j, const size_t* s, const size_t*) { taskOf<pthreadpool_task_2d_t>(j)(j.context, s[0], s[1]); });
  runJob(threadpool, job);
}

void pthreadpool_parallelize_2d_tile_1d(pthreadpool_t threadpool, pthreadpool_task_2d_tile_1d_t function, void* context,
                                        size_t range_i, size_t range_j, size_t tile_j, uint32_t flags) {
  Job job = makeJob(anyFunction(function), context, flags, {{range_i, 1}, {range_j, tile_j}},
                    [](const Job& j, const size_t* s, const size_t* n) {
                      taskOf<pthreadpool_task_2d_tile_1d_t>(j)(j.context, s[0], s[1], n[1]);
                    });
  runJob(threadpool, job);
}

void pthreadpool_parallelize_2d_tile_2d(pthreadpool_t threadpool, pthreadpool_task_2d_tile_2d_t function, void* context,
                                        size_t range_i, size_t range_j, size_t tile_i, size_t tile_j, uint32_t flags) {
  Job job = makeJob(anyFunction(function), context, flags, {{range_i, tile_i}, {range_j, tile_j}},
                    [](const Job& j, const size_t* s, const size_t* n) {
                      taskOf<pthreadpool_task_2d_tile_2d_t>(j)(j.context, s[0], s[1], n[0], n[1]);
                    });
  runJob(threadpool, job);
}

void pthreadpool_parallelize_3d(pthreadpool_t threadpool, pthreadpool_task_3d_t function, void* context, size_t range_i,
                                size_t range_j, size_t range_k, uint32_t flags) {
  Job job = makeJob(anyFunction(function), context, flags, {{range_i, 1}, {range_j, 1}, {range_k, 1}},
                    [](const Job& j, const size_t* s, const size_t*) {
                      taskOf<pthreadpool_task_3d_t>(j)(j.context, s[0], s[1], s[2]);
                    });
  runJob(threadpool, job);
}

void pthreadpool_parallelize_3d_tile_2d(pthreadpool_t threadpool, pthreadpool_task_3d_tile_2d_t function, void* context,
                                        size_t range_i, size_t range_j, size_t range_k, size_t tile_j, size_t tile_k,
                                        uint32_t flags) {
  Job job = makeJob(anyFunction(function), context, flags, {{range_i, 1}, {range_j, tile_j}, {range_k, tile_k}},
                    [](const Job& j, const size_t* s, const size_t* n) {
                      taskOf<pthreadpool_task_3d_tile_2d_t>(j)(j.context, s[0], s[1], s[2], n[1], n[2]);
                    });
  runJob(threadpool, job);
}

void pthreadpool_parallelize_4d(pthreadpool_t threadpool, pthreadpool_task_4d_t function, void* context, size_t range_i,
                                size_t range_j, size_t range_k, size_t range_l, uint32_t flags) {
  Job job = makeJob(anyFunction(function), context, flags, {{range_i, 1}, {range_j, 1}, {range_k, 1}, {range_l, 1}},
                    [](const Job& j, const size_t* s, const size_t*) {
                      taskOf<pthreadpool_task_4d_t>(j)(j.context, s[0], s[1], s[2], s[3]);
                    });
  runJob(threadpool, job);
}

void pthreadpool_parallelize_4d_tile_2d(pthreadpool_t threadpool, pthreadpool_task_4d_tile_2d_t function, void* context,
                                        size_t range_i, size_t range_j, size_t range_k, size_t range_l, size_t tile_k,
                                        size_t tile_l, uint32_t flags) {
  Job job = makeJob(anyFunction(function), context, flags,
                    {{range_i, 1}, {range_j, 1}, {range_k, tile_k}, {range_l, tile_l}},
                    [](const Job& j, const size_t* s, const size_t* n) {
                      taskOf<pthreadpool_task_4d_tile_2d_t>(j)(j.context, s[0], s[1], s[2], s[3], n[2], n[3]);
                    });
  runJob(threadpool, job);
}

void pthreadpool_parallelize_5d(pthreadpool_t threadpool, pthreadpool_task_5d_t function, void* context, size_t range_i,
                                size_t range_j, size_t range_k, size_t range_l, size_t range_m, uint32_t flags) {
  Job job = makeJob(anyFunction(function), context, flags,
                    {{range_i, 1}, {range_j, 1}, {range_k, 1}, {range_l, 1}, {range_m, 1}},
                    [](const Job& j, const size_t* s, const size_t*) {
                      taskOf<pthreadpool_task_5d_t>(j)(j.context, s[0], s[1], s[2], s[3], s[4]);
                    });
  runJob(threadpool, job);
}

void pthreadpool_parallelize_5d_tile_2d(pthreadpool_t threadpool, pthreadpool_task_5d_tile_2d_t function, void* context,
                                        size_t range_i, size_t range_j, size_t range_k, size_t range_l, size_t range_m,
                                        size_t tile_l, size_t tile_m, uint32_t flags) {
  Job job = makeJob(anyFunction(function), context, flags,
                    {{range_i, 1}, {range_j, 1}, {range_k, 1}, {range_l, tile_l}, {range_m, tile_m}},
                    [](const Job& j, const size_t* s, const size_t* n) {
                      taskOf<pthreadpool_task_5d_tile_2d_t>(j)(j.context, s[0], s[1], s[2], s[3], s[4], n[3], n[4]);
                    });
  runJob(threadpool, job);
}

void pthreadpool_parallelize_6d_tile_2d(pthreadpool_t threadpool, pthreadpool_task_6d_tile_2d_t function, void* context,
                                        size_t range_i, size_t range_j, size_t range_k, size_t range_l, size_t range_m,
                                        size_t range_n, size_t tile_m, size_t tile_n, uint32_t flags) {
  Job job =
      makeJob(anyFunction(function), context, flags,
              {{range_i, 1}, {range_j, 1}, {range_k, 1}, {range_l, 1}, {range_m, tile_m}, {range_n, tile_n}},
              [](const Job& j, const size_t* s, const size_t* n) {
                taskOf<pthreadpool_task_6d_tile_2d_t>(j)(j.context, s[0], s[1], s[2], s[3], s[4], s[5], n[4], n[5]);
              });
  runJob(threadpool, job);
}

}  // extern "C"
