// Face report speed against what it cannot avoid: the tool on 20 photos of
// 12 MP against libjpeg-turbo's djpeg decoding the same files; on 200
// photos of 640x480 against decoding plus the bare inference of the model
// runs the search makes; 1 against N threads on those 200; one 640x480 photo
// on one core as a whole process against its bare inference + 30 ms. Each
// figure is the median of ZENTRO_BENCH_ROUNDS (5) runs taken in turns, pinned
// to CPUs 2,3 (ZENTRO_BENCH_CPUS=4,5: others) and on all CPUs of the bench. ZENTRO_BENCH_BEFORE=<binary>
// adds an earlier build of the tool beside the current one. Then one large
// photo alone at budgets 1 to 8, and last the peak memory of --lips over 256
// photos of people at budgets 1 to all.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench.h"
#include "platform/image/image.h"
#include "platform/nn/nn_runner.h"
#include "platform/vision/face_detection.h"
#include "platform/vision/face_finder.h"

namespace fs = std::filesystem;

namespace zentro::bench {
namespace {

using Clock = std::chrono::steady_clock;

int rounds() {
  const char* text = std::getenv("ZENTRO_BENCH_ROUNDS");
  const int n = text ? std::atoi(text) : 5;
  return std::clamp(n, 1, 50);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The CPUs of "2,3" or of the bench's own mask ("all").
cpu_set_t cpusOf(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (list == "all") {
    sched_getaffinity(0, sizeof set, &set);
    return set;
  }
  size_t at = 0;
  while (at < list.size()) {
    CPU_SET(std::stoi(list.substr(at)), &set);
    at = list.find(',', at);
    if (at == std::string::npos) break;
    ++at;
  }
  return set;
}

// Wall seconds (runOn; negative when it failed) or all the figures
// (figuresOn) of a program run on those CPUs (stdout and stderr discarded),
// with an extra environment entry. measureTool
// starts it with posix_spawn, as a shell does (a fork of this process, with
// its models and photos loaded, copied its page tables first: 5-10 ms
// counted against the tool); the child takes this thread's CPUs, set around
// the call.
ToolFigures figuresOn(const cpu_set_t& cpus, const std::vector<std::string>& args, const char* setting = nullptr) {
  std::fflush(stdout);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  cpu_set_t own;
  sched_getaffinity(0, sizeof own, &own);
  sched_setaffinity(0, sizeof cpus, &cpus);
  const ToolFigures run = measureTool(argv.data(), true, setting);
  sched_setaffinity(0, sizeof own, &own);
  return run;
}

double runOn(const cpu_set_t& cpus, const std::vector<std::string>& args, const char* setting = nullptr) {
  const ToolFigures run = figuresOn(cpus, args, setting);
  return run.status == 0 ? run.seconds : -1;
}

bool ffmpeg(const std::string& in, const std::string& filter, const std::string& out) {
  if (fs::exists(out)) return true;
  const std::string command = "ffmpeg -v error -y -i '" + in + "' -vf '" + filter + "' -q:v 3 '" + out + "'";
  return std::system(command.c_str()) == 0 && fs::exists(out);
}

// 20 photos of 4000x3000 and 200 of 640x480 from the shared photos (scaled,
// mirrored, cropped), kept for later runs.
bool makePhotos(const fs::path& dir, std::vector<std::string>& large, fs::path& smallDir) {
  const std::vector<std::string> sources = sharedPhotoFiles();
  if (sources.empty()) return false;
  const fs::path largeDir = dir / "large";
  smallDir = dir / "small";
  fs::create_directories(largeDir);
  fs::create_directories(smallDir);
  for (int i = 0; i < 20; ++i) {
    const std::string out = (largeDir / ("p" + std::to_string(100 + i) + ".jpg")).string();
    const std::string filter = std::string(i % 2 ? "hflip," : "") + "scale=4000:3000";
    if (!ffmpeg(sources[static_cast<size_t>(i) % sources.size()], filter, out)) return false;
    large.push_back(out);
  }
  for (int i = 0; i < 200; ++i) {
    const std::string out = (smallDir / ("p" + std::to_string(1000 + i) + ".jpg")).string();
    // A crop of 80..100% of the photo at a place that changes with i.
    const int keep = 80 + i % 5 * 5;
    char filter[200];
    std::snprintf(filter, sizeof filter, "%scrop=iw*%d/100:ih*%d/100:(iw-ow)*%d/9:(ih-oh)*%d/9,scale=640:480",
                  i % 2 ? "hflip," : "", keep, keep, i % 10, (i / 10) % 10);
    if (!ffmpeg(sources[static_cast<size_t>(i / 2) % sources.size()], filter, out)) return false;
  }
  return true;
}

// makePhotos, or false with the note that nothing was measured.
bool benchPhotos(const fs::path& dir, std::vector<std::string>& large, fs::path& smallDir) {
  if (makePhotos(dir, large, smallDir)) return true;
  nothingMeasured("photo: the test photos (tests/media) or ffmpeg are missing, nothing measured");
  return false;
}

template <typename F>
double msOf(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The model runs the search makes on a set of photos (full range on the whole
// image and each tile it searches, short range on the whole image, the mesh
// twice on every candidate), counted once.
struct RunCounts {
  int full = 0, shortRange = 0, mesh = 0;
  int total() const { return full + shortRange + mesh; }
};

RunCounts countRuns(const std::vector<std::string>& files, FaceModels& models) {
  RunCounts counts;
  const FaceSearchSettings settings;
  for (const std::string& path : files) {
    std::optional<Image> image = decodeImageFile(path);
    if (!image) continue;
    FaceImage faceImage = makeFaceImage(*image);
    int windows = 0;
    std::optional<std::vector<FaceDetection>> candidates =
        detectFaceCandidates(models, faceImage, settings.minScore, settings, nullptr, &windows);
    counts.full += windows - 1;
    counts.shortRange += 1;
    counts.mesh += 2 * static_cast<int>(candidates ? candidates->size() : 0);
  }
  return counts;
}

// Decoding the photos and the bare inference of their runs, on the calling
// thread: the model times are medians of 9 runs each, taken now.
struct Floor {
  double decodeMs = 0, inferenceMs = 0;
};

Floor measureFloor(const std::vector<std::string>& files, const RunCounts& counts, FaceModels& models) {
  std::vector<double> full, shortRange, mesh;
  for (int i = 0; i < 9; ++i) {
    full.push_back(msOf([&] { runModel(*models.fullRange.model); }));
    shortRange.push_back(msOf([&] { runModel(*models.shortRange.model); }));
    mesh.push_back(msOf([&] { runModel(*models.mesh); }));
  }
  Floor floor;
  for (const std::string& path : files) floor.decodeMs += msOf([&] { (void)decodeImageFile(path); });
  floor.inferenceMs = counts.full * median(full) + counts.shortRange * median(shortRange) + counts.mesh * median(mesh);
  return floor;
}

int cpuCount(const cpu_set_t& set) { return CPU_COUNT(&set); }

// One photo, one CPU, the whole process; where its time goes: starting the
// process with no input (loading its shared libraries) and loading the
// face models.
// The pinned pair, ZENTRO_BENCH_CPUS ("2,3" unless set); its first CPU takes
// the one-CPU figures.
std::string benchPair() {
  const char* setting = std::getenv("ZENTRO_BENCH_CPUS");
  return setting && *setting ? setting : "2,3";
}
std::string benchCpu() { return benchPair().substr(0, benchPair().find(',')); }

void printStartFigures(const std::string& photo, FaceModels& models, const RunCounts& oneRuns, int n) {
  const cpu_set_t own = cpusOf("all");
  const std::string cpu = benchCpu();
  const cpu_set_t one = cpusOf(cpu);
  auto floorNow = [&](const std::vector<std::string>& files, const RunCounts& counts) {
    sched_setaffinity(0, sizeof one, &one);
    const Floor f = measureFloor(files, counts, models);
    sched_setaffinity(0, sizeof own, &own);
    return f;
  };
  std::vector<double> loads;
  sched_setaffinity(0, sizeof one, &one);
  for (int r = 0; r < std::max(n, 9); ++r) loads.push_back(msOf([] { (void)loadFaceModels(1); }));
  sched_setaffinity(0, sizeof own, &own);
  std::printf("photo: loading the face models on CPU %s: %.0f ms\n", cpu.c_str(), median(loads));
  for (size_t t = 0; t < benchTools().size(); ++t) {
    std::vector<double> starts;
    for (int r = 0; r < std::max(n, 9); ++r) starts.push_back(runOn(one, {benchTools()[t].binary}));
    std::printf("photo: %-6s start-up on CPU %s (no input): %.0f ms\n", benchTools()[t].name, cpu.c_str(),
                median(starts) * 1000);
  }
  for (size_t t = 0; t < benchTools().size(); ++t) {
    std::vector<double> walls, inference;
    for (int r = 0; r < std::max(n, 9); ++r) {
      walls.push_back(runOn(one, {benchTools()[t].binary, photo}));
      inference.push_back(floorNow({photo}, oneRuns).inferenceMs);
    }
    const double w = median(walls) * 1000, bare = median(inference);
    std::printf(
        "photo: %-6s one 640x480 photo on CPU %s: %.0f ms | bare inference %.1f ms (%d runs) + 30 ms = "
        "%.0f ms | ratio %.2f to inference (target: whole <= 1.3 x inference + 30 ms = %.0f ms)\n",
        benchTools()[t].name, cpu.c_str(), w, bare, oneRuns.total(), bare + 30, w / bare, 1.3 * bare + 30);
  }
}

// 256 photos of people from the shared photos: crops of 70..100% at places
// that change with i, every other one mirrored, scaled to a longer side of
// 480, 800, 1280 or 2000 px; kept for later runs.
bool makePeoplePhotos(const fs::path& dir) {
  const fs::path photos = mediaDir() / "photos";
  std::vector<std::string> sources;
  if (fs::is_directory(photos))
    for (const auto& e : fs::directory_iterator(photos))
      if (e.path().extension() == ".jpg") sources.push_back(e.path());
  std::sort(sources.begin(), sources.end());
  if (sources.empty()) return false;
  fs::create_directories(dir);
  const int sides[] = {480, 800, 1280, 2000};
  for (int i = 0; i < 256; ++i) {
    const size_t n = sources.size();
    const int keep = 70 + i * 7 % 31;
    const int side = sides[static_cast<size_t>(i) / n % 4];
    char filter[240];
    std::snprintf(
        filter, sizeof filter,
        "%scrop=iw*%d/100:ih*%d/100:(iw-ow)*%d/4:(ih-oh)*%d/4,scale=%d:%d:force_original_aspect_ratio=decrease",
        i % 2 ? "hflip," : "", keep, keep, i % 5, i / 5 % 5, side, side);
    char name[32];
    std::snprintf(name, sizeof name, "p%03d.jpg", i);
    if (!ffmpeg(sources[static_cast<size_t>(i) % n], filter, (dir / name).string())) return false;
  }
  return true;
}

// Peak memory and wall time of --lips over the 256 photos at budgets 1, 2,
// 4, 8 and the bench's CPUs, on the bench's CPUs (pin the bench to choose
// them; a budget above their count is their count), one run each, the tools
// in turns; every report compared with the one of budget 1.
void printLipsMemory(const fs::path& dir) {
  const fs::path people = dir / "people256";
  if (!makePeoplePhotos(people)) {
    nothingMeasured("photo: the test photos (tests/media) or ffmpeg are missing, no --lips memory figures");
    return;
  }
  const int all = cpuCount(cpusOf("all"));
  std::vector<std::string> settings;  // empty: no ZENTRO_THREADS
  for (int b : {1, 2, 4, 8}) settings.push_back("ZENTRO_THREADS=" + std::to_string(b));
  settings.push_back("");
  struct Row {
    std::string line, serial;
    bool same = true;
    double worst = 0;
  };
  const std::vector<BenchTool> list = benchTools();
  std::vector<Row> rows(list.size());
  for (const std::string& setting : settings) {
    const std::string label = setting.empty() ? "all" : setting.substr(setting.find('=') + 1);
    for (size_t t = 0; t < list.size(); ++t) {
      const fs::path out = dir / ("people256_" + std::string(list[t].name) + "_" + label + ".json");
      // exec: the figures are the tool's own, its report in out.
      const std::vector<const char*> args = {
          "/bin/sh",   "-c",   "exec \"$0\" --lips \"$1\" > \"$2\"", list[t].binary.c_str(), people.c_str(),
          out.c_str(), nullptr};
      const ToolFigures run = measureTool(args.data(), true, setting.empty() ? nullptr : setting.c_str());
      const std::string report = run.status == 0 ? fileText(out) : std::string();
      Row& row = rows[t];
      if (label == "1") row.serial = report;
      row.same = row.same && !report.empty() && report == row.serial;
      row.worst = std::max(row.worst, run.peakKib / 1024.0);
      char figure[80];
      if (run.status == 0)
        std::snprintf(figure, sizeof figure, " | %s: %.0f MB %.2f s", label.c_str(), run.peakKib / 1024.0, run.seconds);
      else std::snprintf(figure, sizeof figure, " | %s: failed (status %d)", label.c_str(), run.status);
      row.line += figure;
    }
  }
  for (size_t t = 0; t < list.size(); ++t) {
    const Row& row = rows[t];
    std::printf("photo: %-6s --lips over 256 photos of people (480-2000 px) on %d CPUs, budget: peak, wall%s\n",
                list[t].name, all, row.line.c_str());
    std::printf("photo: %-6s --lips peak at most %.0f MB (target < 300 MB: %s); reports %s the one of budget 1\n",
                list[t].name, row.worst, row.worst < 300 ? "met" : "missed",
                row.same ? "byte-identical to" : "DIFFER from");
  }
}

// One large photo alone, whose search is all the work there is: a 12 MP
// enlargement (the first of the 20), a 12 MP and a 50 MP mosaic of four
// shared photos (faces everywhere: many tiles called for), at budgets 1 (the
// pair's first CPU), 2 (the pair), 4 and 8 (the bench's CPUs), the tools in
// turns; medians of the rounds.
void printOneLargePhoto(const fs::path& dir, const std::string& enlarged) {
  const std::vector<std::string> sources = sharedPhotoFiles();
  if (sources.size() < 4) {
    nothingMeasured("photo: fewer than four test photos, no one-photo figures");
    return;
  }
  std::vector<std::string> photos = {enlarged};
  for (const auto& [name, w, h] : {std::tuple{"mosaic12.jpg", 2000, 1500}, std::tuple{"mosaic50.jpg", 4080, 3060}}) {
    const fs::path out = dir / name;
    if (!fs::exists(out)) {
      std::string command = "ffmpeg -v error -y";
      for (size_t i = 0; i < 4; ++i) command += " -i '" + sources[i * sources.size() / 4] + "'";
      char filter[400];
      std::snprintf(filter, sizeof filter,
                    "[0]scale=%d:%d[a];[1]scale=%d:%d[b];[2]scale=%d:%d[c];[3]scale=%d:%d[d];"
                    "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack",
                    w, h, w, h, w, h, w, h);
      command += std::string(" -filter_complex '") + filter + "' -q:v 3 '" + out.string() + "'";
      if (std::system(command.c_str()) != 0 || !fs::exists(out)) {
        nothingMeasured("photo: ffmpeg could not make %s, no one-photo figures", name);
        return;
      }
    }
    photos.push_back(out.string());
  }
  const std::string pair = benchPair();
  const cpu_set_t one = cpusOf(benchCpu()), two = cpusOf(pair), all = cpusOf("all");
  struct Budget {
    int threads;
    const cpu_set_t* cpus;
    std::string where;
  };
  const Budget budgets[] = {{1, &one, "CPU " + benchCpu()},
                            {2, &two, "CPUs " + pair},
                            {4, &all, std::to_string(cpuCount(all)) + " CPUs"},
                            {8, &all, std::to_string(cpuCount(all)) + " CPUs"}};
  const std::vector<BenchTool> list = benchTools();
  for (const std::string& photo : photos) {
    for (const Budget& b : budgets) {
      if (b.threads > cpuCount(all)) continue;
      const std::string setting = "ZENTRO_THREADS=" + std::to_string(b.threads);
      std::vector<std::vector<ToolFigures>> runs(list.size());
      for (int r = 0; r < rounds(); ++r) {
        for (size_t t = 0; t < list.size(); ++t)
          runs[t].push_back(figuresOn(*b.cpus, {list[t].binary, photo}, setting.c_str()));
      }
      std::printf("photo: one %s, budget %d on %s", fs::path(photo).filename().c_str(), b.threads, b.where.c_str());
      for (size_t t = 0; t < list.size(); ++t) {
        std::vector<double> wall, cpu, peak;
        for (const ToolFigures& f : runs[t]) {
          wall.push_back(f.status == 0 ? f.seconds : -1);
          cpu.push_back(f.cpuSeconds);
          peak.push_back(f.peakKib / 1024.0);
        }
        std::printf(" | %s %.2f s (CPU %.2f s, peak %.0f MB)", list[t].name, median(wall), median(cpu), median(peak));
      }
      std::printf("\n");
    }
  }
}

}  // namespace

// One large photo at budgets 1 to 8: `zentro_bench photo_one`.
void runPhotoOneBench() {
  const fs::path dir = fs::path(ZENTRO_BUILD_DIR) / "bench-scratch" / "photo";
  std::vector<std::string> large;
  fs::path smallDir;
  if (!benchPhotos(dir, large, smallDir)) return;
  std::printf("photo: medians of %d runs; other work on the machine shares its CPUs\n", rounds());
  printOneLargePhoto(dir, large[0]);
}

// The --lips memory figures alone: `zentro_bench photo_lips`.
void runPhotoLipsBench() { printLipsMemory(fs::path(ZENTRO_BUILD_DIR) / "bench-scratch" / "photo"); }

void runPhotoBench() {
  const fs::path dir = fs::path(ZENTRO_BUILD_DIR) / "bench-scratch" / "photo";
  std::vector<std::string> large;
  fs::path smallDir;
  if (!benchPhotos(dir, large, smallDir)) return;
  std::vector<std::string> small;
  for (const auto& e : fs::directory_iterator(smallDir)) small.push_back(e.path());
  std::sort(small.begin(), small.end());
  const bool haveDjpeg = std::system("command -v djpeg >/dev/null 2>&1") == 0;
  const int n = rounds();
  std::printf("photo: medians of %d runs; other work on the machine shares its CPUs\n", n);

  // The floor of the small photos: runs counted once, timed on one thread
  // pinned to the pair's first CPU in every round, beside the tool's runs.
  const cpu_set_t own = cpusOf("all");
  // The pinned pair: ZENTRO_BENCH_CPUS ("2,3" unless set), its first CPU for
  // the one-CPU floor.
  const std::string pair = benchPair();
  const cpu_set_t one = cpusOf(benchCpu());
  FaceModelsResult loaded = loadFaceModels(1);
  if (!loaded.models) {
    nothingMeasured("photo: models: %s, nothing measured", loaded.error.c_str());
    return;
  }
  FaceModels& models = *loaded.models;
  const RunCounts smallRuns = countRuns(small, models), oneRuns = countRuns({small[0]}, models);
  auto floorNow = [&](const std::vector<std::string>& files, const RunCounts& counts) {
    sched_setaffinity(0, sizeof one, &one);
    const Floor f = measureFloor(files, counts, models);
    sched_setaffinity(0, sizeof own, &own);
    return f;
  };
  std::vector<double> floorDecode, floorInference;

  for (const char* cpuList : {pair.c_str(), "all"}) {
    const cpu_set_t cpus = cpusOf(cpuList);
    const int count = cpuCount(cpus);
    // 20 x 12 MP against djpeg, in turns.
    std::vector<double> djpeg;
    std::vector<std::vector<double>> big(benchTools().size()), few(benchTools().size());
    for (int r = 0; r < n; ++r) {
      const Floor f = floorNow(small, smallRuns);
      floorDecode.push_back(f.decodeMs);
      floorInference.push_back(f.inferenceMs);
      if (haveDjpeg) {
        double sum = 0;
        for (const std::string& f : large) sum += runOn(cpus, {"djpeg", "-outfile", "/dev/null", f});
        djpeg.push_back(sum);
      }
      for (size_t t = 0; t < benchTools().size(); ++t) {
        std::vector<std::string> args = {benchTools()[t].binary};
        args.insert(args.end(), large.begin(), large.end());
        big[t].push_back(runOn(cpus, args));
        few[t].push_back(runOn(cpus, {benchTools()[t].binary, smallDir.string()}));
      }
    }
    const double d = median(djpeg);
    const double decodeMs = median(floorDecode), inferenceMs = median(floorInference);
    std::printf("photo: 200 x 640x480 on 1 CPU: decode %.0f ms + bare inference %.0f ms (%d model runs) = %.0f ms\n",
                decodeMs, inferenceMs, smallRuns.total(), decodeMs + inferenceMs);
    for (size_t t = 0; t < benchTools().size(); ++t) {
      const double b = median(big[t]), s = median(few[t]);
      std::printf("photo: CPUs %-4s (%2d) %-6s 20 x 12 MP %.2f s", cpuList, count, benchTools()[t].name, b);
      // The search down to 20-pixel faces reads the whole picture at full
      // size and searches it in fine tiles: within 3 times djpeg's decode.
      if (haveDjpeg) std::printf(" | djpeg %.2f s | ratio %.2f (target <= 3)", d, b / d);
      const double floorSerial = (decodeMs + inferenceMs) / 1000;
      const double floorParallel = floorSerial / std::min(count, 8);
      std::printf(
          "\nphoto: CPUs %-4s (%2d) %-6s 200 x 640x480 %.2f s | decode+inference %.2f s on 1 CPU, "
          "%.2f s spread over %d | ratio %.2f to the spread floor (target <= 1.3)\n",
          cpuList, count, benchTools()[t].name, s, floorSerial, floorParallel, std::min(count, 8), s / floorParallel);
    }
  }
  if (!haveDjpeg) std::printf("photo: djpeg (libjpeg-turbo-progs) missing: no decode-only figure\n");

  // Scaling with the thread budget, all CPUs.
  const int all = cpuCount(own);
  for (size_t t = 0; t < benchTools().size(); ++t) {
    std::vector<int> counts = {1, 2, 4, 8};
    std::vector<std::vector<double>> walls(counts.size());
    for (int r = 0; r < n; ++r) {
      for (size_t k = 0; k < counts.size(); ++k) {
        if (counts[k] > all) continue;
        std::string setting = "ZENTRO_THREADS=" + std::to_string(counts[k]);
        walls[k].push_back(runOn(own, {benchTools()[t].binary, smallDir.string()}, setting.c_str()));
      }
    }
    const double base = median(walls[0]);
    std::printf("photo: %-6s 200 x 640x480, ZENTRO_THREADS=1: %.2f s", benchTools()[t].name, base);
    for (size_t k = 1; k < counts.size(); ++k) {
      if (walls[k].empty()) continue;
      const double w = median(walls[k]);
      std::printf(" | %d: %.2f s, speedup %.2f (target >= %.1f)", counts[k], w, base / w, 0.7 * counts[k]);
    }
    std::printf("\n");
  }

  printStartFigures(small[0], models, oneRuns, n);
  printOneLargePhoto(dir, large[0]);
  printLipsMemory(dir);
}

// The start figures alone: `zentro_bench photo_start`.
void runPhotoStartBench() {
  const fs::path dir = fs::path(ZENTRO_BUILD_DIR) / "bench-scratch" / "photo";
  std::vector<std::string> large;
  fs::path smallDir;
  if (!benchPhotos(dir, large, smallDir)) return;
  const std::string first = (smallDir / "p1000.jpg").string();
  FaceModelsResult loaded = loadFaceModels(1);
  if (!loaded.models) {
    nothingMeasured("photo: models: %s, nothing measured", loaded.error.c_str());
    return;
  }
  const int n = rounds();
  std::printf("photo: medians of %d runs or more; other work on the machine shares its CPUs\n", n);
  printStartFigures(first, *loaded.models, countRuns({first}, *loaded.models), n);
}

}  // namespace zentro::bench
