// The slot driver on a whole machine: couplers plugged through the host become one reader
// device per slot, bound to their root's record and named device, named, started with their
// smart-card reader interface, opened by applications, and taken through the Plug and Play
// manager's verbs.
#include <gtest/gtest.h>

#include <cstring>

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

TEST_F(ReaderDevices, UnplugRemovesEveryReaderAndWithdrawsItsInterface) {
  std::size_t coupler = PlugCoupler(4, 0x1234, {{0, sim::IsoCard::T1()}});
  auto handle = Open(Readers(coupler)[0]);
  AdvanceMs(600);
  system().Unplug(coupler);
  EXPECT_TRUE(system().WaitUntilQuiet());
  EXPECT_TRUE(ReaderInterfaces().empty());
  EXPECT_EQ(CountLines("SurpriseRemoval"), 4u);
  EXPECT_EQ(CountLines("RemoveDevice"), 4u);
  // The unit number of the gone coupler is free again.
  EXPECT_EQ(slot::UnitsInUse[(0x1234 & 0xFF) >> 4], 0u);
  Close(handle);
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
}

const std::string k70(70, 'N');
const std::string k63(63, 'N');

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
        // 64 characters or more: cut to 63; SMCLIB's attributes cut to what their buffers hold.
        NamingCase{"LongValuesAreCut",
                   {{"Base", k70}, {"1234", k70}, {"1234.0", "Left"}},
                   std::string(32, 'N'), std::string(31, 'N'), std::string(31, 'N'), k63,
                   "Left"}),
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

TEST_F(ReaderDevices, QueryStopHoldsDeviceControlAndTheCancelServesItInOrder) {
  std::size_t coupler = PlugCoupler(1, 0x1234);
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  auto handle = Open(reader);
  EXPECT_EQ(SendPnp(reader, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(Context(reader).DeviceState, slot::StopPending);
  EXPECT_EQ(Context(reader).QueueState, slot::HoldRequests);

  NTSTATUS held = STATUS_PENDING;
  std::function<void()> body = [&] {
    std::vector<UCHAR> out;
    held = Control(handle, IOCTL_SMARTCARD_GET_STATE, {}, &out, 4);
  };
  HANDLE thread = rvq8test::Spawn(&body);
  AdvanceMs(100);
  EXPECT_EQ(held, STATUS_PENDING) << "held while the stop is pending";
  EXPECT_FALSE(IsListEmpty(&Context(reader).NewRequestsQueue));

  EXPECT_EQ(SendPnp(reader, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  rvq8test::Join(thread);
  EXPECT_EQ(held, STATUS_SUCCESS);
  EXPECT_EQ(Context(reader).DeviceState, slot::Started);
  EXPECT_EQ(Context(reader).QueueState, slot::AllowRequests);
  EXPECT_EQ(Context(reader).OutstandingIO, 1);
  // A cancel that finds no stop pending is answered at once.
  EXPECT_EQ(SendPnp(reader, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(CountLines("CancelStopDevice"), 2u);
  Close(handle);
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
  ASSERT_EQ(SendPnp(reader, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto handle = Open(reader, &status);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(Ext(reader)->ReaderExtension->PollingThread, nullptr);
  ASSERT_EQ(SendPnp(reader, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_NE(Ext(reader)->ReaderExtension->PollingThread, nullptr);
  EXPECT_EQ(Context(reader).PollingEnabled.load(), 1);
  Close(handle);
}

TEST_F(ReaderDevices, QueryRemoveEndsPollingAndItsCancelBringsItBack) {
  std::size_t coupler = PlugCoupler(1, 0x1234, {{0, sim::IsoCard::T0()}});
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  auto handle = Open(reader);
  AdvanceMs(600);
  ASSERT_EQ(SendPnp(reader, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(Context(reader).DeviceState, slot::RemovePending);
  EXPECT_EQ(Ext(reader)->ReaderExtension->PollingThread, nullptr);
  ASSERT_EQ(SendPnp(reader, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(Context(reader).DeviceState, slot::Started);
  EXPECT_NE(Ext(reader)->ReaderExtension->PollingThread, nullptr);
  system().Remove(coupler, 0);
  AdvanceMs(600);
  EXPECT_EQ(CardState(reader), SCARD_ABSENT);
  EXPECT_EQ(CountLines("QueryRemoveDevice:YES"), 1u);
  EXPECT_EQ(CountLines("CancelRemoveDevice"), 1u);
  Close(handle);
}

TEST_F(ReaderDevices, UnplugFailsTheRequestsHeldByAPendingStop) {
  std::size_t coupler = PlugCoupler(1, 0x1234);
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  auto handle = Open(reader);
  ASSERT_EQ(SendPnp(reader, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  NTSTATUS held = STATUS_PENDING;
  std::function<void()> body = [&] {
    std::vector<UCHAR> out;
    held = Control(handle, IOCTL_SMARTCARD_GET_STATE, {}, &out, 4);
  };
  HANDLE thread = rvq8test::Spawn(&body);
  AdvanceMs(100);
  EXPECT_EQ(held, STATUS_PENDING);
  system().Unplug(coupler);
  rvq8test::Join(thread);
  EXPECT_EQ(held, STATUS_DELETE_PENDING);
  EXPECT_TRUE(system().WaitUntilQuiet());
  Close(handle);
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
