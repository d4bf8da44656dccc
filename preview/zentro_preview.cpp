// zentro-preview: the overlay of a segment folder on its video, or a face
// report's record drawn on its image.
#include <csignal>
#include <string>
#include <vector>

#include "platform/os/file_write.h"
#include "platform/os/stdio.h"
#include "preview/preview.h"

namespace {

// The statuses listed here repeat the values of PreviewStatus, so the two must change together.
constexpr const char* kHelp =
    "usage: zentro-preview <video> <segment folder> <out.mp4>\n"
    "       zentro-preview --faces <image> <out.png> [report.json]\n"
    "\n"
    "The first form renders the video with the masks of the folder that\n"
    "`zentro --segment <video> <segment folder>` wrote, tinted over the person,\n"
    "into an H.264 MP4 file. The second draws the image's record of a face\n"
    "report (found by the image's file name) onto the image as a PNG file:\n"
    "face boxes, yaw and pitch as an arrow and numbers, the lip value, and\n"
    "estimated heads in another colour; without a report the image is\n"
    "analysed as `zentro --lips` would.\n"
    "\n"
    "options:\n"
    "  -h, --help  this text\n"
    "  --version   the version\n"
    "Status: 0 done; 2 usage error (also an output name without .mp4 or .png,\n"
    "or one naming an input); 3 an input is missing, unreadable or does not\n"
    "fit the others; 4 the output cannot be written. Errors are one line on\n"
    "standard error. See man zentro-preview.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace zentro;
  // With SIGPIPE ignored, writing to a closed pipe fails with an error instead of ending the
  // process, so the failure can be returned as a status.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Help and version count only as the sole argument; beside others they fall through to the
  // checks on the number of arguments.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h"))
    return writeStdout(kHelp) ? 0 : kPreviewOutputFailed;
  if (args.size() == 1 && args[0] == "--version") {
    return writeStdout(std::string("zentro-preview ") + ZENTRO_VERSION + "\n") ? 0 : kPreviewOutputFailed;
  }
  const bool faces = !args.empty() && args[0] == "--faces";
  // With --faces the flag itself is counted: 3 arguments without a report, 4 with one. The overlay
  // form takes exactly 3.
  if (faces ? args.size() != 3 && args.size() != 4 : args.size() != 3) {
    writeErrorLine(
        "dùng: zentro-preview <video> <thư mục> <ra.mp4> | zentro-preview --faces <ảnh> <ra.png> "
        "[báo cáo.json] (zentro-preview --help)");
    return kPreviewUsage;
  }
  std::string error;
  // The output is the third argument in both forms, since --faces takes the place of one input.
  // The size check above makes this index valid.
  const std::string& outPath = args[2];
  std::vector<std::string> inputs = {faces ? args[1] : args[0]};
  if (faces && args.size() == 4) inputs.push_back(args[3]);
  // Runs before any decoding, so a bad output name costs no rendering time; its status is returned
  // unchanged.
  int status = checkOutputName(outPath, faces ? ".png" : ".mp4", inputs, error);
  if (status == kPreviewDone) {
    removeTemporaryFileOnSignal();
    // An empty report path makes renderFaces analyse the image itself, so an empty fourth argument
    // acts like a missing one.
    status = faces ? renderFaces(args[1], outPath, args.size() == 4 ? args[3] : "", error)
                   : renderOverlay(args[0], args[1], outPath, error);
  }
  if (status != kPreviewDone) writeErrorLine(error);
  return status;
}
