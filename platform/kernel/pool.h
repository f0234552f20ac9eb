// Pool: tagged allocations with accounting by tag and by the driver that made them.
//
// Every block is charged to the driver whose code was running (ThreadState::driver), so a
// driver that unloads with blocks outstanding is reported. Freeing a block twice, freeing it
// with another tag, or allocating paged pool above APC_LEVEL is a bug check.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/kernel/ex.h"

struct DRIVER_OBJECT;

namespace platform {

class Machine;

class Pool {
 public:
  explicit Pool(Machine& machine) : machine_(machine) {}
  ~Pool();

  // Returns null when the fault injector fails the allocation.
  void* Allocate(POOL_TYPE type, std::size_t size, ULONG tag);
  void Free(void* block, ULONG tag, bool checkTag);

  struct Usage {
    std::size_t blocks = 0;
    std::size_t bytes = 0;
  };
  std::map<ULONG, Usage> UsageByTag() const;
  Usage Outstanding() const;
  Usage OutstandingFor(const DRIVER_OBJECT* driver) const;
  std::uint64_t allocations() const;
  // One line per outstanding block of `driver` (all blocks when null).
  std::string LeakReport(const DRIVER_OBJECT* driver) const;

 private:
  struct Block {
    std::size_t size;
    ULONG tag;
    POOL_TYPE type;
    const DRIVER_OBJECT* driver;
    std::uint64_t serial;
  };
  Machine& machine_;
  mutable std::mutex mutex_;  // guards blocks_ and serial_
  std::unordered_map<void*, Block> blocks_;
  std::uint64_t serial_ = 0;
};

std::string TagText(ULONG tag);

}  // namespace platform
