// OpenCV's own worker pool (its parallel loops in resizes, warps and colour
// conversions) drawn from the process's thread budget. Left alone, OpenCV
// sizes it by the machine, not by the CPUs this process may use.
#pragma once

namespace zentro {

// Sets OpenCV's thread count to threadBudget(), once per process; later calls
// do nothing. Called by the platform code before its first OpenCV work.
void limitOpenCvThreads();

// OpenCV's loops on the calling thread from now on (a thread count of 1),
// for callers that keep every CPU of the budget busy with threads of their
// own.
void runOpenCvInline();

}  // namespace zentro
