// Thread budget: the tool under a CPU limit against the floor of its work.
// On a 10 s 1080p30 H.264 clip (a panned photo) sampled at 15 fps, pinned to
// two cores (taskset -c 0,1, or the pair given in ZENTRO_BENCH_CPUS when
// other work runs there) and on all the bench's cores, side by side: the
// segment run, the same run with ZENTRO_THREADS=1, FFmpeg's decode-only of
// the clip with as many threads as the cores, the matting network's bare
// inference for the same samples (this bench's child "seg_inference") and
// the network's arithmetic at the sgemm rate of the same cores (2 x the
// multiply-adds of its convolutions, counted from the folded graph's shapes
// at the input size, over OpenBLAS's sgemm rate on 2048 x 2048 matrices,
// measured in the child "sgemm"); then the ratios against the floor
// (decode-only + that arithmetic). ZENTRO_BENCH_BEFORE=<binary> adds an
// earlier build's runs beside; ZENTRO_MATTING_SIZE=<longer side> counts the
// network at another input size (and is passed on to the tool, which then
// runs at it); a run with the input at 256 stands beside the tool's own size;
// ZENTRO_BENCH_ROUNDS sets the rounds (5), each figure being the median of
// the rounds, the configurations interleaved within a round. Then the peak
// memory of 4K runs (4 s and 12 s, a panned photo) on the two cores, on all
// cores and with ZENTRO_THREADS=1, each pipelined run's folder compared with
// the serial one, and one small photo's face report pinned to one core
// against unpinned.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <chrono>

#include "bench/bench.h"
#include "bench/sgemm_rate.h"
#include "platform/nn/models.h"
#include "platform/nn/nn_graph.h"
#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_tfjs.h"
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

ToolFigures segmentRun(const char* cpus, const std::string& clip, const fs::path& out, const char* setting = nullptr,
                       const std::string& tool = ZENTRO_BIN) {
  fs::remove_all(out);
  return measurePinned(cpus, {tool, "--segment", clip, out.string(), "15"}, setting);
}

ToolFigures decodeOnly(const char* cpus, const std::string& clip, int threads) {
  return measurePinned(cpus, {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-threads", std::to_string(threads),
                              "-i", clip, "-f", "null", "-"});
}

// Samples of the 10 s 30 fps clip at 15 fps.
constexpr int kSamples = 151;

ToolFigures inferenceOnly(const char* cpus) { return measurePinned(cpus, {ZENTRO_BENCH_BIN, "seg_inference"}); }

// GFLOP of one sample: 2 x the multiply-adds of the network's convolutions
// (depthwise and transposed included), from the folded graph's shapes at
// width x height. 0 when the graph cannot be built.
double mattingGflop(int width, int height) {
  MattingGraph folded = foldMattingModel(width, height);
  if (!folded.error.empty()) return 0;
  NnGraphResult converted = convertTfjsGraph(folded.model, folded.outputs);
  if (!converted.error.empty()) return 0;
  double multiplyAdds = 0;
  for (const NnOp& op : converted.graph.ops) multiplyAdds += nnMultiplyAdds(converted.graph, op);
  return 2 * multiplyAdds / 1e9;
}

// The sgemm rate (GFLOP/s) of the child "sgemm" started on cpus (null: the
// bench's own), which sets OpenBLAS to the CPUs it may run on; 0 when it failed.
double sgemmRate(const char* cpus) {
  std::string command = cpus ? std::string(kTaskset) + " -c " + cpus + " " : std::string();
  command += std::string(ZENTRO_BENCH_BIN) + " sgemm";
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) return 0;
  char line[256];
  double rate = 0;
  while (std::fgets(line, sizeof line, child)) {
    if (std::strncmp(line, "sgemm ", 6) == 0) rate = std::atof(line + 6);
  }
  return ::pclose(child) == 0 ? rate : 0;
}

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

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
  const char* roundsSet = std::getenv("ZENTRO_BENCH_ROUNDS");
  const int rounds = roundsSet && std::atoi(roundsSet) > 0 ? std::atoi(roundsSet) : 5;
  const int budget = threadBudget();
  const int threadsAll = videoDecoderThreads(1920, 1080);
  const int threadsTwo = std::min(2, threadsAll);
  const MattingSize size = mattingInputSize(1920, 1080, mattingLongSideSetting());
  const double gflop = mattingGflop(size.width, size.height);
  std::printf("budget: this process's thread budget %d; each figure the median of %d interleaved rounds\n", budget,
              rounds);
  std::printf(
      "budget: matting network at %dx%d: %.3f GFLOP a sample (2 x multiply-adds of its convolutions), %d samples\n",
      size.width, size.height, gflop, kSamples);

  // The two cores: 0,1 unless ZENTRO_BENCH_CPUS names another pair.
  const char* chosen = std::getenv("ZENTRO_BENCH_CPUS");
  const std::string two = chosen && *chosen ? chosen : "0,1";
  const char* cores = two.c_str();
  const std::string onCores = "cores " + two;
  const std::string onAll = "all " + std::to_string(budget) + " cores";
  const fs::path out = dir / "out";
  static char oneThread[] = "ZENTRO_THREADS=1";
  // The network's input of 256 px beside the tool's own size.
  static char size256[] = "ZENTRO_MATTING_SIZE=256";
  const char* beforeSet = std::getenv("ZENTRO_BENCH_BEFORE");
  const std::string before = beforeSet && fs::exists(beforeSet) ? beforeSet : "";

  // One column of figures: a set of cores (null: all the bench's).
  struct Series {
    std::vector<ToolFigures> run, serial, run256, beforeRun, beforeSerial, decode, infer;
    std::vector<double> sgemm;
  };
  Series pair, all;
  auto measureRound = [&](const char* cpus, int decodeThreads, Series& s) {
    s.run.push_back(segmentRun(cpus, clip, out));
    s.serial.push_back(segmentRun(cpus, clip, out, oneThread));
    s.run256.push_back(segmentRun(cpus, clip, out, size256));
    if (!before.empty()) {
      s.beforeRun.push_back(segmentRun(cpus, clip, out, nullptr, before));
      s.beforeSerial.push_back(segmentRun(cpus, clip, out, oneThread, before));
    }
    s.decode.push_back(decodeOnly(cpus, clip, decodeThreads));
    s.infer.push_back(inferenceOnly(cpus));
    s.sgemm.push_back(sgemmRate(cpus));
  };
  for (int i = 0; i < rounds; ++i) {
    measureRound(cores, threadsTwo, pair);
    measureRound(nullptr, threadsAll, all);
  }

  std::printf("%-58s %10s %10s %8s %10s\n", "1080p30 10 s, fps 15", "wall s", "CPU s", "status", "peak MiB");
  auto row = [](const std::string& name, const ToolFigures& f) {
    std::printf("%-58s %10.2f %10.2f %8d %10.1f\n", name.c_str(), f.seconds, f.cpuSeconds, f.status,
                f.peakKib / 1024.0);
  };
  // The ratios of one build's runs on one set of cores against its floor.
  auto ratios = [&](const std::string& who, const std::string& where, const ToolFigures& run, const ToolFigures& serial,
                    double floor) {
    const double toFloor = run.seconds / floor, speedup = serial.seconds / run.seconds;
    const double cpu = run.cpuSeconds / serial.cpuSeconds;
    std::printf(
        "budget: %s, %s: run/floor %.2fx (target at most 1.5x: %s); ZENTRO_THREADS=1/run %.2fx (target at "
        "least 1.7x: %s); CPU s run/ZENTRO_THREADS=1 %.2fx (target at most 1.2x: %s)\n",
        who.c_str(), where.c_str(), toFloor, verdict(toFloor <= 1.5), speedup, verdict(speedup >= 1.7), cpu,
        verdict(cpu <= 1.2));
  };
  for (Series* s : {&pair, &all}) {
    const bool isPair = s == &pair;
    const std::string where = isPair ? onCores : onAll;
    const int threads = isPair ? threadsTwo : threadsAll;
    const ToolFigures run = median(s->run), serial = median(s->serial), decode = median(s->decode);
    const ToolFigures infer = median(s->infer);
    const double rate = medianOf(s->sgemm);
    const double arithmetic = rate > 0 ? gflop * kSamples / rate : 0;
    const double floor = decode.seconds + arithmetic;
    row("segment run, " + where, run);
    row("segment run, " + where + ", ZENTRO_THREADS=1", serial);
    row("segment run, " + where + ", input 256 (the tool's " + std::to_string(mattingLongSideSetting()) + ")",
        median(s->run256));
    if (!before.empty()) {
      row("before: segment run, " + where, median(s->beforeRun));
      row("before: segment run, " + where + ", ZENTRO_THREADS=1", median(s->beforeSerial));
    }
    row("ffmpeg decode only, " + where + ", " + std::to_string(threads) + " threads", decode);
    row("bare matting network, " + std::to_string(kSamples) + " samples, " + where, infer);
    std::printf("%-58s %10.2f %10s   (sgemm 2048^2 best of 7: %.1f GFLOP/s)\n",
                ("network arithmetic at the sgemm rate, " + where).c_str(), arithmetic, "-", rate);
    std::printf("%-58s %10.2f\n", ("floor: decode only + arithmetic, " + where).c_str(), floor);
    if (floor <= 0 || rate <= 0) {
      nothingMeasured("budget: no sgemm rate or no network on %s: the floor is not counted", where.c_str());
      continue;
    }
    ratios("now", where, run, serial, floor);
    if (!before.empty()) ratios("before", where, median(s->beforeRun), median(s->beforeSerial), floor);
  }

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
// 1080p frame gets (the matting network at the tool's input size, its state carried from
// sample to sample) run once per sample of the clip on the threads the tool
// gives it, with nothing else.
void runSegInferenceChild() {
  const MattingSize size = mattingInputSize(1920, 1080, mattingLongSideSetting());
  MattingNetwork net = loadMattingNetwork(size.width, size.height);
  if (!net.stateFree) return;
  float* in = mattingSource(net);
  const size_t count = static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 3;
  for (size_t i = 0; i < count; ++i) in[i] = static_cast<float>(i % 255) / 255.0f;
  std::vector<float> handoff;
  for (int i = 0; i < kSamples; ++i) {
    runMattingStateFree(net, handoff);
    runMattingRecurrent(net, handoff);
  }
}

// The child of the budget bench that measures the sgemm rate of the CPUs it
// was started on, OpenBLAS on as many threads: "sgemm <GFLOP/s>".
void runSgemmChild() { std::printf("sgemm %.3f\n", sgemmGflops(threadBudget())); }

}  // namespace zentro::bench
