// Thread budget: the tool under a CPU limit against the same work without
// one. On a 10 s 1080p30 H.264 clip (a panned photo) sampled at 15 fps, the
// segment run pinned to two cores (taskset -c 0,1, or the pair given in
// ZENTRO_BENCH_CPUS) next to FFmpeg's decode-only of the clip on the same
// cores, and both unpinned; the CPU time of the two-core run against the same
// run with ZENTRO_THREADS=1; one small photo's face report pinned to one core
// against unpinned.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/os/cpu_budget.h"
#include "platform/video/video.h"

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

ToolFigures segmentRun(const char* cpus, const std::string& clip, const fs::path& out,
                       const char* setting = nullptr) {
  fs::remove_all(out);
  return measurePinned(cpus, {ZENTRO_BIN, "--segment", clip, out.string(), "15"}, setting);
}

ToolFigures decodeOnly(const char* cpus, const std::string& clip, int threads) {
  return measurePinned(cpus, {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-threads",
                              std::to_string(threads), "-i", clip, "-f", "null", "-"});
}

// The faster of a few runs: other work on the machine only ever slows a run.
ToolFigures bestOf(int runs, const auto& measure) {
  ToolFigures best = measure();
  for (int i = 1; i < runs; ++i) {
    ToolFigures next = measure();
    if (next.status == best.status && next.seconds < best.seconds) best = next;
  }
  return best;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

void runBudgetBench() {
  const fs::path media = fs::path(ZENTRO_SOURCE_DIR) / ".." / "shared" / "media";
  const fs::path dir = fs::path(ZENTRO_BUILD_DIR) / "bench-scratch" / "budget";
  fs::create_directories(dir);
  const std::string photo = (media / "photos" / "two_people.jpg").string();
  const std::string smallPhoto = (media / "photos" / "obama-480p.jpg").string();
  if (!fs::exists(photo) || !fs::exists(smallPhoto)) {
    std::printf("budget: the shared test photos are missing, nothing measured\n");
    return;
  }
  const std::string clip = makePannedClip(dir, "pan1080p30_10s.mp4", photo, 1920, 1080, 10, "veryfast");
  if (clip.empty()) {
    std::printf("budget: ffmpeg could not make the clip\n");
    return;
  }
  const int runs = 3;
  const int budget = threadBudget();
  const int threadsAll = videoDecoderThreads(1920, 1080);
  const int threadsTwo = std::min(2, threadsAll);
  std::printf("budget: this process's thread budget %d; each figure the fastest of %d runs\n", budget, runs);

  // The two cores: 0,1 unless ZENTRO_BENCH_CPUS names another pair (other
  // work on the machine).
  const char* chosen = std::getenv("ZENTRO_BENCH_CPUS");
  const std::string two = chosen && *chosen ? chosen : "0,1";
  const char* cores = two.c_str();
  const std::string onCores = "cores " + two;
  const fs::path out = dir / "out";
  ToolFigures runTwo = bestOf(runs, [&] { return segmentRun(cores, clip, out); });
  ToolFigures decodeTwo = bestOf(runs, [&] { return decodeOnly(cores, clip, threadsTwo); });
  ToolFigures runAll = bestOf(runs, [&] { return segmentRun(nullptr, clip, out); });
  ToolFigures decodeAll = bestOf(runs, [&] { return decodeOnly(nullptr, clip, threadsAll); });
  static char oneThread[] = "ZENTRO_THREADS=1";
  ToolFigures runTwoSingle = bestOf(runs, [&] { return segmentRun(cores, clip, out, oneThread); });

  std::printf("%-44s %10s %10s %8s %10s\n", "1080p30 10 s, fps 15", "wall s", "CPU s", "status", "peak MiB");
  auto row = [](const char* name, const ToolFigures& f) {
    std::printf("%-44s %10.2f %10.2f %8d %10.1f\n", name, f.seconds, f.cpuSeconds, f.status, f.peakKib / 1024.0);
  };
  row(("segment run, " + onCores).c_str(), runTwo);
  row(("ffmpeg decode only, " + onCores + ", " + std::to_string(threadsTwo) + " threads").c_str(), decodeTwo);
  row("segment run, all cores", runAll);
  row(("ffmpeg decode only, all cores, " + std::to_string(threadsAll) + " threads").c_str(), decodeAll);
  row(("segment run, " + onCores + ", ZENTRO_THREADS=1").c_str(), runTwoSingle);
  const double pinnedRatio = runTwo.seconds / decodeTwo.seconds;
  const double allRatio = runAll.seconds / decodeAll.seconds;
  const double cpuRatio = runTwo.cpuSeconds / runTwoSingle.cpuSeconds;
  std::printf("budget: run/decode on %s %.2fx (target within 5x: %s); on all cores %.2fx\n", onCores.c_str(),
              pinnedRatio, verdict(pinnedRatio <= 5), allRatio);
  std::printf("budget: CPU s of the run on %s against ZENTRO_THREADS=1 %.2fx (target at most 1.2x: %s)\n",
              onCores.c_str(), cpuRatio, verdict(cpuRatio <= 1.2));

  ToolFigures photoOne = bestOf(runs, [&] { return measurePinned("0", {ZENTRO_BIN, smallPhoto}); });
  ToolFigures photoAll = bestOf(runs, [&] { return measurePinned(nullptr, {ZENTRO_BIN, smallPhoto}); });
  std::printf("%-44s %10s %10s %8s %10s\n", "face report, obama-480p.jpg", "wall s", "CPU s", "status", "peak MiB");
  row("core 0", photoOne);
  row("all cores", photoAll);
  const double photoRatio = photoOne.seconds / photoAll.seconds;
  std::printf("budget: photo on core 0 against all cores %.2fx (target within 2x: %s)\n", photoRatio,
              verdict(photoRatio <= 2));
}

}  // namespace zentro::bench
