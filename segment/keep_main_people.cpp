#include <vector>

#include "segment/mask_filters.h"

namespace zentro {

// Person pixels (> 60) are labelled into 4-connected regions in scan order
// with an iterative fill; regions below 0.3 of the largest are erased, and so
// is every edge pixel (1..60) whose first labelled pixel two steps away (left,
// right, up, down) belongs to an erased region. Decisions read only the
// labels, never bytes already erased, so the pass order does not matter.
void keepMainPeople(uint8_t* mask, int64_t w, int64_t h) {
  const int64_t n = w * h;
  if (n == 0) return;

  std::vector<int32_t> label(static_cast<size_t>(n), 0);
  std::vector<int64_t> sizes{0};  // entry 0 is a placeholder: labels index directly
  std::vector<int64_t> stack;
  stack.reserve(static_cast<size_t>(n));

  for (int64_t i = 0; i < n; ++i) {
    if (mask[i] <= 60 || label[i] != 0) continue;
    const int32_t l = static_cast<int32_t>(sizes.size());
    label[i] = l;
    stack.push_back(i);
    int64_t count = 0;
    while (!stack.empty()) {
      const int64_t p = stack.back();
      stack.pop_back();
      ++count;
      const int64_t x = p % w, y = p / w;
      // Labelled when pushed, so no pixel enters the stack twice.
      auto visit = [&](int64_t q) {
        if (label[q] == 0 && mask[q] > 60) {
          label[q] = l;
          stack.push_back(q);
        }
      };
      if (x >= 1) visit(p - 1);
      if (x < w - 1) visit(p + 1);
      if (y >= 1) visit(p - w);
      if (y < h - 1) visit(p + w);
    }
    sizes.push_back(count);
  }

  if (sizes.size() < 3) return;  // no region, or exactly one

  int64_t biggest = 0;
  for (int64_t s : sizes) biggest = s > biggest ? s : biggest;
  const double threshold = static_cast<double>(biggest) * 0.3;
  auto erased = [&](int32_t l) { return static_cast<double>(sizes[static_cast<size_t>(l)]) < threshold; };

  for (int64_t i = 0; i < n; ++i) {
    if (label[i] >= 1) {
      if (erased(label[i])) mask[i] = 0;
      continue;
    }
    if (mask[i] == 0) continue;
    const int64_t x = i % w, y = i / w;
    int32_t l = 0;
    if (x >= 2 && label[i - 2] != 0) {
      l = label[i - 2];
    } else if (x <= w - 3 && label[i + 2] != 0) {
      l = label[i + 2];
    } else if (y >= 2 && label[i - 2 * w] != 0) {
      l = label[i - 2 * w];
    } else if (y <= h - 3 && label[i + 2 * w] != 0) {
      l = label[i + 2 * w];
    }
    if (l != 0 && erased(l)) mask[i] = 0;
  }
}

}  // namespace zentro
