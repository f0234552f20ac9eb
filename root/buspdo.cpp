// Plug and Play of a child device (one per card slot): its states, identifiers, text,
// capabilities, resource requirements, bus information, query interface, eject and removal.
// Every request is completed here; none is passed on.
#include <cstring>

#include "platform/kernel/device_capabilities.h"
#include "root/busenum.h"
#include "root/trace.h"

namespace rvq8pcsc_root {

namespace {

constexpr char SourceFile[] = "buspdo";
constexpr ULONG VerboseFailures = 0x00000001;

constexpr char VendorName[] = "Brindlemax";
constexpr char ProductName[] = "RVQ8 Family";
// Bytes of the instance identifier buffer.
constexpr ULONG InstanceIdBytes = 22;

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS Kept(PIRP irp) {
  return CompleteRequest(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

PVOID Allocate(SIZE_T bytes) {
  PVOID block = ExAllocatePoolWithTag(PagedPool, bytes, RootPoolTag);
  if (block == nullptr) {
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
  } else {
    std::memset(block, 0, bytes);
  }
  return block;
}

void SaveAndSet(SlotPdoContext* child, RootPnpState state) {
  child->Header.PreviousPnpState = child->Header.PnpState;
  child->Header.PnpState = state;
}

// Writes `value` as decimal with at least `minimum` digits at `out`; returns the units written.
ULONG Decimal(WCHAR* out, ULONG value, ULONG minimum) {
  WCHAR digits[12];
  ULONG count = 0;
  do {
    digits[count++] = static_cast<WCHAR>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count < minimum) digits[count++] = u'0';
  for (ULONG i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

NTSTATUS QueryId(SlotPdoContext* child, PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
    case BusQueryHardwareIDs:
    case BusQueryCompatibleIDs: {
      auto* copy = static_cast<PWCHAR>(Allocate(ChildHardwareIdsBytes));
      if (copy == nullptr) return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      std::memcpy(copy, child->HardwareIds, ChildHardwareIdsBytes);
      return CompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(copy));
    }
    case BusQueryInstanceID: {
      auto* text = static_cast<PWCHAR>(Allocate(InstanceIdBytes));
      if (text == nullptr) return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      Decimal(text, child->SlotIndex, 2);
      return CompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
    }
    default:
      return Kept(irp);
  }
}

NTSTATUS QueryDeviceText(SlotPdoContext* child, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription) return Kept(irp);
  if (irp->IoStatus.Information != 0) {
    return CompleteRequest(irp, STATUS_SUCCESS, irp->IoStatus.Information);
  }
  // "%ws %ws %08lX": vendor, product, slot index.
  constexpr ULONG Bytes = (sizeof VendorName - 1 + sizeof ProductName - 1) * 2 + 22;
  static_assert(Bytes == 64);
  auto* text = static_cast<PWCHAR>(Allocate(Bytes));
  if (text == nullptr) return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  ULONG at = 0;
  for (const char* c = VendorName; *c != 0; ++c) text[at++] = static_cast<WCHAR>(*c);
  text[at++] = u' ';
  for (const char* c = ProductName; *c != 0; ++c) text[at++] = static_cast<WCHAR>(*c);
  text[at++] = u' ';
  static const char Hex[] = "0123456789ABCDEF";
  for (int shift = 28; shift >= 0; shift -= 4) {
    text[at++] = static_cast<WCHAR>(Hex[(child->SlotIndex >> shift) & 0xF]);
  }
  text[at] = 0;
  return CompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
}

NTSTATUS WakeParent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The capabilities of the bus device's own stack, asked of the top of that stack.
NTSTATUS ParentCapabilities(SlotPdoContext* child, DEVICE_CAPABILITIES* capabilities) {
  if (child->ParentBus == nullptr) return STATUS_NO_SUCH_DEVICE;
  RootFdoContext* parent = Bus_Context(child->ParentBus);
  std::memset(capabilities, 0, sizeof *capabilities);
  capabilities->Size = sizeof *capabilities;
  capabilities->Version = 1;
  capabilities->Address = 0xFFFFFFFF;
  capabilities->UINumber = 0xFFFFFFFF;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(parent->LowerDevice);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
  next->Parameters.DeviceCapabilities.Capabilities = capabilities;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, WakeParent, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(top, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  return status;
}

NTSTATUS QueryCapabilities(SlotPdoContext* child, PIRP irp) {
  PDEVICE_CAPABILITIES caps =
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  if (caps == nullptr || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
    return CompleteRequest(irp, STATUS_UNSUCCESSFUL, 0);
  }
  DEVICE_CAPABILITIES parent;
  NTSTATUS status = ParentCapabilities(child, &parent);
  if (!NT_SUCCESS(status)) return CompleteRequest(irp, status, 0);
  for (int s = PowerSystemUnspecified; s < PowerSystemMaximum; ++s) {
    caps->DeviceState[s] = parent.DeviceState[s];
  }
  caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  if (caps->DeviceState[PowerSystemSleeping1] != PowerDeviceD0) {
    caps->DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
  }
  for (int s : {PowerSystemSleeping2, PowerSystemSleeping3}) {
    if (caps->DeviceState[s] != PowerDeviceD0) caps->DeviceState[s] = PowerDeviceD3;
  }
  caps->DeviceWake = PowerDeviceD1;
  caps->D1Latency = 0;
  caps->D2Latency = 0;
  caps->D3Latency = 0;
  caps->Address = child->SlotIndex;
  caps->UINumber = child->SlotIndex;
  constexpr ULONG Set = DEVICE_CAP_DEVICE_D1 | DEVICE_CAP_EJECT_SUPPORTED |
                        DEVICE_CAP_SILENT_INSTALL | DEVICE_CAP_SURPRISE_REMOVAL_OK |
                        DEVICE_CAP_WAKE_FROM_D1 | DEVICE_CAP_NO_DISPLAY_IN_UI;
  constexpr ULONG Cleared = DEVICE_CAP_DEVICE_D2 | DEVICE_CAP_REMOVABLE | DEVICE_CAP_UNIQUE_ID |
                            DEVICE_CAP_WAKE_FROM_D0 | DEVICE_CAP_WAKE_FROM_D2 |
                            DEVICE_CAP_WAKE_FROM_D3 | DEVICE_CAP_HARDWARE_DISABLED;
  caps->Flags = (caps->Flags & ~Cleared) | Set;
  return CompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS QueryResourceRequirements(PIRP irp) {
  auto* list = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(
      Allocate(sizeof(IO_RESOURCE_REQUIREMENTS_LIST)));
  if (list == nullptr) return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  list->ListSize = sizeof(IO_RESOURCE_REQUIREMENTS_LIST);
  list->InterfaceType = InterfaceTypeUndefined;
  list->BusNumber = 0;
  list->SlotNumber = 0;
  list->AlternativeLists = 1;
  list->List[0].Version = 1;
  list->List[0].Revision = 1;
  list->List[0].Count = 1;
  IO_RESOURCE_DESCRIPTOR& port = list->List[0].Descriptors[0];
  port.Option = 0;
  port.Type = CmResourceTypePort;
  port.ShareDisposition = CmResourceShareDeviceExclusive;
  port.Flags = CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE;
  port.u.Port.Length = 1;
  port.u.Port.Alignment = 1;
  port.u.Port.MinimumAddress.QuadPart = 0;
  port.u.Port.MaximumAddress.QuadPart = 0xFFFF;
  return CompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(list));
}

NTSTATUS QueryBusInformation(PIRP irp) {
  auto* info = static_cast<PPNP_BUS_INFORMATION>(Allocate(sizeof(PNP_BUS_INFORMATION)));
  if (info == nullptr) return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  info->BusTypeGuid = ChildBusType;
  info->LegacyBusType = PNPBus;
  info->BusNumber = 0;
  return CompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(info));
}

void InterfaceReference(PVOID context) {
  InterlockedIncrement(&static_cast<SlotPdoContext*>(context)->InterfaceReferences);
}
void InterfaceDereference(PVOID context) {
  InterlockedDecrement(&static_cast<SlotPdoContext*>(context)->InterfaceReferences);
}
BOOLEAN InterfaceFirst(PVOID, PUCHAR value) {
  if (value != nullptr) *value = 10;
  return TRUE;
}
BOOLEAN InterfaceSecond(PVOID, UCHAR) { return TRUE; }
BOOLEAN InterfaceThird(PVOID) { return TRUE; }

NTSTATUS QueryInterface(SlotPdoContext* child, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const GUID* type = stack->Parameters.QueryInterface.InterfaceType;
  if (type == nullptr || std::memcmp(type, &ChildInterfaceType, sizeof(GUID)) != 0) {
    return Kept(irp);
  }
  // The requester's record must hold this build's structure (its pointers make it larger than
  // on a 32-bit system); a smaller one would be written past its end.
  if (stack->Parameters.QueryInterface.Size < sizeof(ChildInterface) ||
      stack->Parameters.QueryInterface.Version != 1 ||
      stack->Parameters.QueryInterface.Interface == nullptr) {
    return CompleteRequest(irp, STATUS_INVALID_PARAMETER, irp->IoStatus.Information);
  }
  auto* out = reinterpret_cast<ChildInterface*>(stack->Parameters.QueryInterface.Interface);
  out->Header.Context = child;
  out->Header.InterfaceReference = InterfaceReference;
  out->Header.InterfaceDereference = InterfaceDereference;
  out->First = InterfaceFirst;
  out->Second = InterfaceSecond;
  out->Third = InterfaceThird;
  InterfaceReference(child);
  return CompleteRequest(irp, STATUS_SUCCESS, irp->IoStatus.Information);
}

NTSTATUS QueryDeviceRelations(SlotPdoContext* child, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type !=
      TargetDeviceRelation) {
    return Kept(irp);
  }
  auto* relations = static_cast<PDEVICE_RELATIONS>(Allocate(sizeof(DEVICE_RELATIONS)));
  if (relations == nullptr) return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  relations->Count = 1;
  relations->Objects[0] = child->Header.Self;
  ObReferenceObject(child->Header.Self);
  return CompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

NTSTATUS Remove(SlotPdoContext* child, PIRP irp) {
  if (child->ReportedMissing) {
    SaveAndSet(child, Removed);
    PDEVICE_OBJECT parent = child->ParentBus;
    if (parent != nullptr) {
      RootFdoContext* bus = Bus_Context(parent);
      ExAcquireFastMutex(&bus->ChildLock);
      RemoveEntryList(&child->Link);
      InitializeListHead(&child->Link);
      child->ParentBus = nullptr;
      --bus->ChildCount;
      ExReleaseFastMutex(&bus->ChildLock);
    }
    CompleteRequest(irp, STATUS_SUCCESS, 0);
    Bus_DeleteChild(child);
    return STATUS_SUCCESS;
  }
  if (child->Present) SaveAndSet(child, NotStarted);
  return CompleteRequest(irp, STATUS_SUCCESS, 0);
}

}  // namespace

const GUID ChildInterfaceType = {
    0xE0B27630, 0x5434, 0x11D3, {0xB8, 0x90, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};
const GUID ChildBusType = {
    0xB85B7C50, 0x6A01, 0x11D2, {0xB8, 0x41, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};

NTSTATUS Bus_PdoPnP(PDEVICE_OBJECT, PIRP irp, SlotPdoContext* child) {
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      child->Header.PreviousPnpState = child->Header.PnpState;
      child->Header.DevicePowerState = PowerDeviceD0;
      child->Header.PnpState = Started;
      return CompleteRequest(irp, STATUS_SUCCESS, 0);
    case IRP_MN_STOP_DEVICE:
      SaveAndSet(child, Stopped);
      return CompleteRequest(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_STOP_DEVICE:
      SaveAndSet(child, StopPending);
      return CompleteRequest(irp, STATUS_SUCCESS, 0);
    case IRP_MN_CANCEL_STOP_DEVICE:
      if (child->Header.PnpState == StopPending) {
        child->Header.PnpState = child->Header.PreviousPnpState;
      }
      return CompleteRequest(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      if (InterlockedCompareExchange(&child->InterfaceReferences, 0, 0) != 0) {
        return CompleteRequest(irp, STATUS_UNSUCCESSFUL, 0);
      }
      SaveAndSet(child, RemovePending);
      return CompleteRequest(irp, STATUS_SUCCESS, 0);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      if (child->Header.PnpState == RemovePending) {
        child->Header.PnpState = child->Header.PreviousPnpState;
      }
      return CompleteRequest(irp, STATUS_SUCCESS, 0);
    case IRP_MN_SURPRISE_REMOVAL:
      SaveAndSet(child, SurpriseRemoved);
      return CompleteRequest(irp, STATUS_SUCCESS, 0);
    case IRP_MN_REMOVE_DEVICE:
      return Remove(child, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      return QueryDeviceRelations(child, irp);
    case IRP_MN_QUERY_INTERFACE:
      return QueryInterface(child, irp);
    case IRP_MN_QUERY_CAPABILITIES:
      return QueryCapabilities(child, irp);
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
      return QueryResourceRequirements(irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
      return QueryDeviceText(child, irp);
    case IRP_MN_QUERY_ID:
      return QueryId(child, irp);
    case IRP_MN_QUERY_BUS_INFORMATION:
      return QueryBusInformation(irp);
    case IRP_MN_EJECT:
      child->Present = FALSE;
      return CompleteRequest(irp, STATUS_SUCCESS, 0);
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
      return CompleteRequest(irp, STATUS_UNSUCCESSFUL, 0);
    default:
      return Kept(irp);
  }
}

}  // namespace rvq8pcsc_root
