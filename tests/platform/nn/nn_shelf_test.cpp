// Copies of one network leased by several threads: each run gives what the
// network gives alone, no more copies run at once than the shelf holds, and
// a failed load fails every lease, the waiting ones too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/nn/models.h"
#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_shelf.h"

namespace zentro {
namespace {

NnLoadResult loadDetector() { return loadTfliteModel(modelBytes(ModelFile::faceDetectionShortRange), 1); }

// Random input `seed` in, every output out.
std::vector<float> runOn(NnModel& model, int seed) {
  std::mt19937 rng{static_cast<unsigned>(seed)};
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  float* in = modelInput(model, 0);
  for (size_t k = 0; k < modelInputInfo(model, 0).elementCount; ++k) in[k] = value(rng);
  if (!runModel(model)) return {};
  std::vector<float> all;
  for (size_t o = 0; o < modelOutputCount(model); ++o) {
    const float* out = modelOutput(model, o);
    all.insert(all.end(), out, out + modelOutputInfo(model, o).elementCount);
  }
  return all;
}

TEST(NnShelf, ThreadsTakingTurnsGetTheSerialOutputs) {
  constexpr int kThreads = 6, kRunsEach = 8;
  NnLoadResult alone = loadDetector();
  ASSERT_TRUE(alone.model) << alone.error;
  std::vector<std::vector<float>> expected;
  for (int seed = 0; seed < kThreads * kRunsEach; ++seed) expected.push_back(runOn(*alone.model, seed));

  std::atomic<int> loads{0}, leased{0}, mostLeased{0}, wrong{0};
  NnModelShelf shelf(
      [&] {
        ++loads;
        return loadDetector();
      },
      2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRunsEach; ++r) {
        NnModelLease lease = leaseNnModel(shelf);
        if (!lease.model) {
          ++wrong;
          continue;
        }
        const int now = ++leased;
        int most = mostLeased.load();
        while (now > most && !mostLeased.compare_exchange_weak(most, now)) {
        }
        const int seed = t * kRunsEach + r;
        if (runOn(*lease.model, seed) != expected[static_cast<size_t>(seed)]) ++wrong;
        --leased;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(mostLeased.load(), 2);
  EXPECT_GE(loads.load(), 1);
  EXPECT_LE(loads.load(), 2);
  EXPECT_EQ(nnShelfCopies(shelf), loads.load());
  // A copy handed back is leased again rather than a new one loaded.
  NnModelLease again = leaseNnModel(shelf);
  ASSERT_TRUE(again.model);
  EXPECT_EQ(runOn(*again.model, 3), expected[3]);
  EXPECT_EQ(loads.load(), nnShelfCopies(shelf));
}

TEST(NnShelf, AFailedLoadFailsEveryLease) {
  struct Case {
    const char* name;
    bool throws;
    const char* error;
  };
  const Case cases[] = {{"error", false, "unsupported operator SQUEEZE"}, {"exception", true, "std::bad_alloc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int loads = 0;
    NnModelShelf shelf(
        [&]() -> NnLoadResult {
          // The first copy loads; the second fails.
          if (loads++ == 0) return loadDetector();
          if (c.throws) throw std::bad_alloc();
          return {nullptr, c.error};
        },
        3);
    NnModelLease first = leaseNnModel(shelf);
    ASSERT_TRUE(first.model) << first.error;
    NnModelLease second = leaseNnModel(shelf);
    EXPECT_FALSE(second.model);
    EXPECT_EQ(second.error, c.error);
    first = NnModelLease();  // handed back: still every lease fails, and nothing more is loaded
    NnModelLease third = leaseNnModel(shelf);
    EXPECT_FALSE(third.model);
    EXPECT_EQ(third.error, c.error);
    EXPECT_EQ(loads, 2);
  }
}

TEST(NnShelf, ALeaseWaitingForTheOnlyCopyFailsWhenItsLoadFails) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> loading{false};
  NnModelShelf shelf(
      [&]() -> NnLoadResult {
        loading = true;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        return {nullptr, "out of memory"};
      },
      1);
  NnModelLease loaded, waited;
  std::thread loader([&] { loaded = leaseNnModel(shelf); });
  while (!loading) std::this_thread::yield();
  std::thread waiter([&] { waited = leaseNnModel(shelf); });  // the one copy is being made: waits
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  loader.join();
  waiter.join();
  EXPECT_FALSE(loaded.model);
  EXPECT_FALSE(waited.model);
  EXPECT_EQ(loaded.error, "out of memory");
  EXPECT_EQ(waited.error, "out of memory");
}

}  // namespace
}  // namespace zentro
