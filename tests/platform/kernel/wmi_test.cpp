// The WMI library and its management side with a small provider: a device whose one data
// block (8 bytes: a constant 7, then a settable value, item 2) is served through WMILIB,
// under a filter device of the same driver that hands every system-control request to its own
// WMILIB context and passes down what is not its own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp.h"
#include "platform/wmilib/wmilib.h"
#include "tests/support/machine_fixture.h"

namespace {

const GUID kBlock = {0x1A2B3C4D, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kOther = {0x1A2B3C4D, 0x0001, 0x0002, {8, 7, 6, 5, 4, 3, 2, 1}};

struct Ext {
  WMILIB_CONTEXT wmi;
  WMIGUIDREGINFO guid;
  PDEVICE_OBJECT lower;
  ULONG value;
  SYSCTL_IRP_DISPOSITION last;
  bool enabled;
};

Ext& Of(PDEVICE_OBJECT device) { return *static_cast<Ext*>(device->DeviceExtension); }

NTSTATUS RegInfo(PDEVICE_OBJECT device, PULONG flags, PUNICODE_STRING, PUNICODE_STRING*,
                 PUNICODE_STRING mof, PDEVICE_OBJECT* pdo) {
  static const WCHAR name[] = u"Test MOF";
  *flags = WMIREG_FLAG_INSTANCE_PDO;
  *pdo = device;
  mof->Buffer = const_cast<PWCHAR>(name);
  mof->Length = sizeof name - sizeof(WCHAR);
  mof->MaximumLength = sizeof name;
  return STATUS_SUCCESS;
}

NTSTATUS Query(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG, ULONG,
               PULONG lengths, ULONG room, PUCHAR buffer) {
  if (guidIndex != 0) return WmiCompleteRequest(device, irp, STATUS_WMI_GUID_NOT_FOUND, 0, 0);
  if (room < 8) return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, 8, 0);
  ULONG block[2] = {7, Of(device).value};
  std::memcpy(buffer, block, 8);
  lengths[0] = 8;
  return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 8, 0);
}

// A block of three instances of 3, 7 and 11 bytes (instance i holds 0x10 * (i + 1) + k),
// packed for a query of all data with each instance 8-byte aligned.
ULONG ManySize(ULONG instance) { return 4 * (instance + 1) - 1; }
UCHAR ManyByte(ULONG instance, ULONG k) { return static_cast<UCHAR>(0x10 * (instance + 1) + k); }

NTSTATUS QueryMany(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG first, ULONG count,
                   PULONG lengths, ULONG room, PUCHAR buffer) {
  ULONG needed = 0;
  for (ULONG i = 0; i < count; ++i) needed = ((needed + 7) & ~7u) + ManySize(first + i);
  if (room < needed) return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, needed, 0);
  ULONG at = 0;
  for (ULONG i = 0; i < count; ++i) {
    at = (at + 7) & ~7u;
    for (ULONG k = 0; k < ManySize(first + i); ++k) buffer[at + k] = ManyByte(first + i, k);
    lengths[i] = ManySize(first + i);
    at += ManySize(first + i);
  }
  return WmiCompleteRequest(device, irp, STATUS_SUCCESS, at, 0);
}

// A callback that says its instance is longer than the data it wrote.
NTSTATUS QueryOverstated(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG, ULONG, PULONG lengths,
                         ULONG, PUCHAR buffer) {
  std::memset(buffer, 0, 8);
  lengths[0] = 64;
  return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 8, 0);
}

NTSTATUS SetBlock(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG, ULONG size, PUCHAR buffer) {
  if (size < 8) return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, 0, 0);
  std::memcpy(&Of(device).value, buffer + 4, 4);
  return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 0, 0);
}

NTSTATUS SetItem(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG, ULONG item, ULONG size,
                 PUCHAR buffer) {
  if (item != 2) return WmiCompleteRequest(device, irp, STATUS_WMI_READ_ONLY, 0, 0);
  if (size < 4) return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, 0, 0);
  std::memcpy(&Of(device).value, buffer, 4);
  return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 0, 0);
}

NTSTATUS Function(PDEVICE_OBJECT device, PIRP irp, ULONG, WMIENABLEDISABLECONTROL function,
                  BOOLEAN enable) {
  if (function == WmiDataBlockControl) Of(device).enabled = enable != FALSE;
  return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 0, 0);
}

NTSTATUS SystemControl(PDEVICE_OBJECT device, PIRP irp) {
  Ext& ext = Of(device);
  SYSCTL_IRP_DISPOSITION disposition;
  NTSTATUS status = WmiSystemControl(&ext.wmi, device, irp, &disposition);
  ext.last = disposition;
  switch (disposition) {
    case IrpProcessed:
      return status;
    case IrpNotCompleted:
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    default:
      if (ext.lower == nullptr) {
        status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
      }
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(ext.lower, irp);
  }
}

void Unload(PDRIVER_OBJECT) {}
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = SystemControl;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}

class Wmi : public rvq8test::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(machine().io().LoadDriver("wmitest", Entry, &driver_), STATUS_SUCCESS);
    platform::DriverCallScope scope(driver_);
    provider_ = NewDevice(kBlock, true);
    filter_ = NewDevice(kOther, false);
    Of(filter_).lower = IoAttachDeviceToDeviceStack(filter_, provider_);
    ASSERT_EQ(IoWMIRegistrationControl(provider_, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (machine().crashed()) return;
    platform::DriverCallScope scope(driver_);
    EXPECT_EQ(IoWMIRegistrationControl(provider_, WMIREG_ACTION_DEREGISTER), STATUS_SUCCESS);
    IoDetachDevice(provider_);
    IoDeleteDevice(filter_);
    IoDeleteDevice(provider_);
    EXPECT_EQ(machine().io().UnloadDriver(driver_), STATUS_SUCCESS);
  }

  PDEVICE_OBJECT NewDevice(const GUID& guid, bool full) {
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver_, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    Ext& ext = Of(device);
    ext.guid = WMIGUIDREGINFO{&guid, 1, 0};
    ext.wmi.GuidCount = 1;
    ext.wmi.GuidList = &ext.guid;
    ext.wmi.QueryWmiRegInfo = RegInfo;
    ext.wmi.QueryWmiDataBlock = Query;
    if (full) {
      ext.wmi.SetWmiDataBlock = SetBlock;
      ext.wmi.SetWmiDataItem = SetItem;
      ext.wmi.WmiFunctionControl = Function;
    }
    ext.value = 3;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
  }

  static std::vector<UCHAR> Bytes(ULONG a, ULONG b) {
    std::vector<UCHAR> bytes(8);
    std::memcpy(bytes.data(), &a, 4);
    std::memcpy(bytes.data() + 4, &b, 4);
    return bytes;
  }

  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT provider_ = nullptr;
  PDEVICE_OBJECT filter_ = nullptr;
};

TEST_F(Wmi, QueryReachesTheProviderThroughTheFilterAndTooSmallGivesTheNeededSize) {
  std::vector<UCHAR> data;
  ASSERT_EQ(platform::wmi::QueryDataBlock(provider_, kBlock, 0, 64, &data), STATUS_SUCCESS);
  EXPECT_EQ(data, Bytes(7, 3));
  EXPECT_EQ(Of(filter_).last, IrpForward) << "the filter is not the provider named";
  EXPECT_EQ(Of(provider_).last, IrpProcessed);
  ULONG needed = 0;
  EXPECT_EQ(platform::wmi::QueryDataBlock(provider_, kBlock, 0, 7, &data, &needed),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 8u);
  EXPECT_TRUE(data.empty());
}

// A query of all data gets every instance whole: the library gives the callback room for one
// length per instance and lays out the table of offsets and lengths from them, and a record
// too small says the size it needs, first for the table and then for the data.
TEST_F(Wmi, AQueryOfAllDataReturnsEveryInstanceWhole) {
  static const GUID kMany = {0x1A2B3C4D, 0x0003, 0x0004, {1, 1, 2, 3, 5, 8, 13, 21}};
  PDEVICE_OBJECT many = nullptr;
  {
    platform::DriverCallScope scope(driver_);
    many = NewDevice(kMany, false);
    Of(many).guid.InstanceCount = 3;
    Of(many).wmi.QueryWmiDataBlock = QueryMany;
    ASSERT_EQ(IoWMIRegistrationControl(many, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
  }
  std::vector<std::vector<UCHAR>> expected;
  for (ULONG i = 0; i < 3; ++i) {
    expected.emplace_back();
    for (ULONG k = 0; k < ManySize(i); ++k) expected.back().push_back(ManyByte(i, k));
  }
  std::vector<std::vector<UCHAR>> instances;
  ULONG room = sizeof(WNODE_ALL_DATA);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (int asked = 0; asked < 3; ++asked) {
    ULONG needed = 0;
    status = platform::wmi::QueryAllData(many, kMany, room, &instances, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL) break;
    EXPECT_GT(needed, room) << "each answer asks for more";
    room = needed;
  }
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(instances, expected);
  ULONG needed = 0;
  EXPECT_EQ(platform::wmi::QueryAllData(many, kMany, room - 1, &instances, &needed),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, room);
  EXPECT_TRUE(instances.empty());
  // One instance alone, as before.
  std::vector<UCHAR> one;
  ASSERT_EQ(platform::wmi::QueryDataBlock(many, kMany, 1, 64, &one), STATUS_SUCCESS);
  EXPECT_EQ(one, expected[1]);
  // The block of one instance answers all data with its one instance.
  ASSERT_EQ(platform::wmi::QueryAllData(provider_, kBlock, 256, &instances), STATUS_SUCCESS);
  EXPECT_EQ(instances, std::vector<std::vector<UCHAR>>{Bytes(7, 3)});
  platform::DriverCallScope scope(driver_);
  EXPECT_EQ(IoWMIRegistrationControl(many, WMIREG_ACTION_DEREGISTER), STATUS_SUCCESS);
  IoDeleteDevice(many);
}

TEST_F(Wmi, InstanceLengthsPastTheDataWrittenAreABugCheck) {
  {
    platform::DriverCallScope scope(driver_);
    Of(provider_).wmi.QueryWmiDataBlock = QueryOverstated;
  }
  std::vector<std::vector<UCHAR>> instances;
  EXPECT_EQ(rvq8test::BugCheckCodeOf(
                [&] { platform::wmi::QueryAllData(provider_, kBlock, 256, &instances); }),
            "WMI_INVALID_INSTANCE_LENGTHS");
}

TEST_F(Wmi, SetTheWholeBlockOrOneItemAndReadOnlyItemsAreRefused) {
  EXPECT_EQ(platform::wmi::SetDataBlock(provider_, kBlock, 0, Bytes(99, 11)), STATUS_SUCCESS);
  std::vector<UCHAR> data;
  ASSERT_EQ(platform::wmi::QueryDataBlock(provider_, kBlock, 0, 8, &data), STATUS_SUCCESS);
  EXPECT_EQ(data, Bytes(7, 11)) << "only the settable value changed";
  const std::vector<UCHAR> twelve = {12, 0, 0, 0};
  EXPECT_EQ(platform::wmi::SetDataItem(provider_, kBlock, 0, 2, twelve), STATUS_SUCCESS);
  EXPECT_EQ(platform::wmi::SetDataItem(provider_, kBlock, 0, 1, twelve), STATUS_WMI_READ_ONLY);
  EXPECT_EQ(platform::wmi::SetDataItem(provider_, kBlock, 0, 2, std::vector<UCHAR>{1, 2}),
            STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(platform::wmi::QueryDataBlock(provider_, kBlock, 0, 8, &data), STATUS_SUCCESS);
  EXPECT_EQ(data, Bytes(7, 12));
}

TEST_F(Wmi, UnknownBlocksInstancesAndProvidersAreNotFound) {
  std::vector<UCHAR> data;
  struct Case {
    PDEVICE_OBJECT device;
    const GUID* guid;
    ULONG instance;
    NTSTATUS expected;
  };
  for (const Case& c : {Case{provider_, &kOther, 0, STATUS_WMI_GUID_NOT_FOUND},
                        Case{provider_, &kBlock, 1, STATUS_WMI_INSTANCE_NOT_FOUND},
                        Case{filter_, &kOther, 0, STATUS_WMI_GUID_NOT_FOUND}}) {
    EXPECT_EQ(platform::wmi::QueryDataBlock(c.device, *c.guid, c.instance, 8, &data), c.expected);
  }
  EXPECT_EQ(platform::wmi::SetDataBlock(filter_, kOther, 0, Bytes(1, 2)), STATUS_WMI_GUID_NOT_FOUND)
      << "the filter never registered";
  ASSERT_EQ(IoWMIRegistrationControl(provider_, WMIREG_ACTION_DEREGISTER), STATUS_SUCCESS);
  EXPECT_EQ(platform::wmi::QueryDataBlock(provider_, kBlock, 0, 8, &data), STATUS_WMI_GUID_NOT_FOUND);
  EXPECT_EQ(IoWMIRegistrationControl(provider_, 99), STATUS_INVALID_PARAMETER);
}

TEST_F(Wmi, RegistrationAndFunctionControlGoThroughTheCallbacks) {
  platform::wmi::Registration registration;
  ASSERT_EQ(platform::wmi::QueryRegistration(provider_, &registration), STATUS_SUCCESS);
  EXPECT_EQ(registration.flags, WMIREG_FLAG_INSTANCE_PDO);
  EXPECT_EQ(registration.pdo, provider_);
  EXPECT_EQ(registration.mofResourceName, u"Test MOF");
  ASSERT_EQ(registration.guids.size(), 1u);
  EXPECT_EQ(std::memcmp(&registration.guids[0].Guid, &kBlock, sizeof(GUID)), 0);
  EXPECT_EQ(registration.guids[0].InstanceCount, 1u);
  EXPECT_EQ(platform::wmi::Control(provider_, kBlock, IRP_MN_ENABLE_COLLECTION), STATUS_SUCCESS);
  EXPECT_TRUE(Of(provider_).enabled);
  EXPECT_EQ(platform::wmi::Control(provider_, kBlock, IRP_MN_DISABLE_COLLECTION), STATUS_SUCCESS);
  EXPECT_FALSE(Of(provider_).enabled);
}

TEST_F(Wmi, MalformedRecordsAndOtherRequestsAreHandledWithoutTouchingTheCallbacks) {
  // A record whose data offset points past its buffer is refused by the library.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(provider_);
  std::vector<ULONGLONG> storage(8, 0);
  auto* wnode = reinterpret_cast<WNODE_SINGLE_INSTANCE*>(storage.data());
  wnode->DataBlockOffset = 1000;
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
  next->MinorFunction = IRP_MN_CHANGE_SINGLE_INSTANCE;
  next->Parameters.WMI.ProviderId = reinterpret_cast<ULONG_PTR>(provider_);
  next->Parameters.WMI.DataPath = const_cast<GUID*>(&kBlock);
  next->Parameters.WMI.BufferSize = 64;
  next->Parameters.WMI.Buffer = wnode;
  EXPECT_EQ(machine().io().CallDriverAndWait(top, irp), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Of(provider_).value, 3u);
  // A minor function that is no WMI request: not WMI for either device, down to the bottom.
  IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
  next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
  next->MinorFunction = 0x0B;
  EXPECT_EQ(machine().io().CallDriverAndWait(top, irp), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Of(filter_).last, IrpNotWmi);
  EXPECT_EQ(Of(provider_).last, IrpNotWmi);
  IoFreeIrp(irp);
  ObDereferenceObject(top);
}

}  // namespace
