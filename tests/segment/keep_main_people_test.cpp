// keepMainPeople (segment/mask_filters.h) on tiny synthetic masks with exact
// expected bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "segment/mask_filters.h"

namespace zentro {
namespace {

// Pictures of masks, one string per row: '.' 0, '#' 255, '+' 61 (the faintest
// person pixel), 'E' 60 (the strongest edge pixel), 'e' 30 (an edge pixel).
std::vector<uint8_t> picture(const std::vector<std::string>& rows) {
  std::vector<uint8_t> m;
  for (const std::string& row : rows) {
    for (char c : row) m.push_back(c == '#' ? 255 : c == '+' ? 61 : c == 'E' ? 60 : c == 'e' ? 30 : 0);
  }
  return m;
}

struct FilterCase {
  const char* name;
  std::vector<std::string> in, out;
};

TEST(KeepMainPeople, PictureCases) {
  const FilterCase cases[] = {
      {"no person pixel: edges stay", {"eE.", ".eE"}, {"eE.", ".eE"}},
      {"one region, however small, keeps its edges", {"e#e", "..E"}, {"e#e", "..E"}},
      {"7 and 2: threshold 2.1 erases the 2", {"###.##", "####.."}, {"###...", "####.."}},
      {"corner-touching pixels are separate regions",
       {"#..", ".#.", "..#", "...", "#####", "#####"},
       {"...", "...", "...", "...", "#####", "#####"}},
      {"two single pixels touching at a corner both stay", {"#.", ".#"}, {"#.", ".#"}},
      {"61 is a person pixel, 60 an edge pixel", {"####.+", "E....."}, {"####..", "E....."}},
      {"edge beside an erased region, nothing two steps away", {"####.#e."}, {"####..e."}},
      {"left is looked at first: erased on the left", {"#.e.#####"}, {"....#####"}},
      {"left is looked at first: kept on the left", {"#####.e.#"}, {"#####.e.."}},
      {"looks right at x = w - 3", {"####...e.#"}, {"####......"}},
      {"no look left from column 1 (no wrap to the row above)", {"####.#", ".e...."}, {"####..", ".e...."}},
      {"no look right from column w - 2 (no wrap to the row below)", {".....e.", "#.#####"}, {".....e.", "..#####"}},
      {"up before down, and up from row 2",
       {"#", ".", "e", ".", "#", "#", "#", "#", "#"},
       {".", ".", ".", ".", "#", "#", "#", "#", "#"}},
      {"looks down from row h - 3",
       {"#", "#", "#", "#", ".", ".", "e", ".", "#"},
       {"#", "#", "#", "#", ".", ".", ".", ".", "."}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> mask = picture(c.in);
    keepMainPeople(mask.data(), static_cast<int64_t>(c.in[0].size()), static_cast<int64_t>(c.in.size()));
    EXPECT_EQ(mask, picture(c.out));
  }
}

// Region sizes around the threshold of 0.3 times the largest region.
TEST(KeepMainPeople, ThresholdIsThreeTenthsOfTheLargest) {
  const struct {
    int big, second, third;  // third 0: absent
    bool secondStays, thirdStays;
  } cases[] = {
      {100, 30, 0, true, false},  // 30 is not below 30.0
      {100, 29, 0, false, false},
      {20, 20, 7, true, true},  // equal largest and 35 % of them
      {20, 20, 5, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.big << " " << c.second << " " << c.third);
    // Each region is a run of pixels in its own row, rows apart, w = 101.
    const int w = 101, h = 5;
    std::vector<uint8_t> mask(static_cast<size_t>(w) * h, 0);
    for (int x = 0; x < c.big; ++x) mask[static_cast<size_t>(0) * w + x] = 200;
    for (int x = 0; x < c.second; ++x) mask[static_cast<size_t>(2) * w + x] = 100;
    for (int x = 0; x < c.third; ++x) mask[static_cast<size_t>(4) * w + x] = 61;
    std::vector<uint8_t> expected = mask;
    for (int x = 0; x < w; ++x) {
      if (!c.secondStays) expected[static_cast<size_t>(2) * w + x] = 0;
      if (!c.thirdStays) expected[static_cast<size_t>(4) * w + x] = 0;
    }
    keepMainPeople(mask.data(), w, h);
    EXPECT_EQ(mask, expected);
  }
}

TEST(KeepMainPeople, EmptySizesTouchNothing) {
  keepMainPeople(nullptr, 0, 0);
  std::vector<uint8_t> mask = {255, 1, 0, 255};
  keepMainPeople(mask.data(), 0, 4);
  keepMainPeople(mask.data(), 4, 0);
  EXPECT_EQ(mask, (std::vector<uint8_t>{255, 1, 0, 255}));
}

// A serpentine region covering most of a 256 x 256 mask, plus a stray blob:
// one region of tens of thousands of pixels needs the iterative fill.
TEST(KeepMainPeople, LargeSerpentineRegionIsOneRegion) {
  const int w = 256, h = 256;
  std::vector<uint8_t> mask(static_cast<size_t>(w) * h, 0);
  for (int y = 0; y < h - 8; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool wall = y % 2 == 1 && !(y % 4 == 1 ? x == w - 1 : x == 0);
      if (!wall) mask[static_cast<size_t>(y) * w + x] = 255;
    }
  }
  std::vector<uint8_t> expected = mask;
  for (int y = h - 4; y < h; ++y) {
    for (int x = 0; x < 100; ++x) mask[static_cast<size_t>(y) * w + x] = 128;  // 400 pixels: under 0.3 of the path
  }
  keepMainPeople(mask.data(), w, h);
  EXPECT_EQ(mask, expected);
}

}  // namespace
}  // namespace zentro
