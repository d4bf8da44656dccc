#include "platform/nn/models.h"

#include <iterator>

// cmake/models.cmake embeds each file listed in models/sources.txt as the
// symbol zentro_model_<name>, its byte count in zentro_model_<name>_size;
// every character of the name that is not a letter or digit becomes '_'.
// Files of tests-only rows are defined in the test and bench programs alone,
// so they are weak here: null in the tool.
#define ZENTRO_MODEL_LINKAGE_embedded visibility("hidden")
#define ZENTRO_MODEL_LINKAGE_testsOnly weak, visibility("hidden")
#define ZENTRO_MODEL_SYMBOLS(id, symbol, name, kind)                              \
  extern "C" __attribute__((ZENTRO_MODEL_LINKAGE_##kind)) const uint8_t symbol[]; \
  extern "C" __attribute__((ZENTRO_MODEL_LINKAGE_##kind)) const uint64_t symbol##_size;
ZENTRO_MODEL_FILES(ZENTRO_MODEL_SYMBOLS)

namespace zentro {
namespace {

struct EmbeddedModel {
  std::string_view name;
  const uint8_t* bytes;
  const uint64_t* size;
};

// Indexed by ModelFile.
const EmbeddedModel kEmbeddedModels[] = {
#define ZENTRO_MODEL_ENTRY(id, symbol, name, kind) {name, symbol, &symbol##_size},
    ZENTRO_MODEL_FILES(ZENTRO_MODEL_ENTRY)
#undef ZENTRO_MODEL_ENTRY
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
