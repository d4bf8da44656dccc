// JPEG, PNG, still WebP, TIFF and BMP through OpenCV's imgcodecs.
#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "platform/image_codecs.h"
#include "platform/image_orientation.h"

namespace zentro {
namespace {

// Hands the first matrix OpenCV creates fresh anonymous pages, so the
// decoder writes into memory that costs nothing until written: a header that
// claims a big picture over a few rows of data touches only those rows before
// the decode fails. Any further matrix gets ordinary OpenCV memory. A
// destination without memory of its own also tells a failed header read
// (imdecode then returns the destination untouched) from a decoded image.
class FreshPagesAllocator final : public cv::MatAllocator {
 public:
  ~FreshPagesAllocator() override { release(); }

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    if (pages_ || data0 || !step)
      return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data0, step, flags, usage);
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      step[i] = total;
      total *= static_cast<size_t>(sizes[i]);
    }
    void* pages = ::mmap(nullptr, std::max<size_t>(total, 1), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    pages_ = static_cast<uint8_t*>(pages);
    mapped_ = std::max<size_t>(total, 1);
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = pages_;
    u->size = total;
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
  void deallocate(cv::UMatData* u) const override { delete u; }  // the pages stay until release()

  const uint8_t* pages() const { return pages_; }

  // Moves the decoded bytes into out a slice at a time, giving each slice's
  // pages back as soon as it is copied: the peak stays near one picture.
  void moveInto(std::vector<uint8_t>& out, size_t size) {
    constexpr size_t kSlice = size_t{4} << 20;  // a multiple of the page size
    out.clear();
    out.reserve(size);
    for (size_t done = 0; done < size; done += kSlice) {
      const size_t n = std::min(kSlice, size - done);
      out.insert(out.end(), pages_ + done, pages_ + done + n);
      ::madvise(pages_ + done, n, MADV_DONTNEED);
    }
    release();
  }

  void release() {
    if (pages_) ::munmap(pages_, mapped_);
    pages_ = nullptr;
  }

 private:
  mutable uint8_t* pages_ = nullptr;
  mutable size_t mapped_ = 0;
};

}  // namespace

std::optional<Image> decodeWithOpenCv(std::span<const uint8_t> file, const ImageHeader& header) {
  try {
    static std::once_flag quiet;
    std::call_once(quiet, [] { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); });

    Image image;
    FreshPagesAllocator allocator;
    {
      cv::Mat target;
      target.allocator = &allocator;
      const cv::Mat source(1, static_cast<int>(file.size()), CV_8UC1, const_cast<uint8_t*>(file.data()));
      cv::Mat decoded = cv::imdecode(source, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION, &target);
      if (decoded.empty() || decoded.type() != CV_8UC3 || !decoded.isContinuous() ||
          int64_t{decoded.cols} * decoded.rows > header.decodePixels)
        return std::nullopt;
      image.width = decoded.cols;
      image.height = decoded.rows;
      if (decoded.data == allocator.pages()) {
        decoded.release();
        target.release();
        allocator.moveInto(image.rgb, size_t(image.width) * size_t(image.height) * 3);
      } else {
        // Not in our pages (never seen): copy it out.
        image.rgb.assign(decoded.data, decoded.data + decoded.total() * 3);
      }
    }  // the matrices are gone; image.rgb holds the only copy of the pixels
    swapRedBlue(image.rgb.data(), image.rgb.size() / 3);
    return image;
  } catch (...) {  // cv::Exception, std::bad_alloc: no image
    return std::nullopt;
  }
}

}  // namespace zentro
