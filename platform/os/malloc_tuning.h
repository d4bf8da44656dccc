// How the process's allocator gives memory back.
#pragma once

namespace zentro {

// Blocks of 256 KiB and more are mapped on their own and unmapped when freed,
// always. glibc otherwise raises that limit to the largest block freed so far
// (up to 32 MiB), and blocks freed below it stay in the allocator's per-thread
// pools: a model's weights, freed once packed, then held 14 MB of a 4K
// segment run at its peak. Call once, first thing in main.
void returnLargeBlocksWhenFreed();

}  // namespace zentro
