// The calibration sets on disk: images paired with their truth masks by name,
// and a decoded mask's pixels as alpha. Header-only, for the unit tests.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/calibration_metrics.h"
#include "platform/image/image.h"

namespace zentro::bench {

// How a truth file's pixels become alpha: DAVIS masks (palette or gray) are
// person wherever they are not zero; the photo set's masks are graded
// (brightest channel / 255).
enum class TruthKind { nonZero, graded };

inline Alpha truthAlpha(const Image& mask, TruthKind kind) {
  const size_t n = static_cast<size_t>(mask.width) * mask.height;
  Alpha alpha(n);
  for (size_t i = 0; i < n && 3 * i + 2 < mask.rgb.size(); ++i) {
    uint8_t v = std::max({mask.rgb[3 * i], mask.rgb[3 * i + 1], mask.rgb[3 * i + 2]});
    alpha[i] = kind == TruthKind::nonZero ? (v ? 1.0f : 0.0f) : v / 255.0f;
  }
  return alpha;
}

struct Sample {
  std::filesystem::path image, truth;  // truth empty when the image has no mask
};

// The images (*.jpg) of a folder paired by name with the masks (*.png) of
// another (00012.jpg with 00012.png), in frame order: names of digits by
// their number (2 before 10), after them the others by their bytes.
inline std::vector<Sample> pairSamples(const std::filesystem::path& images, const std::filesystem::path& truths) {
  namespace fs = std::filesystem;
  std::vector<Sample> samples;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(images, ec)) {
    if (e.path().extension() != ".jpg") continue;
    Sample s{e.path(), truths / (e.path().stem().string() + ".png")};
    if (!fs::is_regular_file(s.truth, ec)) s.truth.clear();
    samples.push_back(s);
  }
  auto key = [](const fs::path& p) {
    std::string stem = p.stem().string();
    bool digits = !stem.empty() && stem.size() < 10 &&
                  std::all_of(stem.begin(), stem.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
    return std::make_pair(digits ? 0 : 1, std::make_pair(digits ? std::atol(stem.c_str()) : 0L, stem));
  };
  std::sort(samples.begin(), samples.end(),
            [&](const Sample& a, const Sample& b) { return key(a.image) < key(b.image); });
  return samples;
}

}  // namespace zentro::bench
