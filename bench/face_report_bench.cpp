// Face report over many copies of one 12-megapixel photo: the peak memory
// must not grow with the number of images.
#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "bench/bench.h"

namespace fs = std::filesystem;

namespace zentro::bench {

namespace {

// Enlarges the shared photo to 4000x3000 and writes it into dir. An empty string tells the caller
// that the photo is absent or could not be decoded.
std::string makeLargeJpeg(const fs::path& dir) {
  fs::path source = mediaDir() / "photos" / "two_people.jpg";
  if (!fs::exists(source)) return {};  // OpenCV would print a warning of its own
  cv::Mat photo = cv::imread(source.string(), cv::IMREAD_COLOR);
  if (photo.empty()) return {};
  cv::Mat large;
  cv::resize(photo, large, cv::Size(4000, 3000), 0, 0, cv::INTER_CUBIC);
  fs::path out = dir / "large.jpg";
  cv::imwrite(out.string(), large, {cv::IMWRITE_JPEG_QUALITY, 92});
  return out.string();
}

// Fills the folder with symbolic links to one JPEG, so 200 images take the disk space of one. It
// is emptied first, because create_symlink fails on a name left by an earlier run.
void makeCopies(const fs::path& folder, const std::string& photo, int count) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%04d.jpg", i);
    fs::create_symlink(photo, folder / name);
  }
}

}  // namespace

void runFaceReportBench() {
  fs::path dir = fs::path(ZENTRO_BUILD_DIR) / "bench-scratch" / "face_report";
  fs::create_directories(dir);
  std::string photo = makeLargeJpeg(dir);
  if (photo.empty()) {
    nothingMeasured("face_report: the test photos (tests/media) are missing, nothing measured");
    return;
  }
  // Peaks in KiB, in the order of counts. Decoded to 8-bit RGB, one photo takes 4000 * 3000 * 3 =
  // 36 MB, so keeping them all would need about 720 MB for 20 and 7.2 GB for 200.
  long peaks[2] = {0, 0};
  const int counts[2] = {20, 200};
  for (int k = 0; k < 2; ++k) {
    fs::path folder = dir / ("copies" + std::to_string(counts[k]));
    makeCopies(folder, photo, counts[k]);
    std::string folderText = folder.string();
    const char* args[] = {ZENTRO_BIN, folderText.c_str(), nullptr};
    ToolFigures f = measureTool(args);
    peaks[k] = f.peakKib;
    std::printf("face_report: %3d copies of a 4000x3000 JPEG: peak %.1f MiB, %.2f s (%.1f ms/image), status %d\n",
                counts[k], f.peakKib / 1024.0, f.seconds, 1000 * f.seconds / counts[k], f.status);
  }
  // Near 1 when the peak does not depend on the count, near 10 if it grew in step with it.
  std::printf("face_report: peak ratio 200/20 copies = %.3f\n",
              static_cast<double>(peaks[1]) / static_cast<double>(peaks[0]));
}

}  // namespace zentro::bench
