// Heap allocations of the whole process, counted by the benchmark binaries' own malloc: every
// malloc, calloc, realloc and aligned allocation of every thread (operator new included, as the
// C++ library allocates through malloc) adds one while counting is on.
#pragma once

#include <cstdint>

namespace rvq8bench {

// False in a build with sanitizers, whose runtimes own malloc: nothing is counted there.
bool AllocationCountingAvailable();
// Counting starts at zero and runs until StopCountingAllocations.
void StartCountingAllocations();
// Stops counting and returns the allocations counted since the start.
std::uint64_t StopCountingAllocations();
// The allocations counted so far (counting goes on).
std::uint64_t AllocationsSoFar();

}  // namespace rvq8bench
