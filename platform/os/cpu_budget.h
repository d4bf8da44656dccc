// The process's thread budget: how many threads may be busy at once. It comes
// from the CPUs the process may run on (its affinity mask) and, when one is
// set, its cgroup CPU quota; ZENTRO_THREADS (1..64) can lower it. Every worker
// pool and decoder in the process draws from this one number.
#pragma once

#include <optional>
#include <string_view>

namespace zentro {

// CPUs a quota line of cgroup v2's cpu.max allows ("max 100000" -> none,
// "150000 100000" -> 2: a partial CPU rounds up). Empty when the text sets no
// limit or cannot be read.
std::optional<int> cpusFromCgroupQuota(std::string_view cpuMax);

// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us texts.
std::optional<int> cpusFromCfsQuota(std::string_view quotaText, std::string_view periodText);

// A ZENTRO_THREADS text: a count from 1 to 64, or empty when unset or invalid.
std::optional<int> threadsFromSetting(const char* text);

// The budget from its parts: the affinity count, lowered by the quota and by
// the setting when they are smaller. Never below 1.
int combineThreadBudget(int affinityCpus, std::optional<int> quotaCpus, std::optional<int> setting);

// CPUs in the calling thread's affinity mask (at least 1).
int affinityCpuCount();

// CPUs allowed by the cgroup quota of this process, if any.
std::optional<int> cgroupCpuLimit();

// The process's budget, read once (affinity, quota, ZENTRO_THREADS) and kept.
int threadBudget();

// Below this budget the main thread's own work (the networks, OpenCV's
// loops) stays on the main thread and the other CPUs go to the video
// decoder: on two cores, helper threads beside the decoder cost more CPU
// time than they saved (a 10 s 1080p run: OpenCV's pool of 2 took 12-13 CPU s
// against 10 with the loops inline, at the same wall time).
constexpr int kMinBudgetForHelperThreads = 4;

// Threads for work that runs beside the main thread's: 1 (the main thread
// alone) below kMinBudgetForHelperThreads, else the budget.
constexpr int helperThreadsFor(int budget) { return budget < kMinBudgetForHelperThreads ? 1 : budget; }

}  // namespace zentro
