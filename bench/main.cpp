#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"

namespace {

std::vector<std::string> calibrationArgs;  // the words after "calibration" up to the next bench name

void runCalibration() {
  if (zentro::bench::runCalibrationBench) zentro::bench::runCalibrationBench(calibrationArgs);
}

}  // namespace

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
                           {"heads", runHeadSearchBench},
                           {"seg_inference", runSegInferenceChild},
                           {"photo", runPhotoBench},
                           {"dct", runScaledDecodeBench},
                           {"photo_start", runPhotoStartBench}};
  auto isEntry = [&](const char* word) {
    for (const Entry& e : entries) {
      if (std::strcmp(word, e.name) == 0) return true;
    }
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "calibration") != 0) continue;
    while (i + 1 < argc && !isEntry(argv[i + 1])) calibrationArgs.push_back(argv[++i]);
  }
  for (const Entry& e : entries) {
    // nn_child and seg_inference run as children; photo_start is the end of photo.
    bool wanted = argc < 2 && std::strcmp(e.name, "nn_child") != 0 && std::strcmp(e.name, "seg_inference") != 0 &&
                  std::strcmp(e.name, "photo_start") != 0;
    for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], e.name) == 0;
    if (!wanted || !e.run) continue;
    std::printf("== %s\n", e.name);
    std::fflush(stdout);
    e.run();
  }
  return 0;
}
