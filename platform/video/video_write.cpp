// Video writing with FFmpeg, in the video module: libx264 through
// libavcodec, the MP4 muxer of libavformat writing through a custom output
// into the descriptor the caller opened (its whole-file temporary), BGRA to
// 4:2:0 BT.709 through swscale.
#include "platform/video/video_module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/video/ffmpeg_handles.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace zentro {
namespace {

// Presentation times are kept in 1/90000 s, the MPEG clock: frame times of
// the usual rates (24, 25, 30000/1001, 50, 60 a second) are whole ticks.
constexpr AVRational kTimeBase{1, 90000};
constexpr int kIoBufferBytes = 64 * 1024;
// A preview: fast to make, small, sharp enough to judge a mask's edge.
constexpr const char* kPreset = "veryfast";
constexpr const char* kQuality = "20";  // libx264's constant rate factor

std::string ffmpegMessage(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The output: the caller's descriptor and its write-everything call.
struct WriterOutput {
  int fd = -1;
  ModuleWriteAll writeAll = nullptr;
};

int writeToFile(void* opaque, uint8_t* data, int size) {
  const WriterOutput* out = static_cast<const WriterOutput*>(opaque);
  if (!out->writeAll(out->fd, std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(size)))) {
    return AVERROR(errno ? errno : EIO);
  }
  return size;
}

int64_t seekInFile(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<const WriterOutput*>(opaque)->fd;
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? int64_t{st.st_size} : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : int64_t{at};
}

class FfmpegVideoWriter {
 public:
  // Destroyed in reverse order: the muxer before its output.
  std::string path;
  WriterOutput output;
  AvIoContextPtr io;
  AvFormatOutputPtr format;
  AvCodecContextPtr encoder;
  AVStream* stream = nullptr;
  AvFramePtr bgra, yuv;
  AvPacketPtr packet;
  SwsContextPtr scaler;
  int width = 0, height = 0;  // the frames handed in
  int64_t lastPts = INT64_MIN;
  std::map<int64_t, int64_t> durations;  // pts -> duration, until its packet comes out
  bool failed = false;

  bool fail(std::string& error, const std::string& what, int code) {
    failed = true;
    error = path + ": " + what + (code ? ": " + ffmpegMessage(code) : "");
    return false;
  }

  // Moves every packet the encoder has ready into the file.
  bool drain(std::string& error) {
    for (;;) {
      int r = avcodec_receive_packet(encoder.get(), packet.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return fail(error, "H.264 encoding failed", r);
      auto it = durations.find(packet->pts);
      if (it != durations.end()) {
        packet->duration = it->second;
        durations.erase(it);
      }
      av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      r = av_interleaved_write_frame(format.get(), packet.get());  // takes the packet's data
      if (r < 0) return fail(error, "writing failed", r);
    }
  }

  bool writeFrame(const FrameImage& frame, double time, double duration, std::string& error) {
    if (failed) return fail(error, "the writer failed earlier", 0);
    if (frame.width != width || frame.height != height ||
        frame.bgra.size() < static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
      return fail(error, "frame of another size", 0);
    }
    if (!std::isfinite(time) || std::fabs(time) > 1e9) return fail(error, "frame time out of range", 0);
    int64_t pts = std::llround(time * kTimeBase.den);
    if (pts <= lastPts) pts = lastPts + 1;
    lastPts = pts;
    const double ticks = std::isfinite(duration) && duration > 0 && duration < 1e6 ? duration * kTimeBase.den : 0;
    durations[pts] = std::max<int64_t>(1, std::llround(ticks));

    // The caller's rows are packed; swscale reads whole vectors, so they go
    // through a frame buffer with FFmpeg's own alignment and padding first.
    int r = av_frame_make_writable(bgra.get());
    if (r < 0) return fail(error, "out of memory", r);
    for (int y = 0; y < yuv->height; ++y) {
      std::memcpy(bgra->data[0] + static_cast<ptrdiff_t>(y) * bgra->linesize[0],
                  frame.bgra.data() + static_cast<size_t>(y) * width * 4, static_cast<size_t>(yuv->width) * 4);
    }
    r = av_frame_make_writable(yuv.get());
    if (r < 0) return fail(error, "out of memory", r);
    sws_scale(scaler.get(), bgra->data, bgra->linesize, 0, yuv->height, yuv->data, yuv->linesize);
    yuv->pts = pts;
    r = avcodec_send_frame(encoder.get(), yuv.get());
    if (r < 0) return fail(error, "H.264 encoding failed", r);
    return drain(error);
  }

  // Ends the stream; the caller then commits its file.
  bool finish(std::string& error) {
    if (failed) return fail(error, "the writer failed earlier", 0);
    int r = avcodec_send_frame(encoder.get(), nullptr);
    if (r < 0) return fail(error, "H.264 encoding failed", r);
    if (!drain(error)) return false;
    r = av_write_trailer(format.get());
    if (r < 0) return fail(error, "writing failed", r);
    avio_flush(io.get());
    if (io->error < 0) return fail(error, "writing failed", io->error);
    failed = true;  // one finish per writer
    return true;
  }
};

std::unique_ptr<FfmpegVideoWriter> openFfmpegWriter(const std::string& path, int fd, ModuleWriteAll writeAll, int width,
                                                    int height, int budget, std::string& error) {
  error.clear();
  av_log_set_level(AV_LOG_QUIET);
  const int evenW = width & ~1, evenH = height & ~1;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    error = path + ": no H.264 encoder (libx264) in this FFmpeg";
    return nullptr;
  }
  auto w = std::make_unique<FfmpegVideoWriter>();
  w->path = path;
  w->width = width;
  w->height = height;
  w->output = {fd, writeAll};

  AVFormatContext* format = nullptr;
  int r = avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr);
  w->format.reset(format);
  if (r < 0 || !format) {
    w->fail(error, "no MP4 muxer", r);
    return nullptr;
  }
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer) w->io.reset(avio_alloc_context(buffer, kIoBufferBytes, 1, &w->output, nullptr, writeToFile, seekInFile));
  if (!w->io) {
    av_free(buffer);
    w->fail(error, "out of memory", 0);
    return nullptr;
  }
  format->pb = w->io.get();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;

  w->encoder.reset(avcodec_alloc_context3(codec));
  w->packet.reset(av_packet_alloc());
  w->bgra.reset(av_frame_alloc());
  w->yuv.reset(av_frame_alloc());
  if (!w->encoder || !w->packet || !w->bgra || !w->yuv) {
    w->fail(error, "out of memory", 0);
    return nullptr;
  }
  AVCodecContext* enc = w->encoder.get();
  enc->width = evenW;
  enc->height = evenH;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = kTimeBase;
  enc->sample_aspect_ratio = AVRational{1, 1};
  enc->color_range = AVCOL_RANGE_MPEG;
  enc->colorspace = AVCOL_SPC_BT709;
  enc->color_primaries = AVCOL_PRI_BT709;
  enc->color_trc = AVCOL_TRC_BT709;
  enc->thread_count = budget;
  // Without B-frames packets come in presentation order, so the last
  // packet's duration is the last frame's, and the file ends where the last
  // frame does (the MP4 muxer takes the length from the last packet).
  enc->max_b_frames = 0;
  if (format->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(enc->priv_data, "preset", kPreset, 0);
  av_opt_set(enc->priv_data, "crf", kQuality, 0);
  r = avcodec_open2(enc, codec, nullptr);
  if (r < 0) {
    w->fail(error, "H.264 encoder refused the settings", r);
    return nullptr;
  }
  w->stream = avformat_new_stream(format, nullptr);
  if (!w->stream) {
    w->fail(error, "out of memory", 0);
    return nullptr;
  }
  w->stream->time_base = kTimeBase;
  w->stream->sample_aspect_ratio = enc->sample_aspect_ratio;
  r = avcodec_parameters_from_context(w->stream->codecpar, enc);
  if (r < 0) {
    w->fail(error, "out of memory", r);
    return nullptr;
  }
  r = avformat_write_header(format, nullptr);
  if (r < 0) {
    w->fail(error, "writing failed", r);
    return nullptr;
  }

  w->bgra->format = AV_PIX_FMT_BGRA;
  w->bgra->width = evenW;
  w->bgra->height = evenH;
  w->yuv->format = AV_PIX_FMT_YUV420P;
  w->yuv->width = evenW;
  w->yuv->height = evenH;
  if (av_frame_get_buffer(w->bgra.get(), 0) < 0 || av_frame_get_buffer(w->yuv.get(), 0) < 0) {
    w->fail(error, "out of memory", 0);
    return nullptr;
  }
  w->scaler.reset(sws_getContext(evenW, evenH, AV_PIX_FMT_BGRA, evenW, evenH, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                 nullptr, nullptr));
  if (!w->scaler) {
    w->fail(error, "no BGRA to YUV conversion", 0);
    return nullptr;
  }
  // BT.709 limited range, as the stream is tagged.
  int* invTable = nullptr;
  int* table = nullptr;
  int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(w->scaler.get(), &invTable, &srcRange, &table, &dstRange, &brightness, &contrast,
                               &saturation) >= 0) {
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(w->scaler.get(), invTable, 1, bt709, 0, brightness, contrast, saturation);
  }
  return w;
}

FfmpegVideoWriter* writerOf(void* handle) { return static_cast<FfmpegVideoWriter*>(handle); }

}  // namespace

void* moduleOpenWriter(const char* path, int fd, ModuleWriteAll writeAll, int width, int height, int budget,
                       std::string* error) {
  return openFfmpegWriter(path, fd, writeAll, width, height, budget, *error).release();
}
void moduleCloseWriter(void* writer) { delete writerOf(writer); }
bool moduleWriteFrame(void* writer, const FrameImage* frame, double time, double duration, std::string* error) {
  return writerOf(writer)->writeFrame(*frame, time, duration, *error);
}
bool moduleFinishWriter(void* writer, std::string* error) { return writerOf(writer)->finish(*error); }

}  // namespace zentro
