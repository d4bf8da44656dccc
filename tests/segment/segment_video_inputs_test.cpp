// Segment mode on awkward video inputs, run as the built tool: picture sizes
// whose rows swscale's vector code used to write past, FIFOs and devices
// given as the video, and broken or unusual files.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <chrono>

#include "platform/os/posix_handles.h"
#include "tests/support/png_read.h"
#include "tests/support/video_fixtures.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kUnreadableLine = "không đọc được video\n";

// glibc's checking allocator aborts the tool when a heap block's neighbour
// was overwritten, even inside an uninstrumented library. AddressSanitizer
// brings its own allocator, so the checker is not added to those builds.
std::vector<std::string> heapCheckEnvironment() {
#if ZENTRO_UNDER_ASAN
  return {};
#else
  for (const char* dir : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib"}) {
    std::string lib = std::string(dir) + "/libc_malloc_debug.so.0";
    if (fs::exists(lib)) return {"LD_PRELOAD=" + lib, "MALLOC_CHECK_=3"};
  }
  return {};
#endif
}

// The run ended with status 0 and every sheet in meta.json is a whole
// grid of cols x rows cells.
void expectWholeSheets(const test::ToolRun& run, const std::string& out, int64_t n) {
  ASSERT_EQ(run.status, 0) << run.err;
  json meta = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(meta.is_object()) << run.out;
  EXPECT_EQ(meta["n"], n);
  const int64_t perSheet = meta["cols"].get<int64_t>() * meta["rows"].get<int64_t>();
  EXPECT_EQ(static_cast<int64_t>(meta["sheets"].size()), (n + perSheet - 1) / perSheet);
  for (const json& name : meta["sheets"]) {
    test::DecodedPng png = test::decodePng(test::readFileBytes(out + "/" + name.get<std::string>()));
    ASSERT_TRUE(png.ok) << name;
    EXPECT_EQ(png.width, static_cast<uint32_t>(static_cast<int>(meta["cols"]) * static_cast<int>(meta["tw"])));
    EXPECT_EQ(png.height, static_cast<uint32_t>(static_cast<int>(meta["rows"]) * static_cast<int>(meta["th"])));
  }
}

TEST(SegmentVideoSizesMedia, EverySizeAndFormatGivesWholeSheets) {
  struct Case {
    int w, h;
    const char* pixFmt;
    const char* codec;  // ffv1 for odd sides and alpha, which libx264 cannot store
    const char* ext;
    const char* filter = "";  // non-square pixels: the frame is scaled to its displayed shape
  };
  const Case cases[] = {
      {2, 2, "yuv420p", "libx264", "mp4"},
      {16, 16, "yuv420p", "libx264", "mp4"},
      {456, 414, "yuv420p", "libx264", "mp4"},
      {458, 414, "yuvj420p", "libx264", "mp4"},
      {460, 414, "yuv422p", "libx264", "mp4"},
      {462, 414, "yuva420p", "ffv1", "mkv"},
      {463, 414, "yuv420p", "ffv1", "mkv"},
      {456, 415, "yuv420p", "ffv1", "mkv"},
      {300, 200, "yuv420p", "libx264", "mp4"},
      {4096, 16, "yuv420p", "libx264", "mp4"},
      {16, 4096, "yuv420p", "libx264", "mp4"},
      {1080, 1920, "yuv420p", "libx264", "mp4"},
      {1080, 1080, "yuvj420p", "libx264", "mp4"},
      {540, 960, "yuv422p", "libx264", "mp4"},
      {2, 300, "yuv420p", "libx264", "mp4"},
      {24, 10, "yuva420p", "ffv1", "mkv"},
      {458, 414, "yuv420p", "libx264", "mp4", "setsar=3/2"},
      {1440, 1080, "yuv420p", "libx264", "mp4", "setsar=4/3"},
      {414, 900, "yuv422p", "libx264", "mp4", "setsar=3/2"},
      {462, 414, "yuva420p", "ffv1", "mkv", "setsar=5/7"},
  };
  const std::vector<std::string> env = heapCheckEnvironment();
  if (env.empty()) std::cerr << "glibc's malloc checker not found: sizes run without it\n";
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    const std::string filter = *c.filter ? std::string(" -vf ") + c.filter : "";
    const std::string sar = *c.filter ? std::string("_sar") + std::to_string(std::hash<std::string>{}(c.filter) % 1000)
                                      : "";
    SCOPED_TRACE(size + " " + c.pixFmt + filter);
    std::string path = test::makeVideo("size_" + size + "_" + c.pixFmt + sar + "." + c.ext,
                                       "-f lavfi -i testsrc=size=" + size + ":rate=5 -frames:v 2" + filter + " -c:v " +
                                           c.codec + " -pix_fmt " + c.pixFmt);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make the clip";
    std::string out = test::makeScratchDir("segment-sizes");
    test::ToolRun run = test::runTool({"--segment", path, out, "5"}, "", env);
    expectWholeSheets(run, out, 2);
  }
}

// Ends with status 3 (and within the tool's short wait, not on a writer).
TEST(SegmentVideoFiles, FifoWithoutWriterAndDevicesAreUnreadable) {
  std::string dir = test::makeScratchDir("segment-fifo-idle");
  std::string fifo = dir + "/clip.mp4";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir + "/folder.mp4");
  for (const std::string& input : {fifo, std::string("/dev/zero"), std::string("/dev/null"), dir + "/folder.mp4"}) {
    SCOPED_TRACE(input);
    // Killed if it still waits after 20 s (the tool gives up after half a second).
    test::ToolRun run = test::runTool({"--segment", input, dir + "/out"}, "", {}, test::StdoutTarget::capture, 20);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, kUnreadableLine);
    EXPECT_TRUE(run.out.empty());
  }
}

TEST(SegmentVideoFilesMedia, FifoFedByAWriterIsRead) {
  std::string clip = test::makeVideo("fifo_source.mkv", "-f lavfi -i testsrc=size=64x48:rate=5 -frames:v 3 -c:v ffv1");
  ASSERT_FALSE(clip.empty());
  std::string dir = test::makeScratchDir("segment-fifo-fed");
  std::string fifo = dir + "/clip.mkv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string bytes = test::readFileBytes(clip);
  // The writer waits (at most 20 s) until the tool opens the FIFO for
  // reading, then writes the clip; a reader that goes away gives EPIPE, not
  // SIGPIPE, as the signal is blocked on this thread.
  std::thread writer([&] {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
    UniqueFd fd;
    for (int tries = 0; tries < 2000 && !fd.valid(); ++tries) {
      fd.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // ENXIO while no reader
      if (!fd.valid()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fd.valid()) return;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return;
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  });
  std::string out = dir + "/out";
  test::ToolRun run = test::runTool({"--segment", fifo, out, "5"}, "", {}, test::StdoutTarget::capture, 60);
  writer.join();
  EXPECT_FALSE(run.timedOut);
  expectWholeSheets(run, out, 3);
}

// A file made from another: its first half, or bytes flipped in its middle.
std::string derivedFile(const std::string& source, const std::string& name, bool flipMiddle) {
  std::string bytes = test::readFileBytes(source);
  if (flipMiddle) {
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 2000 && i < bytes.size(); i += 7) bytes[i] ^= 0xff;
  } else {
    bytes.resize(bytes.size() / 2);
  }
  std::string path = test::fixtureDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A stream header with no pictures after it.
std::string y4mHeader(const std::string& name, int w, int h) {
  std::string path = test::fixtureDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << "YUV4MPEG2 W" << w << " H" << h << " F5:1 Ip A1:1 C420jpeg\n";
  return path;
}

// The FFmpeg code is a module found beside the executable or in its install
// folder: a tool without it names the missing module and fails as on an
// unreadable video.
TEST(SegmentVideoFiles, MissingVideoModuleIsNamed) {
  std::string dir = test::makeScratchDir("segment-no-module");
  const std::string tool = dir + "/zentro";
  fs::copy_file(ZENTRO_BIN, tool, fs::copy_options::overwrite_existing);
  std::ofstream(dir + "/clip.mp4") << "not read";
  test::ToolRun run = test::runProgram(tool, {"--segment", dir + "/clip.mp4", dir + "/out"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("libzentro-video.so"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with(kUnreadableLine)) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
}

// Unusual and broken videos: the status, and for status 0 whole sheets with
// the slot count (-1: the file breaks off, any count up to the frames there).
TEST(SegmentVideoInputsMedia, UnusualAndBrokenFiles) {
  const std::string pattern = "-f lavfi -i testsrc2=size=320x240:rate=5 -frames:v 5 ";
  const std::string h264 = pattern + "-c:v libx264 -pix_fmt yuv420p ";
  const std::string moovAtEnd = test::makeVideo("whole.mp4", h264);
  const std::string faststart = test::makeVideo("whole_faststart.mp4", h264 + "-movflags faststart");
  ASSERT_FALSE(moovAtEnd.empty());
  ASSERT_FALSE(faststart.empty());
  struct Case {
    const char* what;
    std::string path;
    int status;
    int64_t n;
    long maxPeakMb = 0;  // 0: no memory bound checked
  };
  std::vector<Case> cases = {
      {"time stamps from 10^6 s (MP4 edit list)", test::makeVideo("offset.mp4", h264 + "-output_ts_offset 1000000"), 0,
       5},
      {"time stamps from 10^6 s (MPEG-TS)", test::makeVideo("offset.ts", h264 + "-output_ts_offset 1000000"), 0, 5},
      {"time stamps from 10^9 s (Matroska, no stream duration)",
       test::makeVideo("offset.mkv", h264 + "-output_ts_offset 1000000000"), 0, 5},
      {"time stamps from -5 s (Matroska)", test::makeVideo("negative.mkv", h264 + "-output_ts_offset -5"), 0, 5},
      {"variable frame rate: 0, 0.2, 0.4, 1.2, 1.6 s",
       test::makeVideo("vfr.mp4", pattern + "-vf setpts=if(lt(N\\,3)\\,N\\,2*N)/5/TB -fps_mode vfr -c:v libx264"), 0,
       9},
      {"one frame", test::makeVideo("one.mp4", "-f lavfi -i testsrc2=size=320x240:rate=5 -frames:v 1 -c:v libx264"), 0,
       1},
      {"raw H.264", test::makeVideo("raw.h264", h264), 0, 5},
      {"MJPEG in AVI", test::makeVideo("mjpeg.avi", pattern + "-c:v mjpeg"), 0, 5},
      {"VP9 in WebM", test::makeVideo("vp9.webm", pattern + "-c:v libvpx-vp9 -deadline realtime"), 0, 5},
      {"animated GIF", test::makeVideo("anim.gif", pattern), 0, 5},
      {"first half, index at the end", derivedFile(moovAtEnd, "half.mp4", false), 3, 0},
      {"first half, index at the start", derivedFile(faststart, "half_faststart.mp4", false), 0, -1},
      {"bytes flipped in the middle", derivedFile(moovAtEnd, "flipped.mp4", true), 0, -1},
      {"10240 x 10240 header", y4mHeader("huge.y4m", 10240, 10240), 5, 0},
      {"10000 x 10000 header, no pictures", y4mHeader("limit.y4m", 10000, 10000), 0, 0},
  };
#if !ZENTRO_UNDER_ASAN
  // Frames are taken from the decoder small: a 4K run stays near the memory of a small one
  // (about 195 MB measured at budgets 1 to 4; the matting network's runtime buffers grow with its
  // input: some 115 MB more at 512 x 288).
  cases.push_back({"3840 x 2160",
                   test::makeVideo("4k.mp4",
                                   "-f lavfi -i testsrc2=size=3840x2160:rate=5 -frames:v 4 "
                                   "-c:v libx264 -preset ultrafast -pix_fmt yuv420p"),
                   0, 4, 250});
  cases.push_back({"8192 x 8192",
                   test::makeVideo("8192.mp4",
                                   "-f lavfi -i color=c=gray:size=8192x8192:rate=5 -frames:v 2 -c:v "
                                   "libx264 -preset ultrafast -pix_fmt yuv420p"),
                   0, 2, 600});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.path.empty()) << "ffmpeg could not make the clip";
    std::string out = test::makeScratchDir("segment-inputs");
    test::ToolRun run = test::runTool({"--segment", c.path, out, "5"});
    ASSERT_EQ(run.status, c.status) << run.err;
    if (c.maxPeakMb > 0) {
      EXPECT_LT(run.peakResidentKb / 1024, c.maxPeakMb) << "peak resident memory, MB";
    }
    if (c.status == 3) {
      EXPECT_EQ(run.err, kUnreadableLine);
    }
    if (c.status == 5) {
      EXPECT_EQ(run.err, "kích thước video không dùng được\n");
    }
    if (c.status != 0) continue;
    if (c.n >= 0) {
      expectWholeSheets(run, out, c.n);
    } else {
      json meta = json::parse(run.out, nullptr, false);
      ASSERT_TRUE(meta.is_object());
      EXPECT_LE(meta["n"], 5);
      expectWholeSheets(run, out, meta["n"]);
    }
  }
}

}  // namespace
}  // namespace zentro
