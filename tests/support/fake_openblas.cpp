// A stand-in for OpenBLAS's thread setting, loaded by the thread-budget test:
// it records the count it was given.
extern "C" {
__attribute__((visibility("default"))) int fakeOpenblasThreads = 0;
__attribute__((visibility("default"))) void openblas_set_num_threads(int threads) { fakeOpenblasThreads = threads; }
}
