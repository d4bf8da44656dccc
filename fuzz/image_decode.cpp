// Still-image decoding from arbitrary file contents, through the tool's own
// entry (decodeImageFile), which silences library messages itself. The bytes
// go into an in-memory file opened by its /proc path, so nothing touches the
// disk. Run with -close_fd_mask=2 (scripts/fuzz.sh does): libFuzzer and the
// sanitizers then report on a copy of standard error that the silencing does
// not reach.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/image/image.h"

namespace {

int memoryFile() {
  static const int fd = memfd_create("zentro-fuzz-image", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zentro;
  const int fd = memoryFile();
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  const std::optional<Image> image = decodeImageFile("/proc/self/fd/" + std::to_string(fd));
  if (image) {
    FUZZ_CHECK(image->width > 0 && image->height > 0);
    FUZZ_CHECK(int64_t{image->width} * image->height <= kMaxImagePixels);
    FUZZ_CHECK(image->rgb.size() == static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 3);
  }
  return 0;
}
