// The TFLite reader and the runner on the real models built into the tool:
// shapes, plausible results on a real face against a gray picture, and clean
// failures on truncated, corrupted and unsupported files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "platform/image/image.h"
#include "platform/nn/models.h"
#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_tflite.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

using Shapes = std::vector<std::vector<int>>;

// Shapes hold one inner vector per tensor in index order, and the load test compares them exactly,
// so a changed tensor order fails as well as a changed dimension.
struct ModelFacts {
  ModelFile file;
  Shapes inputs;
  Shapes outputs;
};

// Shapes put height before width, as the 144 by 256 landscape model shows. For the detectors the
// order of outputs matters too: bestDetection reads output 0 as 16 box values per anchor and
// output 1 as one score per anchor.
const ModelFacts kModels[] = {
    {ModelFile::faceDetectionShortRange, {{1, 128, 128, 3}}, {{1, 896, 16}, {1, 896, 1}}},
    {ModelFile::faceDetectionFullRange, {{1, 192, 192, 3}}, {{1, 2304, 16}, {1, 2304, 1}}},
    {ModelFile::faceLandmark, {{1, 192, 192, 3}}, {{1, 1, 1, 468 * 3}, {1, 1, 1, 1}}},
    {ModelFile::selfieSegmentation, {{1, 256, 256, 3}}, {{1, 256, 256, 1}}},
    {ModelFile::selfieSegmentationLandscape, {{1, 144, 256, 3}}, {{1, 144, 256, 1}}},
};

// A failed load is recorded with EXPECT, since a function that returns a value cannot use ASSERT.
// The caller then gets a null handle and must check it before dereferencing.
NnModelHandle load(ModelFile file, int threads = 1) {
  NnLoadResult loaded = loadTfliteModel(modelBytes(file), threads);
  EXPECT_TRUE(loaded.model) << modelFileName(file) << ": " << loaded.error;
  return std::move(loaded.model);
}

// Turns a raw model score into 0..1, with 0 mapping to 0.5. The detector and face mesh scores need
// it; the segmentation test reads its mask values directly.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Writes the image, resampled bilinearly to the model's input size, as
// value * scale + offset per channel (R, G, B).
void writeInput(NnModel& model, const Image& image, float scale, float offset) {
  const NnTensorInfo& info = modelInputInfo(model, 0);
  const int h = info.shape[1], w = info.shape[2];
  float* in = modelInput(model, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The half-pixel shifts align pixel centres rather than corners. From 128 rows to 192, y = 0
      // gives 0.5 * 128 / 192 - 0.5 = -0.17, clamped to 0, and y = 191 gives 127.17, clamped to
      // 127, so no sample falls outside the image.
      const float sy = std::clamp((y + 0.5f) * image.height / h - 0.5f, 0.0f, image.height - 1.0f);
      const float sx = std::clamp((x + 0.5f) * image.width / w - 0.5f, 0.0f, image.width - 1.0f);
      const int y0 = static_cast<int>(sy), x0 = static_cast<int>(sx);
      // On the last row or column the second neighbour would lie past the image, so it falls back
      // to the same pixel; the weight there is 0 anyway.
      const int y1 = std::min(y0 + 1, image.height - 1), x1 = std::min(x0 + 1, image.width - 1);
      const float fy = sy - y0, fx = sx - x0;
      for (int c = 0; c < 3; ++c) {
        auto px = [&](int yy, int xx) {
          return static_cast<float>(image.rgb[static_cast<size_t>((yy * image.width + xx) * 3 + c)]);
        };
        // Blends horizontally within the two rows first, then vertically between them.
        const float v =
            (px(y0, x0) * (1 - fx) + px(y0, x1) * fx) * (1 - fy) + (px(y1, x0) * (1 - fx) + px(y1, x1) * fx) * fy;
        in[(y * w + x) * 3 + c] = v * scale + offset;
      }
    }
}

// A flat picture stays flat at whatever size it is resampled to, so callers can pass any small
// size.
Image grayImage(int w, int h) { return {w, h, std::vector<uint8_t>(static_cast<size_t>(w * h * 3), 128)}; }

// When decoding fails the test is marked failed, but a small gray image is still returned so that
// callers have valid pixels to work on.
Image hopper() {
  std::optional<Image> image = decodeImageFile(test::mediaDir() + "/orientation/hopper.png");
  EXPECT_TRUE(image);
  return image ? *image : grayImage(8, 8);
}

TEST(NnTflite, RealModelsLoadWithTheirShapes) {
  for (const ModelFacts& facts : kModels) {
    SCOPED_TRACE(std::string(modelFileName(facts.file)));
    NnModelHandle model = load(facts.file);
    ASSERT_TRUE(model);
    Shapes inputs, outputs;
    for (size_t i = 0; i < modelInputCount(*model); ++i) inputs.push_back(modelInputInfo(*model, i).shape);
    for (size_t i = 0; i < modelOutputCount(*model); ++i) outputs.push_back(modelOutputInfo(*model, i).shape);
    EXPECT_EQ(inputs, facts.inputs);
    EXPECT_EQ(outputs, facts.outputs);
    // Looking up the name of output 0 must lead back to index 0, and an unknown name must give -1
    // rather than a valid index.
    EXPECT_EQ(findModelOutput(*model, modelOutputInfo(*model, 0).name), 0);
    EXPECT_EQ(findModelOutput(*model, "no such tensor"), -1);
  }
}

// Best detection of a face detector: its score and box centre in input
// pixels. Anchors: short range 16x16 cells with 2 anchors and 8x8 with 6;
// full range 48x48 with 1; the box offsets are relative to the anchor centre.
struct Detection {
  // Starting at 0 lets the first anchor with a positive sigmoid score replace this empty result.
  float score = 0;
  float x = 0, y = 0, size = 0;
};

// Reads the outputs of the latest run, so runModel must have succeeded on this model first.
Detection bestDetection(const NnModel& model) {
  const int size = modelInputInfo(model, 0).shape[1];
  const float* boxes = modelOutput(model, 0);
  const float* scores = modelOutput(model, 1);
  const size_t n = modelOutputInfo(model, 1).elementCount;
  // The score count tells the two detectors apart: 16 * 16 * 2 + 8 * 8 * 6 = 512 + 384 = 896 is
  // the short range one, and 48 * 48 = 2304 the full range one.
  const std::vector<std::pair<int, int>> layers = n == 896 ? std::vector<std::pair<int, int>>{{16, 2}, {8, 6}}
                                                           : std::vector<std::pair<int, int>>{{48, 1}};
  Detection best;
  size_t index = 0;
  for (auto [grid, perCell] : layers)
    for (int cell = 0; cell < grid * grid; ++cell)
      for (int k = 0; k < perCell; ++k, ++index) {
        // The index runs on across layers without a reset, so the loop order (layer, row, column,
        // anchor) has to match the order of the model's outputs.
        const float score = sigmoid(scores[index]);
        if (score <= best.score) continue;
        const float* box = boxes + index * 16;
        // The cell number splits into column (remainder) and row (quotient). With size 128 and
        // grid 16, cell 17 is column 1, row 1, centred at 1.5 * 128 / 16 = 12 pixels on both axes,
        // to which the box offsets are added.
        best = {score, (cell % grid + 0.5f) * size / grid + box[0], (cell / grid + 0.5f) * size / grid + box[1],
                box[2]};
      }
  // Confirms that the assumed anchor layout accounts for exactly as many scores as the model
  // produced.
  EXPECT_EQ(index, n);
  return best;
}

TEST(NnTfliteMedia, FaceDetectorsFindTheFaceAndNotOnGray) {
  ZENTRO_REQUIRE_MEDIA(test::mediaDir() + "/orientation/hopper.png");
  const Image face = hopper();  // 128x128, the face fills most of it
  for (ModelFile file : {ModelFile::faceDetectionShortRange, ModelFile::faceDetectionFullRange}) {
    SCOPED_TRACE(std::string(modelFileName(file)));
    NnModelHandle model = load(file);
    ASSERT_TRUE(model);
    const float size = static_cast<float>(modelInputInfo(*model, 0).shape[1]);
    // Maps bytes 0..255 to -1..1, whereas the mesh and segmentation models below are fed 0..1.
    writeInput(*model, face, 1 / 127.5f, -1);
    ASSERT_TRUE(runModel(*model));
    const Detection d = bestDetection(*model);
    EXPECT_GT(d.score, 0.7f);
    // Tolerances scale with the input size. For 128 pixels the centre must be within 16 of 64
    // across and about 21 down, and the box must be larger than 32.
    EXPECT_NEAR(d.x, size / 2, size / 8);
    EXPECT_NEAR(d.y, size / 2, size / 6);
    EXPECT_GT(d.size, size / 4);

    // The same handle runs again with new input, so a result left over from the face would fail
    // the low score check.
    writeInput(*model, grayImage(64, 64), 1 / 127.5f, -1);
    ASSERT_TRUE(runModel(*model));
    EXPECT_LT(bestDetection(*model).score, 0.3f);
  }
}

TEST(NnTfliteMedia, FaceMeshSeesAFaceAndNotGray) {
  ZENTRO_REQUIRE_MEDIA(test::mediaDir() + "/orientation/hopper.png");
  NnModelHandle model = load(ModelFile::faceLandmark);
  ASSERT_TRUE(model);
  writeInput(*model, hopper(), 1 / 255.0f, 0);
  ASSERT_TRUE(runModel(*model));
  // Output 1 is a single raw face score; output 0 holds 468 points of three values each.
  EXPECT_GT(sigmoid(modelOutput(*model, 1)[0]), 0.9f);
  const float* mesh = modelOutput(*model, 0);
  float minX = 1e9f, maxX = -1e9f;
  // The first two values of each point are in input pixels, so they must stay within 0..192. The
  // third is not checked.
  for (int i = 0; i < 468; ++i) {
    EXPECT_GE(mesh[3 * i], 0.0f);
    EXPECT_LE(mesh[3 * i], 192.0f);
    EXPECT_GE(mesh[3 * i + 1], 0.0f);
    EXPECT_LE(mesh[3 * i + 1], 192.0f);
    minX = std::min(minX, mesh[3 * i]);
    maxX = std::max(maxX, mesh[3 * i]);
  }
  EXPECT_GT(maxX - minX, 192 / 3.0f);  // a face, not a collapsed point set

  writeInput(*model, grayImage(16, 16), 1 / 255.0f, 0);
  ASSERT_TRUE(runModel(*model));
  EXPECT_LT(sigmoid(modelOutput(*model, 1)[0]), 0.1f);
}

TEST(NnTfliteMedia, SegmentationMarksThePersonAndNotGray) {
  ZENTRO_REQUIRE_MEDIA(test::mediaDir() + "/orientation/hopper.png");
  const Image face = hopper();
  for (ModelFile file : {ModelFile::selfieSegmentation, ModelFile::selfieSegmentationLandscape}) {
    SCOPED_TRACE(std::string(modelFileName(file)));
    NnModelHandle model = load(file);
    ASSERT_TRUE(model);
    const int h = modelOutputInfo(*model, 0).shape[1], w = modelOutputInfo(*model, 0).shape[2];
    // Mean of the mask over the half-open ranges x0..x1 and y0..y1, which must not be empty. It
    // fetches the output on each call, so it serves both runs below.
    auto meanOver = [&](int x0, int x1, int y0, int y1) {
      double sum = 0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) sum += modelOutput(*model, 0)[y * w + x];
      return sum / ((x1 - x0) * (y1 - y0));
    };
    writeInput(*model, face, 1 / 255.0f, 0);
    ASSERT_TRUE(runModel(*model));
    // At 256 by 256 this is the square 96..160 on both axes; in the landscape model the rows are
    // 54..90.
    EXPECT_GT(meanOver(w * 3 / 8, w * 5 / 8, h * 3 / 8, h * 5 / 8), 0.9);  // the face
    EXPECT_LT(meanOver(0, w / 16, 0, h / 4), 0.3);                         // background, top left

    writeInput(*model, grayImage(16, 16), 1 / 255.0f, 0);
    ASSERT_TRUE(runModel(*model));
    EXPECT_LT(meanOver(0, w, 0, h), 0.05);
  }
}

TEST(NnTfliteMedia, ThreadCountDoesNotChangeResults) {
  ZENTRO_REQUIRE_MEDIA(test::mediaDir() + "/orientation/hopper.png");
  const Image face = hopper();
  for (ModelFile file : {ModelFile::faceLandmark, ModelFile::selfieSegmentation}) {
    NnModelHandle one = load(file, 1), several = load(file, 4);
    ASSERT_TRUE(one && several);
    writeInput(*one, face, 1 / 255.0f, 0);
    writeInput(*several, face, 1 / 255.0f, 0);
    ASSERT_TRUE(runModel(*one));
    ASSERT_TRUE(runModel(*several));
    for (size_t o = 0; o < modelOutputCount(*one); ++o)
      for (size_t i = 0; i < modelOutputInfo(*one, o).elementCount; ++i) {
        const float a = modelOutput(*one, o)[i], b = modelOutput(*several, o)[i];
        // The tolerance is absolute near zero and relative for large values: 1e-4 at 0, about
        // 0.0101 at 100. Results therefore need not match bit for bit, and ASSERT stops at the
        // first mismatch instead of reporting thousands.
        ASSERT_NEAR(a, b, 1e-4 * (1 + std::fabs(a))) << modelFileName(file) << " output " << o << " element " << i;
      }
  }
}

// ---- Broken and unsupported files ---------------------------------------------

std::vector<uint8_t> copyOf(ModelFile file) {
  // The built-in bytes are read-only, so tests that edit or cut a model work on their own copy.
  const std::span<const uint8_t> bytes = modelBytes(file);
  return {bytes.begin(), bytes.end()};
}

// Navigation in a well-formed flatbuffer, for editing real models in place.
struct FlatEdit {
  // Positions are byte offsets into this buffer and are not bounds-checked, so use this only on
  // intact models. Edits must keep the length of the data, or the stored offsets would no longer
  // fit.
  std::vector<uint8_t>& b;

  // Copying avoids an unaligned read through a cast pointer. Flatbuffers are little-endian, so
  // this relies on a little-endian host.
  uint32_t u32(size_t pos) const {
    uint32_t v;
    std::memcpy(&v, b.data() + pos, 4);
    return v;
  }
  // Offsets are stored relative to their own position; at position 0 this leads to the root table.
  size_t follow(size_t pos) const { return pos + u32(pos); }
  // Position of field `id` of the table at `table`, or 0 when absent.
  size_t field(size_t table, int id) const {
    // A table starts with a signed distance that is subtracted to reach its vtable, which may
    // therefore lie before or after it.
    int32_t back;
    std::memcpy(&back, b.data() + table, 4);
    const size_t vtable = static_cast<size_t>(static_cast<int64_t>(table) - back);
    uint16_t vtableBytes, offset = 0;
    std::memcpy(&vtableBytes, b.data() + vtable, 2);
    // Two 16-bit sizes precede the vtable entries, so field 3 sits at bytes 10 and 11 and needs a
    // vtable of at least 12 bytes. In a shorter one the field counts as absent.
    if (4u + 2u * id + 2u <= vtableBytes) std::memcpy(&offset, b.data() + vtable + 4 + 2 * id, 2);
    return offset ? table + offset : 0;
  }
  // Tables of the vector in field `id`.
  std::vector<size_t> tables(size_t table, int id) const {
    // The field must be present: for an absent one field returns 0, and follow would go to the
    // root table instead.
    const size_t v = follow(field(table, id));
    std::vector<size_t> out;
    // Elements start after the 4-byte count, and each offset is relative to its own slot, not to
    // the start of the vector.
    for (uint32_t i = 0; i < u32(v); ++i) out.push_back(follow(v + 4 + 4 * i));
    return out;
  }
  std::string string(size_t table, int id) const {
    const size_t s = follow(field(table, id));
    return {reinterpret_cast<const char*>(b.data() + s + 4), u32(s)};
  }
};

// Rewrites every operator code `from` to `to` (OperatorCode's old byte field
// 0 and its int32 field 3).
void replaceBuiltinCode(std::vector<uint8_t>& bytes, int from, int to) {
  FlatEdit e{bytes};
  for (size_t code : e.tables(e.follow(0), 1)) {
    const size_t oldField = e.field(code, 0), newField = e.field(code, 3);
    // The byte is sign-extended, and a missing field counts as 0, the flatbuffer default. The
    // int32 field, where stored, overrides it on the next line.
    int32_t value = oldField ? static_cast<int8_t>(bytes[oldField]) : 0;
    if (newField) std::memcpy(&value, bytes.data() + newField, 4);
    if (value != from) continue;
    // Both fields are updated where stored, so the new code is seen whichever one a reader uses.
    // The value has to fit the byte field.
    if (oldField) bytes[oldField] = static_cast<uint8_t>(to);
    if (newField) std::memcpy(bytes.data() + newField, &to, 4);
  }
}

// Empties the shape (Tensor field 0) of the first subgraph's tensor `name`.
void dropTensorShape(std::vector<uint8_t>& bytes, const std::string& name) {
  FlatEdit e{bytes};
  const size_t subgraph = e.tables(e.follow(0), 2)[0];
  for (size_t t : e.tables(subgraph, 0)) {
    if (e.string(t, 3) != name) continue;
    const size_t shape = e.follow(e.field(t, 0));
    // Only the element count is zeroed. The dimensions stay behind as unused bytes, so nothing
    // moves and the other offsets remain valid.
    std::memset(bytes.data() + shape, 0, 4);
  }
}

TEST(NnTflite, UnsupportedOperatorsAreNamed) {
  std::vector<uint8_t> detector = copyOf(ModelFile::faceDetectionShortRange);
  replaceBuiltinCode(detector, 19, 43);  // RELU -> SQUEEZE
  NnLoadResult loaded = loadTfliteModel(detector, 1);
  EXPECT_FALSE(loaded.model);
  EXPECT_EQ(loaded.error, "unsupported operator SQUEEZE");

  std::vector<uint8_t> segmentation = copyOf(ModelFile::selfieSegmentation);
  const std::string name = "Convolution2DTransposeBias";
  auto at = std::search(segmentation.begin(), segmentation.end(), name.begin(), name.end());
  ASSERT_NE(at, segmentation.end());
  // Changing one letter keeps the name's length, so the file stays well formed and only the custom
  // operator's name becomes unknown.
  at[name.size() - 1] = 'z';
  loaded = loadTfliteModel(segmentation, 1);
  EXPECT_FALSE(loaded.model);
  EXPECT_EQ(loaded.error, "unsupported operator Convolution2DTransposeBiaz");

  EXPECT_EQ(loadTfliteModel(copyOf(ModelFile::faceGeometryMetadata), 1).error, "not a TFLite model");
}

// A reshape whose output tensor has no shape takes the new shape from the
// operator's options (the face detector's reshapes carry both).
TEST(NnTflite, ReshapeWithoutOutputShapeUsesItsOptions) {
  const NnGraphResult original = readTfliteGraph(modelBytes(ModelFile::faceDetectionShortRange));
  ASSERT_EQ(original.error, "");
  std::vector<uint8_t> bytes = copyOf(ModelFile::faceDetectionShortRange);
  std::vector<std::vector<int>> shapes;
  for (const NnOp& op : original.graph.ops)
    if (op.kind == NnOpKind::reshape) {
      // Operators refer to tensors by index into the graph's tensor list. The edit goes by name,
      // because dropTensorShape searches the file itself.
      const NnTensor& out = original.graph.tensors[static_cast<size_t>(op.outputs[0])];
      dropTensorShape(bytes, out.name);
      shapes.push_back(out.shape);
    }
  // Guards against an empty pass: without any reshapes the final comparison would hold trivially.
  ASSERT_EQ(shapes.size(), 4u);
  const NnGraphResult edited = readTfliteGraph(bytes);
  ASSERT_EQ(edited.error, "");
  std::vector<std::vector<int>> editedShapes;
  for (const NnOp& op : edited.graph.ops)
    if (op.kind == NnOpKind::reshape)
      editedShapes.push_back(edited.graph.tensors[static_cast<size_t>(op.outputs[0])].shape);
  // Editing shapes leaves the operator order alone, so the two lists can be compared position by
  // position.
  EXPECT_EQ(editedShapes, shapes);
}

TEST(NnTflite, TruncatedFilesFailCleanly) {
  for (ModelFile file : {ModelFile::faceDetectionShortRange, ModelFile::selfieSegmentation}) {
    const std::vector<uint8_t> bytes = copyOf(file);
    // The lengths cover an empty file, cuts within the first bytes, cuts at fractions of the size,
    // and a file that lacks just its last 64 bytes.
    for (size_t keep :
         {static_cast<size_t>(0), static_cast<size_t>(4), static_cast<size_t>(8), static_cast<size_t>(64),
          bytes.size() / 100, bytes.size() / 3, bytes.size() / 2, bytes.size() * 9 / 10, bytes.size() - 64}) {
      SCOPED_TRACE(std::string(modelFileName(file)) + " cut to " + std::to_string(keep) + " bytes");
      // A fresh allocation of exactly the kept size, so the sanitizer build
      // catches any read past it.
      const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(keep));
      const NnLoadResult loaded = loadTfliteModel(cut, 1);
      EXPECT_FALSE(loaded.model);
      EXPECT_FALSE(loaded.error.empty());
    }
  }
}

// Single corrupted bytes anywhere must either load (e.g. a changed weight) or
// fail with a message; never crash or read outside the buffer. Half of the
// flips land in the non-weight part (structure) at the file's start and end.
TEST(NnTflite, CorruptedBytesFailCleanlyOrLoad) {
  const std::vector<uint8_t> original = copyOf(ModelFile::faceDetectionShortRange);
  // The fixed seed repeats the same flips on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(5);
  std::uniform_int_distribution<size_t> anywhere(0, original.size() - 1);
  std::uniform_int_distribution<size_t> head(0, 4095), tail(original.size() - 16384, original.size() - 1);
  // Starts at 1 because XOR with 0 would leave the byte unchanged.
  std::uniform_int_distribution<int> value(1, 255);
  int failures = 0, loads = 0;
  for (int i = 0; i < 600; ++i) {
    std::vector<uint8_t> bytes = original;
    // The three ranges take turns, giving 200 flips each: anywhere, the first 4096 bytes and the
    // last 16384.
    const size_t pos = i % 3 == 0 ? anywhere(rng) : i % 3 == 1 ? head(rng) : tail(rng);
    bytes[pos] ^= static_cast<uint8_t>(value(rng));
    const NnLoadResult loaded = loadTfliteModel(bytes, 1);
    if (loaded.model) {
      ++loads;
      // Loading is not enough: a model accepted despite the flip must also run to completion,
      // though its output values are not checked.
      EXPECT_TRUE(runModel(*loaded.model));
    } else {
      ++failures;
      EXPECT_FALSE(loaded.error.empty()) << "flip at " << pos;
    }
  }
  // Both outcomes occur, so the flips reach the structure and the weights.
  EXPECT_GT(failures, 20);
  EXPECT_GT(loads, 20);
}

}  // namespace
}  // namespace zentro
