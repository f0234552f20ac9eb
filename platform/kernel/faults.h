// Fault injection: failures the drivers must survive, chosen by rule or from a seed, and
// replayed the same way for the same seed and the same calls.
//
// A fault site is one call at the point of the operation: `if (faults.ShouldFail(site, tag))`.
// With no rule armed and call counting off, a site costs one relaxed atomic load (ShouldFail is
// inline and looks at `active_` only).
//
// Replay. A random rule does not share a generator with anything: whether a call fails is a
// function of (the rule's seed, its site, its place in the rule list, the calling thread's
// sequence number on its machine, and how many matching calls that thread has made under the
// rule). The same seed and the same calls made by each thread fail the same calls, whatever
// order the threads' calls reach the injector in. `skip` and `count` stay machine-wide: they
// count matching calls from every thread, in the order they come.
//
// Every injected fault is recorded with its virtual time, site, tag, rule and thread
// (`Injected()`, `Report()`), and every random rule's seed is kept after `Clear()`, so that a
// failing test can print what it ran with.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/nt_types.h"

namespace platform {

class Machine;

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
  std::uint64_t seed = 0;     // the draws of a rule with probability below 1
};

// One fault that a site was made to report.
struct InjectedFault {
  std::uint64_t number;   // 1, 2, ... in the order they were injected on the machine
  std::int64_t time;      // virtual uptime, 100 ns units
  FaultSite site;
  ULONG tag;              // the tag the site asked with
  std::size_t rule;       // index in the rule list at that moment
  std::string thread;     // the calling thread's name ("" outside every machine)
};

class FaultInjector {
 public:
  // `machine` (may be null) gives the clock and the threads for the record of faults.
  explicit FaultInjector(Machine* machine = nullptr) : machine_(machine) {}

  void Add(const FaultRule& rule);
  // The n-th matching call from now on (1-based) fails, once.
  void FailNth(FaultSite site, std::uint64_t n, ULONG tag = 0);
  // Every matching call fails with `probability`, drawn from the rule's own stream of `seed`.
  void FailRandom(FaultSite site, double probability, std::uint64_t seed, ULONG tag = 0);
  // Removes every rule (the record of injected faults and seeds stays).
  void Clear();
  // Counts the calls of every site (calls()) even while no rule is armed. Off by default, so
  // that an idle site costs one load.
  void CountCalls(bool on);

  bool ShouldFail(FaultSite site, ULONG tag = 0) {
    if (!active_.load(std::memory_order_relaxed)) return false;
    return ShouldFailSlow(site, tag);
  }

  // Tests: a function called at every fault site, in the calling thread, before the site's
  // rules are looked at and before any lock of the injector is taken, so that it can hold that
  // thread at the point of the operation (the point of I/O that follows the site) without
  // ordering it against other threads the way a lock would. Null: none. The injector keeps
  // every observer it was given until it is destroyed, so that a call that began before a
  // replacement still has its function; whatever the function refers to must stay valid as
  // long as it may run (share it with the function).
  using SiteObserver = std::function<void(FaultSite site, ULONG tag)>;
  void SetSiteObserver(SiteObserver observer);

  // Calls of a site made while a rule was armed, counting was on or an observer was set.
  std::uint64_t calls(FaultSite site) const;
  std::uint64_t failures(FaultSite site) const;
  // The faults injected so far, oldest first (at most kRecordLimit are kept).
  std::vector<InjectedFault> Injected() const;
  // The random rules armed so far with their seeds, then each injected fault; empty when
  // neither exists.
  std::string Report() const;

  static constexpr std::size_t kRecordLimit = 10000;

 private:
  struct ActiveRule {
    FaultRule rule;
    std::uint64_t seen = 0;
    std::uint64_t fired = 0;
    std::map<std::uint64_t, std::uint64_t> draws;  // per thread sequence number
  };
  bool ShouldFailSlow(FaultSite site, ULONG tag);
  void UpdateActiveLocked();

  Machine* const machine_;
  std::atomic<bool> active_{false};  // a rule is armed, calls are counted or an observer set
  std::atomic<const SiteObserver*> observer_{nullptr};
  mutable std::mutex mutex_;         // guards everything below; a leaf lock
  std::vector<ActiveRule> rules_;
  bool counting_ = false;
  std::uint64_t calls_[static_cast<int>(FaultSite::Count)] = {};
  std::uint64_t failures_[static_cast<int>(FaultSite::Count)] = {};
  std::vector<InjectedFault> injected_;
  std::uint64_t injectedCount_ = 0;
  std::vector<FaultRule> randomRules_;  // every random rule armed, for the report
  std::vector<std::unique_ptr<SiteObserver>> observers_;  // every observer set, the last current
};

}  // namespace platform
