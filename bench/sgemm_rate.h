// The single-precision matrix-multiply rate of the CPUs this process may
// run on, measured with OpenBLAS: the arithmetic rate a network's
// multiply-adds are set against.
#pragma once

namespace zentro::bench {

// GFLOP/s (2 x n^3 per product) of OpenBLAS's sgemm on n x n matrices, the
// best of `runs` products, with OpenBLAS set to `threads` threads (callers
// give the CPUs of their affinity mask). 0 when n or runs is not positive.
double sgemmGflops(int threads, int n = 2048, int runs = 7);

}  // namespace zentro::bench
