// Body detector: time to read and build the model; median latency of one
// inference with 1 and 2 worker threads, as one runtime (the concatenations
// distributed over their parts, as the service runs it) and as the split
// graph (runtimes joined by C++ concatenations), the two run in turns; the
// C++ concatenations alone; and the whole detection on real photos.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/vision/body_detection.h"
#include "platform/image/image.h"
#include "platform/nn/nn_runner.h"

namespace zentro::bench {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Calls run the given number of times, timing each call on its own, and returns the element at
// index runs / 2 of the sorted times. For an even count that is the upper of the two middle
// values: 30 runs give the 16th smallest. runs must be at least 1, as an empty list has no element
// to return. With runs = 1 it is a plain stopwatch, which runBodyBench uses to take turns between
// two models.
template <typename F>
double medianMs(F&& run, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    ms.push_back(msSince(start));
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The engine joins channel concatenations in plain C++ between runtimes: the
// same copies (and the fused clamp) on buffers of the same sizes.
double concatenationMs(const NnGraph& graph, int runs, size_t& bytes, int& count) {
  // One concatenation with its own buffers, all allocated before timing starts so that the timed
  // part only copies and clamps.
  struct Join {
    std::vector<std::vector<float>> parts;
    std::vector<float> out;
    size_t outer = 1;
    bool clamp = false;
  };
  std::vector<Join> joins;
  bytes = 0;
  for (const NnOp& op : graph.ops) {
    if (op.kind != NnOpKind::concatenation) continue;
    Join j;
    const std::vector<int>& shape = graph.tensors[static_cast<size_t>(op.outputs[0])].shape;
    // outer is the product of the dimensions before the axis, that is, how many times the parts
    // take turns in the output. Shape {1, 2, 2, 8} joined on axis 3 gives 1 * 2 * 2 = 4.
    for (int d = 0; d < op.attributes.axis; ++d) j.outer *= static_cast<size_t>(shape[static_cast<size_t>(d)]);
    // Ones pass the clamp below unchanged, so repeated runs work on the same values.
    for (int t : op.inputs) j.parts.emplace_back(nnElementCount(graph.tensors[static_cast<size_t>(t)].shape), 1.0f);
    j.out.resize(nnElementCount(shape));
    j.clamp = op.attributes.activation != NnActivation::none;
    bytes += j.out.size() * sizeof(float);
    joins.push_back(std::move(j));
  }
  count = static_cast<int>(joins.size());
  return medianMs(
      [&] {
        for (Join& j : joins) {
          float* dst = j.out.data();
          for (size_t o = 0; o < j.outer; ++o)
            for (const std::vector<float>& p : j.parts) {
              // The floats this part adds per outer step. With outer = 4, parts of 12 and 20
              // floats give 3 and 5, so each step writes 8 floats and the four steps fill an
              // output of 32.
              const size_t inner = p.size() / j.outer;
              std::memcpy(dst, p.data() + o * inner, inner * sizeof(float));
              dst += inner;
            }
          if (j.clamp)
            for (float& v : j.out) v = std::max(v, 0.0f);
        }
      },
      runs);
}

}  // namespace

// Converts the detector twice, with and without distributed concatenations, then measures the
// joins alone, both graphs per thread count and finally detection on photos.
void runBodyBench() {
  const int runs = 30;
  auto start = Clock::now();
  NnGraphResult single = readBodyDetectorGraph();
  const double readMs = msSince(start);
  TfjsConvertOptions keepJoins;
  // Keeps the concatenations as operators in the graph, where concatenationMs looks for them.
  keepJoins.distributeConcatenations = false;
  NnGraphResult split = readBodyDetectorGraph(keepJoins);
  if (!single.error.empty() || !split.error.empty()) {
    nothingMeasured("body detector: %s%s, nothing measured", single.error.c_str(), split.error.c_str());
    return;
  }
  size_t concatBytes = 0;
  int concatCount = 0;
  const double joinMs = concatenationMs(split.graph, runs, concatBytes, concatCount);
  std::printf("read and convert: %.1f ms\n", readMs);
  std::printf(
      "split graph: %zu operators, %d C++ concatenations between %d runtimes; the concatenations alone "
      "take %.2f ms (%.1f MB written)\n",
      split.graph.ops.size(), concatCount, concatCount + 1, joinMs, concatBytes / 1e6);
  std::printf("single runtime: %zu operators (the concatenations distributed over their parts)\n",
              single.graph.ops.size());

  // The fixed seed gives each run of the bench the same input.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(0, 255);
  std::vector<float> input(static_cast<size_t>(kBodyInputSize) * kBodyInputSize * 3);
  for (float& v : input) v = dist(rng);
  std::printf("median ms of %d inferences, the two graphs in turns\n", runs);
  std::printf("%-8s %12s %14s %16s\n", "threads", "build ms", "split graph", "single runtime");
  for (int threads : {1, 2}) {
    start = Clock::now();
    NnLoadResult a = loadNnGraph(single.graph, threads);
    // Build time covers the single-runtime model only; the split one is loaded after the clock is
    // read.
    const double buildMs = msSince(start);
    NnLoadResult b = loadNnGraph(split.graph, threads);
    if (!a.model || !b.model) {
      std::printf("  %s%s\n", a.error.c_str(), b.error.c_str());
      return;
    }
    std::copy(input.begin(), input.end(), modelInput(*a.model, 0));
    std::copy(input.begin(), input.end(), modelInput(*b.model, 0));
    // Three untimed runs of each model keep first-run costs out of the medians.
    for (int i = 0; i < 3; ++i) runModel(*a.model), runModel(*b.model);
    std::vector<double> singleMs, splitMs;
    // Alternating the models lets a drift in machine speed affect both alike, instead of favouring
    // whichever ran first.
    for (int i = 0; i < runs; ++i) {
      splitMs.push_back(medianMs([&] { runModel(*b.model); }, 1));
      singleMs.push_back(medianMs([&] { runModel(*a.model); }, 1));
    }
    std::sort(singleMs.begin(), singleMs.end());
    std::sort(splitMs.begin(), splitMs.end());
    std::printf("%-8d %12.1f %14.1f %16.1f\n", threads, buildMs, splitMs[runs / 2], singleMs[runs / 2]);

    // The whole detection (letterbox, inference, decoding) on photos of two sizes.
    for (const std::string& path : {std::string(ZENTRO_BUILD_DIR) + "/test-media/basketball1.png",
                                    (mediaDir() / "orientation" / "Portrait_1.jpg").string()}) {
      // A photo that is missing or does not decode is passed over, and the inference figures above
      // still stand.
      if (!std::filesystem::exists(path)) continue;
      const std::optional<Image> image = decodeImageFile(path);
      if (!image) continue;
      std::vector<BodyBox> boxes;
      // Decoding the file stays outside the timing, and the single-runtime model is the one used.
      const double ms = medianMs([&] { detectBodyBoxes(*a.model, *image, boxes); }, runs);
      std::printf("         whole detection on %s (%dx%d): %.1f ms\n", std::filesystem::path(path).filename().c_str(),
                  image->width, image->height, ms);
    }
  }
}

}  // namespace zentro::bench
