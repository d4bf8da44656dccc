/*
 * Provides picture memory in two forms: a vector whose large new buffer is advised before first
 * touch, and an anonymous mapping copied front to back into a vector, then unmapped.
 */
#include "platform/image/image_pages.h"

#include <sys/mman.h>

#include <algorithm>

namespace zentro {

void resizeOnHugePages(std::vector<uint8_t>& bytes, size_t size) {
  constexpr size_t kHugePage = size_t{2} << 20;
  if (size >= 4 * kHugePage && bytes.capacity() < size) {
    bytes.reserve(size);  // untouched pages of a fresh mapping
    // Rounding start up and end down keeps the advice to whole 2 MB blocks inside the buffer: 8 MB
    // beginning 1 MB past a boundary gets its middle 6 MB.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(bytes.data()) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(bytes.data()) + size) & ~(kHugePage - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
  bytes.resize(size);
}

uint8_t* FreshPages::map(size_t size) {
  release();
  // mmap rejects a zero length, so an empty request maps one byte.
  const size_t length = std::max<size_t>(size, 1);
  void* pages = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  data_ = static_cast<uint8_t*>(pages);
  mapped_ = length;
  return data_;
}

void FreshPages::moveInto(std::vector<uint8_t>& out, size_t size) {
  constexpr size_t kSlice = size_t{4} << 20;  // a multiple of the page size
  size = std::min(size, data_ ? mapped_ : 0);
  out.clear();
  out.reserve(size);
  for (size_t done = 0; done < size; done += kSlice) {
    const size_t n = std::min(kSlice, size - done);
    out.insert(out.end(), data_ + done, data_ + done + n);
    ::madvise(data_ + done, n, MADV_DONTNEED);
  }
  release();
}

void FreshPages::release() {
  if (data_) ::munmap(data_, mapped_);
  data_ = nullptr;
  mapped_ = 0;
}

}  // namespace zentro
