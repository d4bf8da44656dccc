// The face picture's layout on a table of face layouts: every label and
// arrow stays in the picture and off every other face's box, labels keep
// off each other, and sizes follow the face.
#include <gtest/gtest.h>

#include <cmath>

#include "preview/preview.h"

namespace zentro {
namespace {

bool overlaps(const PixelRect& a, const PixelRect& b) {
  return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

bool inPicture(const PixelRect& r, int w, int h) { return r.x0 >= 0 && r.y0 >= 0 && r.x1 < w && r.y1 < h; }

// The pixels a line of the given thickness covers, as small squares along it.
std::vector<PixelRect> lineSquares(double x0, double y0, double x1, double y1, int thickness) {
  std::vector<PixelRect> squares;
  const int steps = std::max(1, static_cast<int>(std::ceil(2 * std::hypot(x1 - x0, y1 - y0))));
  for (int i = 0; i <= steps; ++i) {
    const int x = static_cast<int>(std::lround(x0 + (x1 - x0) * i / steps)),
              y = static_cast<int>(std::lround(y0 + (y1 - y0) * i / steps));
    squares.push_back({x - thickness / 2, y - thickness / 2, x + thickness / 2, y + thickness / 2});
  }
  return squares;
}

TEST(PreviewFaceLayout, LabelsAndArrowsStayInThePictureAndOffOtherFaces) {
  struct Case {
    const char* what;
    int width, height;
    std::vector<FaceEntry> faces;
    int labelsAtLeast;  // labels that must find a place
  };
  const Case cases[] = {
      {"two small faces side by side",
       200,
       100,
       {{0.2, 0.4, 0.2, 0.4, 40, 5, 0.1}, {0.45, 0.4, 0.2, 0.4, -40, -5, 0.2}},
       2},
      {"faces in the corners, turned outwards",
       300,
       200,
       {{0, 0, 0.2, 0.25, -60, 40, 0.3}, {0.8, 0.75, 0.2, 0.25, 60, -40, 0.3}, {0.8, 0, 0.2, 0.25, 80, 0}},
       3},
      {"a face filling the picture", 120, 120, {{0, 0, 1, 1, 10, 10, 0.5}}, 1},
      {"two rows of small faces, turned towards each other",
       320,
       200,
       {{0.05, 0.2, 0.1, 0.15, 70, 0, 0.1},
        {0.17, 0.2, 0.1, 0.15, -70, 0, 0.1},
        {0.29, 0.2, 0.1, 0.15, 0, 60, 0.1},
        {0.41, 0.2, 0.1, 0.15, 0, -60, 0.1},
        {0.05, 0.45, 0.1, 0.15, 30, 30, 0.1},
        {0.17, 0.45, 0.1, 0.15, -30, -30, 0.1},
        {0.29, 0.45, 0.1, 0.15, -999, -999, -1},
        {0.41, 0.45, 0.1, 0.15, 0, 0, -2}},
       8},
      {"an estimated head beside a face",
       400,
       300,
       {{0.1, 0.3, 0.3, 0.4, 20, 0, 0.2}, {0.42, 0.3, 0.3, 0.4, -999, -999, -2}},
       2},
      {"a picture too small for any label", 16, 16, {{0.25, 0.25, 0.5, 0.5, 30, 0, 0.1}}, 0},
      {"a box partly outside the picture", 200, 150, {{-0.1, 0.5, 0.3, 0.6, 45, -20, 0.1}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<FaceLayout> layouts = layoutFaces(c.width, c.height, c.faces);
    ASSERT_EQ(layouts.size(), c.faces.size());
    int labels = 0;
    for (size_t i = 0; i < layouts.size(); ++i) {
      SCOPED_TRACE("face " + std::to_string(i));
      const FaceLayout& f = layouts[i];
      ASSERT_TRUE(f.drawn);
      // What this face draws besides its box: the label and the arrow.
      std::vector<PixelRect> drawn;
      if (!f.label.empty()) {
        ++labels;
        drawn.push_back(f.labelRect);
        for (size_t j = 0; j < i; ++j) {
          if (!layouts[j].label.empty()) {
            EXPECT_FALSE(overlaps(f.labelRect, layouts[j].labelRect)) << "label " << j;
          }
        }
      }
      if (f.arrow) {
        drawn.push_back({static_cast<int>(f.cx) - f.arrowThickness, static_cast<int>(f.cy) - f.arrowThickness,
                         static_cast<int>(f.cx) + f.arrowThickness, static_cast<int>(f.cy) + f.arrowThickness});
        for (const PixelRect& r : lineSquares(f.cx, f.cy, f.tipX, f.tipY, f.arrowThickness)) drawn.push_back(r);
        double heads[2][2];
        arrowHead(f.cx, f.cy, f.tipX, f.tipY, f.reach, heads);
        for (const auto& end : heads) {
          for (const PixelRect& r : lineSquares(f.tipX, f.tipY, end[0], end[1], f.arrowThickness)) drawn.push_back(r);
        }
      }
      for (const PixelRect& r : drawn) {
        EXPECT_TRUE(inPicture(r, c.width, c.height)) << r.x0 << "," << r.y0 << " .. " << r.x1 << "," << r.y1;
        for (size_t j = 0; j < layouts.size(); ++j) {
          if (j != i) {
            EXPECT_FALSE(overlaps(r, layouts[j].box)) << "over the box of face " << j;
          }
        }
      }
    }
    EXPECT_GE(labels, c.labelsAtLeast);
  }
}

TEST(PreviewFaceLayout, LinesTextAndArrowGrowWithTheFace) {
  // One face of 12 pixels, one of 400, far apart on a large picture.
  const std::vector<FaceLayout> layouts =
      layoutFaces(2000, 1000, {{0.05, 0.4, 0.006, 0.012, 90, 0, 0.1}, {0.5, 0.3, 0.2, 0.4, 90, 0, 0.1}});
  const FaceLayout &small = layouts[0], &large = layouts[1];
  EXPECT_EQ(small.thickness, 1);
  EXPECT_EQ(small.scale, 1);
  EXPECT_GT(large.thickness, 4);
  EXPECT_GT(large.scale, 4);
  // Turned fully sideways: 0.8 box widths, and no less than 16 pixels on a small face.
  EXPECT_NEAR(large.tipX - large.cx, 0.8 * 400, 1);
  EXPECT_NEAR(small.tipX - small.cx, 16, 1);
}

}  // namespace
}  // namespace zentro
