#include <cstdio>
#include <cstring>

#include "bench/bench.h"

namespace {

const char* calibrationFolder = nullptr;  // the argument after "calibration"

void runCalibration() {
  if (zentro::bench::runCalibrationBench) zentro::bench::runCalibrationBench(calibrationFolder);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zentro::bench;
  struct Entry {
    const char* name;
    void (*run)();
  };
  const Entry entries[] = {{"face_report", runFaceReportBench}, {"nn", runNnBench}, {"nn_child", runNnChildBench}, {"png", runPngBench}, {"face", runFaceBench}, {"segment", runSegmentBench}, {"body", runBodyBench}, {"budget", runBudgetBench}, {"calibration", runCalibration}};
  auto isEntry = [&](const char* word) {
    for (const Entry& e : entries) {
      if (std::strcmp(word, e.name) == 0) return true;
    }
    return false;
  };
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "calibration") == 0 && !isEntry(argv[i + 1])) calibrationFolder = argv[i + 1];
  }
  for (const Entry& e : entries) {
    bool wanted = argc < 2 && std::strcmp(e.name, "nn_child") != 0;
    for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], e.name) == 0;
    if (!wanted || !e.run) continue;
    std::printf("== %s\n", e.name);
    std::fflush(stdout);
    e.run();
  }
  return 0;
}
