#include "platform/kernel/io_arena.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <iterator>
#include <new>

namespace platform {

namespace {

constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kAlignment = 16;
// Behind each block, poisoned under the address sanitizer: a write past the last stack
// location is reported.
constexpr std::size_t kRedZone = 16;

}  // namespace

RequestArena::~RequestArena() {
  for (auto& [base, chunk] : chunks_) {
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(base), chunk.size);
    munmap(reinterpret_cast<void*>(base), chunk.size);
  }
}

void* RequestArena::Allocate(std::size_t bytes) {
  std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  void* block = Carve(rounded + kRedZone);
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + rounded, kRedZone);
  return block;
}

void RequestArena::Freed(const void* block, std::size_t bytes) {
  ASAN_POISON_MEMORY_REGION(block, bytes);
}

void* RequestArena::Carve(std::size_t bytes) {
  if (current_ != 0) {
    Chunk& chunk = chunks_.at(current_);
    if (chunk.size - chunk.used >= bytes) {
      void* block = reinterpret_cast<void*>(current_ + chunk.used);
      chunk.used += bytes;
      ++chunk.live;
      return block;
    }
    // Full: it serves no new block, and goes as soon as its last block is retired.
    std::uintptr_t full = current_;
    current_ = 0;
    if (chunk.live == 0) Release(full, chunk);
  }
  std::size_t size = bytes > kChunkBytes ? bytes : kChunkBytes;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  current_ = reinterpret_cast<std::uintptr_t>(memory);
  Chunk& chunk = chunks_[current_];
  chunk.size = size;
  chunk.used = bytes;
  chunk.live = 1;
  return memory;
}

void RequestArena::Retire(const void* block) {
  auto it = ChunkOf(block);
  if (it == chunks_.end() || it->second.live == 0) return;
  if (--it->second.live == 0 && it->first != current_) Release(it->first, it->second);
}

bool RequestArena::Contains(const void* address) const {
  auto it = chunks_.upper_bound(reinterpret_cast<std::uintptr_t>(address));
  if (it == chunks_.begin()) return false;
  --it;
  return reinterpret_cast<std::uintptr_t>(address) < it->first + it->second.size;
}

std::map<std::uintptr_t, RequestArena::Chunk>::iterator RequestArena::ChunkOf(
    const void* address) {
  if (!Contains(address)) return chunks_.end();
  return std::prev(chunks_.upper_bound(reinterpret_cast<std::uintptr_t>(address)));
}

void RequestArena::Release(std::uintptr_t base, Chunk& chunk) {
  // The memory goes back; the addresses stay reserved, and a stray access faults.
  void* memory = reinterpret_cast<void*>(base);
  ASAN_UNPOISON_MEMORY_REGION(memory, chunk.size);
  madvise(memory, chunk.size, MADV_DONTNEED);
  mprotect(memory, chunk.size, PROT_NONE);
  chunk.released = true;
}

}  // namespace platform
