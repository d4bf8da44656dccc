/*
 * Works out how many threads the process may use: the smallest of the CPU count in the affinity
 * mask, the CPU limit of its cgroups and the ZENTRO_THREADS setting, but at least one. The parsers
 * return nullopt for text that gives no usable limit, and such a source then drops out of the
 * minimum instead of failing. threadBudget combines the sources on its first call and keeps the
 * answer, so later changes to affinity, cgroup or environment have no effect on it.
 */
#include "platform/os/cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zentro {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// The whole trimmed text must be one number: "12x", an empty text and a value too large for long
// long all give nullopt.
std::optional<long long> wholeNumber(std::string_view text) {
  text = trimmed(text);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int> cpusFromPair(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up, so a fractional quota still counts its last partial CPU: 150000 over 100000 gives
  // 2.
  long long cpus = (quota + period - 1) / period;
  return static_cast<int>(std::clamp<long long>(cpus, 1, 4096));
}

std::optional<std::string> fileText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cgroup paths of this process from /proc/self/cgroup: the v2 entry
// ("0::/path") and the v1 entry whose controllers include cpu.
void cgroupPaths(std::string& v2, std::string& v1Cpu) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    size_t first = line.find(':');
    // Only the first two colons separate fields; the path is the rest of the line and may hold
    // colons itself.
    size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      v2 = path;
      continue;
    }
    std::stringstream list(controllers);
    std::string name;
    while (std::getline(list, name, ',')) {
      // Compares whole names from the comma-separated list, so cpuset or cpuacct alone does not
      // match.
      if (name == "cpu") v1Cpu = path;
    }
  }
}

}  // namespace

std::optional<int> cpusFromCgroupQuota(std::string_view cpuMax) {
  cpuMax = trimmed(cpuMax);
  size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota = cpuMax.substr(0, space);
  // "max" means no quota, while "200000 100000" gives 2 CPUs.
  if (quota == "max") return std::nullopt;
  std::optional<long long> q = wholeNumber(quota);
  std::optional<long long> p = wholeNumber(cpuMax.substr(space + 1));
  if (!q || !p) return std::nullopt;
  return cpusFromPair(*q, *p);
}

std::optional<int> cpusFromCfsQuota(std::string_view quotaText, std::string_view periodText) {
  std::optional<long long> q = wholeNumber(quotaText);
  std::optional<long long> p = wholeNumber(periodText);
  if (!q || !p) return std::nullopt;  // -1 (no quota) falls out in cpusFromPair
  return cpusFromPair(*q, *p);
}

std::optional<int> threadsFromSetting(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::optional<long long> n = wholeNumber(text);
  // wholeNumber would trim a leading space, so it is refused separately here.
  if (!n || text[0] == ' ' || *n < 1 || *n > 64) return std::nullopt;
  return static_cast<int>(*n);
}

// Quota and setting can only lower the affinity count: 8 CPUs, a quota of 2 and a setting of 4
// give 2.
int combineThreadBudget(int affinityCpus, std::optional<int> quotaCpus, std::optional<int> setting) {
  int budget = std::max(1, affinityCpus);
  if (quotaCpus) budget = std::min(budget, *quotaCpus);
  if (setting) budget = std::min(budget, *setting);
  return std::max(1, budget);
}

int affinityCpuCount() {
  // The mask can be larger than cpu_set_t on machines with many CPUs.
  for (size_t cpus = CPU_SETSIZE; cpus <= 1 << 16; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 1;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    // Process id 0 selects the calling thread, so the mask counted is that of whichever thread
    // asks.
    if (sched_getaffinity(0, bytes, set) == 0) {
      int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return std::max(1, count);
    }
    CPU_FREE(set);
    // EINVAL means the set is smaller than the kernel's mask, so the loop retries with twice the
    // size; another error falls back to one CPU.
    if (errno != EINVAL) return 1;
  }
  return 1;
}

std::optional<int> cgroupCpuLimit() {
  std::string v2, v1;
  cgroupPaths(v2, v1);
  // A limit can sit on the process's own cgroup or on any parent: the
  // smallest one along the path applies.
  std::optional<int> limit;
  auto lower = [&limit](std::optional<int> cpus) {
    if (cpus && (!limit || *cpus < *limit)) limit = cpus;
  };
  if (!v2.empty()) {
    // Climbs from the process's cgroup to the root: "/a/b", then "/a", then "/", where the loop
    // ends after reading. A level without a readable cpu.max is passed over.
    for (std::string path = v2;;) {
      if (std::optional<std::string> text = fileText("/sys/fs/cgroup" + path + "/cpu.max")) {
        lower(cpusFromCgroupQuota(*text));
      }
      if (path.empty() || path == "/") break;
      size_t slash = path.rfind('/');
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
  }
  if (!v1.empty()) {
    // The cpu controller may be mounted under either directory name; a limit needs both the quota
    // and the period file.
    for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      std::string dir = std::string(root) + (v1 == "/" ? "" : v1);
      std::optional<std::string> quota = fileText(dir + "/cpu.cfs_quota_us");
      std::optional<std::string> period = fileText(dir + "/cpu.cfs_period_us");
      if (quota && period) lower(cpusFromCfsQuota(*quota, *period));
    }
  }
  return limit;
}

int threadBudget() {
  static const int budget =
      combineThreadBudget(affinityCpuCount(), cgroupCpuLimit(), threadsFromSetting(std::getenv("ZENTRO_THREADS")));
  return budget;
}

}  // namespace zentro
