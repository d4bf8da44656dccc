// Owning handles for libwebpdemux objects: the demuxer, and the frame and
// chunk iterators it hands out (caller-owned structs whose contents the
// demuxer fills, given back with the matching release call).
// Private to platform/: every handle releases its object when it goes out of
// scope.
#pragma once

#include <webp/demux.h>

#include <memory>

namespace zentro {

struct WebPDemuxerDeleter {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
struct WebPIteratorReleaser {
  void operator()(WebPIterator* frame) const { WebPDemuxReleaseIterator(frame); }
};
struct WebPChunkIteratorReleaser {
  void operator()(WebPChunkIterator* chunk) const { WebPDemuxReleaseChunkIterator(chunk); }
};

using WebPDemuxerPtr = std::unique_ptr<WebPDemuxer, WebPDemuxerDeleter>;
// Releases a filled iterator (WebPDemuxGetFrame, WebPDemuxGetChunk); the
// struct itself is the caller's and is not freed.
using WebPIteratorRelease = std::unique_ptr<WebPIterator, WebPIteratorReleaser>;
using WebPChunkIteratorRelease = std::unique_ptr<WebPChunkIterator, WebPChunkIteratorReleaser>;

}  // namespace zentro
