/*
 * Turns the bytes of a TFLite flatbuffer into an NnGraph, or into an error message when the model
 * is corrupt or uses something unsupported. FlatReader walks the raw tables, and Converter holds
 * the graph being built plus, at the same index, the stored type and bytes of each tensor.
 * readTfliteGraph loads operator codes and tensors first, then hands the operators in file order
 * to Converter::convertOperator, which looks up a rule in kOperators and lets its converter fill
 * an NnOp. Tensors must come before operators, because converters read shapes and integer
 * constants from them. FlatReader and Converter each keep their first error; reader errors are
 * copied into the converter's, which decides the result.
 */
#include "platform/nn/nn_tflite.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace zentro {
namespace {

// ---- Flatbuffer access -----------------------------------------------------
// A table starts with an int32 distance back to its vtable; the vtable holds
// uint16 {vtable bytes, table bytes, offset of field 0, field 1, ...}. Offsets
// to tables, vectors and strings are uint32 forward from where they are
// stored; a vector is a uint32 count followed by its elements. Every read
// below is bounds-checked; the first failure is kept in `error` and later
// reads return defaults, so the parser can check for errors in batches.

struct Table {
  // Start of the table in the file. Field offsets in the vtable count from here, not from the
  // vtable.
  size_t pos = 0;
  size_t vtable = 0;
  size_t vtableBytes = 0;
  size_t tableBytes = 0;
  // Stays false for an absent or unreadable table. fieldPos then reports every field as absent, so
  // optional tables can be read without a test and yield the fallbacks.
  bool present = false;
};

// A default Vector has count 0, so loops over an absent vector do nothing. `pos` points past the
// uint32 count.
struct Vector {
  size_t pos = 0;  // first element
  size_t count = 0;
};

// Borrows the file's bytes, which must outlive the reader. Once `error` is set, follow and tableAt
// give up even when their own read succeeds, so a chain of lookups ends in empty values instead of
// wandering on from a bad position.
struct FlatReader {
  std::span<const uint8_t> bytes;
  std::string error;

  // Keeps the first message, since later failures are often only consequences of it.
  void fail(const std::string& what) {
    if (error.empty()) error = "corrupt TFLite model: " + what;
  }
  // Subtracts instead of testing pos + n <= size, because that sum could wrap around for a huge n.
  // The first test keeps the subtraction from going below zero; n = 0 at the very end of the file
  // is in range.
  bool inRange(size_t pos, size_t n) const { return pos <= bytes.size() && n <= bytes.size() - pos; }

  // Copies with memcpy because a position in the file need not be aligned for T. The bytes are
  // taken in host order, which fits the little-endian format on little-endian machines.
  template <typename T>
  T read(size_t pos) {
    T value{};
    if (!inRange(pos, sizeof(T))) {
      fail("read past the end of the file");
      return value;
    }
    std::memcpy(&value, bytes.data() + pos, sizeof(T));
    return value;
  }

  // Follows the uint32 offset stored at pos.
  std::optional<size_t> follow(size_t pos) {
    const uint32_t offset = read<uint32_t>(pos);
    if (!error.empty()) return std::nullopt;
    // The target may equal the file's end here; whoever reads at the target does its own range
    // check.
    if (!inRange(pos, static_cast<size_t>(offset))) {
      fail("offset out of range");
      return std::nullopt;
    }
    return pos + offset;
  }

  // Checks the vtable and the table's extent once, so that fieldPos only has to compare offsets
  // against the two stored sizes.
  Table tableAt(size_t pos) {
    Table t;
    const int32_t back = read<int32_t>(pos);
    if (!error.empty()) return t;
    // The distance is signed and is subtracted: a table at 100 with distance 20 has its vtable at
    // 80, with distance -20 at 120. The 64-bit arithmetic lets a result before the file's start
    // show up as negative instead of wrapping.
    const int64_t vtable = static_cast<int64_t>(pos) - static_cast<int64_t>(back);
    // Four bytes must be readable here, because the two uint16 sizes are read before the full
    // vtable length is known.
    if (vtable < 0 || !inRange(static_cast<size_t>(vtable), 4)) {
      fail("vtable out of range");
      return t;
    }
    t.vtable = static_cast<size_t>(vtable);
    t.vtableBytes = read<uint16_t>(t.vtable);
    t.tableBytes = read<uint16_t>(t.vtable + 2);
    // Both sizes have a minimum of 4: the vtable holds at least its two sizes, the table at least
    // its int32 distance. Offsets are uint16, so an odd vtable length cannot be right.
    if (t.vtableBytes < 4 || t.vtableBytes % 2 != 0 || !inRange(t.vtable, t.vtableBytes) || t.tableBytes < 4 ||
        !inRange(pos, t.tableBytes)) {
      fail("bad vtable");
      return t;
    }
    // Set last, so a table that failed a check is returned with present == false.
    t.pos = pos;
    t.present = true;
    return t;
  }

  // Position of a field's value, or 0 when the field is absent.
  size_t fieldPos(const Table& t, int id, size_t size) {
    if (!t.present) return 0;
    // The vtable's first 4 bytes are the sizes, then come 2 bytes per field: id 3 sits at 4 + 2 *
    // 3 = 10 and needs a vtable of at least 12 bytes. A shorter vtable means that the file's
    // writer left out this and all later fields.
    const size_t slot = 4 + 2 * static_cast<size_t>(id);
    if (slot + 2 > t.vtableBytes) return 0;
    const uint16_t offset = read<uint16_t>(t.vtable + slot);
    if (offset == 0) return 0;
    // Offsets below 4 would overlap the distance to the vtable. This also makes 0 usable as
    // "absent", since a present field lies at position 4 or later.
    if (offset < 4 || static_cast<size_t>(offset) + size > t.tableBytes) {
      fail("field outside its table");
      return 0;
    }
    return t.pos + offset;
  }

  // The fallback must be the schema's default for the field: flatbuffer writers normally omit a
  // value equal to its default, so absence is ordinary and not an error.
  template <typename T>
  T scalar(const Table& t, int id, T fallback) {
    const size_t pos = fieldPos(t, id, sizeof(T));
    return pos ? read<T>(pos) : fallback;
  }

  // An absent field gives a table with present == false and no error; a stored offset that leads
  // nowhere valid sets `error` as well.
  Table table(const Table& t, int id) {
    const size_t pos = fieldPos(t, id, 4);
    if (!pos) return {};
    const auto target = follow(pos);
    return target ? tableAt(*target) : Table{};
  }

  // elementSize is the size of one element as stored: 4 for int32 values and for offsets to
  // tables, 1 for bytes and strings.
  Vector vector(const Table& t, int id, size_t elementSize) {
    const size_t pos = fieldPos(t, id, 4);
    if (!pos) return {};
    const auto target = follow(pos);
    if (!target) return {};
    const uint32_t count = read<uint32_t>(*target);
    if (!error.empty()) return {};
    // Dividing the remaining bytes avoids overflow in count * elementSize. With 100 bytes, a
    // vector at 40 and 4-byte elements, at most (100 - 40 - 4) / 4 = 14 elements fit. The inRange
    // test comes first so that the subtraction cannot wrap.
    if (!inRange(*target + 4, 0) || static_cast<size_t>(count) > (bytes.size() - *target - 4) / elementSize) {
      fail("vector longer than the file");
      return {};
    }
    return {*target + 4, count};
  }

  // Element i is itself an offset, counted from the element's own position, hence follow on v.pos
  // + 4 * i. The vector must have been read with elementSize 4, and the caller keeps i below
  // count.
  Table tableIn(const Vector& v, size_t i) {
    const auto target = follow(v.pos + 4 * i);
    return target ? tableAt(*target) : Table{};
  }

  // The length comes from the vector's count, so the bytes are copied without looking for a
  // terminator. An absent field gives an empty string.
  std::string string(const Table& t, int id) {
    const Vector v = vector(t, id, 1);
    return std::string(reinterpret_cast<const char*>(bytes.data() + v.pos), v.count);
  }

  // The allocation is bounded by the file's size, because vector() has already refused a count
  // that does not fit in the remaining bytes.
  std::vector<int32_t> ints(const Table& t, int id) {
    const Vector v = vector(t, id, 4);
    std::vector<int32_t> values(v.count);
    for (size_t i = 0; i < v.count; ++i) values[i] = read<int32_t>(v.pos + 4 * i);
    return values;
  }
};

// ---- TFLite schema (tensorflow/lite/schema/schema.fbs) -----------------------
// Field ids count the table's fields in declaration order; a union takes two
// ids, its type byte and then its value.

namespace model {  // table Model
// Ids are positions in the schema, so the gaps matter: id 3 is skipped because it belongs to a
// field that is not read here, and `buffers` must stay 4.
constexpr int version = 0, operatorCodes = 1, subgraphs = 2, buffers = 4;
}
namespace subgraph {  // table SubGraph
constexpr int tensors = 0, inputs = 1, outputs = 2, operators = 3;
}
namespace tensor {  // table Tensor
constexpr int shape = 0, type = 1, buffer = 2, name = 3, sparsity = 6;
}
namespace op {  // table Operator
// builtinOptions is a union, which is why it has a type byte at 3 and its value at 4. The type
// byte must be checked before the value's fields are read, as the same id means different things
// in different options tables.
constexpr int opcodeIndex = 0, inputs = 1, outputs = 2, builtinOptionsType = 3, builtinOptions = 4, customOptions = 5;
}
namespace opcode {  // table OperatorCode
constexpr int deprecatedBuiltinCode = 0, customCode = 1, builtinCode = 3;
}
namespace buffer {  // table Buffer; offset/size (uint64) locate data stored after the flatbuffer
constexpr int data = 0, offset = 1, size = 2;
}

// enum TensorType
enum TensorType : int8_t { kFloat32 = 0, kFloat16 = 1, kInt32 = 2, kInt64 = 4 };
// Indexed by the TensorType value, so the order must stay as it is: kInt32 = 2 gives "INT32",
// kInt64 = 4 gives "INT64". Converter::typeName uses it for messages.
constexpr const char* kTensorTypeNames[] = {"FLOAT32", "FLOAT16", "INT32",     "UINT8", "INT64",  "STRING",
                                            "BOOL",    "INT16",   "COMPLEX64", "INT8",  "FLOAT64"};

// enum BuiltinOperator (the ones read here)
enum BuiltinOperator : int32_t {
  // The values are those stored in the file and also index kBuiltinNames, for example kPad = 34
  // and "PAD" at index 34. Supporting another operator takes a value here and a row in kOperators.
  kAdd = 0,
  kAveragePool2d = 1,
  kConcatenation = 2,
  kConv2d = 3,
  kDepthwiseConv2d = 4,
  kDequantize = 6,
  kLogistic = 14,
  kMaxPool2d = 17,
  kMul = 18,
  kRelu = 19,
  kRelu6 = 21,
  kReshape = 22,
  kResizeBilinear = 23,
  kCustom = 32,
  kPad = 34,
  kMean = 40,
  kPrelu = 54,
  kHardSwish = 117,
};

// BuiltinOperator names 0..126, for messages.
constexpr const char* kBuiltinNames[] = {"ADD",
                                         "AVERAGE_POOL_2D",
                                         "CONCATENATION",
                                         "CONV_2D",
                                         "DEPTHWISE_CONV_2D",
                                         "DEPTH_TO_SPACE",
                                         "DEQUANTIZE",
                                         "EMBEDDING_LOOKUP",
                                         "FLOOR",
                                         "FULLY_CONNECTED",
                                         "HASHTABLE_LOOKUP",
                                         "L2_NORMALIZATION",
                                         "L2_POOL_2D",
                                         "LOCAL_RESPONSE_NORMALIZATION",
                                         "LOGISTIC",
                                         "LSH_PROJECTION",
                                         "LSTM",
                                         "MAX_POOL_2D",
                                         "MUL",
                                         "RELU",
                                         "RELU_N1_TO_1",
                                         "RELU6",
                                         "RESHAPE",
                                         "RESIZE_BILINEAR",
                                         "RNN",
                                         "SOFTMAX",
                                         "SPACE_TO_DEPTH",
                                         "SVDF",
                                         "TANH",
                                         "CONCAT_EMBEDDINGS",
                                         "SKIP_GRAM",
                                         "CALL",
                                         "CUSTOM",
                                         "EMBEDDING_LOOKUP_SPARSE",
                                         "PAD",
                                         "UNIDIRECTIONAL_SEQUENCE_RNN",
                                         "GATHER",
                                         "BATCH_TO_SPACE_ND",
                                         "SPACE_TO_BATCH_ND",
                                         "TRANSPOSE",
                                         "MEAN",
                                         "SUB",
                                         "DIV",
                                         "SQUEEZE",
                                         "UNIDIRECTIONAL_SEQUENCE_LSTM",
                                         "STRIDED_SLICE",
                                         "BIDIRECTIONAL_SEQUENCE_RNN",
                                         "EXP",
                                         "TOPK_V2",
                                         "SPLIT",
                                         "LOG_SOFTMAX",
                                         "DELEGATE",
                                         "BIDIRECTIONAL_SEQUENCE_LSTM",
                                         "CAST",
                                         "PRELU",
                                         "MAXIMUM",
                                         "ARG_MAX",
                                         "MINIMUM",
                                         "LESS",
                                         "NEG",
                                         "PADV2",
                                         "GREATER",
                                         "GREATER_EQUAL",
                                         "LESS_EQUAL",
                                         "SELECT",
                                         "SLICE",
                                         "SIN",
                                         "TRANSPOSE_CONV",
                                         "SPARSE_TO_DENSE",
                                         "TILE",
                                         "EXPAND_DIMS",
                                         "EQUAL",
                                         "NOT_EQUAL",
                                         "LOG",
                                         "SUM",
                                         "SQRT",
                                         "RSQRT",
                                         "SHAPE",
                                         "POW",
                                         "ARG_MIN",
                                         "FAKE_QUANT",
                                         "REDUCE_PROD",
                                         "REDUCE_MAX",
                                         "PACK",
                                         "LOGICAL_OR",
                                         "ONE_HOT",
                                         "LOGICAL_AND",
                                         "LOGICAL_NOT",
                                         "UNPACK",
                                         "REDUCE_MIN",
                                         "FLOOR_DIV",
                                         "REDUCE_ANY",
                                         "SQUARE",
                                         "ZEROS_LIKE",
                                         "FILL",
                                         "FLOOR_MOD",
                                         "RANGE",
                                         "RESIZE_NEAREST_NEIGHBOR",
                                         "LEAKY_RELU",
                                         "SQUARED_DIFFERENCE",
                                         "MIRROR_PAD",
                                         "ABS",
                                         "SPLIT_V",
                                         "UNIQUE",
                                         "CEIL",
                                         "REVERSE_V2",
                                         "ADD_N",
                                         "GATHER_ND",
                                         "COS",
                                         "WHERE",
                                         "RANK",
                                         "ELU",
                                         "REVERSE_SEQUENCE",
                                         "MATRIX_DIAG",
                                         "QUANTIZE",
                                         "MATRIX_SET_DIAG",
                                         "ROUND",
                                         "HARD_SWISH",
                                         "IF",
                                         "WHILE",
                                         "NON_MAX_SUPPRESSION_V4",
                                         "NON_MAX_SUPPRESSION_V5",
                                         "SCATTER_ND",
                                         "SELECT_V2",
                                         "DENSIFY",
                                         "SEGMENT_SUM",
                                         "BATCH_MATMUL"};

// union BuiltinOptions: the type byte of the options tables read here.
enum BuiltinOptionsType : uint8_t {
  // Compared with the operator's options type byte by OperatorCall::needOptions, so a table is not
  // read with the field ids of another one.
  kConv2dOptions = 1,
  kDepthwiseConv2dOptions = 2,
  kPool2dOptions = 5,
  kConcatenationOptions = 10,
  kAddOptions = 11,
  kResizeBilinearOptions = 15,
  kReshapeOptions = 17,
  kMulOptions = 21,
  kReducerOptions = 27,
};

// Fields of the options tables.
namespace conv2dOptions {  // padding:Padding, stride_w, stride_h, fused_activation_function, dilation_w_factor = 1,
                           // dilation_h_factor = 1
constexpr int padding = 0, strideW = 1, strideH = 2, activation = 3, dilationW = 4, dilationH = 5;
}
namespace depthwiseOptions {  // padding, stride_w, stride_h, depth_multiplier, fused_activation_function,
                              // dilation_w_factor, dilation_h_factor
constexpr int padding = 0, strideW = 1, strideH = 2, activation = 4, dilationW = 5, dilationH = 6;
}
namespace pool2dOptions {  // padding, stride_w, stride_h, filter_width, filter_height, fused_activation_function
// The activation is id 5 here but 3 for convolutions and 4 for depthwise ones, which is why
// readWindow takes its ids from a WindowFields instead of fixed numbers.
constexpr int padding = 0, strideW = 1, strideH = 2, filterW = 3, filterH = 4, activation = 5;
}
namespace activationOptions {  // AddOptions and MulOptions: fused_activation_function first
constexpr int activation = 0;
}
namespace concatenationOptions {  // axis, fused_activation_function
constexpr int axis = 0, activation = 1;
}
namespace resizeBilinearOptions {  // new_height (deprecated), new_width (deprecated), align_corners, half_pixel_centers
constexpr int alignCorners = 2, halfPixelCenters = 3;
}
namespace reshapeOptions {  // new_shape:[int]
constexpr int newShape = 0;
}
namespace reducerOptions {  // keep_dims
constexpr int keepDims = 0;
}

// enum Padding: SAME = 0, VALID = 1. enum ActivationFunctionType: NONE, RELU,
// RELU_N1_TO_1, RELU6, TANH, SIGN_BIT.
constexpr int8_t kPaddingSame = 0, kPaddingValid = 1;

// ---- Conversion --------------------------------------------------------------

struct SourceTensor {
  // The type as stored in the file, which the graph's tensor does not record here: a float16
  // constant keeps kFloat16 even though its values are already expanded to float32 in the graph.
  int8_t type = kFloat32;
  std::span<const uint8_t> data;  // constant bytes, empty for activations
};

// `sources` runs parallel to `graph.tensors`: index i means the same tensor in both, and both get
// their final size before any operator is converted. The spans in `sources` point into the
// caller's bytes, so they are good only during the read.
struct Converter {
  FlatReader& fb;
  NnGraph graph;
  std::vector<SourceTensor> sources;
  std::string error;

  // Returns false so that a converter can write `return fail(...)`. Only the first message is
  // kept.
  bool fail(const std::string& message) {
    if (error.empty()) error = message;
    return false;
  }

  // Values beyond the table, negative ones included, are printed as a number, for example "type
  // 17", because the byte comes straight from the file.
  std::string typeName(int8_t type) const {
    return type >= 0 && static_cast<size_t>(type) < std::size(kTensorTypeNames) ? kTensorTypeNames[type]
                                                                                : "type " + std::to_string(type);
  }

  // An integer parameter tensor (INT32 or INT64 constant).
  std::optional<std::vector<int>> intConstant(int index, const std::string& opName) {
    // -1 marks an omitted optional input, and must be caught before it is used as an index.
    if (index < 0) {
      fail(opName + ": missing parameter tensor");
      return std::nullopt;
    }
    const SourceTensor& s = sources[static_cast<size_t>(index)];
    const NnTensor& t = graph.tensors[static_cast<size_t>(index)];
    const size_t count = nnElementCount(t.shape);
    const size_t width = s.type == kInt32 ? 4 : s.type == kInt64 ? 8 : 0;
    // Width 0 refuses other types. An activation with elements fails the size test too, since it
    // has no bytes: three int32 values need exactly 12, three int64 values 24.
    if (width == 0 || s.data.size() != count * width) {
      fail(opName + ": parameter tensor '" + t.name + "' is not a constant integer tensor");
      return std::nullopt;
    }
    std::vector<int> values(count);
    for (size_t i = 0; i < count; ++i) {
      int64_t v = 0;
      if (width == 4) {
        int32_t v32;
        std::memcpy(&v32, s.data.data() + 4 * i, 4);
        v = v32;
      } else {
        std::memcpy(&v, s.data.data() + 8 * i, 8);
      }
      // Attributes are plain ints, so an int64 value that does not fit is refused instead of being
      // cut to its low 32 bits.
      if (v < INT32_MIN || v > INT32_MAX) {
        fail(opName + ": parameter out of range");
        return std::nullopt;
      }
      values[i] = static_cast<int>(v);
    }
    return values;
  }

  // Codes are the schema's ActivationFunctionType values. TANH (4) and SIGN_BIT (5) end in the
  // default branch and refuse the model, since dropping a fused activation would silently change
  // its results.
  bool activation(int8_t code, NnActivation& out, const std::string& opName) {
    switch (code) {
      case 0: out = NnActivation::none; return true;
      case 1: out = NnActivation::relu; return true;
      case 2: out = NnActivation::reluMinus1To1; return true;
      case 3: out = NnActivation::relu6; return true;
      default: return fail("unsupported fused activation " + std::to_string(code) + " in operator " + opName);
    }
  }

  // These are the builtin options' codes. The custom transposed convolution numbers its padding
  // differently, so convertCustom decodes its own.
  bool padding(int8_t code, NnPadding& out, const std::string& opName) {
    if (code == kPaddingSame) out = NnPadding::same;
    else if (code == kPaddingValid) out = NnPadding::valid;
    else return fail(opName + ": unknown padding " + std::to_string(code));
    return true;
  }

  // Defined after kOperators, which it searches. `codes` holds the builtin code and custom name
  // for each entry of the model's operator code table.
  bool convertOperator(const Table& t, const std::vector<std::pair<int32_t, std::string>>& codes);
};

// ---- One converter per builtin code -----------------------------------------
// A converter reads the operator's inputs and options into `node` (its kind,
// operands and attributes); convertOperator then checks the operand types
// and adds it. False after failing.

// Fields of the options table of an operator with a sliding window; -1 for
// the ones its table lacks.
struct WindowFields {
  // Each value is a field id in the options table, not a padding or stride. dilationW also tells
  // the two families apart: readWindow reads dilations when it is 0 or more, and a filter window
  // otherwise.
  int padding, strideW, strideH, activation;
  int dilationW = -1, dilationH = -1;  // convolutions
  int filterW = -1, filterH = -1;      // pools
};

constexpr WindowFields kConv2dWindow = {conv2dOptions::padding,    conv2dOptions::strideW,   conv2dOptions::strideH,
                                        conv2dOptions::activation, conv2dOptions::dilationW, conv2dOptions::dilationH};
constexpr WindowFields kDepthwiseWindow = {depthwiseOptions::padding,   depthwiseOptions::strideW,
                                           depthwiseOptions::strideH,   depthwiseOptions::activation,
                                           depthwiseOptions::dilationW, depthwiseOptions::dilationH};
constexpr WindowFields kPoolWindow = {
    pool2dOptions::padding, pool2dOptions::strideW, pool2dOptions::strideH, pool2dOptions::activation, -1, -1,
    pool2dOptions::filterW, pool2dOptions::filterH};

// Declared ahead because the types refer to each other: a call holds its rule, and a rule holds a
// function that takes a call.
struct OperatorRule;

// Everything a converter may need for one operator. Apart from a few values it holds references to
// convertOperator's locals, so it must not be kept after the converter returns. The tensor indices
// in `inputs` and `out` have been range-checked by then.
struct OperatorCall {
  Converter& cv;
  const OperatorRule& rule;
  const std::string& name;  // for messages: the builtin's name or the custom code
  const std::string& customCode;
  const std::vector<int32_t>& inputs;
  int out = -1;
  uint8_t optionsType = 0;
  const Table& options;
  const Vector& custom;
  NnOp& node;
  // Cleared by convertDequantize, whose work is finished at load; convertOperator then drops
  // `node` instead of adding it to the graph.
  bool addsOperator = true;  // false: the converter changed tensors only

  bool needOptions(uint8_t type) {
    if (optionsType != type || !options.present) return cv.fail(name + ": missing or wrong options");
    return true;
  }
  // The first minCount inputs must be real tensors, while later ones may be -1 for "omitted". With
  // (2, 3) a convolution without a filter fails, but one whose bias is -1 passes.
  bool needInputCount(size_t minCount, size_t maxCount) {
    if (inputs.size() < minCount || inputs.size() > maxCount) return cv.fail(name + ": wrong number of inputs");
    for (size_t i = 0; i < minCount; ++i)
      if (inputs[i] < 0) return cv.fail(name + ": missing input");
    return true;
  }
  // Absent fields read as 0, the schema default, which means SAME padding or no activation. If the
  // read itself fails, the default is returned too, and the operator loop in readTfliteGraph picks
  // up the reader's error.
  int8_t optionByte(int field) const { return cv.fb.scalar<int8_t>(options, field, 0); }
  int32_t optionInt(int field, int32_t fallback) const { return cv.fb.scalar<int32_t>(options, field, fallback); }
  bool optionFlag(int field) const { return cv.fb.scalar<uint8_t>(options, field, 0) != 0; }
  // Does not check the index: an optional input that may be -1 must be tested before it is passed
  // here.
  const NnTensor& tensor(int index) const { return cv.graph.tensors[static_cast<size_t>(index)]; }

  // The fused activation of an options table.
  bool readActivation(int field) { return cv.activation(optionByte(field), node.attributes.activation, name); }

  // Padding, fused activation, strides and then dilations or window.
  bool readWindow(const WindowFields& f) {
    NnOpAttributes& a = node.attributes;
    // The order in which ids are read is free, but the first failure decides the message the
    // caller sees.
    if (!cv.padding(optionByte(f.padding), a.padding, name) || !readActivation(f.activation)) return false;
    // The fallback of 0 turns a missing stride into the "bad strides" error below instead of
    // inventing a stride. Dilations fall back to 1, their schema default, so files that omit them
    // still load.
    a.strideW = optionInt(f.strideW, 0);
    a.strideH = optionInt(f.strideH, 0);
    if (f.dilationW >= 0) {
      a.dilationW = optionInt(f.dilationW, 1);
      a.dilationH = optionInt(f.dilationH, 1);
      if (a.strideW < 1 || a.strideH < 1 || a.dilationW < 1 || a.dilationH < 1)
        return cv.fail(name + ": bad strides or dilation");
    } else {
      a.filterW = optionInt(f.filterW, 0);
      a.filterH = optionInt(f.filterH, 0);
      if (a.strideW < 1 || a.strideH < 1 || a.filterW < 1 || a.filterH < 1)
        return cv.fail(name + ": bad strides or window");
    }
    return true;
  }
};

using OperatorConverter = bool (*)(OperatorCall& call);

// Rows are filled by position. `kind` has a value only so that it can be left out: converters that
// set their own kind ignore it. `window` must be set in each row that uses convertConvolution or
// convertPool, because both dereference it.
struct OperatorRule {
  int32_t code;
  OperatorConverter convert;
  NnOpKind kind = NnOpKind::relu;
  uint8_t optionsType = 0;               // the options table it reads, 0 for none
  const WindowFields* window = nullptr;  // the fields of its window
};

// float16 constants stored for size; they become float32 constants.
bool convertDequantize(OperatorCall& c) {
  if (!c.needInputCount(1, 1)) return false;
  const int in = c.inputs[0];
  NnGraph& g = c.cv.graph;
  // The type test rejects quantized inputs, the data test float16 activations computed at run
  // time. Both are refused because no operator is emitted that could do the conversion later.
  if (c.cv.sources[static_cast<size_t>(in)].type != kFloat16 || g.tensors[static_cast<size_t>(in)].data.empty())
    return c.cv.fail("unsupported operator DEQUANTIZE of tensor '" + g.tensors[static_cast<size_t>(in)].name +
                     "' (only float16 constants)");
  // The output must not hold data yet: this operator is about to supply it, and a tensor cannot
  // have two sources.
  if (g.tensors[static_cast<size_t>(c.out)].shape != g.tensors[static_cast<size_t>(in)].shape ||
      !g.tensors[static_cast<size_t>(c.out)].data.empty())
    return c.cv.fail("DEQUANTIZE: output does not match its input");
  // The values were expanded to float32 when tensors were loaded, so this is a plain copy. It is
  // not a move, because other operators may still use the float16 tensor directly.
  g.tensors[static_cast<size_t>(c.out)].data = g.tensors[static_cast<size_t>(in)].data;
  c.cv.sources[static_cast<size_t>(c.out)].type = kFloat32;
  c.addsOperator = false;
  return true;
}

// Input, filter and an optional bias.
bool convertConvolution(OperatorCall& c) {
  if (!c.needOptions(c.rule.optionsType) || !c.needInputCount(2, 3)) return false;
  c.node.kind = c.rule.kind;
  if (!c.readWindow(*c.rule.window)) return false;
  c.node.inputs.assign(c.inputs.begin(), c.inputs.end());
  // Gives the node three inputs whether the file omits the bias or stores it as -1, so code after
  // this point sees one form.
  if (c.node.inputs.size() == 2) c.node.inputs.push_back(-1);
  return true;
}

// Max and average pooling differ only in the rule's kind; the window fields and the single input
// are the same.
bool convertPool(OperatorCall& c) {
  if (!c.needOptions(c.rule.optionsType) || !c.needInputCount(1, 1)) return false;
  c.node.kind = c.rule.kind;
  if (!c.readWindow(*c.rule.window)) return false;
  c.node.inputs = {c.inputs[0]};
  return true;
}

// The options table is optional here: without it there is no activation.
bool convertBinary(OperatorCall& c) {
  if (!c.needInputCount(2, 2)) return false;
  c.node.kind = c.rule.kind;
  // Type 0 means that the operator has no options table; readActivation then finds each field
  // absent and gets code 0, no activation. A table of some other type is still an error.
  if (c.optionsType != 0 && !c.needOptions(c.rule.optionsType)) return false;
  if (!c.readActivation(activationOptions::activation)) return false;
  c.node.inputs.assign(c.inputs.begin(), c.inputs.end());
  return true;
}

// Shared by RELU, RELU6, HARD_SWISH and LOGISTIC, which have one input and no options to read; the
// rule supplies the kind.
bool convertUnary(OperatorCall& c) {
  if (!c.needInputCount(1, 1)) return false;
  c.node.kind = c.rule.kind;
  c.node.inputs = {c.inputs[0]};
  return true;
}

// Both inputs, the data and the slopes, stay operands of the node, so convertOperator checks that
// both are float.
bool convertPrelu(OperatorCall& c) {
  if (!c.needInputCount(2, 2)) return false;
  c.node.kind = NnOpKind::prelu;
  c.node.inputs.assign(c.inputs.begin(), c.inputs.end());
  return true;
}

// The axes move from the second input into the attributes. Only the data input stays on the node,
// which also keeps the integer tensor away from convertOperator's float check.
bool convertMean(OperatorCall& c) {
  if (!c.needOptions(kReducerOptions) || !c.needInputCount(2, 2)) return false;
  NnOpAttributes& a = c.node.attributes;
  c.node.kind = NnOpKind::mean;
  a.keepDims = c.optionFlag(reducerOptions::keepDims);
  const auto axes = c.cv.intConstant(c.inputs[1], c.name);
  if (!axes) return false;
  const int rank = static_cast<int>(c.tensor(c.inputs[0]).shape.size());
  // Negative axes count from the end: with rank 4, -1 becomes 3, while 1 and 2 stay as they are.
  for (int axis : *axes) a.axes.push_back(axis < 0 ? axis + rank : axis);
  c.node.inputs = {c.inputs[0]};
  return true;
}

// The amounts are a constant holding a {before, after} pair for each dimension. For rank 4, {0,0,
// 0,1, 0,1, 0,0} gives padBefore {0,0,0,0} and padAfter {0,1,1,0}.
bool convertPad(OperatorCall& c) {
  if (!c.needInputCount(2, 2)) return false;
  NnOpAttributes& a = c.node.attributes;
  c.node.kind = NnOpKind::pad;
  const auto amounts = c.cv.intConstant(c.inputs[1], c.name);
  if (!amounts) return false;
  const size_t rank = c.tensor(c.inputs[0]).shape.size();
  // The total must be exactly two per dimension, as the loop below indexes up to 2 * rank - 1.
  if (amounts->size() != 2 * rank) return c.cv.fail(c.name + ": paddings do not match the input's rank");
  for (size_t d = 0; d < rank; ++d) {
    a.padBefore.push_back((*amounts)[2 * d]);
    a.padAfter.push_back((*amounts)[2 * d + 1]);
  }
  c.node.inputs = {c.inputs[0]};
  return true;
}

bool convertResizeBilinear(OperatorCall& c) {
  if (!c.needOptions(kResizeBilinearOptions) || !c.needInputCount(2, 2)) return false;
  NnOpAttributes& a = c.node.attributes;
  c.node.kind = NnOpKind::resizeBilinear;
  a.alignCorners = c.optionFlag(resizeBilinearOptions::alignCorners);
  a.halfPixelCenters = c.optionFlag(resizeBilinearOptions::halfPixelCenters);
  const auto size = c.cv.intConstant(c.inputs[1], c.name);
  if (!size) return false;
  // The size input is {height, width} and is only compared, not stored, because the output
  // tensor's shape already says it: {32, 48} needs an NHWC output of {n, 32, 48, c}.
  const std::vector<int>& outShape = c.tensor(c.out).shape;
  if (size->size() != 2 || outShape.size() != 4 || (*size)[0] != outShape[1] || (*size)[1] != outShape[2])
    return c.cv.fail(c.name + ": size does not match the output shape");
  c.node.inputs = {c.inputs[0]};
  return true;
}

// The output tensor's shape is the new shape. Files that leave it out give
// it as the shape input or in the options, with at most one -1.
bool convertReshape(OperatorCall& c) {
  if (!c.needInputCount(1, 2)) return false;
  c.node.kind = NnOpKind::reshape;
  c.node.inputs = {c.inputs[0]};
  // A reference into the graph: the assignment at the end gives the tensor its shape, which
  // converters of later operators then see through tensor().
  std::vector<int>& outShape = c.cv.graph.tensors[static_cast<size_t>(c.out)].shape;
  if (!outShape.empty()) return true;
  std::vector<int> shape;
  // The shape input wins over the options when both are there. With neither, `shape` stays empty.
  if (c.inputs.size() == 2 && c.inputs[1] >= 0) {
    const auto given = c.cv.intConstant(c.inputs[1], c.name);
    if (!given) return false;
    shape = *given;
  } else if (c.optionsType == kReshapeOptions) {
    shape = c.cv.fb.ints(c.options, reshapeOptions::newShape);
  }
  const size_t total = nnElementCount(c.tensor(c.inputs[0]).shape);
  size_t known = 1;
  int unknown = -1;
  for (size_t d = 0; d < shape.size(); ++d) {
    // The first -1 is remembered as the dimension to work out. A second -1 falls through to the
    // next test and fails, as do 0 and other negative sizes.
    if (shape[d] == -1 && unknown < 0) unknown = static_cast<int>(d);
    else if (shape[d] < 1) return c.cv.fail(c.name + ": bad new shape");
    else known *= static_cast<size_t>(shape[d]);
    // Tested after each factor, so the product is stopped as soon as it passes the limit instead
    // of growing through all dimensions.
    if (known > kNnMaxTensorElements) return c.cv.fail(c.name + ": bad new shape");
  }
  if (unknown >= 0) {
    // For an input of {1, 8, 8, 4}, 256 elements, and a shape of {1, -1, 32}, known is 32 and the
    // open dimension becomes 256 / 32 = 8. A remainder means that no whole size fits.
    if (known == 0 || total % known != 0) return c.cv.fail(c.name + ": bad new shape");
    shape[static_cast<size_t>(unknown)] = static_cast<int>(total / known);
  }
  outShape = shape;
  return true;
}

bool convertConcatenation(OperatorCall& c) {
  // Passing the actual count as the maximum leaves only the lower limit: one input or more.
  if (!c.needOptions(kConcatenationOptions) || !c.needInputCount(1, c.inputs.size())) return false;
  c.node.kind = NnOpKind::concatenation;
  if (!c.readActivation(concatenationOptions::activation)) return false;
  const int axis = c.optionInt(concatenationOptions::axis, 0);
  // A negative axis counts from the end of the output's shape, so -1 becomes 3 for a rank of 4.
  c.node.attributes.axis = axis < 0 ? axis + static_cast<int>(c.tensor(c.out).shape.size()) : axis;
  c.node.inputs.assign(c.inputs.begin(), c.inputs.end());
  return true;
}

// Custom operators: only the transposed convolution with bias.
// custom_options: int32 padding (1 = SAME, 2 = VALID), stride width, stride height.
bool convertCustom(OperatorCall& c) {
  if (c.customCode != "Convolution2DTransposeBias")
    return c.cv.fail("unsupported operator " + (c.customCode.empty() ? std::string("CUSTOM") : c.customCode));
  if (!c.needInputCount(3, 3)) return false;
  // The three reads below rely on this length. The vector's extent was checked against the file
  // when it was read, so all 12 bytes are there.
  if (c.custom.count != 12) return c.cv.fail(c.name + ": options should be 12 bytes");
  NnOpAttributes& a = c.node.attributes;
  // read() copies the value, so the option bytes may start at any alignment.
  const int32_t pad = c.cv.fb.read<int32_t>(c.custom.pos);
  a.strideW = c.cv.fb.read<int32_t>(c.custom.pos + 4);
  a.strideH = c.cv.fb.read<int32_t>(c.custom.pos + 8);
  // Here 1 is SAME and 2 is VALID, whereas the builtin options use 0 and 1. Passing this code to
  // Converter::padding would swap or refuse them.
  if (pad == 1) a.padding = NnPadding::same;
  else if (pad == 2) a.padding = NnPadding::valid;
  else return c.cv.fail(c.name + ": unknown padding " + std::to_string(pad));
  if (a.strideW < 1 || a.strideH < 1) return c.cv.fail(c.name + ": bad strides");
  c.node.kind = NnOpKind::transposeConv2d;
  // All three inputs are required and are handed on in the file's order.
  c.node.inputs.assign(c.inputs.begin(), c.inputs.end());
  return true;
}

// The supported operators. A builtin code without a row here makes the whole model fail with the
// operator's name. Each code should have one row; convertOperator's search does not stop at the
// first match, so a later duplicate would win.
constexpr OperatorRule kOperators[] = {
    {kDequantize, convertDequantize},
    {kConv2d, convertConvolution, NnOpKind::conv2d, kConv2dOptions, &kConv2dWindow},
    {kDepthwiseConv2d, convertConvolution, NnOpKind::depthwiseConv2d, kDepthwiseConv2dOptions, &kDepthwiseWindow},
    {kMaxPool2d, convertPool, NnOpKind::maxPool2d, kPool2dOptions, &kPoolWindow},
    {kAveragePool2d, convertPool, NnOpKind::averagePool2d, kPool2dOptions, &kPoolWindow},
    {kAdd, convertBinary, NnOpKind::add, kAddOptions},
    {kMul, convertBinary, NnOpKind::mul, kMulOptions},
    {kRelu, convertUnary, NnOpKind::relu},
    {kRelu6, convertUnary, NnOpKind::relu6},
    {kHardSwish, convertUnary, NnOpKind::hardSwish},
    {kLogistic, convertUnary, NnOpKind::sigmoid},
    {kPrelu, convertPrelu},
    {kMean, convertMean},
    {kPad, convertPad},
    {kResizeBilinear, convertResizeBilinear},
    {kReshape, convertReshape},
    {kConcatenation, convertConcatenation},
    {kCustom, convertCustom},
};
bool Converter::convertOperator(const Table& t, const std::vector<std::pair<int32_t, std::string>>& codes) {
  // These reads are done as a batch and checked once below. That works because a failed read
  // returns a default and does not act on bad positions.
  const uint32_t codeIndex = fb.scalar<uint32_t>(t, op::opcodeIndex, 0);
  const std::vector<int32_t> inputs = fb.ints(t, op::inputs);
  const std::vector<int32_t> outputs = fb.ints(t, op::outputs);
  const uint8_t optionsType = fb.scalar<uint8_t>(t, op::builtinOptionsType, 0);
  const Table options = fb.table(t, op::builtinOptions);
  const Vector custom = fb.vector(t, op::customOptions, 1);
  if (!fb.error.empty()) return fail(fb.error);
  if (codeIndex >= codes.size()) return fail("corrupt TFLite model: operator code index out of range");
  // Checked here for all operators, so converters can index tensors without repeating it. Inputs
  // allow -1 for an omitted operand; outputs do not.
  for (int32_t i : inputs)
    if (i < -1 || i >= static_cast<int32_t>(graph.tensors.size()))
      return fail("corrupt TFLite model: tensor index out of range");
  for (int32_t i : outputs)
    if (i < 0 || i >= static_cast<int32_t>(graph.tensors.size()))
      return fail("corrupt TFLite model: tensor index out of range");

  const int32_t code = codes[codeIndex].first;
  const std::string& customCode = codes[codeIndex].second;
  // Used in messages only; a builtin code beyond the name table is shown as a number.
  const std::string name = code == kCustom ? customCode
                           : code >= 0 && static_cast<size_t>(code) < std::size(kBuiltinNames)
                               ? kBuiltinNames[code]
                               : "builtin " + std::to_string(code);
  // NnOp could list several outputs, but each converter here works with the single index `out`, so
  // other counts are refused.
  if (outputs.size() != 1) return fail("operator " + name + " has " + std::to_string(outputs.size()) + " outputs");
  const int out = outputs[0];

  const OperatorRule* rule = nullptr;
  for (const OperatorRule& r : kOperators)
    if (r.code == code) rule = &r;
  if (!rule) return fail("unsupported operator " + name);
  NnOp node;
  node.outputs = {out};
  // Filled by position, in the order of OperatorCall's members, so the two must change together.
  // The converter writes its results into `node` through the reference.
  OperatorCall call{*this, *rule, name, customCode, inputs, out, optionsType, options, custom, node};
  if (!rule->convert(call)) return false;
  // For DEQUANTIZE the output tensor already holds its values, so there is no operand to check and
  // nothing to add.
  if (!call.addsOperator) return true;

  // Float operands must be float32 (float16 constants were converted above).
  for (int i : node.inputs) {
    // An omitted bias. Integer parameters such as axes or paddings do not show up in this loop
    // either, because their converters leave them out of node.inputs.
    if (i < 0) continue;
    const SourceTensor& s = sources[static_cast<size_t>(i)];
    // A float16 constant passes because its graph tensor already contains float32 values. A
    // float16 tensor without data would be a half-precision activation and is refused.
    if (s.type != kFloat32 && !(s.type == kFloat16 && !graph.tensors[static_cast<size_t>(i)].data.empty()))
      return fail("unsupported tensor type " + typeName(s.type) + " of tensor '" +
                  graph.tensors[static_cast<size_t>(i)].name + "' in operator " + name);
  }
  if (sources[static_cast<size_t>(out)].type != kFloat32)
    return fail("unsupported tensor type " + typeName(sources[static_cast<size_t>(out)].type) + " of tensor '" +
                graph.tensors[static_cast<size_t>(out)].name + "' in operator " + name);
  graph.ops.push_back(std::move(node));
  return true;
}

}  // namespace

// Works in stages, each entered only if the ones before it succeeded: header and top-level tables,
// operator codes, tensors with their constants, graph inputs and outputs, operators, and a final
// check. Constants are copied into the graph, so `bytes` is needed only during the call.
NnGraphResult readTfliteGraph(std::span<const uint8_t> bytes) {
  NnGraphResult result;
  // The flatbuffer identifier follows the 4-byte root offset, so it occupies bytes 4 to 7 and a
  // file needs at least 8 bytes before it can be compared.
  if (bytes.size() < 8 || std::memcmp(bytes.data() + 4, "TFL3", 4) != 0) {
    result.error = "not a TFLite model";
    return result;
  }
  FlatReader fb{bytes, {}};
  const auto rootPos = fb.follow(0);
  const Table root = rootPos ? fb.tableAt(*rootPos) : Table{};
  const uint32_t version = fb.scalar<uint32_t>(root, model::version, 0);
  const Vector codeTables = fb.vector(root, model::operatorCodes, 4);
  const Vector subgraphTables = fb.vector(root, model::subgraphs, 4);
  const Vector bufferTables = fb.vector(root, model::buffers, 4);
  // Must come before the version test: after a failed read the version is 0, and the message would
  // blame the version instead of the corruption.
  if (!fb.error.empty()) {
    result.error = fb.error;
    return result;
  }
  if (version != 3) {
    result.error = "unsupported TFLite schema version " + std::to_string(version);
    return result;
  }
  // Needed before tableIn(subgraphTables, 0) below, which does not check its index. Only the first
  // subgraph is converted.
  if (subgraphTables.count == 0) {
    result.error = "corrupt TFLite model: no subgraph";
    return result;
  }

  // Operator codes: the builtin code is the larger of the old byte field and
  // the int32 field that replaced it (files carry one or both).
  std::vector<std::pair<int32_t, std::string>> codes;
  for (size_t i = 0; i < codeTables.count && fb.error.empty(); ++i) {
    const Table t = fb.tableIn(codeTables, i);
    const int32_t deprecated = fb.scalar<int8_t>(t, opcode::deprecatedBuiltinCode, 0);
    const int32_t builtin = fb.scalar<int32_t>(t, opcode::builtinCode, 0);
    // For example, an old field of 3 and no new one gives 3, CONV_2D, while 127 in the old byte
    // and 130 in the new field give 130. One entry is added per table, so an operator's code index
    // can be used directly on `codes`.
    codes.emplace_back(std::max(deprecated, builtin), fb.string(t, opcode::customCode));
  }

  const Table sub = fb.tableIn(subgraphTables, 0);
  const Vector tensorTables = fb.vector(sub, subgraph::tensors, 4);
  Converter c{fb, {}, {}, {}};
  // The count is bounded by the file's size, since each tensor takes a 4-byte offset in it.
  // Neither vector is resized again, so references to their elements stay valid during conversion.
  c.graph.tensors.resize(tensorTables.count);
  c.sources.resize(tensorTables.count);
  for (size_t i = 0; i < tensorTables.count && fb.error.empty(); ++i) {
    const Table t = fb.tableIn(tensorTables, i);
    NnTensor& nt = c.graph.tensors[i];
    SourceTensor& st = c.sources[i];
    nt.name = fb.string(t, tensor::name);
    nt.shape = fb.ints(t, tensor::shape);
    st.type = fb.scalar<int8_t>(t, tensor::type, kFloat32);
    const uint32_t bufferIndex = fb.scalar<uint32_t>(t, tensor::buffer, 0);
    // The loop goes on after this failure, but the message is kept and the stages below are
    // skipped.
    if (fb.table(t, tensor::sparsity).present) c.fail("unsupported sparse tensor '" + nt.name + "'");
    if (!fb.error.empty()) break;
    // An absent buffer field reads as 0, and by the format's convention buffer 0 is empty, so such
    // a tensor counts as an activation.
    if (bufferIndex >= bufferTables.count) {
      c.fail("corrupt TFLite model: buffer index out of range");
      break;
    }
    const Table b = fb.tableIn(bufferTables, bufferIndex);
    const Vector data = fb.vector(b, buffer::data, 1);
    const uint64_t offset = fb.scalar<uint64_t>(b, buffer::offset, 0);
    const uint64_t size = fb.scalar<uint64_t>(b, buffer::size, 0);
    if (!fb.error.empty()) break;
    // Data inside the flatbuffer takes precedence. Otherwise an offset above 1, counted from the
    // start of the file, locates the bytes; 0 and 1 are taken to mean that there are none.
    if (data.count > 0) st.data = bytes.subspan(data.pos, data.count);
    else if (offset > 1) {
      // Compared as 64-bit values and by subtraction, so that neither a huge offset nor offset +
      // size can wrap and seem to fit. The casts below come after this test.
      if (offset > bytes.size() || size > bytes.size() - offset) {
        c.fail("corrupt TFLite model: buffer outside the file");
        break;
      }
      st.data = bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
    }
    // No bytes: an activation, or a constant with nothing in it. Its shape is not checked against
    // a size, as there is none.
    if (st.data.empty()) continue;

    // Starts at 1 so that a scalar, with no dimensions, counts as one element. SIZE_MAX marks a
    // negative dimension or a product above the limit, and the division finds that out before
    // multiplying.
    size_t count = 1;
    for (int d : nt.shape) {
      if (d < 0 || (d > 0 && count > kNnMaxTensorElements / static_cast<size_t>(d))) {
        count = SIZE_MAX;
        break;
      }
      count *= static_cast<size_t>(d);
    }
    // A shape of {1, 3, 3, 8} has 72 elements and needs 288 bytes as float32 or 144 as float16.
    // Other types get width 0 and pass unchecked; integer constants are measured in intConstant
    // when an operator uses them.
    const size_t width = st.type == kFloat32 ? 4 : st.type == kFloat16 ? 2 : 0;
    if (width && (count == SIZE_MAX || st.data.size() != count * width)) {
      c.fail("corrupt TFLite model: tensor '" + nt.name + "' holds " + std::to_string(st.data.size()) +
             " bytes, its shape needs another size");
      break;
    }
    if (st.type == kFloat32) {
      nt.data.resize(count);
      // Copied with memcpy because the file's bytes need not be aligned for float.
      std::memcpy(nt.data.data(), st.data.data(), count * 4);
    } else if (st.type == kFloat16) {
      // st.type stays kFloat16 after this, which is how convertDequantize recognises a constant
      // that it can fold.
      nt.data.resize(count);
      nnHalvesToFloats(st.data.data(), count, nt.data.data());
    }
  }
  // Carries over a reader error that ended the loop, as the stages below test only c.error.
  if (!fb.error.empty()) c.fail(fb.error);

  if (c.error.empty()) {
    for (int32_t t : fb.ints(sub, subgraph::inputs)) c.graph.inputs.push_back(t);
    for (int32_t t : fb.ints(sub, subgraph::outputs)) c.graph.outputs.push_back(t);
    if (!fb.error.empty()) c.fail(fb.error);
    // The range checks have a stage of their own because the next one uses these indices to look
    // up types and names.
    for (int t : c.graph.inputs)
      if (t < 0 || static_cast<size_t>(t) >= c.graph.tensors.size())
        c.fail("corrupt TFLite model: input index out of range");
    for (int t : c.graph.outputs)
      if (t < 0 || static_cast<size_t>(t) >= c.graph.tensors.size())
        c.fail("corrupt TFLite model: output index out of range");
  }
  if (c.error.empty()) {
    for (int t : c.graph.inputs)
      if (c.sources[static_cast<size_t>(t)].type != kFloat32)
        c.fail("unsupported tensor type " + c.typeName(c.sources[static_cast<size_t>(t)].type) + " of input '" +
               c.graph.tensors[static_cast<size_t>(t)].name + "'");
  }
  if (c.error.empty()) {
    const Vector opTables = fb.vector(sub, subgraph::operators, 4);
    // Operators are converted and added in file order, and the first error ends the loop.
    for (size_t i = 0; i < opTables.count && c.error.empty(); ++i) {
      const Table t = fb.tableIn(opTables, i);
      // Also catches a read that failed inside the previous operator's converter, where it only
      // produced a default value.
      if (!fb.error.empty()) c.fail(fb.error);
      else c.convertOperator(t, codes);
    }
    // The same for the last operator, which has no next round of the loop to notice its failed
    // reads.
    if (!fb.error.empty()) c.fail(fb.error);
  }
  if (!c.error.empty()) {
    result.error = c.error;
    return result;
  }

  result.graph = compactGraph(std::move(c.graph));
  result.error = checkNnGraph(result.graph);
  // Clears the graph so that a caller gets either a graph or an error, not a rejected graph next
  // to its message; the earlier error returns leave it empty as well.
  if (!result.error.empty()) result.graph = {};
  return result;
}

}  // namespace zentro
