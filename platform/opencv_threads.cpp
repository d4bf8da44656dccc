#include "platform/opencv_threads.h"

#include <mutex>
#include <opencv2/core.hpp>

#include "platform/cpu_budget.h"

namespace zentro {

void limitOpenCvThreads() {
  static std::once_flag once;
  // OpenCV's loops run on the calling thread while the network pool sleeps,
  // so both may use the whole budget; one thread means OpenCV runs them inline.
  std::call_once(once, [] { cv::setNumThreads(threadBudget()); });
}

}  // namespace zentro
