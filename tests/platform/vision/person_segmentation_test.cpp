// The person segmenter on real photos: the matting network's input follows
// the frame's shape, where the person is, the recurrent state, and that the
// optional temporal smoothing lets real changes through at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/image/image.h"
#include "platform/vision/person_segmentation.h"
#include "platform/vision/person_segmentation_smoothing.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

FrameImage bgraOf(const Image& image) {
  FrameImage f;
  f.width = image.width;
  f.height = image.height;
  f.bgra.resize(static_cast<size_t>(4) * image.width * image.height);
  for (size_t i = 0; i < static_cast<size_t>(image.width) * image.height; ++i) {
    f.bgra[4 * i + 0] = image.rgb[3 * i + 2];
    f.bgra[4 * i + 1] = image.rgb[3 * i + 1];
    f.bgra[4 * i + 2] = image.rgb[3 * i + 0];
    f.bgra[4 * i + 3] = 255;
  }
  return f;
}

const GrayMask* firstMask(const PersonSegmentationRequest& request) {
  if (!request.results || request.results->empty() || !request.results->front()) return nullptr;
  return &*request.results->front();
}

struct Centre {
  double share = 0, cx = 0, cy = 0;  // person share of the mask, centroid as fractions
};

Centre personCentre(const GrayMask& m) {
  Centre c;
  int64_t n = 0;
  for (int y = 0; y < m.height; ++y) {
    for (int x = 0; x < m.width; ++x) {
      if (m.pixels[static_cast<size_t>(y) * m.width + x] <= 127) continue;
      ++n;
      c.cx += (x + 0.5) / m.width;
      c.cy += (y + 0.5) / m.height;
    }
  }
  if (n) {
    c.cx /= static_cast<double>(n);
    c.cy /= static_cast<double>(n);
  }
  c.share = static_cast<double>(n) / (static_cast<double>(m.width) * m.height);
  return c;
}

TEST(PersonSegmentationMedia, InputFollowsTheFrameShapeAndFindsThePerson) {
  struct Case {
    const char* photo;
    int maskWidth, maskHeight;
    double cx, cy;  // where the person stands, fractions of the picture (looked up by eye)
  };
  const Case cases[] = {
      {"photos/pose.jpg", 256, 171, 0.5, 0.6},         // 1000x667
      {"photos/biden.jpg", 113, 256, 0.5, 0.5},        // 970x2204
      {"orientation/hopper.jpg", 256, 256, 0.5, 0.6},  // 128x128 head and shoulders
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.photo);
    std::string path = test::mediaDir() + "/" + c.photo;
    ZENTRO_REQUIRE_MEDIA(path);
    std::optional<Image> image = decodeImageFile(path);
    ASSERT_TRUE(image);
    std::unique_ptr<PersonSegmenter> segmenter = makePersonSegmenter();
    PersonSegmentationRequest request;
    ASSERT_TRUE(segmenter->performRequest(bgraOf(*image), request));
    const GrayMask* mask = firstMask(request);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->width, c.maskWidth);
    EXPECT_EQ(mask->height, c.maskHeight);
    ASSERT_EQ(mask->pixels.size(), static_cast<size_t>(c.maskWidth) * c.maskHeight);
    Centre centre = personCentre(*mask);
    EXPECT_GT(centre.share, 0.03);
    EXPECT_LT(centre.share, 0.9);
    EXPECT_NEAR(centre.cx, c.cx, 0.12);
    EXPECT_NEAR(centre.cy, c.cy, 0.12);
  }
}

TEST(PersonSegmentation, EmptyFrameFails) {
  std::unique_ptr<PersonSegmenter> segmenter = makePersonSegmenter();
  PersonSegmentationRequest request;
  EXPECT_FALSE(segmenter->performRequest(FrameImage{}, request));
  EXPECT_FALSE(request.results);
}

// A person who leaves the picture leaves the smoothed mask on the very next
// frame; smoothing only damps small changes.
TEST(PersonSegmentationMedia, SmoothingLetsRealChangesThroughAtOnce) {
  std::string path = test::mediaDir() + "/photos/pose.jpg";
  ZENTRO_REQUIRE_MEDIA(path);
  std::optional<Image> image = decodeImageFile(path);
  ASSERT_TRUE(image);
  FrameImage person = bgraOf(*image);
  FrameImage empty = person;
  // The same beach without the person: every pixel the colour of the sky's top row.
  for (size_t i = 0; i < empty.bgra.size(); i += 4) std::copy_n(&person.bgra[0], 4, &empty.bgra[i]);

  std::unique_ptr<PersonSegmenter> smoothed = makePersonSegmenter(SegmentationSmoothing{true});
  std::unique_ptr<PersonSegmenter> raw = makePersonSegmenter(SegmentationSmoothing{false});
  PersonSegmentationRequest a, b, c;
  ASSERT_TRUE(smoothed->performRequest(person, a));
  ASSERT_TRUE(smoothed->performRequest(empty, b));
  ASSERT_TRUE(raw->performRequest(empty, c));
  const GrayMask *before = firstMask(a), *after = firstMask(b), *unsmoothed = firstMask(c);
  ASSERT_TRUE(before && after && unsmoothed);
  int64_t personPixels = 0;
  for (size_t i = 0; i < after->pixels.size(); ++i) {
    if (before->pixels[i] > 200) {
      ++personPixels;
      EXPECT_LT(after->pixels[i], 64) << "pixel " << i << " still shows the person";
    }
    EXPECT_LE(std::abs(static_cast<int>(after->pixels[i]) - static_cast<int>(unsmoothed->pixels[i])), 64)
        << "pixel " << i;
  }
  EXPECT_GT(personPixels, 500);
}

// The matting network carries its state from frame to frame: on a still the
// second mask differs from the first (the state starts at zero) but settles
// (the third is closer to the second than the second to the first), and a
// new segmenter starts again from zero.
TEST(PersonSegmentationMedia, RecurrentStateGoesFromFrameToFrameAndStartsAtZero) {
  std::string path = test::mediaDir() + "/photos/pose.jpg";
  ZENTRO_REQUIRE_MEDIA(path);
  std::optional<Image> image = decodeImageFile(path);
  ASSERT_TRUE(image);
  const FrameImage frame = bgraOf(*image);
  auto sequence = [&](int n, int warmRuns = 0) {
    std::unique_ptr<PersonSegmenter> s = makePersonSegmenter(SegmentationSmoothing{false, kMattingLongSide, warmRuns});
    std::vector<std::vector<uint8_t>> masks;
    for (int i = 0; i < n; ++i) {
      PersonSegmentationRequest r;
      EXPECT_TRUE(s->performRequest(frame, r));
      masks.push_back(firstMask(r) ? firstMask(r)->pixels : std::vector<uint8_t>{});
    }
    return masks;
  };
  auto difference = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int64_t sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    return sum;
  };
  const auto masks = sequence(3);
  ASSERT_EQ(masks[0].size(), masks[1].size());
  EXPECT_GT(difference(masks[0], masks[1]), 0);
  EXPECT_LT(difference(masks[1], masks[2]), difference(masks[0], masks[1]));
  EXPECT_EQ(sequence(1)[0], masks[0]);  // a new run starts from zero again
  // A warm start runs the first frame's recurrent part again before its
  // mask counts: its first mask is the third of a cold run on the still,
  // and the frames after it go on from that state.
  const auto warm = sequence(2, 2);
  const auto cold = sequence(4);
  EXPECT_EQ(warm[0], cold[2]);
  EXPECT_EQ(warm[1], cold[3]);
}

}  // namespace
}  // namespace zentro
