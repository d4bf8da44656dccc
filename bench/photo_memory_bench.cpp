// Peak memory of face report runs on files whose headers or sizes are
// hostile, and on large photos: 8 picture bombs in one folder (1 KB RLE BMPs,
// 316 KB one-colour PNGs and progressive JPEGs, all 9999x9999), 8 JPEGs of
// 273 KB padded to 1 GiB each (sparse files), and 18 photos of 12 MP (also
// with --lips), each at ZENTRO_THREADS=1 and 8, with
// ZENTRO_BENCH_BEFORE=<binary> beside the current build. The peak is the
// child's maximum resident set; the reports of the two budgets are compared.
// The files are made once into build/bench-scratch/photo_memory and kept.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/image/png.h"

namespace fs = std::filesystem;

namespace zentro::bench {
namespace {

constexpr int kBombSide = 9999;
constexpr double kTargetMb = 300;

void writeFile(const fs::path& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void putLittle(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

// A 9999x9999 8-bit RLE BMP whose data is only its end-of-bitmap code: the
// whole picture is what the codes skip (1,080 bytes with its palette).
std::string rleBomb() {
  std::string palette;
  for (int i = 0; i < 256; ++i) putLittle(palette, static_cast<uint32_t>(i * 0x010101), 4);
  const std::string data = {0, 1};
  const uint32_t offset = static_cast<uint32_t>(14 + 40 + palette.size());
  std::string out = "BM";
  putLittle(out, static_cast<uint32_t>(offset + data.size()), 4);
  putLittle(out, 0, 4);
  putLittle(out, offset, 4);
  for (uint32_t v : {40u, static_cast<uint32_t>(kBombSide), static_cast<uint32_t>(kBombSide)}) putLittle(out, v, 4);
  putLittle(out, 1, 2);  // planes
  putLittle(out, 8, 2);  // bits
  for (uint32_t v : {1u /* RLE8 */, static_cast<uint32_t>(data.size()), 2835u, 2835u, 256u, 0u}) putLittle(out, v, 4);
  return out + palette + data;
}

// The bombs, named .png and .jpg so that the folder scan takes them (the
// format comes from the bytes): 3 RLE BMPs, 3 one-colour PNGs, 2
// progressive JPEGs.
bool makeBombs(const fs::path& folder) {
  if (fs::exists(folder / "j1.jpg")) return true;
  fs::create_directories(folder);
  for (int i = 0; i < 3; ++i) writeFile(folder / ("b" + std::to_string(i) + ".png"), rleBomb());
  const cv::Mat plain(kBombSide, kBombSide, CV_8UC3, cv::Scalar(140, 130, 120));
  std::string png, error;
  if (!encodeRgbPng(plain.data, kBombSide, kBombSide, png, error, PngSettings{9, PngFilter::up})) return false;
  for (int i = 0; i < 3; ++i) writeFile(folder / ("p" + std::to_string(i) + ".png"), png);
  std::vector<uint8_t> jpeg;
  if (!cv::imencode(".jpg", plain, jpeg, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})) return false;
  for (int i = 0; i < 2; ++i)
    writeFile(folder / ("j" + std::to_string(i) + ".jpg"), std::string(jpeg.begin(), jpeg.end()));
  return true;
}

// obama.jpg (273 KB) with zeros after its end marker up to 1 GiB, sparse.
bool makePadded(const fs::path& folder) {
  const fs::path source = mediaDir() / "photos" / "obama.jpg";
  if (!fs::exists(source)) return false;
  fs::create_directories(folder);
  for (int i = 0; i < 8; ++i) {
    const fs::path out = folder / ("p" + std::to_string(i) + ".jpg");
    if (fs::exists(out) && fs::file_size(out) == (uint64_t{1} << 30)) continue;
    fs::copy_file(source, out, fs::copy_options::overwrite_existing);
    fs::resize_file(out, uint64_t{1} << 30);
  }
  return true;
}

// 18 photos of 4000x3000 from the test photos, every second one mirrored.
bool makeLarge(const fs::path& folder) {
  const std::vector<std::string> sources = sharedPhotoFiles();
  if (sources.empty()) return false;
  fs::create_directories(folder);
  for (int i = 0; i < 18; ++i) {
    const fs::path out = folder / ("p" + std::to_string(100 + i) + ".jpg");
    if (fs::exists(out)) continue;
    cv::Mat photo = cv::imread(sources[static_cast<size_t>(i) % sources.size()], cv::IMREAD_COLOR);
    if (photo.empty()) return false;
    cv::Mat large;
    cv::resize(photo, large, cv::Size(4000, 3000), 0, 0, cv::INTER_CUBIC);
    if (i % 2) cv::flip(large, large, 1);
    if (!cv::imwrite(out.string(), large, {cv::IMWRITE_JPEG_QUALITY, 92})) return false;
  }
  return true;
}

// Runs make in a child process: a program spawned from this one starts with
// this process's peak resident size as its own (the spawned child shares its
// memory until it execs), so the pictures made here must never be in it.
bool madeInChild(bool (*make)(const fs::path&), const fs::path& folder) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(make(folder) ? 0 : 1);
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void runPhotoMemoryBench() {
  const fs::path dir = fs::path(ZENTRO_BUILD_DIR) / "bench-scratch" / "photo_memory";
  struct Set {
    const char* what;
    fs::path folder;
    bool (*make)(const fs::path&);
    bool bounded;  // under the 300 MB target at any budget
    bool lipsToo;  // also with --lips
  };
  const Set sets[] = {
      {"8 bombs of 9999x9999 (3 RLE BMP 1 KB, 3 PNG 316 KB, 2 progressive JPEG)", dir / "bombs", makeBombs, true,
       false},
      {"8 JPEGs of 273 KB padded to 1 GiB", dir / "padded", makePadded, true, false},
      {"18 photos of 12 MP", dir / "large", makeLarge, false, true},
  };
  for (const Set& set : sets) {
    if (!madeInChild(set.make, set.folder)) {
      nothingMeasured("photo_memory: %s: the test photos (tests/media) are missing or a file could not be made",
                      set.what);
      continue;
    }
    for (const char* mode : {"", "--lips"}) {
      if (*mode && !set.lipsToo) continue;
      for (const BenchTool& tool : benchTools()) {
        std::string line, serial;
        bool same = true;
        double worst = 0;
        for (const char* setting : {"ZENTRO_THREADS=1", "ZENTRO_THREADS=8"}) {
          const fs::path out = dir / (set.folder.filename().string() + "_" + tool.name + ".json");
          const std::vector<const char*> args = {
              "/bin/sh", "-c",   "exec \"$0\" $3 \"$1\" > \"$2\"", tool.binary.c_str(), set.folder.c_str(), out.c_str(),
              mode,      nullptr};
          const ToolFigures run = measureTool(args.data(), true, setting);
          const std::string report = run.status == 0 ? fileText(out) : std::string();
          if (serial.empty()) serial = report;
          same = same && !report.empty() && report == serial;
          worst = std::max(worst, run.peakKib / 1024.0);
          char figure[96];
          std::snprintf(figure, sizeof figure, " | %s: %.0f MB %.1f s%s", setting + 15, run.peakKib / 1024.0,
                        run.seconds, run.status == 0 ? "" : " (failed)");
          line += figure;
        }
        std::printf("photo_memory: %-6s %s%s%s, budget: peak, wall%s; reports %s\n", tool.name, set.what,
                    *mode ? " " : "", mode, line.c_str(), same ? "alike" : "DIFFER");
        if (set.bounded)
          std::printf("photo_memory: %-6s peak at most %.0f MB (target <= %.0f MB: %s)\n", tool.name, worst, kTargetMb,
                      worst <= kTargetMb ? "met" : "missed");
      }
    }
  }
}

}  // namespace zentro::bench
