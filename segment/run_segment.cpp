// The segment run: arguments, sampling rate, output folder, video, geometry,
// then one pass over the decoded frames feeding the mask maker and the sheet
// writer, and meta.json at the end.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/os/cpu_budget.h"
#include "platform/os/file_write.h"
#include "platform/os/files.h"
#include "platform/image/image.h"
#include "platform/os/json.h"
#include "platform/os/stdio.h"
#include "segment/person_mask.h"
#include "segment/sample_pipeline.h"
#include "segment/segment.h"
#include "segment/segment_geometry.h"
#include "segment/time_axis.h"
#include "segment/segment_run.h"
#include "segment/sheet_writer.h"

namespace zentro {

namespace {

constexpr std::string_view kUsage = "dùng: zentro --segment <video> <thư mục> [fps]";
constexpr std::string_view kUnreadable = "không đọc được video";
constexpr std::string_view kUnusableSize = "kích thước video không dùng được";
constexpr std::string_view kWriteFailed = "không ghi được ";
constexpr std::string_view kFolderInUse = ": thư mục đang được một lần chạy khác dùng";

// Decoded pictures above the still-image limit are refused like images are.
bool isAboveVideoPixelLimit(const VideoTrackInfo& track) {
  return !(track.naturalWidth * track.naturalHeight <= static_cast<double>(kMaxImagePixels));
}

JsonValue metaJson(double fps, const SegmentGeometry& g, const MaskSheetWriter& sheets) {
  JsonArray names;
  for (const std::string& name : sheets.sheetNames) names.push_back(JsonValue{name});
  return JsonValue{JsonObject{
      {"v", JsonValue{int64_t{1}}},
      {"fps", JsonValue{fps}},
      {"n", JsonValue{sheets.slotCount}},
      {"tw", JsonValue{int64_t{g.tw}}},
      {"th", JsonValue{int64_t{g.th}}},
      {"cols", JsonValue{int64_t{g.cols}}},
      {"rows", JsonValue{int64_t{g.rows}}},
      {"sheets", JsonValue{std::move(names)}},
      {"w", JsonValue{g.w}},
      {"h", JsonValue{g.h}},
  }};
}

}  // namespace

int runSegmentWith(const std::vector<std::string>& args, SegmentServices& services, RenderContext& faceCtx,
                   std::vector<HeadTrack>& otherHeads) {
  if (args.size() < 2) {
    services.writeErrorLine(kUsage);
    return kSegmentUsage;
  }
  const std::string& videoPath = args[0];
  const std::string& folder = args[1];
  const double fps = fpsFromArgument(args.size() >= 3 ? std::optional<std::string>(args[2]) : std::nullopt);

  // An empty folder name names no folder (the files would land in the
  // working directory): refused as a folder that cannot be written.
  if (folder.empty()) {
    services.writeErrorLine(std::string(kWriteFailed) + ": " + std::strerror(ENOENT));
    return kSegmentOutputFailed;
  }
  // A folder that cannot be made shows later, when the first file is written.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  // The folder is this run's until the process ends; a second run into it
  // stops here, before anything is written. A folder that cannot be opened
  // is not locked: the write that fails later reports it.
  bool inUse = false;
  std::string lockError;
  const FolderLock folderLock = lockFolder(folder, inUse, lockError);
  if (inUse) {
    services.writeErrorLine(std::string(kWriteFailed) + folder + std::string(kFolderInUse));
    return kSegmentOutputFailed;
  }

  std::unique_ptr<VideoReader> reader = services.openVideo(videoPath);
  if (!reader) {
    services.writeErrorLine(kUnreadable);
    return kSegmentUnreadableVideo;
  }
  const VideoTrackInfo track = reader->track();
  std::optional<SegmentGeometry> geometry =
      computeGeometry(track.naturalWidth, track.naturalHeight, track.preferredTransform);
  if (!geometry || isAboveVideoPixelLimit(track)) {
    services.writeErrorLine(kUnusableSize);
    return kSegmentUnusableSize;
  }
  const SegmentGeometry& g = *geometry;
  const double duration = track.duration;

  std::unique_ptr<VisionService> vision = services.makeVision();
  PersonMaskMaker maker = makePersonMaskMaker(g.tw, g.th, services.makeSegmenter(), *vision, faceCtx, otherHeads);
  MaskSheetWriter sheets = makeMaskSheetWriter(folder, g.tw, g.th, g.cols, g.rows, fps);
  // Called for every sample in order, on this thread.
  int64_t slotsAtLastLine = 0;  // slot count when the last progress line was written
  auto place = [&](const uint8_t* mask, double t) {
    if (!placeMask(sheets, mask, t)) return false;
    if (duration > 0 && isProgressDue(slotsAtLastLine, sheets.slotCount)) {
      slotsAtLastLine = sheets.slotCount;
      char line[64];
      std::snprintf(line, sizeof line, "p %.3f", std::min(t / duration, 1.0));
      services.writeErrorLine(line);
    }
    return true;
  };
  if (!runSampledFrames(*reader, maker, track.preferredTransform, fps, duration, samplePlanFor(services.threadBudget),
                        services.makeWorkerVision, place)) {
    services.writeErrorLine(std::string(kWriteFailed) + sheets.error);
    return kSegmentOutputFailed;
  }

  if (!flushSheet(sheets)) {
    services.writeErrorLine(std::string(kWriteFailed) + sheets.error);
    return kSegmentOutputFailed;
  }
  std::optional<std::string> text = writeJson(metaJson(fps, g, sheets));
  std::string error;
  if (!text || !writeWholeFile(appendPathComponent(folder, "meta.json"), *text, error)) {
    services.writeErrorLine(std::string(kWriteFailed) + (error.empty() ? "meta.json" : error));
    return kSegmentOutputFailed;
  }
  if (!services.writeStdout(*text + "\n")) {
    services.writeErrorLine(std::string(kWriteFailed) + "meta.json ra đầu ra chuẩn: " + std::strerror(errno));
    return kSegmentOutputFailed;
  }
  return kSegmentDone;
}

SegmentServices realSegmentServices() {
  SegmentServices s;
  s.threadBudget = threadBudget();
  s.openVideo = [](const std::string& path) { return openVideo(path, samplePlanFor(threadBudget()).decoderThreads); };
  s.makeSegmenter = [] { return makePersonSegmenter(); };
  s.makeVision = [] { return makeVisionService(); };
  s.makeWorkerVision = [] { return makeOwnVisionService(); };
  s.writeErrorLine = [](std::string_view line) { writeErrorLine(line); };
  s.writeStdout = [](std::string_view bytes) { return writeStdout(bytes); };
  return s;
}

void runSegment(const std::vector<std::string>& args, RenderContext& faceCtx, std::vector<HeadTrack>& otherHeads) {
  SegmentServices services = realSegmentServices();
  removeTemporaryFileOnSignal();
  std::exit(runSegmentWith(args, services, faceCtx, otherHeads));
}

}  // namespace zentro
