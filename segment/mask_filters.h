// The two filters on a frame's person mask (w x h bytes, row 0 at the top,
// edited in place, only ever set to 0): keep the main people, then erase the
// heads of other people, tracked across frames.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/image/frame.h"
#include "platform/image/render.h"
#include "platform/vision/vision.h"
#include "segment/segment.h"

namespace zentro {

// Erases regions of person pixels (> 60, 4-connected) smaller than 0.3 of the
// largest, and edge pixels (1..60) whose first labelled pixel two steps away
// belongs to an erased region.
void keepMainPeople(uint8_t* mask, int64_t w, int64_t h);

// One face search of the head filter: the frame rendered for the detector
// and the detector run on it, focused on maskSearchArea of the mask when
// focused. It reads only its arguments, so searches of different frames
// can run on different threads, each with its own faceCtx and vision.
struct FaceSearchResult {
  bool rendered = false;                              // false: the frame could not be rendered
  std::optional<std::vector<FaceObservation>> faces;  // empty when the detection failed
};
FaceSearchResult searchFaces(const FrameImage& image, const uint8_t* mask, int64_t width, int64_t height, bool focused,
                             RenderContext& faceCtx, VisionService& vision);

// Runs face detection on the upright frame, records faces under 0.55 of the
// largest face's area in otherHeads for 20 calls, and clears a region around
// every recorded head. With SEG_DEBUG set, writes the detector's faces to
// standard error. A frame that cannot be rendered or whose detection fails
// changes nothing. Boxes that only touch along an edge do not intersect.
// With search (the caller's state across calls) the face search follows it:
// focused on where the mask holds person pixels (maskSearchArea) and made on
// every kHeadSearchInterval-th call only, the calls between taking the faces
// of the last search as their own; a call that reuses them still ages and
// clears the tracks. Without, or with search->full, every call searches with
// every pass.
//
// early: the search of this call made ahead (searchFaces on the same frame
// and mask, focused as this call would be), taken in place of searching
// when the call searches; a call that reuses the last faces ignores it.
void dropOtherHeads(const FrameImage& image, uint8_t* mask, int64_t width, int64_t height, RenderContext& faceCtx,
                    std::vector<HeadTrack>& otherHeads, VisionService& vision, HeadSearch* search = nullptr,
                    const FaceSearchResult* early = nullptr);
constexpr uint64_t kHeadSearchInterval = 2;

// Whether call number `call` of a search searches whatever came before (a
// call between such calls searches only when the one before failed).
bool isOwnSearchCall(const HeadSearch& search, uint64_t call);

// Where on a w x h mask a face can still erase person pixels: the bounding
// box of its nonzero bytes widened by 0.1 of the longer side (a head's
// cleared region reaches past the face), clipped to the mask; normalized
// with the origin at the bottom-left. Width and height 0 for an empty mask.
Rect maskSearchArea(const uint8_t* mask, int64_t w, int64_t h);

}  // namespace zentro
