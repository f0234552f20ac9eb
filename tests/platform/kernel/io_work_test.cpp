// Work items: run at PASSIVE_LEVEL on a worker thread as their device's driver, with the
// device referenced until the routine has returned; workers idle without being a deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/platform/kernel/io_test_driver.h"

namespace {

using namespace iotest;
using platform::IoManager;
using rvq8test::BugCheckCodeOf;

platform::MachineOptions OneWorker() {
  platform::MachineOptions options = rvq8test::TestMachineOptions();
  options.workerThreads = 1;  // jobs run one after the other, in queue order
  options.dynamicWorkers = false;
  return options;
}

struct Probe {
  std::function<void(PDEVICE_OBJECT)> body;
  PDEVICE_OBJECT device = nullptr;
  KIRQL irql = 0xFF;
  PDRIVER_OBJECT ranAs = nullptr;
  PKTHREAD thread = nullptr;
  LONG references = 0;
  int runs = 0;
  Event ran;
};

void ProbeRoutine(PDEVICE_OBJECT device, PVOID context) {
  auto* probe = static_cast<Probe*>(context);
  probe->device = device;
  probe->irql = KeGetCurrentIrql();
  probe->ranAs = platform::CurrentThread().driver;
  probe->thread = KeGetCurrentThread();
  probe->references = platform::Machine::Current().io().PointerCount(device);
  probe->runs++;
  if (probe->body) probe->body(device);
  probe->ran.Set();
}

class WorkItems : public IoTest {
 protected:
  WorkItems() : IoTest(OneWorker()), device_(AddDevice()), markers_(AddDevice()) {}

  // Queues a marker behind everything queued so far and waits for it: with one worker, what
  // was queued before has then completely finished. The marker works on a device of its own
  // so as not to disturb the references under test.
  void Drain() {
    Probe marker;
    PIO_WORKITEM item = IoAllocateWorkItem(markers_.self);
    IoQueueWorkItem(item, ProbeRoutine, DelayedWorkQueue, &marker);
    marker.ran.Wait();
    IoFreeWorkItem(item);
  }

  TestDevice& device_;
  TestDevice& markers_;
};

TEST_F(WorkItems, RoutineRunsOnAWorkerAtPassiveAsTheDriverWithTheDeviceReferenced) {
  Probe probe;
  LONG before = io().PointerCount(device_.self);
  PIO_WORKITEM item = IoAllocateWorkItem(device_.self);
  ASSERT_NE(item, nullptr);
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);  // queued from raised IRQL, run at passive
  IoQueueWorkItem(item, ProbeRoutine, DelayedWorkQueue, &probe);
  KeLowerIrql(irql);
  probe.ran.Wait();
  EXPECT_EQ(probe.device, device_.self);
  EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
  EXPECT_EQ(probe.ranAs, driver_);
  EXPECT_NE(probe.thread, KeGetCurrentThread());
  EXPECT_EQ(probe.references, before + 1);
  Drain();
  EXPECT_EQ(io().PointerCount(device_.self), before);
  IoFreeWorkItem(item);
}

TEST_F(WorkItems, DeviceDeletedByTheRoutineGoesOnlyAfterTheRoutineReturned) {
  TestDevice& doomed = AddDevice(u"\\Device\\Doomed");
  IoManager::ObjectState during = IoManager::ObjectState::Unknown;
  Probe probe;
  probe.body = [&](PDEVICE_OBJECT device) {
    IoDeleteDevice(device);
    during = io().StateOf(device);
  };
  PIO_WORKITEM item = IoAllocateWorkItem(doomed.self);
  IoQueueWorkItem(item, ProbeRoutine, CriticalWorkQueue, &probe);
  probe.ran.Wait();
  Drain();
  EXPECT_EQ(during, IoManager::ObjectState::Deleted);
  EXPECT_EQ(io().StateOf(doomed.self), IoManager::ObjectState::Freed);
  IoFreeWorkItem(item);
}

TEST_F(WorkItems, RoutineMayQueueItsOwnItemAgain) {
  Probe probe;
  Event third;
  PIO_WORKITEM item = IoAllocateWorkItem(device_.self);
  probe.body = [&](PDEVICE_OBJECT) {
    if (probe.runs < 3) {
      IoQueueWorkItem(item, ProbeRoutine, CriticalWorkQueue, &probe);
    } else {
      third.Set();
    }
  };
  IoQueueWorkItem(item, ProbeRoutine, DelayedWorkQueue, &probe);
  third.Wait();
  Drain();
  EXPECT_EQ(probe.runs, 3);
  IoFreeWorkItem(item);
}

// Active work is what is still to end: a job queued or running. An item kept allocated
// between its uses is pending (its driver must still free it) but not active, so that a
// machine whose drivers set items aside can be seen quiet.
TEST_F(WorkItems, AnItemSetAsideIsNotActiveWorkWhileItIsNeitherQueuedNorRunning) {
  const std::size_t pending = io().PendingWork();
  PIO_WORKITEM item = IoAllocateWorkItem(device_.self);
  EXPECT_EQ(io().PendingWork(), pending + 1);
  EXPECT_EQ(io().ActiveWork(), 0u);
  Probe probe;
  Event started;
  Event release;
  probe.body = [&](PDEVICE_OBJECT) {
    started.Set();
    release.Wait();
  };
  IoQueueWorkItem(item, ProbeRoutine, DelayedWorkQueue, &probe);
  started.Wait();
  EXPECT_EQ(io().ActiveWork(), 1u) << "its routine is running";
  release.Set();
  probe.ran.Wait();
  Drain();
  SleepMs(1);  // time moves only once the worker is back in its idle wait
  EXPECT_EQ(io().ActiveWork(), 0u) << "back to idle once the routine returned";
  EXPECT_EQ(io().PendingWork(), pending + 1) << "still allocated";
  IoFreeWorkItem(item);
  EXPECT_EQ(io().PendingWork(), pending);
}

TEST_F(WorkItems, IdleWorkersAreNotPartOfADeadlock) {
  // With time passing, idle workers let the clock run; with nothing left to wait for, the
  // report names the real waiter and shows the workers as idle.
  Drain();  // the workers start with the first job
  SleepMs(2000);
  EXPECT_DOUBLE_EQ(NowMs(), 2000.0);
  Event never;
  EXPECT_EQ(BugCheckCodeOf([&] { never.Wait(); }), "MACHINE_CRASHED");
  std::string report = machine().crashReport();
  EXPECT_NE(report.find("DEADLOCK"), std::string::npos) << report;
  EXPECT_NE(report.find("(idle) in the work queue"), std::string::npos) << report;
}


// ---- Queued twice, freed while queued ------------------------------------------------------------
//
// The thread that queued an item cannot know how far the worker got until it synchronises with
// the routine; until then a second IoQueueWorkItem or an IoFreeWorkItem from it is a fault
// whether the routine has not started, is running, or has already returned. Each case puts the
// worker in one of those places on purpose, then misuses the item without a platform wait (the
// test thread watches a plain atomic flag).

enum class Worker { NotStarted, InRoutine, Returned };
enum class Misuse { QueueAgain, Free };

struct MisuseCase {
  const char* name;
  Worker worker;
  Misuse misuse;
  const char* code;
};

const MisuseCase kMisuseCases[] = {
    {"QueuedAgainBeforeTheWorkerStarted", Worker::NotStarted, Misuse::QueueAgain, "WORK_ITEM_QUEUED_TWICE"},
    {"QueuedAgainWhileTheRoutineRuns", Worker::InRoutine, Misuse::QueueAgain, "WORK_ITEM_QUEUED_TWICE"},
    {"QueuedAgainAfterTheRoutineReturned", Worker::Returned, Misuse::QueueAgain, "WORK_ITEM_QUEUED_TWICE"},
    {"FreedBeforeTheWorkerStarted", Worker::NotStarted, Misuse::Free, "WORK_ITEM_FREED_WHILE_QUEUED"},
    {"FreedWhileTheRoutineRuns", Worker::InRoutine, Misuse::Free, "WORK_ITEM_FREED_WHILE_QUEUED"},
    {"FreedAfterTheRoutineReturned", Worker::Returned, Misuse::Free, "WORK_ITEM_FREED_WHILE_QUEUED"},
};

class WorkItemMisuse : public WorkItems, public ::testing::WithParamInterface<MisuseCase> {};

struct Stage {
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  Event release;  // what the routine waits on, in the InRoutine case
  bool blockInRoutine = false;
};

void StagedRoutine(PDEVICE_OBJECT, PVOID context) {
  auto* stage = static_cast<Stage*>(context);
  stage->entered = true;
  if (stage->blockInRoutine) stage->release.Wait();
  stage->returned = true;
}

void BlockingRoutine(PDEVICE_OBJECT, PVOID context) { static_cast<Event*>(context)->Wait(); }

TEST_P(WorkItemMisuse, FiresWhereverTheWorkerIs) {
  const MisuseCase& c = GetParam();
  Stage stage;
  stage.blockInRoutine = c.worker == Worker::InRoutine;
  Event unblock;
  PIO_WORKITEM blocker = IoAllocateWorkItem(markers_.self);
  if (c.worker == Worker::NotStarted) {
    // The only worker is busy elsewhere: the item stays in the queue. The worker must be in
    // the blocker's wait before the machine crashes: a worker that reached the routine only
    // afterwards would look at `unblock` when this test has already returned.
    IoQueueWorkItem(blocker, BlockingRoutine, DelayedWorkQueue, &unblock);
    while (machine().scheduler().WaitingIn("KeWaitForSingleObject") == 0) {
      rvq8test::YieldToOthers();
    }
  }
  PIO_WORKITEM item = IoAllocateWorkItem(device_.self);
  IoQueueWorkItem(item, StagedRoutine, DelayedWorkQueue, &stage);
  if (c.worker == Worker::InRoutine) {
    // In the routine's wait, for the same reason as above.
    while (!stage.entered ||
           machine().scheduler().WaitingIn("KeWaitForSingleObject") == 0) {
      rvq8test::YieldToOthers();
    }
  } else if (c.worker == Worker::Returned) {
    while (!stage.returned) rvq8test::YieldToOthers();
  }
  std::string code = BugCheckCodeOf([&] {
    if (c.misuse == Misuse::QueueAgain) {
      IoQueueWorkItem(item, StagedRoutine, DelayedWorkQueue, &stage);
    } else {
      IoFreeWorkItem(item);
    }
  });
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(stage.entered.load(), c.worker != Worker::NotStarted);
}

INSTANTIATE_TEST_SUITE_P(Io, WorkItemMisuse, ::testing::ValuesIn(kMisuseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What ends the window: a real happens-before with the routine's start ------------------
//
// The routine has returned (the test thread watches a plain atomic flag, which the platform does
// not see); then the queuer synchronises with something, and frees or queues the item. Only an
// object or spin lock that the routine's worker released after starting the routine, directly
// or through another thread, lets the queuer know the routine has started; an unrelated wait or
// spin lock does not.

enum class Sync {
  UnrelatedSpinLock,        // a spin lock nobody else takes
  UnrelatedTimedWait,       // KeDelayExecutionThread
  UnrelatedEventWait,       // an event the queuer set itself
  EventTheRoutineSet,       // an event the routine set
  SpinLockTheRoutineTook,   // a spin lock the routine took and released
  ThroughAnotherThread,     // the routine sets an event; a thread that waited on it sets another
};

struct WindowCase {
  const char* name;
  Sync sync;
  Misuse misuse;
  const char* code;  // "" when the queuer may use the item again
};

const WindowCase kWindowCases[] = {
    {"FreedAfterAnUnrelatedSpinLock", Sync::UnrelatedSpinLock, Misuse::Free, "WORK_ITEM_FREED_WHILE_QUEUED"},
    {"QueuedAgainAfterAnUnrelatedSpinLock", Sync::UnrelatedSpinLock, Misuse::QueueAgain, "WORK_ITEM_QUEUED_TWICE"},
    {"FreedAfterATimedWait", Sync::UnrelatedTimedWait, Misuse::Free, "WORK_ITEM_FREED_WHILE_QUEUED"},
    {"FreedAfterWaitingOnItsOwnEvent", Sync::UnrelatedEventWait, Misuse::Free, "WORK_ITEM_FREED_WHILE_QUEUED"},
    {"FreedAfterWaitingOnTheRoutinesEvent", Sync::EventTheRoutineSet, Misuse::Free, ""},
    {"QueuedAgainAfterWaitingOnTheRoutinesEvent", Sync::EventTheRoutineSet, Misuse::QueueAgain, ""},
    {"FreedAfterTheRoutinesSpinLock", Sync::SpinLockTheRoutineTook, Misuse::Free, ""},
    {"FreedAfterHearingFromAThreadThatHeardFromTheRoutine", Sync::ThroughAnotherThread, Misuse::Free, ""},
};

struct WindowRoutine {
  KSPIN_LOCK lock;   // taken and released by the routine
  Event set;         // set by the routine
  std::atomic<bool> returned{false};
};

void WindowRoutineBody(PDEVICE_OBJECT, PVOID context) {
  auto* routine = static_cast<WindowRoutine*>(context);
  KIRQL irql;
  KeAcquireSpinLock(&routine->lock, &irql);
  KeReleaseSpinLock(&routine->lock, irql);
  routine->set.Set();
  routine->returned = true;
}

class WorkItemWindow : public WorkItems, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WorkItemWindow, OnlyObservingTheRoutinesStartEndsIt) {
  const WindowCase& c = GetParam();
  WindowRoutine routine;
  KeInitializeSpinLock(&routine.lock);
  KSPIN_LOCK unrelated;
  KeInitializeSpinLock(&unrelated);
  Event own;
  Event relayed;
  HANDLE relay = nullptr;
  if (c.sync == Sync::ThroughAnotherThread) {
    relay = StartThread([&] {
      routine.set.Wait();
      relayed.Set();
    });
  }
  PIO_WORKITEM item = IoAllocateWorkItem(device_.self);
  IoQueueWorkItem(item, WindowRoutineBody, DelayedWorkQueue, &routine);
  while (!routine.returned) rvq8test::YieldToOthers();
  std::string code = BugCheckCodeOf([&] {
    KIRQL irql;
    switch (c.sync) {
      case Sync::UnrelatedSpinLock:
        KeAcquireSpinLock(&unrelated, &irql);
        KeReleaseSpinLock(&unrelated, irql);
        break;
      case Sync::UnrelatedTimedWait:
        SleepMs(10);
        break;
      case Sync::UnrelatedEventWait:
        own.Set();
        own.Wait();
        break;
      case Sync::EventTheRoutineSet:
        routine.set.Wait();
        break;
      case Sync::SpinLockTheRoutineTook:
        KeAcquireSpinLock(&routine.lock, &irql);
        KeReleaseSpinLock(&routine.lock, irql);
        break;
      case Sync::ThroughAnotherThread:
        relayed.Wait();
        break;
    }
    if (c.misuse == Misuse::QueueAgain) {
      KeClearEvent(&routine.set.event);
      routine.returned = false;
      IoQueueWorkItem(item, WindowRoutineBody, DelayedWorkQueue, &routine);
      routine.set.Wait();
      while (!routine.returned) rvq8test::YieldToOthers();
      Drain();
    }
    IoFreeWorkItem(item);
  });
  EXPECT_EQ(code, c.code) << machine().crashReport();
  if (*c.code != '\0') {
    EXPECT_NE(machine().crashReport().find("has not observed its routine's start"),
              std::string::npos)
        << machine().crashReport();
    if (relay != nullptr) ZwClose(relay);
    return;  // the machine is down
  }
  if (relay != nullptr) Join(relay);
}

INSTANTIATE_TEST_SUITE_P(Io, WorkItemWindow, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkItems, AfterWaitingForItsRoutineTheQueuerMayQueueAndFreeTheItemAgain) {
  Probe probe;
  PIO_WORKITEM item = IoAllocateWorkItem(device_.self);
  IoQueueWorkItem(item, ProbeRoutine, DelayedWorkQueue, &probe);
  probe.ran.Wait();  // learnt that the routine was called: no longer queued
  KeClearEvent(&probe.ran.event);
  IoQueueWorkItem(item, ProbeRoutine, DelayedWorkQueue, &probe);
  probe.ran.Wait();
  Drain();
  EXPECT_EQ(probe.runs, 2);
  IoFreeWorkItem(item);
}

TEST_F(WorkItems, ARoutineMayFreeItsOwnItemButNotAfterQueuingItAgain) {
  struct Case {
    const char* name;
    bool queueFirst;
    const char* code;
  };
  const Case cases[] = {{"frees its item", false, ""},
                        {"queues its item again, then frees it", true, "WORK_ITEM_FREED_WHILE_QUEUED"}};
  for (const Case& c : cases) {
    platform::Machine fresh(OneWorker());
    std::string code;
    {
      platform::ThreadScope scope(fresh, "case");
      PDRIVER_OBJECT driver = nullptr;
      // A driver image of its own: the fixture's machine has the test driver's image loaded.
      auto entry = [](PDRIVER_OBJECT d, PUNICODE_STRING path) { return TestDriverEntry(d, path); };
      ASSERT_EQ(fresh.io().LoadDriver("iotest2", entry, &driver), STATUS_SUCCESS);
      PDEVICE_OBJECT device = nullptr;
      ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
      struct Context {
        PIO_WORKITEM item;
        bool queueFirst;
        Event done;
      } context{IoAllocateWorkItem(device), c.queueFirst, {}};
      IoQueueWorkItem(
          context.item,
          [](PDEVICE_OBJECT, PVOID p) {
            auto* ctx = static_cast<Context*>(p);
            if (ctx->queueFirst) {
              IoQueueWorkItem(ctx->item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
            }
            IoFreeWorkItem(ctx->item);
            ctx->done.Set();
          },
          DelayedWorkQueue, &context);
      code = BugCheckCodeOf([&] {
        context.done.Wait();
        SleepMs(1);  // the worker lets the device go after the routine
        IoDeleteDevice(device);
        EXPECT_EQ(fresh.io().UnloadDriver(driver), STATUS_SUCCESS);
      });
    }
    std::string crash = fresh.crashed() ? fresh.crashReport() : "";
    EXPECT_EQ(crash.find(std::string("BUG CHECK ") + c.code) == 0, *c.code != '\0') << c.name << ": " << crash;
    EXPECT_EQ(crash.empty(), *c.code == '\0') << c.name << ": " << crash;
  }
}

}  // namespace

// ---- A pool that grows on demand ------------------------------------------------------------
//
// Items whose routines wait (as a child job waits its two seconds) each get a worker while the
// base workers are busy: all of them run side by side, whatever their number, and the workers
// above the base count leave the pool when they find the queue empty.

class GrowingPool : public IoTest {
 protected:
  GrowingPool() : device_(AddDevice()) {}

  struct Job {
    PIO_WORKITEM item = nullptr;
    std::int64_t startedAt = -1;  // virtual uptime, 100 ns units
    std::int64_t endedAt = -1;
    Event done;
  };

  // Queues `count` items that each sleep two seconds, waits for all, and frees them.
  std::vector<std::int64_t> RunSleepers(int count) {
    std::vector<Job> jobs(static_cast<std::size_t>(count));
    for (Job& job : jobs) {
      job.item = IoAllocateWorkItem(device_.self);
      IoQueueWorkItem(
          job.item,
          [](PDEVICE_OBJECT, PVOID context) {
            auto* job = static_cast<Job*>(context);
            job->startedAt = platform::Machine::Current().scheduler().Now();
            SleepMs(2000);
            job->endedAt = platform::Machine::Current().scheduler().Now();
            job->done.Set();
          },
          DelayedWorkQueue, &job);
    }
    std::vector<std::int64_t> ends;
    for (Job& job : jobs) {
      job.done.Wait();
      ends.push_back(job.endedAt - job.startedAt);
    }
    for (Job& job : jobs) IoFreeWorkItem(job.item);
    return ends;
  }

  // Waits (virtual time) until only the base workers and the test thread are left.
  std::size_t ThreadsAfterSettling() {
    SleepMs(1);
    return machine().scheduler().LiveThreads();
  }

  TestDevice& device_;
};

TEST_F(GrowingPool, ItemsBeyondTheBaseWorkersRunSideBySideAndTheExtraWorkersLeave) {
  const int base = machine().options().workerThreads;
  ASSERT_TRUE(machine().options().dynamicWorkers);
  const std::size_t before = machine().scheduler().LiveThreads();
  for (int round : {1, 2}) {  // the second round reuses the indexes the first one freed
    SCOPED_TRACE(round);
    const double start = NowMs();
    std::vector<std::int64_t> spans = RunSleepers(40 * base);
    EXPECT_EQ(NowMs() - start, 2000.0) << "every item ran beside the others";
    for (std::int64_t span : spans) EXPECT_EQ(span, 2000 * 10'000);
    EXPECT_EQ(ThreadsAfterSettling(), before + static_cast<std::size_t>(base))
        << "the base workers stay, the others left";
  }
}

TEST_F(WorkItems, WithoutDynamicWorkersItemsWaitForTheBaseWorkers) {
  // The fixture's single worker runs two sleeping items one after the other.
  struct Sleeper {
    PIO_WORKITEM item;
    Event done;
  } first{IoAllocateWorkItem(device_.self), {}}, second{IoAllocateWorkItem(device_.self), {}};
  auto routine = [](PDEVICE_OBJECT, PVOID context) {
    SleepMs(2000);
    static_cast<Sleeper*>(context)->done.Set();
  };
  const double start = NowMs();
  IoQueueWorkItem(first.item, routine, DelayedWorkQueue, &first);
  IoQueueWorkItem(second.item, routine, DelayedWorkQueue, &second);
  second.done.Wait();
  first.done.Wait();
  EXPECT_EQ(NowMs() - start, 4000.0);
  IoFreeWorkItem(first.item);
  IoFreeWorkItem(second.item);
}
