// The slot driver on a whole machine: couplers plugged through the host become one reader
// device per slot, bound to their root's record and named device, named, started with their
// smart-card reader interface, opened by applications, and taken through the Plug and Play
// manager's verbs.
#include <gtest/gtest.h>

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
