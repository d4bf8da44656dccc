// The mask sheet writer: slot filling from frame times, cell addressing, the
// alpha thresholds, sheet files as written on disk, and failed writes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "segment/sheet_writer.h"
#include "tests/support/png_read.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

namespace fs = std::filesystem;

// Alpha bytes of a sheet buffer or a decoded sheet, row by row.
std::vector<uint8_t> alphaOf(const std::vector<uint8_t>& grayAlpha) {
  std::vector<uint8_t> alpha;
  for (size_t i = 1; i < grayAlpha.size(); i += 2) alpha.push_back(grayAlpha[i]);
  return alpha;
}

bool allGray255(const std::vector<uint8_t>& grayAlpha) {
  for (size_t i = 0; i < grayAlpha.size(); i += 2) {
    if (grayAlpha[i] != 255) return false;
  }
  return true;
}

// Reads a sheet file and checks its format: gray+alpha, 8 bits, gray 255.
std::vector<uint8_t> sheetAlpha(const fs::path& path, uint32_t w, uint32_t h) {
  const test::DecodedPng png = test::decodePng(test::readFileBytes(path.string()));
  EXPECT_TRUE(png.ok) << path;
  EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_GRAY_ALPHA) << path;
  EXPECT_EQ(png.bitDepth, 8) << path;
  EXPECT_EQ(png.width, w) << path;
  EXPECT_EQ(png.height, h) << path;
  EXPECT_TRUE(allGray255(png.pixels)) << path;
  return alphaOf(png.pixels);
}

// Cells of one pixel, so the sheet's alpha bytes list the cells in slot
// order; each frame's mask is one byte that names the frame.
TEST(SheetWriter, FramesFillTheSlotsUpToTheirOwn) {
  const struct {
    const char* name;
    double fps;
    std::vector<double> times;
    std::vector<int64_t> slotCounts;  // after each frame
    std::vector<uint8_t> cells;       // alpha of the first cells after the last frame
  } cases[] = {
      {"gap filled by the later frame", 15, {0, 0.2}, {1, 4}, {100, 101, 101, 101, 0}},
      {"behind slotCount: the next slot only", 15, {0, 0.2, 0.1, 0.1}, {1, 4, 5, 6}, {100, 101, 101, 101, 102, 103, 0}},
      {"first frame at 1 s",
       15,
       {1.0},
       {16},
       {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 0}},
      {"fps * t exactly 2.5", 5, {0.5}, {4}, {100, 100, 100, 100, 0}},
      {"negative time", 15, {-1.0, 0}, {1, 2}, {100, 101, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaskSheetWriter w = makeMaskSheetWriter(test::makeScratchDir("sheet_slots"), 1, 1, 8, 8, c.fps);
    for (size_t i = 0; i < c.times.size(); ++i) {
      const uint8_t mask = static_cast<uint8_t>(100 + i);
      ASSERT_TRUE(placeMask(w, &mask, c.times[i])) << w.error;
      EXPECT_EQ(w.slotCount, c.slotCounts[i]) << "frame " << i;
      EXPECT_EQ(w.cellIndex, c.slotCounts[i] % 64);
    }
    const std::vector<uint8_t>& alpha = w.sheet;
    EXPECT_EQ(std::vector<uint8_t>(alpha.begin(), alpha.begin() + c.cells.size()), c.cells);
    EXPECT_TRUE(w.sheetNames.empty());
  }
}

TEST(SheetWriter, UnplaceableTimeChangesNothing) {
  MaskSheetWriter w = makeMaskSheetWriter(test::makeScratchDir("sheet_nan"), 1, 1, 2, 2, 15);
  const uint8_t mask = 200;
  ASSERT_TRUE(placeMask(w, &mask, 0));
  const std::vector<uint8_t> before = w.sheet;
  for (double t : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300}) {
    EXPECT_FALSE(placeMask(w, &mask, t));
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.slotCount, 1);
    EXPECT_EQ(w.cellIndex, 1);
    EXPECT_EQ(w.sheet, before);
  }
}

// Cells of 2 x 1 in a 2 x 2 grid: sheets of 4 x 2 pixels, 4 slots each. The
// masks also show the thresholds: below 14 becomes 0, above 240 becomes 255.
TEST(SheetWriter, WritesEachSheetWhenItFillsAndFlushesThePartialOne) {
  const fs::path dir = test::makeScratchDir("sheet_files");
  MaskSheetWriter w = makeMaskSheetWriter(dir.string(), 2, 1, 2, 2, 15);
  const uint8_t masks[5][2] = {{0, 13}, {14, 240}, {241, 255}, {100, 200}, {50, 60}};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(placeMask(w, masks[i], i / 15.0));
  EXPECT_FALSE(fs::exists(dir / "m000.png"));
  ASSERT_TRUE(placeMask(w, masks[3], 3 / 15.0)) << w.error;
  // Written inside the call that filled the last cell; the buffer is fresh.
  EXPECT_EQ(w.sheetNames, std::vector<std::string>{"m000.png"});
  EXPECT_EQ(sheetAlpha(dir / "m000.png", 4, 2), (std::vector<uint8_t>{0, 0, 14, 240, 255, 255, 100, 200}));
  EXPECT_EQ(w.sheet, std::vector<uint8_t>(8, 0));

  // Exactly full: the flush writes nothing.
  MaskSheetWriter full = w;
  ASSERT_TRUE(flushSheet(full));
  EXPECT_EQ(full.sheetNames.size(), 1u);

  // One slot more: the flush writes m001.png with only cell 0 filled.
  ASSERT_TRUE(placeMask(w, masks[4], 4 / 15.0));
  EXPECT_FALSE(fs::exists(dir / "m001.png"));
  ASSERT_TRUE(flushSheet(w)) << w.error;
  EXPECT_EQ(w.sheetNames, (std::vector<std::string>{"m000.png", "m001.png"}));
  EXPECT_EQ(sheetAlpha(dir / "m001.png", 4, 2), (std::vector<uint8_t>{50, 60, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(w.slotCount, 5);

  // No slot at all: nothing written.
  MaskSheetWriter empty = makeMaskSheetWriter(test::makeScratchDir("sheet_files_empty"), 2, 1, 2, 2, 15);
  ASSERT_TRUE(flushSheet(empty));
  EXPECT_TRUE(empty.sheetNames.empty());
  EXPECT_TRUE(fs::is_empty(empty.folder));
}

// 112 cells of 8 x 14 (cells 3 x 2 here): slotCount 110 and a frame of slot
// 113 fill cells 110 and 111, write m000.png, then cells 0 and 1.
TEST(SheetWriter, CopiesOfOneFrameStraddleASheetBoundary) {
  const fs::path dir = test::makeScratchDir("sheet_straddle");
  const int tw = 3, th = 2, cols = 8, rows = 14;
  MaskSheetWriter w = makeMaskSheetWriter(dir.string(), tw, th, cols, rows, 15);
  const uint8_t before[6] = {20, 20, 20, 20, 20, 20};
  const uint8_t mask[6] = {1, 2, 3, 255, 240, 30};  // stored as 0 0 0 255 240 30
  ASSERT_TRUE(placeMask(w, before, 109 / 15.0));
  ASSERT_EQ(w.slotCount, 110);
  ASSERT_TRUE(placeMask(w, mask, 113 / 15.0)) << w.error;
  EXPECT_EQ(w.slotCount, 114);
  EXPECT_EQ(w.cellIndex, 2);
  ASSERT_EQ(w.sheetNames, std::vector<std::string>{"m000.png"});

  const int W = cols * tw;
  const std::vector<uint8_t> first = sheetAlpha(dir / "m000.png", W, rows * th);
  auto at = [&](const std::vector<uint8_t>& alpha, int x, int y) { return alpha[static_cast<size_t>(y) * W + x]; };
  // Cell 109: column 5, row 13. Cell 110: column 6, row 13. Cell 111: column 7, row 13.
  EXPECT_EQ(at(first, 5 * tw, 13 * th), 20);
  for (int cell : {6, 7}) {
    EXPECT_EQ(at(first, cell * tw + 0, 26), 0);
    EXPECT_EQ(at(first, cell * tw + 2, 26), 0);
    EXPECT_EQ(at(first, cell * tw + 0, 27), 255);
    EXPECT_EQ(at(first, cell * tw + 1, 27), 240);
    EXPECT_EQ(at(first, cell * tw + 2, 27), 30);
  }
  const std::vector<uint8_t>& next = w.sheet;
  for (int cell : {0, 1}) {
    EXPECT_EQ(at(next, cell * tw + 0, 1), 255);
    EXPECT_EQ(at(next, cell * tw + 2, 1), 30);
  }
  EXPECT_EQ(at(next, 2 * tw, 1), 0);  // cell 2 still empty
}

TEST(SheetWriter, TheThousandAndFirstSheetIsM1000) {
  const fs::path dir = test::makeScratchDir("sheet_names");
  MaskSheetWriter w = makeMaskSheetWriter(dir.string(), 1, 1, 1, 1, 15);
  const uint8_t mask = 255;
  ASSERT_TRUE(placeMask(w, &mask, 1000 / 15.0)) << w.error;  // slots 0..1000: one sheet each
  ASSERT_EQ(w.sheetNames.size(), 1001u);
  EXPECT_EQ(w.sheetNames[0], "m000.png");
  EXPECT_EQ(w.sheetNames[999], "m999.png");
  EXPECT_EQ(w.sheetNames[1000], "m1000.png");
  EXPECT_EQ(sheetAlpha(dir / "m1000.png", 1, 1), std::vector<uint8_t>{255});
  ASSERT_TRUE(flushSheet(w));
  EXPECT_EQ(w.sheetNames.size(), 1001u);
}

TEST(SheetWriter, ASheetThatCannotBeWrittenIsAnError) {
  const fs::path dir = test::makeScratchDir("sheet_fail");
  std::ofstream(dir / "plain") << "not a folder";
  const uint8_t mask = 255;
  for (const fs::path& folder : {dir / "missing", dir / "plain"}) {
    SCOPED_TRACE(folder);
    MaskSheetWriter w = makeMaskSheetWriter(folder.string(), 1, 1, 2, 1, 15);
    ASSERT_TRUE(placeMask(w, &mask, 0));
    EXPECT_FALSE(placeMask(w, &mask, 1 / 15.0));
    EXPECT_NE(w.error.find((folder / "m000.png").string()), std::string::npos) << w.error;
    EXPECT_TRUE(w.sheetNames.empty());

    MaskSheetWriter partial = makeMaskSheetWriter(folder.string(), 1, 1, 2, 1, 15);
    ASSERT_TRUE(placeMask(partial, &mask, 0));
    EXPECT_FALSE(flushSheet(partial));
    EXPECT_NE(partial.error, "");
    EXPECT_TRUE(partial.sheetNames.empty());
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(test::readFileBytes((dir / "plain").string()), "not a folder");
}

}  // namespace
}  // namespace zentro
