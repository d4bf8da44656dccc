// Reduced-scale JPEG decoding against full-resolution decoding in the face
// report: every shared and Debian test photo and 4000-pixel versions of them
// (ffmpeg, kept for later runs), with and without lips, analysed both ways by
// one service. Prints the faces each way finds and the largest differences of
// the matched entries (boxes, angles, lips), per set and per photo above the
// bounds (0.005, 1 degree, 0.02), and the decode level each photo got.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "face_report/face_report.h"
#include "platform/image/image.h"
#include "platform/vision/vision.h"

namespace fs = std::filesystem;

namespace zentro::bench {
namespace {

struct Differences {
  double box = 0, angle = 0, lips = 0;
  int faces = 0, fullFaces = 0, unmatched = 0;
};

bool overBounds(const Differences& d) { return d.box > 0.005 || d.angle > 1 || d.lips > 0.02; }

// Entries matched in order when both lists have the same length, otherwise
// each full-resolution entry to the reduced one with the nearest box centre.
Differences compare(const std::vector<FaceEntry>& full, const std::vector<FaceEntry>& reduced) {
  Differences d;
  d.fullFaces = static_cast<int>(full.size());
  d.faces = static_cast<int>(reduced.size());
  for (size_t i = 0; i < full.size(); ++i) {
    const FaceEntry* best = nullptr;
    if (full.size() == reduced.size()) {
      best = &reduced[i];
    } else {
      double nearest = 0.05;
      for (const FaceEntry& e : reduced) {
        const double dist = std::hypot(e.left + e.width / 2 - full[i].left - full[i].width / 2,
                                       e.top + e.height / 2 - full[i].top - full[i].height / 2);
        if (dist < nearest) nearest = dist, best = &e;
      }
    }
    if (!best) {
      ++d.unmatched;
      continue;
    }
    const FaceEntry& a = full[i];
    const FaceEntry& b = *best;
    for (double FaceEntry::*k : {&FaceEntry::left, &FaceEntry::top, &FaceEntry::width, &FaceEntry::height}) {
      d.box = std::max(d.box, std::fabs(a.*k - b.*k));
    }
    for (double FaceEntry::*k : {&FaceEntry::yaw, &FaceEntry::pitch}) {
      if (a.*k != kNoAngle || b.*k != kNoAngle) d.angle = std::max(d.angle, std::fabs(a.*k - b.*k));
    }
    if (a.lips && b.lips && (*a.lips >= 0 || *b.lips >= 0)) d.lips = std::max(d.lips, std::fabs(*a.lips - *b.lips));
  }
  return d;
}

void merge(Differences& into, const Differences& d) {
  into.box = std::max(into.box, d.box);
  into.angle = std::max(into.angle, d.angle);
  into.lips = std::max(into.lips, d.lips);
  into.faces += d.faces;
  into.fullFaces += d.fullFaces;
  into.unmatched += d.unmatched;
}

std::vector<std::string> jpegsIn(const fs::path& dir) {
  std::vector<std::string> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".png") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A JPEG of the photo with its longer side at 4000 pixels (EXIF orientation
// applied by ffmpeg, so the large copy is stored upright).
std::string enlarged(const std::string& photo, const fs::path& dir) {
  const fs::path out = dir / (fs::path(photo).stem().string() + "_4000.jpg");
  if (fs::exists(out)) return out.string();
  const std::string command = "ffmpeg -v error -y -i '" + photo +
                              "' -vf \"scale='if(gte(iw,ih),4000,-2)':'if(gte(iw,ih),-2,4000)':flags=bicubic\" "
                              "-q:v 2 '" +
                              out.string() + "'";
  return std::system(command.c_str()) == 0 && fs::exists(out) ? out.string() : std::string();
}

int levelOf(const std::string& path, VisionService& vision, bool lips) {
  const ImageRequests requests = faceReportRequests(lips);
  int level = 0;
  std::optional<ScaledImage> image = decodeImageFileScaled(path, [&](int w, int h) {
    level = std::clamp(vision.decodeLevelFor(w, h, requests), 0, kMaxJpegScaleLevel);
    return 0;  // only the level is wanted
  });
  return image ? level : -1;
}

void runSet(const char* name, const std::vector<std::string>& files, VisionService& vision, bool lips) {
  Differences all;
  int levels[kMaxJpegScaleLevel + 1] = {};
  for (const std::string& path : files) {
    std::optional<Image> image = decodeImageFile(path);
    if (!image) continue;
    const int level = levelOf(path, vision, lips);
    if (level >= 0) ++levels[level];
    const std::vector<FaceEntry> full = analyzeDecodedImage(*image, lips, vision);
    const std::vector<FaceEntry> reduced = analyzeImage(path, lips, vision);
    const Differences d = compare(full, reduced);
    merge(all, d);
    if (overBounds(d) || d.unmatched || d.faces != d.fullFaces) {
      std::printf("dct:   %s%s level %d: faces %d full %d, unmatched %d, box %.4f angle %.1f lips %.3f%s\n",
                  fs::path(path).filename().c_str(), lips ? " (lips)" : "", level, d.faces, d.fullFaces, d.unmatched,
                  d.box, d.angle, d.lips, overBounds(d) ? "  OVER" : "");
    }
  }
  std::printf(
      "dct: %-20s %-7s photos at 1/1 %2d, 1/4 %2d, 1/8 %2d | faces %3d (full %3d, unmatched %d) | "
      "largest differences: box %.4f angle %.1f lips %.3f | %s\n",
      name, lips ? "lips" : "no lips", levels[0] + levels[1], levels[2], levels[3], all.faces, all.fullFaces,
      all.unmatched, all.box, all.angle, all.lips,
      overBounds(all) || all.unmatched || all.faces != all.fullFaces ? "OUTSIDE" : "within bounds");
  std::fflush(stdout);
}

}  // namespace

void runScaledDecodeBench() {
  const fs::path shared = mediaDir();
  const fs::path debian = fs::path(ZENTRO_SOURCE_DIR) / "build" / "test-media";
  std::vector<std::string> small = jpegsIn(shared / "photos");
  for (const std::string& f : jpegsIn(shared / "orientation")) small.push_back(f);
  std::vector<std::string> deb = jpegsIn(debian);
  if (small.empty() && deb.empty()) {
    nothingMeasured("dct: no JPEG in %s or %s, nothing measured", (shared / "photos").c_str(), debian.c_str());
    return;
  }
  const fs::path dir = fs::temp_directory_path() / "zentro_bench_dct";
  fs::create_directories(dir);
  std::vector<std::string> large;
  for (const std::vector<std::string>* set : {&small, &deb}) {
    for (const std::string& f : *set) {
      const std::string big = enlarged(f, dir);
      if (!big.empty()) large.push_back(big);
    }
  }
  std::unique_ptr<VisionService> vision = makeOwnVisionService();
  for (bool lips : {false, true}) {
    runSet("shared photos", small, *vision, lips);
    runSet("Debian photos", deb, *vision, lips);
    runSet("4000-pixel versions", large, *vision, lips);
  }
}

}  // namespace zentro::bench
