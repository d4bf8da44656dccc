/*
 * Pins glibc's mmap threshold, since setting it disables its dynamic growth.
 */
#include "platform/os/malloc_tuning.h"

#include <malloc.h>

namespace zentro {

void returnLargeBlocksWhenFreed() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

}  // namespace zentro
