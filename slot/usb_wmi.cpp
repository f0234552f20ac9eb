// WMI of the reader device: one data block per reader, served through the WMI library.
//
// The block (42 bytes, little-endian): four constant u32 values 3, 2000, 0 and 5, the settable
// u32 (data item 5), then a u16 byte count 20 and the UTF-16 text "Velantrix" with its
// terminator. The five u32 live in the reader's WmiDataBlock; the text is a constant. The
// settable value starts, at each registration, as the driver-wide default, and every
// successful set changes the reader's value and the default together: readers registered
// later start with the value last set on any reader.
//
// System-control requests run at passive level beside the reader's other requests. The
// settable value and the default are single aligned 32-bit stores without a lock (relaxed
// atomics here): a query beside a set returns the old value or the new one.
//
// Decisions of this driver:
// - The MOF description the driver carries (SlotMofResource) is the MOF source text of its
//   class, not a compressed binary form: nothing in the system reads it, and the text says the
//   same to a person. Registration reports the MOF resource name "RVQ8 Family" as always.
// - A set of the whole block takes the value at offset 16 whatever the bytes before it and
//   after it hold; a set of item 5 takes the first four bytes of a longer buffer.
#include <cstring>

#include "platform/kernel/rtl.h"
#include "slot/usb_drv.h"

namespace rvq8pcsc_slot {

// {BBA21300-6DD3-11D2-B844-00C04FAD5171}
const GUID ReaderWmiGuid = {0xBBA21300, 0x6DD3, 0x11D2,
                            {0xB8, 0x44, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};

ULONG WmiDefaultValue = WmiDefaultValueAtLoad;

const DriverResource SlotMofResource = {
    "MOFDATA", "RVQ8", 1033,
    "#pragma namespace(\"\\\\\\\\.\\\\root\\\\default\")\n"
    "[Dynamic, Provider(\"WMIProv\"), WMI,\n"
    " Description(\"Brindlemax RVQ8 Family smart-card reader\"),\n"
    " guid(\"{BBA21300-6DD3-11d2-B844-00C04FAD5171}\"),\n"
    " locale(\"MS\\\\0x409\")]\n"
    "class PnpDeviceDeviceInformation\n"
    "{\n"
    "    [key, read] string InstanceName;\n"
    "    [read] boolean Active;\n"
    "};\n"};

namespace {

constexpr ULONG ReaderBlockSize = 42;
constexpr ULONG ReaderBlockSetMinimum = 20;  // a whole-block set reaches the value at 16
constexpr ULONG SettableItemId = 5;
constexpr ULONG SettableOffset = 16;
constexpr ULONG SettableIndex = 4;  // in WmiDataBlock
constexpr char16_t ReaderBlockText[] = u"Velantrix";
static_assert(sizeof ReaderBlockText == 20, "9 characters and the terminator");
static_assert(5 * sizeof(ULONG) + sizeof(USHORT) + sizeof ReaderBlockText == ReaderBlockSize);

// The one data block, instance-named by the PDO; the list is the driver's, shared by readers.
WMIGUIDREGINFO ReaderGuidList[] = {{&ReaderWmiGuid, 1, 0}};

constexpr WCHAR MofResourceName[] = u"RVQ8 Family";

ULONG LoadValue(const ULONG& value) { return __atomic_load_n(&value, __ATOMIC_RELAXED); }
void StoreValue(ULONG& value, ULONG v) { __atomic_store_n(&value, v, __ATOMIC_RELAXED); }

ULONG ReadU32(const UCHAR* bytes) {
  ULONG value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// A successful set: the reader's value and the driver-wide default.
void SetSettableValue(SlotDeviceContext* context, ULONG value) {
  StoreValue(context->WmiDataBlock[SettableIndex], value);
  StoreValue(WmiDefaultValue, value);
}

NTSTATUS QueryWmiRegInfo(PDEVICE_OBJECT device, PULONG regFlags, PUNICODE_STRING,
                         PUNICODE_STRING*, PUNICODE_STRING mofResourceName, PDEVICE_OBJECT* pdo) {
  SlotDeviceContext* context = SlotContextOf(device);
  *regFlags = WMIREG_FLAG_INSTANCE_PDO;
  *pdo = context->PhysicalDeviceObject;
  RtlInitUnicodeString(mofResourceName, MofResourceName);
  return STATUS_SUCCESS;
}

NTSTATUS QueryWmiDataBlock(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG, ULONG,
                           PULONG instanceLengthArray, ULONG bufferAvail, PUCHAR buffer) {
  if (guidIndex != 0) {
    return WmiCompleteRequest(device, irp, STATUS_WMI_GUID_NOT_FOUND, 0, IO_NO_INCREMENT);
  }
  if (bufferAvail < ReaderBlockSize) {
    return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, ReaderBlockSize,
                              IO_NO_INCREMENT);
  }
  SlotDeviceContext* context = SlotContextOf(device);
  ULONG values[5];
  for (int i = 0; i < 5; ++i) values[i] = LoadValue(context->WmiDataBlock[i]);
  std::memcpy(buffer, values, sizeof values);
  const USHORT textBytes = sizeof ReaderBlockText;
  std::memcpy(buffer + sizeof values, &textBytes, sizeof textBytes);
  std::memcpy(buffer + sizeof values + sizeof textBytes, ReaderBlockText, sizeof ReaderBlockText);
  instanceLengthArray[0] = ReaderBlockSize;
  return WmiCompleteRequest(device, irp, STATUS_SUCCESS, ReaderBlockSize, IO_NO_INCREMENT);
}

NTSTATUS SetWmiDataBlock(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG,
                         ULONG bufferSize, PUCHAR buffer) {
  NTSTATUS status = STATUS_WMI_GUID_NOT_FOUND;
  if (guidIndex == 0) {
    status = STATUS_BUFFER_TOO_SMALL;
    if (bufferSize >= ReaderBlockSetMinimum) {
      SetSettableValue(SlotContextOf(device), ReadU32(buffer + SettableOffset));
      status = STATUS_SUCCESS;
    }
  }
  return WmiCompleteRequest(device, irp, status, 0, IO_NO_INCREMENT);
}

NTSTATUS SetWmiDataItem(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG,
                        ULONG dataItemId, ULONG bufferSize, PUCHAR buffer) {
  NTSTATUS status = STATUS_WMI_GUID_NOT_FOUND;
  if (guidIndex == 0) {
    if (dataItemId != SettableItemId) {
      status = STATUS_WMI_READ_ONLY;
    } else if (bufferSize < sizeof(ULONG)) {
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      SetSettableValue(SlotContextOf(device), ReadU32(buffer));
      status = STATUS_SUCCESS;
    }
  }
  return WmiCompleteRequest(device, irp, status, 0, IO_NO_INCREMENT);
}

// The driver fires no WMI events and collects nothing: every switch succeeds.
NTSTATUS WmiFunctionControl(PDEVICE_OBJECT device, PIRP irp, ULONG, WMIENABLEDISABLECONTROL,
                            BOOLEAN) {
  return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
}

}  // namespace

NTSTATUS WmiRegister(SlotDeviceContext* context) {
  WMILIB_CONTEXT& wmi = context->WmiLibContext;
  wmi.GuidCount = 1;
  wmi.GuidList = ReaderGuidList;
  wmi.QueryWmiRegInfo = QueryWmiRegInfo;
  wmi.QueryWmiDataBlock = QueryWmiDataBlock;
  wmi.SetWmiDataBlock = SetWmiDataBlock;
  wmi.SetWmiDataItem = SetWmiDataItem;
  wmi.ExecuteWmiMethod = nullptr;
  wmi.WmiFunctionControl = WmiFunctionControl;
  NTSTATUS status = IoWMIRegistrationControl(context->DeviceObject, WMIREG_ACTION_REGISTER);
  StoreValue(context->WmiDataBlock[0], 3);
  StoreValue(context->WmiDataBlock[1], 2000);
  StoreValue(context->WmiDataBlock[2], 0);
  StoreValue(context->WmiDataBlock[3], 5);
  StoreValue(context->WmiDataBlock[SettableIndex], LoadValue(WmiDefaultValue));
  return status;
}

void WmiDeregister(SlotDeviceContext* context) {
  IoWMIRegistrationControl(context->DeviceObject, WMIREG_ACTION_DEREGISTER);
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
  SlotDeviceContext* context = SlotContextOf(device);
  IncrementIoCount(context);
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  const bool removed = context->DeviceState == Removed;
  KeReleaseSpinLock(&context->StateLock, irql);
  NTSTATUS status;
  if (removed) {
    status = STATUS_NO_SUCH_DEVICE;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  } else {
    SYSCTL_IRP_DISPOSITION disposition = IrpNotWmi;
    status = WmiSystemControl(&context->WmiLibContext, device, irp, &disposition);
    switch (disposition) {
      case IrpProcessed:
        break;
      case IrpNotCompleted:
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        break;
      case IrpNotWmi:
      case IrpForward:
      default:
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(context->LowerDeviceObject, irp);
        break;
    }
  }
  DecrementIoCount(context);
  return status;
}

}  // namespace rvq8pcsc_slot
