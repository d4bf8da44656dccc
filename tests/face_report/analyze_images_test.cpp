// Face report over many images at once, with a scripted fake of the vision
// service: records in argument order whatever the worker count, one service
// per worker used on its thread alone, and the worker count from the budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "face_report/face_report.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

// A w x 1 24-bit BMP.
void writeBmp(const std::string& path, int w) {
  const size_t rowBytes = (static_cast<size_t>(w) * 3 + 3) & ~static_cast<size_t>(3);
  test::writeBytes(path, test::bmpFile(w, 1, 24, 0, {}, test::Bytes(rowBytes, 90)));
}

// One face whose left edge tells the image width (width / 1000); records the
// threads it was called on.
struct WidthVision : VisionService {
  std::set<std::thread::id> threads;
  std::atomic<int>* calls = nullptr;
  bool performRequests(const Image& image, ImageRequests& requests) override {
    threads.insert(std::this_thread::get_id());
    ++*calls;
    // Some images take longer, so workers finish out of order.
    if (image.width % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    FaceObservation face;
    face.boundingBox = {image.width / 1000.0, 0.5, 0.1, 0.1};
    face.confidence = 0.9f;
    requests.faceRectangles->results = std::vector<FaceObservation>{face};
    return true;
  }
};

TEST(AnalyzeImages, RecordsFollowTheArgumentsWhateverTheWorkers) {
  const std::string dir = test::makeScratchDir("analyze_images");
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    const std::string path = dir + "/" + std::to_string(i) + ".bmp";
    writeBmp(path, 1 + i);
    files.push_back(path);
  }
  files.push_back(dir + "/missing.jpg");  // unreadable: an empty record in its place
  files.push_back(files[5]);              // repeated paths give repeated records

  for (int workers : {1, 2, 5, 8}) {
    SCOPED_TRACE(workers);
    std::mutex made;
    std::vector<WidthVision*> services;
    std::atomic<int> calls{0};
    const std::vector<ImageRecord> records = analyzeImages(files, false, workers, [&] {
      auto vision = std::make_unique<WidthVision>();
      vision->calls = &calls;
      std::lock_guard lock(made);
      services.push_back(vision.get());
      return vision;
    });
    ASSERT_EQ(records.size(), files.size());
    for (size_t i = 0; i < 40; ++i) {
      EXPECT_EQ(records[i].file, std::to_string(i) + ".bmp");
      ASSERT_EQ(records[i].faces.size(), 1u) << i;
      EXPECT_DOUBLE_EQ(records[i].faces[0].left, (1 + i) / 1000.0) << i;
    }
    EXPECT_EQ(records[40].file, "missing.jpg");
    EXPECT_TRUE(records[40].faces.empty());
    EXPECT_EQ(records[41].file, "5.bmp");
    EXPECT_EQ(records[41].faces, records[5].faces);
    EXPECT_EQ(calls.load(), 41);
    // At most one service per worker, each used on one thread; one worker
    // means the calling thread alone.
    EXPECT_GE(services.size(), 1u);
    EXPECT_LE(services.size(), static_cast<size_t>(workers));
  }
}

TEST(AnalyzeImages, EachServiceStaysOnItsThread) {
  const std::string dir = test::makeScratchDir("analyze_images_threads");
  std::vector<std::string> files;
  for (int i = 0; i < 24; ++i) {
    files.push_back(dir + "/" + std::to_string(i) + ".bmp");
    writeBmp(files.back(), 3 + i);
  }
  std::mutex seen;
  std::vector<std::set<std::thread::id>> threadsPerService;
  std::atomic<int> calls{0};
  struct Reporting : WidthVision {
    std::mutex* seen = nullptr;
    std::vector<std::set<std::thread::id>>* out = nullptr;
    ~Reporting() override {
      std::lock_guard lock(*seen);
      out->push_back(threads);
    }
  };
  analyzeImages(files, false, 4, [&] {
    auto vision = std::make_unique<Reporting>();
    vision->calls = &calls;
    vision->seen = &seen;
    vision->out = &threadsPerService;
    return vision;
  });
  EXPECT_EQ(calls.load(), 24);
  ASSERT_GE(threadsPerService.size(), 1u);
  ASSERT_LE(threadsPerService.size(), 4u);
  std::set<std::thread::id> all;
  for (const auto& threads : threadsPerService) {
    EXPECT_EQ(threads.size(), 1u);
    all.insert(threads.begin(), threads.end());
  }
  EXPECT_EQ(all.size(), threadsPerService.size());  // no thread shared two services

  threadsPerService.clear();
  analyzeImages(files, false, 1, [&] {
    auto vision = std::make_unique<Reporting>();
    vision->calls = &calls;
    vision->seen = &seen;
    vision->out = &threadsPerService;
    return vision;
  });
  ASSERT_EQ(threadsPerService.size(), 1u);
  EXPECT_EQ(threadsPerService[0], std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(AnalyzeImages, WorkersFromTheBudget) {
  struct Case {
    int budget;
    size_t images;
    bool lips;
    int workers;
  };
  const Case cases[] = {{1, 100, false, 1},
                        {2, 100, false, 2},
                        {4, 3, false, 3},
                        {6, 100, false, 6},
                        {16, 100, false, kMaxPhotoWorkers},
                        {16, 0, false, 1},
                        {0, 5, false, 1},
                        {3, 1, false, 1},
                        {4, 100, true, 4},
                        {6, 100, true, kMaxLipsPhotoWorkers},
                        {16, 100, true, kMaxLipsPhotoWorkers},
                        {16, 2, true, 2},
                        {0, 5, true, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(photoWorkersFor(c.budget, c.images, c.lips), c.workers) << c.budget << " " << c.images << " " << c.lips;
}

// Takes that fit go at once; a take that does not fit waits, and so do the
// takes asked after it even when they would fit (a large claim is not passed
// over); a claim over the whole budget takes all of it once nothing is held.
TEST(AnalyzeImages, ByteBudgetTakesInTurnAndAloneWhenLarge) {
  ByteBudget budget;
  budget.total = 100;
  EXPECT_EQ(takeFromBudget(budget, 60), 60);
  EXPECT_EQ(takeFromBudget(budget, 30), 30);
  EXPECT_EQ(takeFromBudget(budget, -5), 0);
  std::atomic<int> order{0}, twentyAt{0}, fiveAt{0}, wholeAt{0};
  std::thread twenty([&] {
    EXPECT_EQ(takeFromBudget(budget, 20), 20);
    twentyAt = ++order;
  });
  auto asked = [&] {
    std::lock_guard hold(budget.lock);
    return budget.nextTicket;
  };
  while (asked() < 4) std::this_thread::yield();  // twenty is waiting
  std::thread five([&] {
    EXPECT_EQ(takeFromBudget(budget, 5), 5);  // fits beside 90, but twenty asked first
    fiveAt = ++order;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(order.load(), 0);
  giveBackToBudget(budget, 10);  // room for twenty alone: five still waits behind it
  twenty.join();
  EXPECT_EQ(twentyAt.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fiveAt.load(), 0);
  giveBackToBudget(budget, 20);
  five.join();
  EXPECT_EQ(fiveAt.load(), 2);
  EXPECT_EQ(budget.held, 85);
  std::thread whole([&] {
    EXPECT_EQ(takeFromBudget(budget, 1000), 100);  // more than the budget: all of it
    wholeAt = ++order;
  });
  giveBackToBudget(budget, 60);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(wholeAt.load(), 0);  // 25 still held
  giveBackToBudget(budget, 25);
  whole.join();
  EXPECT_EQ(wholeAt.load(), 3);
  EXPECT_EQ(budget.held, 100);
}

// Eight workers under a budget of two and a half pictures: never more than
// two analysed at once, the picture over the whole budget alone, and the
// records those of one worker with no bound; with no bound the same workers
// do overlap more, so the fixture can show a broken budget.
TEST(AnalyzeImages, DecodedPicturesInFlightStayWithinTheBudget) {
  const std::string dir = test::makeScratchDir("analyze_images_budget");
  auto bmp = [&](const std::string& name, int w, int h) {
    const size_t rowBytes = (static_cast<size_t>(w) * 3 + 3) & ~static_cast<size_t>(3);
    test::writeBytes(dir + "/" + name,
                     test::bmpFile(w, h, 24, 0, {}, test::Bytes(rowBytes * static_cast<size_t>(h), 90)));
    return dir + "/" + name;
  };
  std::vector<std::string> files;
  for (int i = 0; i < 24; ++i) files.push_back(bmp(std::to_string(i) + ".bmp", 200 + i, 100));
  files.insert(files.begin() + 9, bmp("big.bmp", 1000, 500));
  auto bytesOf = [](const std::string& path) {
    int64_t bytes = 0;
    decodeImageFileScaled(
        path, [](int, int) { return 0; }, [&](const DecodeClaim& c) { bytes = photoBytesFor(c); });
    return bytes;
  };
  const int64_t small = bytesOf(files[23 + 1]), big = bytesOf(dir + "/big.bmp");
  ASSERT_GT(small, 200 * 100 * 3);

  struct Counting : WidthVision {
    std::atomic<int>* inFlight = nullptr;
    std::atomic<int>* most = nullptr;
    std::atomic<int>* besideBig = nullptr;
    bool performRequests(const Image& image, ImageRequests& requests) override {
      const int now = ++*inFlight;
      for (int seen = *most; now > seen && !most->compare_exchange_weak(seen, now);) {
      }
      if (image.width == 1000) *besideBig = now - 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      const bool ok = WidthVision::performRequests(image, requests);
      --*inFlight;
      return ok;
    }
  };
  struct Run {
    std::vector<ImageRecord> records;
    int most = 0, besideBig = -1;
  };
  auto run = [&](int workers, int64_t decodeBudget) {
    std::atomic<int> calls{0}, inFlight{0}, most{0}, besideBig{-1};
    Run out;
    out.records = analyzeImages(
        files, false, workers,
        [&] {
          auto vision = std::make_unique<Counting>();
          vision->calls = &calls;
          vision->inFlight = &inFlight;
          vision->most = &most;
          vision->besideBig = &besideBig;
          return vision;
        },
        decodeBudget);
    out.most = most;
    out.besideBig = besideBig;
    return out;
  };
  const int64_t twoAndAHalf = small * 5 / 2;
  ASSERT_GT(big, twoAndAHalf);
  const Run serial = run(1, int64_t{1} << 40);
  const Run bounded = run(8, twoAndAHalf);
  const Run unbounded = run(8, int64_t{1} << 40);
  EXPECT_EQ(serial.most, 1);
  EXPECT_LE(bounded.most, 2);
  EXPECT_EQ(bounded.besideBig, 0);
  EXPECT_GE(unbounded.most, 3);
  ASSERT_EQ(bounded.records.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(bounded.records[i].file, serial.records[i].file);
    EXPECT_EQ(bounded.records[i].faces, serial.records[i].faces) << i;
  }
  EXPECT_DOUBLE_EQ(serial.records[9].faces.at(0).left, 1.0);  // big.bmp in its place
}

// The real services: three workers, each with its face models, taking turns
// with the two copies of the body detector, give the records of one service
// on the calling thread.
TEST(AnalyzeImagesMedia, WorkersSharingTheBodyDetectorGiveTheSerialRecords) {
  ZENTRO_REQUIRE_MEDIA(test::mediaDir() + "/photos/three_people.jpg");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(test::mediaDir() + "/photos")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  const std::vector<ImageRecord> serial = analyzeImages(files, true, 1, makeVisionService);
  const std::vector<ImageRecord> parallel = analyzeImages(files, true, 3, makeOwnVisionService);
  ASSERT_EQ(parallel.size(), serial.size());
  size_t heads = 0;
  for (size_t i = 0; i < serial.size(); ++i) {
    EXPECT_EQ(parallel[i].file, serial[i].file);
    EXPECT_EQ(parallel[i].faces, serial[i].faces) << serial[i].file;
    for (const FaceEntry& face : serial[i].faces) heads += face.lips == kEstimatedHead;
  }
  EXPECT_GT(heads, 0u);  // the body detector found people whose faces are not listed
}

}  // namespace
}  // namespace zentro
