/*
 * Turns one decoded frame into a person mask of the maker's size. The frame is first brought
 * upright, then the segmenter works in two steps, and its grey mask is stretched into the caller's
 * buffer and filtered twice: small regions first, then other people's heads. The maker carries the
 * state between these steps and between frames, so each step has to see the frames in order. The
 * prepared frame links the two segmentation steps and must reach the second one untouched.
 */
#include "segment/person_mask.h"

#include <algorithm>
#include <cmath>

#include "segment/mask_filters.h"

namespace zentro {

namespace {

struct Tap {
  int i0, i1;
  double f;  // weight of i1
};

// Source taps of each destination index when n source samples are stretched
// to m: centre (j + 0.5) * n / m - 0.5, clamped to the first and last sample.
std::vector<Tap> stretchTaps(int n, int m) {
  std::vector<Tap> taps(static_cast<size_t>(m));
  for (int j = 0; j < m; ++j) {
    // Stretching n = 2 to m = 4 gives x = -0.25, 0.25, 0.75, 1.25, clamped to 0, 0.25, 0.75, 1.
    double x = (j + 0.5) * n / m - 0.5;
    // Needs n >= 1, since std::clamp is undefined when the upper bound is below the lower;
    // chosenMask turns away empty sizes.
    x = std::clamp(x, 0.0, static_cast<double>(n - 1));
    int i0 = static_cast<int>(x);
    // At the last sample i1 falls back to i0, so no tap reads past the row or column.
    int i1 = std::min(i0 + 1, n - 1);
    taps[static_cast<size_t>(j)] = {i0, i1, x - i0};
  }
  return taps;
}

bool isIdentity(const AffineTransform& t) { return t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1; }

// The first observation's mask, when segmentation produced a usable one.
const GrayMask* chosenMask(bool performed, const PersonSegmentationRequest& request) {
  if (!performed || !request.results || request.results->empty()) return nullptr;
  const std::optional<GrayMask>& first = request.results->front();
  // scaleMask reads width * height bytes without checking, so a shorter buffer is refused here.
  if (!first || first->width <= 0 || first->height <= 0 ||
      first->pixels.size() < static_cast<size_t>(first->width) * first->height) {
    return nullptr;
  }
  // Points into request.results, so it holds only until those are reset.
  return &*first;
}

}  // namespace

void scaleMask(const uint8_t* src, int w, int h, uint8_t* dst, int tw, int th) {
  std::vector<Tap> xs = stretchTaps(w, tw);
  std::vector<Tap> ys = stretchTaps(h, th);
  for (int y = 0; y < th; ++y) {
    const Tap& ty = ys[static_cast<size_t>(y)];
    const uint8_t* r0 = src + static_cast<size_t>(ty.i0) * w;
    const uint8_t* r1 = src + static_cast<size_t>(ty.i1) * w;
    uint8_t* out = dst + static_cast<size_t>(y) * tw;
    for (int x = 0; x < tw; ++x) {
      const Tap& tx = xs[static_cast<size_t>(x)];
      // Blends along x in both source rows, then between the rows. With weights from 0 to 1 the
      // result stays within 0..255: 0 and 255 at f = 0.25 give 63.75, stored as 64.
      double top = r0[tx.i0] + (r0[tx.i1] - r0[tx.i0]) * tx.f;
      double bottom = r1[tx.i0] + (r1[tx.i1] - r1[tx.i0]) * tx.f;
      out[x] = static_cast<uint8_t>(std::lround(top + (bottom - top) * ty.f));
    }
  }
}

PersonMaskMaker makePersonMaskMaker(int tw, int th, std::unique_ptr<PersonSegmenter> segmenter, VisionService& vision,
                                    RenderContext& faceCtx, std::vector<HeadTrack>& otherHeads) {
  PersonMaskMaker maker;
  maker.tw = tw;
  maker.th = th;
  maker.segmenter = std::move(segmenter);
  maker.vision = &vision;
  maker.faceCtx = &faceCtx;
  maker.otherHeads = &otherHeads;
  maker.mask.resize(static_cast<size_t>(tw) * th);
  return maker;
}

const FrameImage& uprightFrameOf(const FrameImage& frame, const AffineTransform& transform, FrameImage& scratch) {
  // Only the transform's rotation, mirroring and scaling matter: the upright
  // frame always starts at 0, 0. An identity needs no copy.
  if (isIdentity(transform)) return frame;
  makeUprightFrame(frame, transform, scratch);
  return scratch;
}

void segmentFrame(PersonMaskMaker& maker, const FrameImage& upright, uint8_t* mask) {
  prepareSegment(maker, upright, maker.prepared);
  finishSegment(maker, maker.prepared, mask);
}

void prepareSegment(PersonMaskMaker& maker, const FrameImage& upright, PreparedFrame& prepared) {
  maker.segmenter->prepareFrame(upright, prepared);
}

void finishSegment(PersonMaskMaker& maker, PreparedFrame& prepared, uint8_t* mask) {
  // Without this, a finishFrame that succeeds but sets no results would leave the previous frame's
  // mask to be chosen.
  maker.request.results.reset();
  bool performed = maker.segmenter->finishFrame(prepared, maker.request);
  const size_t bytes = static_cast<size_t>(maker.tw) * maker.th;
  if (const GrayMask* found = chosenMask(performed, maker.request)) {
    scaleMask(found->pixels.data(), found->width, found->height, mask, maker.tw, maker.th);
  } else {
    // The buffer is reused and may still hold an earlier frame's mask.
    std::fill(mask, mask + bytes, uint8_t{0});
  }
  keepMainPeople(mask, maker.tw, maker.th);
}

void dropHeadsOfFrame(PersonMaskMaker& maker, const FrameImage& upright, uint8_t* mask, const FaceSearchResult* early) {
  // headSearch lives in the maker so that a call can reuse the faces of the last search.
  dropOtherHeads(upright, mask, maker.tw, maker.th, *maker.faceCtx, *maker.otherHeads, *maker.vision, &maker.headSearch,
                 early);
}

const uint8_t* makePersonMask(PersonMaskMaker& maker, const FrameImage& frame, const AffineTransform& transform) {
  const FrameImage& upright = uprightFrameOf(frame, transform, maker.upright);
  segmentFrame(maker, upright, maker.mask.data());
  dropHeadsOfFrame(maker, upright, maker.mask.data());
  return maker.mask.data();
}

}  // namespace zentro
