// JPEG, PNG, still WebP, TIFF and BMP through OpenCV's imgcodecs.
#include <mutex>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "platform/image/image_codecs.h"
#include "platform/image/image_pages.h"
#include "platform/image/image_orientation.h"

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
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    if (pages_.data() || data0 || !step)
      return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data0, step, flags, usage);
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      step[i] = total;
      total *= static_cast<size_t>(sizes[i]);
    }
    if (!pages_.map(total)) throw std::bad_alloc();
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = pages_.data();
    u->size = total;
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
  void deallocate(cv::UMatData* u) const override { delete u; }  // the pages stay with pages_

  FreshPages& pages() const { return pages_; }

 private:
  mutable FreshPages pages_;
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
      if (decoded.data == allocator.pages().data()) {
        decoded.release();
        target.release();
        allocator.pages().moveInto(image.rgb, size_t(image.width) * size_t(image.height) * 3);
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
