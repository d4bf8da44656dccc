// Image rendering context: turns decoded video frames into bitmaps for the
// vision services, keeping its conversion buffers between calls. One context
// is created at start-up for the head suppression of segment mode.
#pragma once

#include <cstdint>
#include <vector>

namespace zentro {

struct RenderContext {
  std::vector<uint8_t> scratch;  // reused conversion buffer
};

}  // namespace zentro
