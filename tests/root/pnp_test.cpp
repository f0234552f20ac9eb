// The root driver's Plug and Play, reached only through the host's verbs on a booted machine
// with simulated couplers: the slot children two seconds after the start, their identifiers,
// texts and records, a second coupler, rebalance, disable and enable, unplug, eject, the query
// interface, and child jobs that find their bus gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/system.h"
#include "platform/kernel/faults.h"
#include "platform/kernel/io_interface.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/scheduler.h"
#include "root/busenum.h"
#include "sim/ccid.h"
#include "tests/root/root_fixture.h"
#include "tests/root/scripted_usb.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::DeviceNodeInfo;
using State = DeviceNodeInfo::State;

constexpr char kDevices[] =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root\\Devices\\";

class RootPnp : public ::testing::Test {
 protected:
  explicit RootPnp(PDRIVER_INITIALIZE slotEntry = nullptr) {
    host::SystemOptions options;
    options.machine = rvq8test::TestMachineOptions();
    options.rootVerbose = 0xFFFFFFFF;
    // The children stay without a reader stack unless a test gives them one: these tests
    // watch the root.
    options.slotEntry = slotEntry;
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

TEST_F(RootPnp, SeventeenCouplersPluggedTogetherAllGetTheirChildrenTwoSecondsAfterTheirStarts) {
  // 204 child jobs, far more than the system's base workers: each waits its two seconds in a
  // worker of its own.
  constexpr int kCouplers = 17;
  const double first = NowMs();
  std::vector<std::size_t> couplers;
  for (int i = 0; i < kCouplers; ++i) couplers.push_back(PlugCoupler(12));
  const double last = NowMs();
  ASSERT_LT(last - first, 2000.0);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_GE(NowMs() - last, 2000.0 - (last - first));
  EXPECT_LT(NowMs() - first, 2100.0) << "every job waited beside the others";
  for (std::size_t coupler : couplers) {
    SCOPED_TRACE(coupler);
    EXPECT_EQ(system().Children(coupler).size(), 12u);
  }
}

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
  // The keys vanish at the next boot; each record holds the nine values in this order, with
  // these types and sizes (a text with its terminator).
  std::string devicesKey(kDevices);
  devicesKey.pop_back();
  auto devices = system().machine().registry().Inspect(devicesKey);
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->isVolatile);
  EXPECT_EQ(devices->subkeys, (std::vector<std::string>{"Device000", "Device001", "Device002"}));
  struct Expected {
    const char* name;
    ULONG type;
    std::size_t bytes;
  };
  const Expected values[] = {
      {"RootInstance", REG_DWORD, 4},   {"SlotInstance", REG_DWORD, 4},
      {"DeviceBusIndex", REG_DWORD, 4}, {"DeviceBusName", REG_SZ, 32},
      {"SlotIndex", REG_DWORD, 4},      {"SlotCount", REG_DWORD, 4},
      {"UsbVendorId", REG_DWORD, 4},    {"UsbProductId", REG_DWORD, 4},
      {"DriverVersionRoot", REG_SZ, 32},
  };
  for (int number = 0; number < 3; ++number) {
    SCOPED_TRACE(number);
    char key[16];
    std::snprintf(key, sizeof key, "Device%03d", number);
    auto record = system().machine().registry().Inspect(std::string(kDevices) + key);
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->isVolatile);
    ASSERT_EQ(record->values.size(), std::size(values));
    for (std::size_t i = 0; i < std::size(values); ++i) {
      EXPECT_EQ(record->values[i].name, values[i].name) << "value " << i;
      EXPECT_EQ(record->values[i].type, values[i].type) << values[i].name;
      EXPECT_EQ(record->values[i].data.size(), values[i].bytes) << values[i].name;
    }
    // The 16-bit identifiers widened: the upper bytes are zero.
    EXPECT_EQ(record->values[6].data, (std::vector<UCHAR>{0x57, 0x2A, 0x00, 0x00}));
    EXPECT_EQ(record->values[7].data, (std::vector<UCHAR>{0x08, 0x01, 0x00, 0x00}));
  }
  // The start registered the bus device for the shutdown notification.
  std::vector<PDEVICE_OBJECT> shutdown = pnp().ShutdownDevices();
  EXPECT_EQ(std::count(shutdown.begin(), shutdown.end(), bus), 1);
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

// An index is never reused while the driver stays loaded: the first bus device is
// RVQ8-00, the second RVQ8-01, and after the first was removed (the second keeps the driver
// loaded) the third is RVQ8-02.
TEST_F(RootPnp, IndexIsNeverReusedWhileTheDriverStaysLoaded) {
  std::size_t first = PlugCoupler(1);
  std::size_t second = PlugCoupler(1);
  auto nameOf = [&](std::size_t coupler) {
    return std::u16string(rvq8pcsc_root::Bus_Context(system().BusDevice(coupler))->DeviceName);
  };
  EXPECT_EQ(nameOf(first), u"\\Device\\RVQ8-00");
  EXPECT_EQ(nameOf(second), u"\\Device\\RVQ8-01");
  EXPECT_EQ(std::string(rvq8pcsc_root::Bus_Context(system().BusDevice(second))->Signature),
            "Rvq8Root0001");
  ASSERT_EQ(system().Disable(first), STATUS_SUCCESS);
  std::size_t third = PlugCoupler(1);
  EXPECT_EQ(nameOf(third), u"\\Device\\RVQ8-02");
  EXPECT_EQ(std::string(rvq8pcsc_root::Bus_Context(system().BusDevice(third))->Signature),
            "Rvq8Root0002");
  ASSERT_EQ(system().Enable(first), STATUS_SUCCESS);
  EXPECT_EQ(nameOf(first), u"\\Device\\RVQ8-03") << "enabled again: a new index";
}

TEST_F(RootPnp, RebalanceKeepsTheChildrenAndWritesANewSetOfRecords) {
  std::size_t coupler = PlugCoupler(2);
  ASSERT_TRUE(system().WaitUntilQuiet());
  std::vector<PDEVICE_OBJECT> before = system().Children(coupler);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(system().Rebalance(coupler), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(system().Children(coupler), before) << "the restart created no other child";
  EXPECT_EQ(rvq8pcsc_root::Bus_GetPnpState(rvq8pcsc_root::Bus_Context(system().BusDevice(coupler))),
            rvq8pcsc_root::Started);
  // The restart writes one record per slot under the next numbers; the first set stays.
  for (ULONG slot = 0; slot < 2; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(Record(static_cast<int>(slot), "SlotIndex"), slot);
    EXPECT_EQ(Record(static_cast<int>(slot), "SlotInstance"), slot);
    EXPECT_EQ(Record(static_cast<int>(2 + slot), "SlotIndex"), slot);
    EXPECT_EQ(Record(static_cast<int>(2 + slot), "SlotInstance"), 2 + slot);
    EXPECT_EQ(Record(static_cast<int>(2 + slot), "RootInstance"), 0u);
  }
  std::size_t second = PlugCoupler(1);
  ASSERT_TRUE(system().WaitUntilQuiet());
  ASSERT_EQ(system().Children(second).size(), 1u);
  EXPECT_EQ(Record(4, "RootInstance"), 1u) << "the next coupler's start takes the next number";
  EXPECT_FALSE(RecordExists(5));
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

// A child whose bus relations answer found no memory was never handed to the PnP manager,
// which therefore never sends it a removal of its own: unplugging the coupler deletes it with
// the bus, and the driver unloads leaving nothing behind.
TEST_F(RootPnp, UnplugDeletesAChildThePnpManagerWasNeverToldOf) {
  std::size_t coupler = PlugCoupler(1);
  PDEVICE_OBJECT pdo = system().coupler(coupler).pdo;
  bool armed = false;
  pnp().SetRequestHook([&](PDEVICE_OBJECT device, UCHAR minor) {
    if (armed || device != pdo || minor != IRP_MN_QUERY_DEVICE_RELATIONS) return;
    PDEVICE_OBJECT bus = system().BusDevice(coupler);
    if (bus == nullptr || rvq8pcsc_root::Bus_Context(bus)->ChildCount == 0) return;
    armed = true;  // the answer that would report the child gets no list
    system().machine().faults().FailNth(platform::FaultSite::Pool, 1, rvq8pcsc_root::RootPoolTag);
  });
  ASSERT_TRUE(system().WaitUntilQuiet());
  pnp().SetRequestHook(nullptr);
  system().machine().faults().Clear();
  ASSERT_TRUE(armed);
  EXPECT_EQ(system().machine().faults().failures(platform::FaultSite::Pool), 1u);
  EXPECT_TRUE(pnp().Node(pdo).children.empty()) << "the PnP manager knows of no child";
  ASSERT_EQ(rvq8pcsc_root::Bus_Context(system().BusDevice(coupler))->ChildCount, 1u);

  system().Unplug(coupler);
  ASSERT_TRUE(system().WaitUntilQuiet());
  ASSERT_FALSE(system().machine().crashed()) << system().machine().crashReport();
  EXPECT_EQ(pnp().Node(pdo).state, State::Deleted);
  EXPECT_EQ(pnp().Driver(host::kRootService), nullptr) << "unloaded with nothing left";
}

TEST_F(RootPnp, ChildJobsOfABusRemovedWithinTheTwoSecondsCreateNothing) {
  std::size_t coupler = PlugCoupler(3);
  ASSERT_EQ(system().Disable(coupler), STATUS_SUCCESS);
  EXPECT_LT(NowMs(), 2000.0) << "the removal ended the waiting jobs";
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_TRUE(pnp().Node(system().coupler(coupler).pdo).children.empty());
  // The start wrote the records of the three slots before it queued the jobs.
  EXPECT_TRUE(RecordExists(2));
  EXPECT_FALSE(RecordExists(3));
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

// An unplug while an exchange is in service: the exchange ends with the device gone. The
// slot driver's requests at each moment of the removal, made on purpose through the PnP
// manager's request hook: a slot waiter parked before the unplug is failed by the surprise
// removal; requests that arrive after the surprise removal and before the removal (sent from
// the hook, once the exchange has ended) find the gate failing: a waiter is not parked but
// failed, the word is still answered and an exchange fails in the bulk-out; after the
// removal, the removed device refuses every request.
TEST_F(RootPnp, UnplugFailsTheRequestsThatArriveDuringTheRemoval) {
  host::CouplerSpec spec;
  spec.config.slots = 1;
  spec.config.latency = 50'000'000;
  std::size_t coupler = system().Plug(spec);
  ASSERT_TRUE(system().WaitUntilQuiet());
  PDEVICE_OBJECT bus = system().BusDevice(coupler);
  PDEVICE_OBJECT pdo = system().coupler(coupler).pdo;
  ObReferenceObject(bus);  // the test sends to the device after its removal

  struct Request {
    const char* name;
    ULONG code;
    bool internal;
    NTSTATUS beforeTheRemoval;  // sent after the surprise removal, before the removal
  };
  const Request requests[] = {
      {"slot waiter", rvq8pcsc_root::IOCTL_BUS_WAIT_SLOT, false, STATUS_DELETE_PENDING},
      {"slot-change word", rvq8pcsc_root::IOCTL_BUS_GET_SLOT_CHANGE, true, STATUS_SUCCESS},
      {"exchange", rvq8pcsc_root::IOCTL_BUS_CCID_EXCHANGE, false, STATUS_INVALID_DEVICE_STATE},
  };
  auto build = [&](const Request& r) {
    std::vector<UCHAR> input;
    ULONG output = 4;
    if (r.code == rvq8pcsc_root::IOCTL_BUS_CCID_EXCHANGE) {
      input = roottest::SlotBuffer(roottest::CcidMessage(sim::ccid::kGetSlotStatus, {}, 2));
      output = rvq8pcsc_root::BusWorkBufferSize;
    } else {
      input = std::vector<UCHAR>(4, 0);  // slot 0 for the waiter
    }
    return std::make_unique<roottest::BusRequest>(bus, r.code, std::move(input), output,
                                                  r.internal);
  };

  // Parked before the unplug.
  auto parked = build(requests[0]);
  ASSERT_EQ(parked->Send(), STATUS_PENDING);
  NTSTATUS exchangeStatus = STATUS_PENDING;
  roottest::Signal exchangeEnded;
  roottest::Thread exchange([&] {
    std::vector<UCHAR> message = roottest::CcidMessage(sim::ccid::kGetSlotStatus, {}, 1);
    roottest::BusRequest request(bus, rvq8pcsc_root::IOCTL_BUS_CCID_EXCHANGE,
                                 roottest::SlotBuffer(message), rvq8pcsc_root::BusWorkBufferSize);
    exchangeStatus = request.Call();
    exchangeEnded.Set();
  });
  LARGE_INTEGER moment;
  moment.QuadPart = -100'000;  // 10 ms: the exchange is in service
  KeDelayExecutionThread(KernelMode, FALSE, &moment);
  ASSERT_FALSE(exchangeEnded.IsSet());

  bool parkedAtSurprise = false;
  rvq8pcsc_root::RootPnpState stateBeforeRemoval = rvq8pcsc_root::NotStarted;
  std::vector<NTSTATUS> beforeRemoval;
  pnp().SetRequestHook([&](PDEVICE_OBJECT device, UCHAR minor) {
    if (device != pdo) return;
    if (minor == IRP_MN_SURPRISE_REMOVAL) parkedAtSurprise = !parked->Done();
    if (minor != IRP_MN_REMOVE_DEVICE) return;
    exchangeEnded.Wait();  // the device's end reaches the exchange without the PnP thread
    stateBeforeRemoval = rvq8pcsc_root::Bus_GetPnpState(rvq8pcsc_root::Bus_Context(bus));
    for (const Request& r : requests) beforeRemoval.push_back(build(r)->Call());
  });
  system().Unplug(coupler);
  pnp().SetRequestHook(nullptr);
  exchange.Join();
  EXPECT_EQ(exchangeStatus, STATUS_DEVICE_NOT_CONNECTED) << "the device went mid-exchange";

  EXPECT_TRUE(parkedAtSurprise) << "the waiter was still parked when the surprise removal came";
  ASSERT_TRUE(parked->Done());
  EXPECT_EQ(parked->status(), STATUS_DELETE_PENDING);
  EXPECT_EQ(stateBeforeRemoval, rvq8pcsc_root::SurpriseRemoved);
  ASSERT_EQ(beforeRemoval.size(), std::size(requests)) << "the removal came";
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    SCOPED_TRACE(requests[i].name);
    EXPECT_EQ(beforeRemoval[i], requests[i].beforeTheRemoval) << std::hex << beforeRemoval[i];
    NTSTATUS after = build(requests[i])->Call();
    EXPECT_EQ(after, STATUS_NO_SUCH_DEVICE) << std::hex << after;
  }
  EXPECT_NE(pnp().Driver(host::kRootService), nullptr)
      << "a device that is still referenced keeps its driver's image loaded";
  ObDereferenceObject(bus);
}

// ---- The orders of the PnP manager's sequences, and what they leave behind ----------------

// A stand-in for the reader driver on the slot children (a fake: it passes every Plug and
// Play request down to the child and goes at the removal), so that the children's stacks are
// started and take part in the sequences.
struct PassThrough {
  PDEVICE_OBJECT lower;
};

NTSTATUS PassThroughPnp(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_OBJECT lower = static_cast<PassThrough*>(device->DeviceExtension)->lower;
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = IoCallDriver(lower, irp);
  if (minor == IRP_MN_REMOVE_DEVICE) {
    IoDetachDevice(lower);
    IoDeleteDevice(device);
  }
  return status;
}

NTSTATUS PassThroughAdd(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(PassThrough), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                   FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  static_cast<PassThrough*>(device->DeviceExtension)->lower =
      IoAttachDeviceToDeviceStack(device, pdo);
  device->Flags |= pdo->Flags & DO_POWER_PAGABLE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS PassThroughEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = PassThroughPnp;
  driver->DriverExtension->AddDevice = PassThroughAdd;
  driver->DriverUnload = [](PDRIVER_OBJECT) {};
  return STATUS_SUCCESS;
}

// Records, through the PnP manager's request hook, each request it sends to the coupler's
// device ("bus") and its slot children ("slot0", ...), with what the bus device shows at that
// moment where it matters.
class RootPnpOrder : public RootPnp {
 protected:
  RootPnpOrder() : RootPnp(PassThroughEntry) {}
  void Watch(std::size_t coupler) {
    pdo_ = system().coupler(coupler).pdo;
    children_ = system().Children(coupler);
    pnp().SetRequestHook([this](PDEVICE_OBJECT pdo, UCHAR minor) {
      std::string who;
      if (pdo == pdo_) who = "bus";
      for (std::size_t i = 0; i < children_.size(); ++i) {
        if (children_[i] == pdo) who = "slot" + std::to_string(i);
      }
      const char* what = Minor(minor);
      if (who.empty() || what == nullptr) return;
      std::lock_guard<std::mutex> guard(mutex_);
      steps_.push_back(who + ":" + what);
    });
  }
  ~RootPnpOrder() override { pnp().SetRequestHook(nullptr); }
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> steps;
    steps.swap(steps_);
    return steps;
  }
  static const char* Minor(UCHAR minor) {
    switch (minor) {
      case IRP_MN_START_DEVICE: return "start";
      case IRP_MN_QUERY_STOP_DEVICE: return "query-stop";
      case IRP_MN_STOP_DEVICE: return "stop";
      case IRP_MN_CANCEL_STOP_DEVICE: return "cancel-stop";
      case IRP_MN_QUERY_REMOVE_DEVICE: return "query-remove";
      case IRP_MN_REMOVE_DEVICE: return "remove";
      case IRP_MN_CANCEL_REMOVE_DEVICE: return "cancel-remove";
      case IRP_MN_SURPRISE_REMOVAL: return "surprise";
      case IRP_MN_EJECT: return "eject";
      case IRP_MN_QUERY_DEVICE_RELATIONS: return "relations";
      default: return nullptr;
    }
  }
  // What the whole machine still holds once everything was shut down.
  void ExpectNothingLeft() {
    system().ShutDown();  // every driver unloaded with its leak checks
    EXPECT_FALSE(system().machine().crashed()) << system().machine().crashReport();
    EXPECT_EQ(system().machine().pool().Outstanding().blocks, 0u)
        << system().machine().pool().LeakReport(nullptr);
    EXPECT_EQ(system().machine().io().OutstandingRequests(nullptr), 0u)
        << system().machine().io().DescribeOutstandingRequests();
    EXPECT_EQ(system().machine().io().PendingWork(), 0u);
  }

  PDEVICE_OBJECT pdo_ = nullptr;
  std::vector<PDEVICE_OBJECT> children_;
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

TEST_F(RootPnpOrder, RebalanceQueriesAndStopsTheChildrenFirstAndRestartsTheBusFirst) {
  std::size_t coupler = PlugCoupler(2);
  ASSERT_TRUE(system().WaitUntilQuiet());
  Watch(coupler);
  ASSERT_EQ(system().Rebalance(coupler), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "slot1:query-stop", "slot0:query-stop", "bus:query-stop",
                         "slot1:stop", "slot0:stop", "bus:stop",
                         "bus:start", "bus:relations", "slot0:start", "slot0:relations",
                         "slot1:start", "slot1:relations"}));
  for (PDEVICE_OBJECT child : children_) EXPECT_EQ(pnp().Node(child).state, State::Started);
  ExpectNothingLeft();
}

TEST_F(RootPnpOrder, DisableRemovesTheChildrenBeforeTheBusAndEnableBuildsItAgain) {
  std::size_t coupler = PlugCoupler(2);
  ASSERT_TRUE(system().WaitUntilQuiet());
  Watch(coupler);
  ASSERT_EQ(system().Disable(coupler), STATUS_SUCCESS);
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "slot1:query-remove", "slot0:query-remove", "bus:query-remove",
                         "slot0:remove", "slot1:remove", "bus:remove"}));
  for (PDEVICE_OBJECT child : children_) EXPECT_EQ(pnp().Node(child).state, State::Deleted);
  EXPECT_EQ(system().machine().io().PendingWork(), 0u);
  ASSERT_EQ(system().Enable(coupler), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(system().Children(coupler).size(), 2u);
  ExpectNothingLeft();
}

// The unplug: surprise removal of the children, then of the bus device, then the removals,
// children first. When the bus device's removal comes, its surprise removal has unlinked the
// children, freed the listener, failed the gate and disabled the interface.
TEST_F(RootPnpOrder, UnplugSurpriseRemovesChildrenFirstThenRemovesThem) {
  std::size_t coupler = PlugCoupler(2);
  ASSERT_TRUE(system().WaitUntilQuiet());
  PDEVICE_OBJECT bus = system().BusDevice(coupler);
  ObReferenceObject(bus);
  Watch(coupler);
  bool checked = false;
  pnp().SetRequestHook([&](PDEVICE_OBJECT pdo, UCHAR minor) {
    const char* what = Minor(minor);
    std::string who = pdo == pdo_ ? "bus" : pdo == children_[0] ? "slot0"
                                          : pdo == children_[1] ? "slot1" : "";
    if (!who.empty() && what != nullptr) {
      std::lock_guard<std::mutex> guard(mutex_);
      steps_.push_back(who + ":" + what);
    }
    if (pdo != pdo_ || minor != IRP_MN_REMOVE_DEVICE) return;
    rvq8pcsc_root::RootFdoContext* ctx = rvq8pcsc_root::Bus_Context(bus);
    EXPECT_EQ(rvq8pcsc_root::Bus_GetPnpState(ctx), rvq8pcsc_root::SurpriseRemoved);
    EXPECT_EQ(ctx->QueueState, ULONG{rvq8pcsc_root::FailRequests});
    EXPECT_TRUE(IsListEmpty(&ctx->Children));
    EXPECT_EQ(ctx->InterruptIrp, nullptr);
    EXPECT_TRUE(platform::EnabledDeviceInterfaces(system().machine(),
                                                  rvq8pcsc_root::BusInterfaceClass)
                    .empty());
    checked = true;
  });
  system().Unplug(coupler);
  EXPECT_TRUE(checked);
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "slot0:surprise", "slot1:surprise", "bus:surprise",
                         "slot0:remove", "slot1:remove", "bus:remove"}));
  ObDereferenceObject(bus);
  ExpectNothingLeft();
}

// The eject of a child: query-remove and removal of that child alone (it stays present and
// NotStarted), the eject, then the bus relations leave it out and its removal deletes it.
TEST_F(RootPnpOrder, EjectRemovesTheChildThenTheRelationsLeaveItOut) {
  std::size_t coupler = PlugCoupler(2);
  ASSERT_TRUE(system().WaitUntilQuiet());
  Watch(coupler);
  ASSERT_EQ(system().Eject(children_[1]), STATUS_SUCCESS);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"slot1:query-remove", "slot1:remove",
                                               "slot1:eject", "bus:relations", "slot1:remove"}));
  EXPECT_EQ(pnp().Node(children_[1]).state, State::Deleted);
  EXPECT_EQ(pnp().Node(children_[0]).state, State::Started);
  EXPECT_EQ(rvq8pcsc_root::Bus_Context(system().BusDevice(coupler))->ChildCount, 1u);
  ExpectNothingLeft();
}

}  // namespace
