// The root's wait-wake request meets its cancel: a coupler signals remote wake-up at the very
// moment a stop cancels the request. The power manager's cancel hook runs inside IoCancelIrp,
// before it looks at the request, and lets the completion run on another thread first, so the
// interleaving is the same at every run.
//
// A wait-wake request still on its way through the bus device when a removal cancels it: the
// power manager's dispatch hook holds it where the bus device's dispatch passes it down until
// its cancel has run, and the root's seam holds the dispatch after the request came back, to see whether the
// removal can end (and the device go) while the dispatch still holds its RemoveLock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

#include "host/system.h"
#include "platform/kernel/power.h"
#include "root/busenum.h"
#include "tests/support/machine_fixture.h"

namespace {

class WaitWakeRace : public ::testing::Test {
 protected:
  WaitWakeRace() {
    host::SystemOptions options;
    options.machine = rvq8test::TestMachineOptions();
    system_.emplace(std::move(options));
    system().Boot();
  }
  // Plugs a one-slot coupler with remote wake-up, the one the test races on, and a second one
  // that keeps the root driver loaded while the first is disabled; returns the first.
  std::size_t PlugTwoCouplers() {
    host::CouplerSpec spec;
    spec.config.slots = 1;
    spec.config.remoteWakeup = true;
    std::size_t coupler = system().Plug(spec);
    EXPECT_TRUE(system().WaitUntilQuiet());
    spec.config.productId = 0x0108;
    system().Plug(spec);
    EXPECT_TRUE(system().WaitUntilQuiet());
    return coupler;
  }
  ~WaitWakeRace() override {
    rvq8pcsc_root::Bus_SetTestSeam(nullptr);
    system().machine().power().SetDispatchHook({});
    system().machine().power().SetCancelHook({});
    if (!system().machine().crashed()) system().ShutDown();
  }
  host::System& system() { return *system_; }

  std::optional<host::System> system_;
};

TEST_F(WaitWakeRace, ARemoteWakeCompletingTheRequestWhileItsCancelRunsLeavesItAliveForTheCancel) {
  std::size_t coupler = PlugTwoCouplers();
  ASSERT_FALSE(system().machine().crashed());
  PDEVICE_OBJECT pdo = system().coupler(coupler).pdo;
  platform::PowerManager& power = system().machine().power();
  ASSERT_EQ(power.WaitWakeOutstanding(pdo), 1u);

  // The signalling thread: waits for the cancel to begin, then signals remote wake-up, which
  // completes the wait-wake request through the USB stack and the root's callback.
  KEVENT go;
  KeInitializeEvent(&go, NotificationEvent, FALSE);
  std::atomic<bool> signalled{false};
  std::function<void()> signaller = [&] {
    KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    signalled = system().usb().SignalRemoteWake(pdo);
  };
  HANDLE thread = rvq8test::Spawn(&signaller);

  // Inside the stop's IoCancelIrp, before it touches the request: the completion runs now.
  // Time stands still while the signalling thread can run, so the stalls end only once it has
  // run as far as it can: to the end of the root's callback (after which the request is freed),
  // or into the root's wait-wake lock, which a cancel holds to keep the request alive until
  // IoCancelIrp is done with it.
  rvq8pcsc_root::RootFdoContext* bus = rvq8pcsc_root::Bus_Context(system().BusDevice(coupler));
  std::atomic<int> cancels{0};
  bool callbackEndedUnderTheCancel = true;
  power.SetCancelHook([&](PIRP) {
    if (cancels++ != 0) return;
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    for (int i = 0; i < 200; ++i) KeStallExecutionProcessor(50);
    // The callback's last touch of the context signals WaitWakeIdle.
    callbackEndedUnderTheCancel = KeReadStateEvent(&bus->WaitWakeIdle) != 0;
  });

  NTSTATUS disabled = system().Disable(coupler);
  ASSERT_FALSE(system().machine().crashed()) << system().machine().crashReport();
  EXPECT_EQ(disabled, STATUS_SUCCESS);
  rvq8test::Join(thread);
  EXPECT_GE(cancels.load(), 1);
  EXPECT_TRUE(signalled) << "the request was still outstanding when the signal came";
  EXPECT_FALSE(callbackEndedUnderTheCancel) << "the completion waited for the cancel to let go";
  EXPECT_EQ(power.WaitWakeOutstanding(pdo), 0u);
  EXPECT_EQ(power.WakesBySignal(), 0u) << "the machine was not asleep";
}

// The seam is a plain function: it reaches the test through this.
std::function<void(rvq8pcsc_root::RootSeamPoint, rvq8pcsc_root::RootFdoContext*)>* SeamBody =
    nullptr;

void Seam(rvq8pcsc_root::RootSeamPoint point, rvq8pcsc_root::RootFdoContext* context) {
  if (SeamBody != nullptr) (*SeamBody)(point, context);
}

TEST_F(WaitWakeRace, ARemovalCancellingAWaitWakeInTheBusDevicePowerDispatchWaitsForIt) {
  std::size_t coupler = PlugTwoCouplers();
  ASSERT_FALSE(system().machine().crashed());
  PDEVICE_OBJECT pdo = system().coupler(coupler).pdo;
  rvq8pcsc_root::RootFdoContext* bus = rvq8pcsc_root::Bus_Context(system().BusDevice(coupler));
  platform::PowerManager& power = system().machine().power();
  ASSERT_EQ(power.WaitWakeOutstanding(pdo), 1u);

  KEVENT reached;    // the power thread holds the new request
  KEVENT cancelled;  // the removal's IoCancelIrp began on the held request
  KEVENT removed;    // the removal has ended
  KeInitializeEvent(&reached, NotificationEvent, FALSE);
  KeInitializeEvent(&cancelled, NotificationEvent, FALSE);
  KeInitializeEvent(&removed, NotificationEvent, FALSE);
  std::atomic<PIRP> held{nullptr};
  std::atomic<bool> holding{false};
  // The rebalance's start arms a new wait-wake request; the power thread holds it where the
  // bus device passes it down (its RemoveLock held) until the removal has cancelled it.
  power.SetDispatchHook([&](PDEVICE_OBJECT device, const IO_STACK_LOCATION& stack) {
    if (device != pdo || stack.MajorFunction != IRP_MJ_POWER ||
        stack.MinorFunction != IRP_MN_WAIT_WAKE || !holding.load() || held.load() != nullptr) {
      return;
    }
    PIRP irp = static_cast<PIRP>(
        __atomic_load_n(reinterpret_cast<PVOID*>(&bus->WaitWakeIrp), __ATOMIC_SEQ_CST));
    held = irp;
    KeSetEvent(&reached, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&cancelled, Executive, KernelMode, FALSE, nullptr);
    LARGE_INTEGER step;
    step.QuadPart = -10'000;  // 1 ms
    while (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) == FALSE) {
      KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
  });
  power.SetCancelHook([&](PIRP irp) {
    if (irp != nullptr && irp == held.load()) KeSetEvent(&cancelled, IO_NO_INCREMENT, FALSE);
  });
  // After the cancelled request came back through the bus device (its callback has let the
  // removal go on), the dispatch waits: the removal either ends meanwhile or waits for it.
  std::atomic<int> handedOn{0};
  std::atomic<bool> removedDuringDispatch{false};
  std::function<void(rvq8pcsc_root::RootSeamPoint, rvq8pcsc_root::RootFdoContext*)> body =
      [&](rvq8pcsc_root::RootSeamPoint point, rvq8pcsc_root::RootFdoContext* context) {
        if (point != rvq8pcsc_root::SeamPowerHandedOn || context != bus) return;
        if (KeReadStateEvent(&cancelled) == 0 || handedOn++ != 0) return;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -20'000'000;  // 2 s
        removedDuringDispatch = KeWaitForSingleObject(&removed, Executive, KernelMode, FALSE,
                                                      &timeout) == STATUS_SUCCESS;
      };
  SeamBody = &body;
  rvq8pcsc_root::Bus_SetTestSeam(Seam);

  holding = true;
  ASSERT_EQ(system().Rebalance(coupler), STATUS_SUCCESS);
  NTSTATUS disabled = STATUS_PENDING;
  std::function<void()> remover = [&] {
    KeWaitForSingleObject(&reached, Executive, KernelMode, FALSE, nullptr);
    disabled = system().Disable(coupler);
    KeSetEvent(&removed, IO_NO_INCREMENT, FALSE);
  };
  rvq8test::Join(rvq8test::Spawn(&remover));
  rvq8pcsc_root::Bus_SetTestSeam(nullptr);
  SeamBody = nullptr;
  ASSERT_FALSE(system().machine().crashed()) << system().machine().crashReport();
  EXPECT_NE(held.load(), nullptr);
  EXPECT_EQ(disabled, STATUS_SUCCESS);
  EXPECT_EQ(handedOn.load(), 1) << "the cancelled request never came back through the dispatch";
  EXPECT_FALSE(removedDuringDispatch) << "the bus device went while its power dispatch held it";
  EXPECT_EQ(power.WaitWakeOutstanding(pdo), 0u);
}

}  // namespace
