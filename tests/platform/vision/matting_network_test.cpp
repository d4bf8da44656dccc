// The matting network's input size for a frame (the network itself is
// checked against the interpreter in tests/platform/nn/nn_tfjs_test.cpp).
#include "platform/vision/matting_network.h"

#include <gtest/gtest.h>

namespace zentro {
namespace {

TEST(MattingNetwork, InputSizeFollowsTheFrame) {
  struct Case {
    int frameWidth, frameHeight, longSide, width, height;
  };
  const Case cases[] = {
      {1920, 1080, 256, 256, 144},                            // landscape
      {1080, 1920, 256, 144, 256},                            // portrait
      {1000, 667, 256, 256, 171},                             // rounded
      {128, 128, 256, 256, 256},                              // small frames are scaled up
      {1920, 1080, 320, 320, 180}, {8192, 16, 256, 256, 32},  // at least 32 on the short side
      {16, 8192, 384, 32, 384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frameWidth) + "x" + std::to_string(c.frameHeight));
    const MattingSize s = mattingInputSize(c.frameWidth, c.frameHeight, c.longSide);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
  }
}

TEST(MattingNetwork, TooSmallAnInputIsRefused) {
  EXPECT_NE(foldMattingModel(31, 64).error.find("too small"), std::string::npos);
}

}  // namespace
}  // namespace zentro
