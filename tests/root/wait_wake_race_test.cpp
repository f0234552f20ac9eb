// The root's wait-wake request meets its cancel: a coupler signals remote wake-up at the very
// moment a stop cancels the request. The power manager's cancel hook runs inside IoCancelIrp,
// before it looks at the request, and lets the completion run on another thread first, so the
// interleaving is the same at every run.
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
  ~WaitWakeRace() override {
    system().machine().power().SetCancelHook({});
    if (!system().machine().crashed()) system().ShutDown();
  }
  host::System& system() { return *system_; }

  std::optional<host::System> system_;
};

TEST_F(WaitWakeRace, ARemoteWakeCompletingTheRequestWhileItsCancelRunsLeavesItAliveForTheCancel) {
  host::CouplerSpec spec;
  spec.config.slots = 1;
  spec.config.remoteWakeup = true;
  std::size_t coupler = system().Plug(spec);
  ASSERT_TRUE(system().WaitUntilQuiet());
  // A second coupler keeps the root driver loaded while the first is disabled.
  spec.config.productId = 0x0108;
  system().Plug(spec);
  ASSERT_TRUE(system().WaitUntilQuiet());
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

}  // namespace
