/*
 * Runs the benches named on the command line, or a default set when none is named. main first
 * checks every word against its table, handing the words after two of the names to argument lists,
 * and only then runs the wanted entries in table order. A bench reports that it had nothing to
 * measure through nothingMeasured, whose flag main turns into the exit status once all have run.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"

namespace {

// The words after "calibration" and "headpose" up to the next bench name.
std::vector<std::string> calibrationArgs, headPoseArgs;
// Set by nothingMeasured and never cleared, so one bench without a measurement makes the whole run
// exit with 1.
bool someBenchMeasuredNothing = false;

// Gives the bench the argument-free signature the table in main needs. This wrapper's own address
// is never null, so the bench's address has to be tested here.
void runCalibration() {
  if (zentro::bench::runCalibrationBench) zentro::bench::runCalibrationBench(calibrationArgs);
}

void runHeadPose() {
  if (zentro::bench::runHeadPoseBench) zentro::bench::runHeadPoseBench(headPoseArgs);
}

}  // namespace

namespace zentro::bench {

// Takes printf arguments and adds the newline itself. Flushing stdout first keeps the message
// behind the figures already printed when both streams go to one place.
void nothingMeasured(const char* format, ...) {
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  someBenchMeasuredNothing = true;
}

}  // namespace zentro::bench

int main(int argc, char** argv) {
  using namespace zentro::bench;
  struct Entry {
    const char* name;
    void (*run)();
  };
  const Entry entries[] = {{"face_report", runFaceReportBench},
                           {"nn", runNnBench},
                           {"nn_child", runNnChildBench},
                           {"nn_profile", runNnProfileBench},
                           {"png", runPngBench},
                           {"face", runFaceBench},
                           {"segment", runSegmentBench},
                           {"body", runBodyBench},
                           {"budget", runBudgetBench},
                           {"calibration", runCalibration},
                           {"headpose", runHeadPose},
                           {"heads", runHeadSearchBench},
                           {"stages", runStageBench},
                           {"seg_inference", runSegInferenceChild},
                           {"sgemm", runSgemmChild},
                           {"photo", runPhotoBench},
                           {"mosaic", runMosaicBench},
                           {"dct", runScaledDecodeBench},
                           {"photo_start", runPhotoStartBench},
                           {"one_box", runOneBoxBench},
                           {"photo_lips", runPhotoLipsBench},
                           {"photo_memory", runPhotoMemoryBench}};
  auto isEntry = [&](const char* word) {
    for (const Entry& e : entries) {
      if (std::strcmp(word, e.name) == 0) return true;
    }
    return false;
  };
  // Nothing runs until all words are checked, so a misspelt name costs no bench time. For example,
  // "headpose photos --threads 4 nn" stores three words for headpose, then accepts nn as a bench.
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string>* words = std::strcmp(argv[i], "calibration") == 0 ? &calibrationArgs
                                      : std::strcmp(argv[i], "headpose") == 0  ? &headPoseArgs
                                                                               : nullptr;
    // A word equal to a bench name ends the list, so a folder called "face" has to be written as
    // "./face".
    if (words) {
      while (i + 1 < argc && !isEntry(argv[i + 1])) words->push_back(argv[++i]);
    } else if (!isEntry(argv[i])) {
      std::string names;
      for (const Entry& e : entries) names += std::string(names.empty() ? "" : " ") + e.name;
      std::fprintf(stderr, "zentro_bench: no bench named %s (benches: %s)\n", argv[i], names.c_str());
      return 2;
    }
  }
  for (const Entry& e : entries) {
    // nn_child, seg_inference and sgemm run as children; photo_start and
    // photo_lips are parts of photo; calibration and headpose need their data
    // folders named.
    bool wanted = argc < 2 && std::strcmp(e.name, "nn_child") != 0 && std::strcmp(e.name, "seg_inference") != 0 &&
                  std::strcmp(e.name, "sgemm") != 0 && std::strcmp(e.name, "photo_start") != 0 &&
                  std::strcmp(e.name, "photo_lips") != 0 && std::strcmp(e.name, "calibration") != 0 &&
                  std::strcmp(e.name, "headpose") != 0;
    // A name given twice still runs its bench once.
    for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], e.name) == 0;
    if (!wanted) continue;
    std::printf("== %s\n", e.name);
    // Puts the heading out before anything the bench writes to stderr or through a child process.
    std::fflush(stdout);
    if (e.run) {
      e.run();
    } else {
      zentro::bench::nothingMeasured("%s: not in this build, nothing measured", e.name);
    }
  }
  return someBenchMeasuredNothing ? 1 : 0;
}
