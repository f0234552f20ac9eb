// Memory for requests. Blocks come from chunks mapped for the purpose and go back to the arena
// when the I/O manager retires them (after a freed request's quarantine); a retired block is
// handed out again only after every block retired before it of its size, so an address comes
// back as late as the pool of retired blocks allows. The arena stays as large as the most
// requests ever live or quarantined at once: address space and memory stay flat however long
// the machine runs. Telling a stale pointer to a reused block from the live request there is
// the I/O manager's part (its records remember who used the earlier requests at an address).
//
// Under the address sanitizer each block is followed by a poisoned red zone, and a freed block
// stays poisoned until it is handed out again. Not thread-safe: the owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

namespace platform {

class RequestArena {
 public:
  RequestArena() = default;
  ~RequestArena();  // unmaps every chunk
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;

  // A block of at least `bytes` bytes, aligned for any request: the longest-retired block of
  // that size, or a new one; throws std::bad_alloc.
  void* Allocate(std::size_t bytes);
  // `block` (from Allocate, `bytes` long) was freed: under the address sanitizer, any access
  // to it is reported from now on.
  void Freed(const void* block, std::size_t bytes);
  // `block` (from Allocate, `bytes` long) is no longer a request's: it may be handed out again.
  void Retire(const void* block, std::size_t bytes);
  // Whether `address` lies in a chunk of this arena.
  bool Contains(const void* address) const;
  // Bytes of address space mapped.
  std::size_t MappedBytes() const { return mapped_; }

 private:
  void* Carve(std::size_t bytes);  // the next `bytes` of the current chunk, or a new chunk

  std::map<std::uintptr_t, std::size_t> chunks_;  // base address -> bytes mapped
  std::uintptr_t current_ = 0;                    // the chunk new blocks come from; 0 for none
  std::size_t currentUsed_ = 0;                   // bytes of it handed out, from the start
  std::size_t mapped_ = 0;
  // Retired blocks by block size (request bytes rounded up, red zone included), oldest first.
  std::map<std::size_t, std::deque<void*>> retired_;
};

}  // namespace platform
