// Benches: plain functions that print figures. bench/main.cpp runs the ones
// named on its command line, or all of them.
#pragma once

namespace zentro::bench {

void runFaceReportBench();

// Defined by benches that may not be in every build.
[[gnu::weak]] void runNnBench();
[[gnu::weak]] void runPngBench();
[[gnu::weak]] void runSegmentBench();
[[gnu::weak]] void runFaceBench();
[[gnu::weak]] void runBodyBench();

// Peak resident memory in KiB of running the built tool with these arguments
// (stdout discarded), and its wall time in seconds.
struct ToolFigures {
  long peakKib = 0;
  double seconds = 0;
  int status = -1;
};
ToolFigures measureTool(const char* const* args);

}  // namespace zentro::bench
