// Model files built into the tool: network weights and face-geometry data,
// byte for byte as published in their packages (pinned by SHA-256 in
// models/SHA256SUMS), one a row of models/sources.txt. Read-only, valid for
// the whole run, each 64-byte aligned.
// The selfie-segmentation models are built into the test and bench programs
// only (test data of the TFLite reader); in the tool their bytes are empty.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/nn/model_list.h"  // generated from models/sources.txt by cmake/models.cmake

namespace zentro {

// One value a row of models/sources.txt, in its order (its fourth column).
enum class ModelFile {
#define ZENTRO_MODEL_ID(id, symbol, name, kind) id,
  ZENTRO_MODEL_FILES(ZENTRO_MODEL_ID)
#undef ZENTRO_MODEL_ID
};

inline constexpr ModelFile kAllModelFiles[] = {
#define ZENTRO_MODEL_VALUE(id, symbol, name, kind) ModelFile::id,
    ZENTRO_MODEL_FILES(ZENTRO_MODEL_VALUE)
#undef ZENTRO_MODEL_VALUE
};

// The file's bytes; never empty, except for a tests-only file in the tool.
std::span<const uint8_t> modelBytes(ModelFile file);

// The file's published name, e.g. "face_landmark.tflite", for messages.
std::string_view modelFileName(ModelFile file);

}  // namespace zentro
