// Opening videos through the video module (platform/video/video_module.h):
// the module is loaded on the first video opened or written, once per
// process; when it cannot be loaded, one line on standard error says why and
// every video then fails to open.
#include <mutex>

#include "platform/os/cpu_budget.h"
#include "platform/os/file_write.h"
#include "platform/os/modules.h"
#include "platform/os/stdio.h"
#include "platform/video/video_module.h"
#include "platform/video/video_write.h"

namespace zentro {

namespace {

const VideoModuleApi* videoModule() {
  static const VideoModuleApi* api = nullptr;
  static std::once_flag once;
  // A failed load also counts as the one call, so api stays null and later openings fail without
  // another try or a second error line. Threads that arrive during the first load wait here for
  // its result.
  std::call_once(once, [] {
    std::string error;
    api = static_cast<const VideoModuleApi*>(
        loadModuleTable(kVideoModuleFile, kVideoModuleEntry, kVideoModuleVersion, error));
    if (!api) writeErrorLine(error);
  });
  return api;
}

// Owns the handle and forwards each call through the table. No method tests the handle, so it must
// not be null; openVideo builds a reader only after openReader gave one.
class ModuleVideoReader : public VideoReader {
 public:
  ModuleVideoReader(const VideoModuleApi& api, void* handle) : api_(api), handle_(handle) {}
  ~ModuleVideoReader() override { api_.closeReader(handle_); }
  // A copy would close the same handle twice.
  ModuleVideoReader(const ModuleVideoReader&) = delete;
  ModuleVideoReader& operator=(const ModuleVideoReader&) = delete;

  const VideoTrackInfo& track() const override { return *api_.track(handle_); }
  bool nextFrame(double& time) override { return api_.nextFrame(handle_, &time); }
  bool framePixels(FrameImage& out) override { return api_.framePixels(handle_, &out); }
  bool framePixelsScaled(FrameImage& out, int width, int height) override {
    return api_.framePixelsScaled(handle_, &out, width, height);
  }
  void stopReading() override { api_.stopReading(handle_); }

 private:
  // The table is a static inside the module, so this reference holds only while the library stays
  // loaded.
  const VideoModuleApi& api_;
  void* handle_;
};

// The module writes into the whole-file temporary kept here; finish commits it.
class ModuleVideoWriter : public VideoWriter {
 public:
  explicit ModuleVideoWriter(const VideoModuleApi& api) : api_(api) {}
  ~ModuleVideoWriter() override {
    if (handle_) api_.closeWriter(handle_);  // the muxer before the file it writes
  }
  ModuleVideoWriter(const ModuleVideoWriter&) = delete;
  ModuleVideoWriter& operator=(const ModuleVideoWriter&) = delete;

  bool writeFrame(const FrameImage& frame, double time, double duration, std::string& error) override {
    return api_.writeFrame(handle_, &frame, time, duration, &error);
  }
  // The commit runs only after the module has written the trailer and flushed its output. A second
  // finish stops at finishWriter, which fails once the stream has ended, so the file is not
  // committed twice.
  bool finish(std::string& error) override {
    if (!api_.finishWriter(handle_, &error)) return false;
    return commitWholeFile(file, error);
  }

  // As a member it outlives the destructor's body, so the descriptor is still there while
  // closeWriter runs.
  WholeFile file;
  // Stays null when opening stops early, which the destructor allows for; writeFrame and finish
  // need it set.
  void* handle_ = nullptr;

 private:
  const VideoModuleApi& api_;
};

}  // namespace

// Fallback for readers without a combined step: it converts the whole frame into a temporary, then
// scales that into out.
bool VideoReader::framePixelsScaled(FrameImage& out, int width, int height) {
  FrameImage full;
  return framePixels(full) && scaleFrame(full, width, height, out);
}

int videoDecoderThreads(int width, int height, int maxThreads) {
  return videoDecoderThreadsFor(width, height, maxThreads, threadBudget());
}

std::unique_ptr<VideoReader> openVideo(const std::string& path, int maxDecoderThreads) {
  const VideoModuleApi* api = videoModule();
  if (!api) return nullptr;
  void* handle = api->openReader(path.c_str(), maxDecoderThreads, threadBudget());
  if (!handle) return nullptr;
  return std::make_unique<ModuleVideoReader>(*api, handle);
}

std::unique_ptr<VideoWriter> openVideoWriter(const std::string& path, int width, int height, std::string& error) {
  error.clear();
  // Clearing the lowest bit rounds down to even: 3 becomes 2 and passes, 1 becomes 0 and is
  // refused, as are negative sides.
  if ((width & ~1) < 2 || (height & ~1) < 2) {
    error = path + ": video size " + std::to_string(width) + "x" + std::to_string(height) + " too small";
    return nullptr;
  }
  const VideoModuleApi* api = videoModule();
  if (!api) {
    error = path + ": the video module is missing";
    return nullptr;
  }
  auto writer = std::make_unique<ModuleVideoWriter>(*api);
  if (!beginWholeFile(path, writer->file, error)) return nullptr;
  // The temporary must be open by now, because openWriter already writes the MP4 header. The sides
  // go in unrounded: a writer opened at 641x480 expects frames 641 wide and encodes 640 columns.
  writer->handle_ =
      api->openWriter(path.c_str(), writer->file.descriptor(), writeAllBytes, width, height, threadBudget(), &error);
  if (!writer->handle_) return nullptr;
  return writer;
}

}  // namespace zentro
