// Small faces in large pictures: mosaics of the shared photos (3 x 3 at 1500
// px, 4 x 4 at 2000 px, each cell a photo fitted in and centred on gray), the
// same enlarged 2x and 3x, against the faces the tool finds in each photo
// alone, mapped into the mosaic. Prints per picture the recall of the
// reference faces whose box is at least 20 px on its short side before the
// enlargement (and, beside it, as shown), the detections matching no
// reference face (of any size), and the wall time of the run; ZENTRO_BENCH_BEFORE=<binary> adds an earlier build beside
// the current one. Pin it with taskset: the tool takes the bench's CPUs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/os/json.h"
#include "platform/os/posix_handles.h"
#include "platform/vision/box_overlap.h"

namespace fs = std::filesystem;

namespace zentro::bench {
namespace {

struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// The face boxes of each picture of one tool run, in the picture's pixels
// (the report's boxes are normalized, origin top-left), and the
// run's wall seconds; no boxes for a picture the run did not report.
struct Report {
  std::vector<std::vector<Box>> faces;
  double seconds = 0;
  bool ok = false;
};

Report runTool(const std::string& binary, const std::vector<std::string>& files, const std::vector<cv::Size>& sizes) {
  Report report;
  std::string command = "'" + binary + "'";
  for (const std::string& f : files) command += " '" + f + "'";
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  if (const PipeStreamPtr pipe{popen(command.c_str(), "r")}) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::optional<JsonValue> json = readJson(out);
  const JsonArray* images = json ? jsonArray(&*json) : nullptr;
  if (!images || images->size() != files.size()) return report;
  for (size_t i = 0; i < files.size(); ++i) {
    std::vector<Box> boxes;
    const JsonArray* faces = jsonArray(jsonMember((*images)[i], "faces"));
    for (const JsonValue& face : faces ? *faces : JsonArray{}) {
      const JsonArray* v = jsonArray(&face);
      if (!v || v->size() < 4) continue;
      const double x = *jsonNumber(&(*v)[0]), y = *jsonNumber(&(*v)[1]);
      const double w = *jsonNumber(&(*v)[2]), h = *jsonNumber(&(*v)[3]);
      const double width = sizes[i].width, height = sizes[i].height;
      boxes.push_back({x * width, y * height, (x + w) * width, (y + h) * height});
    }
    report.faces.push_back(std::move(boxes));
  }
  report.ok = true;
  return report;
}

// Where a photo sits in a mosaic cell: scaled by `scale`, its top-left corner at (x, y).
struct Placement {
  int photo = 0;
  bool mirrored = false;
  double scale = 1, x = 0, y = 0;
};

struct Mosaic {
  std::string path;
  cv::Size size;
  std::vector<Box> reference;  // the photos' faces, mapped in
};

// A grid x grid mosaic of `side` pixels enlarged `enlarge` times, the photos
// taken in turn (mirrored on their second use), written as a JPEG into dir.
Mosaic makeMosaic(const fs::path& dir, const std::vector<cv::Mat>& photos, const std::vector<std::vector<Box>>& faces,
                  int grid, int side, int enlarge) {
  Mosaic mosaic;
  const int cell = side / grid;
  cv::Mat canvas(side, side, CV_8UC3, cv::Scalar(128, 128, 128));
  std::vector<Placement> placements;
  for (int i = 0; i < grid * grid; ++i) {
    Placement p;
    p.photo = i % static_cast<int>(photos.size());
    p.mirrored = i >= static_cast<int>(photos.size());
    const cv::Mat& photo = photos[static_cast<size_t>(p.photo)];
    p.scale = std::min(static_cast<double>(cell) / photo.cols, static_cast<double>(cell) / photo.rows);
    const int w = std::max(1, static_cast<int>(photo.cols * p.scale)),
              h = std::max(1, static_cast<int>(photo.rows * p.scale));
    p.x = (i % grid) * cell + (cell - w) / 2;
    p.y = (i / grid) * cell + (cell - h) / 2;
    cv::Mat scaled;
    cv::resize(photo, scaled, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    if (p.mirrored) cv::flip(scaled, scaled, 1);
    scaled.copyTo(canvas(cv::Rect(static_cast<int>(p.x), static_cast<int>(p.y), w, h)));
    // The boxes as the scaled copy shows them.
    const double sx = static_cast<double>(w) / photo.cols, sy = static_cast<double>(h) / photo.rows;
    for (const Box& b : faces[static_cast<size_t>(p.photo)]) {
      const double left = p.mirrored ? photo.cols - b.right : b.left;
      const double right = p.mirrored ? photo.cols - b.left : b.right;
      mosaic.reference.push_back({(p.x + left * sx) * enlarge, (p.y + b.top * sy) * enlarge,
                                  (p.x + right * sx) * enlarge, (p.y + b.bottom * sy) * enlarge});
    }
  }
  if (enlarge > 1) cv::resize(canvas, canvas, cv::Size(side * enlarge, side * enlarge), 0, 0, cv::INTER_CUBIC);
  mosaic.size = canvas.size();
  mosaic.path = (dir / ("mosaic" + std::to_string(grid) + "x" + std::to_string(grid) + "_" +
                        std::to_string(side * enlarge) + ".jpg"))
                    .string();
  cv::imwrite(mosaic.path, canvas, {cv::IMWRITE_JPEG_QUALITY, 92});
  return mosaic;
}

double iou(const Box& a, const Box& b) { return boxIoU(a, b); }

struct Score {
  int reference = 0, found = 0, unmatched = 0, detections = 0;
  std::vector<Box> missed;
};

// Reference faces of at least minSide pixels found (a detection of IoU >= 0.3),
// and detections matching no reference face at all.
Score score(const std::vector<Box>& reference, const std::vector<Box>& detected, double minSide) {
  Score s;
  s.detections = static_cast<int>(detected.size());
  for (const Box& r : reference) {
    if (std::min(r.right - r.left, r.bottom - r.top) < minSide) continue;
    ++s.reference;
    bool found = false;
    for (const Box& d : detected) found = found || iou(r, d) >= 0.3;
    if (found) {
      ++s.found;
    } else {
      s.missed.push_back(r);
    }
  }
  for (const Box& d : detected) {
    bool matches = false;
    for (const Box& r : reference) matches = matches || iou(r, d) >= 0.3;
    s.unmatched += matches ? 0 : 1;
  }
  return s;
}

}  // namespace

void runMosaicBench() {
  const std::vector<std::string> files = sharedPhotoFiles();
  std::vector<cv::Mat> photos;
  std::vector<cv::Size> sizes;
  for (const std::string& f : files) {
    photos.push_back(cv::imread(f, cv::IMREAD_COLOR));
    sizes.push_back(photos.back().size());
  }
  if (photos.empty() || std::any_of(photos.begin(), photos.end(), [](const cv::Mat& m) { return m.empty(); })) {
    nothingMeasured("mosaic: the test photos are missing, nothing measured");
    return;
  }
  std::vector<std::pair<const char*, std::string>> tools = {{"now", ZENTRO_BIN}};
  if (const char* before = std::getenv("ZENTRO_BENCH_BEFORE"); before && fs::exists(before))
    tools.push_back({"before", before});
  // The reference: the current tool on each photo alone.
  const Report alone = runTool(ZENTRO_BIN, files, sizes);
  if (!alone.ok) {
    std::printf("mosaic: the tool failed on the photos\n");
    return;
  }
  int total = 0;
  for (const auto& f : alone.faces) total += static_cast<int>(f.size());
  std::printf("mosaic: reference: %d faces in %zu photos alone (the current tool)\n", total, files.size());
  const fs::path dir = fs::path(ZENTRO_BUILD_DIR) / "bench-scratch" / "mosaic";
  fs::create_directories(dir);
  constexpr double kMinSide = 20;
  for (const auto& [grid, side] : {std::pair{3, 1500}, std::pair{4, 2000}}) {
    for (int enlarge : {1, 2, 3}) {
      const Mosaic mosaic = makeMosaic(dir, photos, alone.faces, grid, side, enlarge);
      for (const auto& [name, binary] : tools) {
        const Report run = runTool(binary, {mosaic.path}, {mosaic.size});
        if (!run.ok) {
          std::printf("mosaic: %dx%d %5d px %-6s the tool failed\n", grid, grid, mosaic.size.width, name);
          continue;
        }
        // Faces of 20 px before the enlargement: an enlarged face holds no
        // more pixels of its own than it had; and, beside it, of 20 px as shown.
        const Score s = score(mosaic.reference, run.faces[0], kMinSide * enlarge);
        const Score shown = score(mosaic.reference, run.faces[0], kMinSide);
        std::printf(
            "mosaic: %dx%d %5d px %-6s recall %2d/%2d faces >= %.0f px before enlarging (%.3f), %2d/%2d >= %.0f px "
            "shown | %2d detections, %d matching no reference face | %.2f s\n",
            grid, grid, mosaic.size.width, name, s.found, s.reference, kMinSide,
            s.reference ? static_cast<double>(s.found) / s.reference : 1.0, shown.found, shown.reference, kMinSide,
            s.detections, s.unmatched, run.seconds);
        for (const Box& m : shown.missed) {
          std::printf("mosaic:   missed %.0fx%.0f px at %.0f,%.0f\n", m.right - m.left, m.bottom - m.top, m.left,
                      m.top);
        }
      }
    }
  }
}

}  // namespace zentro::bench
