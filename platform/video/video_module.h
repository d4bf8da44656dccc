// The video module: the FFmpeg reader and writer built as a shared library
// of their own (libzentro-video.so), loaded only when a video is opened or
// written, so face report mode never loads FFmpeg and the libraries it pulls
// in. Its one exported symbol, kVideoModuleEntry, gives a table of plain
// functions on opaque handles; platform/video/video_open.cpp wraps them in
// VideoReader and VideoWriter. Module and tool come from the same build: a
// module of another version is refused.
#pragma once

#include <string>
#include <string_view>

#include "platform/video/video.h"

namespace zentro {

constexpr int kVideoModuleVersion = 2;
constexpr const char* kVideoModuleFile = "libzentro-video.so";
constexpr const char* kVideoModuleEntry = "zentro_video_module";

// Writes all bytes to fd; false with errno set (the tool's writeAllBytes).
using ModuleWriteAll = bool (*)(int fd, std::string_view bytes);

struct VideoModuleApi {
  int version = 0;
  // openVideo's reader; null as openVideo says. budget: the process's
  // thread budget.
  void* (*openReader)(const char* path, int maxDecoderThreads, int budget);
  void (*closeReader)(void* reader);
  const VideoTrackInfo* (*track)(void* reader);
  bool (*nextFrame)(void* reader, double* time);
  bool (*framePixels)(void* reader, FrameImage* out);
  bool (*framePixelsScaled)(void* reader, FrameImage* out, int width, int height);
  // May be called from another thread while nextFrame waits.
  void (*stopReading)(void* reader);
  // An H.264 MP4 writer into fd (sides checked by the caller); null with
  // error set. finishWriter ends the stream; the caller commits the file.
  void* (*openWriter)(const char* path, int fd, ModuleWriteAll writeAll, int width, int height, int budget,
                      std::string* error);
  void (*closeWriter)(void* writer);
  bool (*writeFrame)(void* writer, const FrameImage* frame, double time, double duration, std::string* error);
  bool (*finishWriter)(void* writer, std::string* error);
};

// The module's side (platform/video/video.cpp, video_write.cpp).
void* moduleOpenReader(const char* path, int maxDecoderThreads, int budget);
void moduleCloseReader(void* reader);
const VideoTrackInfo* moduleTrack(void* reader);
bool moduleNextFrame(void* reader, double* time);
bool moduleFramePixels(void* reader, FrameImage* out);
bool moduleFramePixelsScaled(void* reader, FrameImage* out, int width, int height);
void moduleStopReading(void* reader);
void* moduleOpenWriter(const char* path, int fd, ModuleWriteAll writeAll, int width, int height, int budget,
                       std::string* error);
void moduleCloseWriter(void* writer);
bool moduleWriteFrame(void* writer, const FrameImage* frame, double time, double duration, std::string* error);
bool moduleFinishWriter(void* writer, std::string* error);

}  // namespace zentro
