// Video reading: the first video stream of a file, decoded frame by frame in
// the order the decoder returns them. Times are seconds (double), sizes pixels;
// a frame's pixels come as 32-bit BGRA, converted only when asked for, at the
// decoded size up to kMaxFramePixels and scaled down to that many above it.
//
//   std::unique_ptr<VideoReader> reader = openVideo(path);   // null: no video
//   double t;
//   while (reader->nextFrame(t)) {
//     if (wanted(t) && reader->framePixels(frame)) use(frame, t);
//   }
//
// The preferred transform acts on pixel coordinates of the decoded frame with
// the origin at its top-left corner and y pointing down; applied to the frame
// it gives the picture as a player shows it (rotation and mirroring from the
// display matrix, non-square pixels as a horizontal scale).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/image/frame.h"

namespace zentro {

// Frames larger than this are handed over scaled down (one factor on both
// axes); 4096 x 2304 keeps every 4K picture as it is.
constexpr int64_t kMaxFramePixels = int64_t{4096} * 2304;

struct VideoTrackInfo {
  double naturalWidth = 0;  // the decoded frame's size in pixels
  double naturalHeight = 0;
  AffineTransform preferredTransform;
  double duration = 0;  // seconds; NaN when the file does not say
};

class VideoReader {
 public:
  virtual ~VideoReader() = default;
  virtual const VideoTrackInfo& track() const = 0;
  // Pulls the next decoded frame and gives its presentation time in seconds
  // (NaN when the frame has none). False at the end of the stream and after
  // any read or decoding error; the previous frame is released either way.
  virtual bool nextFrame(double& time) = 0;
  // The pixels of the frame last pulled, as BGRA in out (its buffer reused),
  // at most kMaxFramePixels of them.
  // False when that frame has no pixel image.
  virtual bool framePixels(FrameImage& out) = 0;
  // The same pixels stretched to exactly width x height (at most
  // kMaxFramePixels), scaled and converted in one step where the reader can.
  virtual bool framePixelsScaled(FrameImage& out, int width, int height);
  // From any thread: ends a read waiting for data (a pipe whose writer
  // stalls) and every later one, so nextFrame gives false soon.
  virtual void stopReading() {}
};

// The first video stream of the file at path (cover pictures of audio files
// and still-image files do not count). Null when the file is missing, is not
// a media file, holds no video stream, or its decoder cannot be opened.
// maxDecoderThreads (1 or more) lowers the decoder's threads below the
// process's budget, for callers that keep other threads busy beside it.
std::unique_ptr<VideoReader> openVideo(const std::string& path, int maxDecoderThreads = 0);

// Decoder threads used for frames of this size (benches compare with it),
// at most maxThreads when that is 1 or more.
int videoDecoderThreads(int width, int height, int maxThreads = 0);

// The same for a given thread budget.
//
// Each frame thread holds decoded pictures of its own (about 17 MB apiece at
// 4K): FFmpeg's automatic count (cores + 1) took a 4K run to 600 MB on a
// 16-core machine. Four threads keep up with a 1080p run, where the network
// and face detection take most of the time; up to 4K gets two, and larger
// pictures one, whose few reference frames then bound the decoder's memory.
// Never more than the budget.
inline int videoDecoderThreadsFor(int width, int height, int maxThreads, int budget) {
  const int64_t pixels = int64_t{width} * height;
  int wanted = pixels > int64_t{4096} * 2304 ? 1 : pixels > int64_t{1920} * 1088 ? 2 : 4;
  if (maxThreads >= 1 && maxThreads < wanted) wanted = maxThreads;
  if (budget < wanted) wanted = budget;
  return wanted < 1 ? 1 : wanted;
}

}  // namespace zentro
