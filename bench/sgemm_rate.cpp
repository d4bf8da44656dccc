/*
 * Times products of two fixed n x n matrices and returns the rate of the fastest one, so a run
 * slowed by other load does not lower the figure.
 */
#include "bench/sgemm_rate.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace zentro::bench {

double sgemmGflops(int threads, int n, int runs) {
  if (n <= 0 || runs <= 0) return 0;
  // The setting is process-wide and stays in force after the return.
  openblas_set_num_threads(std::max(1, threads));
  // Widened first: as an int, n * n overflows from n = 46341 on.
  const size_t count = static_cast<size_t>(n) * static_cast<size_t>(n);
  std::vector<float> a(count), b(count), c(count);
  for (size_t i = 0; i < count; ++i) {
    a[i] = static_cast<float>(i % 97) / 97.0f;
    b[i] = static_cast<float>(i % 89) / 89.0f;
  }
  // One product first: OpenBLAS starts its threads and the pages are touched.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
  double best = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Keeps a zero reading out of the division. With n = 1000, 0.02 s gives 2e9 / 0.02 / 1e9 =
    // 100.
    if (seconds > 0)
      best = std::max(best,
                      2.0 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n) / seconds / 1e9);
  }
  return best;
}

}  // namespace zentro::bench
