// The EXIF orientation parser (platform/image/exif.h) on hand-made TIFF
// structures, with exact results.
#include <gtest/gtest.h>

#include <vector>

#include "platform/image/exif.h"
#include "tests/support/image_fixtures.h"

namespace zentro {
namespace {

using test::Bytes;
using test::exifBlock;

TEST(Exif, OrientationFromTiffStructure) {
  struct Case {
    const char* what;
    Bytes block;
    int expected;
  };
  std::vector<Case> cases;
  for (bool little : {true, false}) {
    for (uint32_t v = 0; v <= 9; ++v)
      cases.push_back({"value", exifBlock(little, 3, 1, v), v >= 1 && v <= 8 ? static_cast<int>(v) : 1});
    cases.push_back({"LONG type", exifBlock(little, 4, 1, 6), 1});
    cases.push_back({"two values", exifBlock(little, 3, 2, 6), 1});
    Bytes prefixed = exifBlock(little, 3, 1, 8);
    prefixed.insert(prefixed.begin(), {'E', 'x', 'i', 'f', 0, 0});
    cases.push_back({"Exif prefix", prefixed, 8});
  }
  Bytes badMagic = exifBlock(true, 3, 1, 6);
  badMagic[2] = 43;
  cases.push_back({"bad magic", badMagic, 1});
  Bytes badOrder = exifBlock(true, 3, 1, 6);
  badOrder[0] = 'X';
  cases.push_back({"bad byte order", badOrder, 1});
  Bytes ifdOutside = exifBlock(false, 3, 1, 6);
  ifdOutside[4] = 0x7F;  // IFD offset far beyond the block
  cases.push_back({"IFD outside", ifdOutside, 1});
  Bytes ifdInHeader = exifBlock(true, 3, 1, 6);
  ifdInHeader[4] = 2;
  cases.push_back({"IFD inside the header", ifdInHeader, 1});
  Bytes hugeCount = exifBlock(true, 3, 1, 6);
  hugeCount[8] = 0xFF;
  hugeCount[9] = 0xFF;  // 65535 entries claimed, two present: the two are read
  cases.push_back({"entry count too large", hugeCount, 6});
  cases.push_back({"empty", {}, 1});

  for (const Case& c : cases) EXPECT_EQ(exifOrientation(c.block), c.expected) << c.what;

  // Every prefix of a valid block: never a read past its end (the sanitizer
  // build checks that), orientation either found or 1.
  Bytes whole = exifBlock(false, 3, 1, 7);
  for (size_t n = 0; n <= whole.size(); ++n) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
    // The Orientation entry is bytes 22..33.
    EXPECT_EQ(exifOrientation(cut), n >= 34 ? 7 : 1) << n;
  }
}

}  // namespace
}  // namespace zentro
