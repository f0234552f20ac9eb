// Fault injection: failures the drivers must survive, chosen by rule or from a seed, and
// replayed the same way for the same seed and the same sequence of calls.
//
// A fault site is one call at the point of the operation: `if (faults.ShouldFail(site, tag))`.
// With no rule installed every site answers false after one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/kernel/nt_types.h"

namespace platform {

enum class FaultSite {
  Pool,          // pool allocations (tag: the pool tag)
  Irp,           // request allocations
  Registry,      // registry opens, creates and queries
  File,          // file opens and writes
  WorkItem,      // work item allocations
  Thread,        // system thread creation
  UsbTransfer,   // a device's transfers (tag: the kind of fault, chosen by the device model)
  Count
};

const char* FaultSiteName(FaultSite site);

struct FaultRule {
  FaultSite site = FaultSite::Pool;
  ULONG tag = 0;              // 0 matches every tag
  std::uint64_t skip = 0;     // matching calls let through before the rule fires
  std::uint64_t count = 1;    // failures to make; 0 = unlimited
  double probability = 1.0;   // chance that a matching call past `skip` fails
};

class FaultInjector {
 public:
  explicit FaultInjector(std::uint64_t seed = 0) : random_(seed) {}

  void Add(const FaultRule& rule);
  // The n-th matching call from now on (1-based) fails, once.
  void FailNth(FaultSite site, std::uint64_t n, ULONG tag = 0);
  // Every matching call fails with `probability`, drawn from `seed`.
  void FailRandom(FaultSite site, double probability, std::uint64_t seed, ULONG tag = 0);
  void Clear();

  bool ShouldFail(FaultSite site, ULONG tag = 0);

  std::uint64_t calls(FaultSite site) const;
  std::uint64_t failures(FaultSite site) const;

 private:
  struct ActiveRule {
    FaultRule rule;
    std::uint64_t seen = 0;
    std::uint64_t fired = 0;
  };
  std::atomic<bool> armed_{false};
  mutable std::mutex mutex_;  // guards everything below
  std::vector<ActiveRule> rules_;
  std::mt19937_64 random_;
  std::uint64_t calls_[static_cast<int>(FaultSite::Count)] = {};
  std::uint64_t failures_[static_cast<int>(FaultSite::Count)] = {};
};

}  // namespace platform
