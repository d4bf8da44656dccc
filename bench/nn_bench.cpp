// Neural-network runner: per model, the time to load (parse and build the
// runtime) and the median latency of one inference (the engine's invoke, plus
// the output concatenation of the short-range face detector) with 1 and 2
// worker threads and the default count, next to the reference figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/models.h"
#include "platform/nn_runner.h"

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

struct Latency {
  double loadMs = 0, minMs = 0, medianMs = 0, p90Ms = 0;
  bool ok = false;
};

Latency measure(ModelFile file, int threads, int runs) {
  Latency result;
  const auto start = Clock::now();
  NnLoadResult loaded = loadTfliteModel(modelBytes(file), threads);
  result.loadMs = msSince(start);
  if (!loaded.model) {
    std::printf("  %s: %s\n", std::string(modelFileName(file)).c_str(), loaded.error.c_str());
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
  std::vector<double> times;
  times.reserve(size_t(runs));
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    if (!runModel(model)) return result;
    times.push_back(msSince(t));
  }
  std::sort(times.begin(), times.end());
  result.minMs = times.front();
  result.medianMs = times[times.size() / 2];
  result.p90Ms = times[times.size() * 9 / 10];
  result.ok = true;
  return result;
}

}  // namespace

void runNnBench() {
  const int runs = 200;
  const int defaultThreads = defaultNnThreads();
  std::printf("median ms of %d inferences [fastest, 90th percentile] (reference figure); goal: median "
              "within 1.3x of the reference\n",
              runs);
  std::printf("%-38s %8s %28s %28s %20s\n", "model", "load ms", "1 thread", "2 threads",
              (std::to_string(defaultThreads) + " threads").c_str());
  for (const NnBenchModel& m : kNnBenchModels) {
    const Latency one = measure(m.file, 1, runs);
    const Latency two = measure(m.file, 2, runs);
    const Latency many = defaultThreads > 2 ? measure(m.file, defaultThreads, runs) : two;
    char c1[64], c2[64], c3[64];
    std::snprintf(c1, sizeof c1, "%.2f [%.2f, %.2f] (%.1f)", one.medianMs, one.minMs, one.p90Ms, m.reference1);
    std::snprintf(c2, sizeof c2, "%.2f [%.2f, %.2f] (%.1f)", two.medianMs, two.minMs, two.p90Ms, m.reference2);
    std::snprintf(c3, sizeof c3, "%.2f [%.2f, %.2f]", many.medianMs, many.minMs, many.p90Ms);
    std::printf("%-38s %8.1f %28s %28s %20s%s\n", std::string(modelFileName(m.file)).c_str(), one.loadMs, c1, c2, c3,
                one.ok && two.ok && one.medianMs <= 1.3 * m.reference1 && two.medianMs <= 1.3 * m.reference2
                    ? ""
                    : "  over goal");
  }
}

}  // namespace zentro::bench
