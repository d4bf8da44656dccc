// Neural-network runner: per model, the time to load (parse and build the
// runtime) and the median latency of one inference (the engine's invoke, plus
// the output concatenation of the short-range face detector) on the calling
// thread alone and on pools of 2 and of 4 threads where the budget allows, next
// to the reference figures, with the CPU time each inference takes. Each pool
// is the model's own (loadNnGraphOnOwnPool); "zentro_bench nn_child" prints
// the figures of the shared pool the budget gives.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/os/cpu_budget.h"
#include "platform/nn/models.h"
#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_tflite.h"
#include "platform/nn/nn_tfjs.h"
#include "platform/vision/matting_network.h"

namespace zentro::bench {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct NnBenchModel {
  ModelFile file;
  double reference1, reference2;  // ms, 1 and 2 threads
};

constexpr NnBenchModel kNnBenchModels[] = {
    {ModelFile::faceDetectionShortRange, 4.5, 2.8},
    {ModelFile::faceDetectionFullRange, 14, 8.5},
    {ModelFile::selfieSegmentation, 12, 7.5},
    {ModelFile::selfieSegmentationLandscape, 6.9, 4.3},
    {ModelFile::faceLandmark, 5.9, 3.6},
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct Latency {
  double loadMs = 0, minMs = 0, medianMs = 0, p90Ms = 0, cpuMs = 0;
  bool ok = false;
};

Latency measureLoaded(NnLoadResult loaded, const std::string& name, int runs, Latency result,
                      NnModelProfile* profile = nullptr);

// threads 0: the shared pool, as the tool loads models; otherwise a pool of
// exactly that many threads (1: the calling thread).
Latency measure(ModelFile file, int threads, int runs) {
  Latency result;
  const auto start = Clock::now();
  NnLoadResult loaded = threads == 0 ? loadTfliteModel(modelBytes(file), 0)
                                     : loadNnGraphOnOwnPool(readTfliteGraph(modelBytes(file)).graph, threads);
  result.loadMs = msSince(start);
  return measureLoaded(std::move(loaded), std::string(modelFileName(file)), runs, result);
}

// The matting network at width x height: folding, conversion and engine
// set-up count as its load.
Latency measureMatting(int width, int height, int threads, int runs, NnModelProfile* profile) {
  Latency result;
  const auto start = Clock::now();
  MattingGraph folded = foldMattingModel(width, height);
  NnGraphResult converted = folded.error.empty() ? convertTfjsGraph(folded.model, folded.outputs) : NnGraphResult{};
  if (!folded.error.empty() || !converted.error.empty()) {
    std::printf("  rvm: %s%s\n", folded.error.c_str(), converted.error.c_str());
    return result;
  }
  NnLoadResult loaded = loadNnGraphOnOwnPool(std::move(converted.graph), threads);
  result.loadMs = msSince(start);
  return measureLoaded(std::move(loaded), "rvm", runs, result, profile);
}

// The matting network as the segmenter runs it, cut at its state: the
// median ms of its state-free part and of its recurrent part, a pool of
// `threads` each.
struct MattingParts {
  double stateFreeMs = 0, recurrentMs = 0, handoffMiB = 0;
  bool ok = false;
};

MattingParts measureMattingParts(int width, int height, int threads, int runs) {
  MattingParts parts;
  MattingNetwork net = loadMattingNetwork(width, height, threads);
  if (!net.stateFree) return parts;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(0, 1);
  float* src = mattingSource(net);
  for (size_t i = 0; i < static_cast<size_t>(width) * static_cast<size_t>(height) * 3; ++i) src[i] = dist(rng);
  std::vector<float> handoff;
  std::vector<double> free, recurrent;
  for (int i = 0; i < runs + 5; ++i) {
    const auto t0 = Clock::now();
    if (!runMattingStateFree(net, handoff)) return parts;
    const auto t1 = Clock::now();
    if (!runMattingRecurrent(net, handoff)) return parts;
    if (i < 5) continue;  // warm caches and workers
    free.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    recurrent.push_back(msSince(t1));
  }
  std::sort(free.begin(), free.end());
  std::sort(recurrent.begin(), recurrent.end());
  parts.stateFreeMs = free[free.size() / 2];
  parts.recurrentMs = recurrent[recurrent.size() / 2];
  parts.handoffMiB = static_cast<double>(net.handoffFloats) * sizeof(float) / 1048576.0;
  parts.ok = true;
  return parts;
}

// The steps of one part of the cut matting network with their median ms
// over `runs` runs on a pool of `threads`; runtimePerOperator: one operator
// a step.
std::vector<NnStepProfile> profilePart(const NnGraph& part, int threads, bool runtimePerOperator, int runs) {
  NnLoadResult loaded = loadNnGraphOnOwnPool(part, threads, runtimePerOperator);
  if (!loaded.model) return {};
  NnModel& model = *loaded.model;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(0, 1);
  for (size_t i = 0; i < modelInputCount(model); ++i)
    for (size_t k = 0; k < modelInputInfo(model, i).elementCount; ++k) modelInput(model, i)[k] = dist(rng);
  for (int i = 0; i < 5; ++i) runModel(model);
  std::vector<std::vector<double>> ms;
  std::vector<NnStepProfile> steps;
  for (int i = 0; i < runs; ++i) {
    runModel(model);
    steps = modelProfile(model).steps;
    ms.resize(steps.size());
    for (size_t k = 0; k < steps.size(); ++k) ms[k].push_back(steps[k].ms);
  }
  for (size_t k = 0; k < steps.size(); ++k) {
    std::sort(ms[k].begin(), ms[k].end());
    steps[k].ms = ms[k][ms[k].size() / 2];
  }
  return steps;
}

// Where the matting network's time goes at width x height, on the calling
// thread and on pools of 2 and 4: per step as the segmenter runs it (both
// parts of the cut), then per operator kind and output size with a runtime
// per operator. GFLOP/s: 2 x the multiply-adds of the convolutions.
void profileMatting(int width, int height) {
  MattingGraph folded = foldMattingModel(width, height);
  NnGraphResult converted = folded.error.empty() ? convertTfjsGraph(folded.model, folded.outputs) : NnGraphResult{};
  if (!folded.error.empty() || !converted.error.empty()) return;
  std::vector<int> state;
  for (int t : converted.graph.inputs)
    if (converted.graph.tensors[static_cast<size_t>(t)].name != "src") state.push_back(t);
  const NnGraphCut cut = cutNnGraphAtState(std::move(converted.graph), state);
  const int pools[3] = {1, 2, 4};
  constexpr int kRunsEach = 25;
  std::printf("matting network %dx%d by step as the segmenter runs it, median ms of %d runs, own pools\n", width,
              height, kRunsEach);
  std::printf("  %-11s %-4s %-44s %8s %8s %8s %8s %9s\n", "part", "step", "operators (last result)", "MMAC", "ms 1",
              "ms 2", "ms 4", "GFLOP/s 1");
  double totals[2][3] = {};
  double totalMac = 0;
  for (const NnGraph* part : {&cut.stateFree, &cut.dependent}) {
    std::vector<NnStepProfile> runs[3];
    for (int p = 0; p < 3; ++p) runs[p] = profilePart(*part, pools[p], false, kRunsEach);
    const char* partName = part == &cut.stateFree ? "state-free" : "recurrent";
    for (size_t k = 0; k < runs[0].size(); ++k) {
      const NnStepProfile& step = runs[0][k];
      std::string what = step.runtime ? std::to_string(step.kinds.size()) + " ops"
                                      : std::string(nnOpKindName(step.kinds[0]));
      what += " (" + nnShapeText(step.outputShapes.back()) + ")";
      std::printf("  %-11s %-4zu %-44s %8.1f", partName, k, what.c_str(), step.multiplyAdds / 1e6);
      for (int p = 0; p < 3; ++p) {
        const double ms = k < runs[p].size() ? runs[p][k].ms : 0;
        totals[part == &cut.stateFree ? 0 : 1][p] += ms;
        std::printf(" %8.2f", ms);
      }
      std::printf(" %9.1f\n", step.ms > 0 ? 2 * step.multiplyAdds / step.ms / 1e6 : 0.0);
      totalMac += step.multiplyAdds;
    }
  }
  std::printf(
      "  total: state-free %.2f / %.2f / %.2f ms, recurrent %.2f / %.2f / %.2f ms (1 / 2 / 4 threads); "
      "%.3f GFLOP a sample\n",
      totals[0][0], totals[0][1], totals[0][2], totals[1][0], totals[1][1], totals[1][2], 2 * totalMac / 1e9);

  // Per operator kind and result size (H x W), a runtime per operator.
  struct Row {
    int count = 0;
    double mac = 0, ms[3] = {};
  };
  std::map<std::string, Row> rows;
  for (const NnGraph* part : {&cut.stateFree, &cut.dependent}) {
    for (int p = 0; p < 3; ++p) {
      const std::vector<NnStepProfile> steps = profilePart(*part, pools[p], true, kRunsEach);
      for (const NnStepProfile& step : steps) {
        const std::vector<int>& shape = step.outputShapes[0];
        std::string key(nnOpKindName(step.kinds[0]));
        if (shape.size() == 4) key += " " + std::to_string(shape[2]) + "x" + std::to_string(shape[1]);
        Row& row = rows[key];
        if (p == 0) ++row.count, row.mac += step.multiplyAdds;
        row.ms[p] += step.ms;
      }
    }
  }
  std::printf(
      "matting network %dx%d by operator kind and result size (W x H), a runtime per operator, summed "
      "median ms\n",
      width, height);
  std::printf("  %-30s %5s %8s %8s %8s %8s %9s %7s %7s\n", "operator", "count", "MMAC", "ms 1", "ms 2", "ms 4",
              "GFLOP/s 1", "1/2", "1/4");
  for (const auto& [key, row] : rows)
    std::printf("  %-30s %5d %8.1f %8.2f %8.2f %8.2f %9.1f %7.2f %7.2f\n", key.c_str(), row.count, row.mac / 1e6,
                row.ms[0], row.ms[1], row.ms[2], row.ms[0] > 0 ? 2 * row.mac / row.ms[0] / 1e6 : 0.0,
                row.ms[1] > 0 ? row.ms[0] / row.ms[1] : 0.0, row.ms[2] > 0 ? row.ms[0] / row.ms[2] : 0.0);
}

Latency measureLoaded(NnLoadResult loaded, const std::string& name, int runs, Latency result, NnModelProfile* profile) {
  if (!loaded.model) {
    std::printf("  %s: %s\n", name.c_str(), loaded.error.c_str());
    return result;
  }
  NnModel& model = *loaded.model;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(0, 1);
  for (size_t i = 0; i < modelInputCount(model); ++i) {
    float* in = modelInput(model, i);
    for (size_t k = 0; k < modelInputInfo(model, i).elementCount; ++k) in[k] = dist(rng);
  }
  for (int i = 0; i < 10; ++i) runModel(model);  // warm caches and workers
  std::vector<double> times, cppTimes;
  times.reserve(static_cast<size_t>(runs));
  const double cpuStart = cpuSeconds();
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    if (!runModel(model)) return result;
    times.push_back(msSince(t));
    cppTimes.push_back(modelProfile(model).cppStepMs);
  }
  if (profile) {
    *profile = modelProfile(model);
    std::sort(cppTimes.begin(), cppTimes.end());
    profile->cppStepMs = cppTimes[cppTimes.size() / 2];
  }
  result.cpuMs = 1000 * (cpuSeconds() - cpuStart) / runs;
  std::sort(times.begin(), times.end());
  result.minMs = times.front();
  result.medianMs = times[times.size() / 2];
  result.p90Ms = times[times.size() * 9 / 10];
  result.ok = true;
  return result;
}

}  // namespace

constexpr int kRuns = 200;

// One line per model: file name, then the figures of the pool (threads 0).
void runNnChildBench() {
  for (const NnBenchModel& m : kNnBenchModels) {
    const Latency l = measure(m.file, 0, kRuns);
    std::printf("%s %d %.3f %.3f %.3f %.3f\n", std::string(modelFileName(m.file)).c_str(), l.ok ? 1 : 0, l.medianMs,
                l.minMs, l.p90Ms, l.cpuMs);
  }
}

namespace {

std::string cell(const Latency& l) {
  if (!l.ok) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f [%.2f, %.2f] cpu %.2f", l.medianMs, l.minMs, l.p90Ms, l.cpuMs);
  return text;
}

}  // namespace

void runNnBench() {
  const int budget = threadBudget();
  std::printf(
      "median ms of %d inferences [fastest, 90th percentile], CPU ms per inference; (reference figure); "
      "goal: median within 1.3x of the reference. Thread budget %d, pool at most %d\n",
      kRuns, budget, kMaxNnPoolThreads);
  std::vector<int> poolSizes;
  for (int n = 2; n <= kMaxNnPoolThreads && n <= budget; n *= 2) poolSizes.push_back(n);
  std::printf("%-38s %8s %36s", "model", "load ms", "calling thread (ref)");
  for (int n : poolSizes) std::printf(" %30s", ("pool of " + std::to_string(n)).c_str());
  std::printf("\n");
  for (const NnBenchModel& m : kNnBenchModels) {
    const std::string name(modelFileName(m.file));
    const Latency one = measure(m.file, 1, kRuns);
    char c1[80];
    std::snprintf(c1, sizeof c1, "%s (%.1f)", cell(one).c_str(), m.reference1);
    std::printf("%-38s %8.1f %36s", name.c_str(), one.loadMs, c1);
    for (int n : poolSizes) std::printf(" %30s", cell(measure(m.file, n, kRuns)).c_str());
    std::printf("%s\n", one.ok && one.medianMs <= 1.3 * m.reference1 ? "" : "  over goal");
  }

  // The matting network at the input sizes the segmenter may use (a 16:9
  // frame), on the calling thread and on pools of 2 and 4 whatever the budget.
  constexpr int kMattingRuns = 30;
  std::printf(
      "matting network (rvm), median ms of %d inferences [fastest, 90th percentile], CPU ms per inference; "
      "load = fold + convert + engine set-up\n",
      kMattingRuns);
  std::printf("%-38s %8s %36s %30s %30s %s\n", "input", "load ms", "calling thread", "pool of 2", "pool of 4",
              "C++ steps (median ms, calling thread)");
  for (const MattingSize size : {MattingSize{256, 144}, MattingSize{320, 180}, MattingSize{384, 216}}) {
    NnModelProfile profile;
    const Latency one = measureMatting(size.width, size.height, 1, kMattingRuns, &profile);
    const Latency two = measureMatting(size.width, size.height, 2, kMattingRuns, nullptr);
    const Latency four = measureMatting(size.width, size.height, 4, kMattingRuns, nullptr);
    const std::string name = "rvm " + std::to_string(size.width) + "x" + std::to_string(size.height);
    std::printf("%-38s %8.1f %36s %30s %30s %d runtimes, %d C++ steps, %.2f ms; buffers %.1f MiB (%.1f unshared)\n",
                name.c_str(), one.loadMs, cell(one).c_str(), cell(two).c_str(), cell(four).c_str(), profile.runtimes,
                profile.cppSteps, profile.cppStepMs, profile.bufferBytes / 1048576.0,
                profile.unsharedBufferBytes / 1048576.0);
  }
  std::printf("matting network cut at its state as the segmenter runs it, 256x144, median ms of %d samples\n",
              kMattingRuns);
  for (int threads : {1, 2, 4}) {
    const MattingParts p = measureMattingParts(256, 144, threads, kMattingRuns);
    if (!p.ok) continue;
    std::printf("  pool of %d: state-free part %.2f ms, recurrent part %.2f ms, handoff %.2f MiB a sample\n", threads,
                p.stateFreeMs, p.recurrentMs, p.handoffMiB);
  }
}

// "zentro_bench nn_profile": where the matting network's time goes.
void runNnProfileBench() { profileMatting(256, 144); }

}  // namespace zentro::bench
