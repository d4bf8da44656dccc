// The segment run: sampling, progress, meta.json and the exit statuses with a
// scripted video reader and scripted vision services; then the built tool end
// to end on generated clips and on real videos of people.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "segment/segment_geometry.h"
#include "segment/segment_run.h"
#include "tests/support/png_read.h"
#include "tests/support/video_fixtures.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kUsageLine = "dùng: zentro --segment <video> <thư mục> [fps]";
const std::string kUnreadableLine = "không đọc được video";

// ---- scripted services ----

struct ScriptedFrame {
  double time;
  bool hasPixels = true;
};

struct ScriptedVideo {
  VideoTrackInfo track{320, 240, {}, 1.0};
  std::vector<ScriptedFrame> frames;
};

struct RunRecord {
  int status = -1;
  std::vector<std::string> errorLines;
  std::string out;
  std::vector<size_t> pixelsFetched;  // frame indices whose pixels were asked for
  int segmenterCalls = 0;
  int openCalls = 0;
};

class ScriptedReader : public VideoReader {
 public:
  ScriptedReader(ScriptedVideo video, RunRecord& record) : video_(std::move(video)), record_(record) {}
  const VideoTrackInfo& track() const override { return video_.track; }
  bool nextFrame(double& time) override {
    if (next_ >= video_.frames.size()) return false;
    current_ = next_++;
    time = video_.frames[current_].time;
    return true;
  }
  bool framePixels(FrameImage& out) override {
    record_.pixelsFetched.push_back(current_);
    if (!video_.frames[current_].hasPixels) return false;
    out.width = 8;
    out.height = 6;
    out.bgra.assign(8 * 6 * 4, 128);
    return true;
  }

 private:
  ScriptedVideo video_;
  RunRecord& record_;
  size_t next_ = 0, current_ = 0;
};

// Every frame: a mask of 200 over the whole frame.
struct SolidSegmenter : PersonSegmenter {
  RunRecord& record;
  explicit SolidSegmenter(RunRecord& r) : record(r) {}
  bool performRequest(const FrameImage&, PersonSegmentationRequest& request) override {
    ++record.segmenterCalls;
    GrayMask m;
    m.width = 4;
    m.height = 4;
    m.pixels.assign(16, 200);
    request.results.emplace();
    request.results->push_back(std::move(m));
    return true;
  }
};

struct NoFaces : VisionService {
  bool performRequests(const Image&, ImageRequests& requests) override {
    if (requests.faceRectangles) requests.faceRectangles->results.emplace();
    return true;
  }
};

RunRecord runScripted(const std::vector<std::string>& args, const ScriptedVideo& video, bool opens = true) {
  RunRecord record;
  SegmentServices s;
  s.openVideo = [&](const std::string&) -> std::unique_ptr<VideoReader> {
    ++record.openCalls;
    if (!opens) return nullptr;
    return std::make_unique<ScriptedReader>(video, record);
  };
  s.makeSegmenter = [&] { return std::make_unique<SolidSegmenter>(record); };
  s.makeVision = [] { return std::make_unique<NoFaces>(); };
  s.writeErrorLine = [&](std::string_view line) { record.errorLines.emplace_back(line); };
  s.writeStdout = [&](std::string_view bytes) {
    record.out.append(bytes);
    return true;
  };
  RenderContext faceCtx;
  std::vector<HeadTrack> otherHeads;
  record.status = runSegmentWith(args, s, faceCtx, otherHeads);
  return record;
}

ScriptedVideo evenFrames(int count, int rate, double duration = 1.0) {
  ScriptedVideo v;
  v.track.duration = duration;
  for (int i = 0; i < count; ++i) v.frames.push_back({static_cast<double>(i) / rate});
  return v;
}

json parseMeta(const std::string& out) {
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  return json::parse(out, nullptr, false);
}

// ---- the driver with scripted services ----

TEST(SegmentRun, SamplingDecisionsProgressAndSlotCount) {
  struct Case {
    const char* what;
    std::string fps;
    ScriptedVideo video;
    std::vector<size_t> processed;
    int64_t n;
    std::vector<std::string> progress;
  };
  ScriptedVideo lateStart;
  lateStart.frames = {{1.0}};
  std::vector<size_t> everyOne{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Case cases[] = {
      {"30 fps at 15", "15", evenFrames(20, 30), {0, 1, 3, 6, 7, 9, 12, 13, 15, 17, 19}, 11, {}},
      {"10 fps at 15", "15", evenFrames(10, 10, 1.0), everyOne, 15, {"p 0.900"}},
      {"10 fps at 15, duration 0", "15", evenFrames(10, 10, 0.0), everyOne, 15, {}},
      {"10 fps at 15, duration unknown", "15", evenFrames(10, 10, kNaN), everyOne, 15, {}},
      // 16 slots at once step over 15: one line for the frame.
      {"first frame at 1 s", "15", lateStart, {0}, 16, {"p 1.000"}},
      // Three slots a frame never land on a multiple of 15; every multiple
      // passed still gives its line: 13 s, 193 slots, 12 lines.
      {"5 fps at 15, 13 s",
       "15",
       evenFrames(65, 5, 13.0),
       {},
       193,
       {"p 0.077", "p 0.154", "p 0.231", "p 0.308", "p 0.385", "p 0.462", "p 0.538", "p 0.615", "p 0.692", "p 0.769",
        "p 0.846", "p 0.923"}},
      {"30 fps at 30, 2 s", "30", evenFrames(60, 30, 2.0), {}, 60, {"p 0.233", "p 0.483", "p 0.733", "p 0.983"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder = test::makeScratchDir("segment-run-sampling");
    RunRecord r = runScripted({"clip.mp4", folder, c.fps}, c.video);
    ASSERT_EQ(r.status, 0);
    if (!c.processed.empty()) {
      EXPECT_EQ(r.pixelsFetched, c.processed);
    }
    EXPECT_EQ(r.segmenterCalls, static_cast<int>(r.pixelsFetched.size()));
    json meta = parseMeta(r.out);
    EXPECT_EQ(meta["n"], c.n);
    EXPECT_EQ(r.errorLines, c.progress);
  }
}

// A first time stamp far beyond the video's span is an offset of the
// stream's clock: times count from it. Up to the margin the gap is filled.
TEST(SegmentRun, FarFirstTimeIsAnOffsetNearOneIsFilled) {
  struct Case {
    const char* what;
    double first;
    double duration;
    int64_t n;  // 10 frames at 8 per second, sampled at 8: one slot each
  };
  const Case cases[] = {
      {"1e6 s, duration 1 s", 1e6, 1.0, 10},
      {"11.5 s, duration 1 s", 11.5, 1.0, 10},
      {"10.5 s, duration unknown", 10.5, kNaN, 10},
      {"10.5 s, duration 0", 10.5, 0.0, 10},
      {"31 s, duration 20 s", 31.0, 20.0, 10},
      {"-1000 s", -1000.0, 1.0, 10},
      {"9.5 s, duration unknown: filled", 9.5, kNaN, 76 + 10},
      {"25 s, duration 20 s: filled", 25.0, 20.0, 200 + 10},
      {"1 s, duration 1 s: filled", 1.0, 1.0, 8 + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedVideo v = evenFrames(10, 8, c.duration);
    for (ScriptedFrame& f : v.frames) f.time += c.first;
    RunRecord r = runScripted({"clip.mp4", test::makeScratchDir("segment-run-offset"), "8"}, v);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.pixelsFetched.size(), 10u);
    json meta = parseMeta(r.out);
    EXPECT_EQ(meta["n"], c.n);
    EXPECT_EQ(meta.size(), 10u);
  }
}

// A leap of the clock between two frames (clips joined with a 3600 s offset,
// an MPEG-TS clock wrapping backwards) is taken out: the frames after it
// follow on from the one before it. Steps up to 10 s are real gaps, filled.
TEST(SegmentRun, LeapsOfTheClockMidStreamAreTakenOut) {
  struct Case {
    const char* what;
    double leap;  // added to the times of the last 10 of 20 frames at 8 per second
    int64_t n;
  };
  const Case cases[] = {
      {"3600 s forward", 3600, 20},
      {"26.5 hours back", -95443.7, 20},
      {"10.5 s forward", 10.5, 20},
      {"9 s forward: a gap, filled", 9, 20 + 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedVideo v = evenFrames(20, 8, 2.5);
    for (size_t i = 10; i < 20; ++i) v.frames[i].time += c.leap;
    RunRecord r = runScripted({"clip.mp4", test::makeScratchDir("segment-run-leap"), "8"}, v);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(parseMeta(r.out)["n"], c.n);
  }
}

// Pictures above the still-image limit (100 MP) are refused before any work.
TEST(SegmentRun, PicturesAboveThePixelLimitAreRefused) {
  struct Case {
    double w, h;
    int status;
  };
  for (const Case& c : {Case{10000, 10000, 0}, Case{10001, 10000, 5}, Case{100000, 1001, 5}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    ScriptedVideo v = evenFrames(3, 30);
    v.track.naturalWidth = c.w;
    v.track.naturalHeight = c.h;
    RunRecord r = runScripted({"clip.mp4", test::makeScratchDir("segment-run-limit")}, v);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 5) {
      EXPECT_EQ(r.errorLines, std::vector<std::string>{"kích thước video không dùng được"});
      EXPECT_EQ(r.pixelsFetched.size(), 0u);
    }
  }
}

TEST(SegmentRun, FramesWithoutUsableTimeOrPixelsChangeNothing) {
  ScriptedVideo v;
  v.frames = {{0.0}, {kNaN}, {kInf}, {-kInf}, {1e300}, {-5.0}, {1.0 / 15, false}, {1.0 / 15}};
  RunRecord r = runScripted({"clip.mp4", test::makeScratchDir("segment-run-skips")}, v);
  ASSERT_EQ(r.status, 0);
  // No pixel work for frames that fail the sampling test or have no slot.
  EXPECT_EQ(r.pixelsFetched, (std::vector<size_t>{0, 6, 7}));
  EXPECT_EQ(r.segmenterCalls, 2);
  EXPECT_EQ(parseMeta(r.out)["n"], 2);
}

TEST(SegmentRun, MetaJsonOnDiskAndOnStandardOutput) {
  std::string folder = test::makeScratchDir("segment-run-meta");
  ScriptedVideo v = evenFrames(20, 30);
  v.track.naturalWidth = 1920;
  v.track.naturalHeight = 1080;
  v.track.preferredTransform = {0, 1, -1, 0, 1080, 0};
  RunRecord r = runScripted({"clip.mp4", folder, "12.5", "ignored"}, v);
  ASSERT_EQ(r.status, 0);
  json meta = parseMeta(r.out);
  json expected = {{"v", 1},    {"fps", 12.5}, {"n", 9},    {"tw", 144},
                   {"th", 256}, {"cols", 14},  {"rows", 8}, {"sheets", {"m000.png"}},
                   {"w", 1080}, {"h", 1920}};
  EXPECT_EQ(meta, expected);
  EXPECT_EQ(r.out.find(' '), std::string::npos) << "compact";
  EXPECT_EQ(test::readFileBytes(folder + "/meta.json") + "\n", r.out);
  EXPECT_TRUE(fs::exists(folder + "/m000.png"));

  // A fourth argument changes nothing.
  RunRecord three = runScripted({"clip.mp4", test::makeScratchDir("segment-run-meta3"), "12.5"}, v);
  EXPECT_EQ(three.out, r.out);
}

TEST(SegmentRun, TrackWithoutFramesGivesAnEmptyRun) {
  std::string folder = test::makeScratchDir("segment-run-empty");
  RunRecord r = runScripted({"clip.mp4", folder}, ScriptedVideo{});
  ASSERT_EQ(r.status, 0);
  json meta = parseMeta(r.out);
  EXPECT_EQ(meta["n"], 0);
  EXPECT_EQ(meta["sheets"], json::array());
  EXPECT_EQ(meta["fps"], 15);
  EXPECT_TRUE(r.errorLines.empty());
  EXPECT_FALSE(fs::exists(folder + "/m000.png"));
  EXPECT_TRUE(fs::exists(folder + "/meta.json"));
}

TEST(SegmentRun, FailuresEndTheRunWithTheirStatus) {
  std::string scratch = test::makeScratchDir("segment-run-failures");
  std::ofstream(scratch + "/blocker") << "a file where the folder should be";

  RunRecord usage = runScripted({"clip.mp4"}, evenFrames(3, 30));
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.errorLines, std::vector<std::string>{kUsageLine});
  EXPECT_EQ(usage.openCalls, 0);

  RunRecord unreadable = runScripted({"clip.mp4", scratch + "/made/for/it"}, {}, false);
  EXPECT_EQ(unreadable.status, 3);
  EXPECT_EQ(unreadable.errorLines, std::vector<std::string>{kUnreadableLine});
  EXPECT_TRUE(fs::is_directory(scratch + "/made/for/it")) << "the folder is made before the video is opened";

  ScriptedVideo needle = evenFrames(3, 30);
  needle.track.naturalWidth = 1;
  needle.track.naturalHeight = 600;
  RunRecord unusable = runScripted({"clip.mp4", scratch + "/needle"}, needle);
  EXPECT_EQ(unusable.status, 5);
  EXPECT_EQ(unusable.errorLines, std::vector<std::string>{"kích thước video không dùng được"});
  EXPECT_TRUE(unusable.out.empty());
  EXPECT_EQ(unusable.segmenterCalls, 0);

  for (const ScriptedVideo& v : {evenFrames(3, 30), ScriptedVideo{}}) {
    RunRecord unwritable = runScripted({"clip.mp4", scratch + "/blocker/out"}, v);
    EXPECT_EQ(unwritable.status, 4);
    ASSERT_EQ(unwritable.errorLines.size(), 1u);
    EXPECT_EQ(unwritable.errorLines[0].rfind("không ghi được " + scratch + "/blocker/out/", 0), 0u)
        << unwritable.errorLines[0];
    EXPECT_TRUE(unwritable.out.empty());
  }
}

// ---- the built tool ----

TEST(SegmentTool, UsageErrorsCreateNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--segment"}, std::vector<std::string>{"--segment", "out"}}) {
    std::string cwd = test::makeScratchDir("segment-tool-usage");
    test::ToolRun run = test::runTool(args, cwd);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, kUsageLine + "\n");
    EXPECT_TRUE(run.out.empty());
    EXPECT_TRUE(fs::is_empty(cwd)) << "no folder is created";
  }
}

TEST(SegmentTool, EmptyFolderArgumentWritesNothing) {
  const std::string clip = test::makeClip(test::clipNamed("pattern30.mp4"));
  ASSERT_FALSE(clip.empty());
  const std::string cwd = test::makeScratchDir("segment-tool-empty-folder");
  test::ToolRun run = test::runTool({"--segment", clip, ""}, cwd);
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.err, "không ghi được : No such file or directory\n");
  EXPECT_TRUE(run.out.empty());
  EXPECT_TRUE(fs::is_empty(cwd)) << "nothing lands in the working directory";
}

TEST(SegmentTool, UnreadableInputsLeaveTheFolderCreated) {
  std::string dir = test::fixtureDir();
  std::ofstream(dir + "/words.txt") << "plain text\n";
  const std::string inputs[] = {
      dir + "/missing.mp4",
      dir + "/words.txt",
      test::makeVideo("tone.wav", "-f lavfi -i sine=d=1"),
      test::makeVideo("tone.m4a", "-f lavfi -i sine=d=1 -c:a aac"),
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    ASSERT_FALSE(input.empty());
    std::string out = test::makeScratchDir("segment-tool-unreadable") + "/a/b";
    test::ToolRun run = test::runTool({"--segment", input, out});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, kUnreadableLine + "\n");
    EXPECT_TRUE(run.out.empty());
    EXPECT_TRUE(fs::is_directory(out));
  }
}

TEST(SegmentToolMedia, GeneratedClipsEndToEnd) {
  struct Case {
    const char* clip;
    int64_t n;
    std::string err;
  };
  const Case cases[] = {
      {"pattern30.mp4", 11, ""},
      {"pattern30.h264", 11, ""},  // frames numbered by the frame rate; no duration, so no progress
      {"pattern10.mp4", 15, "p 0.900\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    std::string path = test::makeClip(test::clipNamed(c.clip));
    ASSERT_FALSE(path.empty());
    std::string out = test::makeScratchDir("segment-tool-clips");
    test::ToolRun run = test::runTool({"--segment", path, out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, c.err);
    json meta = parseMeta(run.out);
    EXPECT_EQ(meta["n"], c.n);
    EXPECT_EQ(meta["w"], 320);
    EXPECT_EQ(meta["h"], 240);
    EXPECT_EQ(meta["tw"], 256);
    EXPECT_EQ(meta["th"], 192);
    EXPECT_EQ(meta["sheets"], json::array({"m000.png"}));
    EXPECT_EQ(test::readFileBytes(out + "/meta.json") + "\n", run.out);
  }
}

// ---- real people ----

struct Sheets {
  json meta;
  std::vector<test::DecodedPng> pngs;
};

Sheets runOn(const std::string& video, const std::string& name) {
  Sheets s;
  std::string out = test::makeScratchDir(name);
  test::ToolRun run = test::runTool({"--segment", video, out});
  EXPECT_EQ(run.status, 0) << run.err;
  s.meta = json::parse(run.out, nullptr, false);
  if (!s.meta.is_object()) return s;
  for (const json& sheet : s.meta["sheets"]) {
    s.pngs.push_back(test::decodePng(test::readFileBytes(out + "/" + sheet.get<std::string>())));
    EXPECT_TRUE(s.pngs.back().ok);
  }
  return s;
}

// The mask of slot i, read back from the sheets.
std::vector<uint8_t> cellMask(const Sheets& s, int64_t slot) {
  int tw = s.meta["tw"], th = s.meta["th"], cols = s.meta["cols"], rows = s.meta["rows"];
  int64_t perSheet = static_cast<int64_t>(cols) * rows;
  const test::DecodedPng& png = s.pngs.at(static_cast<size_t>(slot / perSheet));
  int64_t cell = slot % perSheet;
  int64_t x0 = (cell % cols) * tw, y0 = (cell / cols) * th;
  std::vector<uint8_t> mask;
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) mask.push_back(png.pixels[2 * ((y0 + y) * png.width + x0 + x) + 1]);
  }
  return mask;
}

double intersectionOverUnion(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int64_t both = 0, either = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    both += a[i] > 127 && b[i] > 127;
    either += a[i] > 127 || b[i] > 127;
  }
  return either ? static_cast<double>(both) / static_cast<double>(either) : 1.0;
}

struct Blob {
  int64_t area = 0;
  double cx = 0, cy = 0;  // centroid as fractions of the cell
};

Blob blobOf(const std::vector<uint8_t>& mask, int tw, int th) {
  Blob b;
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      if (mask[static_cast<size_t>(y) * tw + x] <= 127) continue;
      ++b.area;
      b.cx += x + 0.5;
      b.cy += y + 0.5;
    }
  }
  if (b.area) {
    b.cx /= static_cast<double>(b.area) * tw;
    b.cy /= static_cast<double>(b.area) * th;
  }
  return b;
}

// The phone clip, turned by its display matrix, must give the masks of the
// portrait clip it was made from.
TEST(SegmentPeopleMedia, QuarterTurnedClipGivesThePortraitClipsMasks) {
  std::string turned = test::mediaDir() + "/video/squats_phone_portrait_displaymatrix-90.mp4";
  std::string portrait = test::mediaDir() + "/video/pose_squats.mp4";
  ZENTRO_REQUIRE_MEDIA(turned);
  ZENTRO_REQUIRE_MEDIA(portrait);
  Sheets a = runOn(turned, "segment-people-turned");
  Sheets b = runOn(portrait, "segment-people-portrait");
  ASSERT_TRUE(a.meta.is_object());
  ASSERT_TRUE(b.meta.is_object());
  for (const char* key : {"w", "h", "tw", "th", "cols", "rows"}) EXPECT_EQ(a.meta[key], b.meta[key]) << key;
  EXPECT_EQ(a.meta["w"], 720);
  EXPECT_EQ(a.meta["h"], 1280);
  EXPECT_EQ(a.meta["tw"], 144);
  EXPECT_EQ(a.meta["th"], 256);
  int64_t n = a.meta["n"];
  ASSERT_GT(n, 60);
  double worst = 1.0, sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    double iou = intersectionOverUnion(cellMask(a, i), cellMask(b, i));
    worst = std::min(worst, iou);
    sum += iou;
  }
  EXPECT_GT(sum / static_cast<double>(n), 0.98) << "mean IoU (measured 0.997)";
  EXPECT_GT(worst, 0.95) << "worst IoU (measured 0.995)";
}

// A photo of a person cropped so the person stands left of centre and below
// the middle: every cell shows the silhouette there. The second clip stores
// the same frames turned a quarter clockwise with a display matrix
// that turns them back, as phones do; shown upright it must look the same.
TEST(SegmentPeopleMedia, SilhouetteLandsInTheRightCellsAndOrientation) {
  std::string photo = test::mediaDir() + "/photos/pose.jpg";
  ZENTRO_REQUIRE_MEDIA(photo);
  const std::string still = "-loop 1 -framerate 10 -i " + photo + " -t 2 -vf crop=750:666:250:0,setsar=1";
  std::string clip = test::makeVideo("person_left.mp4", still + " -c:v libx264 -pix_fmt yuv420p");
  std::string stored =
      test::makeVideo("person_left_stored_turned.mp4", still + ",transpose=clock -c:v libx264 -pix_fmt yuv420p");
  ASSERT_FALSE(clip.empty());
  ASSERT_FALSE(stored.empty());
  std::string turned = test::makeVideo("person_left_turned.mp4", "-i " + stored + " -c copy -metadata:s:v:0 rotate=90");
  ASSERT_FALSE(turned.empty());

  struct Case {
    const char* what;
    std::string video;
  };
  const Case cases[] = {{"stored upright", clip}, {"stored turned, display matrix", turned}};
  const int tw = 256, th = 227;
  const double cx = 0.33, cy = 0.6;  // measured centre of the silhouette, fractions of the cell
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sheets s = runOn(c.video, "segment-people-silhouette");
    ASSERT_TRUE(s.meta.is_object());
    EXPECT_EQ(s.meta["tw"], tw);
    EXPECT_EQ(s.meta["th"], th);
    int64_t n = s.meta["n"];
    EXPECT_EQ(n, 30);
    for (int64_t i = 0; i < n; ++i) {
      Blob b = blobOf(cellMask(s, i), tw, th);
      EXPECT_GT(b.area, tw * th / 50) << "cell " << i;
      EXPECT_NEAR(b.cx, cx, 0.08) << "cell " << i;
      EXPECT_NEAR(b.cy, cy, 0.08) << "cell " << i;
    }
    // The cells after the last slot stay transparent.
    EXPECT_EQ(blobOf(cellMask(s, n), tw, th).area, 0);
  }
}

// A cut of a photo of one person where the head search finds the face twice:
// the face and a box about twice its size around it, from another pass. The
// face is no other person's head, so the mask keeps it: every row over the
// face holds person pixels between the face's sides.
TEST(SegmentPeopleMedia, TheFaceFoundTwiceStaysInTheMask) {
  std::string photo = test::mediaDir() + "/photos/pose.jpg";
  ZENTRO_REQUIRE_MEDIA(photo);
  std::string clip = test::makeVideo("one_face_twice.mp4", "-loop 1 -framerate 10 -i " + photo +
                                                               " -t 1 -vf crop=600:450:263:130,scale=640:480,setsar=1"
                                                               " -c:v libx264 -pix_fmt yuv420p");
  ASSERT_FALSE(clip.empty());
  Sheets s = runOn(clip, "segment-people-face-twice");
  ASSERT_TRUE(s.meta.is_object());
  const int tw = 256, th = 192;
  ASSERT_EQ(s.meta["tw"], tw);
  ASSERT_EQ(s.meta["th"], th);
  const int64_t n = s.meta["n"];
  ASSERT_EQ(n, 15);
  // The face's box in the frame (measured): left 0.308, top 0.312, width
  // 0.062, height 0.078.
  const int x0 = static_cast<int>(0.308 * tw), x1 = static_cast<int>((0.308 + 0.062) * tw);
  const int y0 = static_cast<int>(0.312 * th), y1 = static_cast<int>((0.312 + 0.078) * th);
  for (int64_t i = 0; i < n; ++i) {
    const std::vector<uint8_t> mask = cellMask(s, i);
    int emptyRows = 0;
    for (int y = y0; y < y1; ++y) {
      const auto row = mask.begin() + y * tw;
      emptyRows += std::all_of(row + x0, row + x1, [](uint8_t v) { return v == 0; });
    }
    EXPECT_EQ(emptyRows, 0) << "cell " << i << ": rows " << y0 << " to " << y1 - 1 << " over the face";
  }
}

}  // namespace
}  // namespace zentro
