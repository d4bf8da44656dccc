// Face services: each model's whole step (input sampling, inference,
// decoding) against its bare inference on one thread, the search of whole
// photos, and face report throughput of the built tool on the shared photos
// with one and two model threads (ZENTRO_THREADS).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/vision/face_finder.h"
#include "platform/image/image.h"
#include "platform/os/posix_handles.h"

namespace fs = std::filesystem;

namespace zentro::bench {

namespace {

constexpr int kRuns = 60;

template <typename F>
double medianMs(F&& run, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  return ms[ms.size() / 2];
}

// Medians of a whole step and of its bare inference, run in turns so that
// both see the same load of a shared machine.
template <typename Step, typename Bare>
void compareStep(const char* what, Step&& step, Bare&& bare, int bareRuns = 1) {
  std::vector<double> stepMs, bareMs;
  step();
  bare();
  for (int i = 0; i < kRuns; ++i) {
    stepMs.push_back(medianMs(step, 1));
    double sum = 0;
    for (int k = 0; k < bareRuns; ++k) sum += medianMs(bare, 1);
    bareMs.push_back(sum);
  }
  std::nth_element(stepMs.begin(), stepMs.begin() + kRuns / 2, stepMs.end());
  std::nth_element(bareMs.begin(), bareMs.begin() + kRuns / 2, bareMs.end());
  const double s = stepMs[kRuns / 2], b = bareMs[kRuns / 2];
  std::printf("face: %-34s step %6.2f ms, bare run%s %6.2f ms, ratio %.2f\n", what, s, bareRuns > 1 ? "s" : " ", b,
              s / b);
}

// Runs the tool on the folder with the given model threads: best wall time of
// three runs and the images it reported on.
void measureThroughput(const std::string& folder, int threads) {
  const std::string value = std::to_string(threads);
  setenv("ZENTRO_THREADS", value.c_str(), 1);
  const char* args[] = {ZENTRO_BIN, folder.c_str(), nullptr};
  measureTool(args);  // warm the file cache
  double best = 1e30;
  ToolFigures figures;
  for (int i = 0; i < 3; ++i) {
    figures = measureTool(args);
    best = std::min(best, figures.seconds);
  }
  // Images the tool reported on: one record each.
  int images = 0;
  const std::string command = std::string(ZENTRO_BIN) + " '" + folder + "'";
  if (const PipeStreamPtr pipe{popen(command.c_str(), "r")}) {
    std::string out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
    for (size_t at = out.find("\"file\":"); at != std::string::npos; at = out.find("\"file\":", at + 1)) ++images;
  }
  unsetenv("ZENTRO_THREADS");
  std::printf("face: report of %d photos, %d thread%s: %.3f s, %.1f images/s, peak %.0f MiB, status %d\n", images,
              threads, threads == 1 ? "" : "s", best, images / best, figures.peakKib / 1024.0, figures.status);
}

}  // namespace

void runFaceBench() {
  const fs::path photos = mediaDir() / "photos";
  const std::optional<Image> photo = decodeImageFile((photos / "two_people.jpg").string());
  if (!photo) {
    nothingMeasured("face: the test photos (tests/media) are missing, nothing measured");
    return;
  }
  FaceModelsResult loaded = loadFaceModels(1);
  if (!loaded.models) {
    nothingMeasured("face: models failed to load: %s, nothing measured", loaded.error.c_str());
    return;
  }
  FaceModels& models = *loaded.models;
  FaceImage image = makeFaceImage(*photo);
  std::vector<FaceDetection> found;
  const FaceWindow whole = letterboxWindow(photo->width, photo->height);

  // Detectors: the whole image letterboxed (1126x661 sampled down to the input).
  for (FaceDetector* detector : {&models.fullRange, &models.shortRange}) {
    compareStep(
        detector == &models.fullRange ? "full-range detector, whole image" : "short-range detector, whole image",
        [&] {
          found.clear();
          detectInWindow(*detector, image, whole, 0.5f, found);
        },
        [&] { runModel(*detector->model); });
  }

  // Mesh: one face's crop, plain and averaged with its mirror image.
  found.clear();
  detectInWindow(models.fullRange, image, whole, 0.5f, found);
  found = suppressFaceOverlaps(found, 0.3f);
  if (found.empty()) {
    nothingMeasured("face: no face found on two_people.jpg, no mesh figures");
    return;
  }
  const FaceCrop crop = faceCropFromDetection(found[0], 1.5);
  compareStep(
      "face mesh, one crop", [&] { runFaceMesh(*models.mesh, image, crop); }, [&] { runModel(*models.mesh); });
  compareStep(
      "face mesh, crop + mirror", [&] { runFaceMesh(*models.mesh, image, crop, models.meshMirror); },
      [&] { runModel(*models.mesh); }, 2);
  const std::optional<FaceMesh> mesh = runFaceMesh(*models.mesh, image, crop, models.meshMirror);
  if (mesh) {
    const double fit = medianMs([&] { estimateHeadAngles(models.canonical, mesh->points); }, 500);
    std::printf("face: head angles (weighted rigid fit)          %6.3f ms\n", fit);
  }

  // Whole searches, a fresh image each time (halved copies included).
  for (const char* name : {"two_people.jpg", "biden.jpg", "three_people.jpg", "test_obama_and_biden.jpg"}) {
    const std::optional<Image> picture = decodeImageFile((photos / name).string());
    if (!picture) continue;
    size_t faces = 0;
    for (bool withMesh : {false, true}) {
      const double ms = medianMs(
          [&] {
            FaceImage fresh = makeFaceImage(*picture);
            std::optional<std::vector<FoundFace>> result = findFaces(models, fresh, withMesh);
            faces = result ? result->size() : 0;
          },
          10);
      std::printf("face: search %-26s %4dx%-4d %s: %6.1f ms, %zu faces\n", name, picture->width, picture->height,
                  withMesh ? "with mesh " : "boxes only", ms, faces);
    }
  }

  for (int threads : {1, 2}) measureThroughput(photos.string(), threads);
}

}  // namespace zentro::bench
