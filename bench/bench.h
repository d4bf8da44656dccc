// Benches: plain functions that print figures. bench/main.cpp runs the ones
// named on its command line, or all of them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zentro::bench {

void runFaceReportBench();

// A bench that cannot measure anything says why: one line on standard error
// (printf format, no line break). zentro_bench then ends with status 1 once
// the benches asked for have run, so a run that measured nothing never
// passes for one that did.
[[gnu::format(printf, 1, 2)]] void nothingMeasured(const char* format, ...);

// Defined by benches that may not be in every build.
[[gnu::weak]] void runNnBench();
[[gnu::weak]] void runNnChildBench();    // one pool size, in a child of runNnBench
[[gnu::weak]] void runNnProfileBench();  // where the matting network's time goes, per step and operator
[[gnu::weak]] void runPngBench();
[[gnu::weak]] void runSegmentBench();
[[gnu::weak]] void runFaceBench();
[[gnu::weak]] void runBodyBench();

[[gnu::weak]] void runBudgetBench();
[[gnu::weak]] void runHeadSearchBench();
// Where each thread's time goes in a segment run at this process's budget.
[[gnu::weak]] void runStageBench();
[[gnu::weak]] void runSegInferenceChild();  // one figure of runBudgetBench, in a child
[[gnu::weak]] void runSgemmChild();         // the sgemm rate of runBudgetBench, in a child

// Person masks against annotated clips and photos: args are the words after
// "calibration" on the command line, <folder> [--size N]
// [--sets clips,photos,panned,nofilters] (the sets to run, all by
// default; nofilters leaves out the segment-mode masks); skips with a message
// when the data is absent.
[[gnu::weak]] void runCalibrationBench(const std::vector<std::string>& args);
// Head pose against Pointing'04: args are the words after "headpose",
// <folder> [--threads N] [--dump file]; skips with a message when the data
// is absent.
[[gnu::weak]] void runHeadPoseBench(const std::vector<std::string>& args);
[[gnu::weak]] void runPhotoBench();
// Recall and stray detections of small faces in mosaics of the shared photos.
[[gnu::weak]] void runMosaicBench();
// Reduced-scale JPEG decoding against full resolution in the face report.
[[gnu::weak]] void runScaledDecodeBench();
// Only its start figures: one photo on one CPU as a whole process, the
// start-up with no input, loading the face models.
[[gnu::weak]] void runPhotoStartBench();
// Pairs of face boxes of one face on the shared photos and clips.
[[gnu::weak]] void runOneBoxBench();
// Only its --lips figures: peak memory and wall time over 256 photos of
// people at budgets 1, 2, 4, 8 and all.
[[gnu::weak]] void runPhotoLipsBench();
// Peak memory of picture bombs, padded JPEGs and 12 MP photos at budgets 1
// and 8.
[[gnu::weak]] void runPhotoMemoryBench();

// Peak resident memory in KiB of running a program with these arguments
// (started with posix_spawn, PATH searched; stdout discarded; stderr too
// when quiet), its wall time and the CPU time
// (user + system) it used, in seconds. setting, when given ("NAME=value"), is
// added to the child's environment.
struct ToolFigures {
  long peakKib = 0;
  double seconds = 0;
  double cpuSeconds = 0;
  int status = -1;
};
ToolFigures measureTool(const char* const* args, bool quiet = false, const char* setting = nullptr);

// The builds of the tool a bench compares: this build's ("now") and, with
// ZENTRO_BENCH_BEFORE=<binary>, an earlier one ("before").
struct BenchTool {
  const char* name;
  std::string binary;
};
std::vector<BenchTool> benchTools();

// A file's whole content; empty when it cannot be read.
std::string fileText(const std::filesystem::path& path);

// The test media of the repository (tests/media: photos, orientation
// pictures, clips; see its MANIFEST.md).
std::filesystem::path mediaDir();

// The JPEG files of the test photos (mediaDir()/photos), sorted; empty when
// the folder is missing.
std::vector<std::string> sharedPhotoFiles();

// A still photo panned and zoomed slowly: H.264, 30 fps, yuv420p, made with
// the ffmpeg command line into dir (kept there for later runs). Empty when
// ffmpeg failed.
std::string makePannedClip(const std::filesystem::path& dir, const std::string& name, const std::string& photo,
                           int width, int height, int seconds, const char* preset);

}  // namespace zentro::bench
