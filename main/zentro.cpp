// zentro: face report mode (the default) and segment mode (--segment).
#include <csignal>
#include <string>
#include <vector>

#include "face_report/face_report.h"
#include "main/gather.h"
#include "platform/os/cpu_budget.h"
#include "platform/os/malloc_tuning.h"
#include "platform/os/opencv_threads.h"
#include "platform/os/stdio.h"
#include "platform/image/render.h"
#include "segment/segment.h"

int main(int argc, char** argv) {
  using namespace zentro;
  returnLargeBlocksWhenFreed();
  // A closed standard output must show as a failed write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  RenderContext faceCtx;
  std::vector<HeadTrack> otherHeads;

  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--segment") {
    runSegment(std::vector<std::string>(args.begin() + 1, args.end()), faceCtx, otherHeads);
  }

  GatheredInputs inputs = gatherInputs(args);
  const std::vector<std::string>& files = inputs.files;
  const bool lips = inputs.lips;

  // Several images at once when the budget allows: each worker runs its own
  // face models and a leased copy of the body detector on its own thread
  // (OpenCV's loops inline), so the pool is not needed; one image at a time
  // uses the shared models and their pool.
  const int workers = photoWorkersFor(threadBudget(), files.size(), lips);
  if (workers > 1) runOpenCvInline();
  std::vector<ImageRecord> out =
      analyzeImages(files, lips, workers, workers > 1 ? makeOwnVisionService : makeVisionService);

  std::string data;
  endProcess(writeReport(out, data) ? 0 : 4);
}
