// Thread budget: the tool under a CPU limit against the same work without
// one. On a 10 s 1080p30 H.264 clip (a panned photo) sampled at 15 fps, the
// segment run pinned to two cores (taskset -c 0,1, or the pair given in
// ZENTRO_BENCH_CPUS when other work runs there) next to FFmpeg's
// decode-only of the clip on the same cores and the segmentation network's
// bare inference for the same samples (this bench's child "seg_inference"),
// and all three unpinned; the CPU time of the two-core run against the same
// run with ZENTRO_THREADS=1; one small photo's face report pinned to one
// core against unpinned. Each figure is the median of five rounds, the
// configurations interleaved within a round. Then the peak memory of 4K runs
// (4 s and 12 s, a panned photo) on the two cores, on all cores and with
// ZENTRO_THREADS=1, each pipelined run's folder compared with the serial one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <chrono>

#include "bench/bench.h"
#include "platform/nn/models.h"
#include "platform/nn/nn_runner.h"
#include "platform/os/cpu_budget.h"
#include "platform/video/video.h"
#include "platform/vision/matting_network.h"
#include "platform/vision/person_segmentation_smoothing.h"

namespace fs = std::filesystem;

namespace zentro::bench {

namespace {

const char* const kTaskset = "/usr/bin/taskset";

// args with "taskset -c cpus" in front when cpus is given.
ToolFigures measurePinned(const char* cpus, std::vector<std::string> words, const char* setting = nullptr) {
  if (cpus) words.insert(words.begin(), {kTaskset, "-c", cpus});
  std::vector<const char*> args;
  for (const std::string& w : words) args.push_back(w.c_str());
  args.push_back(nullptr);
  return measureTool(args.data(), true, setting);
}

ToolFigures segmentRun(const char* cpus, const std::string& clip, const fs::path& out, const char* setting = nullptr) {
  fs::remove_all(out);
  return measurePinned(cpus, {ZENTRO_BIN, "--segment", clip, out.string(), "15"}, setting);
}

ToolFigures decodeOnly(const char* cpus, const std::string& clip, int threads) {
  return measurePinned(cpus, {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-threads", std::to_string(threads),
                              "-i", clip, "-f", "null", "-"});
}

// Samples of the 10 s 30 fps clip at 15 fps.
constexpr int kSamples = 151;

ToolFigures inferenceOnly(const char* cpus) { return measurePinned(cpus, {ZENTRO_BENCH_BIN, "seg_inference"}); }

// The median (by wall time) of each configuration's runs.
ToolFigures median(std::vector<ToolFigures> runs) {
  std::sort(runs.begin(), runs.end(), [](const ToolFigures& a, const ToolFigures& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Whether two output folders hold the same files with the same bytes.
bool sameFolder(const fs::path& a, const fs::path& b) {
  auto files = [](const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      out.emplace_back(e.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto left = files(a);
  return !left.empty() && left == files(b);
}

}  // namespace

void runBudgetBench() {
  const fs::path media = mediaDir();
  const fs::path dir = fs::path(ZENTRO_BUILD_DIR) / "bench-scratch" / "budget";
  fs::create_directories(dir);
  const std::string photo = (media / "photos" / "two_people.jpg").string();
  const std::string smallPhoto = (media / "photos" / "obama-480p.jpg").string();
  if (!fs::exists(photo) || !fs::exists(smallPhoto)) {
    nothingMeasured("budget: the test photos (tests/media) are missing, nothing measured");
    return;
  }
  const std::string clip = makePannedClip(dir, "pan1080p30_10s.mp4", photo, 1920, 1080, 10, "veryfast");
  if (clip.empty()) {
    nothingMeasured("budget: ffmpeg could not make the clip, nothing measured");
    return;
  }
  const int rounds = 5;
  const int budget = threadBudget();
  const int threadsAll = videoDecoderThreads(1920, 1080);
  const int threadsTwo = std::min(2, threadsAll);
  std::printf("budget: this process's thread budget %d; each figure the median of %d interleaved rounds\n", budget,
              rounds);

  // The two cores: 0,1 unless ZENTRO_BENCH_CPUS names another pair.
  const char* chosen = std::getenv("ZENTRO_BENCH_CPUS");
  const std::string two = chosen && *chosen ? chosen : "0,1";
  const char* cores = two.c_str();
  const std::string onCores = "cores " + two;
  const fs::path out = dir / "out";
  static char oneThread[] = "ZENTRO_THREADS=1";
  // The network's input of 256 px beside the size the tool has built in.
  static char size256[] = "ZENTRO_MATTING_SIZE=256";
  std::vector<ToolFigures> runTwos, decodeTwos, inferTwos, runAlls, decodeAlls, inferAlls, runTwoSingles;
  std::vector<ToolFigures> runTwo256s, runAll256s;
  for (int i = 0; i < rounds; ++i) {
    runTwos.push_back(segmentRun(cores, clip, out));
    decodeTwos.push_back(decodeOnly(cores, clip, threadsTwo));
    inferTwos.push_back(inferenceOnly(cores));
    runAlls.push_back(segmentRun(nullptr, clip, out));
    decodeAlls.push_back(decodeOnly(nullptr, clip, threadsAll));
    inferAlls.push_back(inferenceOnly(nullptr));
    runTwoSingles.push_back(segmentRun(cores, clip, out, oneThread));
    runTwo256s.push_back(segmentRun(cores, clip, out, size256));
    runAll256s.push_back(segmentRun(nullptr, clip, out, size256));
  }
  const ToolFigures runTwo = median(runTwos), decodeTwo = median(decodeTwos), inferTwo = median(inferTwos);
  const ToolFigures runAll = median(runAlls), decodeAll = median(decodeAlls), inferAll = median(inferAlls);
  const ToolFigures runTwoSingle = median(runTwoSingles);

  std::printf("%-52s %10s %10s %8s %10s\n", "1080p30 10 s, fps 15", "wall s", "CPU s", "status", "peak MiB");
  auto row = [](const std::string& name, const ToolFigures& f) {
    std::printf("%-52s %10.2f %10.2f %8d %10.1f\n", name.c_str(), f.seconds, f.cpuSeconds, f.status,
                f.peakKib / 1024.0);
  };
  row("segment run, " + onCores, runTwo);
  row("ffmpeg decode only, " + onCores + ", " + std::to_string(threadsTwo) + " threads", decodeTwo);
  row("segmentation inference, " + std::to_string(kSamples) + " samples, " + onCores, inferTwo);
  row("segment run, all cores", runAll);
  row("ffmpeg decode only, all cores, " + std::to_string(threadsAll) + " threads", decodeAll);
  row("segmentation inference, " + std::to_string(kSamples) + " samples, all cores", inferAll);
  row("segment run, " + onCores + ", ZENTRO_THREADS=1", runTwoSingle);
  const std::string builtIn = std::to_string(mattingLongSideSetting());
  row("segment run, " + onCores + ", input 256 (built in " + builtIn + ")", median(runTwo256s));
  row("segment run, all cores, input 256 (built in " + builtIn + ")", median(runAll256s));
  const double pinnedRatio = runTwo.seconds / decodeTwo.seconds;
  const double pinnedWork = runTwo.seconds / (decodeTwo.seconds + inferTwo.seconds);
  const double allWork = runAll.seconds / std::max(decodeAll.seconds, inferAll.seconds);
  const double cpuRatio = runTwo.cpuSeconds / runTwoSingle.cpuSeconds;
  std::printf("budget: run/decode on %s %.2fx (target within 5x: %s); on all cores %.2fx\n", cores, pinnedRatio,
              verdict(pinnedRatio <= 5), runAll.seconds / decodeAll.seconds);
  std::printf("budget: run/(decode + inference) on %s %.2fx (target at most 1.25x: %s)\n", cores, pinnedWork,
              verdict(pinnedWork <= 1.25));
  std::printf("budget: run/max(decode, inference) on all cores %.2fx (target at most 1.25x: %s)\n", allWork,
              verdict(allWork <= 1.25));
  std::printf("budget: serial run (ZENTRO_THREADS=1) against the pipelined run on %s: %.2fx the wall time\n", cores,
              runTwoSingle.seconds / runTwo.seconds);
  std::printf("budget: CPU s of the run on %s against ZENTRO_THREADS=1 %.2fx (target at most 1.2x: %s)\n", cores,
              cpuRatio, verdict(cpuRatio <= 1.2));

  // Memory on 4K: one run of each (the peak barely moves between runs).
  std::printf("%-52s %10s %10s %8s %10s %10s\n", "4K (3840x2160) 30 fps, fps 15", "wall s", "CPU s", "status",
              "peak MiB", "as serial");
  double worstPeak = 0, peak4 = 0, peak12 = 0;
  for (int seconds : {4, 12}) {
    const std::string uhd =
        makePannedClip(dir, "pan2160p30_" + std::to_string(seconds) + "s.mp4", photo, 3840, 2160, seconds, "ultrafast");
    const fs::path serialOut = dir / "out4k-serial", pinnedOut = dir / "out4k-two", allOut = dir / "out4k-all";
    const ToolFigures serial = segmentRun(cores, uhd, serialOut, oneThread);
    const ToolFigures pinned = segmentRun(cores, uhd, pinnedOut);
    const ToolFigures all = segmentRun(nullptr, uhd, allOut);
    auto row4k = [&](const std::string& name, const ToolFigures& f, const char* same) {
      std::printf("%-52s %10.2f %10.2f %8d %10.1f %10s\n", name.c_str(), f.seconds, f.cpuSeconds, f.status,
                  f.peakKib / 1024.0, same);
    };
    const std::string length = std::to_string(seconds) + " s, ";
    row4k(length + onCores + ", ZENTRO_THREADS=1", serial, "-");
    row4k(length + onCores, pinned, sameFolder(serialOut, pinnedOut) ? "same" : "DIFFERS");
    row4k(length + "all cores", all, sameFolder(serialOut, allOut) ? "same" : "DIFFERS");
    for (const ToolFigures* f : {&serial, &pinned, &all}) worstPeak = std::max(worstPeak, f->peakKib / 1024.0);
    (seconds == 4 ? peak4 : peak12) = all.peakKib / 1024.0;
  }
  std::printf("budget: 4K peak memory at most %.1f MiB (target at most 250: %s); 12 s against 4 s on all cores %.3f\n",
              worstPeak, verdict(worstPeak <= 250), peak12 / peak4);

  const int runs = 3;
  auto bestOf = [](int count, const auto& measure) {
    ToolFigures best = measure();
    for (int i = 1; i < count; ++i) {
      ToolFigures next = measure();
      if (next.status == best.status && next.seconds < best.seconds) best = next;
    }
    return best;
  };
  ToolFigures photoOne = bestOf(runs, [&] { return measurePinned("0", {ZENTRO_BIN, smallPhoto}); });
  ToolFigures photoAll = bestOf(runs, [&] { return measurePinned(nullptr, {ZENTRO_BIN, smallPhoto}); });
  std::printf("%-52s %10s %10s %8s %10s\n", "face report, obama-480p.jpg (fastest of 3)", "wall s", "CPU s", "status",
              "peak MiB");
  row("core 0", photoOne);
  row("all cores", photoAll);
  const double photoRatio = photoOne.seconds / photoAll.seconds;
  std::printf("budget: photo on core 0 against all cores %.2fx (target within 2x: %s)\n", photoRatio,
              verdict(photoRatio <= 2));
}

// The child of the budget bench: the segmentation network at the input a
// 1080p frame gets (the matting network at the built-in input size, its state carried from
// sample to sample) run once per sample of the clip on the threads the tool
// gives it, with nothing else.
void runSegInferenceChild() {
  const MattingSize size = mattingInputSize(1920, 1080, mattingLongSideSetting());
  MattingNetwork net = loadMattingNetwork(size.width, size.height);
  if (!net.stateFree) return;
  float* in = mattingSource(net);
  const size_t count = size_t(size.width) * size_t(size.height) * 3;
  for (size_t i = 0; i < count; ++i) in[i] = float(i % 255) / 255.0f;
  std::vector<float> handoff;
  for (int i = 0; i < kSamples; ++i) {
    runMattingStateFree(net, handoff);
    runMattingRecurrent(net, handoff);
  }
}

}  // namespace zentro::bench
