// The orientation transforms (platform/image/image_orientation.h) with exact
// pixels.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "platform/image/image.h"
#include "platform/image/image_orientation.h"

namespace zentro {
namespace {

using Bytes = std::vector<uint8_t>;

// Orientation transforms on a 3x2 image, pixels named A..F (stored):
//   A B C
//   D E F

TEST(ImageOrientation, ExactPixelsForAllEightValues) {
  auto make = [](int w, int h, std::string_view names) {
    Image image{w, h, {}};
    for (char c : names)
      image.rgb.insert(image.rgb.end(),
                       {static_cast<uint8_t>(c), static_cast<uint8_t>(c + 32), static_cast<uint8_t>(c - 64)});
    return image;
  };
  struct Case {
    int orientation;
    int w, h;
    const char* shown;
  };
  const Case cases[] = {
      {1, 3, 2, "ABCDEF"}, {2, 3, 2, "CBAFED"}, {3, 3, 2, "FEDCBA"}, {4, 3, 2, "DEFABC"}, {5, 2, 3, "ADBECF"},
      {6, 2, 3, "DAEBFC"}, {7, 2, 3, "FCEBDA"}, {8, 2, 3, "CFBEAD"}, {0, 3, 2, "ABCDEF"}, {9, 3, 2, "ABCDEF"},
  };
  for (const Case& c : cases) {
    Image image = make(3, 2, "ABCDEF");
    applyExifOrientation(image, c.orientation);
    Image expected = make(c.w, c.h, c.shown);
    EXPECT_EQ(image.width, expected.width) << c.orientation;
    EXPECT_EQ(image.height, expected.height) << c.orientation;
    EXPECT_EQ(image.rgb, expected.rgb) << c.orientation;
  }
  // One row and one column, and odd sizes.
  Image row = make(5, 1, "ABCDE");
  applyExifOrientation(row, 6);
  EXPECT_EQ(row.width, 1);
  EXPECT_EQ(row.rgb, make(1, 5, "ABCDE").rgb);
  Image square = make(3, 3, "ABCDEFGHI");
  applyExifOrientation(square, 3);
  EXPECT_EQ(square.rgb, make(3, 3, "IHGFEDCBA").rgb);
}

}  // namespace
}  // namespace zentro
