#include <cstdlib>

#include "platform/stdio.h"
#include "segment/segment.h"

namespace zentro {

void runSegment(const std::vector<std::string>& args, RenderContext&, std::vector<HeadTrack>&) {
  if (args.size() < 2) {
    writeErrorLine("dùng: zentro --segment <video> <thư mục> [fps]");
    std::exit(2);
  }
  // Video decoding and the mask sheets are not part of this build yet.
  writeErrorLine("zentro: chế độ --segment chưa có trong bản dựng này");
  std::exit(2);
}

}  // namespace zentro
