// zentro: face report mode (the default) and segment mode (--segment).
#include <csignal>
#include <string>
#include <vector>

#include "face_report/face_report.h"
#include "main/gather.h"
#include "platform/video/render.h"
#include "segment/segment.h"

int main(int argc, char** argv) {
  using namespace zentro;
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

  std::unique_ptr<VisionService> vision = makeVisionService();
  std::vector<ImageRecord> out;
  out.reserve(files.size());
  for (const std::string& path : files) {
    out.push_back(makeImageRecord(path, analyzeImage(path, lips, *vision)));
  }

  std::string data;
  return writeReport(out, data) ? 0 : 4;
}
