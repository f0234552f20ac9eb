/*
 * Carves request blocks out of mapped chunks and recycles them through one queue per block size. A
 * block is allocated, marked freed and later retired, and only retiring makes it available to
 * Allocate again. Allocate and Retire round the size alike, so Retire must get the size first
 * asked for, or the block lands in the wrong queue.
 */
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

// 100 becomes 112 and 112 stays 112; with the red zone, either request takes a 128-byte block.
std::size_t Rounded(std::size_t bytes) {
  return (bytes + kAlignment - 1) / kAlignment * kAlignment;
}

}  // namespace

RequestArena::~RequestArena() {
  for (auto& [base, size] : chunks_) {
    // The addresses may be mapped again for another use, where leftover poison would make valid
    // accesses look like errors.
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(base), size);
    munmap(reinterpret_cast<void*>(base), size);
  }
}

void* RequestArena::Allocate(std::size_t bytes) {
  const std::size_t rounded = Rounded(bytes);
  void* block = nullptr;
  auto it = retired_.find(rounded + kRedZone);
  if (it != retired_.end() && !it->second.empty()) {
    block = it->second.front();
    it->second.pop_front();
  } else {
    block = Carve(rounded + kRedZone);
  }
  ASAN_UNPOISON_MEMORY_REGION(block, rounded);
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + rounded, kRedZone);
  return block;
}

void RequestArena::Freed(const void* block, std::size_t bytes) {
  ASAN_POISON_MEMORY_REGION(block, bytes);
}

void RequestArena::Retire(const void* block, std::size_t bytes) {
  if (!Contains(block)) return;
  const std::size_t rounded = Rounded(bytes);
  ASAN_POISON_MEMORY_REGION(block, rounded);
  retired_[rounded + kRedZone].push_back(const_cast<void*>(block));
}

void* RequestArena::Carve(std::size_t bytes) {
  // Block sizes are multiples of 16 and chunks start on a page, so each block carved here stays
  // 16-byte aligned.
  if (current_ != 0 && chunks_.at(current_) - currentUsed_ >= bytes) {
    void* block = reinterpret_cast<void*>(current_ + currentUsed_);
    currentUsed_ += bytes;
    return block;
  }
  // The rest of a full chunk stays unused: blocks of other sizes come from the next one.
  std::size_t size = bytes > kChunkBytes ? bytes : kChunkBytes;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  current_ = reinterpret_cast<std::uintptr_t>(memory);
  currentUsed_ = bytes;
  chunks_[current_] = size;
  mapped_ += size;
  return memory;
}

bool RequestArena::Contains(const void* address) const {
  // This finds the first chunk based above the address, so only the chunk before it can hold the
  // address.
  auto it = chunks_.upper_bound(reinterpret_cast<std::uintptr_t>(address));
  if (it == chunks_.begin()) return false;
  --it;
  return reinterpret_cast<std::uintptr_t>(address) < it->first + it->second;
}

}  // namespace platform
