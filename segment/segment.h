// Segment mode: decodes a video, computes a person mask per sample, filters
// the masks and packs them into PNG grid sheets with a meta.json. Masks are
// tw x th bytes, row 0 at the top of the upright frame, 0 background, 255 person.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/render.h"
#include "platform/vision/vision.h"

namespace zentro {

// One tracked head of another person: its box (normalized, origin
// bottom-left) and the number of calls it still lives.
struct HeadTrack {
  Rect box;
  int64_t ttl = 0;
};

// The head filter's search across calls: by default the face search is
// focused on the mask (FaceRectanglesRequest::focus) and runs on every
// second call, the call between reusing its faces; full runs the whole
// search on every call (benches compare the two).
struct HeadSearch {
  bool full = false;
  uint64_t calls = 0;
  std::optional<std::vector<FaceObservation>> lastFaces;  // of the last search
};

// The whole of segment mode. args: the arguments after "--segment". Never
// returns: ends the process with its exit status.
[[noreturn]] void runSegment(const std::vector<std::string>& args, RenderContext& faceCtx,
                             std::vector<HeadTrack>& otherHeads);

}  // namespace zentro
