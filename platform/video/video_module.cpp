// The video module's one exported symbol (the module is built with hidden
// visibility).
#include "platform/video/video_module.h"

extern "C" __attribute__((visibility("default"))) const void* zentro_video_module() {
  using namespace zentro;
  static const VideoModuleApi api = {
      kVideoModuleVersion, moduleOpenReader,  moduleCloseReader,       moduleTrack,
      moduleNextFrame,     moduleFramePixels, moduleFramePixelsScaled, moduleStopReading,
      moduleOpenWriter,    moduleCloseWriter, moduleWriteFrame,        moduleFinishWriter};
  return &api;
}
