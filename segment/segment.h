// Segment mode: decodes a video, computes a person mask per sample, filters
// the masks and packs them into PNG grid sheets with a meta.json. Masks are
// tw x th bytes, row 0 at the top of the upright frame, 0 background, 255 person.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/video/render.h"
#include "platform/vision/vision.h"

namespace zentro {

// One tracked head of another person: its box (normalized, origin
// bottom-left) and the number of calls it still lives.
struct HeadTrack {
  Rect box;
  int64_t ttl = 0;
};

// The whole of segment mode. args: the arguments after "--segment". Never
// returns: ends the process with its exit status.
[[noreturn]] void runSegment(const std::vector<std::string>& args, RenderContext& faceCtx,
                             std::vector<HeadTrack>& otherHeads);

}  // namespace zentro
