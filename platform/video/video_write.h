// Video writing: H.264 (libx264) in an MP4 file. Frames are 32-bit BGRA
// (packed rows, row 0 at the top), all of the size given at opening, each
// with its presentation time and how long it shows, in seconds. The file
// appears under its name complete, when finish succeeds, or not at all.
//
//   std::string error;
//   std::unique_ptr<VideoWriter> out = openVideoWriter(path, w, h, error);
//   for (each frame) if (!out->writeFrame(frame, t, duration, error)) fail(error);
//   if (!out->finish(error)) fail(error);
//
// 4:2:0 video needs even sides: an odd last column or row is left out.
#pragma once

#include <memory>
#include <string>

#include "platform/image/frame.h"

namespace zentro {

class VideoWriter {
 public:
  virtual ~VideoWriter() = default;
  // Times must grow; a time not after the previous one is moved just past
  // it. duration: how long the frame shows (the last frame's sets the end).
  // False with error set when the frame has another size or cannot be
  // encoded or written.
  virtual bool writeFrame(const FrameImage& frame, double time, double duration, std::string& error) = 0;
  // Drains the encoder, ends the file and renames it into place. Without
  // finish (an error, a writer destroyed early) nothing appears under the name.
  virtual bool finish(std::string& error) = 0;
};

// Null with error set when the sides are below 2 (after dropping odd ones),
// the H.264 encoder is missing, or the file cannot be created.
std::unique_ptr<VideoWriter> openVideoWriter(const std::string& path, int width, int height, std::string& error);

}  // namespace zentro
