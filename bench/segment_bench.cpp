// Segment mode: frames per second of a whole run on a 1080p30 H.264 clip next
// to FFmpeg's own decode-only rate of the same clip with the same decoder
// threads, peak memory on a 4K clip and on a 60 s against a
// 10 s clip, and the flicker and lag of the segmenter's temporal smoothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/vision/person_segmentation.h"
#include "platform/vision/person_segmentation_smoothing.h"
#include "platform/video/video.h"

// Makes clips that pan over still photos and measures them in two ways. Speed and peak memory come
// from running the segment tool, and ffmpeg as the yardstick, through measureTool. Mask steadiness
// is measured inside this process: segmentSamples turns a clip into a sequence of masks, and
// flicker and compareMasks reduce such sequences to single figures. The clips stay in the scratch
// folder for later runs, while the tool's output is deleted before each run. runSegmentBench ends
// early with a note when the two-person photo or the first clip is not there.
extern char** environ;

namespace fs = std::filesystem;

namespace zentro::bench {

namespace {

const char* const kFfmpeg = "/usr/bin/ffmpeg";

// Takes the words by value because argv needs writable char pointers, which stay valid while words
// lives. No shell is involved, so paths and filter text need no shell quoting, and posix_spawn
// does not search PATH, so the first word must be a full path. True only for a normal exit with
// code 0.
bool runCommand(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ToolFigures measureQuietly(const char* const* args) { return measureTool(args, true); }

ToolFigures runSegmentTool(const std::string& clip, const fs::path& out) {
  // Clears the output of an earlier run, so each measurement starts without old results in the
  // folder.
  fs::remove_all(out);
  std::string outText = out.string();
  const char* args[] = {ZENTRO_BIN, "--segment", clip.c_str(), outText.c_str(), nullptr};
  return measureQuietly(args);
}

ToolFigures runFfmpegDecode(const std::string& clip, int threads) {
  std::string count = std::to_string(threads);
  // Given before -i, -threads sets the decoder's thread count. The null output drops the decoded
  // frames, so no encoding or file writing enters the time.
  const char* args[] = {kFfmpeg, "-nostdin",   "-loglevel", "error", "-threads", count.c_str(),
                        "-i",    clip.c_str(), "-f",        "null",  "-",        nullptr};
  return measureQuietly(args);
}

// Counts by reading the clip to its end; a clip that cannot be opened counts as 0 frames.
int countFrames(const std::string& clip) {
  std::unique_ptr<VideoReader> reader = openVideo(clip);
  int frames = 0;
  double t = 0;
  while (reader && reader->nextFrame(t)) ++frames;
  return frames;
}

// The segmenter's masks of every other frame (15 samples a second of 30 fps).
std::vector<std::vector<uint8_t>> segmentSamples(const std::string& clip, bool smooth) {
  std::vector<std::vector<uint8_t>> masks;
  std::unique_ptr<VideoReader> reader = openVideo(clip);
  // One segmenter serves the whole clip, so smoothing can carry over from sample to sample, and a
  // new call starts afresh.
  std::unique_ptr<PersonSegmenter> segmenter = makePersonSegmenter(SegmentationSmoothing{smooth});
  if (!reader) return masks;
  double t = 0;
  FrameImage frame, upright;
  PersonSegmentationRequest request;
  // i counts frames read, not masks kept: a 10 s clip at 30 fps has 300 frames and gives at most
  // 150 masks.
  for (int i = 0; reader->nextFrame(t); ++i) {
    // The parity test comes first, so pixels are fetched only for even frames; odd ones are still
    // read to move the clip on.
    if (i % 2 || !reader->framePixels(frame)) continue;
    makeUprightFrame(frame, reader->track().preferredTransform, upright);
    if (!segmenter->performRequest(upright, request) || !request.results || request.results->empty() ||
        !request.results->front()) {
      // A failed sample leaves no gap in the list, so later masks move up one index.
      continue;
    }
    masks.push_back(request.results->front()->pixels);
  }
  return masks;
}

// Mean share of mask pixels that change by more than 64 between consecutive samples.
double flicker(const std::vector<std::vector<uint8_t>>& masks) {
  double sum = 0;
  for (size_t i = 1; i < masks.size(); ++i) {
    size_t changed = 0;
    // The bytes are widened to int before subtracting, so 10 - 200 is -190 and counts as a change.
    // Both masks must have the same size.
    for (size_t k = 0; k < masks[i].size(); ++k) changed += std::abs(masks[i][k] - masks[i - 1][k]) > 64;
    sum += static_cast<double>(changed) / static_cast<double>(masks[i].size());
  }
  // With 5% and 15% of pixels changed across three masks, the result is 0.10. Fewer than two masks
  // have no pair to compare and give NAN.
  return masks.size() > 1 ? sum / static_cast<double>(masks.size() - 1) : NAN;
}

// Mean and worst IoU (at 128) of two mask sequences, sample by sample.
void compareMasks(const std::vector<std::vector<uint8_t>>& a, const std::vector<std::vector<uint8_t>>& b, double& mean,
                  double& worst) {
  mean = 0;
  worst = 1;
  // Extra masks of the longer sequence are ignored.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    size_t both = 0, either = 0;
    for (size_t k = 0; k < a[i].size(); ++k) {
      bool x = a[i][k] > 127, y = b[i][k] > 127;
      both += x && y;
      either += x || y;
    }
    // 80 shared pixels out of 100 covered by either mask give 0.8. Two masks without a person
    // agree fully and count as 1, which also avoids dividing by zero.
    double iou = either ? static_cast<double>(both) / static_cast<double>(either) : 1.0;
    mean += iou;
    worst = std::min(worst, iou);
  }
  mean = n ? mean / static_cast<double>(n) : NAN;
}

}  // namespace

// Returns the clip's path, or an empty string if ffmpeg fails.
std::string makePannedClip(const fs::path& dir, const std::string& name, const std::string& photo, int width,
                           int height, int seconds, const char* preset) {
  fs::path out = dir / name;
  // An existing clip is recognised by name alone, so a change of photo, size, length or preset
  // needs a new name or the old file deleted.
  if (fs::exists(out)) return out.string();
  char filter[256];
  // The photo is scaled to 5/4 of the clip's width, and the crop window slides over the spare part
  // by at most an eighth of the width and a sixteenth of the height. For 1920x1080 over 10 s the
  // scaled width is 2400 and the speeds are 24 and 6 pixels a second, rounded down, so x ends near
  // 240 of the 480 spare pixels.
  std::snprintf(filter, sizeof filter, "scale=%d:-2,crop=%d:%d:x='t*%d':y='t*%d',setsar=1", width * 5 / 4, width,
                height, width / (8 * seconds), height / (16 * seconds));
  bool made = runCommand({kFfmpeg,   "-nostdin",  "-loglevel",  "error", "-y",
                          "-loop",   "1",         "-framerate", "30",    "-i",
                          photo,     "-vf",       filter,       "-t",    std::to_string(seconds),
                          "-c:v",    "libx264",   "-preset",    preset,  "-pix_fmt",
                          "yuv420p", out.string()});
  return made ? out.string() : std::string();
}

void runSegmentBench() {
  const fs::path media = mediaDir();
  const fs::path dir = fs::path(ZENTRO_BUILD_DIR) / "bench-scratch" / "segment";
  fs::create_directories(dir);
  const std::string twoPeople = (media / "photos" / "two_people.jpg").string();
  if (!fs::exists(twoPeople)) {
    nothingMeasured("segment: the test photos (tests/media) are missing, nothing measured");
    return;
  }

  // Throughput on 1080p30.
  std::string hd = makePannedClip(dir, "pan1080p30.mp4", twoPeople, 1920, 1080, 10, "veryfast");
  if (hd.empty()) {
    nothingMeasured("segment: ffmpeg could not make the clips, nothing measured");
    return;
  }
  int frames = countFrames(hd);
  int threads = videoDecoderThreads(1920, 1080);
  ToolFigures decode = runFfmpegDecode(hd, threads);
  ToolFigures run = runSegmentTool(hd, dir / "out1080");
  // Both rates share one frame count, so the printed run/decode ratio equals decode seconds over
  // run seconds.
  double decodeFps = frames / decode.seconds, runFps = frames / run.seconds;
  std::printf(
      "segment: 1080p30 H.264, %d frames (15 samples/s), %d decoder threads: run %.1f frames/s "
      "(%.2f s, status %d), ffmpeg decode only %.1f frames/s (%.2f s); run/decode = %.3f\n",
      frames, threads, runFps, run.seconds, run.status, decodeFps, decode.seconds, runFps / decodeFps);
  std::printf("segment: peak memory of the 1080p run %.1f MiB\n", run.peakKib / 1024.0);

  // Memory on 4K.
  std::string uhd = makePannedClip(dir, "pan2160p30.mp4", twoPeople, 3840, 2160, 4, "ultrafast");
  ToolFigures big = runSegmentTool(uhd, dir / "out2160");
  std::printf("segment: 4K (3840x2160) 4 s: peak %.1f MiB (target at most 200), %.2f s, status %d\n",
              big.peakKib / 1024.0, big.seconds, big.status);

  // Memory against length.
  std::string shortClip = makePannedClip(dir, "pan720p_10s.mp4", twoPeople, 1280, 720, 10, "ultrafast");
  // Differs from the short clip only in length, so a peak ratio near 1 means memory does not grow
  // with duration.
  std::string longClip = makePannedClip(dir, "pan720p_60s.mp4", twoPeople, 1280, 720, 60, "ultrafast");
  ToolFigures s10 = runSegmentTool(shortClip, dir / "out10s");
  ToolFigures s60 = runSegmentTool(longClip, dir / "out60s");
  std::printf(
      "segment: 720p 10 s peak %.1f MiB (%.1f s), 60 s peak %.1f MiB (%.1f s): ratio %.3f (target within 10%%)\n",
      s10.peakKib / 1024.0, s10.seconds, s60.peakKib / 1024.0, s60.seconds,
      static_cast<double>(s60.peakKib) / static_cast<double>(s10.peakKib));

  // Temporal smoothing: flicker on slowly panned stills, lag on a dancer.
  struct Still {
    const char* photo;
    int width, height;
  };
  // At 1280 wide over 6 s the pan is 26 pixels a second, under 2 pixels between samples, so little
  // of the mask change comes from motion.
  const Still stills[] = {{"pose.jpg", 1280, 720}, {"biden.jpg", 720, 1280}, {"two_people.jpg", 1280, 720}};
  for (const Still& s : stills) {
    std::string clip = makePannedClip(dir, std::string("still_") + s.photo + ".mp4",
                                      (media / "photos" / s.photo).string(), s.width, s.height, 6, "veryfast");
    double off = flicker(segmentSamples(clip, false)), on = flicker(segmentSamples(clip, true));
    // The percentage is relative to the unsmoothed figure: 0.010 falling to 0.006 prints -40%.
    std::printf(
        "segment: flicker (share of pixels changing > 64 between samples) on panned %s: "
        "%.5f unsmoothed, %.5f smoothed (%+.0f%%)\n",
        s.photo, off, on, 100 * (on - off) / off);
  }
  std::string dancer = (media / "video" / "pose_1.mp4").string();
  std::vector<std::vector<uint8_t>> off = segmentSamples(dancer, false), on = segmentSamples(dancer, true);
  double mean = 0, worst = 0, lateMean = 0, lateWorst = 0;
  compareMasks(on, off, mean, worst);
  // Pairs each unsmoothed mask with the next one, as a yardstick for what a delay of one sample
  // costs in IoU. Masks 0 to 3 give late = 0, 1, 2 and now = 1, 2, 3. The empty checks keep the
  // iterators in range when there are no masks.
  std::vector<std::vector<uint8_t>> late(off.begin(), off.end() - (off.empty() ? 0 : 1));
  std::vector<std::vector<uint8_t>> now(off.begin() + (off.empty() ? 0 : 1), off.end());
  compareMasks(late, now, lateMean, lateWorst);
  std::printf(
      "segment: lag on pose_1.mp4: IoU smoothed vs unsmoothed mean %.4f, worst %.4f "
      "(a mask one sample late: mean %.4f, worst %.4f)\n",
      mean, worst, lateMean, lateWorst);
}

}  // namespace zentro::bench
