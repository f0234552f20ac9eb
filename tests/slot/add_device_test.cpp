// The reader driver's AddDevice when something it needs fails: an allocation (the reader's
// record, its power work item, SMCLIB's buffers), the request that opens the root's named
// device, the registry behind the interface registration, or a named device that is not
// there. A first coupler's reader keeps the driver loaded, so that its count of added devices
// lives on across the couplers plugged after it; each case plugs a second, two-slot coupler
// and fails only the bring-up of its first child.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/faults.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/smclib/smclib.h"
#include "root/busenum.h"
#include "tests/slot/reader_fixture.h"

namespace readertest {
namespace {

using State = platform::DeviceNodeInfo::State;

// What the bring-up of one child came to.
struct ChildOutcome {
  State state = State::Deleted;
  NTSTATUS status = STATUS_SUCCESS;  // the node's last status (AddDevice's, on a failed one)
  bool hasReader = false;
  std::vector<std::string> allocFailed;  // "<file> : <line>" after each "Alloc failed"
};

class AddDeviceFailures : public ReaderSystemTest {
 protected:
  void SetUp() override {
    keeper_ = PlugCoupler(1, 0x1234);
    ASSERT_EQ(Readers(keeper_).size(), 1u);
    slotDriver_ = pnp().Driver(host::kSlotService);
    rootDriver_ = pnp().Driver(host::kRootService);
    ASSERT_NE(slotDriver_, nullptr);
    slotPool_ = machine().pool().OutstandingFor(slotDriver_).blocks;
    rootPool_ = machine().pool().OutstandingFor(rootDriver_).blocks;
  }
  void TearDown() override { pnp().SetRequestHook(nullptr); }

  // Plugs a two-slot coupler. `arm` runs in the PnP thread at the first request the PnP
  // manager sends to the first of its children (before that child's AddDevice), with the
  // device number that AddDevice will take and the key of the record of that child's slot;
  // every fault rule is cleared at the first request
  // the manager sends to any other device afterwards (the bus's next relations query, which
  // writes the second child's record, or the second child's bring-up), so that only the
  // first child's bring-up sees the faults. Returns the
  // coupler; *first gets the index of the child brought up first, *number its device number.
  std::size_t PlugFaulted(const std::function<void(ULONG number, const std::string& record)>& arm,
                          std::size_t* first, ULONG* number) {
    PDEVICE_OBJECT armedOn = nullptr;
    bool disarmed = false;
    ULONG taken = 0;
    pnp().SetRequestHook([&](PDEVICE_OBJECT pdo, UCHAR minor) {
      UNREFERENCED_PARAMETER(minor);
      if (armedOn == nullptr) {
        // The root's child devices are the root's own objects; the keeper's are started.
        if (pdo->DriverObject != rootDriver_ || pnp().Node(pdo).state == State::Started) return;
        armedOn = pdo;
        taken = slot::DevicesAdded;
        const auto* child = static_cast<rvq8pcsc_root::SlotPdoContext*>(pdo->DeviceExtension);
        const auto* bus = rvq8pcsc_root::Bus_Context(child->ParentBus);
        arm(taken, NewestRecordKey(bus->RootInstance, child->SlotIndex));
      } else if (pdo != armedOn && !disarmed) {
        disarmed = true;
        machine().faults().Clear();
      }
    });
    system().Boot();
    host::CouplerSpec second;
    second.config.slots = 2;
    second.config.productId = 0x1244;
    std::size_t coupler = system().Plug(second);
    EXPECT_TRUE(system().WaitUntilQuiet());
    pnp().SetRequestHook(nullptr);
    machine().faults().Clear();
    std::vector<PDEVICE_OBJECT> children = system().Children(coupler);
    EXPECT_EQ(children.size(), 2u);
    EXPECT_NE(armedOn, nullptr);
    *first = children.size() == 2 && children[1] == armedOn ? 1 : 0;
    *number = taken;
    return coupler;
  }

  ChildOutcome OutcomeOf(PDEVICE_OBJECT child, std::size_t logMark) {
    ChildOutcome outcome;
    platform::DeviceNodeInfo node = pnp().Node(child);
    outcome.state = node.state;
    outcome.status = node.lastStatus;
    outcome.hasReader = Reader(child) != nullptr;
    std::vector<std::string> texts = LogTexts();
    for (std::size_t i = logMark; i + 1 < texts.size(); ++i) {
      if (texts[i] == "Alloc failed") outcome.allocFailed.push_back(texts[i + 1]);
    }
    return outcome;
  }

  // The child not faulted got the next device number and read the record of its own slot:
  // the failed addition used its number up.
  void ExpectCleanReader(std::size_t coupler, std::size_t clean, ULONG faultedNumber) {
    PDEVICE_OBJECT child = system().Children(coupler)[clean];
    PDEVICE_OBJECT reader = Reader(child);
    ASSERT_NE(reader, nullptr) << "the child brought up second has its reader";
    const slot::ReaderContext* record = Ext(reader)->ReaderExtension;
    EXPECT_EQ(record->DeviceNumber, faultedNumber + 1);
    EXPECT_EQ(record->SlotIndex, clean);
    EXPECT_EQ(record->SlotCount, 2u);
    EXPECT_EQ(record->UsbProductId, 0x1244u);
    EXPECT_EQ(RecordDword(static_cast<int>(record->RecordNumber), "SlotIndex"), ULONG(clean));
    EXPECT_EQ(RecordDword(static_cast<int>(record->RecordNumber), "RootInstance"),
              record->RootInstance);
    EXPECT_EQ(RecordKey(static_cast<int>(record->RecordNumber)),
              NewestRecordKey(record->RootInstance, clean))
        << "the newest record of its own slot";
    EXPECT_EQ(Context(reader).DeviceState, slot::Started);
    EXPECT_EQ(slot::DevicesAdded, faultedNumber + 2) << "both additions took a number";
  }

  // Unplugs the coupler; the drivers hold what they held before it came, no more. Its records
  // go too, so that every round's additions look through as many records as the first.
  void UnplugAndExpectNothingLeft(std::size_t coupler) {
    ULONG rootInstance = rvq8pcsc_root::Bus_Context(system().BusDevice(coupler))->RootInstance;
    system().Unplug(coupler);
    for (ULONG slotIndex = 0; slotIndex < 2; ++slotIndex) {
      for (std::string key; !(key = NewestRecordKey(rootInstance, slotIndex)).empty();) {
        ASSERT_EQ(machine().registry().DeleteKeyTree(key), STATUS_SUCCESS);
      }
    }
    ASSERT_TRUE(system().WaitUntilQuiet());
    ASSERT_FALSE(machine().crashed()) << machine().crashReport();
    EXPECT_EQ(machine().pool().OutstandingFor(slotDriver_).blocks, slotPool_)
        << machine().pool().LeakReport(slotDriver_);
    EXPECT_EQ(machine().pool().OutstandingFor(rootDriver_).blocks, rootPool_)
        << machine().pool().LeakReport(rootDriver_);
    EXPECT_EQ(machine().io().OutstandingRequests(slotDriver_), 0u)
        << machine().io().DescribeOutstandingRequests();
    std::size_t devices = 0;
    for (PDEVICE_OBJECT d = slotDriver_->DeviceObject; d != nullptr; d = d->NextDevice) ++devices;
    EXPECT_EQ(devices, 1u) << "the keeper's reader alone";
  }

  std::size_t keeper_ = 0;
  DRIVER_OBJECT* slotDriver_ = nullptr;
  DRIVER_OBJECT* rootDriver_ = nullptr;
  std::size_t slotPool_ = 0;
  std::size_t rootPool_ = 0;
};

// One fault site swept: the n-th call of the site from the first child's first request on
// fails, for n = 1, 2, ... until the first child is brought up without the fault firing.
struct Sweep {
  const char* name;
  platform::FaultSite site;
  ULONG tag;
  // What the sweep must have met among the failed additions: AddDevice's status and, where
  // the driver writes one, the place its "Alloc failed" names (empty: none); no other place
  // may be traced during the sweep.
  NTSTATUS addStatus;
  std::vector<std::string> allocFailed;
};

class AddDeviceSweep : public AddDeviceFailures, public ::testing::WithParamInterface<Sweep> {};

TEST_P(AddDeviceSweep, EveryFailureIsSurvivedAndUsesUpItsDeviceNumber) {
  const Sweep& sweep = GetParam();
  // AddDevice status -> the "Alloc failed" places written with it.
  std::map<NTSTATUS, std::set<std::vector<std::string>>> failedAdds;
  std::set<std::string> places;
  bool untouched = false;
  std::uint64_t n = 1;
  for (; n <= 400 && !untouched; ++n) {
    SCOPED_TRACE(std::string(sweep.name) + ": call " + std::to_string(n));
    std::size_t mark = LogTexts().size();
    std::uint64_t failuresBefore = machine().faults().failures(sweep.site);
    std::size_t first = 0;
    ULONG number = 0;
    std::size_t coupler = PlugFaulted(
        [&](ULONG, const std::string&) { machine().faults().FailNth(sweep.site, n, sweep.tag); },
        &first, &number);
    std::uint64_t fired = machine().faults().failures(sweep.site) - failuresBefore;
    ASSERT_LE(fired, 1u);
    ChildOutcome outcome = OutcomeOf(system().Children(coupler)[first], mark);
    ExpectCleanReader(coupler, 1 - first, number);
    if (fired == 0) {
      untouched = true;
      EXPECT_TRUE(outcome.hasReader);
      EXPECT_EQ(outcome.state, State::Started);
      EXPECT_TRUE(outcome.allocFailed.empty());
    } else if (outcome.state == State::Enumerated) {
      // AddDevice failed: no stack above the child, the status kept on its node.
      EXPECT_FALSE(outcome.hasReader);
      EXPECT_FALSE(NT_SUCCESS(outcome.status));
      failedAdds[outcome.status].insert(outcome.allocFailed);
    } else {
      // A later step failed (or a value read as missing): the child is started with a reader,
      // or its failed start took the stack away again.
      EXPECT_TRUE(outcome.state == State::Started || outcome.state == State::StartFailed)
          << platform::DeviceNodeStateName(outcome.state);
      EXPECT_EQ(outcome.hasReader, outcome.state == State::Started);
    }
    places.insert(outcome.allocFailed.begin(), outcome.allocFailed.end());
    UnplugAndExpectNothingLeft(coupler);
    if (HasFailure()) break;
  }
  EXPECT_TRUE(untouched) << "the sweep ended with a bring-up the fault did not reach";
  EXPECT_GT(n, 2u) << "at least one call was failed";
  ASSERT_EQ(failedAdds.count(sweep.addStatus), 1u)
      << "no AddDevice failed with " << std::hex << sweep.addStatus;
  EXPECT_EQ(failedAdds[sweep.addStatus].count(sweep.allocFailed), 1u)
      << testing::PrintToString(failedAdds[sweep.addStatus]);
  // No other "Alloc failed" of the driver is on the way of a child's addition and start.
  EXPECT_EQ(places, std::set<std::string>(sweep.allocFailed.begin(), sweep.allocFailed.end()));
}

void PrintTo(const Sweep& sweep, std::ostream* out) { *out << sweep.name; }

INSTANTIATE_TEST_SUITE_P(
    Sites, AddDeviceSweep,
    ::testing::Values(
        // The reader's record: the one allocation AddDevice traces ("usb_drv : 240").
        Sweep{"ReaderPool", platform::FaultSite::Pool, slot::SlotPoolTag,
              STATUS_INSUFFICIENT_RESOURCES, {"usb_drv : 240"}},
        // The power-up's work item, set aside with the reader ("usb_drv : 241").
        Sweep{"WorkItem", platform::FaultSite::WorkItem, 0, STATUS_INSUFFICIENT_RESOURCES,
              {"usb_drv : 241"}},
        // SMCLIB's buffers: SmartcardInitialize fails, AddDevice returns its status untraced.
        Sweep{"SmclibPool", platform::FaultSite::Pool, SMARTCARD_POOL_TAG,
              STATUS_INSUFFICIENT_RESOURCES, {}},
        // The create request of the root's named device: IoGetDeviceObjectPointer fails.
        Sweep{"Requests", platform::FaultSite::Irp, 0, STATUS_INSUFFICIENT_RESOURCES, {}},
        // The registry: the look through the records (a failed read fails the addition with
        // its status) and IoRegisterDeviceInterface.
        Sweep{"Registry", platform::FaultSite::Registry, 0, STATUS_INSUFFICIENT_RESOURCES, {}}),
    [](const ::testing::TestParamInfo<Sweep>& info) { return std::string(info.param.name); });

// A record that names a bus device the root does not have: the open of "\Device\RVQ8-09"
// fails and AddDevice answers with the open's status, having made nothing.
TEST_F(AddDeviceFailures, ARecordNamingAnAbsentBusDeviceFailsTheAdditionWithTheOpensStatus) {
  std::size_t mark = LogTexts().size();
  std::size_t first = 0;
  ULONG number = 0;
  std::size_t coupler = PlugFaulted(
      [&](ULONG, const std::string& record) {
        ASSERT_FALSE(record.empty());
        EXPECT_EQ(machine().registry().SetDword(record, "DeviceBusIndex", 9), STATUS_SUCCESS);
      },
      &first, &number);
  ChildOutcome outcome = OutcomeOf(system().Children(coupler)[first], mark);
  EXPECT_EQ(outcome.state, State::Enumerated);
  EXPECT_EQ(outcome.status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(outcome.hasReader);
  EXPECT_TRUE(outcome.allocFailed.empty());
  // The addition had begun (and was traced) before the open failed.
  std::vector<std::string> texts = LogTexts();
  EXPECT_EQ(std::count(texts.begin() + static_cast<std::ptrdiff_t>(mark), texts.end(),
                       std::string("Adding new device")),
            2);
  ExpectCleanReader(coupler, 1 - first, number);
  UnplugAndExpectNothingLeft(coupler);
}

// A record that does not say which coupler and slot the reader is for: the addition fails,
// rather than binding the reader to the first coupler's slot 0 (another reader's card), and
// its number stays used.
TEST_F(AddDeviceFailures, ARecordWithoutItsBusOrSlotIndexFailsTheAddition) {
  auto wide = [](const std::string& text) { return std::u16string(text.begin(), text.end()); };
  struct Case {
    const char* what;
    std::function<void(const std::string& key)> damage;
  };
  const Case cases[] = {
      {"no record", [&](const std::string& key) {
         EXPECT_EQ(machine().registry().DeleteKeyTree(key), STATUS_SUCCESS);
       }},
      {"no bus index", [&](const std::string& key) {
         EXPECT_EQ(machine().registry().DeleteValue(wide(key), u"DeviceBusIndex"), STATUS_SUCCESS);
       }},
      {"no slot index", [&](const std::string& key) {
         EXPECT_EQ(machine().registry().DeleteValue(wide(key), u"SlotIndex"), STATUS_SUCCESS);
       }},
      {"a slot index that is text", [&](const std::string& key) {
         EXPECT_EQ(machine().registry().SetString(key, "SlotIndex", "1"), STATUS_SUCCESS);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t mark = LogTexts().size();
    std::size_t first = 0;
    ULONG number = 0;
    std::size_t coupler = PlugFaulted(
        [&](ULONG, const std::string& record) {
          ASSERT_FALSE(record.empty());
          c.damage(record);
        },
        &first, &number);
    ChildOutcome outcome = OutcomeOf(system().Children(coupler)[first], mark);
    EXPECT_EQ(outcome.state, State::Enumerated);
    EXPECT_EQ(outcome.status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(outcome.hasReader);
    EXPECT_TRUE(outcome.allocFailed.empty());
    EXPECT_EQ(Readers(keeper_).size(), 1u);
    ExpectCleanReader(coupler, 1 - first, number);
    UnplugAndExpectNothingLeft(coupler);
  }
}

}  // namespace
}  // namespace readertest
