#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/scheduler.h"
#include "platform/kernel/zw.h"
#include "tests/support/machine_fixture.h"

namespace {

using rvq8test::BugCheckCodeOf;
using rvq8test::MachineTest;

using rvq8test::Join;
using rvq8test::Relative;
using rvq8test::Spawn;

// Holds the calling platform thread (runnable all along, as far as the machine can tell) until
// `count` threads wait in `what`, or `done` holds: the order of events comes from the
// platform's state, not from the host's timing.
void HoldUntil(platform::Machine& machine, std::string_view what, std::size_t count,
               const std::function<bool()>& done = [] { return false; }) {
  while (machine.scheduler().WaitingIn(what) < count && !done()) rvq8test::YieldToOthers();
}

class VirtualTime : public MachineTest {};

TEST_F(VirtualTime, NinetySecondTimeoutAndHundredDelaysTakeNoWallTime) {
  auto wallStart = std::chrono::steady_clock::now();
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  // Negative means relative, in units of 100 ns: 90 s is 900,000,000 units.
  timeout.QuadPart = -90LL * 10'000'000;
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_DOUBLE_EQ(NowMs(), 90'000.0);

  for (int i = 0; i < 100; ++i) {
    LARGE_INTEGER interval;
    interval.QuadPart = -500LL * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  // The clock accumulates: 100 delays of 500 ms add 50,000 ms to the 90,000 already spent.
  EXPECT_DOUBLE_EQ(NowMs(), 90'000.0 + 50'000.0);
  auto wall = std::chrono::steady_clock::now() - wallStart;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count(), 1000);
}

TEST_F(VirtualTime, DeadlockIsReportedWithEachThreadsWait) {
  KEVENT never;
  KeInitializeEvent(&never, SynchronizationEvent, FALSE);
  try {
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    FAIL() << "the wait returned";
  } catch (const platform::BugCheckError& error) {
    std::string report = error.what();
    EXPECT_NE(report.find("DEADLOCK"), std::string::npos) << report;
    EXPECT_NE(report.find("'test': waits in KeWaitForSingleObject on synchronization event " +
                          platform::Describe(&never) + " with no time-out"),
              std::string::npos)
        << report;
  }
}

// The deadlock report lists threads by id and requests by serial, not by address. The two
// requests are initialised in memory of the test's own, the one at the higher address first,
// so that serial order and address order are opposite; the threads (the scheduler keeps them
// ordered by id) are listed in id order whatever the order of their states in memory.
TEST_F(VirtualTime, DeadlockReportListsThreadsByIdAndRequestsBySerialWhateverTheirAddresses) {
  constexpr int kWaiters = 5;
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  struct Seen {
    std::uint64_t id = 0;
    const void* state = nullptr;
  };
  std::vector<Seen> seen(kWaiters);
  std::vector<std::function<void()>> bodies;
  for (int i = 0; i < kWaiters; ++i) {
    bodies.push_back([&, i] {
      seen[i] = Seen{platform::CurrentThread().id, &platform::CurrentThread()};
      KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    });
  }
  std::vector<HANDLE> handles;
  for (int i = 0; i < kWaiters; ++i) {
    handles.push_back(Spawn(&bodies[i]));
    // One at a time, so that each is registered (and takes its memory) before the next.
    HoldUntil(machine(), "KeWaitForSingleObject", static_cast<std::size_t>(i) + 1);
  }
  const USHORT size = IoSizeOfIrp(1);
  const std::size_t stride = (size + 63) / 64 * 64;
  std::vector<std::max_align_t> memory(2 * stride / sizeof(std::max_align_t) + 1);
  auto* low = reinterpret_cast<PIRP>(memory.data());
  auto* high = reinterpret_cast<PIRP>(reinterpret_cast<std::byte*>(memory.data()) + stride);
  IoInitializeIrp(high, size, 1);  // the older request lies at the higher address
  IoInitializeIrp(low, size, 1);

  EXPECT_EQ(BugCheckCodeOf([&] {
              KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
            }),
            "MACHINE_CRASHED");
  const std::string report = machine().crashReport();
  ASSERT_EQ(report.rfind("DEADLOCK", 0), 0u) << report;
  // Threads: by id.
  std::size_t last = 0;
  for (const Seen& s : seen) {
    const std::size_t at = report.find("  thread #" + std::to_string(s.id) + " '");
    ASSERT_NE(at, std::string::npos) << report;
    EXPECT_GT(at, last) << "thread #" << s.id << " out of id order\n" << report;
    last = at;
  }
  // Requests: by serial, the higher address first.
  const std::size_t older = report.find(platform::Describe(high) + " (driver memory)");
  const std::size_t newer = report.find(platform::Describe(low) + " (driver memory)");
  ASSERT_NE(older, std::string::npos) << report;
  ASSERT_NE(newer, std::string::npos) << report;
  EXPECT_LT(older, newer) << report;
  for (HANDLE h : handles) ZwClose(h);
}

// A stall spends the stalling thread's time only once every other thread waits: a waiter's
// time-out does not expire while the thread that would end its wait can still run.
TEST_F(VirtualTime, StallDoesNotExpireAnotherThreadsTimeOutWhileItsSignallerCanRun) {
  KEVENT go;
  KeInitializeEvent(&go, NotificationEvent, FALSE);
  NTSTATUS waited = STATUS_PENDING;
  std::function<void()> waiter = [&] {
    LARGE_INTEGER timeout = Relative(10);
    waited = KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, &timeout);
  };
  std::atomic<bool> stallReturned{false};
  std::function<void()> staller = [&] {
    KeStallExecutionProcessor(20'000);
    stallReturned = true;
  };
  HANDLE w = Spawn(&waiter);
  HoldUntil(machine(), "KeWaitForSingleObject", 1);
  HANDLE s = Spawn(&staller);
  // This thread, the signaller, is still running when the other one stalls.
  HoldUntil(machine(), "KeStallExecutionProcessor", 1, [&] { return stallReturned.load(); });
  KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
  Join(w);
  Join(s);
  EXPECT_EQ(waited, STATUS_SUCCESS);
  EXPECT_DOUBLE_EQ(NowMs(), 20.0);  // the stall's time, spent once everyone waited
}

// A thread spinning on a spin lock whose holder stalls spends the stall's time behind it
// instead of holding the clock still (which would leave the stall without an end).
TEST_F(VirtualTime, SpinnerBehindAStallingHolderWaitsOutTheStall) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KEVENT start;
  KeInitializeEvent(&start, NotificationEvent, FALSE);
  std::atomic<bool> acquired{false};
  std::function<void()> spinner = [&] {
    KeWaitForSingleObject(&start, Executive, KernelMode, FALSE, nullptr);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    acquired = true;
    KeReleaseSpinLock(&lock, irql);
  };
  HANDLE s = Spawn(&spinner);
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  KeSetEvent(&start, IO_NO_INCREMENT, FALSE);
  for (int i = 0; i < 10; ++i) KeStallExecutionProcessor(100);
  EXPECT_FALSE(acquired.load());
  KeReleaseSpinLock(&lock, irql);
  Join(s);
  EXPECT_TRUE(acquired.load());
  EXPECT_DOUBLE_EQ(NowMs(), 1.0);
}

// A lost wake-up behind a periodic timer: the clock never stops, so no deadlock is seen; the
// watchdog reports the wait that made no progress for the machine's bound, with every thread
// and every outstanding request.
TEST_F(VirtualTime, WatchdogReportsAWaitThatAPeriodicTimerHides) {
  ASSERT_EQ(machine().options().livenessBound, 5LL * 60 * 10'000'000);
  std::function<void()> poller = [] {
    // 500 s of 500 ms polls: longer than the bound, short enough to end in a deadlock report
    // on a platform without the watchdog.
    for (int i = 0; i < 1000; ++i) {
      LARGE_INTEGER interval = Relative(500);
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
  };
  HANDLE p = Spawn(&poller);
  PIRP irp = IoAllocateIrp(1, FALSE);
  KEVENT lost;
  KeInitializeEvent(&lost, NotificationEvent, FALSE);
  std::string code = BugCheckCodeOf(
      [&] { KeWaitForSingleObject(&lost, Executive, KernelMode, FALSE, nullptr); });
  EXPECT_EQ(code, "MACHINE_CRASHED");
  const std::string report = machine().crashReport();
  EXPECT_EQ(report.rfind("LIVENESS_WATCHDOG: thread 'test' has waited 300 s", 0), 0u) << report;
  EXPECT_DOUBLE_EQ(NowMs(), 300'000.0);
  EXPECT_NE(report.find("'test': waits in KeWaitForSingleObject on notification event " +
                        platform::Describe(&lost) + " with no time-out, since 0"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("waits in KeDelayExecutionThread until 3005000000"), std::string::npos)
      << report;
  EXPECT_NE(report.find("request #1 " + platform::Describe(irp) + " (allocated)"),
            std::string::npos)
      << report;
  ZwClose(p);
}

// Waits as long as the drivers' time-outs (and a little longer) pass under the default bound.
TEST_F(VirtualTime, WatchdogLetsTimeOutsWithinItsBoundRun) {
  std::function<void()> poller = [] {
    for (int i = 0; i < 600; ++i) {
      LARGE_INTEGER interval = Relative(500);
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
  };
  HANDLE p = Spawn(&poller);
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  for (std::int64_t seconds : {90, 180, 299}) {
    LARGE_INTEGER timeout = Relative(seconds * 1000);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT)
        << seconds;
  }
  Join(p);
  EXPECT_FALSE(machine().crashed());
}

// A machine's objects may be signalled only by its own platform threads: an outside thread
// acts at a moment the virtual clock cannot see.
TEST_F(VirtualTime, SignalFromAnOutsideThreadIsABugCheck) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::string code;
  std::thread outside([&] {
    code = BugCheckCodeOf([&] { machine().scheduler().Signal(&event.Header); });
  });
  outside.join();
  EXPECT_EQ(code, "CALL_FROM_OUTSIDE_THREAD");
  EXPECT_NE(machine().crashReport().find("a signal from a thread outside every machine on machine"),
            std::string::npos)
      << machine().crashReport();
}

}  // namespace

namespace {

// ---- The deterministic scheduler ---------------------------------------------------------

// Two threads append their letters, each waiting one virtual millisecond after each letter:
// both wake at the same instant every time, and the generator says which runs first.
std::string TwoThreadsInterleaved(const platform::MachineOptions& options) {
  platform::Machine machine(options);
  platform::ThreadScope scope(machine, "test");
  std::string order;
  auto writer = [&order](char letter) {
    return [&order, letter] {
      for (int i = 0; i < 4; ++i) {
        order += letter;
        LARGE_INTEGER interval = Relative(1);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
      }
    };
  };
  std::function<void()> a = writer('a'), b = writer('b');
  HANDLE first = Spawn(&a);
  HANDLE second = Spawn(&b);
  Join(first);
  Join(second);
  return order;
}

TEST(DeterministicScheduler, OneSeedGivesOneInterleavingUnderEveryStrategy) {
  for (const char* strategy : {"default", "random", "pct:2", "pct:3"}) {
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
      platform::MachineOptions options = rvq8test::TestMachineOptions();
      options.schedule = platform::ParseStrategy(strategy).value();
      options.schedule.seed = seed;
      const std::string once = TwoThreadsInterleaved(options);
      EXPECT_EQ(once.size(), 8u);
      EXPECT_EQ(TwoThreadsInterleaved(options), once) << strategy << " seed " << seed;
    }
  }
}

TEST(DeterministicScheduler, SameInstantWakeUpsAreOrderedByTheGeneratorNotTheHost) {
  // Over seeds, each thread gets to go first after a shared wake-up, and so does each order of
  // the four rounds' first letters that the test names.
  auto firsts = [](const platform::MachineOptions& options) {
    const std::string order = TwoThreadsInterleaved(options);
    std::string rounds;
    for (std::size_t i = 0; i < order.size(); i += 2) rounds += order[i];
    return rounds;
  };
  const rvq8test::Exploration found =
      rvq8test::ExploreSchedules({"aaaa", "bbbb", "abab", "baba"}, 400, firsts, {"default"});
  EXPECT_TRUE(found.missing.empty()) << found.Describe();
}

// Thread A moves a stage counter from 0 to 1, takes and releases a spin lock (a scheduling
// point where it does not block), then moves it to 2; thread B reads it once. The default
// strategy lets a thread run until it blocks, so B sees 0 or 2; a random walk and PCT may
// switch at the acquisition, so B also sees 1.
std::string StageSeen(const platform::MachineOptions& options) {
  platform::Machine machine(options);
  platform::ThreadScope scope(machine, "test");
  int stage = 0;
  int seen = -1;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  std::function<void()> mover = [&] {
    stage = 1;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    KeReleaseSpinLock(&lock, irql);
    stage = 2;
  };
  std::function<void()> reader = [&] { seen = stage; };
  HANDLE a = Spawn(&mover);
  HANDLE b = Spawn(&reader);
  Join(a);
  Join(b);
  return "saw " + std::to_string(seen);
}

TEST(DeterministicScheduler, RandomWalkAndPctPreemptWhereTheDefaultRunsOn) {
  const rvq8test::Exploration preempting =
      rvq8test::ExploreSchedules({"saw 0", "saw 1", "saw 2"}, 300, StageSeen,
                                 {"random", "pct:2", "pct:3"});
  EXPECT_TRUE(preempting.missing.empty()) << preempting.Describe();
  const rvq8test::Exploration running =
      rvq8test::ExploreSchedules({"saw 0", "saw 2"}, 60, StageSeen, {"default"});
  EXPECT_TRUE(running.missing.empty()) << running.Describe();
  EXPECT_EQ(running.seen.count("saw 1"), 0u) << running.Describe();
}

TEST(DeterministicScheduler, ExplorationNamesTheOutcomesThatNeverOccurred) {
  const rvq8test::Exploration found = rvq8test::ExploreSchedules(
      {"saw 0", "saw 7"}, 12, StageSeen, {"default"});
  ASSERT_EQ(found.missing, std::vector<std::string>{"saw 7"});
  EXPECT_EQ(found.runs, 12);
  EXPECT_NE(found.Describe().find("never seen: 'saw 7'"), std::string::npos) << found.Describe();
}

struct StrategyText {
  const char* text;
  bool valid;
  platform::Strategy strategy;
  int depth;
  int steps;
};

TEST(DeterministicScheduler, StrategiesAreReadAndWrittenBackTheSame) {
  const platform::ScheduleOptions defaults;
  const StrategyText cases[] = {
      {"default", true, platform::Strategy::Default, defaults.depth, defaults.pctSteps},
      {"random", true, platform::Strategy::RandomWalk, defaults.depth, defaults.pctSteps},
      {"pct:1", true, platform::Strategy::Pct, 1, defaults.pctSteps},
      {"pct:4", true, platform::Strategy::Pct, 4, defaults.pctSteps},
      {"pct:3:200", true, platform::Strategy::Pct, 3, 200},
      {"pct", false, {}, 0, 0},
      {"pct:", false, {}, 0, 0},
      {"pct:0", false, {}, 0, 0},
      {"pct:65", false, {}, 0, 0},
      {"pct:2:", false, {}, 0, 0},
      {"pct:2:0", false, {}, 0, 0},
      {"pct:-1", false, {}, 0, 0},
      {"Random", false, {}, 0, 0},
      {"", false, {}, 0, 0},
  };
  for (const StrategyText& c : cases) {
    const std::optional<platform::ScheduleOptions> parsed = platform::ParseStrategy(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->strategy, c.strategy) << c.text;
    EXPECT_EQ(parsed->depth, c.depth) << c.text;
    EXPECT_EQ(parsed->pctSteps, c.steps) << c.text;
    EXPECT_EQ(platform::StrategyName(*parsed), c.text);
  }
}

}  // namespace
