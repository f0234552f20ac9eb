// The slot driver on a whole machine: couplers plugged through the host become one reader
// device per slot, bound to their root's record and named device, named, started with their
// smart-card reader interface, opened by applications, and taken through the Plug and Play
// manager's verbs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "host/scard.h"
#include "platform/kernel/faults.h"

#include "tests/slot/reader_fixture.h"

namespace readertest {
namespace {

using State = platform::DeviceNodeInfo::State;

class ReaderDevices : public ReaderSystemTest {};

TEST_F(ReaderDevices, FourSlotCouplerGetsFourStartedReadersNamedAndAnnounced) {
  std::size_t coupler = PlugCoupler(4, 0x1234);
  std::vector<PDEVICE_OBJECT> children = system().Children(coupler);
  ASSERT_EQ(children.size(), 4u);
  ASSERT_EQ(Readers(coupler).size(), 4u);
  for (std::size_t s = 0; s < children.size(); ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(pnp().Node(children[s]).state, State::Started);
    EXPECT_EQ(pnp().Node(children[s]).service, host::kSlotService);
    PDEVICE_OBJECT reader = Reader(children[s]);
    ASSERT_NE(reader, nullptr);
    slot::SlotDeviceContext& context = Context(reader);
    EXPECT_EQ(context.Signature, slot::SlotDeviceSignature);
    EXPECT_EQ(context.DeviceState, slot::Started);
    EXPECT_EQ(context.QueueState, slot::AllowRequests);
    EXPECT_EQ(context.OutstandingIO, 1);
    EXPECT_EQ(context.PhysicalDeviceObject, children[s]);
    EXPECT_EQ(context.LowerDeviceObject, children[s]);
    EXPECT_EQ(reader->DeviceType, FILE_DEVICE_SMARTCARD);
    EXPECT_NE(reader->Flags & DO_BUFFERED_IO, 0u);
    EXPECT_NE(reader->Flags & DO_EXCLUSIVE, 0u);
    EXPECT_EQ(reader->Flags & DO_DEVICE_INITIALIZING, 0u);
    // Bound to the root's record of its slot and to the root's named device.
    slot::ReaderContext& record = *Ext(reader)->ReaderExtension;
    EXPECT_EQ(record.DeviceNumber, s);
    EXPECT_EQ(record.SlotIndex, s);
    EXPECT_EQ(record.SlotCount, 4);
    EXPECT_EQ(record.UsbProductId, 0x1234);
    EXPECT_EQ(record.UsbVendorId, 0x2A57);
    EXPECT_EQ(record.RootDevice, system().BusDevice(coupler));
    EXPECT_NE(record.RootFileObject, nullptr);
    // Named.
    EXPECT_EQ(VendorName(reader), "Brindlemax");
    EXPECT_EQ(ReaderType(reader), "RVQ8 Family [1234." + std::to_string(s) + "]");
    EXPECT_EQ(Ext(reader)->VendorAttr.IfdType.Buffer[ReaderType(reader).size()], 0);
    EXPECT_EQ(Unit(reader), 0u);
    EXPECT_EQ(Ext(reader)->ReaderCapabilities.Channel, 1u);
    EXPECT_EQ(Ext(reader)->ReaderCapabilities.ReaderType, SCARD_READER_TYPE_USB);
    EXPECT_EQ(Ext(reader)->ReaderCapabilities.MaxIFSD, 253u);
    EXPECT_EQ(Ext(reader)->CardCapabilities.Protocol.Supported, 0x10003u);
    EXPECT_EQ(Ext(reader)->ReaderFunction[RDF_IOCTL_VENDOR], slot::SCR_VendorIoctl);
    // The record describes the reader too.
    EXPECT_EQ(RecordText(static_cast<int>(s), "ProductName"), "RVQ8 Family");
    EXPECT_EQ(RecordText(static_cast<int>(s), "SlotName"),
              "[1234." + std::to_string(s) + "]");
    EXPECT_EQ(RecordDword(static_cast<int>(s), "UnitNumber"), 0u);
    EXPECT_EQ(RecordDword(static_cast<int>(s), "Started"), 1u);
    EXPECT_EQ(RecordText(static_cast<int>(s), "DriverVersionSlot"), "WZE/090515-0921");
  }
  EXPECT_EQ(ReaderInterfaces().size(), 4u);
  EXPECT_EQ(slot::DevicesAdded, 4u);
  EXPECT_EQ(CountLines("Adding new device"), 4u);
  EXPECT_EQ(CountLines("Vendor  = Brindlemax"), 4u);
  EXPECT_EQ(CountLines("Product = RVQ8 Family [1234.2]"), 1u);
  EXPECT_EQ(CountLines("Unit no = 0x00000000"), 4u);
  EXPECT_EQ(CountLines("StartDevice"), 4u);
}

TEST_F(ReaderDevices, OpenStartsPollingThatSeesTheCardAndCloseLeavesItRunning) {
  std::size_t coupler = PlugCoupler(2, 0x1234, {{1, sim::IsoCard::T0()}});
  std::vector<PDEVICE_OBJECT> readers = Readers(coupler);
  ASSERT_EQ(readers.size(), 2u);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto handle = Open(readers[1], &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_NE(Ext(readers[1])->ReaderExtension->PollingThread, nullptr);
  // An exclusive device: a second open is refused before the driver sees it.
  NTSTATUS second = STATUS_SUCCESS;
  Open(readers[1], &second);
  EXPECT_EQ(second, STATUS_ACCESS_DENIED);
  AdvanceMs(600);
  EXPECT_GE(CardState(readers[1]), SCARD_PRESENT);
  std::vector<UCHAR> out;
  EXPECT_EQ(Control(handle, IOCTL_SMARTCARD_GET_STATE, {}, &out, 4), STATUS_SUCCESS);
  Close(handle);
  EXPECT_NE(Ext(readers[1])->ReaderExtension->PollingThread, nullptr);
  EXPECT_EQ(CountLines("DispatchCreate"), 1u);
  EXPECT_EQ(CountLines("DispatchClose"), 1u);
}

// The readers are surprise-removed at once; the one an application still has open is removed
// only once that handle is closed, so the close reaches a reader that still exists, and the
// coupler's bus device goes after it.
TEST_F(ReaderDevices, UnplugRemovesEveryReaderAndWithdrawsItsInterface) {
  std::size_t coupler = PlugCoupler(4, 0x1234, {{0, sim::IsoCard::T1()}});
  PDEVICE_OBJECT pdo = system().coupler(coupler).pdo;
  PDEVICE_OBJECT child = system().Children(coupler)[0];
  auto handle = Open(Readers(coupler)[0]);
  AdvanceMs(600);
  system().Unplug(coupler);
  EXPECT_TRUE(system().WaitUntilQuiet());
  EXPECT_TRUE(ReaderInterfaces().empty());
  EXPECT_EQ(CountLines("SurpriseRemoval"), 4u);
  EXPECT_EQ(CountLines("RemoveDevice"), 3u) << "the open reader waits for its handle's close";
  EXPECT_EQ(pnp().Node(child).state, State::SurpriseRemoved);
  EXPECT_EQ(pnp().Node(pdo).state, State::SurpriseRemoved) << "the parent waits for its child";
  // The unit number of the gone coupler is free again.
  EXPECT_EQ(slot::UnitsInUse[(0x1234 & 0xFF) >> 4], 0u);
  Close(handle);
  EXPECT_TRUE(system().WaitUntilQuiet());
  std::vector<std::string> texts = LogTexts();
  ASSERT_EQ(std::count(texts.begin(), texts.end(), "RemoveDevice"), 4);
  auto close = std::find(texts.rbegin(), texts.rend(), "DispatchClose");
  auto remove = std::find(texts.rbegin(), texts.rend(), "RemoveDevice");
  EXPECT_GT(close - texts.rbegin(), remove - texts.rbegin())
      << "the last close came before the last removal";
  EXPECT_EQ(pnp().Node(child).state, State::Deleted);
  EXPECT_EQ(pnp().Node(pdo).state, State::Deleted);
}

}  // namespace
}  // namespace readertest

namespace readertest {
namespace {

using State = platform::DeviceNodeInfo::State;

// ---- Naming -------------------------------------------------------------------------------------

struct NamingCase {
  const char* title;
  std::vector<std::pair<std::string, std::string>> names;  // Names values set before the plug
  std::string vendor;       // VendorAttr.VendorName of slot 0
  std::string readerType0;  // VendorAttr.IfdType of slot 0
  std::string readerType1;  // of slot 1
  std::string productName;  // "ProductName" of slot 0's record
  std::string slotName0;    // "SlotName" of slot 0's record
};

class ReaderNaming : public ReaderSystemTest,
                     public ::testing::WithParamInterface<NamingCase> {};

TEST_P(ReaderNaming, NamesComeFromTheNamesKeyOrTheDefaults) {
  const NamingCase& c = GetParam();
  for (const auto& [value, text] : c.names) SetName(value, text);
  std::size_t coupler = PlugCoupler(2, 0x1234);
  std::vector<PDEVICE_OBJECT> readers = Readers(coupler);
  ASSERT_EQ(readers.size(), 2u);
  EXPECT_EQ(VendorName(readers[0]), c.vendor);
  EXPECT_EQ(ReaderType(readers[0]), c.readerType0);
  EXPECT_EQ(ReaderType(readers[1]), c.readerType1);
  // The reader type name always ends in its terminator inside SMCLIB's 32 bytes.
  const SMARTCARD_ATTR_STRING& type = Ext(readers[0])->VendorAttr.IfdType;
  ASSERT_LT(type.Length, MAXIMUM_ATTR_STRING_LENGTH);
  EXPECT_EQ(type.Buffer[type.Length], 0);
  EXPECT_LE(Ext(readers[0])->VendorAttr.VendorName.Length, MAXIMUM_ATTR_STRING_LENGTH);
  EXPECT_EQ(RecordText(0, "ProductName"), c.productName);
  EXPECT_EQ(RecordText(0, "SlotName"), c.slotName0);
  // The record names the reader the reader is: its family and slot name make its type name.
  for (int slot = 0; slot < 2; ++slot) {
    EXPECT_EQ(RecordText(slot, "ProductName").value_or("?") + " " +
                  RecordText(slot, "SlotName").value_or("?"),
              ReaderType(readers[static_cast<std::size_t>(slot)]))
        << "slot " << slot;
  }
}

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string k70(70, 'N');

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderNaming,
    ::testing::Values(
        NamingCase{"Defaults", {}, "Brindlemax", "RVQ8 Family [1234.0]", "RVQ8 Family [1234.1]",
                   "RVQ8 Family", "[1234.0]"},
        NamingCase{"FamilyOfTheProduct", {{"1234", "Desk"}}, "Brindlemax", "Desk [1234.0]",
                   "Desk [1234.1]", "Desk", "[1234.0]"},
        NamingCase{"FamilyAndSlot", {{"1234", "Desk"}, {"1234.0", "Left"}}, "Brindlemax",
                   "Desk Left", "Desk [1234.1]", "Desk", "Left"},
        NamingCase{"VendorAndOtherProduct", {{"Base", "Acme"}, {"1235", "Other"}}, "Acme",
                   "RVQ8 Family [1234.0]", "RVQ8 Family [1234.1]", "RVQ8 Family", "[1234.0]"},
        NamingCase{"EmptyValuesCountAsMissing", {{"Base", ""}, {"1234", ""}}, "Brindlemax",
                   "RVQ8 Family [1234.0]", "RVQ8 Family [1234.1]", "RVQ8 Family", "[1234.0]"},
        // 64 characters or more: cut to 63; then to what SMCLIB's attributes hold, the family
        // giving way to the slot name in the reader type's 31 bytes, and the record gets the
        // pieces as cut.
        NamingCase{"LongValuesAreCut",
                   {{"Base", k70}, {"1234", k70}, {"1234.0", "Left"}},
                   std::string(32, 'N'), std::string(26, 'N') + " Left",
                   std::string(22, 'N') + " [1234.1]", std::string(26, 'N'), "Left"},
        // A slot name too long for the reader type leaves the family its first character.
        NamingCase{"LongSlotNameLeavesTheFamilyOneCharacter",
                   {{"1234", "Desk"}, {"1234.0", k70}},
                   "Brindlemax", "D " + std::string(29, 'N'), "Desk [1234.1]", "D",
                   std::string(29, 'N')},
        // Names are UTF-16 in the registry and UTF-8 in the driver; a cut keeps whole
        // characters (U+65E5 is 3 bytes, U+00E9 2, U+1F600 4).
        NamingCase{"UnicodeNamesAreConvertedNotNarrowed",
                   {{"Base", "Zo\u00EB \u65E5\u672C"}, {"1234", "Caf\u00E9 \u0100"},
                    {"1234.0", "\U0001F600"}},
                   "Zo\u00EB \u65E5\u672C", "Caf\u00E9 \u0100 \U0001F600",
                   "Caf\u00E9 \u0100 [1234.1]", "Caf\u00E9 \u0100", "\U0001F600"},
        NamingCase{"UnicodeNamesAreCutBetweenCharacters",
                   {{"Base", Repeat("\u65E5", 30)}, {"1234", Repeat("\u00E9", 40)}},
                   Repeat("\u65E5", 10), Repeat("\u00E9", 11) + " [1234.0]",
                   Repeat("\u00E9", 11) + " [1234.1]", Repeat("\u00E9", 11), "[1234.0]"}),
    [](const ::testing::TestParamInfo<NamingCase>& info) { return info.param.title; });

// ---- Unit numbers -------------------------------------------------------------------------------

TEST_F(ReaderDevices, CouplersOfOneProductGroupGetUnitsZeroAndOneAndAnotherGroupStartsAtZero) {
  std::size_t first = PlugCoupler(2, 0x1234);
  std::size_t second = PlugCoupler(2, 0x1235);
  std::size_t other = PlugCoupler(1, 0x1244);
  for (PDEVICE_OBJECT reader : Readers(first)) EXPECT_EQ(Unit(reader), 0u);
  for (PDEVICE_OBJECT reader : Readers(second)) EXPECT_EQ(Unit(reader), 1u);
  ASSERT_EQ(Readers(other).size(), 1u);
  EXPECT_EQ(Unit(Readers(other)[0]), 0u);
  EXPECT_EQ(RecordDword(2, "UnitNumber"), 1u);
  EXPECT_EQ(CountLines("Unit no = 0x00000001"), 2u);

  // The unplug of the coupler holding unit 0 gives it back: the next coupler takes it.
  system().Unplug(first);
  ASSERT_TRUE(system().WaitUntilQuiet());
  std::size_t third = PlugCoupler(2, 0x1234);
  for (PDEVICE_OBJECT reader : Readers(third)) EXPECT_EQ(Unit(reader), 0u);
  // Device numbers kept growing: the new readers read records 5 and 6.
  EXPECT_EQ(Ext(Readers(third)[1])->ReaderExtension->DeviceNumber, 6u);
}

TEST(ReaderUnits, RuleForSlotsRootInstancesAndAFullGroup) {
  std::memset(slot::UnitsInUse, 0, sizeof slot::UnitsInUse);
  std::memset(slot::UnitOfRoot, 0, sizeof slot::UnitOfRoot);
  slot::DevicesAdded = 100;
  EXPECT_EQ(slot::AllocateUnit(0x1234, 0, 3), 0u);
  EXPECT_EQ(slot::AllocateUnit(0x1234, 1, 3), 0u) << "the other slots take their coupler's";
  EXPECT_EQ(slot::AllocateUnit(0x123F, 0, 4), 1u) << "0x1230 to 0x123F share a group";
  EXPECT_EQ(slot::AllocateUnit(0x1234, 0, 256), 0xFFFFFFFFu);
  EXPECT_EQ(slot::AllocateUnit(0x1234, 2, 300), 0xFFFFFFFFu);
  for (ULONG root = 10; root < 40; ++root) slot::AllocateUnit(0x1234, 0, root);
  EXPECT_EQ(slot::UnitsInUse[3], 0xFFFFFFFFu);
  EXPECT_EQ(slot::AllocateUnit(0x1234, 0, 50), 99u) << "a full group: the reader's own number";
  slot::ReleaseUnit(0x1234, 1, 0);
  EXPECT_EQ(slot::UnitsInUse[3], 0xFFFFFFFFu) << "only slot 0 gives the unit back";
  slot::ReleaseUnit(0x1234, 0, 99);
  EXPECT_EQ(slot::UnitsInUse[3], 0xFFFFFFFFu);
  slot::ReleaseUnit(0x1234, 0, 0);
  EXPECT_EQ(slot::UnitsInUse[3], 0xFFFFFFFEu);
  std::memset(slot::UnitsInUse, 0, sizeof slot::UnitsInUse);
  slot::DevicesAdded = 0;
}

// ---- Plug and Play ------------------------------------------------------------------------------

TEST_F(ReaderDevices, RebalanceStopsAndStartsTheReaderWhichComesBackPolling) {
  std::size_t coupler = PlugCoupler(2, 0x1234, {{0, sim::IsoCard::T0()}});
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  auto handle = Open(reader);
  AdvanceMs(600);
  ASSERT_GE(CardState(reader), SCARD_PRESENT);
  slot::ReaderContext* record = Ext(reader)->ReaderExtension;

  ASSERT_EQ(system().Rebalance(coupler), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  ASSERT_EQ(Readers(coupler)[0], reader) << "the same reader device";
  EXPECT_EQ(Context(reader).DeviceState, slot::Started);
  EXPECT_EQ(Context(reader).QueueState, slot::AllowRequests);
  EXPECT_EQ(Context(reader).PollingEnabled.load(), 1);
  EXPECT_EQ(Ext(reader)->ReaderExtension, record) << "the reader kept its record";
  EXPECT_NE(record->PollingThread, nullptr) << "polling came back";
  EXPECT_GE(CardState(reader), SCARD_PRESENT) << "the card state stayed";
  EXPECT_EQ(CountLines("QueryStopDevice:YES"), 2u);
  EXPECT_EQ(CountLines("StopDevice"), 2u);
  EXPECT_EQ(CountLines("StartDevice"), 4u);
  EXPECT_TRUE(pnp().WmiRegistered(reader));

  // The polling thread sees the card go.
  system().Remove(coupler, 0);
  AdvanceMs(600);
  EXPECT_EQ(CardState(reader), SCARD_ABSENT);
  std::vector<UCHAR> out;
  EXPECT_EQ(Control(handle, IOCTL_SMARTCARD_GET_STATE, {}, &out, 4), STATUS_SUCCESS);
  Close(handle);
  // Shut-down's leak checks: the record, SMCLIB's state and the root reference went once.
}

TEST_F(ReaderDevices, ReaderStoppedBeforeAnyOpenComesBackWithoutAPollingThread) {
  std::size_t coupler = PlugCoupler(1, 0x1234);
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  ASSERT_EQ(system().Rebalance(coupler), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(Ext(reader)->ReaderExtension->PollingThread, nullptr);
  EXPECT_EQ(Context(reader).PollingEnabled.load(), 1);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto handle = Open(reader, &status);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_NE(Ext(reader)->ReaderExtension->PollingThread, nullptr);
  Close(handle);
}

TEST_F(ReaderDevices, DisableRemovesTheReadersAndEnableAddsNewOnes) {
  std::size_t coupler = PlugCoupler(2, 0x1234);
  // A second coupler keeps both drivers loaded while the first is disabled.
  std::size_t other = PlugCoupler(1, 0x1244);
  auto handle = Open(Readers(coupler)[0]);
  AdvanceMs(600);
  ASSERT_EQ(system().Disable(coupler), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(ReaderInterfaces().size(), 1u);
  EXPECT_EQ(CountLines("QueryRemoveDevice:YES"), 2u);
  EXPECT_EQ(CountLines("RemoveDevice"), 2u);
  EXPECT_EQ(CountLines("SurpriseRemoval"), 0u);
  ASSERT_EQ(system().Enable(coupler), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  std::vector<PDEVICE_OBJECT> after = Readers(coupler);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(ReaderInterfaces().size(), 3u);
  // An orderly removal keeps the unit number in use: the new coupler instance takes the next.
  EXPECT_EQ(Unit(after[0]), 1u);
  EXPECT_EQ(Unit(after[1]), 1u);
  EXPECT_EQ(Ext(after[0])->ReaderExtension->DeviceNumber, 3u);
  EXPECT_EQ(Ext(after[0])->ReaderExtension->SlotIndex, 0u);
  EXPECT_EQ(Unit(Readers(other)[0]), 0u);
  Close(handle);
}

std::size_t HeldRequests(PDEVICE_OBJECT reader) {
  slot::SlotDeviceContext& context = *slot::SlotContextOf(reader);
  KIRQL irql;
  KeAcquireSpinLock(&context.QueueLock, &irql);
  std::size_t count = 0;
  for (PLIST_ENTRY e = context.NewRequestsQueue.Flink; e != &context.NewRequestsQueue;
       e = e->Flink) {
    ++count;
  }
  KeReleaseSpinLock(&context.QueueLock, irql);
  return count;
}

// Whether SMCLIB has a card-tracking request of the reader parked.
bool TrackingParked(PDEVICE_OBJECT reader) {
  SMARTCARD_OS_DATA* os = slot::SlotContextOf(reader)->SmartcardExtension.OsData;
  KIRQL irql;
  KeAcquireSpinLock(&os->SpinLock, &irql);
  bool parked = os->NotificationIrp != nullptr;
  KeReleaseSpinLock(&os->SpinLock, irql);
  return parked;
}

// A rebalance of the coupler through the PnP manager, refused by a filter above the reader of
// slot 0. The reader of slot 1 is asked first (children are asked from the last), accepts and
// holds what comes from then on; the PnP manager is paused (its request hook) just before it
// sends slot 0 the query-stop that the filter refuses, and meanwhile two applications each send
// a transmit to the card in slot 1: a SELECT of EF 2F00, then a READ BINARY, which the card
// answers with the file's bytes only when the SELECT was served before it (else 6986, no
// current file). After the refusal the PnP manager cancels slot 0 (whose reader, never asked,
// answers at once) and slot 1, whose cancel serves the two held transmits in the order they came.
TEST_F(ReaderDevices, TransmitsHeldByARefusedRebalanceAreServedInArrivalOrderAfterItsCancel) {
  using namespace host;  // the PC/SC types and codes
  std::size_t coupler = PlugCoupler(2, 0x1234, {{1, sim::IsoCard::T0()}});
  std::vector<PDEVICE_OBJECT> children = system().Children(coupler);
  ASSERT_EQ(children.size(), 2u);
  PDEVICE_OBJECT refused = Reader(children[0]);
  PDEVICE_OBJECT holding = Reader(children[1]);
  ASSERT_NE(refused, nullptr);
  ASSERT_NE(holding, nullptr);

  // Two applications' connections to the card (the resource manager's monitor waits until it
  // has seen the card).
  host::ResourceManager& rm = system().scard();
  SCARDCONTEXT context = 0;
  ASSERT_EQ(rm.SCardEstablishContext(SCARD_SCOPE_USER, &context), SCARD_S_SUCCESS);
  const std::string name = "Brindlemax RVQ8 Family [1234.1] 0";
  host::SCardReaderState state;
  state.szReader = name;
  while ((state.dwEventState & SCARD_STATE_PRESENT) == 0) {
    ASSERT_EQ(rm.SCardGetStatusChange(context, 5000, {&state, 1}), SCARD_S_SUCCESS);
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  }
  SCARDHANDLE first = 0, second = 0;
  DWORD active = 0;
  ASSERT_EQ(rm.SCardConnect(context, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &first, &active),
            SCARD_S_SUCCESS);
  ASSERT_EQ(rm.SCardConnect(context, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &second,
                            &active),
            SCARD_S_SUCCESS);
  // The manager's monitor of the reader parks its tracking request once it has published the
  // card, and sends nothing more until the card changes. Until it is parked, it could reach
  // the reader while the reader holds requests, and be held before or between the transmits.
  for (int ms = 0; ms < 1000 && !TrackingParked(holding); ++ms) AdvanceMs(1);
  ASSERT_TRUE(TrackingParked(holding)) << "the monitor's tracking request is parked";

  // The refusing filter on top of slot 0's stack.
  DRIVER_OBJECT* filterDriver = nullptr;
  PDEVICE_OBJECT filter = RefusingFilter::AttachOnTop(machine(), &filterDriver, children[0]);
  ASSERT_EQ(RefusingFilter::Lower(filter), refused);

  // The PnP manager's requests to the slots, in order; it waits at slot 0's query-stop.
  KEVENT atRefusal, resume;
  KeInitializeEvent(&atRefusal, NotificationEvent, FALSE);
  KeInitializeEvent(&resume, NotificationEvent, FALSE);
  std::mutex stepsMutex;
  std::vector<std::string> steps;
  ULONG refusedStateThen = 0, holdingStateThen = 0, holdingQueueThen = 0;
  pnp().SetRequestHook([&](PDEVICE_OBJECT pdo, UCHAR minor) {
    const char* who = pdo == children[0] ? "slot0" : pdo == children[1] ? "slot1" : "other";
    const char* what = minor == IRP_MN_QUERY_STOP_DEVICE    ? "query-stop"
                       : minor == IRP_MN_STOP_DEVICE        ? "stop"
                       : minor == IRP_MN_CANCEL_STOP_DEVICE ? "cancel-stop"
                       : minor == IRP_MN_START_DEVICE       ? "start"
                                                            : nullptr;
    if (what != nullptr) {
      std::lock_guard<std::mutex> guard(stepsMutex);
      steps.push_back(std::string(who) + ":" + what);
    }
    if (pdo == children[0] && minor == IRP_MN_QUERY_STOP_DEVICE) {
      refusedStateThen = Context(refused).DeviceState;
      holdingStateThen = Context(holding).DeviceState;
      holdingQueueThen = Context(holding).QueueState;
      KeSetEvent(&atRefusal, IO_NO_INCREMENT, FALSE);
      KeWaitForSingleObject(&resume, Executive, KernelMode, FALSE, nullptr);
    }
  });

  NTSTATUS rebalance = STATUS_PENDING;
  host::ApplicationThread manager =
      system().StartApplication([&] { rebalance = system().Rebalance(coupler); });
  LARGE_INTEGER timeout = rvq8test::Relative(10'000);
  NTSTATUS reached = KeWaitForSingleObject(&atRefusal, Executive, KernelMode, FALSE, &timeout);
  EXPECT_EQ(reached, STATUS_SUCCESS) << "the PnP manager reached slot 0's query-stop";
  EXPECT_EQ(refusedStateThen, ULONG{slot::Started}) << "slot 0's reader is not asked yet";
  EXPECT_EQ(holdingStateThen, ULONG{slot::StopPending});
  EXPECT_EQ(holdingQueueThen, ULONG{slot::HoldRequests});
  EXPECT_EQ(HeldRequests(holding), 0u);

  struct Transmit {
    Transmit(std::vector<BYTE> a, SCARDHANDLE c) : apdu(std::move(a)), card(c) {}
    std::vector<BYTE> apdu;
    SCARDHANDLE card;
    LONG result = SCARD_E_UNEXPECTED;
    std::vector<BYTE> answer;
    std::atomic<bool> done{false};
  };
  Transmit select({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00}, first);
  Transmit read({0x00, 0xB0, 0x00, 0x00, 0x10}, second);
  std::vector<host::ApplicationThread> applications;
  std::size_t queued = 0;
  for (Transmit* t : {&select, &read}) {
    applications.push_back(system().StartApplication([&rm, t] {
      BYTE answer[64];
      DWORD length = 0;
      t->result = rm.SCardTransmit(t->card, host::PciFor(SCARD_PROTOCOL_T0), t->apdu, nullptr,
                                   answer, &length);
      t->answer.assign(answer, answer + (t->result == SCARD_S_SUCCESS ? length : 0));
      t->done = true;
    }));
    // The next application starts once this one's transmit is held.
    ++queued;
    for (int ms = 0; ms < 1000 && HeldRequests(holding) < queued; ++ms) AdvanceMs(1);
    EXPECT_EQ(HeldRequests(holding), queued);
  }
  EXPECT_FALSE(select.done);
  EXPECT_FALSE(read.done);

  KeSetEvent(&resume, IO_NO_INCREMENT, FALSE);
  manager.Join();
  for (host::ApplicationThread& application : applications) application.Join();
  pnp().SetRequestHook(nullptr);

  EXPECT_EQ(rebalance, STATUS_UNSUCCESSFUL) << "the filter's refusal";
  EXPECT_EQ(steps, (std::vector<std::string>{"slot1:query-stop", "slot0:query-stop",
                                             "slot0:cancel-stop", "slot1:cancel-stop"}));
  EXPECT_EQ(select.result, SCARD_S_SUCCESS);
  EXPECT_EQ(select.answer, (std::vector<BYTE>{0x90, 0x00}));
  EXPECT_EQ(read.result, SCARD_S_SUCCESS);
  EXPECT_EQ(read.answer,
            (std::vector<BYTE>{0x61, 0x0C, 0x4F, 0x05, 0x52, 0x56, 0x51, 0x38, 0x41, 0x50, 0x03,
                               0x44, 0x49, 0x52, 0x00, 0x00, 0x90, 0x00}))
      << "the READ BINARY was served after the SELECT";
  for (PDEVICE_OBJECT reader : {refused, holding}) {
    EXPECT_EQ(Context(reader).DeviceState, slot::Started);
    EXPECT_EQ(Context(reader).QueueState, slot::AllowRequests);
  }
  EXPECT_EQ(HeldRequests(holding), 0u);
  EXPECT_EQ(pnp().Node(children[0]).state, State::Started);
  EXPECT_EQ(pnp().Node(children[1]).state, State::Started);
  // Slot 1 accepted and was cancelled; slot 0's reader got a cancel with no stop pending,
  // which it answers at once.
  EXPECT_EQ(CountLines("QueryStopDevice:YES"), 1u);
  EXPECT_EQ(CountLines("CancelStopDevice"), 2u);
  EXPECT_EQ(CountLines("StopDevice"), 0u);

  // The reader goes on serving.
  BYTE answer[64];
  DWORD length = 0;
  EXPECT_EQ(rm.SCardTransmit(first, host::PciFor(SCARD_PROTOCOL_T0), select.apdu, nullptr, answer,
                             &length),
            SCARD_S_SUCCESS);
  EXPECT_EQ(rm.SCardDisconnect(first, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(rm.SCardDisconnect(second, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(rm.SCardReleaseContext(context), SCARD_S_SUCCESS);

  // The filter goes before the system shuts down.
  RefusingFilter::Detach(filter);
  EXPECT_EQ(machine().io().UnloadDriver(filterDriver), STATUS_SUCCESS);
}

TEST_F(ReaderDevices, CapabilitiesAnswerIsAdjustedOnTheWayUpAndKept) {
  std::size_t coupler = PlugCoupler(1, 0x1234);
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  DEVICE_CAPABILITIES capabilities{};
  capabilities.Size = sizeof capabilities;
  capabilities.Version = 1;
  capabilities.Flags = DEVICE_CAP_REMOVABLE;
  auto prepare = [&](PIO_STACK_LOCATION stack) {
    stack->Parameters.DeviceCapabilities.Capabilities = &capabilities;
  };
  EXPECT_EQ(SendPnp(reader, IRP_MN_QUERY_CAPABILITIES, prepare), STATUS_SUCCESS);
  EXPECT_EQ(capabilities.Flags & DEVICE_CAP_REMOVABLE, 0u);
  EXPECT_EQ(capabilities.Flags & 0x20280u, 0x20280u);
  EXPECT_EQ(std::memcmp(&Context(reader).DeviceCapabilities, &capabilities, sizeof capabilities),
            0);
  // Too old or too small: refused here, not passed down.
  for (auto [version, size] : {std::pair<USHORT, USHORT>{0, 64}, {1, 63}}) {
    DEVICE_CAPABILITIES old{};
    old.Version = version;
    old.Size = size;
    auto prepareOld = [&](PIO_STACK_LOCATION stack) {
      stack->Parameters.DeviceCapabilities.Capabilities = &old;
    };
    EXPECT_EQ(SendPnp(reader, IRP_MN_QUERY_CAPABILITIES, prepareOld), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(old.Flags, 0u);
  }
}

TEST_F(ReaderDevices, TargetRelationNamesTheReaderAndOtherRelationsStayHere) {
  std::size_t coupler = PlugCoupler(1, 0x1234);
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  ULONG_PTR information = 0;
  EXPECT_EQ(SendPnp(
                reader, IRP_MN_QUERY_DEVICE_RELATIONS,
                [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; },
                &information),
            STATUS_SUCCESS);
  auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
  ASSERT_NE(relations, nullptr);
  EXPECT_EQ(relations->Count, 1u);
  EXPECT_EQ(relations->Objects[0], reader);
  ObDereferenceObject(relations->Objects[0]);
  ExFreePool(relations);

  information = 0x55;
  EXPECT_EQ(SendPnp(
                reader, IRP_MN_QUERY_DEVICE_RELATIONS,
                [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; },
                &information),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(information, 0u);
}

}  // namespace
}  // namespace readertest

namespace readertest {
namespace {

TEST_F(ReaderDevices, LoadBannerAndDeviceNameAreTraced) {
  std::size_t coupler = PlugCoupler(1, 0x1234);
  ASSERT_EQ(Readers(coupler).size(), 1u);
  EXPECT_EQ(CountLines("Loading Rvq8Slot build WZE/090515-0921"), 1u);
  EXPECT_EQ(CountLines("Verbose level = FFFFFFFF"), 1u);
  std::u16string name = machine().io().NameOf(system().Children(coupler)[0]);
  ASSERT_FALSE(name.empty());
  std::string narrow(name.begin(), name.end());
  EXPECT_EQ(CountLines("Device name : " + narrow), 1u);
}

TEST_F(ReaderDevices, OpenWhileAStopIsPendingLeavesPollingToTheCancel) {
  std::size_t coupler = PlugCoupler(1, 0x1234);
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  HoldQuery(coupler, IRP_MN_QUERY_STOP_DEVICE);
  EXPECT_EQ(Context(reader).DeviceState, slot::StopPending);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto handle = Open(reader, &status);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(Ext(reader)->ReaderExtension->PollingThread, nullptr);
  EXPECT_EQ(CancelHeldQuery(), STATUS_UNSUCCESSFUL) << "the refusal above the coupler";
  EXPECT_EQ(Context(reader).DeviceState, slot::Started);
  EXPECT_NE(Ext(reader)->ReaderExtension->PollingThread, nullptr);
  EXPECT_EQ(Context(reader).PollingEnabled.load(), 1);
  Close(handle);
}

TEST_F(ReaderDevices, QueryRemoveEndsPollingAndItsCancelBringsItBack) {
  std::size_t coupler = PlugCoupler(1, 0x1234, {{0, sim::IsoCard::T0()}});
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  auto handle = Open(reader);
  AdvanceMs(600);
  HoldQuery(coupler, IRP_MN_QUERY_REMOVE_DEVICE);
  EXPECT_EQ(Context(reader).DeviceState, slot::RemovePending);
  EXPECT_EQ(Ext(reader)->ReaderExtension->PollingThread, nullptr);
  EXPECT_EQ(CancelHeldQuery(), STATUS_UNSUCCESSFUL) << "the refusal above the coupler";
  EXPECT_EQ(Context(reader).DeviceState, slot::Started);
  EXPECT_NE(Ext(reader)->ReaderExtension->PollingThread, nullptr);
  system().Remove(coupler, 0);
  AdvanceMs(600);
  EXPECT_EQ(CardState(reader), SCARD_ABSENT);
  EXPECT_EQ(CountLines("QueryRemoveDevice:YES"), 1u);
  EXPECT_EQ(CountLines("CancelRemoveDevice"), 1u);
  Close(handle);
}

// A polling thread that cannot be created when a reader that polled comes back (at the cancel
// of a query, or at the start after a stop) is traced; polling stays asked for, and the next
// return of the reader starts it.
TEST_F(ReaderDevices, APollingRestartThatFailsIsTracedAndTheNextReturnPollsAgain) {
  std::size_t coupler = PlugCoupler(1, 0x1234, {{0, sim::IsoCard::T0()}});
  PDEVICE_OBJECT child = system().Children(coupler)[0];
  PDEVICE_OBJECT reader = Reader(child);
  auto handle = Open(reader);
  AdvanceMs(600);
  ASSERT_GE(CardState(reader), SCARD_PRESENT);
  slot::ReaderContext* record = Ext(reader)->ReaderExtension;

  // The reader comes back from a refused query or from a rebalance; with `fail`, the creation
  // of its polling thread fails.
  auto comeBack = [&](bool stop, bool fail) {
    const std::uint64_t injected = machine().faults().failures(platform::FaultSite::Thread);
    if (stop) {
      // The next thread created after the PnP manager starts the reader is the reader's.
      pnp().SetRequestHook([&, fail](PDEVICE_OBJECT pdo, UCHAR minor) {
        if (fail && pdo == child && minor == IRP_MN_START_DEVICE) {
          machine().faults().FailNth(platform::FaultSite::Thread, 1);
        }
      });
      EXPECT_EQ(system().Rebalance(coupler), STATUS_SUCCESS);
      EXPECT_TRUE(system().WaitUntilQuiet());
      pnp().SetRequestHook(nullptr);
    } else {
      HoldQuery(coupler, IRP_MN_QUERY_STOP_DEVICE);
      if (fail) machine().faults().FailNth(platform::FaultSite::Thread, 1);
      EXPECT_EQ(CancelHeldQuery(), STATUS_UNSUCCESSFUL) << "the refusal above the coupler";
    }
    EXPECT_EQ(machine().faults().failures(platform::FaultSite::Thread) - injected, fail ? 1u : 0u);
    machine().faults().Clear();
  };
  std::uint64_t failures = 0;
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "start after a stop" : "cancel of a query");
    comeBack(stop, true);
    ++failures;
    EXPECT_EQ(CountLines("ccid_RestartPolling failed"), failures);
    EXPECT_EQ(Context(reader).DeviceState, slot::Started);
    EXPECT_EQ(Context(reader).PollingEnabled.load(), 1);
    EXPECT_EQ(record->PollingThread, nullptr);
    comeBack(stop, false);
    EXPECT_NE(record->PollingThread, nullptr) << "polling was asked for again";
    EXPECT_EQ(CountLines("ccid_RestartPolling failed"), failures);
  }
  system().Remove(coupler, 0);
  AdvanceMs(600);
  EXPECT_EQ(CardState(reader), SCARD_ABSENT) << "polling sees the card go";
  Close(handle);
}

// A coupler unplugged while the system sleeps is surprise-removed after the wake: the
// request the sleeping reader holds stays held until then, and is answered after the wake.
TEST_F(ReaderDevices, UnplugWhileAsleepLeavesTheHeldRequestsToTheWake) {
  std::size_t coupler = PlugCoupler(1, 0x1234);
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  auto handle = Open(reader);
  ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  std::atomic<NTSTATUS> held{STATUS_PENDING};
  std::function<void()> body = [&] {
    std::vector<UCHAR> out;
    held = Control(handle, IOCTL_SMARTCARD_GET_STATE, {}, &out, 4);
  };
  HANDLE thread = rvq8test::Spawn(&body);
  AdvanceMs(100);
  EXPECT_EQ(held, STATUS_PENDING);
  EXPECT_FALSE(IsListEmpty(&Context(reader).NewRequestsQueue));
  system().Unplug(coupler);
  EXPECT_TRUE(system().WaitUntilQuiet());
  AdvanceMs(100);
  EXPECT_EQ(held, STATUS_PENDING) << "nothing reached the sleeping reader";
  EXPECT_EQ(CountLines("SurpriseRemoval"), 0u);
  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  rvq8test::Join(thread);
  // Served by the reader back at work, or failed by its surprise removal if that came first.
  EXPECT_TRUE(held == STATUS_SUCCESS || held == STATUS_DELETE_PENDING) << std::hex << held;
  EXPECT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(CountLines("SurpriseRemoval"), 1u);
  Close(handle);
  EXPECT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(CountLines("RemoveDevice"), 1u);
}

TEST_F(ReaderDevices, UnlistedMinorCodesReachTheRootsChildUnchanged) {
  std::size_t coupler = PlugCoupler(1, 0x1234);
  PDEVICE_OBJECT child = system().Children(coupler)[0];
  PDEVICE_OBJECT reader = Reader(child);
  ULONG_PTR viaReader = 0x77, direct = 0x77;
  NTSTATUS throughReader =
      SendPnp(reader, IRP_MN_QUERY_PNP_DEVICE_STATE, {}, &viaReader, STATUS_SUCCESS);
  NTSTATUS toChild = SendPnp(child, IRP_MN_QUERY_PNP_DEVICE_STATE, {}, &direct, STATUS_SUCCESS);
  EXPECT_EQ(throughReader, toChild);
  EXPECT_EQ(viaReader, direct);
  EXPECT_EQ(Context(reader).OutstandingIO, 1);
}

class QuietReaders : public ReaderSystemTest {
 protected:
  QuietReaders() : ReaderSystemTest(0) {}
};

TEST_F(QuietReaders, WithoutVerboseNoLineIsWritten) {
  std::size_t coupler = PlugCoupler(2, 0x1234, {{0, sim::IsoCard::T0()}});
  auto handle = Open(Readers(coupler)[0]);
  AdvanceMs(600);
  Close(handle);
  system().Unplug(coupler);
  ASSERT_TRUE(system().WaitUntilQuiet());
  system().ShutDown();
  EXPECT_TRUE(LogTexts().empty());
}

}  // namespace
}  // namespace readertest
