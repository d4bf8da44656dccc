// Head pose against Pointing'04 (bench/calibration/MANIFEST.md): `zentro_bench
// headpose <folder> [--threads N] [--dump file]` with the photos that
// scripts/fetch-headpose.sh extracts there. Every photo goes through the face
// search with the mesh as face report mode runs it; the face nearest the
// annotated face centre is the one scored. Per |pan| bin: faces missed (the
// tilt +-90 shots apart), yaw MAE against -pan (+pan turns the face towards
// the picture's left, negative yaw), and the least-squares line of pitch
// against tilt over tilts -60..60 (the labels follow the gaze: slope and
// offset, not the scale). Rows for all people, for people 1-8 (the profile
// mapping's weights were fitted on people 1-7 and its rules chosen on 1-8)
// and for 9-15 (held out), then for comparison the mesh's rigid fit alone and
// the orthographic fit of its image points. --threads
// runs that many searches side by side, each with its own models on one
// thread; --dump writes every photo's readings and mapping features.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "platform/image/image.h"
#include "platform/vision/face_finder.h"
#include "platform/vision/face_geometry.h"
#include "platform/vision/head_pose.h"

namespace fs = std::filesystem;

namespace zentro::bench {

namespace {

constexpr double kDegrees = 180 / 3.141592653589793;

// The yaw and pitch of one reading, degrees.
struct Reading {
  double yaw = 0, pitch = 0;
};

struct PoseSample {
  std::string path;
  int person = 0, series = 0, tilt = 0, pan = 0;
  double cx = 0, cy = 0, w = 0, h = 0;  // annotated face: centre and size, pixels
  bool found = false;
  Reading reported;   // as face report mode writes it
  Reading fitted;     // the mesh's rigid fit alone
  Reading projected;  // the orthographic fit of the mesh's image points
  double score = 0, presence = 0;
  // The best candidate near the face at a detector score of 0.2, and its
  // mesh presence: why a face is missed.
  double lowScore = 0, lowPresence = 0;
  ProfileFeatures features{};
  Vec3 forward{};  // the rigid fit's forward direction
};

// person01146+0+15.jpg: person 01, series 1, index 46, tilt +0, pan +15.
std::optional<PoseSample> parseName(const fs::path& path) {
  const std::string name = path.stem().string();
  // The Front folder's personneNN... copies of the frontal shots are left out.
  if (name.size() < 12 || name.rfind("person", 0) != 0 ||
      !std::all_of(name.begin() + 6, name.begin() + 11, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  PoseSample s;
  s.path = path.string();
  s.person = (name[6] - '0') * 10 + (name[7] - '0');
  s.series = name[8] - '0';
  // Tilt and pan, each signed: "+0+15", "-60-90".
  const char* angles = name.c_str() + 11;
  char* end = nullptr;
  s.tilt = static_cast<int>(std::strtol(angles, &end, 10));
  if (end == angles || (*end != '+' && *end != '-')) return std::nullopt;
  const char* panText = end;
  s.pan = static_cast<int>(std::strtol(panText, &end, 10));
  if (end == panText || *end != '\0') return std::nullopt;
  // The annotation: the file name, "Face", then centre x, centre y, width
  // and height of the face in pixels, one a line.
  std::ifstream box(fs::path(path).replace_extension(".txt"));
  std::string line;
  std::vector<double> numbers;
  while (std::getline(box, line)) {
    char* after = nullptr;
    const double v = std::strtod(line.c_str(), &after);
    if (after != line.c_str()) numbers.push_back(v);
  }
  if (numbers.size() < 4) return std::nullopt;
  s.cx = numbers[0];
  s.cy = numbers[1];
  s.w = numbers[2];
  s.h = numbers[3];
  return s;
}

double distanceTo(const FaceDetection& d, const PoseSample& s) {
  return std::hypot((d.left + d.right) * 0.5 - s.cx, (d.top + d.bottom) * 0.5 - s.cy);
}

Reading degreesOf(const HeadAngles& a) { return {a.yaw * kDegrees, a.pitch * kDegrees}; }

void scoreSample(FaceModels& models, PoseSample& s) {
  std::optional<Image> image = decodeImageFile(s.path);
  if (!image) return;
  FaceImage faceImage = makeFaceImage(*image);
  const FaceSearchSettings settings;
  const double reach = std::max(s.w, s.h);
  const std::vector<FoundFace> faces = findFaces(models, faceImage, true, settings).value_or(std::vector<FoundFace>{});
  const FoundFace* best = nullptr;
  for (const FoundFace& f : faces) {
    if (distanceTo(f.detection, s) < reach && (!best || distanceTo(f.detection, s) < distanceTo(best->detection, s))) {
      best = &f;
    }
  }
  if (best && best->angles) {
    s.found = true;
    s.reported = degreesOf(*best->angles);
    s.score = best->detection.score;
    s.presence = best->mesh->presence;
    const std::vector<Vec3>& points = best->mesh->points;
    if (std::optional<Mat3> r = fitMeshRotation(models.canonical, points)) {
      s.fitted = degreesOf(headAngles(*r));
      s.forward = {(*r)[0][2], (*r)[1][2], (*r)[2][2]};
      s.features = profileFeatures(*r, points, best->detection).value_or(ProfileFeatures{});
    }
    if (std::optional<Mat3> r = fitProjectedRotation(models.canonical, points)) s.projected = degreesOf(headAngles(*r));
  }
  const std::vector<FaceDetection> low =
      detectFaceCandidates(models, faceImage, 0.2f, settings).value_or(std::vector<FaceDetection>{});
  for (const FaceDetection& d : low) {
    if (distanceTo(d, s) >= reach || d.score <= s.lowScore) continue;
    s.lowScore = d.score;
    std::optional<FaceMesh> mesh =
        runFaceMesh(*models.mesh, faceImage, faceCropFromDetection(d, settings.cropScale), models.meshMirror);
    s.lowPresence = mesh ? mesh->presence : 0;
  }
}

struct Line {
  double slope = 0, offset = 0;
};

Line fitLine(const std::vector<std::pair<double, double>>& xy) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : xy) {
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double det = n * sxx - sx * sx;
  if (!(det > 0)) return {};
  const double slope = (n * sxy - sx * sy) / det;
  return {slope, (sy - slope * sx) / n};
}

// One table of figures over the samples of people first..last.
void printTable(const std::vector<PoseSample>& samples, int first, int last, const char* title,
                Reading PoseSample::*reading) {
  std::printf("headpose: %s, people %d-%d\n", title, first, last);
  std::printf("headpose:  |pan|  faces  missed  (tilt+-90)  yaw MAE  yaw bias  max|yaw|  pitch slope  offset\n");
  for (int bin = 0; bin <= 90; bin += 15) {
    int n = 0, missed = 0, missedVertical = 0;
    double absError = 0, error = 0, maxYaw = 0;
    int scored = 0;
    std::vector<std::pair<double, double>> pitch;
    for (const PoseSample& s : samples) {
      if (s.person < first || s.person > last || std::abs(s.pan) != bin) continue;
      ++n;
      if (!s.found) {
        (std::abs(s.tilt) == 90 ? missedVertical : missed) += 1;
        continue;
      }
      if (std::abs(s.tilt) == 90) continue;
      const double yaw = (s.*reading).yaw, p = (s.*reading).pitch;
      absError += std::fabs(yaw + s.pan);
      // Signed towards the turn: negative reads less turned than the truth.
      if (s.pan != 0) error += (yaw + s.pan) * (s.pan > 0 ? -1 : 1);
      maxYaw = std::max(maxYaw, std::fabs(yaw));
      ++scored;
      pitch.push_back({static_cast<double>(s.tilt), p});
    }
    const Line line = fitLine(pitch);
    std::printf("headpose:  %4d  %5d  %6d  %10d  %7.1f  %8.1f  %8.1f  %11.3f  %6.1f\n", bin, n, missed, missedVertical,
                scored ? absError / scored : 0.0, scored ? error / scored : 0.0, maxYaw, line.slope, line.offset);
  }
}

}  // namespace

void runHeadPoseBench(const std::vector<std::string>& args) {
  if (args.empty()) {
    nothingMeasured(
        "headpose: no folder named, nothing measured (usage: headpose <folder> [--threads N] [--dump file])");
    return;
  }
  const fs::path folder = args[0];
  int threads = 1;
  std::string dump;
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--threads")
      threads = std::clamp(static_cast<int>(std::strtol(args[i + 1].c_str(), nullptr, 10)), 1, 64);
    if (args[i] == "--dump") dump = args[i + 1];
  }
  std::vector<PoseSample> samples;
  std::error_code error;
  if (fs::is_directory(folder, error)) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder, error)) {
      if (e.path().extension() != ".jpg") continue;
      if (std::optional<PoseSample> s = parseName(e.path())) samples.push_back(std::move(*s));
    }
  }
  if (samples.empty()) {
    nothingMeasured("headpose: no Pointing'04 photos in %s, nothing measured (see bench/calibration/MANIFEST.md)",
                    folder.string().c_str());
    return;
  }
  std::sort(samples.begin(), samples.end(), [](const PoseSample& a, const PoseSample& b) { return a.path < b.path; });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      FaceModelsResult loaded = loadFaceModels(1);
      if (!loaded.models) return;
      for (size_t i = static_cast<size_t>(t); i < samples.size(); i += static_cast<size_t>(threads))
        scoreSample(*loaded.models, samples[i]);
    });
  }
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("headpose: %zu photos in %.1f s on %d threads\n", samples.size(), seconds, threads);
  printTable(samples, 1, 15, "as reported", &PoseSample::reported);
  printTable(samples, 1, 8, "as reported (the people the mapping was fitted and chosen on)", &PoseSample::reported);
  printTable(samples, 9, 15, "as reported (held out)", &PoseSample::reported);
  printTable(samples, 9, 15, "the mesh's rigid fit alone (held out)", &PoseSample::fitted);
  printTable(samples, 1, 15, "the mesh's rigid fit alone", &PoseSample::fitted);
  printTable(samples, 1, 15, "orthographic fit of the mesh's image points", &PoseSample::projected);
  if (!dump.empty()) {
    std::ofstream out(dump);
    out << "person\tseries\ttilt\tpan\tfound\tyaw\tpitch\tfit_yaw\tfit_pitch\tproj_yaw\tproj_pitch\tscore\tpresence"
           "\tlow_score\tlow_presence\tfx\tfy\tfz";
    for (size_t k = 0; k < ProfileFeatures{}.size(); ++k) out << "\tf" << k;
    out << "\n";
    for (const PoseSample& s : samples) {
      out << s.person << '\t' << s.series << '\t' << s.tilt << '\t' << s.pan << '\t' << s.found << '\t'
          << s.reported.yaw << '\t' << s.reported.pitch << '\t' << s.fitted.yaw << '\t' << s.fitted.pitch << '\t'
          << s.projected.yaw << '\t' << s.projected.pitch << '\t' << s.score << '\t' << s.presence << '\t' << s.lowScore
          << '\t' << s.lowPresence;
      for (double v : s.forward) out << '\t' << v;
      for (double v : s.features) out << '\t' << v;
      out << '\n';
    }
  }
}

}  // namespace zentro::bench
