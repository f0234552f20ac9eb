// The floor of a thread hand-off: two bare OS threads pass a turn to each other through a
// futex word, each sleeping in the kernel until woken, with no platform code at all. One round
// trip is two hand-offs, as in a synchronous request served by another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace rvq8bench {

class HandoffPair {
 public:
  // Starts the partner thread, which waits for its turn.
  HandoffPair();
  // Ends and joins the partner.
  ~HandoffPair();
  HandoffPair(const HandoffPair&) = delete;
  HandoffPair& operator=(const HandoffPair&) = delete;

  // Hands the turn to the partner and sleeps until it hands it back.
  void RoundTrip();

 private:
  // Whose turn it is: 0 the caller's, 1 the partner's, 2 the partner must end.
  std::atomic<std::uint32_t> turn_{0};
  std::thread partner_;

  void Pass(std::uint32_t to);
  std::uint32_t AwaitUnless(std::uint32_t other);
};

// Runs `rounds` round trips (after `warmup` untimed ones) and returns each one's wall time in
// microseconds.
std::vector<double> TimeHandoffRoundTrips(std::int64_t rounds, std::int64_t warmup);

}  // namespace rvq8bench
