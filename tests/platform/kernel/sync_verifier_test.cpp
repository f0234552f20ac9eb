// The verifier's checks on locks, threads, handles and IRQL: a system thread that ends holding a
// lock or at raised IRQL, spin locks taken in both orders, kernel mutex levels, closing what is
// no open handle, paged pool freed and events set at too high an IRQL.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/ex.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/scheduler.h"
#include "platform/kernel/zw.h"
#include "tests/support/machine_fixture.h"

namespace {

using rvq8test::BugCheckCodeOf;

// The code of the machine's first bug check ("" when it has not crashed).
std::string CrashCode(platform::Machine& machine) {
  if (!machine.crashed()) return "";
  const std::string report = machine.crashReport();
  const std::string prefix = "BUG CHECK ";
  if (report.rfind(prefix, 0) != 0) return report.substr(0, report.find(':'));
  std::size_t end = report.find(' ', prefix.size());
  return report.substr(prefix.size(), end - prefix.size());
}

// Runs `body` on a new system thread and waits for its end. The wait itself raises
// MACHINE_CRASHED when the thread bug-checks; the machine keeps the thread's own report.
void RunSystemThread(std::function<void()> body) {
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID context) { (*static_cast<std::function<void()>*>(context))(); }, &body),
            STATUS_SUCCESS);
  try {
    ZwWaitForSingleObject(handle, FALSE, nullptr);
    ZwClose(handle);
  } catch (const platform::BugCheckError&) {
  }
}

// A fresh machine per case: a bug check ends its machine.
class Verifier : public ::testing::Test {
 protected:
  // Runs `body` on a joined thread of a fresh machine; returns the first bug check's code and
  // its report.
  std::pair<std::string, std::string> Run(const std::function<void()>& body) {
    platform::Machine machine(rvq8test::TestMachineOptions());
    std::string thrown;
    {
      platform::ThreadScope scope(machine, "test");
      thrown = BugCheckCodeOf(body);
    }
    std::string code = CrashCode(machine);
    if (!thrown.empty() && thrown != "MACHINE_CRASHED") {
      EXPECT_EQ(thrown, code);
    }
    return {code, machine.crashReport()};
  }
};

// ---- A system thread ends holding a lock, or at raised IRQL ------------------------------------

struct EndCase {
  const char* name;
  void (*body)();
  const char* code;  // "" when the thread ends clean
};

KSPIN_LOCK g_spin;
KMUTEX g_mutex;
FAST_MUTEX g_fast;

void InitLocks() {
  KeInitializeSpinLock(&g_spin);
  KeInitializeMutex(&g_mutex, 0);
  ExInitializeFastMutex(&g_fast);
}

const EndCase kEndCases[] = {
    {"ReturnsClean",
     [] {
       KIRQL irql;
       KeAcquireSpinLock(&g_spin, &irql);
       KeReleaseSpinLock(&g_spin, irql);
       KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, nullptr);
       KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, nullptr);
       KeReleaseMutex(&g_mutex, FALSE);
       KeReleaseMutex(&g_mutex, FALSE);
       ExAcquireFastMutex(&g_fast);
       ExReleaseFastMutex(&g_fast);
     },
     ""},
    {"TerminatesClean", [] { PsTerminateSystemThread(STATUS_SUCCESS); }, ""},
    {"ReturnsHoldingASpinLock",
     [] {
       KIRQL irql;
       KeAcquireSpinLock(&g_spin, &irql);
     },
     "THREAD_TERMINATE_HELD_SPIN_LOCK"},
    {"TerminatesHoldingASpinLock",
     [] {
       KIRQL irql;
       KeAcquireSpinLock(&g_spin, &irql);
       PsTerminateSystemThread(STATUS_SUCCESS);
     },
     "THREAD_TERMINATE_HELD_SPIN_LOCK"},
    {"ReturnsHoldingAKernelMutexOnceOfTwice",
     [] {
       KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, nullptr);
       KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, nullptr);
       KeReleaseMutex(&g_mutex, FALSE);
     },
     "THREAD_TERMINATE_HELD_MUTEX"},
    {"TerminatesHoldingAKernelMutex",
     [] {
       KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, nullptr);
       PsTerminateSystemThread(STATUS_SUCCESS);
     },
     "THREAD_TERMINATE_HELD_MUTEX"},
    {"ReturnsHoldingAFastMutex", [] { ExAcquireFastMutex(&g_fast); },
     "THREAD_TERMINATE_HELD_MUTEX"},
    {"TerminatesHoldingAFastMutex",
     [] {
       ExAcquireFastMutex(&g_fast);
       PsTerminateSystemThread(STATUS_SUCCESS);
     },
     "THREAD_TERMINATE_HELD_MUTEX"},
    {"ReturnsAtDispatchLevel",
     [] {
       KIRQL irql;
       KeRaiseIrql(DISPATCH_LEVEL, &irql);
     },
     "IRQL_UNEXPECTED_VALUE"},
    {"TerminatesAtApcLevel",
     [] {
       KIRQL irql;
       KeRaiseIrql(APC_LEVEL, &irql);
       PsTerminateSystemThread(STATUS_SUCCESS);
     },
     "IRQL_NOT_LESS_OR_EQUAL"},
};

class ThreadEnd : public Verifier, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ThreadEnd, EndingHoldingALockOrAtRaisedIrqlIsABugCheck) {
  const EndCase& c = GetParam();
  auto [code, report] = Run([&] {
    InitLocks();
    RunSystemThread(c.body);
    // A clean end leaves every lock free for the next taker.
    if (*c.code == '\0') {
      LARGE_INTEGER zero{};
      EXPECT_EQ(KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, &zero),
                STATUS_SUCCESS);
      KeReleaseMutex(&g_mutex, FALSE);
    }
  });
  EXPECT_EQ(code, c.code) << report;
  if (std::string(c.code).find("HELD") != std::string::npos) {
    // The report names the lock the thread kept.
    const void* lock = std::string(c.code).find("SPIN") != std::string::npos
                           ? static_cast<const void*>(&g_spin)
                       : std::string(c.name).find("Fast") != std::string::npos
                           ? static_cast<const void*>(&g_fast)
                           : static_cast<const void*>(&g_mutex);
    EXPECT_NE(report.find(platform::Describe(lock)), std::string::npos) << report;
  }
}

INSTANTIATE_TEST_SUITE_P(Verifier, ThreadEnd, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Objects and arguments the kernel routines refuse -------------------------------------------

struct KernelMisuseCase {
  const char* name;
  void (*body)();
  const char* code;
};

const KernelMisuseCase kKernelMisuseCases[] = {
    {"FastMutexAcquiredTwice",
     [] {
       ExInitializeFastMutex(&g_fast);
       ExAcquireFastMutex(&g_fast);
       ExAcquireFastMutex(&g_fast);
     },
     "FAST_MUTEX_ALREADY_OWNED"},
    {"WaitOnANullObject",
     [] { KeWaitForSingleObject(nullptr, Executive, KernelMode, FALSE, nullptr); },
     "INVALID_WAIT_OBJECT"},
    {"PriorityAboveThirtyOne", [] { KeSetPriorityThread(KeGetCurrentThread(), 32); },
     "INVALID_PRIORITY"},
    {"NegativePriority", [] { KeSetPriorityThread(KeGetCurrentThread(), -1); },
     "INVALID_PRIORITY"},
    {"TerminateAJoinedThread", [] { PsTerminateSystemThread(STATUS_SUCCESS); }, "INVALID_THREAD"},
};

class KernelMisuse : public Verifier, public ::testing::WithParamInterface<KernelMisuseCase> {};

TEST_P(KernelMisuse, StopsTheMachineWithItsCheck) {
  auto [code, report] = Run(GetParam().body);
  EXPECT_EQ(code, GetParam().code) << report;
}

INSTANTIATE_TEST_SUITE_P(Verifier, KernelMisuse, ::testing::ValuesIn(kKernelMisuseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Spin-lock order ----------------------------------------------------------------------------

void TakeInOrder(const std::vector<KSPIN_LOCK*>& locks) {
  std::vector<KIRQL> irqls(locks.size());
  for (std::size_t i = 0; i < locks.size(); ++i) KeAcquireSpinLock(locks[i], &irqls[i]);
  for (std::size_t i = locks.size(); i-- > 0;) KeReleaseSpinLock(locks[i], irqls[i]);
}

TEST_F(Verifier, SpinLocksTakenInBothOrdersByOneThreadAreReportedAtTheSecondOrder) {
  KSPIN_LOCK a, b;
  auto [code, report] = Run([&] {
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    TakeInOrder({&a, &b});
    TakeInOrder({&a, &b});  // the same order again is fine
    TakeInOrder({&b, &a});  // never contended, still a deadlock waiting to happen
  });
  EXPECT_EQ(code, "SPIN_LOCK_ORDER_INVERSION");
  // Both orders, each with the thread that showed it.
  const std::string first = platform::Describe(&a) + " then " + platform::Describe(&b) + " in thread";
  const std::string now = "now: " + platform::Describe(&b) + " then " + platform::Describe(&a);
  EXPECT_NE(report.find(first), std::string::npos) << report;
  EXPECT_NE(report.find(now), std::string::npos) << report;
}

TEST_F(Verifier, SpinLockOrderOfTwoThreadsIsCheckedWithoutThemEverMeeting) {
  KSPIN_LOCK a, b;
  auto [code, report] = Run([&] {
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    RunSystemThread([&] { TakeInOrder({&a, &b}); });  // ended before the other starts
    RunSystemThread([&] { TakeInOrder({&b, &a}); });
  });
  EXPECT_EQ(code, "SPIN_LOCK_ORDER_INVERSION");
  // Each order is named with its own thread: #2 showed the first, #3 the second.
  EXPECT_NE(report.find(platform::Describe(&a) + " then " + platform::Describe(&b) +
                        " in thread #2 'system thread'"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(platform::Describe(&b) + " then " + platform::Describe(&a) +
                        " in thread #3 'system thread'"),
            std::string::npos)
      << report;
}

TEST_F(Verifier, ALongerCycleIsReportedWithEveryStep) {
  KSPIN_LOCK a, b, c;
  auto [code, report] = Run([&] {
    for (KSPIN_LOCK* lock : {&a, &b, &c}) KeInitializeSpinLock(lock);
    TakeInOrder({&a, &b});
    TakeInOrder({&b, &c});
    TakeInOrder({&c, &a});
  });
  EXPECT_EQ(code, "SPIN_LOCK_ORDER_INVERSION");
  for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &c}, std::pair{&c, &a}}) {
    EXPECT_NE(report.find(platform::Describe(x) + " then " + platform::Describe(y)),
              std::string::npos)
        << report;
  }
}

// Two paths of equal length close the cycle (x, then p or q, then y; now y then x): the report
// shows the one through the middle lock that took part in an order first, whether it lies
// above or below the other in memory.
struct EqualPathCase {
  const char* name;
  bool firstSeenAtTheHigherAddress;
};

class EqualPaths : public Verifier, public ::testing::WithParamInterface<EqualPathCase> {};

TEST_P(EqualPaths, TheCycleReportedGoesThroughTheLockSeenFirst) {
  KSPIN_LOCK x, y, middle[2];
  KSPIN_LOCK* first = GetParam().firstSeenAtTheHigherAddress ? &middle[1] : &middle[0];
  KSPIN_LOCK* second = first == &middle[1] ? &middle[0] : &middle[1];
  auto [code, report] = Run([&] {
    for (KSPIN_LOCK* lock : {&x, &y, &middle[0], &middle[1]}) KeInitializeSpinLock(lock);
    TakeInOrder({&x, first});
    TakeInOrder({first, &y});
    TakeInOrder({&x, second});
    TakeInOrder({second, &y});
    TakeInOrder({&y, &x});
  });
  EXPECT_EQ(code, "SPIN_LOCK_ORDER_INVERSION");
  EXPECT_NE(report.find(platform::Describe(&x) + " then " + platform::Describe(first)),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(platform::Describe(first) + " then " + platform::Describe(&y)),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find(platform::Describe(second)), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Verifier, EqualPaths,
                         ::testing::Values(EqualPathCase{"FirstSeenAtTheHigherAddress", true},
                                           EqualPathCase{"FirstSeenAtTheLowerAddress", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Verifier, ALockInitialisedAgainOrFreedWithItsPoolStartsWithNoOrder) {
  auto [code, report] = Run([&] {
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    TakeInOrder({&a, &b});
    KeInitializeSpinLock(&a);  // a new lock at the same address
    TakeInOrder({&b, &a});

    auto* pair = static_cast<KSPIN_LOCK*>(ExAllocatePoolWithTag(NonPagedPool, 2 * sizeof(KSPIN_LOCK), MakePoolTag('L', 'o', 'c', 'k')));
    KeInitializeSpinLock(&pair[0]);
    KeInitializeSpinLock(&pair[1]);
    TakeInOrder({&pair[0], &pair[1]});
    ExFreePoolWithTag(pair, MakePoolTag('L', 'o', 'c', 'k'));
    // Whatever the pool hands out next, two locks there have no order yet. Without
    // KeInitializeSpinLock: the graph must have forgotten them with the block.
    pair = static_cast<KSPIN_LOCK*>(ExAllocatePoolWithTag(NonPagedPool, 2 * sizeof(KSPIN_LOCK), MakePoolTag('L', 'o', 'c', 'k')));
    pair[0] = pair[1] = 0;
    TakeInOrder({&pair[1], &pair[0]});
    ExFreePoolWithTag(pair, MakePoolTag('L', 'o', 'c', 'k'));
  });
  EXPECT_EQ(code, "") << report;
}

TEST_F(Verifier, TwoThreadsAboutToDeadlockOnSpinLocksAreReportedInsteadOfSpinning) {
  // Each thread holds its first lock before either takes its second: whichever asks second
  // closes the cycle (before it spins) and bug-checks; the other, spinning, unwinds.
  KSPIN_LOCK a, b;
  std::atomic<int> holding{0};
  auto [code, report] = Run([&] {
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    auto crossing = [&](KSPIN_LOCK* first, KSPIN_LOCK* second) {
      return [&, first, second] {
        KIRQL irql;
        KeAcquireSpinLock(first, &irql);
        holding++;
        while (holding.load() < 2 && !platform::Machine::Current().crashed()) {
          rvq8test::YieldToOthers();
        }
        KeAcquireSpinLockAtDpcLevel(second);
        KeReleaseSpinLockFromDpcLevel(second);
        KeReleaseSpinLock(first, irql);
      };
    };
    std::function<void()> ab = crossing(&a, &b), ba = crossing(&b, &a);
    HANDLE one = nullptr, two = nullptr;
    auto run = [](PVOID f) { (*static_cast<std::function<void()>*>(f))(); };
    ASSERT_EQ(PsCreateSystemThread(&one, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, run, &ab),
              STATUS_SUCCESS);
    ASSERT_EQ(PsCreateSystemThread(&two, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, run, &ba),
              STATUS_SUCCESS);
    ZwWaitForSingleObject(one, FALSE, nullptr);
  });
  EXPECT_EQ(code, "SPIN_LOCK_ORDER_INVERSION");
  EXPECT_NE(report.find("now: "), std::string::npos) << report;
}

// ---- Kernel mutex levels ------------------------------------------------------------------------

struct LevelCase {
  const char* name;
  std::vector<ULONG> levels;  // one mutex per level given
  std::vector<int> take;      // indexes into `levels`, in acquisition order (repeats recurse)
  const char* code;
};

const LevelCase kLevelCases[] = {
    {"Rising", {1, 2, 5}, {0, 1, 2}, ""},
    {"Falling", {2, 1}, {0, 1}, "MUTEX_LEVEL_NUMBER_VIOLATION"},
    {"Equal", {3, 3}, {0, 1}, "MUTEX_LEVEL_NUMBER_VIOLATION"},
    {"BelowAnyHeldNotOnlyTheLast", {4, 6, 0, 5}, {0, 1, 2, 3}, "MUTEX_LEVEL_NUMBER_VIOLATION"},
    {"RecursiveAcquisitionOfAHeldLowerLevel", {1, 3}, {0, 1, 0}, ""},
    {"LevelZeroNestsWithAnyLevel", {0, 0, 2, 0}, {0, 1, 2, 3}, ""},
};

class MutexLevels : public Verifier, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(MutexLevels, AMutexIsTakenOnlyAboveTheLevelsHeld) {
  const LevelCase& c = GetParam();
  std::vector<KMUTEX> mutexes(c.levels.size());
  auto [code, report] = Run([&] {
    for (std::size_t i = 0; i < mutexes.size(); ++i) KeInitializeMutex(&mutexes[i], c.levels[i]);
    for (int i : c.take) KeWaitForSingleObject(&mutexes[i], Executive, KernelMode, FALSE, nullptr);
    for (auto i = c.take.rbegin(); i != c.take.rend(); ++i) KeReleaseMutex(&mutexes[*i], FALSE);
    // All released: the thread holds no level any more, the lowest is fine again.
    KeWaitForSingleObject(&mutexes.front(), Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&mutexes.front(), FALSE);
  });
  EXPECT_EQ(code, c.code) << report;
}

INSTANTIATE_TEST_SUITE_P(Verifier, MutexLevels, ::testing::ValuesIn(kLevelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Handles ------------------------------------------------------------------------------------

TEST_F(Verifier, ClosingWhatIsNoOpenHandleIsABugCheck) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* detail;
  };
  const Case cases[] = {
      {"closed twice",
       [] {
         HANDLE thread = nullptr;
         PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {},
                              nullptr);
         ZwWaitForSingleObject(thread, FALSE, nullptr);
         EXPECT_EQ(ZwClose(thread), STATUS_SUCCESS);
         ZwClose(thread);
       },
       "already closed"},
      {"never a handle", [] { ZwClose(reinterpret_cast<HANDLE>(0x1234)); }, "not a handle"},
      {"null", [] { ZwClose(nullptr); }, "not a handle"},
  };
  for (const Case& c : cases) {
    auto [code, report] = Run(c.body);
    EXPECT_EQ(code, "INVALID_KERNEL_HANDLE") << c.name;
    EXPECT_NE(report.find(c.detail), std::string::npos) << c.name << ": " << report;
  }
}

// ---- IRQL of pool frees and event signals -------------------------------------------------------

TEST_F(Verifier, PoolFreesAndEventSignalsAreCheckedForTheirIrql) {
  struct Case {
    const char* name;
    POOL_TYPE pool;  // freed at `irql`; or the event set, for the event cases
    bool event;
    BOOLEAN wait;
    KIRQL irql;
    const char* code;
  };
  const Case cases[] = {
      {"paged pool freed at APC_LEVEL", PagedPool, false, FALSE, APC_LEVEL, ""},
      {"paged pool freed at DISPATCH_LEVEL", PagedPool, false, FALSE, DISPATCH_LEVEL,
       "IRQL_NOT_LESS_OR_EQUAL"},
      {"non-paged pool freed at DISPATCH_LEVEL", NonPagedPool, false, FALSE, DISPATCH_LEVEL, ""},
      {"non-paged pool freed above DISPATCH_LEVEL", NonPagedPool, false, FALSE, HIGH_LEVEL,
       "IRQL_NOT_LESS_OR_EQUAL"},
      {"event set at DISPATCH_LEVEL", NonPagedPool, true, FALSE, DISPATCH_LEVEL, ""},
      {"event set above DISPATCH_LEVEL", NonPagedPool, true, FALSE, HIGH_LEVEL,
       "IRQL_NOT_LESS_OR_EQUAL"},
      {"event set with Wait at PASSIVE_LEVEL", NonPagedPool, true, TRUE, PASSIVE_LEVEL, ""},
      {"event set with Wait at APC_LEVEL", NonPagedPool, true, TRUE, APC_LEVEL,
       "IRQL_NOT_LESS_OR_EQUAL"},
  };
  for (const Case& c : cases) {
    auto [code, report] = Run([&] {
      KEVENT event;
      KeInitializeEvent(&event, NotificationEvent, FALSE);
      void* block = c.event ? nullptr : ExAllocatePoolWithTag(c.pool, 16, MakePoolTag('T', 'e', 's', 't'));
      KIRQL old;
      KeRaiseIrql(c.irql, &old);
      if (c.event) {
        KeSetEvent(&event, IO_NO_INCREMENT, c.wait);
      } else {
        ExFreePoolWithTag(block, MakePoolTag('T', 'e', 's', 't'));
      }
      KeLowerIrql(old);
      if (c.event) {
        EXPECT_EQ(KeReadStateEvent(&event), 1);
      }
    });
    EXPECT_EQ(code, c.code) << c.name << ": " << report;
  }
}

// ---- The verifier stays quiet for correct lock use ----------------------------------------------

TEST_F(Verifier, CorrectNestingInOneOrderFromManyThreadsPassesAndReleasesEveryLock) {
  KSPIN_LOCK outer, inner;
  KMUTEX low, high;
  auto [code, report] = Run([&] {
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    KeInitializeMutex(&low, 1);
    KeInitializeMutex(&high, 2);
    auto body = [&] {
      for (int i = 0; i < 20; ++i) {
        KeWaitForSingleObject(&low, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(&high, Executive, KernelMode, FALSE, nullptr);
        TakeInOrder({&outer, &inner});
        KeReleaseMutex(&high, FALSE);
        KeReleaseMutex(&low, FALSE);
      }
    };
    std::vector<HANDLE> threads(3);
    auto run = [](PVOID f) { (*static_cast<decltype(body)*>(f))(); };
    for (HANDLE& thread : threads) {
      ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, run, &body),
                STATUS_SUCCESS);
    }
    body();
    for (HANDLE thread : threads) {
      EXPECT_EQ(ZwWaitForSingleObject(thread, FALSE, nullptr), STATUS_SUCCESS);
      ZwClose(thread);
    }
  });
  EXPECT_EQ(code, "") << report;
}

}  // namespace
