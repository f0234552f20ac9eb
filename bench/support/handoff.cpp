#include "bench/support/handoff.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace rvq8bench {

HandoffPair::HandoffPair()
    : partner_([this] {
        while (AwaitUnless(0) != 2) Pass(0);
      }) {}

HandoffPair::~HandoffPair() {
  Pass(2);
  partner_.join();
}

void HandoffPair::RoundTrip() {
  Pass(1);
  AwaitUnless(1);
}

void HandoffPair::Pass(std::uint32_t to) {
  turn_.store(to, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&turn_), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

// Sleeps while the word says `other`; returns the value that ended the wait.
std::uint32_t HandoffPair::AwaitUnless(std::uint32_t other) {
  for (;;) {
    const std::uint32_t now = turn_.load(std::memory_order_acquire);
    if (now != other) return now;
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&turn_), FUTEX_WAIT_PRIVATE, other,
            nullptr, nullptr, 0);
  }
}

std::vector<double> TimeHandoffRoundTrips(std::int64_t rounds, std::int64_t warmup) {
  HandoffPair pair;
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(rounds));
  for (std::int64_t i = -warmup; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    pair.RoundTrip();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    if (i >= 0) samples.push_back(took.count());
  }
  return samples;
}

}  // namespace rvq8bench
