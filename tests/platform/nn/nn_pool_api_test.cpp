// The worker pool behind XNNPACK (platform/nn/nn_pool.cpp) against the plain
// serial loops of <pthreadpool.h>: every tile visited exactly once with its
// clipped size, on no pool and on pools of 1, 2 and 4 threads; the denormals
// flag in effect inside the tasks and undone after; concurrent callers of one
// pool kept apart.
#include <pthreadpool.h>
#include <immintrin.h>

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Flush-to-zero is bit 15 (0x8000) of the MXCSR register and denormals-are-zero is bit 6 (0x0040).
// Checks compare the masked value with the whole constant, so one bit alone does not count as set.
constexpr unsigned kFtzDaz = 0x8040;

// dN is a loop over N dimensions, and a tK suffix means the last K of them are cut into tiles.
enum class Kind { d1, d1t1, d2, d2t1, d2t2, d3, d3t2, d4, d4t2, d5, d5t2, d6t2 };

// Both vectors need one entry per dimension, since record() and expectedCalls() walk them with the
// same index.
struct Case {
  Kind kind;
  std::vector<size_t> range;
  std::vector<size_t> tile;  // per dimension; 1 where the function takes none
};

// What the tasks saw: visits per grid element, faults, the MXCSR inside.
struct Record {
  // Borrowed, so the case must outlive the call that fills this record.
  const Case* c = nullptr;
  // One counter per grid element in row-major order, the last dimension varying fastest.
  std::unique_ptr<std::atomic<int>[]> visits;
  size_t elements = 0;
  // The counters are atomic because tasks on several threads share one Record. A tile adds at most
  // one here, as record() returns at its first bad dimension.
  std::atomic<int> badTiles{0};
  std::atomic<int> calls{0};
  std::atomic<int> withoutFtzDaz{0};
};

// Common body of all the adapters below: start and size hold one entry per dimension, with size 1
// where the loop is not tiled.
void record(void* context, const size_t* start, const size_t* size) {
  auto& r = *static_cast<Record*>(context);
  const Case& c = *r.c;
  const size_t dims = c.range.size();
  r.calls.fetch_add(1);
  if ((_mm_getcsr() & kFtzDaz) != kFtzDaz) r.withoutFtzDaz.fetch_add(1);
  for (size_t d = 0; d < dims; ++d) {
    // A tile must start on a multiple of the tile size, inside the range, and be cut at its end:
    // range 103 with tile 16 ends in a tile at 96 of size 7. Testing start against range first
    // keeps the unsigned subtraction from wrapping, and returning on a fault keeps the visits
    // index below in bounds.
    if (start[d] % c.tile[d] != 0 || start[d] >= c.range[d] || size[d] != std::min(c.tile[d], c.range[d] - start[d])) {
      r.badTiles.fetch_add(1);
      return;
    }
  }
  // Every element of the tile, odometer order.
  std::vector<size_t> at(start, start + dims);
  // The body may run before any bound is tested because a tile that passed the checks has at least
  // one element in each dimension.
  for (;;) {
    size_t linear = 0;
    // Row-major index: in a 7 x 13 grid, position {2, 5} gives 2 * 13 + 5 = 31.
    for (size_t d = 0; d < dims; ++d) linear = linear * c.range[d] + at[d];
    r.visits[linear].fetch_add(1);
    size_t d = dims;
    while (d > 0) {
      --d;
      // Step the innermost dimension; when it runs past the tile, reset it and carry into the next
      // one out. A carry out of dimension 0 means the tile is finished.
      if (++at[d] < start[d] + size[d]) break;
      at[d] = start[d];
      if (d == 0) return;
    }
  }
}

using S = size_t;
// The adapters turn each callback signature of the library into the two arrays record() takes.
// Only tiled dimensions receive a size from the library; the others are filled in as 1.
void t1(void* c, S i) {
  S s[] = {i}, n[] = {1};
  record(c, s, n);
}
void t1t1(void* c, S i, S ni) {
  S s[] = {i}, n[] = {ni};
  record(c, s, n);
}
void t2(void* c, S i, S j) {
  S s[] = {i, j}, n[] = {1, 1};
  record(c, s, n);
}
void t2t1(void* c, S i, S j, S nj) {
  S s[] = {i, j}, n[] = {1, nj};
  record(c, s, n);
}
void t2t2(void* c, S i, S j, S ni, S nj) {
  S s[] = {i, j}, n[] = {ni, nj};
  record(c, s, n);
}
void t3(void* c, S i, S j, S k) {
  S s[] = {i, j, k}, n[] = {1, 1, 1};
  record(c, s, n);
}
void t3t2(void* c, S i, S j, S k, S nj, S nk) {
  S s[] = {i, j, k}, n[] = {1, nj, nk};
  record(c, s, n);
}
void t4(void* c, S i, S j, S k, S l) {
  S s[] = {i, j, k, l}, n[] = {1, 1, 1, 1};
  record(c, s, n);
}
void t4t2(void* c, S i, S j, S k, S l, S nk, S nl) {
  S s[] = {i, j, k, l}, n[] = {1, 1, nk, nl};
  record(c, s, n);
}
void t5(void* c, S i, S j, S k, S l, S m) {
  S s[] = {i, j, k, l, m}, n[] = {1, 1, 1, 1, 1};
  record(c, s, n);
}
void t5t2(void* c, S i, S j, S k, S l, S m, S nl, S nm) {
  S s[] = {i, j, k, l, m}, n[] = {1, 1, 1, nl, nm};
  record(c, s, n);
}
void t6t2(void* c, S i, S j, S k, S l, S m, S o, S nm, S no) {
  S s[] = {i, j, k, l, m, o}, n[] = {1, 1, 1, 1, nm, no};
  record(c, s, n);
}

// Only the tile sizes of tiled dimensions are handed over, so a case must hold 1 in the others or
// record() would report bad tiles. The library returns once all items are done, which lets callers
// read r straight after.
void call(pthreadpool_t pool, const Case& c, Record& r, uint32_t flags) {
  const auto& R = c.range;
  const auto& T = c.tile;
  switch (c.kind) {
    case Kind::d1: pthreadpool_parallelize_1d(pool, t1, &r, R[0], flags); break;
    case Kind::d1t1: pthreadpool_parallelize_1d_tile_1d(pool, t1t1, &r, R[0], T[0], flags); break;
    case Kind::d2: pthreadpool_parallelize_2d(pool, t2, &r, R[0], R[1], flags); break;
    case Kind::d2t1: pthreadpool_parallelize_2d_tile_1d(pool, t2t1, &r, R[0], R[1], T[1], flags); break;
    case Kind::d2t2: pthreadpool_parallelize_2d_tile_2d(pool, t2t2, &r, R[0], R[1], T[0], T[1], flags); break;
    case Kind::d3: pthreadpool_parallelize_3d(pool, t3, &r, R[0], R[1], R[2], flags); break;
    case Kind::d3t2: pthreadpool_parallelize_3d_tile_2d(pool, t3t2, &r, R[0], R[1], R[2], T[1], T[2], flags); break;
    case Kind::d4: pthreadpool_parallelize_4d(pool, t4, &r, R[0], R[1], R[2], R[3], flags); break;
    case Kind::d4t2:
      pthreadpool_parallelize_4d_tile_2d(pool, t4t2, &r, R[0], R[1], R[2], R[3], T[2], T[3], flags);
      break;
    case Kind::d5: pthreadpool_parallelize_5d(pool, t5, &r, R[0], R[1], R[2], R[3], R[4], flags); break;
    case Kind::d5t2:
      pthreadpool_parallelize_5d_tile_2d(pool, t5t2, &r, R[0], R[1], R[2], R[3], R[4], T[3], T[4], flags);
      break;
    case Kind::d6t2:
      pthreadpool_parallelize_6d_tile_2d(pool, t6t2, &r, R[0], R[1], R[2], R[3], R[4], R[5], T[4], T[5], flags);
      break;
  }
}

// Product of the tile counts, each rounded up: 103 by 16 gives (103 + 15) / 16 = 7, and {17, 29}
// by {4, 6} gives 5 * 5 = 25. A zero range makes the product 0.
size_t expectedCalls(const Case& c) {
  size_t calls = 1;
  for (size_t d = 0; d < c.range.size(); ++d) calls *= (c.range[d] + c.tile[d] - 1) / c.tile[d];
  return calls;
}

// Built once and kept for the whole run, so the pointers stored in Record::c stay valid.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {Kind::d1, {0}, {1}},
      {Kind::d1, {1}, {1}},
      {Kind::d1, {1000}, {1}},
      {Kind::d1t1, {0}, {4}},
      {Kind::d1t1, {1}, {4}},
      {Kind::d1t1, {64}, {16}},   // no remainder
      {Kind::d1t1, {103}, {16}},  // remainder 7
      {Kind::d1t1, {5}, {16}},    // one clipped tile
      {Kind::d2, {7, 13}, {1, 1}},
      {Kind::d2, {0, 13}, {1, 1}},
      {Kind::d2, {1, 1}, {1, 1}},
      {Kind::d2t1, {5, 37}, {1, 8}},
      {Kind::d2t1, {3, 32}, {1, 8}},
      {Kind::d2t2, {17, 29}, {4, 6}},
      {Kind::d2t2, {16, 24}, {4, 6}},
      {Kind::d2t2, {3, 29}, {4, 100}},
      {Kind::d3, {3, 5, 7}, {1, 1, 1}},
      {Kind::d3, {3, 0, 7}, {1, 1, 1}},
      {Kind::d3t2, {3, 10, 11}, {1, 4, 3}},
      {Kind::d3t2, {2, 8, 9}, {1, 4, 3}},
      {Kind::d4, {2, 3, 4, 5}, {1, 1, 1, 1}},
      {Kind::d4t2, {2, 3, 10, 7}, {1, 1, 3, 2}},
      {Kind::d4t2, {1, 1, 1, 1}, {1, 1, 3, 2}},
      {Kind::d5, {2, 3, 2, 3, 4}, {1, 1, 1, 1, 1}},
      {Kind::d5t2, {2, 2, 3, 9, 10}, {1, 1, 1, 4, 3}},
      {Kind::d5t2, {2, 2, 3, 0, 10}, {1, 1, 1, 4, 3}},
      {Kind::d6t2, {2, 1, 2, 3, 9, 7}, {1, 1, 1, 1, 2, 5}},
      {Kind::d6t2, {1, 2, 1, 2, 8, 10}, {1, 1, 1, 1, 2, 5}},
  };
  return all;
}

struct PoolDeleter {
  // unique_ptr skips its deleter for a null pointer, so the null pool used for 0 threads never
  // gets here.
  void operator()(pthreadpool_t pool) const { pthreadpool_destroy(pool); }
};
using Pool = std::unique_ptr<std::remove_pointer_t<pthreadpool_t>, PoolDeleter>;

TEST(NnPoolApi, EveryTileOnceWithItsClippedSize) {
  for (size_t threads :
       {static_cast<size_t>(0), static_cast<size_t>(1), static_cast<size_t>(2), static_cast<size_t>(4)}) {
    // Zero threads stands for a null pool, on which the library runs the loop in the calling
    // thread.
    Pool pool(threads ? pthreadpool_create(threads) : nullptr);
    if (threads) {
      ASSERT_TRUE(pool);
      EXPECT_EQ(pthreadpool_get_threads_count(pool.get()), threads);
    }
    for (size_t i = 0; i < cases().size(); ++i) {
      const Case& c = cases()[i];
      SCOPED_TRACE("pool " + std::to_string(threads) + ", case " + std::to_string(i));
      Record r;
      r.c = &c;
      r.elements = 1;
      for (size_t n : c.range) r.elements *= n;
      // The trailing parentheses zero the counters. With an empty range the array has no elements,
      // and the call count alone shows that no task ran.
      r.visits.reset(new std::atomic<int>[r.elements]());
      call(pool.get(), c, r, 0);
      EXPECT_EQ(r.badTiles.load(), 0);
      EXPECT_EQ(static_cast<size_t>(r.calls.load()), expectedCalls(c));
      // Counted first and checked once, so a broken case gives one failure instead of one per
      // element.
      size_t wrong = 0;
      for (size_t e = 0; e < r.elements; ++e) wrong += r.visits[e].load() != 1;
      EXPECT_EQ(wrong, 0u) << "elements not visited exactly once";
    }
  }
}

TEST(NnPoolApi, DenormalsFlagHoldsInsideTheTasksAndIsUndoneAfter) {
  // MXCSR belongs to each thread, so this is the caller's own copy; the tasks read that of the
  // thread they run on.
  const unsigned before = _mm_getcsr();
  ASSERT_NE(before & kFtzDaz, kFtzDaz) << "the test expects FTZ/DAZ off on entry";
  const Case c = {Kind::d2t2, {40, 40}, {3, 3}};
  for (size_t threads : {static_cast<size_t>(0), static_cast<size_t>(1), static_cast<size_t>(4)}) {
    SCOPED_TRACE("pool " + std::to_string(threads));
    Pool pool(threads ? pthreadpool_create(threads) : nullptr);
    // The order matters: the run with the flag comes first on the same pool, so a worker that kept
    // the bits set would be caught by the run without it.
    for (uint32_t flags : {static_cast<uint32_t>(PTHREADPOOL_FLAG_DISABLE_DENORMALS), static_cast<uint32_t>(0)}) {
      Record r;
      r.c = &c;
      r.elements = 1600;
      r.visits.reset(new std::atomic<int>[r.elements]());
      call(pool.get(), c, r, flags);
      if (flags) EXPECT_EQ(r.withoutFtzDaz.load(), 0) << "a task ran without FTZ/DAZ";
      else EXPECT_EQ(r.withoutFtzDaz.load(), r.calls.load()) << "FTZ/DAZ stayed on a worker";
      // The caller can run tasks itself, so its whole register is compared after each run.
      EXPECT_EQ(_mm_getcsr(), before);
    }
  }
}

// Two threads drive one pool at once: each job still visits all its tiles
// once, and tasks of the two jobs never run at the same time.
struct Exclusive {
  // Two counters shared by both jobs: a job raises running[me] and watches running[1 - me].
  std::atomic<int>* running;  // [2]
  int me;
  std::atomic<int> overlaps{0};
  std::atomic<int> calls{0};
};

// Raising its own counter before reading the other means that, of two overlapping tasks from
// different jobs, the later one to start sees the first. Tasks of the same job may overlap, hence
// counters rather than flags.
void exclusiveTask(void* context, size_t) {
  auto& e = *static_cast<Exclusive*>(context);
  e.running[e.me].fetch_add(1);
  if (e.running[1 - e.me].load() != 0) e.overlaps.fetch_add(1);
  // Stretches the task so that an overlap has time to show in the second check.
  for (int spin = 0; spin < 200; ++spin) _mm_pause();
  if (e.running[1 - e.me].load() != 0) e.overlaps.fetch_add(1);
  e.running[e.me].fetch_sub(1);
  e.calls.fetch_add(1);
}

TEST(NnPoolApi, ConcurrentCallersOfOnePoolAreSerialized) {
  Pool pool(pthreadpool_create(4));
  ASSERT_TRUE(pool);
  std::atomic<int> running[2] = {0, 0};
  Exclusive jobs[2] = {{running, 0}, {running, 1}};
  constexpr int kJobs = 300, kItems = 64;
  auto drive = [&](Exclusive& e) {
    // Each call returns only when its 64 items are done, so the calls of one thread follow each
    // other and only the two threads compete.
    for (int i = 0; i < kJobs; ++i) pthreadpool_parallelize_1d(pool.get(), exclusiveTask, &e, kItems, 0);
  };
  // std::ref is needed because std::thread copies its arguments and Exclusive, holding atomics,
  // cannot be copied.
  std::thread a(drive, std::ref(jobs[0])), b(drive, std::ref(jobs[1]));
  a.join();
  b.join();
  for (const Exclusive& e : jobs) {
    EXPECT_EQ(e.calls.load(), kJobs * kItems);
    EXPECT_EQ(e.overlaps.load(), 0);
  }
}

// Workers that have not started yet when the pool is destroyed still stop.
TEST(NnPoolApi, DestroyRightAfterCreateReturns) {
  // Repeated because the outcome depends on thread timing. Even rounds destroy the pool with no
  // work given; odd rounds run one small job first.
  for (int i = 0; i < 50; ++i) {
    Pool pool(pthreadpool_create(4));
    ASSERT_TRUE(pool);
    if (i % 2) {
      Exclusive e{nullptr, 0};
      std::atomic<int> running[2] = {0, 0};
      e.running = running;
      pthreadpool_parallelize_1d(pool.get(), exclusiveTask, &e, 8, 0);
      EXPECT_EQ(e.calls.load(), 8);
    }
  }
}

}  // namespace
