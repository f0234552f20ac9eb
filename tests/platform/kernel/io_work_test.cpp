// Work items: run at PASSIVE_LEVEL on a worker thread as their device's driver, with the
// device referenced until the routine has returned; workers idle without being a deadlock.
#include <gtest/gtest.h>

#include "tests/platform/kernel/io_test_driver.h"

namespace {

using namespace iotest;
using platform::IoManager;
using rvq8test::BugCheckCodeOf;

platform::MachineOptions OneWorker() {
  platform::MachineOptions options = rvq8test::TestMachineOptions();
  options.workerThreads = 1;  // jobs run one after the other, in queue order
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

}  // namespace
