#include "platform/kernel/faults.h"

#include <cstdio>
#include <sstream>
#include <utility>

#include "platform/kernel/machine.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/scheduler.h"

namespace platform {

namespace {

// SplitMix64's finaliser: a well-mixed 64-bit value from each input.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The n-th draw of one stream, uniform in [0, 1): a pure function of its inputs, so that no
// draw depends on what any other rule or thread drew before.
double Draw(std::uint64_t seed, FaultSite site, std::size_t rule, std::uint64_t thread,
            std::uint64_t n) {
  std::uint64_t h = Mix(seed);
  h = Mix(h ^ static_cast<std::uint64_t>(site));
  h = Mix(h ^ rule);
  h = Mix(h ^ thread);
  h = Mix(h ^ n);
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

std::string Milliseconds(std::int64_t time) {
  char text[40];
  std::snprintf(text, sizeof text, "%.4f ms", static_cast<double>(time) / 10000.0);
  return text;
}

}  // namespace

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

void FaultInjector::UpdateActiveLocked() {
  active_.store(counting_ || !rules_.empty() || observer_.load(std::memory_order_relaxed) != nullptr,
                std::memory_order_release);
}

void FaultInjector::SetSiteObserver(SiteObserver observer) {
  std::lock_guard<std::mutex> guard(mutex_);
  const SiteObserver* current = nullptr;
  if (observer) {
    observers_.push_back(std::make_unique<SiteObserver>(std::move(observer)));
    current = observers_.back().get();
  }
  observer_.store(current, std::memory_order_release);
  UpdateActiveLocked();
}

void FaultInjector::Add(const FaultRule& rule) {
  std::lock_guard<std::mutex> guard(mutex_);
  ActiveRule active;
  active.rule = rule;
  rules_.push_back(std::move(active));
  if (rule.probability < 1.0) randomRules_.push_back(rule);
  UpdateActiveLocked();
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
  FaultRule rule;
  rule.site = site;
  rule.tag = tag;
  rule.count = 0;
  rule.probability = probability;
  rule.seed = seed;
  Add(rule);
}

void FaultInjector::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  rules_.clear();
  UpdateActiveLocked();
}

void FaultInjector::CountCalls(bool on) {
  std::lock_guard<std::mutex> guard(mutex_);
  counting_ = on;
  UpdateActiveLocked();
}

bool FaultInjector::ShouldFailSlow(FaultSite site, ULONG tag) {
  if (const SiteObserver* observer = observer_.load(std::memory_order_acquire)) {
    (*observer)(site, tag);
  }
  const int index = static_cast<int>(site);
  ThreadState* thread = CurrentThreadOrNull();
  const std::uint64_t threadKey = thread != nullptr ? thread->id : 0;
  std::lock_guard<std::mutex> guard(mutex_);
  calls_[index]++;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    ActiveRule& active = rules_[i];
    const FaultRule& rule = active.rule;
    if (rule.site != site || (rule.tag != 0 && rule.tag != tag)) continue;
    if (rule.count != 0 && active.fired >= rule.count) continue;
    if (active.seen++ < rule.skip) continue;
    if (rule.probability < 1.0) {
      const std::uint64_t n = active.draws[threadKey]++;
      if (Draw(rule.seed, site, i, threadKey, n) >= rule.probability) continue;
    }
    active.fired++;
    failures_[index]++;
    ++injectedCount_;
    if (injected_.size() < kRecordLimit) {
      const std::int64_t now = machine_ != nullptr ? machine_->scheduler().Now() : 0;
      injected_.push_back(InjectedFault{injectedCount_, now, site, tag, i,
                                        thread != nullptr ? thread->name : std::string()});
    }
    return true;
  }
  return false;
}

std::uint64_t FaultInjector::calls(FaultSite site) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_[static_cast<int>(site)];
}

std::uint64_t FaultInjector::failures(FaultSite site) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return failures_[static_cast<int>(site)];
}

std::vector<InjectedFault> FaultInjector::Injected() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return injected_;
}

std::string FaultInjector::Report() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::ostringstream out;
  for (const FaultRule& rule : randomRules_) {
    out << "random fault rule: site " << FaultSiteName(rule.site);
    if (rule.tag != 0) out << " tag '" << TagText(rule.tag) << "'";
    out << " probability " << rule.probability << " seed " << rule.seed << "\n";
  }
  for (const InjectedFault& fault : injected_) {
    out << "injected fault #" << fault.number << " at " << Milliseconds(fault.time) << ": "
        << FaultSiteName(fault.site);
    if (fault.tag != 0) out << " tag '" << TagText(fault.tag) << "'";
    out << ", rule " << fault.rule << ", thread '" << fault.thread << "'\n";
  }
  if (injectedCount_ > injected_.size()) {
    out << "(" << injectedCount_ - injected_.size() << " later faults not recorded)\n";
  }
  return out.str();
}

}  // namespace platform
