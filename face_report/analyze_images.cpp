// Face report over many images, several at once: each worker thread takes the
// next path, decodes and analyses it with its own vision service, and files
// the record under the path's index, so the report is the serial one. The
// decoded pictures in flight are bounded by a byte budget shared by the
// workers, taken from the picture's header before its decode.
#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "face_report/face_report.h"

namespace zentro {

int64_t photoBytesFor(const DecodeClaim& claim) {
  int64_t w = std::max(claim.width, 0), h = std::max(claim.height, 0);
  int64_t analysis = w * h * 3;
  while (w >= 4 && h >= 4) {  // the halvings the search makes, down to the smallest it keeps
    w = (w + 1) / 2;
    h = (h + 1) / 2;
    analysis += w * h * 3;
  }
  return std::max(claim.peakBytes, analysis);
}

int64_t takeFromBudget(ByteBudget& budget, int64_t bytes) {
  std::unique_lock hold(budget.lock);
  const int64_t taken = std::clamp<int64_t>(bytes, 0, budget.total);
  const uint64_t ticket = budget.nextTicket++;
  budget.changed.wait(hold, [&] { return budget.serving == ticket && budget.held + taken <= budget.total; });
  budget.held += taken;
  ++budget.serving;
  hold.unlock();
  budget.changed.notify_all();  // the next ticket may fit as well
  return taken;
}

void giveBackToBudget(ByteBudget& budget, int64_t taken) {
  {
    std::lock_guard hold(budget.lock);
    budget.held -= taken;
  }
  budget.changed.notify_all();
}

int photoWorkersFor(int budget, size_t images, bool lips) {
  const size_t most = static_cast<size_t>(lips ? kMaxLipsPhotoWorkers : kMaxPhotoWorkers);
  return static_cast<int>(std::max<size_t>(1, std::min({static_cast<size_t>(std::max(budget, 1)), images, most})));
}

std::vector<ImageRecord> analyzeImages(const std::vector<std::string>& files, bool lips, int workers,
                                       const std::function<std::unique_ptr<VisionService>()>& makeVision,
                                       int64_t decodeBudget) {
  std::vector<ImageRecord> records(files.size());
  std::atomic<size_t> next{0};
  ByteBudget budget;
  budget.total = decodeBudget;
  auto work = [&] {
    std::unique_ptr<VisionService> vision;  // made on the first image this worker takes
    for (size_t i = next++; i < files.size(); i = next++) {
      if (!vision) vision = makeVision();
      int64_t held = 0;
      std::vector<FaceEntry> faces = analyzeImage(files[i], lips, *vision, [&](const DecodeClaim& claim) {
        held = takeFromBudget(budget, photoBytesFor(claim));
      });
      giveBackToBudget(budget, held);
      records[i] = makeImageRecord(files[i], std::move(faces));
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
