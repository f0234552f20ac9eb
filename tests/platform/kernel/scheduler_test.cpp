/*
 * Checks that waits and delays advance a virtual clock instead of real time, and that a wait
 * nothing can end raises a bug check describing it. Both tests block the fixture's own thread,
 * named 'test' in the report, with no other thread to wake it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/kernel/ke.h"
#include "platform/kernel/scheduler.h"
#include "tests/support/machine_fixture.h"

namespace {

using rvq8test::MachineTest;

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

}  // namespace
