// Face report over many images, several at once: each worker thread takes the
// next path, decodes and analyses it with its own vision service, and files
// the record under the path's index, so the report is the serial one.
#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "face_report/face_report.h"

namespace zentro {

int photoWorkersFor(int budget, size_t images, bool lips) {
  const size_t most = size_t(lips ? kMaxLipsPhotoWorkers : kMaxPhotoWorkers);
  return int(std::max<size_t>(1, std::min({size_t(std::max(budget, 1)), images, most})));
}

std::vector<ImageRecord> analyzeImages(const std::vector<std::string>& files, bool lips, int workers,
                                       const std::function<std::unique_ptr<VisionService>()>& makeVision) {
  std::vector<ImageRecord> records(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::unique_ptr<VisionService> vision;  // made on the first image this worker takes
    for (size_t i = next++; i < files.size(); i = next++) {
      if (!vision) vision = makeVision();
      records[i] = makeImageRecord(files[i], analyzeImage(files[i], lips, *vision));
    }
  };
  std::vector<std::thread> threads;
  for (int w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads: the ones running (and this one) share the rest
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  return records;
}

}  // namespace zentro
