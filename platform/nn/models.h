// Model files built into the tool: network weights and face-geometry data,
// byte for byte as published in their packages (pinned by SHA-256 in
// models/SHA256SUMS). Read-only, valid for the whole run, each 64-byte aligned.
// The selfie-segmentation models are built into the test and bench programs
// only (test data of the TFLite reader); in the tool their bytes are empty.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zentro {

enum class ModelFile {
  faceDetectionFullRange,       // face_detection_full_range.tflite, 192x192 input
  faceDetectionShortRange,      // face_detection_short_range.tflite, 128x128 input
  faceLandmark,                 // face_landmark.tflite, 468-point face mesh
  faceGeometryMetadata,         // geometry_pipeline_metadata_landmarks.binarypb, canonical face
  selfieSegmentation,           // selfie_segmentation.tflite, 256x256 input (tests and benches only)
  selfieSegmentationLandscape,  // selfie_segmentation_landscape.tflite, 144x256 input (tests and benches only)
  centernetJson,                // centernet.json, TensorFlow.js topology of the body detector
  centernetWeights,             // centernet.bin, its weights (float16), 512x512 input
  rvmJson,                      // rvm.json, TensorFlow.js topology of the video-matting network
  rvmWeights,                   // rvm.bin, its weights (uint8 with min and scale), any input size
};

inline constexpr ModelFile kAllModelFiles[] = {
    ModelFile::faceDetectionFullRange,
    ModelFile::faceDetectionShortRange,
    ModelFile::faceLandmark,
    ModelFile::faceGeometryMetadata,
    ModelFile::selfieSegmentation,
    ModelFile::selfieSegmentationLandscape,
    ModelFile::centernetJson,
    ModelFile::centernetWeights,
    ModelFile::rvmJson,
    ModelFile::rvmWeights,
};

// The file's bytes; never empty, except for a tests-only file in the tool.
std::span<const uint8_t> modelBytes(ModelFile file);

// The file's published name, e.g. "face_landmark.tflite", for messages.
std::string_view modelFileName(ModelFile file);

}  // namespace zentro
