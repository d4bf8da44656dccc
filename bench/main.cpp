#include <cstdio>
#include <cstring>

#include "bench/bench.h"

int main(int argc, char** argv) {
  using namespace zentro::bench;
  struct Entry {
    const char* name;
    void (*run)();
  };
  const Entry entries[] = {{"face_report", runFaceReportBench}, {"nn", runNnBench}, {"nn_child", runNnChildBench}, {"png", runPngBench}, {"face", runFaceBench}, {"segment", runSegmentBench}, {"body", runBodyBench}, {"budget", runBudgetBench}, {"photo", runPhotoBench}};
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
