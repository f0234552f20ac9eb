#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <functional>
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
  while (machine.scheduler().WaitingIn(what) < count && !done()) std::this_thread::yield();
}

class VirtualTime : public MachineTest {};

TEST_F(VirtualTime, NinetySecondTimeoutAndHundredDelaysTakeNoWallTime) {
  auto wallStart = std::chrono::steady_clock::now();
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -90LL * 10'000'000;
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_DOUBLE_EQ(NowMs(), 90'000.0);

  for (int i = 0; i < 100; ++i) {
    LARGE_INTEGER interval;
    interval.QuadPart = -500LL * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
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
