// Events, mutexes, spin locks, IRQL, system threads and the clock, through the Ke routines.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/kernel/faults.h"
#include "platform/kernel/handles.h"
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

// Runs the Ke, Ex, Ps and Zw synchronization routines from threads of one simulated machine and
// checks states, return codes, IRQL and elapsed virtual time. The test body acts as a thread
// itself: it starts helpers with Spawn, parks itself in a delay or wait so that they can run, then
// collects them with Join. Helpers get the address of a std::function and capture test locals by
// reference, so those locals must outlive the Join. Misuse surfaces as a bug check, which crashes
// its machine, so the misuse cases each get their own.
class Sync : public MachineTest {};

TEST_F(Sync, NotificationEventReleasesEveryWaiterAndStaysSet) {
  KEVENT gate;
  KeInitializeEvent(&gate, NotificationEvent, FALSE);
  std::atomic<int> passed{0};
  std::function<void()> waiter = [&] {
    KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
    passed++;
  };
  HANDLE a = Spawn(&waiter);
  HANDLE b = Spawn(&waiter);
  LARGE_INTEGER ms = Relative(1);
  KeDelayExecutionThread(KernelMode, FALSE, &ms);  // both are now parked on the event
  EXPECT_EQ(passed.load(), 0);
  // KeSetEvent returns the previous state: 0 here, and 1 for the repeated set below, because a
  // notification event is not reset by the waits it satisfies.
  EXPECT_EQ(KeSetEvent(&gate, IO_NO_INCREMENT, FALSE), 0);
  Join(a);
  Join(b);
  EXPECT_EQ(passed.load(), 2);
  EXPECT_EQ(KeReadStateEvent(&gate), 1);
  EXPECT_EQ(KeSetEvent(&gate, IO_NO_INCREMENT, FALSE), 1);
}

TEST_F(Sync, SynchronizationEventReleasesOneWaiterPerSet) {
  KEVENT turn;
  KeInitializeEvent(&turn, SynchronizationEvent, FALSE);
  std::atomic<int> passed{0};
  std::function<void()> waiter = [&] {
    // The time-out bounds the wait of the thread that gets no signal; with an endless wait its
    // Join could not finish.
    LARGE_INTEGER timeout = Relative(100);
    if (KeWaitForSingleObject(&turn, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) {
      passed++;
    }
  };
  HANDLE a = Spawn(&waiter);
  HANDLE b = Spawn(&waiter);
  LARGE_INTEGER ms = Relative(1);
  KeDelayExecutionThread(KernelMode, FALSE, &ms);
  KeSetEvent(&turn, IO_NO_INCREMENT, FALSE);
  Join(a);
  Join(b);
  EXPECT_EQ(passed.load(), 1);  // the other timed out after 100 ms of virtual time
  // The satisfied wait consumed the signal, so the event reads 0 although nobody reset it.
  EXPECT_EQ(KeReadStateEvent(&turn), 0);
}

TEST_F(Sync, MutexIsRecursiveForItsOwnerAndTimesOutForOthers) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  // Starts as a status that neither check expects, so a contender that never ran cannot pass.
  NTSTATUS other = STATUS_PENDING;
  std::function<void()> contender = [&] {
    LARGE_INTEGER thousandSeconds;
    // Negative means relative, in units of 100 ns: 10,000,000,000 units are 1,000 s, the 1,000,000
    // ms checked below.
    thousandSeconds.QuadPart = -10'000'000'000LL;
    other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &thousandSeconds);
  };
  Join(Spawn(&contender));
  EXPECT_EQ(other, STATUS_TIMEOUT);
  EXPECT_DOUBLE_EQ(NowMs(), 1'000'000.0);
  // Two acquisitions need two releases. The first leaves the mutex owned, so its state stays at or
  // below 0; only the second brings it to 1, which is free.
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_LE(KeReadStateMutex(&mutex), 0);  // still held once
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
  std::function<void()> taker = [&] {
    other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    // The taker has to give the mutex back before it ends, since a thread may not terminate while
    // owning one.
    KeReleaseMutex(&mutex, FALSE);
  };
  Join(Spawn(&taker));
  EXPECT_EQ(other, STATUS_SUCCESS);
}

TEST_F(Sync, SpinLockRaisesToDispatchAndRestores) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(Sync, FastMutexRunsAtApcLevelAndExcludes) {
  FAST_MUTEX mutex;
  ExInitializeFastMutex(&mutex);
  int counter = 0;
  std::function<void()> worker = [&] {
    for (int i = 0; i < 100; ++i) {
      ExAcquireFastMutex(&mutex);
      EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
      // The read and the write are split by a stall, so two threads inside the lock at once could
      // lose an update. With exclusion, 2 threads of 100 rounds give exactly 200.
      int seen = counter;
      KeStallExecutionProcessor(1);
      counter = seen + 1;
      ExReleaseFastMutex(&mutex);
    }
  };
  HANDLE a = Spawn(&worker);
  HANDLE b = Spawn(&worker);
  Join(a);
  Join(b);
  EXPECT_EQ(counter, 200);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(Sync, ThreadPriorityAndTermination) {
  KPRIORITY seen = -1;
  bool afterTerminate = false;
  // Keeps the thread alive until the zero time-out wait has been checked.
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  std::function<void()> body = [&] {
    PKTHREAD self = KeGetCurrentThread();
    KeSetPriorityThread(self, LOW_REALTIME_PRIORITY);
    seen = KeQueryPriorityThread(self);
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    // Does not return when it succeeds, so the assignment after it must stay unexecuted.
    PsTerminateSystemThread(STATUS_SUCCESS);
    afterTerminate = true;
  };
  HANDLE handle = Spawn(&body);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  // A zero time-out only tests: the thread cannot end before it is released.
  EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
  Join(handle);
  EXPECT_EQ(seen, LOW_REALTIME_PRIORITY);
  EXPECT_FALSE(afterTerminate);
}

TEST_F(Sync, StallMovesVirtualTimeAndTickCountFollows) {
  KeStallExecutionProcessor(50);
  EXPECT_DOUBLE_EQ(NowMs(), 0.05);
  LARGE_INTEGER half = Relative(500);
  KeDelayExecutionThread(KernelMode, FALSE, &half);
  ULONG increment = KeQueryTimeIncrement();
  LONG high;
  ULONG low;
  // The 64-bit count is read in parts; if the two high words differ, an update fell between the
  // reads and they are repeated.
  do {
    high = KeTickCount.High1Time;
    low = KeTickCount.LowPart;
  } while (high != KeTickCount.High2Time);
  EXPECT_EQ(high, 0);
  // Elapsed time in 100 ns units is 5,000,000 for the 500 ms delay plus 500 for the 50 us stall.
  // Division drops the unfinished tick: an increment of 156,250 would give 32.
  EXPECT_EQ(low, static_cast<ULONG>((500 * 10'000 + 500) / increment));
}

TEST_F(Sync, AbsoluteTimeoutIsSystemTime) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  LARGE_INTEGER deadline;
  // A positive value is an absolute system time, here 20,000,000 units or 2 s ahead.
  deadline.QuadPart = now.QuadPart + 2 * 10'000'000LL;
  KeDelayExecutionThread(KernelMode, FALSE, &deadline);
  EXPECT_DOUBLE_EQ(NowMs(), 2000.0);
}

// Each verifier check of the dispatcher layer fires with its code.
TEST_F(Sync, VerifierCatchesLockAndIrqlMisuse) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* code;
  };
  std::vector<Case> cases = {
      {"release a spin lock not held",
       [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL irql;
         // Raises the IRQL by hand, so that the missing ownership is the only thing wrong with the
         // release.
         KeRaiseIrql(DISPATCH_LEVEL, &irql);
         KeReleaseSpinLock(&lock, irql);
       },
       "SPIN_LOCK_NOT_OWNED"},
      {"wait at DISPATCH_LEVEL",
       [] {
         KEVENT event;
         // Already signaled: the wait would not need to block, yet it must still be refused at
         // this IRQL.
         KeInitializeEvent(&event, NotificationEvent, TRUE);
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL irql;
         KeAcquireSpinLock(&lock, &irql);
         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
       },
       "IRQL_NOT_LESS_OR_EQUAL"},
      {"release a mutex not held",
       [] {
         KMUTEX mutex;
         KeInitializeMutex(&mutex, 0);
         KeReleaseMutex(&mutex, FALSE);
       },
       "MUTEX_NOT_OWNED"},
      {"release a fast mutex not held",
       [] {
         FAST_MUTEX mutex;
         ExInitializeFastMutex(&mutex);
         ExReleaseFastMutex(&mutex);
       },
       "FAST_MUTEX_NOT_OWNED"},
      {"acquire a spin lock twice",
       [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL irql;
         KeAcquireSpinLock(&lock, &irql);
         // The first acquisition already raised to DISPATCH_LEVEL, so this variant, which leaves
         // the IRQL alone, isolates the double acquisition.
         KeAcquireSpinLockAtDpcLevel(&lock);
       },
       "SPIN_LOCK_ALREADY_OWNED"},
  };
  for (const Case& c : cases) {
    platform::Machine fresh(rvq8test::TestMachineOptions());
    std::string code;
    {
      // The scope ends before the checks and before its machine is destroyed.
      platform::ThreadScope scope(fresh, "case");
      code = BugCheckCodeOf(c.body);
    }
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_TRUE(fresh.crashed()) << c.name;
  }
}

TEST_F(Sync, DeadlockReportListsEveryBlockedThread) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  std::function<void()> stuck = [&] {
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
  };
  HANDLE handle = Spawn(&stuck);
  std::string report;
  try {
    // Nobody sets the event, and this wait has no time-out either, so no thread can ever run again
    // and the wait throws. Without a throw the report stays empty and the searches below fail.
    ZwWaitForSingleObject(handle, FALSE, nullptr);
  } catch (const platform::BugCheckError& error) {
    report = error.what();
  }
  EXPECT_NE(report.find("'test': waits in KeWaitForSingleObject on thread"), std::string::npos)
      << report;
  EXPECT_NE(report.find("'system thread': waits in KeWaitForSingleObject on notification event " +
                        platform::Describe(&never)),
            std::string::npos)
      << report;
  ZwClose(handle);
}

}  // namespace

namespace {

class ThreadFaults : public rvq8test::MachineTest {};

TEST_F(ThreadFaults, InjectedThreadCreationFailureLeavesNothingBehind) {
  // Makes the second thread creation fail: the first Spawn succeeds and the direct call after it
  // gets the error.
  machine().faults().FailNth(platform::FaultSite::Thread, 2);
  std::function<void()> nothing = [] {};
  HANDLE first = Spawn(&nothing);
  HANDLE second = nullptr;
  EXPECT_EQ(PsCreateSystemThread(&second, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID) {}, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(second, nullptr);
  Join(first);
  // Reaches 0 only if Join closed the first handle and the failed creation left none open.
  EXPECT_EQ(machine().handles().OpenCount(), 0u);
}

}  // namespace
