// Fresh anonymous pages for a decoder to write a picture into: memory that
// costs nothing until written and reads as zeros, so a header that claims a
// big picture over a few rows of data touches only those rows. A finished
// picture is moved into an ordinary vector a slice at a time, each slice's
// pages given back as soon as it is copied, so the peak stays near one
// picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentro {

// Sizes a picture's byte buffer, asking for transparent huge pages first
// when it is large: a 12 MP picture then takes some twenty page faults to
// fill instead of nine thousand (the buffers of each photo are fresh
// mappings, as large blocks go back to the system when freed).
void resizeOnHugePages(std::vector<uint8_t>& bytes, size_t size);

class FreshPages {
 public:
  FreshPages() = default;
  ~FreshPages() { release(); }
  FreshPages(const FreshPages&) = delete;
  FreshPages& operator=(const FreshPages&) = delete;

  // Maps size bytes of zeros (any earlier mapping is released first);
  // nullptr when the system refuses.
  uint8_t* map(size_t size);
  uint8_t* data() const { return data_; }
  // Moves the first size bytes into out (replacing its content) and releases
  // the mapping.
  void moveInto(std::vector<uint8_t>& out, size_t size);
  void release();

 private:
  uint8_t* data_ = nullptr;
  size_t mapped_ = 0;
};

}  // namespace zentro
