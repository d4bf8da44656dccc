// Video reading with FFmpeg, in the video module: demux the first video
// stream, decode on the decoder's own threads, convert to BGRA with swscale
// only when a frame's pixels are asked for.
#include "platform/video/video_module.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/os/posix_handles.h"
#include "platform/video/ffmpeg_handles.h"
#include "platform/image/image.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

namespace zentro {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// FFmpeg logs to standard error by default; the tool prints only its own lines.
void silenceFfmpegLog() {
  static const bool silenced = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)silenced;
}

// Still images (a JPEG, a PNG) open as one-frame streams; they are not videos.
bool isStillImageFormat(const AVInputFormat* format) {
  std::string_view name = format->name ? format->name : "";
  return name == "image2" || name.ends_with("_pipe");
}

// Raw elementary streams (an .h264 or .h265 file) carry no time stamps.
bool isTimestampFreeFormat(const AVInputFormat* format) {
  static constexpr std::string_view rawVideo[] = {"h264",      "hevc", "vvc",   "m4v",  "h261", "h263",  "mpegvideo",
                                                  "cavsvideo", "vc1",  "dirac", "avs2", "avs3", "mjpeg", "obu"};
  if (format->flags & AVFMT_NOTIMESTAMPS) return true;
  std::string_view name = format->name ? format->name : "";
  for (std::string_view raw : rawVideo) {
    if (name == raw) return true;
  }
  return false;
}

int findVideoStream(const AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;  // cover art
    return static_cast<int>(i);
  }
  return -1;
}

bool isUsableRational(AVRational r) { return r.num > 0 && r.den > 0; }

// The stream's display matrix (identity without one) and pixel aspect, shown
// as ffmpeg's autorotation shows them (displayTransform), so the transformed
// size is the displayed size.
AffineTransform streamTransform(const AVStream* stream, AVRational sampleAspect) {
  int32_t m[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
  size_t size = 0;
  const uint8_t* side = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (side && size >= 9 * sizeof(int32_t)) std::memcpy(m, side, sizeof m);
  return displayTransform(m, isUsableRational(sampleAspect) ? av_q2d(sampleAspect) : 1.0);
}

// The video stream's own length when the file gives it, else the
// container's from the stream's first time on. Containers count a late
// start in their duration (an MP4 edit list that opens with a long empty
// edit, a Matroska segment whose times start at 10^9 s); the stream's
// length does not include it.
double videoDuration(const AVFormatContext* format, const AVStream* stream) {
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && isUsableRational(stream->time_base)) {
    return static_cast<double>(stream->duration) * stream->time_base.num / stream->time_base.den;
  }
  if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
    double length = static_cast<double>(format->duration) / AV_TIME_BASE;
    if (stream->start_time != AV_NOPTS_VALUE && stream->start_time > 0 && isUsableRational(stream->time_base)) {
      double start = static_cast<double>(stream->start_time) * stream->time_base.num / stream->time_base.den;
      if (start < length) length -= start;
    }
    return length;
  }
  return kNaN;
}

// The opened video file, read by FFmpeg through its own callbacks, so the
// file checked is the file read and no name is ever taken as a URL.
struct VideoFile {
  UniqueFd fd;        // non-blocking: a read waits in poll, where a stop is seen
  int64_t size = -1;  // regular files; -1 for a FIFO (no seeking)
  std::atomic<bool> stopped{false};
};

// How often a read waiting for a pipe's data looks for a stop.
constexpr int kStopCheckMs = 20;

int readVideoFile(void* opaque, uint8_t* buffer, int size) {
  const VideoFile* file = static_cast<const VideoFile*>(opaque);
  for (;;) {
    if (file->stopped.load(std::memory_order_relaxed)) return AVERROR_EXIT;
    ssize_t n = ::read(file->fd.get(), buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd waiting{file->fd.get(), POLLIN, 0};
      ::poll(&waiting, 1, kStopCheckMs);  // data, a hang-up or the time: read again
    } else if (errno != EINTR) {
      return AVERROR(errno);
    }
  }
}

int64_t seekVideoFile(void* opaque, int64_t offset, int whence) {
  const VideoFile* file = static_cast<const VideoFile*>(opaque);
  if (whence & AVSEEK_SIZE) return file->size;
  whence &= ~AVSEEK_FORCE;
  off_t at = ::lseek(file->fd.get(), static_cast<off_t>(offset), whence);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// How long a FIFO may stay without data before it is taken as one without a
// writer (a FIFO opened without blocking reports no hang-up until a writer
// has come and gone).
constexpr int kFifoWaitMs = 500;

// Opens path for reading without waiting on a FIFO's writer. Regular files
// and FIFOs that get data within kFifoWaitMs are accepted; devices,
// folders, sockets and idle FIFOs are not.
bool openVideoFile(const std::string& path, VideoFile& file) {
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.fd.valid()) return false;
  const int fd = file.fd.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    file.size = static_cast<int64_t>(st.st_size);
  } else if (S_ISFIFO(st.st_mode)) {
    pollfd waiting{fd, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, kFifoWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || !(waiting.revents & POLLIN)) return false;
  } else {
    return false;
  }
  return true;  // the fd stays non-blocking: readVideoFile waits for data itself
}

constexpr int kIoBufferBytes = 64 * 1024;

// swscale's vector paths store whole vectors: a row can be written up to its
// stride rounded to the vector size, and the last row past its end. So the
// conversion goes into out's own buffer laid out like av_frame_get_buffer's
// (rows 64-byte aligned, the stride a multiple of 64, slack after the last
// row), and the rows are then moved together in place to packed 4 * width
// rows. The buffer is kept at its larger capacity, so no frame reallocates
// and no second full-size buffer exists.
constexpr size_t kRowAlign = 64;
constexpr size_t kTailSlack = 2 * kRowAlign;

// The size a frame of w x h pixels is handed over at: as decoded up to
// kMaxFramePixels, above that scaled down by one factor on both axes. The
// networks see a few hundred pixels of it and every result is a fraction of
// the picture, so nothing is lost; a full-size copy of an 8192 x 8192
// picture would cost 268 MB as BGRA and as much again in the copies made
// from it.
void deliveredFrameSize(int w, int h, int& outW, int& outH) {
  outW = w;
  outH = h;
  const double pixels = static_cast<double>(w) * static_cast<double>(h);
  if (pixels <= static_cast<double>(kMaxFramePixels)) return;
  const double scale = std::sqrt(static_cast<double>(kMaxFramePixels) / pixels);
  outW = std::max(1, static_cast<int>(w * scale));
  outH = std::max(1, static_cast<int>(h * scale));
}

// Converts f into out as packed BGRA rows of outW x outH pixels.
bool convertToPackedBgra(SwsContext* scaler, const AVFrame* f, int outW, int outH, FrameImage& out) {
  const size_t rowBytes = static_cast<size_t>(outW) * 4;
  const size_t stride = (rowBytes + kRowAlign - 1) / kRowAlign * kRowAlign;
  if (stride > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  const size_t rows = static_cast<size_t>(outH);
  out.bgra.resize(kRowAlign + stride * rows + kTailSlack);
  const size_t lead = (kRowAlign - reinterpret_cast<uintptr_t>(out.bgra.data()) % kRowAlign) % kRowAlign;
  uint8_t* base = out.bgra.data() + lead;
  uint8_t* dst[4] = {base, nullptr, nullptr, nullptr};
  int dstStride[4] = {static_cast<int>(stride), 0, 0, 0};
  const bool converted = sws_scale(scaler, f->data, f->linesize, 0, f->height, dst, dstStride) == outH;
  if (lead != 0 || stride != rowBytes) {
    // Row y moves from lead + y * stride down to y * rowBytes: never forward,
    // so rows not yet moved are intact.
    for (size_t y = 0; y < rows; ++y) std::memmove(out.bgra.data() + y * rowBytes, base + y * stride, rowBytes);
  }
  out.bgra.resize(rowBytes * rows);
  out.width = outW;
  out.height = outH;
  return converted;
}

class FfmpegVideoReader {
 public:
  // Destroyed in reverse order: the demuxer before its input, the input
  // before the file.
  VideoFile file;
  AvIoContextPtr io;
  AvFormatInputPtr format;
  AvCodecContextPtr decoder;
  AvPacketPtr packet;
  AvFramePtr frame;
  SwsContextPtr scaler;
  int streamIndex = -1;
  AVRational timeBase{0, 1};
  // Raw elementary streams carry no time stamps: frames are numbered by the
  // stream's frame rate instead, in the order the decoder returns them.
  bool numberFrames = false;
  AVRational frameRate{25, 1};
  int64_t framesReturned = 0;
  bool draining = false;
  bool finished = false;
  bool holdingFrame = false;
  VideoTrackInfo info;

  const VideoTrackInfo& track() const { return info; }

  // From another thread: a read waiting on a stalled pipe gives up.
  void stopReading() { file.stopped.store(true, std::memory_order_relaxed); }

  bool nextFrame(double& time) {
    if (frame) av_frame_unref(frame.get());
    holdingFrame = false;
    while (!finished) {
      int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == 0) {
        holdingFrame = true;
        time = frameTime();
        return true;
      }
      if (got != AVERROR(EAGAIN) || draining) break;  // end of stream or a decoding error
      if (!sendNextPacket()) break;
    }
    finished = true;
    return false;
  }

  bool framePixels(FrameImage& out) {
    if (!holdingFrame) return false;
    int outW = 0, outH = 0;
    deliveredFrameSize(frame->width, frame->height, outW, outH);
    return convertHeldFrame(outW, outH, out);
  }

  // Scaling and colour conversion in one swscale pass, straight from the
  // decoder's planes: a 1080p frame shrunk to 640 x 360 costs a fraction of
  // its full-size conversion, and no full-size copy exists.
  bool framePixelsScaled(FrameImage& out, int width, int height) {
    if (!holdingFrame || width < 1 || height < 1 || int64_t{width} * height > kMaxFramePixels) return false;
    return convertHeldFrame(width, height, out);
  }

 private:
  bool convertHeldFrame(int outW, int outH, FrameImage& out) {
    const AVFrame* f = frame.get();
    if (f->width <= 0 || f->height <= 0 || !f->data[0] || f->format < 0) return false;
    if (int64_t{f->width} * f->height > kMaxImagePixels) return false;
    SwsContext* cached = sws_getCachedContext(scaler.release(), f->width, f->height,
                                              static_cast<AVPixelFormat>(f->format), outW, outH, AV_PIX_FMT_BGRA,
                                              SWS_BILINEAR, nullptr, nullptr, nullptr);
    scaler.reset(cached);
    if (!scaler) return false;
    setColorDetails(f);
    return convertToPackedBgra(scaler.get(), f, outW, outH, out);
  }

  // Feeds the decoder one packet of our stream, or the end-of-stream flush
  // when the file has no more. False on a read or decoding error.
  bool sendNextPacket() {
    for (;;) {
      int read = av_read_frame(format.get(), packet.get());
      if (read == AVERROR_EOF) {
        draining = true;
        return avcodec_send_packet(decoder.get(), nullptr) == 0;
      }
      if (read < 0) return false;
      if (packet->stream_index != streamIndex) {
        av_packet_unref(packet.get());
        continue;
      }
      int sent = avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
      return sent == 0;
    }
  }

  // Seconds as time stamp x time base, the product formed as value * num / den.
  double frameTime() {
    if (numberFrames) {
      double n = static_cast<double>(framesReturned++);
      return n * frameRate.den / frameRate.num;
    }
    int64_t pts = frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE || !isUsableRational(timeBase)) return kNaN;
    return static_cast<double>(pts) * timeBase.num / timeBase.den;
  }

  // YUV to RGB with the frame's own matrix and range (BT.601 when untagged).
  void setColorDetails(const AVFrame* f) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_RGB)) return;
    int* invTable = nullptr;
    int* table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(scaler.get(), &invTable, &srcRange, &table, &dstRange, &brightness, &contrast,
                                 &saturation) < 0) {
      return;
    }
    int space = f->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : static_cast<int>(f->colorspace);
    const int* coefficients = sws_getCoefficients(space);
    int fullRange = f->color_range == AVCOL_RANGE_JPEG ? 1 : srcRange;
    sws_setColorspaceDetails(scaler.get(), coefficients, fullRange, table, 1, brightness, contrast, saturation);
  }
};

// The first video stream of the file at path, null as openVideo says.
std::unique_ptr<FfmpegVideoReader> openFfmpegVideo(const std::string& path, int maxDecoderThreads, int budget) {
  silenceFfmpegLog();
  auto reader = std::make_unique<FfmpegVideoReader>();

  if (!openVideoFile(path, reader->file)) return nullptr;
  auto* ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (!ioBuffer) return nullptr;
  const bool seekable = reader->file.size >= 0;
  reader->io.reset(avio_alloc_context(ioBuffer, kIoBufferBytes, 0, &reader->file, readVideoFile, nullptr,
                                      seekable ? seekVideoFile : nullptr));
  if (!reader->io) {
    av_free(ioBuffer);
    return nullptr;
  }
  reader->io->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;

  // Demuxers that open further files (playlists) may open local files only.
  AVFormatContext* opened = avformat_alloc_context();
  if (!opened) return nullptr;
  opened->pb = reader->io.get();
  opened->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // The name only helps probing (its extension); on failure FFmpeg frees
  // the context but never a custom input.
  int status = avformat_open_input(&opened, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (status < 0) return nullptr;
  reader->format.reset(opened);
  AVFormatContext* format = opened;
  if (isStillImageFormat(format->iformat)) return nullptr;
  avformat_find_stream_info(format, nullptr);  // a partial result is still usable

  reader->streamIndex = findVideoStream(format);
  if (reader->streamIndex < 0) return nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != reader->streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
  }
  AVStream* stream = format->streams[reader->streamIndex];
  AVRational sampleAspect = av_guess_sample_aspect_ratio(format, stream, nullptr);
  reader->info.naturalWidth = stream->codecpar->width;
  reader->info.naturalHeight = stream->codecpar->height;
  reader->info.preferredTransform = streamTransform(stream, sampleAspect);
  reader->info.duration = videoDuration(format, stream);
  // A picture above the still-image limit is never decoded: the reader
  // gives its size and no frames, and the caller refuses the size.
  if (int64_t{stream->codecpar->width} * stream->codecpar->height > kMaxImagePixels) {
    reader->finished = true;
    return reader;
  }

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return nullptr;
  reader->decoder.reset(avcodec_alloc_context3(codec));
  if (!reader->decoder) return nullptr;
  AVCodecContext* decoder = reader->decoder.get();
  if (avcodec_parameters_to_context(decoder, stream->codecpar) < 0) return nullptr;
  decoder->pkt_timebase = stream->time_base;
  decoder->thread_count =
      videoDecoderThreadsFor(stream->codecpar->width, stream->codecpar->height, maxDecoderThreads, budget);
  decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  // The decoder itself refuses pictures above the limit when the stream
  // grows midway.
  decoder->max_pixels = kMaxImagePixels;
  if (avcodec_open2(decoder, codec, nullptr) < 0) return nullptr;

  reader->packet.reset(av_packet_alloc());
  reader->frame.reset(av_frame_alloc());
  if (!reader->packet || !reader->frame) return nullptr;

  reader->timeBase = stream->time_base;
  reader->numberFrames = isTimestampFreeFormat(format->iformat);
  if (isUsableRational(stream->avg_frame_rate)) {
    reader->frameRate = stream->avg_frame_rate;
  } else if (isUsableRational(stream->r_frame_rate)) {
    reader->frameRate = stream->r_frame_rate;
  }
  return reader;
}

FfmpegVideoReader* readerOf(void* handle) { return static_cast<FfmpegVideoReader*>(handle); }

}  // namespace

void* moduleOpenReader(const char* path, int maxDecoderThreads, int budget) {
  return openFfmpegVideo(path, maxDecoderThreads, budget).release();
}
void moduleCloseReader(void* reader) { delete readerOf(reader); }
const VideoTrackInfo* moduleTrack(void* reader) { return &readerOf(reader)->track(); }
bool moduleNextFrame(void* reader, double* time) { return readerOf(reader)->nextFrame(*time); }
bool moduleFramePixels(void* reader, FrameImage* out) { return readerOf(reader)->framePixels(*out); }
bool moduleFramePixelsScaled(void* reader, FrameImage* out, int width, int height) {
  return readerOf(reader)->framePixelsScaled(*out, width, height);
}
void moduleStopReading(void* reader) { readerOf(reader)->stopReading(); }

}  // namespace zentro
