// The thread budget as the process sees it: the shared network pool and
// OpenCV's pool follow it. The budget is read once per process, so each case
// runs this test binary again as a child with its CPUs and ZENTRO_THREADS set,
// and the child reports what it sees.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/cpu_budget.h"
#include "platform/vision/face_finder.h"
#include "platform/nn/models.h"
#include "platform/nn/nn_runner.h"
#include "platform/os/posix_handles.h"
#include "tests/support/child_run.h"

namespace zentro {
namespace {

constexpr const char* kHookVariable = "ZENTRO_TEST_BUDGET_HOOK";

// The child's half: loads models the way the services do (the face models,
// a segmentation network on the default pool, a detector asking for two
// threads) and prints the budget, the pool's threads and OpenCV's. Not a
// ctest test of its own (CMakeLists.txt leaves ThreadBudgetHook out).
TEST(ThreadBudgetHook, Report) {
  if (!std::getenv(kHookVariable)) GTEST_SKIP() << "runs as a child of ThreadBudgetMedia tests";
  FaceModelsResult face = loadFaceModels(0);
  ASSERT_TRUE(face.models) << face.error;
  NnLoadResult segmentation = loadTfliteModel(modelBytes(ModelFile::selfieSegmentation), 0);
  NnLoadResult detector = loadTfliteModel(modelBytes(ModelFile::faceDetectionShortRange), 2);
  ASSERT_TRUE(segmentation.model && detector.model);
  ASSERT_TRUE(runModel(*segmentation.model) && runModel(*detector.model));
  std::printf("\nbudget=%d pool=%zu opencv=%d\n", threadBudget(), nnSharedPoolThreads(), cv::getNumThreads());
}

struct ChildView {
  int budget = -1, opencv = -1;
  long pool = -1;
};

// Runs the hook in a child limited to the first `cpus` CPUs of this process
// (all when 0), with ZENTRO_THREADS set to `setting` (unset when null).
std::optional<ChildView> childView(int cpus, const char* setting) {
  test::Pipe out = test::makePipe();
  if (!out.readEnd.valid()) return std::nullopt;
  cpu_set_t mine;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return std::nullopt;
  cpu_set_t limited;
  CPU_ZERO(&limited);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &limited);
      ++taken;
    }
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out.writeEnd.get(), 1);
    const UniqueFd devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    dup2(devnull.get(), 2);
    if (cpus > 0) sched_setaffinity(0, sizeof limited, &limited);
    if (setting) setenv("ZENTRO_THREADS", setting, 1);
    else unsetenv("ZENTRO_THREADS");
    setenv(kHookVariable, "1", 1);
    execl("/proc/self/exe", "zentro_tests", "--gtest_filter=ThreadBudgetHook.Report", nullptr);
    _exit(127);
  }
  out.writeEnd.reset();
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out.readEnd.get(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  out.readEnd.reset();
  int status = 0;
  waitpid(pid, &status, 0);
  const size_t at = text.find("budget=");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) return std::nullopt;
  ChildView view;
  if (std::sscanf(text.c_str() + at, "budget=%d pool=%ld opencv=%d", &view.budget, &view.pool, &view.opencv) != 3) {
    return std::nullopt;
  }
  return view;
}

TEST(ThreadBudget, PoolSizeForABudget) {
  const std::pair<int, int> cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 4}, {6, 4}, {8, 4}, {16, 4}, {64, 4}};
  for (auto [budget, pool] : cases) EXPECT_EQ(nnPoolThreadsFor(budget), pool) << "budget " << budget;
}

TEST(ThreadBudgetMedia, PoolsFollowTheCpusAndTheSetting) {
  const int all = affinityCpuCount();
  struct Case {
    int cpus;             // 0: all of this process's
    const char* setting;  // ZENTRO_THREADS, null: unset
    int budget;
  };
  std::vector<Case> cases = {
      {1, nullptr, 1},  // taskset -c 0
      {0, "1", 1},
      {0, "64", all},  // the setting never raises the budget above the CPUs
      {0, "bogus", all},
  };
  if (all >= 2) {
    cases.push_back({2, nullptr, 2});
    cases.push_back({2, "1", 1});
  }
  if (all >= 4) cases.push_back({0, "4", 4});
  for (const Case& c : cases) {
    SCOPED_TRACE("cpus " + std::to_string(c.cpus) + ", ZENTRO_THREADS " + (c.setting ? c.setting : "unset"));
    std::optional<ChildView> view = childView(c.cpus, c.setting);
    ASSERT_TRUE(view) << "the child did not report";
    EXPECT_EQ(view->budget, c.budget);
    // One pool for every model, whatever count each asked for.
    EXPECT_EQ(view->pool, long(nnPoolThreadsFor(c.budget)));
    EXPECT_EQ(view->opencv, helperThreadsFor(c.budget));
  }
}

}  // namespace
}  // namespace zentro
