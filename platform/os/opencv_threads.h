// OpenCV's own worker pool (its parallel loops in resizes, warps and colour
// conversions), and the pool of the BLAS its linear algebra calls when that
// is OpenBLAS, drawn from the process's thread budget. Left alone, both size
// themselves by the machine, not by the CPUs this process may use.
#pragma once

namespace zentro {

// Sets OpenCV's thread count to threadBudget(), once per process; later calls
// do nothing. Called by the platform code before its first OpenCV work.
void limitOpenCvThreads();

// Sets the thread count of OpenBLAS when the process has loaded it (Debian's
// libblas.so.3 may be OpenBLAS, a dependency of OpenCV's); nothing otherwise.
// limitOpenCvThreads and runOpenCvInline call it with their counts.
void limitBlasThreads(int threads);

// OpenCV's loops on the calling thread from now on (a thread count of 1),
// for callers that keep every CPU of the budget busy with threads of their
// own.
void runOpenCvInline();

}  // namespace zentro
