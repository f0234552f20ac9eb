// The host's system: what its verbs promise about the machine's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/system.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/scheduler.h"
#include "tests/support/machine_fixture.h"

namespace {

void DelayMs(LONGLONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -ms * 10'000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// A thread that wakes at the same virtual instant as WaitUntilQuiet's look and hands work to
// the PnP manager only once the looking thread waits again. Looked at while that thread still
// ran, the machine would seem quiet and the handed work would come after the verb returned;
// WaitUntilQuiet looks only while every other thread waits, so it sees the work and waits for
// it.
TEST(HostSystem, WaitUntilQuietLooksOnlyWhileEveryOtherThreadWaits) {
  host::SystemOptions options;
  options.machine = rvq8test::TestMachineOptions();
  host::System system(std::move(options));
  system.Boot();
  platform::Scheduler& scheduler = system.machine().scheduler();
  std::atomic<bool> stop{false};
  std::atomic<bool> handed{false};
  std::atomic<bool> ran{false};
  const std::size_t delaying = scheduler.WaitingIn("KeDelayExecutionThread");
  host::ApplicationThread other = system.StartApplication([&] {
    DelayMs(1);
    while (!stop.load() && scheduler.WaitingIn("KeDelayExecutionThread") == delaying) {
      rvq8test::YieldToOthers();
    }
    if (stop.load()) return;
    system.pnp().RunLater([&] {
      ran = true;
      return STATUS_SUCCESS;
    });
    handed = true;
  });
  EXPECT_TRUE(system.WaitUntilQuiet());
  EXPECT_TRUE(handed.load()) << "the verb returned while another thread was about to hand work";
  EXPECT_TRUE(ran.load()) << "the handed work had not run when the verb returned";
  stop = true;
  other.Join();
  system.ShutDown();
}

}  // namespace
