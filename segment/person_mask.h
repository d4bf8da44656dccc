// Frame to person mask: orients a decoded BGRA frame as the track is shown,
// segments the people in it and renders the mask into one reused buffer of
// the cell size (tw x th bytes, rows packed, row 0 at the top, 255 person),
// then runs the main-people filter and the other-head suppression on it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/image/frame.h"
#include "platform/vision/person_segmentation.h"
#include "platform/image/render.h"
#include "platform/vision/vision.h"
#include "segment/mask_filters.h"
#include "segment/segment.h"

namespace zentro {

// The per-run state; the services it points to outlive it.
struct PersonMaskMaker {
  int tw = 0, th = 0;
  std::unique_ptr<PersonSegmenter> segmenter;  // one for the run, frames in time order
  VisionService* vision = nullptr;             // face detection for the head suppression
  RenderContext* faceCtx = nullptr;
  std::vector<HeadTrack>* otherHeads = nullptr;
  PersonSegmentationRequest request;
  FrameImage upright;         // reused between frames
  std::vector<uint8_t> mask;  // tw * th bytes, overwritten by every call
  HeadSearch headSearch;      // the head filter's search across frames
  PreparedFrame prepared;     // segmentFrame's, between its two steps
};

// tw, th: 1 to 256.
PersonMaskMaker makePersonMaskMaker(int tw, int th, std::unique_ptr<PersonSegmenter> segmenter, VisionService& vision,
                                    RenderContext& faceCtx, std::vector<HeadTrack>& otherHeads);

// The finished mask of one frame: maker.mask.data(), valid until the next
// call. All zeros before the filters when segmentation fails or gives no mask.
// The same as uprightFrameOf, segmentFrame and dropHeadsOfFrame in turn.
const uint8_t* makePersonMask(PersonMaskMaker& maker, const FrameImage& frame, const AffineTransform& transform);

// The three steps of makePersonMask, for a run that does them on different
// threads (one frame at a time per step, every step in frame order):
// - the upright frame: frame itself for the identity, else built in scratch;
// - segmentation, scaled into mask (tw * th bytes), then the main-people
//   filter; uses the maker's segmenter and request only;
// - the other-head suppression on that mask; uses the face service, faceCtx
//   and otherHeads only.
const FrameImage& uprightFrameOf(const FrameImage& frame, const AffineTransform& transform, FrameImage& scratch);
void segmentFrame(PersonMaskMaker& maker, const FrameImage& upright, uint8_t* mask);
// segmentFrame in two steps (the segmenter's prepareFrame, then finishFrame,
// the main-people filter): the first may run for the next frame while the
// second runs for this one, each step in frame order.
void prepareSegment(PersonMaskMaker& maker, const FrameImage& upright, PreparedFrame& prepared);
void finishSegment(PersonMaskMaker& maker, PreparedFrame& prepared, uint8_t* mask);
//   early: the frame's face search made ahead (see dropOtherHeads), or null.
void dropHeadsOfFrame(PersonMaskMaker& maker, const FrameImage& upright, uint8_t* mask,
                      const FaceSearchResult* early = nullptr);

// Stretches a w x h mask to exactly tw x th bytes (the two directions
// independent, bilinear with pixel centres at half-integers).
void scaleMask(const uint8_t* src, int w, int h, uint8_t* dst, int tw, int th);

}  // namespace zentro
