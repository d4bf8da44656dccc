// zentro-preview: the overlay of a segment folder on its video, or a face
// report's record drawn on its image.
#include <csignal>
#include <string>
#include <vector>

#include "platform/os/file_write.h"
#include "platform/os/stdio.h"
#include "preview/preview.h"

int main(int argc, char** argv) {
  using namespace zentro;
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool faces = !args.empty() && args[0] == "--faces";
  if (faces ? args.size() != 3 && args.size() != 4 : args.size() != 3) {
    writeErrorLine(
        "dùng: zentro-preview <video> <thư mục> <ra.mp4> | zentro-preview --faces <ảnh> <ra.png> "
        "[báo cáo.json]");
    return kPreviewUsage;
  }
  removeTemporaryFileOnSignal();
  std::string error;
  const int status = faces ? renderFaces(args[1], args[2], args.size() == 4 ? args[3] : "", error)
                           : renderOverlay(args[0], args[1], args[2], error);
  if (status != kPreviewDone) writeErrorLine(error);
  return status;
}
