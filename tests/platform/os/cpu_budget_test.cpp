#include "platform/os/cpu_budget.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>

#include "platform/os/opencv_threads.h"

namespace zentro {
namespace {

// OpenBLAS sizes its pool by the machine; once a library exporting its
// thread setting is in the process, the budget's count reaches it. Where
// Debian's libblas.so.3 is OpenBLAS (libopenblas-dev installed), OpenCV
// has loaded it already and it takes the count; else a stand-in is loaded.
TEST(CpuBudget, OpenBlasGetsTheCountWhenLoaded) {
  using GetThreads = int (*)();
  if (auto get = reinterpret_cast<GetThreads>(::dlsym(RTLD_DEFAULT, "openblas_get_num_threads"))) {
    limitBlasThreads(3);
    EXPECT_EQ(get(), 3);
    runOpenCvInline();
    EXPECT_EQ(get(), 1);
    return;
  }
  limitBlasThreads(3);  // nothing loaded yet: no effect, no failure
  void* blas = ::dlopen(ZENTRO_FAKE_OPENBLAS, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(blas, nullptr) << ::dlerror();
  const int* recorded = static_cast<const int*>(::dlsym(blas, "fakeOpenblasThreads"));
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(*recorded, 0);
  limitBlasThreads(3);
  EXPECT_EQ(*recorded, 3);
  runOpenCvInline();
  EXPECT_EQ(*recorded, 1);
}

TEST(CpuBudget, QuotaTexts) {
  struct Case {
    const char* text;
    std::optional<int> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2},     {"150000 100000", 2},      {"50000 100000", 1},
      {"100000 100000", 1},           {"", std::nullopt},         {"garbage", std::nullopt}, {"0 100000", std::nullopt},
      {"-1 100000", std::nullopt},    {"100000 0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cpusFromCgroupQuota(c.text), c.cpus) << '"' << c.text << '"';
  EXPECT_EQ(cpusFromCfsQuota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cpusFromCfsQuota("250000\n", "100000\n"), 3);
}

TEST(CpuBudget, SettingAndCombination) {
  EXPECT_EQ(threadsFromSetting(nullptr), std::nullopt);
  EXPECT_EQ(threadsFromSetting(""), std::nullopt);
  EXPECT_EQ(threadsFromSetting("0"), std::nullopt);
  EXPECT_EQ(threadsFromSetting("65"), std::nullopt);
  EXPECT_EQ(threadsFromSetting("2x"), std::nullopt);
  EXPECT_EQ(threadsFromSetting(" 2"), std::nullopt);
  EXPECT_EQ(threadsFromSetting("3"), 3);
  EXPECT_EQ(threadsFromSetting("64"), 64);

  EXPECT_EQ(combineThreadBudget(16, std::nullopt, std::nullopt), 16);
  EXPECT_EQ(combineThreadBudget(16, 2, std::nullopt), 2);
  EXPECT_EQ(combineThreadBudget(2, 8, std::nullopt), 2);
  EXPECT_EQ(combineThreadBudget(16, std::nullopt, 64), 16);  // never more threads than CPUs
  EXPECT_EQ(combineThreadBudget(16, 4, 1), 1);
  EXPECT_EQ(combineThreadBudget(0, std::nullopt, std::nullopt), 1);
}

TEST(CpuBudget, AffinityFollowsTheMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const int all = affinityCpuCount();
  EXPECT_EQ(all, CPU_COUNT(&saved));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(affinityCpuCount(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace zentro
