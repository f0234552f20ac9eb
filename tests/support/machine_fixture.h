// A test machine: virtual time, bug checks raised as exceptions, the test's own thread
// joined as a platform thread for the test's lifetime.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "platform/kernel/machine.h"

namespace rvq8test {

platform::MachineOptions TestMachineOptions();

// The seed of a randomised stress loop: RVQ8_STRESS_SEED from the environment when it is set
// (to run a loop again with the seed a failure printed), else a fresh one. The loop prints it
// in its failures ("stress seed N").
unsigned StressSeed();

class MachineTest : public ::testing::Test {
 protected:
  explicit MachineTest(platform::MachineOptions options = TestMachineOptions());
  ~MachineTest() override;

  platform::Machine& machine() { return *machine_; }
  // Virtual uptime in milliseconds.
  double NowMs();

 private:
  std::unique_ptr<platform::Machine> machine_;
  std::optional<platform::ThreadScope> scope_;
};

// Lets another platform thread run: a test loop that polls for what another thread does
// calls it (under the deterministic scheduler only one thread runs at a time).
void YieldToOthers();

// Race tests that name their outcomes. `body` builds a machine from the options it is given
// (TestMachineOptions with one schedule), plays the race on it and returns the outcome it saw.
// The schedules tried are seeds 1, 2, ... under each strategy of `strategies` in turn, until
// every outcome of `wanted` occurred or `runs` schedules were tried. Each outcome seen keeps
// the first schedule that gave it ("pct:3 seed 5"), which replays it.
struct Exploration {
  std::map<std::string, std::string> seen;  // outcome -> first schedule
  std::vector<std::string> missing;         // wanted outcomes that never occurred
  int runs = 0;
  std::string Describe() const;  // for failure messages: what was seen, what never was
};
Exploration ExploreSchedules(const std::vector<std::string>& wanted, int runs,
                             const std::function<std::string(const platform::MachineOptions&)>& body,
                             const std::vector<std::string>& strategies = {"default", "random",
                                                                           "pct:2", "pct:3"});

// A relative time-out of `ms` milliseconds, as the Ke wait routines take it.
LARGE_INTEGER Relative(std::int64_t ms);

// Starts a system thread running `body` (which must outlive it); returns its handle.
HANDLE Spawn(std::function<void()>* body);

// Waits for the thread's end and closes its handle.
void Join(HANDLE handle);

// Runs `body` and returns the bug check code it raised, or "" when it raised none.
template <class F>
std::string BugCheckCodeOf(F&& body) {
  try {
    body();
  } catch (const platform::BugCheckError& error) {
    return error.code();
  }
  return "";
}

}  // namespace rvq8test
