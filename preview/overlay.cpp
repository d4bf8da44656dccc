// The overlay: every decoded frame upright, with its slot's mask tinted over
// it, re-encoded with the frame's own time; a frame shows until the next one
// (the last until the end of the video).
#include <cmath>
#include <cstdio>

#include "platform/os/files.h"
#include "platform/video/video.h"
#include "platform/video/video_write.h"
#include "preview/preview.h"
#include "segment/person_mask.h"
#include "segment/sheet_writer.h"
#include "segment/time_axis.h"

namespace zentro {

void tintPerson(FrameImage& frame, const uint8_t* mask) {
  // BGRA order in the frame.
  const int tint[3] = {kTintRgb[2], kTintRgb[1], kTintRgb[0]};
  const size_t pixels = static_cast<size_t>(frame.width) * frame.height;
  for (size_t i = 0; i < pixels; ++i) {
    if (mask[i] == 0) continue;
    const double a = kTintOpacity * mask[i] / 255.0;
    uint8_t* p = frame.bgra.data() + 4 * i;
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::lround(p[c] + a * (tint[c] - p[c])));
  }
}

int renderOverlay(const std::string& videoPath, const std::string& folder, const std::string& outPath,
                  std::string& error) {
  const PathInfo videoInfo = queryPath(videoPath);
  std::unique_ptr<VideoReader> reader = videoInfo.exists ? openVideo(videoPath) : nullptr;
  if (!reader) {
    error = "không đọc được video: " + videoPath;
    return kPreviewBadInput;
  }
  const VideoTrackInfo track = reader->track();
  std::optional<SegmentGeometry> geometry =
      computeGeometry(track.naturalWidth, track.naturalHeight, track.preferredTransform);
  if (!geometry) {
    error = "kích thước video không dùng được: " + videoPath;
    return kPreviewBadInput;
  }
  MaskSlots slots;
  if (!readMaskFolder(folder, slots.meta, error) || !maskFolderFitsVideo(slots.meta, *geometry, error)) {
    return kPreviewBadInput;
  }
  const MaskFolder& meta = slots.meta;

  std::unique_ptr<VideoWriter> writer;
  FrameImage frame, upright, pending;
  std::vector<uint8_t> cell, mask;
  double pendingTime = 0, lastInterval = 0;
  bool hasPending = false;
  int64_t lastSlot = 0;
  const auto writePending = [&](double duration) { return writer->writeFrame(pending, pendingTime, duration, error); };

  double t = 0;
  StreamClock clock;
  clock.duration = track.duration;
  while (reader->nextFrame(t)) {
    // Times as segment mode counts them, so each frame finds the slot the
    // writer filled for its time.
    if (!alignToStream(clock, t)) continue;
    int64_t slot = 0;
    if (!slotOfTime(meta.fps, t, slot)) continue;  // no finite time: segment mode skips it too
    if (!reader->framePixels(frame)) continue;
    if (slot < 0) slot = 0;
    if (slot >= meta.n) {
      char when[32];
      std::snprintf(when, sizeof when, "%.3f", t);
      error = appendPathComponent(folder, "meta.json") + " không khớp với video: khung lúc " + when + " s cần ô " +
              std::to_string(slot) + ", thư mục có " + std::to_string(meta.n) + " ô";
      return kPreviewBadInput;
    }
    if (!slotMask(slots, slot, cell, error)) return kPreviewBadInput;
    lastSlot = slot;
    makeUprightFrame(frame, track.preferredTransform, upright);
    if (upright.width < 1 || upright.height < 1) continue;
    mask.resize(static_cast<size_t>(upright.width) * upright.height);
    scaleMask(cell.data(), meta.tw, meta.th, mask.data(), upright.width, upright.height);
    tintPerson(upright, mask.data());

    if (!writer) {
      writer = openVideoWriter(outPath, upright.width, upright.height, error);
      if (!writer) {
        error = "không ghi được " + error;
        return kPreviewOutputFailed;
      }
    }
    if (hasPending) {
      lastInterval = t - pendingTime;
      if (!writePending(lastInterval)) {
        error = "không ghi được " + error;
        return kPreviewOutputFailed;
      }
    }
    std::swap(pending, upright);
    pendingTime = t;
    hasPending = true;
  }
  if (!hasPending) {
    error = "video không có khung nào để vẽ: " + videoPath;
    return kPreviewBadInput;
  }
  // The last frame lasts to the end of the video, or as long as the one
  // before it when the end is unknown.
  const double toEnd = track.duration - pendingTime;
  const double last = std::isfinite(toEnd) && toEnd > 0 ? toEnd : lastInterval > 0 ? lastInterval : 1.0 / meta.fps;
  // A folder of a longer video of the same size holds slots far past this
  // video's last frame (segment mode fills at most a slot or so beyond it).
  if (meta.n - 1 > lastSlot + static_cast<int64_t>(std::ceil(meta.fps))) {
    error = appendPathComponent(folder, "meta.json") + " không khớp với video: thư mục có " + std::to_string(meta.n) +
            " ô, khung cuối của video ở ô " + std::to_string(lastSlot);
    return kPreviewBadInput;
  }
  if (!writePending(last) || !writer->finish(error)) {
    error = "không ghi được " + error;
    return kPreviewOutputFailed;
  }
  return kPreviewDone;
}

}  // namespace zentro
