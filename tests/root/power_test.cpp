// The root driver's power, through the host's verbs on a booted machine with simulated
// couplers: system sleep and wake with the device requests the bus device asks for, the
// slot-change listener re-armed at full power, wait-wake armed on a coupler with remote
// wake-up, re-armed after each wake and waking a sleeping system when a card comes, a failed
// lower set-power, and the children's power answers; and what the root does with WMI requests.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "host/system.h"
#include "platform/kernel/ex.h"
#include "platform/kernel/faults.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/power.h"
#include "platform/wmilib/wmilib.h"
#include "root/busenum.h"
#include "sim/card.h"
#include "tests/support/machine_fixture.h"

namespace {

using rvq8pcsc_root::Bus_Context;
using rvq8pcsc_root::RootFdoContext;

class RootPower : public ::testing::Test {
 protected:
  RootPower() {
    host::SystemOptions options;
    options.machine = rvq8test::TestMachineOptions();
    options.rootVerbose = 0xFFFFFFFF;
    system_.emplace(std::move(options));
    system().Boot();
  }
  ~RootPower() override {
    if (!system().machine().crashed()) system().ShutDown();
  }

  host::System& system() { return *system_; }
  platform::PowerManager& power() { return system().machine().power(); }

  std::size_t PlugCoupler(bool remoteWakeup, int slots = 2) {
    host::CouplerSpec spec;
    spec.config.slots = slots;
    spec.config.remoteWakeup = remoteWakeup;
    std::size_t coupler = system().Plug(spec);
    EXPECT_TRUE(system().WaitUntilQuiet());
    return coupler;
  }
  RootFdoContext* Bus(std::size_t coupler) { return Bus_Context(system().BusDevice(coupler)); }
  PDEVICE_OBJECT Pdo(std::size_t coupler) { return system().coupler(coupler).pdo; }

  // The byte of the last published slot-change notification that carries `slot`'s bits.
  static UCHAR SlotBits(RootFdoContext* bus, int slot) {
    ULONG word = __atomic_load_n(&bus->SlotChangeWord, __ATOMIC_ACQUIRE);
    const auto* bytes = reinterpret_cast<const UCHAR*>(&word);
    return static_cast<UCHAR>((bytes[1 + slot / 4] >> (2 * (slot % 4))) & 3);
  }

  // The requests the power manager sent for `device`, as "<minor> <S|D><n> <ok|failed>".
  std::vector<std::string> SentFor(PDEVICE_OBJECT device) {
    std::vector<std::string> out;
    for (const platform::PowerRequestInfo& info : power().Sent()) {
      if (info.device != device) continue;
      std::string text = info.minor == IRP_MN_SET_POWER     ? "set"
                         : info.minor == IRP_MN_QUERY_POWER ? "query"
                                                            : "wait-wake";
      if (info.minor != IRP_MN_WAIT_WAKE) {
        const bool system = info.type == SystemPowerState;
        text += system ? " S" : " D";
        text += std::to_string((system ? static_cast<int>(info.state.SystemState) : static_cast<int>(info.state.DeviceState)) - 1);
      }
      text += info.status == STATUS_PENDING ? " pending" : NT_SUCCESS(info.status) ? " ok" : " failed";
      out.push_back(text);
    }
    return out;
  }

  std::optional<host::System> system_;
};

TEST_F(RootPower, SleepGoesToD3AndWakeBackToD0WithTheListenerReArmed) {
  std::size_t coupler = PlugCoupler(false);
  RootFdoContext* bus = Bus(coupler);
  EXPECT_EQ(power().WaitWakeOutstanding(Pdo(coupler)), 0u) << "no remote wake-up: no wait-wake";
  ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
  EXPECT_EQ(system().PowerState(), PowerSystemSleeping3);
  EXPECT_EQ(bus->CurrentDevicePower, PowerDeviceD3);
  EXPECT_EQ(bus->Header.SystemPowerState, PowerSystemSleeping3);
  // Going to sleep, each system request is preceded by its device request: the system
  // request completes only after it, and both succeed.
  EXPECT_EQ(SentFor(Pdo(coupler)), (std::vector<std::string>{"query S3 ok", "query D3 ok",
                                                             "set S3 ok", "set D3 ok"}));

  // A card inserted while the coupler is suspended without remote wake-up wakes nothing and
  // shows only once the listener runs again at D0.
  system().Insert(coupler, 1, sim::IsoCard::T0());
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(system().PowerState(), PowerSystemSleeping3);
  EXPECT_EQ(SlotBits(bus, 1), 0) << "a suspended device moves no data";

  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(bus->CurrentDevicePower, PowerDeviceD0);
  EXPECT_EQ(bus->Header.SystemPowerState, PowerSystemWorking);
  EXPECT_EQ(bus->ListenerArmed, 1);
  EXPECT_EQ(SlotBits(bus, 1), 3) << "the notification held during the sleep arrives";
  std::vector<std::string> sent = SentFor(Pdo(coupler));
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 4, sent.end()),
            (std::vector<std::string>{"set S0 ok", "set D0 ok"}));
  EXPECT_EQ(power().WakesBySignal(), 0u);
}

TEST_F(RootPower, WaitWakeIsArmedAtStartAndReArmedAfterEachWakeByACard) {
  std::size_t coupler = PlugCoupler(true);
  RootFdoContext* bus = Bus(coupler);
  ASSERT_EQ(bus->WaitWakeEnabled, 1u);
  EXPECT_EQ(power().WaitWakeOutstanding(Pdo(coupler)), 1u);
  EXPECT_EQ(bus->WaitWakePending, 1);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
    ASSERT_EQ(bus->CurrentDevicePower, PowerDeviceD3);
    if (round == 1) {
      system().Insert(coupler, 0, sim::IsoCard::T1());
    } else {
      system().Remove(coupler, 0);
    }
    ASSERT_TRUE(system().WaitUntilQuiet());
    EXPECT_EQ(system().PowerState(), PowerSystemWorking) << "the card woke the machine";
    EXPECT_EQ(power().WakesBySignal(), static_cast<std::uint64_t>(round));
    EXPECT_EQ(bus->CurrentDevicePower, PowerDeviceD0);
    EXPECT_EQ(bus->ListenerArmed, 1);
    EXPECT_EQ(SlotBits(bus, 0), round == 1 ? 3 : 2);
    EXPECT_EQ(power().WaitWakeOutstanding(Pdo(coupler)), 1u) << "armed again";
    EXPECT_EQ(bus->WaitWakePending, 1);
  }
  // A second issue while one is pending is refused and sends nothing.
  std::size_t sent = power().Sent().size();
  EXPECT_EQ(rvq8pcsc_root::Bus_IssueWaitWake(bus), STATUS_DEVICE_BUSY);
  EXPECT_EQ(power().Sent().size(), sent);
  // The removal cancels it (the verifier would stop the machine otherwise).
  EXPECT_EQ(system().Disable(coupler), STATUS_SUCCESS);
  EXPECT_EQ(power().WaitWakeOutstanding(Pdo(coupler)), 0u);
}

TEST_F(RootPower, RebalanceCancelsTheWaitWakeAndTheRestartArmsANewOne) {
  std::size_t coupler = PlugCoupler(true);
  ASSERT_EQ(power().WaitWakeOutstanding(Pdo(coupler)), 1u);
  ASSERT_EQ(system().Rebalance(coupler), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(power().WaitWakeOutstanding(Pdo(coupler)), 1u);
  std::vector<std::string> sent = SentFor(Pdo(coupler));
  EXPECT_EQ(sent, (std::vector<std::string>{"wait-wake failed", "wait-wake pending"}));
}

TEST_F(RootPower, FailedLowerSetPowerLeavesTheDeviceStateAndFailsTheSystemRequest) {
  std::size_t coupler = PlugCoupler(false);
  RootFdoContext* bus = Bus(coupler);
  system().machine().faults().FailNth(platform::FaultSite::UsbTransfer, 1,
                                      platform::usb::kFaultPortPower);
  // The bus device records D3 before it passes the request down; the hub fails it, so the
  // system request finishes with that status and is not passed down.
  EXPECT_EQ(system().Sleep(), STATUS_SUCCESS) << "a failed set-power does not stop the sleep";
  EXPECT_EQ(SentFor(Pdo(coupler)), (std::vector<std::string>{"query S3 ok", "query D3 ok",
                                                             "set S3 failed", "set D3 failed"}));
  EXPECT_EQ(bus->Header.SystemPowerState, PowerSystemWorking) << "the system request never went down";
  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  // The bus device still counts as working, so the wake asks for D0 first; D0 is more power
  // than the D3 recorded, so it is recorded after the lower drivers took it.
  EXPECT_EQ(bus->CurrentDevicePower, PowerDeviceD0);
  EXPECT_EQ(bus->ListenerArmed, 1);
}

// A wake whose step finds no memory fails the system request at the bus device, which stays
// in D3 (its port suspended) while the system works.
class RootPowerWakeWithoutMemory : public RootPower {
 protected:
  // Plugs a coupler, sleeps and wakes with the step of the wake's system request at the bus
  // device failing for want of memory.
  std::size_t PlugAndFailTheWake() {
    std::size_t coupler = PlugCoupler(false);
    PDEVICE_OBJECT busDevice = system().BusDevice(coupler);
    EXPECT_EQ(system().Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(Bus(coupler)->CurrentDevicePower, PowerDeviceD3);
    // That step is the next untagged block once the request reaches the bus device.
    power().SetDispatchHook(
        [this, busDevice](PDEVICE_OBJECT device, const IO_STACK_LOCATION& stack) {
          if (device == busDevice && stack.MinorFunction == IRP_MN_SET_POWER &&
              stack.Parameters.Power.Type == SystemPowerState &&
              stack.Parameters.Power.State.SystemState == PowerSystemWorking) {
            system().machine().faults().FailNth(platform::FaultSite::Pool, 1, POOL_TAG_NONE);
          }
        });
    EXPECT_EQ(system().Wake(), STATUS_SUCCESS);
    power().SetDispatchHook({});
    EXPECT_TRUE(system().WaitUntilQuiet());
    EXPECT_EQ(system().machine().faults().Injected().size(), 1u);
    std::vector<std::string> sent = SentFor(Pdo(coupler));
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 4, sent.end()),
              (std::vector<std::string>{"set S0 failed"}));
    EXPECT_EQ(Bus(coupler)->CurrentDevicePower, PowerDeviceD3) << "no D0 was asked for";
    return coupler;
  }
};

// Its removal must not wait for the deconfiguration, a transfer that a suspended port never
// moves.
TEST_F(RootPowerWakeWithoutMemory, TheRemovalOfTheSuspendedCouplerStillEnds) {
  std::size_t coupler = PlugAndFailTheWake();
  EXPECT_EQ(system().Disable(coupler), STATUS_SUCCESS);
  ASSERT_FALSE(system().machine().crashed());
  EXPECT_EQ(system().pnp().Node(Pdo(coupler)).state, platform::DeviceNodeInfo::State::Removed);
}

// A rebalance stops it and starts it again: the start finds the port at full power (a started
// device is), reads its configuration and arms the listener.
TEST_F(RootPowerWakeWithoutMemory, ARebalanceStartsTheCouplerAgainAtFullPower) {
  std::size_t coupler = PlugAndFailTheWake();
  EXPECT_EQ(system().Rebalance(coupler), STATUS_SUCCESS);
  ASSERT_FALSE(system().machine().crashed());
  ASSERT_TRUE(system().WaitUntilQuiet());
  RootFdoContext* bus = Bus(coupler);
  EXPECT_EQ(bus->Header.PnpState, rvq8pcsc_root::Started);
  EXPECT_EQ(bus->ListenerArmed, 1);
  system().Insert(coupler, 1, sim::IsoCard::T0());
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(SlotBits(bus, 1), 3) << "the listener hears the coupler again";
  EXPECT_EQ(system().Disable(coupler), STATUS_SUCCESS);
}

TEST_F(RootPower, SlotChildAnswersSetAndQueryWithSuccessAndKeepsOtherStatuses) {
  std::size_t coupler = PlugCoupler(false, 1);
  std::vector<PDEVICE_OBJECT> children = system().Children(coupler);
  ASSERT_EQ(children.size(), 1u);
  PDEVICE_OBJECT child = children[0];
  struct Case {
    UCHAR minor;
    DEVICE_POWER_STATE state;
    NTSTATUS expected;
  };
  for (const Case& c : {Case{IRP_MN_QUERY_POWER, PowerDeviceD3, STATUS_SUCCESS},
                        Case{IRP_MN_SET_POWER, PowerDeviceD2, STATUS_SUCCESS},
                        Case{IRP_MN_WAIT_WAKE, PowerDeviceUnspecified, STATUS_NOT_SUPPORTED}}) {
    SCOPED_TRACE(static_cast<int>(c.minor));
    std::optional<NTSTATUS> answer;
    POWER_STATE state;
    state.DeviceState = c.state;
    auto done = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
      *static_cast<std::optional<NTSTATUS>*>(context) = status->Status;
    };
    ASSERT_EQ(PoRequestPowerIrp(child, c.minor, state, done, &answer, nullptr), STATUS_PENDING);
    ASSERT_TRUE(system().WaitUntilQuiet());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.expected);
  }
  EXPECT_EQ(power().DeviceState(child), PowerDeviceD2) << "the set told the power manager";
  auto* slot = static_cast<rvq8pcsc_root::SlotPdoContext*>(child->DeviceExtension);
  EXPECT_EQ(slot->Header.DevicePowerState, PowerDeviceD2);
}

// A WMI query of the data block `guid` sent straight to `device`, as the WMI service would if
// the device had registered; the status it came back with.
NTSTATUS SendWmiQuery(platform::Machine& machine, PDEVICE_OBJECT device, const GUID& guid) {
  std::vector<ULONGLONG> storage(16, 0);
  auto* wnode = reinterpret_cast<WNODE_SINGLE_INSTANCE*>(storage.data());
  wnode->DataBlockOffset = sizeof(WNODE_SINGLE_INSTANCE);
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
  next->MinorFunction = IRP_MN_QUERY_SINGLE_INSTANCE;
  next->Parameters.WMI.ProviderId = reinterpret_cast<ULONG_PTR>(device);
  next->Parameters.WMI.DataPath = const_cast<GUID*>(&guid);
  next->Parameters.WMI.BufferSize = static_cast<ULONG>(storage.size() * sizeof(ULONGLONG));
  next->Parameters.WMI.Buffer = wnode;
  NTSTATUS status = machine.io().CallDriverAndWait(top, irp);
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  return status;
}

// {0006A660-8F12-11d2-B854-00C04FAD5171}: the class the driver file's MOF resource declares.
const GUID kBusInformation = {0x0006A660, 0x8F12, 0x11D2,
                              {0xB8, 0x54, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};

TEST_F(RootPower, WmiRequestsPassTheBusDeviceDownAndStopAtAChildUnchanged) {
  std::size_t coupler = PlugCoupler(false, 1);
  PDEVICE_OBJECT bus = system().BusDevice(coupler);
  PDEVICE_OBJECT child = system().Children(coupler).at(0);
  EXPECT_FALSE(system().pnp().WmiRegistered(bus)) << "the bus device is no data provider";
  std::vector<UCHAR> data;
  EXPECT_EQ(system().WmiQuery(bus, kBusInformation, 64, &data), STATUS_WMI_GUID_NOT_FOUND);
  // Sent all the same, the request reaches the hub below, which keeps the sender's status;
  // a child completes it at once with the status it carries.
  EXPECT_EQ(SendWmiQuery(system().machine(), bus, kBusInformation), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(SendWmiQuery(system().machine(), child, kBusInformation), STATUS_NOT_SUPPORTED);
}

}  // namespace
