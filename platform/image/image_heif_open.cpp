// decodeHeifPrimary through the HEIF module (platform/image/heif_module.h),
// loaded on the first HEIF file, once per process; when it cannot be loaded,
// one line on standard error says why and every HEIF file then gives no
// image.
#include <mutex>

#include "platform/image/heif_module.h"
#include "platform/image/image_codecs.h"
#include "platform/os/modules.h"
#include "platform/os/stdio.h"

namespace zentro {

namespace {

const HeifModuleApi* heifModule() {
  static const HeifModuleApi* api = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string error;
    api = static_cast<const HeifModuleApi*>(
        loadModuleTable(kHeifModuleFile, kHeifModuleEntry, kHeifModuleVersion, error));
    if (!api) writeErrorLine(error);
  });
  return api;
}

}  // namespace

std::optional<Image> decodeHeifPrimary(std::span<const uint8_t> file, int64_t maxPixels,
                                       const std::function<void(int width, int height)>& beforeDecode) {
  const HeifModuleApi* api = heifModule();
  Image image;
  auto tell = [](void* context, int width, int height) {
    const auto& callback = *static_cast<const std::function<void(int, int)>*>(context);
    if (callback) callback(width, height);
  };
  if (!api || !api->decodePrimary(file.data(), file.size(), maxPixels, &image, tell,
                                  const_cast<std::function<void(int, int)>*>(&beforeDecode)))
    return std::nullopt;
  return image;
}

}  // namespace zentro
