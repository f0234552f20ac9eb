// The spin-lock order graph of a machine, as a lock-order checker keeps it.
//
// Each time a thread takes a spin lock while it holds others, the graph gets an edge from every
// held lock to the new one ("held, then taken"), remembered with the thread that first took the
// two in that order. An edge that closes a cycle means that two threads can each hold one lock
// of the cycle and spin on the next for ever: the acquisition that first shows the second order
// is reported at once, with both orders, whether or not the threads ever meet. A spin lock that
// is initialised (KeInitializeSpinLock, which every lock goes through before its first use), or
// whose pool block is freed, leaves the graph: a new lock at the same address starts with no
// order.
//
// Each lock gets a serial when it first takes part in an order (held or taken), and the cycle
// search walks the locks taken after one in the order of their serials: among paths of equal
// length the report shows the one through the locks seen first, whatever their addresses.
//
// mutex_ is a leaf lock; no driver code runs under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/thread_annotations.h"

namespace platform {

class LockOrder {
 public:
  // Records that thread `thread` takes `lock` while holding `held` (oldest first). Returns the
  // report of the first order inversion this acquisition shows, or "" when it shows none.
  std::string Acquire(const std::vector<const void*>& held, const void* lock,
                      const std::string& thread);
  // Drops every lock whose address lies in [begin, end) from the graph.
  void Forget(const void* begin, const void* end);
  std::size_t Edges() const;

 private:
  struct Edge {
    std::string thread;  // the thread that first took the two locks in this order
  };
  // A path of edges from `from` to `to`, each step as (lock, next lock); empty when none.
  std::vector<std::pair<const void*, const void*>> PathLocked(const void* from,
                                                              const void* to) const
      RVQ8_REQUIRES(mutex_);
  std::string DescribeLocked(const void* first, const void* second) const RVQ8_REQUIRES(mutex_);

  mutable Mutex mutex_;
  // For each lock, the locks taken while holding it.
  std::map<const void*, std::map<const void*, Edge>> after_ RVQ8_GUARDED_BY(mutex_);
  // Each lock of the graph's serial, from nextSerial_.
  std::map<const void*, std::uint64_t> serial_ RVQ8_GUARDED_BY(mutex_);
  std::uint64_t nextSerial_ RVQ8_GUARDED_BY(mutex_) = 0;
  std::atomic<bool> empty_{true};  // lets Forget skip the lock while no order was ever seen
};

}  // namespace platform
