// The counting allocator: the benchmark binaries define malloc and its family, so that every
// library of the process (the C++ library's operator new included) allocates through them, and
// pass each call on to the C library's own allocator. The count is one relaxed atomic add,
// taken only while counting is on, so the figures of a benchmark that does not count are not
// disturbed beyond one relaxed load per call.
#include "bench/support/alloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};

inline void Count() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if RVQ8_COUNT_ALLOCATIONS

// The C library's allocator under its own names (glibc exports them for such wrappers).
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) noexcept {
  Count();
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) noexcept {
  Count();
  return __libc_realloc(block, size);
}

void free(void* block) noexcept { __libc_free(block); }

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  Count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *block = p;
  return 0;
}
}  // extern "C"

#endif  // RVQ8_COUNT_ALLOCATIONS

namespace rvq8bench {

bool AllocationCountingAvailable() { return RVQ8_COUNT_ALLOCATIONS != 0; }

void StartCountingAllocations() {
  allocations.store(0, std::memory_order_relaxed);
  counting.store(true, std::memory_order_relaxed);
}

std::uint64_t StopCountingAllocations() {
  counting.store(false, std::memory_order_relaxed);
  return allocations.load(std::memory_order_relaxed);
}

std::uint64_t AllocationsSoFar() { return allocations.load(std::memory_order_relaxed); }

}  // namespace rvq8bench
