// Owning handles for FFmpeg objects (demuxer, muxer, custom input and
// output, decoder and encoder, frame, packet, scaler).
// Private to platform/: every handle frees its object with the matching FFmpeg
// call when it goes out of scope.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace zentro {

struct AvFormatInputDeleter {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
// A muxer (avformat_alloc_output_context2); its custom output is owned apart.
struct AvFormatOutputDeleter {
  void operator()(AVFormatContext* ctx) const { avformat_free_context(ctx); }
};
// A custom input or output context and its buffer (the buffer may have been replaced
// by FFmpeg, so it is freed through the context).
struct AvIoContextDeleter {
  void operator()(AVIOContext* ctx) const {
    av_freep(&ctx->buffer);
    avio_context_free(&ctx);
  }
};
struct AvCodecContextDeleter {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct AvFrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct AvPacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwsContextDeleter {
  void operator()(SwsContext* ctx) const { sws_freeContext(ctx); }
};

// An opened input (avformat_open_input), closed with avformat_close_input.
using AvFormatInputPtr = std::unique_ptr<AVFormatContext, AvFormatInputDeleter>;
using AvFormatOutputPtr = std::unique_ptr<AVFormatContext, AvFormatOutputDeleter>;
using AvIoContextPtr = std::unique_ptr<AVIOContext, AvIoContextDeleter>;
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextDeleter>;
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameDeleter>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;

}  // namespace zentro
