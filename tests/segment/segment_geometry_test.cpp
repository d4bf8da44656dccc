// The cell and sheet geometry (segment/segment_geometry.h).
#include <gtest/gtest.h>

#include <limits>

#include "segment/segment_geometry.h"

namespace zentro {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SegmentGeometryTable, CellAndSheetFromTheOrientedSize) {
  struct Case {
    const char* what;
    double w0, h0;
    AffineTransform t;
    // Expected cell size and grid. In each row the grid counts are 2048 divided by the cell side,
    // rounded down: a 256 x 171 cell gives 8 columns and 11 rows.
    int tw, th, cols, rows;
    // Oriented frame size in whole pixels: 720 * 32 / 27 = 853.33 is expected as 853. The tiny
    // sides give 0 x 0 here yet still a 256 x 128 cell, so the cell cannot be derived from these
    // rounded values.
    int64_t w, h;
  };
  const Case cases[] = {
      {"1920x1080", 1920, 1080, {}, 256, 144, 8, 14, 1920, 1080},
      {"1920x1080 quarter turn", 1920, 1080, {0, 1, -1, 0, 1080, 0}, 144, 256, 14, 8, 1080, 1920},
      {"640x480", 640, 480, {}, 256, 192, 8, 10, 640, 480},
      {"720x480", 720, 480, {}, 256, 171, 8, 11, 720, 480},
      {"square", 500, 500, {}, 256, 256, 8, 8, 500, 500},
      {"pixels 32:27 wide", 720, 480, {32.0 / 27, 0, 0, 1, 0, 0}, 256, 144, 8, 14, 853, 480},
      {"mirrored", 640, 480, {-1, 0, 0, 1, 640, 0}, 256, 192, 8, 10, 640, 480},
      // The size of the upright frame: a turn in place keeps the frame's.
      {"640x360 turned 45 degrees in place", 640, 360, {0.7071, 0.7071, -0.7071, 0.7071, 0, 0, 1}, 256, 144, 8, 14,
       640, 360},
      {"640x640 turned 45 degrees in place", 640, 640, {0.7071, 0.7071, -0.7071, 0.7071, 0, 0, 1}, 256, 256, 8, 8,
       640, 640},
      {"sides so small that 256 / side overflows", 0x1p-1030, 0x1p-1031, {}, 256, 128, 8, 16, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<SegmentGeometry> g = computeGeometry(c.w0, c.h0, c.t);
    // Ends the whole test on an empty result, since the checks below dereference g.
    ASSERT_TRUE(g);
    EXPECT_EQ(g->tw, c.tw);
    EXPECT_EQ(g->th, c.th);
    EXPECT_EQ(g->cols, c.cols);
    EXPECT_EQ(g->rows, c.rows);
    EXPECT_EQ(g->w, c.w);
    EXPECT_EQ(g->h, c.h);
  }
  // No usable cell: a side zero, not finite, or under 1/512 of the other.
  EXPECT_FALSE(computeGeometry(0, 480, {}));
  // Both factors of y' are 0, so every point lands on one line.
  EXPECT_FALSE(computeGeometry(640, 480, {1, 0, 1, 0, 0, 0}));  // height 0
  // Comparisons with NaN are false, so a plain side <= 0 test would let it through.
  EXPECT_FALSE(computeGeometry(kNaN, 480, {}));
  EXPECT_FALSE(computeGeometry(kInf, 480, {}));
  // 256 / 513 is just under 0.5 and would round to a cell 0 pixels wide; 512 is the last side that
  // still gives 1.
  EXPECT_FALSE(computeGeometry(1, 513, {}));
  ASSERT_TRUE(computeGeometry(1, 512, {}));
  EXPECT_EQ(computeGeometry(1, 512, {})->tw, 1);  // 0.5 rounds away from zero
}

}  // namespace
}  // namespace zentro
