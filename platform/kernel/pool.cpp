/*
 * Hands out pool blocks from the C heap and keeps a record of each live one, keyed by its address,
 * so that a bad free or a leak can be named. Allocate fills and records a block; Free checks the
 * caller's claim against that record before the memory goes back, and the usage and leak reports
 * walk the records. One mutex covers the records and the serial counter, and bug checks are raised
 * outside it. The Ex routines forward to the current machine's pool.
 */
#include "platform/kernel/pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/kernel/faults.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/lock_order.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/scheduler.h"

namespace platform {

// The lowest byte comes first, so 0x20657250 reads as "Pre " (0x50, 0x72, 0x65, 0x20). Bytes
// outside printable ASCII become dots: tag 0x41 gives "A...".
std::string TagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

Pool::~Pool() {
  // Blocks still live at shutdown were reported by the machine; release the memory.
  for (auto& [block, info] : blocks_) std::free(block);
}

void* Pool::Allocate(POOL_TYPE type, std::size_t size, ULONG tag) {
  ThreadState* thread = CurrentThreadOrNull();
  if (type == PagedPool && thread != nullptr && thread->irql > APC_LEVEL) {
    machine_.BugCheck("IRQL_NOT_LESS_OR_EQUAL", nullptr,
                      "paged pool allocated at IRQL " + std::to_string(thread->irql) +
                          ", tag '" + TagText(tag) + "'");
  }
  if (machine_.faults().ShouldFail(FaultSite::Pool, tag)) return nullptr;
  // A zero-size request still needs an address of its own as the key in blocks_, so one byte is
  // taken; the recorded size stays 0 and the usage totals count one block and no bytes.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  // Fresh pool holds garbage: a driver that reads before it writes sees it.
  std::memset(block, 0xCD, size);
  std::lock_guard<std::mutex> guard(mutex_);
  // The serial is taken only after the heap allocation succeeded, so the first block is #1 and
  // failed calls leave no gap. Outside a platform thread the block is recorded with a null driver.
  blocks_.emplace(block, Block{size, tag, type, thread ? thread->driver : nullptr, ++serial_});
  return block;
}

void Pool::Free(void* block, ULONG tag, bool checkTag) {
  ThreadState* thread = CurrentThreadOrNull();
  // A thread the scheduler does not know counts as PASSIVE_LEVEL and so passes both IRQL tests.
  KIRQL irql = thread != nullptr ? thread->irql : PASSIVE_LEVEL;
  std::string problem;
  const char* code = "BAD_POOL_CALLER";
  std::size_t size = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only the start address of a block is a key, so a pointer into its middle is reported like a
    // double free.
    auto it = block == nullptr ? blocks_.end() : blocks_.find(block);
    if (it == blocks_.end()) {
      problem = block == nullptr ? "freeing a null block"
                                 : "freeing a block that is not allocated (double free)";
    } else if (checkTag && it->second.tag != tag) {
      problem = "freeing a block of tag '" + TagText(it->second.tag) + "' with tag '" +
                TagText(tag) + "'";
    } else if (irql > DISPATCH_LEVEL || (it->second.type == PagedPool && irql > APC_LEVEL)) {
      // Paged pool may be paged out: it is touched, and so freed, at APC_LEVEL at most.
      code = "IRQL_NOT_LESS_OR_EQUAL";
      problem = std::string(it->second.type == PagedPool ? "paged" : "non-paged") +
                " pool freed at IRQL " + std::to_string(irql) + ", tag '" +
                TagText(it->second.tag) + "'";
    } else {
      size = it->second.size;
      std::memset(block, 0xDD, size);  // poison: a use after free reads garbage
      std::free(block);
      // The record goes in the same locked section as the memory: if malloc gives this address to
      // another thread at once, its emplace waits for the mutex and finds the key free.
      blocks_.erase(it);
    }
  }
  if (problem.empty()) {
    // Spin locks that lived in the block are gone with it.
    auto* begin = static_cast<const char*>(block);
    machine_.lockOrder().Forget(begin, begin + size);
    return;
  }
  machine_.BugCheck(code, block, problem);
}

std::map<ULONG, Pool::Usage> Pool::UsageByTag() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::map<ULONG, Usage> usage;
  for (const auto& [block, info] : blocks_) {
    usage[info.tag].blocks++;
    usage[info.tag].bytes += info.size;
  }
  return usage;
}

Pool::Usage Pool::Outstanding() const {
  std::lock_guard<std::mutex> guard(mutex_);
  Usage usage;
  for (const auto& [block, info] : blocks_) {
    usage.blocks++;
    usage.bytes += info.size;
  }
  return usage;
}

Pool::Usage Pool::OutstandingFor(const DRIVER_OBJECT* driver) const {
  std::lock_guard<std::mutex> guard(mutex_);
  Usage usage;
  for (const auto& [block, info] : blocks_) {
    if (info.driver != driver) continue;
    usage.blocks++;
    usage.bytes += info.size;
  }
  return usage;
}

std::uint64_t Pool::allocations() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Equals the number of successful allocations so far; frees do not lower it.
  return serial_;
}

std::string Pool::LeakReport(const DRIVER_OBJECT* driver) const {
  std::lock_guard<std::mutex> guard(mutex_);
  // In allocation order, so that a report reads the same from run to run.
  std::vector<std::pair<const void*, const Block*>> left;
  for (const auto& [block, info] : blocks_) {
    if (driver != nullptr && info.driver != driver) continue;
    left.emplace_back(block, &info);
  }
  std::sort(left.begin(), left.end(),
            [](const auto& a, const auto& b) { return a.second->serial < b.second->serial; });
  std::ostringstream out;
  for (const auto& [block, info] : left) {
    out << "  block " << Describe(block) << " tag '" << TagText(info->tag) << "' " << info->size
        << " bytes, allocation #" << info->serial << "\n";
  }
  return out.str();
}

}  // namespace platform

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size) {
  return platform::Machine::Current().pool().Allocate(type, size, POOL_TAG_NONE);
}

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag) {
  return platform::Machine::Current().pool().Allocate(type, size, tag);
}

void ExFreePool(PVOID block) { platform::Machine::Current().pool().Free(block, 0, false); }

void ExFreePoolWithTag(PVOID block, ULONG tag) {
  platform::Machine::Current().pool().Free(block, tag, true);
}
