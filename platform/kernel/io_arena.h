// Memory for requests. An address is handed out once in the life of the I/O manager, so a
// pointer kept to a finished request can never reach a later one: the verifier tells any use
// of it from the use of a live request for as long as the machine runs.
//
// Blocks come from chunks mapped for the purpose. When every block of a chunk that no longer
// serves new blocks has been retired, the chunk's memory goes back to the system while its
// addresses stay reserved and inaccessible. Under the address sanitizer each block is followed
// by a poisoned red zone. Not thread-safe: the owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace platform {

class RequestArena {
 public:
  RequestArena() = default;
  ~RequestArena();  // unmaps every chunk
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;

  // A fresh block of at least `bytes` bytes, aligned for any request; throws std::bad_alloc.
  void* Allocate(std::size_t bytes);
  // `block` (from Allocate, `bytes` long) was freed: under the address sanitizer, any access
  // to it is reported from now on.
  void Freed(const void* block, std::size_t bytes);
  // `block` (from Allocate) will not be touched again.
  void Retire(const void* block);
  // Whether `address` lies in a chunk of this arena (live, retired or released).
  bool Contains(const void* address) const;

 private:
  struct Chunk {
    std::size_t size = 0;  // bytes mapped
    std::size_t used = 0;  // bytes handed out, from the start
    std::size_t live = 0;  // blocks handed out and not retired
    bool released = false;
  };
  void* Carve(std::size_t bytes);  // the next `bytes` of the current chunk, or a new chunk
  std::map<std::uintptr_t, Chunk>::iterator ChunkOf(const void* address);
  void Release(std::uintptr_t base, Chunk& chunk);

  std::map<std::uintptr_t, Chunk> chunks_;  // by base address
  std::uintptr_t current_ = 0;              // the chunk new blocks come from; 0 for none
};

}  // namespace platform
