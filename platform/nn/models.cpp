#include "platform/nn/models.h"

#include <iterator>

// cmake/models.cmake embeds each file listed in models/sources.txt as the
// symbol zentro_model_<name>, its byte count in zentro_model_<name>_size;
// every character of the name that is not a letter or digit becomes '_'.
#define ZENTRO_MODEL_SYMBOLS(id)                                                      \
  extern "C" __attribute__((visibility("hidden"))) const uint8_t zentro_model_##id[]; \
  extern "C" __attribute__((visibility("hidden"))) const uint64_t zentro_model_##id##_size;

ZENTRO_MODEL_SYMBOLS(face_detection_full_range_tflite)
ZENTRO_MODEL_SYMBOLS(face_detection_short_range_tflite)
ZENTRO_MODEL_SYMBOLS(face_landmark_tflite)
ZENTRO_MODEL_SYMBOLS(geometry_pipeline_metadata_landmarks_binarypb)
// tests-only rows: defined in the test and bench programs alone; null in the tool.
#define ZENTRO_TEST_MODEL_SYMBOLS(id)                                                       \
  extern "C" __attribute__((weak, visibility("hidden"))) const uint8_t zentro_model_##id[]; \
  extern "C" __attribute__((weak, visibility("hidden"))) const uint64_t zentro_model_##id##_size;

ZENTRO_TEST_MODEL_SYMBOLS(selfie_segmentation_tflite)
ZENTRO_TEST_MODEL_SYMBOLS(selfie_segmentation_landscape_tflite)
ZENTRO_MODEL_SYMBOLS(centernet_json)
ZENTRO_MODEL_SYMBOLS(centernet_bin)
ZENTRO_MODEL_SYMBOLS(rvm_json)
ZENTRO_MODEL_SYMBOLS(rvm_bin)

namespace zentro {
namespace {

struct EmbeddedModel {
  std::string_view name;
  const uint8_t* bytes;
  const uint64_t* size;
};

#define ZENTRO_MODEL(id, fileName) \
  { fileName, zentro_model_##id, &zentro_model_##id##_size }

// Indexed by ModelFile.
const EmbeddedModel kEmbeddedModels[] = {
    ZENTRO_MODEL(face_detection_full_range_tflite, "face_detection_full_range.tflite"),
    ZENTRO_MODEL(face_detection_short_range_tflite, "face_detection_short_range.tflite"),
    ZENTRO_MODEL(face_landmark_tflite, "face_landmark.tflite"),
    ZENTRO_MODEL(geometry_pipeline_metadata_landmarks_binarypb, "geometry_pipeline_metadata_landmarks.binarypb"),
    ZENTRO_MODEL(selfie_segmentation_tflite, "selfie_segmentation.tflite"),
    ZENTRO_MODEL(selfie_segmentation_landscape_tflite, "selfie_segmentation_landscape.tflite"),
    ZENTRO_MODEL(centernet_json, "centernet.json"),
    ZENTRO_MODEL(centernet_bin, "centernet.bin"),
    ZENTRO_MODEL(rvm_json, "rvm.json"),
    ZENTRO_MODEL(rvm_bin, "rvm.bin"),
};

static_assert(std::size(kEmbeddedModels) == std::size(kAllModelFiles));

const EmbeddedModel& embeddedModel(ModelFile file) { return kEmbeddedModels[static_cast<size_t>(file)]; }

}  // namespace

std::span<const uint8_t> modelBytes(ModelFile file) {
  const EmbeddedModel& m = embeddedModel(file);
  if (!m.bytes || !m.size) return {};  // a tests-only file, in the tool
  return {m.bytes, static_cast<size_t>(*m.size)};
}

std::string_view modelFileName(ModelFile file) { return embeddedModel(file).name; }

}  // namespace zentro
