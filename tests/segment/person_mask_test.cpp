// Frame to person mask with a scripted segmenter and a scripted face service:
// the fallback, the stretch to the cell, the upright frame and the reused
// buffer.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "segment/mask_filters.h"
#include "segment/person_mask.h"

namespace zentro {
namespace {

// One scripted answer of the segmenter.
struct SegmentOutcome {
  bool succeeds = true;
  std::optional<std::vector<std::optional<GrayMask>>> results;
};

SegmentOutcome maskOutcome(GrayMask mask) {
  SegmentOutcome o;
  o.results.emplace();
  o.results->push_back(std::move(mask));
  return o;
}

GrayMask grayMask(int w, int h, const std::function<uint8_t(int x, int y)>& value) {
  GrayMask m;
  m.width = w;
  m.height = h;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) m.pixels.push_back(value(x, y));
  }
  return m;
}

struct ScriptedSegmenter : PersonSegmenter {
  std::deque<SegmentOutcome> script;
  std::vector<FrameImage> seen;  // the upright frames it was given
  bool performRequest(const FrameImage& upright, PersonSegmentationRequest& request) override {
    seen.push_back(upright);
    SegmentOutcome o = script.empty() ? SegmentOutcome{false, {}} : script.front();
    if (!script.empty()) script.pop_front();
    request.results = o.results;
    return o.succeeds;
  }
};

// Reports the same faces for every image and records the image sizes and
// the focus of each face request.
struct ScriptedVision : VisionService {
  std::vector<FaceObservation> faces;
  std::vector<std::pair<int, int>> imageSizes;
  std::vector<std::optional<Rect>> focuses;
  bool performRequests(const Image& image, ImageRequests& requests) override {
    imageSizes.emplace_back(image.width, image.height);
    if (requests.faceRectangles) {
      focuses.push_back(requests.faceRectangles->focus);
      requests.faceRectangles->results = faces;
    }
    return true;
  }
};

FaceObservation face(double x, double y, double w, double h) {
  FaceObservation f;
  f.boundingBox = {x, y, w, h};
  f.confidence = 0.9f;
  return f;
}

FrameImage numberedFrame(int w, int h) {
  FrameImage f;
  f.width = w;
  f.height = h;
  for (int i = 0; i < w * h; ++i)
    f.bgra.insert(f.bgra.end(),
                  {static_cast<uint8_t>(i), static_cast<uint8_t>(2 * i), static_cast<uint8_t>(3 * i), 255});
  return f;
}

struct Fixture {
  ScriptedSegmenter* segmenter = nullptr;
  ScriptedVision vision;
  RenderContext faceCtx;
  std::vector<HeadTrack> otherHeads;
  PersonMaskMaker maker;

  Fixture(int tw, int th) {
    auto owned = std::make_unique<ScriptedSegmenter>();
    segmenter = owned.get();
    maker = makePersonMaskMaker(tw, th, std::move(owned), vision, faceCtx, otherHeads);
  }
  std::vector<uint8_t> run(const FrameImage& frame, const AffineTransform& t = {}) {
    const uint8_t* mask = makePersonMask(maker, frame, t);
    EXPECT_EQ(mask, maker.mask.data()) << "one buffer for the whole run";
    return std::vector<uint8_t>(mask, mask + static_cast<size_t>(maker.tw) * maker.th);
  }
};

TEST(PersonMask, NoMaskGivesZerosAndTheHeadFilterStillRuns) {
  GrayMask empty;
  empty.width = 0;
  empty.height = 0;
  SegmentOutcome noList{true, std::nullopt};
  SegmentOutcome emptyList{true, std::vector<std::optional<GrayMask>>{}};
  SegmentOutcome noBuffer{true, std::vector<std::optional<GrayMask>>{std::nullopt}};
  struct Case {
    const char* what;
    SegmentOutcome outcome;
  };
  const Case cases[] = {
      {"segmentation fails",
       {false, std::vector<std::optional<GrayMask>>{grayMask(4, 4, [](int, int) { return 255; })}}},
      {"no result list", noList},
      {"empty result list", emptyList},
      {"observation without a pixel buffer", noBuffer},
      {"zero-sized mask", maskOutcome(empty)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx(8, 6);
    fx.maker.headSearch.full = true;  // a search on every frame
    // A main face and a small one: the small one becomes a tracked other head.
    fx.vision.faces = {face(0.1, 0.3, 0.4, 0.4), face(0.8, 0.8, 0.1, 0.1)};
    fx.segmenter->script = {maskOutcome(grayMask(8, 6, [](int, int) { return 200; })), c.outcome};
    FrameImage frame = numberedFrame(16, 12);

    std::vector<uint8_t> first = fx.run(frame);
    EXPECT_EQ(std::count(first.begin(), first.end(), 200), 48 - 4) << "all but the cleared head region";
    std::vector<uint8_t> second = fx.run(frame);
    EXPECT_EQ(second, std::vector<uint8_t>(48, 0)) << "every byte of the earlier mask overwritten";
    EXPECT_EQ(fx.vision.imageSizes.size(), 2u) << "face detection runs on the fallback frame too";
    ASSERT_EQ(fx.otherHeads.size(), 1u);
    EXPECT_EQ(fx.otherHeads[0].ttl, 20) << "the head was refreshed on the second frame";
  }
}

TEST(PersonMask, MaskIsStretchedToFillTheCell) {
  // An 8 x 6 (4:3) mask into a 16 x 9 (16:9) cell, each direction on its own.
  struct Case {
    const char* what;
    std::function<uint8_t(int, int)> mask;
    std::vector<uint8_t> row, column;  // every row equals row, every column equals column
  };
  const Case cases[] = {
      {"right half person",
       [](int x, int) { return x >= 4 ? 255 : 0; },
       {0, 0, 0, 0, 0, 0, 0, 64, 191, 255, 255, 255, 255, 255, 255, 255},
       {}},
      {"bottom half person", [](int, int y) { return y >= 3 ? 255 : 0; }, {}, {0, 0, 0, 0, 128, 255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx(16, 9);
    fx.segmenter->script = {maskOutcome(grayMask(8, 6, c.mask))};
    std::vector<uint8_t> out = fx.run(numberedFrame(32, 18));
    for (int y = 0; y < 9; ++y) {
      for (int x = 0; x < 16; ++x) {
        uint8_t v = out[static_cast<size_t>(y) * 16 + x];
        if (!c.row.empty()) {
          ASSERT_EQ(v, c.row[static_cast<size_t>(x)]) << x << "," << y;
        }
        if (!c.column.empty()) {
          ASSERT_EQ(v, c.column[static_cast<size_t>(y)]) << x << "," << y;
        }
      }
    }
  }
}

TEST(PersonMask, SegmenterSeesTheUprightFrameWhateverTheTranslation) {
  FrameImage frame = numberedFrame(4, 2);
  FrameImage expected;
  makeUprightFrame(frame, AffineTransform{0, 1, -1, 0, 0, 0}, expected);
  ASSERT_EQ(expected.width, 2);
  ASSERT_EQ(expected.height, 4);

  Fixture fx(144, 256);
  fx.maker.headSearch.full = true;
  fx.run(frame, AffineTransform{0, 1, -1, 0, 0, 0});
  fx.run(frame, AffineTransform{0, 1, -1, 0, 2, 0});
  fx.run(frame, AffineTransform{0, 1, -1, 0, 500, -300});
  ASSERT_EQ(fx.segmenter->seen.size(), 3u);
  for (const FrameImage& seen : fx.segmenter->seen) {
    EXPECT_EQ(seen.width, 2);
    EXPECT_EQ(seen.height, 4);
    EXPECT_EQ(seen.bgra, expected.bgra);
  }
  // The face service gets the same upright frame, not the cell-sized mask.
  ASSERT_EQ(fx.vision.imageSizes.size(), 3u);
  EXPECT_EQ(fx.vision.imageSizes[2], std::make_pair(2, 4));
}

TEST(PersonMask, HeadsAreSearchedEverySecondFrameWhereTheMaskIs) {
  Fixture fx(20, 10);
  fx.vision.faces = {face(0.1, 0.3, 0.4, 0.4), face(0.8, 0.8, 0.1, 0.1)};
  // A person in columns 4..7, rows 2..5; then nothing.
  const GrayMask person = grayMask(20, 10, [](int x, int y) { return x >= 4 && x < 8 && y >= 2 && y < 6 ? 255 : 0; });
  fx.segmenter->script = {maskOutcome(person), maskOutcome(person), maskOutcome(person),
                          maskOutcome(grayMask(20, 10, [](int, int) { return 0; }))};
  for (int i = 0; i < 4; ++i) fx.run(numberedFrame(16, 12));
  // Frames 0 and 2 search, 1 and 3 reuse their faces: the head is still refreshed.
  EXPECT_EQ(fx.vision.imageSizes.size(), 2u);
  ASSERT_EQ(fx.otherHeads.size(), 1u);
  EXPECT_EQ(fx.otherHeads[0].ttl, 20);
  // The focus: the person's box widened by 2 pixels (0.1 of the longer side 20), origin bottom-left.
  ASSERT_EQ(fx.vision.focuses.size(), 2u);
  ASSERT_TRUE(fx.vision.focuses[0]);
  const Rect& r = *fx.vision.focuses[0];
  EXPECT_DOUBLE_EQ(r.x, 2 / 20.0);
  EXPECT_DOUBLE_EQ(r.width, 8 / 20.0);
  EXPECT_DOUBLE_EQ(r.y, 1 - 8 / 10.0);
  EXPECT_DOUBLE_EQ(r.height, 8 / 10.0);
}

TEST(MaskSearchArea, BoxOfThePersonPixelsWidenedAndClipped) {
  std::vector<uint8_t> mask(10 * 10, 0);
  Rect none = maskSearchArea(mask.data(), 10, 10);
  EXPECT_EQ(none.width, 0);
  EXPECT_EQ(none.height, 0);
  mask[0] = 1;  // a faint pixel in the top-left corner counts
  Rect corner = maskSearchArea(mask.data(), 10, 10);
  EXPECT_DOUBLE_EQ(corner.x, 0);
  EXPECT_DOUBLE_EQ(corner.width, 0.2);
  EXPECT_DOUBLE_EQ(corner.y, 0.8);
  EXPECT_DOUBLE_EQ(corner.height, 0.2);
  mask[99] = 255;
  Rect all = maskSearchArea(mask.data(), 10, 10);
  EXPECT_DOUBLE_EQ(all.x, 0);
  EXPECT_DOUBLE_EQ(all.y, 0);
  EXPECT_DOUBLE_EQ(all.width, 1);
  EXPECT_DOUBLE_EQ(all.height, 1);
}

TEST(PersonMask, MainPeopleFilterRunsOnTheRenderedMask) {
  // A large person and a small separate blob: only the large one stays.
  Fixture fx(16, 16);
  fx.segmenter->script = {maskOutcome(grayMask(16, 16, [](int x, int y) {
    bool large = x >= 2 && x < 10 && y >= 2 && y < 14;
    bool small = x >= 13 && x < 15 && y >= 2 && y < 4;
    return large || small ? 255 : 0;
  }))};
  std::vector<uint8_t> out = fx.run(numberedFrame(16, 16));
  EXPECT_EQ(out[size_t(2) * 16 + 13], 0) << "the small blob is erased";
  EXPECT_EQ(out[size_t(8) * 16 + 5], 255) << "the main person stays";
  EXPECT_EQ(std::count(out.begin(), out.end(), 255), 8 * 12);
}

}  // namespace
}  // namespace zentro
