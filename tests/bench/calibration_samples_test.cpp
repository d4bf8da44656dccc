// The calibration sets on disk: frames paired with their masks by name, in
// frame order, and mask pixels read as alpha.
#include "bench/calibration_samples.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace zentro::bench {
namespace {

namespace fs = std::filesystem;

TEST(CalibrationSamples, FramesPairWithMasksByNameInFrameOrder) {
  const fs::path dir = fs::temp_directory_path() / ("zentro-calibration-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "images");
  fs::create_directories(dir / "masks" / "3.png");  // a folder under a mask's name is no mask
  for (const char* name : {"10.jpg", "2.jpg", "00001.jpg", "b.jpg", "a.jpg", "3.jpg", "notes.txt", "2.png"}) {
    std::ofstream(dir / "images" / name) << "x";
  }
  for (const char* name : {"10.png", "00001.png", "a.png", "2.jpg", "99.png"})
    std::ofstream(dir / "masks" / name) << "x";

  std::vector<Sample> samples = pairSamples(dir / "images", dir / "masks");
  struct Expected {
    const char* image;
    const char* truth;  // "" for none
  };
  const Expected expected[] = {{"00001.jpg", "00001.png"}, {"2.jpg", ""},      {"3.jpg", ""},
                               {"10.jpg", "10.png"},       {"a.jpg", "a.png"}, {"b.jpg", ""}};
  ASSERT_EQ(samples.size(), std::size(expected));
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].image.filename(), expected[i].image) << i;
    EXPECT_EQ(samples[i].truth.empty() ? std::string() : samples[i].truth.filename().string(), expected[i].truth)
        << expected[i].image;
  }
  EXPECT_TRUE(pairSamples(dir / "absent", dir / "masks").empty());
  fs::remove_all(dir);
}

TEST(CalibrationSamples, MaskPixelsAsAlpha) {
  // A palette mask decodes to its colours: object 1 of DAVIS is dark red.
  Image mask{4, 1, {0, 0, 0, 128, 0, 0, 0, 0, 1, 255, 255, 255}};
  struct Case {
    TruthKind kind;
    Alpha expected;
  };
  const Case cases[] = {{TruthKind::nonZero, {0, 1, 1, 1}}, {TruthKind::graded, {0, 128 / 255.0f, 1 / 255.0f, 1}}};
  for (const Case& c : cases) {
    Alpha alpha = truthAlpha(mask, c.kind);
    ASSERT_EQ(alpha.size(), c.expected.size());
    for (size_t i = 0; i < alpha.size(); ++i)
      EXPECT_FLOAT_EQ(alpha[i], c.expected[i]) << static_cast<int>(c.kind) << " at " << i;
  }
}

}  // namespace
}  // namespace zentro::bench
