/*
 * Support code for tests that run on a simulated kernel machine: thread and time helpers, the
 * choice of schedule, and a fixture that owns the machine. The environment picks the strategy and
 * seed, which pass through the machine options into the fixture's machine and are printed again
 * when a test fails. A schedule search instead overrides them, running one body under successive
 * seeds until the wanted outcomes have appeared or its run budget is spent.
 */
#include "tests/support/machine_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "platform/kernel/faults.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/scheduler.h"
#include "platform/kernel/zw.h"

namespace rvq8test {

// Kernel timeouts count 100 ns units and a negative value means relative to now, so 5 ms becomes
// -50,000.
LARGE_INTEGER Relative(std::int64_t ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10'000;
  return t;
}

// The thread receives only the pointer, so the function object must outlive it. The caller owns
// the handle, which Join waits on and closes.
HANDLE Spawn(std::function<void()>* body) {
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(
      &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
      [](PVOID context) { (*static_cast<std::function<void()>*>(context))(); }, body);
  EXPECT_EQ(status, STATUS_SUCCESS);
  return handle;
}

void Join(HANDLE handle) {
  EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

void YieldToOthers() {
  if (platform::Machine* machine = platform::Machine::CurrentOrNull()) {
    machine->scheduler().Yield();
  } else {
    std::this_thread::yield();
  }
}

platform::ScheduleOptions TestSchedule() {
  // RVQ8_STRATEGY (default, random, pct:D) and RVQ8_SCHEDULE_SEED run the suite under another
  // schedule; a failing test prints the one it ran under.
  platform::ScheduleOptions schedule;
  if (const char* text = std::getenv("RVQ8_STRATEGY")) {
    if (auto parsed = platform::ParseStrategy(text)) schedule = *parsed;
  }
  // Applied after the strategy, because a parsed strategy replaces the whole schedule, seed
  // included.
  if (const char* seed = std::getenv("RVQ8_SCHEDULE_SEED")) {
    schedule.seed = std::strtoull(seed, nullptr, 10);
  }
  return schedule;
}

std::string Exploration::Describe() const {
  std::string text = std::to_string(runs) + " schedules tried; seen:";
  for (const auto& [outcome, schedule] : seen) text += " '" + outcome + "' (" + schedule + ")";
  if (!missing.empty()) {
    text += "; never seen:";
    for (const std::string& outcome : missing) text += " '" + outcome + "'";
  }
  return text;
}

// Each seed goes through the strategies in order before the next seed starts: with two strategies
// and runs = 3, seed 1 runs under both and seed 2 under the first only. An empty wanted list runs
// nothing.
Exploration ExploreSchedules(const std::vector<std::string>& wanted, int runs,
                             const std::function<std::string(const platform::MachineOptions&)>& body,
                             const std::vector<std::string>& strategies) {
  Exploration result;
  auto allSeen = [&] {
    for (const std::string& outcome : wanted) {
      if (result.seen.count(outcome) == 0) return false;
    }
    return true;
  };
  for (std::uint64_t seed = 1; result.runs < runs && !allSeen(); ++seed) {
    for (const std::string& strategy : strategies) {
      if (result.runs >= runs || allSeen()) break;
      platform::MachineOptions options = TestMachineOptions();
      options.schedule = platform::ParseStrategy(strategy).value();
      options.schedule.seed = seed;
      ++result.runs;
      const std::string outcome = body(options);
      // emplace keeps an existing entry, so each outcome stays paired with the first schedule that
      // produced it.
      result.seen.emplace(outcome, strategy + " seed " + std::to_string(seed));
    }
  }
  for (const std::string& outcome : wanted) {
    if (result.seen.count(outcome) == 0) result.missing.push_back(outcome);
  }
  return result;
}

platform::MachineOptions TestMachineOptions() {
  platform::MachineOptions options;
  options.clock = platform::ClockMode::Virtual;
  options.schedule = TestSchedule();
  options.bugCheckThrows = true;
  // gtest returns null here when no test is running, hence the fallback name.
  options.name = ::testing::UnitTest::GetInstance()->current_test_info()
                     ? ::testing::UnitTest::GetInstance()->current_test_info()->name()
                     : "test";
  return options;
}

MachineTest::MachineTest(platform::MachineOptions options)
    : machine_(std::make_unique<platform::Machine>(std::move(options))) {
  scope_.emplace(*machine_, "test");
}

MachineTest::~MachineTest() {
  // A failing test shows what fault injection did: the seeds of its random rules and each
  // fault injected, so that the run can be replayed.
  if (::testing::Test::HasFailure()) {
    std::string faults = machine_->faults().Report();
    if (!faults.empty()) std::printf("fault injection of this test:\n%s", faults.c_str());
    const platform::ScheduleOptions& schedule = machine_->options().schedule;
    std::printf("schedule of this test: RVQ8_STRATEGY=%s RVQ8_SCHEDULE_SEED=%llu\n",
                platform::StrategyName(schedule).c_str(),
                static_cast<unsigned long long>(schedule.seed));
  }
  // The scope was built on the machine, so it must end before the machine is destroyed.
  scope_.reset();
  machine_.reset();
}

// 25,000 units of 100 ns give 2.5 ms.
double MachineTest::NowMs() { return machine_->scheduler().Now() / 10000.0; }

unsigned StressSeed() {
  // An unset or empty variable gives a fresh random seed.
  if (const char* text = std::getenv("RVQ8_STRESS_SEED"); text != nullptr && *text != '\0') {
    return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  }
  return std::random_device{}();
}

}  // namespace rvq8test
