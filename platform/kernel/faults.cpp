/*
 * Decides, call by call, whether an operation should be made to fail. Rules are appended to a
 * list, and ShouldFail walks it in insertion order until one fires, keeping totals of calls and
 * failures per site. One mutex covers the rules, their progress, the random generator and the
 * totals.
 */
#include "platform/kernel/faults.h"

namespace platform {

const char* FaultSiteName(FaultSite site) {
  switch (site) {
    case FaultSite::Pool: return "pool";
    case FaultSite::Irp: return "irp";
    case FaultSite::Registry: return "registry";
    case FaultSite::File: return "file";
    case FaultSite::WorkItem: return "workitem";
    case FaultSite::Thread: return "thread";
    case FaultSite::UsbTransfer: return "usbtransfer";
    case FaultSite::Count: break;
  }
  return "?";
}

void FaultInjector::Add(const FaultRule& rule) {
  std::lock_guard<std::mutex> guard(mutex_);
  rules_.push_back(ActiveRule{rule});
  armed_.store(true, std::memory_order_release);
}

void FaultInjector::FailNth(FaultSite site, std::uint64_t n, ULONG tag) {
  FaultRule rule;
  rule.site = site;
  rule.tag = tag;
  // With n = 3 two matching calls pass and the third fails; n = 0 acts like 1.
  rule.skip = n == 0 ? 0 : n - 1;
  rule.count = 1;
  Add(rule);
}

void FaultInjector::FailRandom(FaultSite site, double probability, std::uint64_t seed,
                               ULONG tag) {
  {
    // Released before Add, which locks the same non-recursive mutex. The generator is shared, so
    // seeding it also restarts the draws of random rules already installed.
    std::lock_guard<std::mutex> guard(mutex_);
    random_.seed(seed);
  }
  FaultRule rule;
  rule.site = site;
  rule.tag = tag;
  rule.count = 0;
  rule.probability = probability;
  Add(rule);
}

// Drops the rules with their progress; the per-site totals and the generator's state stay.
void FaultInjector::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  rules_.clear();
  armed_.store(false, std::memory_order_release);
}

bool FaultInjector::ShouldFail(FaultSite site, ULONG tag) {
  int index = static_cast<int>(site);
  std::lock_guard<std::mutex> guard(mutex_);
  calls_[index]++;
  if (!armed_.load(std::memory_order_relaxed)) return false;
  bool fail = false;
  for (ActiveRule& active : rules_) {
    const FaultRule& rule = active.rule;
    if (rule.site != site || (rule.tag != 0 && rule.tag != tag)) continue;
    if (rule.count != 0 && active.fired >= rule.count) continue;
    // Counts only calls that get this far: one on which an earlier rule fired is not seen here.
    if (active.seen++ < rule.skip) continue;
    if (rule.probability < 1.0) {
      std::uniform_real_distribution<double> draw(0.0, 1.0);
      if (draw(random_) >= rule.probability) continue;
    }
    active.fired++;
    fail = true;
    break;
  }
  if (fail) failures_[index]++;
  return fail;
}

std::uint64_t FaultInjector::calls(FaultSite site) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_[static_cast<int>(site)];
}

std::uint64_t FaultInjector::failures(FaultSite site) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return failures_[static_cast<int>(site)];
}

}  // namespace platform
