// The segment run with its services passed in, so it can run against scripted
// fakes: arguments, sampling rate, output folder, video, geometry, the frame
// loop, the sheets and meta.json. Returns the exit status instead of exiting.
// Standard error gets whole lines (without their newline), standard output
// the meta.json text plus "\n".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vision/person_segmentation.h"
#include "platform/image/render.h"
#include "platform/video/video.h"
#include "platform/vision/vision.h"
#include "segment/segment.h"

namespace zentro {

// Exit statuses of segment mode.
enum SegmentStatus : int {
  kSegmentDone = 0,
  kSegmentUsage = 2,
  kSegmentUnreadableVideo = 3,
  kSegmentOutputFailed = 4,  // a sheet, meta.json or standard output could not be written
  kSegmentUnusableSize = 5,  // the video's displayed size gives no usable cell
};

struct SegmentServices {
  std::function<std::unique_ptr<VideoReader>(const std::string& path)> openVideo;
  // Called once, after the video has been opened.
  std::function<std::unique_ptr<PersonSegmenter>()> makeSegmenter;
  std::function<std::unique_ptr<VisionService>()> makeVision;
  // A service for one face worker thread, beside makeVision's; empty: the
  // head filter searches on the calling thread only.
  std::function<std::unique_ptr<VisionService>()> makeWorkerVision;
  std::function<void(std::string_view line)> writeErrorLine;
  std::function<bool(std::string_view bytes)> writeStdout;
  // Threads the run may keep busy (see samplePlanFor); 1 runs it serially.
  int threadBudget = 1;
};

// The real services: FFmpeg, the selfie segmenter, the face service and the
// process's standard streams.
SegmentServices realSegmentServices();

int runSegmentWith(const std::vector<std::string>& args, SegmentServices& services, RenderContext& faceCtx,
                   std::vector<HeadTrack>& otherHeads);

}  // namespace zentro
