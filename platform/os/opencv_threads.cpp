#include "platform/os/opencv_threads.h"

#include <dlfcn.h>

#include <mutex>
#include <opencv2/core.hpp>

#include "platform/os/cpu_budget.h"

namespace zentro {

void limitOpenCvThreads() {
  static std::once_flag once;
  // OpenCV's loops run on the calling thread while the network pool sleeps,
  // so both may use the whole budget from four CPUs on; below that OpenCV
  // runs them inline (one thread) and the rest is the decoder's.
  std::call_once(once, [] {
    cv::setNumThreads(helperThreadsFor(threadBudget()));
    limitBlasThreads(helperThreadsFor(threadBudget()));
  });
}

void runOpenCvInline() {
  limitOpenCvThreads();  // a later first call must not raise it again
  cv::setNumThreads(1);
  limitBlasThreads(1);
}

void limitBlasThreads(int threads) {
  // Looked up, not linked: the BLAS behind libblas.so.3 is the system's choice.
  using SetThreads = void (*)(int);
  if (auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(threads);
}

}  // namespace zentro
