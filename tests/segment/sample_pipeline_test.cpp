// The pipelined segment run against the serial one: with scripted services
// whose results depend on the frame and on the order of calls, every thread
// budget gives the same sheets, lines and meta.json as budget 1, also when a
// sheet cannot be written part way (and a read that stalls then is stopped);
// then the built tool on real clips.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "segment/sample_pipeline.h"
#include "segment/segment_run.h"
#include "tests/support/video_fixtures.h"
#include "tests/support/png_read.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

namespace fs = std::filesystem;

// Frame i is 16 x 12 pixels of value (7 * i + 3) mod 256, at i / 30 s.
class NumberedReader : public VideoReader {
 public:
  explicit NumberedReader(int frames) : frames_(frames) { info_ = {16, 12, {}, frames / 30.0}; }
  const VideoTrackInfo& track() const override { return info_; }
  bool nextFrame(double& time) override {
    if (next_ >= frames_) return false;
    current_ = next_++;
    time = current_ / 30.0;
    return true;
  }
  bool framePixels(FrameImage& out) override {
    if (current_ % 11 == 5) return false;  // now and then a frame without pixels
    out.width = 16;
    out.height = 12;
    out.bgra.assign(16 * 12 * 4, static_cast<uint8_t>((7 * current_ + 3) % 256));
    return true;
  }

 private:
  VideoTrackInfo info_;
  int frames_;
  int next_ = 0, current_ = 0;
};

// A mask that depends on this frame and on the one before it: any change of
// order shows in the masks. The request runs in two steps: the first keeps
// the frame's value, the second chains it with the value before, so a first
// step handed to another frame's second shows too.
struct ChainedSegmenter : PersonSegmenter {
  int previous = 0;
  bool performRequest(const FrameImage& upright, PersonSegmentationRequest& request) override {
    PreparedFrame prepared;
    prepareFrame(upright, prepared);
    return finishFrame(prepared, request);
  }
  void prepareFrame(const FrameImage& upright, PreparedFrame& prepared) override {
    prepared.upright = &upright;
    prepared.values.assign(1, upright.bgra.empty() ? 0.0f : static_cast<float>(upright.bgra[0]));
    prepared.ok = true;
  }
  bool finishFrame(PreparedFrame& prepared, PersonSegmentationRequest& request) override {
    const int value = static_cast<int>(prepared.values.at(0));
    const int seen = prepared.upright->bgra.empty() ? 0 : prepared.upright->bgra[0];
    GrayMask m;
    m.width = 8;
    m.height = 6;
    for (int i = 0; i < 48; ++i)
      m.pixels.push_back(static_cast<uint8_t>(((value + previous + (seen == value ? 0 : 101)) * (i + 1)) % 200 + 56));
    previous = value;
    request.results.emplace();
    request.results->push_back(std::move(m));
    return true;
  }
};

// What the face services of one run saw.
struct FaceCalls {
  std::atomic<int> workerSearches{0};
  std::atomic<int> searchesOffCaller{0};  // by the calling thread's service, on another thread
  std::atomic<bool> usedAtOnce{false};    // a service in two calls at the same time
};

// Two faces (one under 0.55 of the other's area) on frames whose value is
// even, placed by the value, so head tracks come and go; the detection fails
// on values of 1 mod 5, so the search of the sample after it is made in
// order. Every call takes a time that depends on its thread and on its
// calls, so the searches end out of order and calls of two threads would
// overlap. Every service notes being in two calls at once.
struct ValueFaces : VisionService {
  ValueFaces(FaceCalls& calls, bool worker) : calls_(calls), worker_(worker) {}
  bool performRequests(const Image& image, ImageRequests& requests) override {
    if (!requests.faceRectangles) return true;
    if (inUse_++ > 0) calls_.usedAtOnce = true;
    struct Leave {
      std::atomic<int>& inUse;
      ~Leave() { --inUse; }
    } leave{inUse_};
    if (worker_) ++calls_.workerSearches;
    if (!worker_ && std::this_thread::get_id() != madeOn_) ++calls_.searchesOffCaller;
    const size_t salt = std::hash<std::thread::id>{}(std::this_thread::get_id()) + static_cast<size_t>(++made_) * 7;
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (salt % 5)));
    const int value = image.rgb.empty() ? 0 : image.rgb[0];
    if (value % 5 == 1) return false;
    std::vector<FaceObservation> faces;
    if (value % 2 == 0) {
      const double x = (value % 50) / 100.0;
      faces.push_back({{x, 0.2, 0.4, 0.5}, 0.9f, {}, {}, {}});
      faces.push_back({{0.7 - x / 2, 0.6, 0.1, 0.1}, 0.8f, {}, {}, {}});
    }
    requests.faceRectangles->results = std::move(faces);
    return true;
  }

 private:
  FaceCalls& calls_;
  bool worker_;
  std::thread::id madeOn_ = std::this_thread::get_id();
  std::atomic<int> inUse_{0};
  std::atomic<int> made_{0};
};

struct Outcome {
  int status = -1;
  std::vector<std::string> errorLines;
  std::string out;
  std::map<std::string, std::string> files;  // name -> bytes
};

Outcome runWithBudget(int budget, int frames, const std::string& folder, FaceCalls* seen = nullptr,
                      std::function<std::unique_ptr<VideoReader>()> openVideo = nullptr) {
  Outcome o;
  FaceCalls ownCalls;
  FaceCalls& calls = seen ? *seen : ownCalls;
  SegmentServices s;
  s.threadBudget = budget;
  if (openVideo) {
    s.openVideo = [&](const std::string&) { return openVideo(); };
  } else {
    s.openVideo = [&](const std::string&) { return std::make_unique<NumberedReader>(frames); };
  }
  s.makeSegmenter = [] { return std::make_unique<ChainedSegmenter>(); };
  s.makeVision = [&] { return std::make_unique<ValueFaces>(calls, false); };
  s.makeWorkerVision = [&] { return std::make_unique<ValueFaces>(calls, true); };
  s.writeErrorLine = [&](std::string_view line) { o.errorLines.emplace_back(line); };
  s.writeStdout = [&](std::string_view bytes) {
    o.out.append(bytes);
    return true;
  };
  RenderContext faceCtx;
  std::vector<HeadTrack> otherHeads;
  o.status = runSegmentWith({"clip.mp4", folder, "15"}, s, faceCtx, otherHeads);
  if (fs::is_directory(folder)) {
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
      o.files[e.path().filename().string()] = test::readFileBytes(e.path().string());
    }
  }
  return o;
}

TEST(SamplePlan, BudgetsSpreadOverTheThreads) {
  struct Case {
    int budget;
    bool decodeThread, segmentThread;
    int decoderThreads;
    int faceWorkers;
  };
  const Case cases[] = {{1, false, false, 1, 0}, {2, true, false, 1, 0}, {3, true, true, 1, 1},
                        {4, true, true, 1, 1},   {8, true, true, 2, 1},  {16, true, true, 10, 1}};
  for (const Case& c : cases) {
    SamplePlan plan = samplePlanFor(c.budget);
    EXPECT_EQ(plan.decodeThread, c.decodeThread) << c.budget;
    EXPECT_EQ(plan.segmentThread, c.segmentThread) << c.budget;
    EXPECT_EQ(plan.decoderThreads, c.decoderThreads) << c.budget;
    EXPECT_EQ(plan.faceWorkers, c.faceWorkers) << c.budget;
  }
}

TEST(SamplePipeline, EveryBudgetGivesTheSerialRunsOutput) {
  // 200 frames at 30 fps give 100 slots: a full sheet of 8 x 10 cells and a partial one.
  const Outcome serial = runWithBudget(1, 200, test::makeScratchDir("pipeline-serial"));
  ASSERT_EQ(serial.status, 0);
  ASSERT_EQ(serial.files.size(), 3u);  // m000.png, m001.png, meta.json
  for (int budget : {2, 3, 4, 8}) {
    SCOPED_TRACE(budget);
    FaceCalls calls;
    const Outcome piped =
        runWithBudget(budget, 200, test::makeScratchDir("pipeline-" + std::to_string(budget)), &calls);
    EXPECT_EQ(calls.workerSearches > 0, budget >= 3) << "searches made ahead on the face workers";
    EXPECT_EQ(calls.searchesOffCaller > 0, budget == 2) << "searches made on the decode thread";
    EXPECT_FALSE(calls.usedAtOnce) << "a face service was in two calls at once";
    EXPECT_EQ(piped.status, serial.status);
    EXPECT_EQ(piped.errorLines, serial.errorLines);
    EXPECT_EQ(piped.out, serial.out);
    EXPECT_TRUE(piped.files == serial.files) << "sheets differ from the serial run's";
  }
}

TEST(SamplePipeline, AFailedSheetStopsEveryBudgetAlike) {
  // The folder is a file: the first full sheet cannot be written.
  const std::string dir = test::makeScratchDir("pipeline-fail");
  const std::string folder = dir + "/not-a-folder";
  std::ofstream(folder) << "x";
  const Outcome serial = runWithBudget(1, 2000, folder);
  ASSERT_EQ(serial.status, kSegmentOutputFailed);
  ASSERT_FALSE(serial.errorLines.empty());
  for (int budget : {2, 3, 8}) {
    SCOPED_TRACE(budget);
    const Outcome piped = runWithBudget(budget, 2000, folder);
    EXPECT_EQ(piped.status, serial.status);
    EXPECT_EQ(piped.errorLines, serial.errorLines);
    EXPECT_TRUE(piped.out.empty());
  }
}

// Frames of NumberedReader; from frame blockAt on, nextFrame waits until
// stopReading is called (at most 20 s, then it notes the wait ran out).
class StallingReader : public NumberedReader {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable woken;
    bool stopped = false, stalled = false, timedOut = false;
  };
  StallingReader(int blockAt, State& state) : NumberedReader(100000), blockAt_(blockAt), state_(state) {}
  bool nextFrame(double& time) override {
    if (++pulled_ > blockAt_) {
      std::unique_lock<std::mutex> lock(state_.mutex);
      state_.stalled = true;
      if (!state_.woken.wait_for(lock, std::chrono::seconds(20), [&] { return state_.stopped; })) {
        state_.timedOut = true;
      }
      return false;
    }
    return NumberedReader::nextFrame(time);
  }
  void stopReading() override {
    {
      std::lock_guard<std::mutex> lock(state_.mutex);
      state_.stopped = true;
    }
    state_.woken.notify_all();
  }

 private:
  int blockAt_;
  int pulled_ = 0;
  State& state_;
};

TEST(SamplePipeline, AFailedSheetStopsAStalledRead) {
  // The first sheet (80 cells) fails to be written; the input stalls a few
  // samples after it, where the decode thread, running ahead, waits in a
  // read. The run ends by stopping that read, not when the input comes back.
  const std::string dir = test::makeScratchDir("pipeline-stall");
  const std::string folder = dir + "/not-a-folder";
  std::ofstream(folder) << "x";
  for (int budget : {2, 3, 8}) {
    SCOPED_TRACE(budget);
    StallingReader::State state;
    const Outcome o =
        runWithBudget(budget, 0, folder, nullptr, [&] { return std::make_unique<StallingReader>(2 * 81, state); });
    EXPECT_EQ(o.status, kSegmentOutputFailed);
    EXPECT_TRUE(state.stalled) << "the decode thread never reached the stall";
    EXPECT_FALSE(state.timedOut) << "the run waited for the stalled read";
  }
}

// The built tool: sheets and meta.json of the default (pipelined) run and of
// budgets 2, 3, 4 and 8 (the face searches on workers with models of their
// own from 3) are byte for byte those of ZENTRO_THREADS=1.
TEST(SamplePipelineMedia, PipelinedToolEqualsTheSerialRun) {
  std::vector<std::string> clips;
  for (const char* name : {"pose_1.mp4", "pose_squats.mp4", "squats_phone_portrait_displaymatrix-90.mp4"}) {
    const std::string path = test::mediaDir() + "/video/" + name;
    ZENTRO_REQUIRE_MEDIA(path);
    clips.push_back(path);
  }
  const std::string photo = test::mediaDir() + "/photos/three_people.jpg";
  ZENTRO_REQUIRE_MEDIA(photo);
  const std::string panned =
      test::makeVideo("three_people_pan.mp4",
                      "-loop 1 -framerate 30 -i " + photo +
                          " -vf scale=1280:-2,crop=960:720:x='t*60':y='t*20' -t 3 -c:v libx264 -pix_fmt yuv420p");
  ASSERT_FALSE(panned.empty()) << "ffmpeg could not make the clip";
  clips.push_back(panned);
  auto filesOf = [](const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
      files[e.path().filename().string()] = test::readFileBytes(e.path().string());
    }
    return files;
  };
  for (const std::string& clip : clips) {
    SCOPED_TRACE(clip);
    const std::string serialOut = test::makeScratchDir("pipeline-tool-serial");
    test::ToolRun serial = test::runTool({"--segment", clip, serialOut}, "", {"ZENTRO_THREADS=1"});
    ASSERT_EQ(serial.status, 0) << serial.err;
    const std::map<std::string, std::string> expected = filesOf(serialOut);
    for (const char* setting : {"ZENTRO_THREADS=2", "ZENTRO_THREADS=3", "ZENTRO_THREADS=4", "ZENTRO_THREADS=8", ""}) {
      SCOPED_TRACE(setting);
      const std::string out = test::makeScratchDir("pipeline-tool");
      std::vector<std::string> env;
      if (*setting) env.push_back(setting);
      test::ToolRun run = test::runTool({"--segment", clip, out}, "", env);
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, serial.out);
      EXPECT_EQ(run.err, serial.err);
      EXPECT_TRUE(filesOf(out) == expected) << "sheets differ from the serial run's";
    }
  }
}

}  // namespace
}  // namespace zentro
