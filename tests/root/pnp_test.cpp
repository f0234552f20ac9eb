// The root driver's Plug and Play, reached only through the host's verbs on a booted machine
// with simulated couplers: the slot children two seconds after the start, their identifiers,
// texts and records, a second coupler, rebalance, disable and enable, unplug, eject, the query
// interface, and child jobs that find their bus gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/system.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/scheduler.h"
#include "root/busenum.h"
#include "sim/ccid.h"
#include "tests/root/root_fixture.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::DeviceNodeInfo;
using State = DeviceNodeInfo::State;

constexpr char kDevices[] =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root\\Devices\\";

class RootPnp : public ::testing::Test {
 protected:
  RootPnp() {
    host::SystemOptions options;
    options.machine = rvq8test::TestMachineOptions();
    options.rootVerbose = 0xFFFFFFFF;
    // The children stay without a reader stack: these tests watch the root alone.
    options.slotEntry = nullptr;
    system_.emplace(std::move(options));
    system().Boot();
  }
  ~RootPnp() override {
    if (!system().machine().crashed()) system().ShutDown();
  }

  host::System& system() { return *system_; }
  platform::PnpManager& pnp() { return system().pnp(); }
  double NowMs() { return system().machine().scheduler().Now() / 10000.0; }

  std::size_t PlugCoupler(int slots, std::uint16_t productId = 0x0108) {
    host::CouplerSpec spec;
    spec.config.slots = slots;
    spec.config.productId = productId;
    return system().Plug(spec);
  }

  std::optional<ULONG> Record(int number, const char* value) {
    char key[16];
    std::snprintf(key, sizeof key, "Device%03d", number);
    return system().machine().registry().GetDword(std::string(kDevices) + key, value);
  }
  std::optional<std::string> RecordText(int number, const char* value) {
    char key[16];
    std::snprintf(key, sizeof key, "Device%03d", number);
    return system().machine().registry().GetString(std::string(kDevices) + key, value);
  }
  bool RecordExists(int number) {
    char key[16];
    std::snprintf(key, sizeof key, "Device%03d", number);
    return system().machine().registry().Inspect(std::string(kDevices) + key).has_value();
  }

  // One Plug and Play request to the top of `device`'s stack, from the test thread.
  NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor,
                   const std::function<void(PIO_STACK_LOCATION)>& prepare) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    prepare(next);
    NTSTATUS status = system().machine().io().CallDriverAndWait(top, irp);
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
  }

  std::optional<host::System> system_;
};

TEST_F(RootPnp, ThreeSlotCouplerGetsThreeChildrenTwoSecondsAfterItsStart) {
  double plugged = NowMs();
  std::size_t coupler = PlugCoupler(3);
  PDEVICE_OBJECT bus = system().BusDevice(coupler);
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(pnp().Node(system().coupler(coupler).pdo).state, State::Started);
  EXPECT_EQ(rvq8pcsc_root::Bus_GetPnpState(rvq8pcsc_root::Bus_Context(bus)),
            rvq8pcsc_root::Started);
  EXPECT_TRUE(system().Children(coupler).empty()) << "no child before two seconds";

  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_GE(NowMs() - plugged, 2000.0);
  EXPECT_LT(NowMs() - plugged, 2100.0) << "the jobs waited in parallel";
  std::vector<PDEVICE_OBJECT> children = system().Children(coupler);
  ASSERT_EQ(children.size(), 3u);
  for (ULONG slot = 0; slot < 3; ++slot) {
    DeviceNodeInfo child = pnp().Node(children[slot]);
    SCOPED_TRACE(slot);
    EXPECT_EQ(child.state, State::Enumerated) << "no reader driver is installed here";
    EXPECT_EQ(child.deviceId, u"{d3764b7d-3213-4c3b-b133-9518046ff1cc}\\RVQ8Family");
    EXPECT_EQ(child.hardwareIds, std::vector<std::u16string>{child.deviceId});
    EXPECT_EQ(child.compatibleIds, std::vector<std::u16string>{child.deviceId});
    std::u16string instance = u"0";
    instance += static_cast<char16_t>(u'0' + slot);
    EXPECT_EQ(child.instanceId, instance);
    std::u16string description = u"Brindlemax RVQ8 Family 0000000";
    description += static_cast<char16_t>(u'0' + slot);
    EXPECT_EQ(child.description, description);
    ASSERT_TRUE(child.capabilitiesRead);
    EXPECT_EQ(child.capabilities.Address, slot);
    EXPECT_EQ(child.capabilities.UINumber, slot);
    EXPECT_EQ(child.capabilities.DeviceWake, PowerDeviceD1);
    EXPECT_EQ(child.capabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(child.capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
    EXPECT_EQ(child.capabilities.Flags & (DEVICE_CAP_REMOVABLE | DEVICE_CAP_EJECT_SUPPORTED |
                                          DEVICE_CAP_SURPRISE_REMOVAL_OK |
                                          DEVICE_CAP_NO_DISPLAY_IN_UI),
              DEVICE_CAP_EJECT_SUPPORTED | DEVICE_CAP_SURPRISE_REMOVAL_OK |
                  DEVICE_CAP_NO_DISPLAY_IN_UI);
    // Its record.
    EXPECT_EQ(Record(slot, "RootInstance"), 0u);
    EXPECT_EQ(Record(slot, "SlotInstance"), slot);
    EXPECT_EQ(Record(slot, "DeviceBusIndex"), 0u);
    EXPECT_EQ(RecordText(slot, "DeviceBusName"), "\\Device\\RVQ8-00");
    EXPECT_EQ(Record(slot, "SlotIndex"), slot);
    EXPECT_EQ(Record(slot, "SlotCount"), 3u);
    EXPECT_EQ(Record(slot, "UsbVendorId"), 0x2A57u);
    EXPECT_EQ(Record(slot, "UsbProductId"), 0x0108u);
    EXPECT_EQ(RecordText(slot, "DriverVersionRoot"), "WZE/090512-0938");
  }
  EXPECT_FALSE(RecordExists(3));
  auto info = system().machine().registry().Inspect(std::string(kDevices) + "Device000");
  ASSERT_TRUE(info.has_value());
}

TEST_F(RootPnp, SecondCouplerContinuesTheNumbering) {
  PlugCoupler(3);
  ASSERT_TRUE(system().WaitUntilQuiet());
  std::size_t second = PlugCoupler(2, 0x0108);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(system().Children(second).size(), 2u);
  EXPECT_EQ(Record(3, "RootInstance"), 1u);
  EXPECT_EQ(Record(3, "SlotIndex"), 0u);
  EXPECT_EQ(Record(3, "SlotInstance"), 3u);
  EXPECT_EQ(RecordText(3, "DeviceBusName"), "\\Device\\RVQ8-01");
  EXPECT_EQ(Record(4, "SlotIndex"), 1u);
  EXPECT_FALSE(RecordExists(5));
}

TEST_F(RootPnp, RebalanceKeepsTheChildrenAndWritesNoRecordForThem) {
  std::size_t coupler = PlugCoupler(2);
  ASSERT_TRUE(system().WaitUntilQuiet());
  std::vector<PDEVICE_OBJECT> before = system().Children(coupler);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(system().Rebalance(coupler), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(system().Children(coupler), before) << "the restart created no other child";
  EXPECT_EQ(rvq8pcsc_root::Bus_GetPnpState(rvq8pcsc_root::Bus_Context(system().BusDevice(coupler))),
            rvq8pcsc_root::Started);
  // No reader device will be added after the restart: no record may be taken for one, or the
  // next reader added would read a record of another slot.
  EXPECT_FALSE(RecordExists(2));
  std::size_t second = PlugCoupler(1);
  ASSERT_TRUE(system().WaitUntilQuiet());
  ASSERT_EQ(system().Children(second).size(), 1u);
  EXPECT_EQ(Record(2, "RootInstance"), 1u) << "the next record serves the next child added";
}

TEST_F(RootPnp, DisableRemovesEverythingAndEnableBringsAFreshBusDevice) {
  std::size_t coupler = PlugCoupler(3);
  ASSERT_TRUE(system().WaitUntilQuiet());
  ASSERT_EQ(system().Disable(coupler), STATUS_SUCCESS);
  EXPECT_EQ(system().BusDevice(coupler), nullptr);
  EXPECT_TRUE(system().Children(coupler).empty());
  EXPECT_EQ(pnp().Driver(host::kRootService), nullptr)
      << "unloaded with its last device, after its leak checks";
  ASSERT_EQ(system().Enable(coupler), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  PDEVICE_OBJECT bus = system().BusDevice(coupler);
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(rvq8pcsc_root::Bus_Context(bus)->DeviceBusIndex, 0u) << "a fresh load starts at 0";
  EXPECT_EQ(system().Children(coupler).size(), 3u);
}

TEST_F(RootPnp, UnplugRemovesTheChildrenAndTheBusDevice) {
  std::size_t coupler = PlugCoupler(3);
  ASSERT_TRUE(system().WaitUntilQuiet());
  PDEVICE_OBJECT pdo = system().coupler(coupler).pdo;
  std::vector<PDEVICE_OBJECT> children = system().Children(coupler);
  system().Unplug(coupler);
  EXPECT_EQ(pnp().Node(pdo).state, State::Deleted);
  for (PDEVICE_OBJECT child : children) EXPECT_EQ(pnp().Node(child).state, State::Deleted);
  EXPECT_TRUE(pnp().Nodes().empty());
  EXPECT_EQ(pnp().Driver(host::kRootService), nullptr);
}

TEST_F(RootPnp, EjectedChildIsLeftOutOfTheRelationsAndDeleted) {
  std::size_t coupler = PlugCoupler(3);
  ASSERT_TRUE(system().WaitUntilQuiet());
  std::vector<PDEVICE_OBJECT> children = system().Children(coupler);
  ASSERT_EQ(system().Eject(children[1]), STATUS_SUCCESS);
  EXPECT_EQ(pnp().Node(children[1]).state, State::Deleted);
  EXPECT_EQ(system().Children(coupler), (std::vector<PDEVICE_OBJECT>{children[0], children[2]}));
  EXPECT_EQ(rvq8pcsc_root::Bus_Context(system().BusDevice(coupler))->ChildCount, 2u);
}

TEST_F(RootPnp, ChildJobsOfABusRemovedWithinTheTwoSecondsCreateNothing) {
  std::size_t coupler = PlugCoupler(3);
  ASSERT_EQ(system().Disable(coupler), STATUS_SUCCESS);
  EXPECT_LT(NowMs(), 2000.0) << "the removal ended the waiting jobs";
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_TRUE(pnp().Node(system().coupler(coupler).pdo).children.empty());
  EXPECT_FALSE(RecordExists(0));
  EXPECT_EQ(system().machine().io().PendingWork(), 0u);
}

TEST_F(RootPnp, QueryInterfaceChecksTheSizeOfThisBuildsStructureAndHoldsOffRemoval) {
  std::size_t coupler = PlugCoupler(1);
  ASSERT_TRUE(system().WaitUntilQuiet());
  PDEVICE_OBJECT child = system().Children(coupler).at(0);
  rvq8pcsc_root::ChildInterface out{};
  auto ask = [&](USHORT size) {
    return SendPnp(child, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION s) {
      s->Parameters.QueryInterface.InterfaceType = &rvq8pcsc_root::ChildInterfaceType;
      s->Parameters.QueryInterface.Size = size;
      s->Parameters.QueryInterface.Version = 1;
      s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&out);
    });
  };
  // 28 bytes is the structure of a 32-bit build; here it is larger and a smaller record would
  // be written past its end.
  EXPECT_EQ(ask(28), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ask(sizeof out - 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out.First, nullptr) << "nothing written";
  ASSERT_EQ(ask(sizeof out), STATUS_SUCCESS);
  UCHAR value = 0;
  EXPECT_TRUE(out.First(out.Header.Context, &value));
  EXPECT_EQ(value, 10);
  EXPECT_EQ(system().Disable(coupler), STATUS_UNSUCCESSFUL) << "a reference is held";
  EXPECT_EQ(pnp().Node(system().coupler(coupler).pdo).state, State::Started);
  out.Header.InterfaceDereference(out.Header.Context);
  EXPECT_EQ(system().Disable(coupler), STATUS_SUCCESS);
}

// A rebalance's query-stop waits for the bus request in service; a request that arrives
// meanwhile is held and served after the restart. The order is made by virtual time: the
// exchange takes 5 s on the bus, the second request comes 1 s after it.
TEST_F(RootPnp, QueryStopWaitsForTheRequestInServiceAndHeldRequestsAreServedAfterTheRestart) {
  host::CouplerSpec spec;
  spec.config.slots = 2;
  spec.config.latency = 50'000'000;  // 5 s between a command and its answer
  std::size_t coupler = system().Plug(spec);
  ASSERT_TRUE(system().WaitUntilQuiet());
  PDEVICE_OBJECT bus = system().BusDevice(coupler);
  ASSERT_NE(bus, nullptr);
  double start = NowMs();

  double exchangeDone = 0, pollDone = 0, pollSent = 0;
  NTSTATUS exchangeStatus = STATUS_PENDING, pollStatus = STATUS_PENDING;
  roottest::Thread exchange([&] {
    std::vector<UCHAR> message = roottest::CcidMessage(sim::ccid::kGetSlotStatus, {}, 1);
    roottest::BusRequest request(bus, rvq8pcsc_root::IOCTL_BUS_CCID_EXCHANGE,
                                 roottest::SlotBuffer(message), rvq8pcsc_root::BusWorkBufferSize);
    exchangeStatus = request.Call();
    exchangeDone = NowMs();
  });
  roottest::Thread poll([&] {
    LARGE_INTEGER second;
    second.QuadPart = -10'000'000;
    KeDelayExecutionThread(KernelMode, FALSE, &second);
    pollSent = NowMs();
    roottest::BusRequest request(bus, rvq8pcsc_root::IOCTL_BUS_GET_SLOT_CHANGE,
                                 std::vector<UCHAR>(4, 0), 4, true);
    pollStatus = request.Call();
    pollDone = NowMs();
  });
  LARGE_INTEGER moment;
  moment.QuadPart = -100'000;  // 10 ms: the exchange is in service
  KeDelayExecutionThread(KernelMode, FALSE, &moment);
  ASSERT_EQ(system().Rebalance(coupler), STATUS_SUCCESS);
  double rebalanced = NowMs();
  exchange.Join();
  poll.Join();

  EXPECT_EQ(exchangeStatus, STATUS_SUCCESS);
  EXPECT_GE(exchangeDone - start, 5000.0);
  EXPECT_GE(rebalanced, exchangeDone) << "the query-stop waited for the request in service";
  EXPECT_EQ(pollStatus, STATUS_SUCCESS);
  EXPECT_LT(pollSent, exchangeDone);
  EXPECT_GE(pollDone, exchangeDone) << "held from the query-stop to the restart";
  EXPECT_EQ(rvq8pcsc_root::Bus_GetPnpState(rvq8pcsc_root::Bus_Context(bus)),
            rvq8pcsc_root::Started);
}

// An unplug while an exchange is in service: the exchange ends with the device gone, and a
// request that arrives 1 s later, while the surprise removal and the removal run, is failed
// by the gate (or refused by the removed device), never served or left hanging.
TEST_F(RootPnp, UnplugFailsTheRequestsThatArriveDuringTheRemoval) {
  host::CouplerSpec spec;
  spec.config.slots = 1;
  spec.config.latency = 50'000'000;
  std::size_t coupler = system().Plug(spec);
  ASSERT_TRUE(system().WaitUntilQuiet());
  PDEVICE_OBJECT bus = system().BusDevice(coupler);
  ObReferenceObject(bus);  // the test looks at the device after its removal
  NTSTATUS exchangeStatus = STATUS_PENDING, lateStatus = STATUS_PENDING;
  roottest::Thread exchange([&] {
    std::vector<UCHAR> message = roottest::CcidMessage(sim::ccid::kGetSlotStatus, {}, 1);
    roottest::BusRequest request(bus, rvq8pcsc_root::IOCTL_BUS_CCID_EXCHANGE,
                                 roottest::SlotBuffer(message), rvq8pcsc_root::BusWorkBufferSize);
    exchangeStatus = request.Call();
  });
  roottest::Thread late([&] {
    LARGE_INTEGER second;
    second.QuadPart = -10'000'000;
    KeDelayExecutionThread(KernelMode, FALSE, &second);
    roottest::BusRequest request(bus, rvq8pcsc_root::IOCTL_BUS_GET_SLOT_CHANGE,
                                 std::vector<UCHAR>(4, 0), 4, true);
    lateStatus = request.Call();
  });
  LARGE_INTEGER moment;
  moment.QuadPart = -100'000;
  KeDelayExecutionThread(KernelMode, FALSE, &moment);
  system().Unplug(coupler);
  exchange.Join();
  late.Join();
  EXPECT_EQ(exchangeStatus, STATUS_DEVICE_NOT_CONNECTED) << "the device went mid-exchange";
  EXPECT_TRUE(lateStatus == STATUS_DELETE_PENDING || lateStatus == STATUS_NO_SUCH_DEVICE)
      << std::hex << lateStatus;
  EXPECT_NE(pnp().Driver(host::kRootService), nullptr)
      << "a device that is still referenced keeps its driver's image loaded";
  ObDereferenceObject(bus);
}

}  // namespace
