// Driver entry, the bus device (AddDevice, create, close), and the private bus requests with
// the gate in front of them.
//
// Lock order: StateLock, then QueueLock, then the system cancel spin lock (only to read a held
// request's Cancel flag). The cancel routines take QueueLock after giving the cancel spin lock
// back. No lock is held while a request is completed or dispatched again.
#include "root/busenum.h"

#include <cstring>

#include "platform/kernel/io_interface.h"
#include "platform/kernel/rtl.h"
#include "platform/usb/usb.h"
#include "root/ccid.h"
#include "root/trace.h"

namespace rvq8pcsc_root {

namespace {

constexpr char SourceFile[] = "busenum";

constexpr ULONG VerboseDeviceLife = 0x00010000;
constexpr ULONG VerboseFailures = 0x00000001;
constexpr ULONG VerboseAlways = 0xFFFFFFFF;

// Bytes of the buffer that receives the physical device's object name.
constexpr ULONG PhysicalNameBytes = 64;

RootFdoContext* ContextOf(PDEVICE_OBJECT device) { return Bus_Context(device); }

bool IsBusDevice(PDEVICE_OBJECT device) {
  return static_cast<const RootDeviceHeader*>(device->DeviceExtension)->IsBusDevice != 0;
}

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The request's Cancel flag, read under the cancel spin lock that IoCancelIrp sets it under.
bool IsCancelled(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  bool cancelled = irp->Cancel != 0;
  IoReleaseCancelSpinLock(irql);
  return cancelled;
}

// The gate's decision, under StateLock: hold when Plug and Play says so or while a
// device-control request is in service.
bool GateHoldsLocked(const RootFdoContext* context) {
  return context->QueueState == HoldRequests || context->RequestInService != 0;
}

ULONG ReadQueueState(RootFdoContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  ULONG state = context->QueueState;
  KeReleaseSpinLock(&context->StateLock, irql);
  return state;
}

ULONG LoadSlotChangeWord(const RootFdoContext* context) {
  return __atomic_load_n(&context->SlotChangeWord, __ATOMIC_ACQUIRE);
}

// Writes the 4 bytes of the slot-change word at the start of the system buffer; false when
// the caller's output buffer cannot hold them.
bool WriteSlotChangeWord(RootFdoContext* context, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG) ||
      irp->AssociatedIrp.SystemBuffer == nullptr) {
    return false;
  }
  ULONG word = LoadSlotChangeWord(context);
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &word, sizeof word);
  return true;
}

// "\Device\RVQ8-XX": the first X is 0x30 + index / 10 (taken modulo 256), the second
// 0x30 + index mod 10; a digit pair for indices 0 to 99.
void BuildDeviceName(ULONG index, WCHAR name[RootDeviceNameUnits]) {
  static const WCHAR Template[] = u"\\Device\\RVQ8-XX";
  static_assert(sizeof Template / sizeof(WCHAR) <= RootDeviceNameUnits);
  std::memcpy(name, Template, sizeof Template);
  constexpr ULONG First = 13;
  name[First] = static_cast<WCHAR>((0x30 + index / 10) & 0xFF);
  name[First + 1] = static_cast<WCHAR>(0x30 + index % 10);
}

// "Rvq8Root" and the index's low 16 bits as 4 upper-case hexadecimal digits, then NUL.
void BuildSignature(ULONG index, CHAR signature[RootSignatureBytes]) {
  static const char Digits[] = "0123456789ABCDEF";
  std::memcpy(signature, "Rvq8Root", 8);
  for (int i = 0; i < 4; ++i) signature[8 + i] = Digits[(index >> (12 - 4 * i)) & 0xF];
  signature[12] = '\0';
}

// ---- Requests parked by IOCTL_BUS_WAIT_SLOT -------------------------------------------------

void Bus_CancelSlotRequest(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  RootFdoContext* context = ContextOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&context->QueueLock, &irql);
  for (RootPendingSlotRequest& entry : context->PendingSlotRequests) {
    if (entry.Irp == irp) entry.Irp = nullptr;
  }
  KeReleaseSpinLock(&context->QueueLock, irql);
  CompleteRequest(irp, STATUS_CANCELLED, 0);
}

enum class ParkResult { Parked, Cancelled, Failing, Busy };

// Parks `irp` for `slot` unless the gate fails requests (then nothing may wait for ever) or
// the slot already has a waiter. Under StateLock and QueueLock, so that a drain that fails
// the parked requests cannot miss one parked meanwhile.
ParkResult ParkSlotRequest(RootFdoContext* context, PIRP irp, ULONG slot) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  KeAcquireSpinLockAtDpcLevel(&context->QueueLock);
  ParkResult result = ParkResult::Parked;
  RootPendingSlotRequest& entry = context->PendingSlotRequests[slot];
  if (context->QueueState == FailRequests) {
    result = ParkResult::Failing;
  } else if (entry.Irp != nullptr) {
    result = ParkResult::Busy;
  } else {
    IoMarkIrpPending(irp);
    irp->IoStatus.Status = STATUS_PENDING;
    irp->IoStatus.Information = 0;
    entry.Irp = irp;
    entry.SlotIndex = slot;
    IoSetCancelRoutine(irp, Bus_CancelSlotRequest);
    if (IsCancelled(irp) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
      entry.Irp = nullptr;
      result = ParkResult::Cancelled;
    }
  }
  KeReleaseSpinLockFromDpcLevel(&context->QueueLock);
  KeReleaseSpinLock(&context->StateLock, irql);
  return result;
}

// Takes every parked request for which `take` says so, with its cancel routine; a request
// whose cancel routine is already running is left to it.
template <class Take>
void TakeParkedRequests(RootFdoContext* context, PLIST_ENTRY taken, Take take) {
  KIRQL irql;
  KeAcquireSpinLock(&context->QueueLock, &irql);
  for (RootPendingSlotRequest& entry : context->PendingSlotRequests) {
    if (entry.Irp == nullptr || !take(entry.SlotIndex)) continue;
    if (IoSetCancelRoutine(entry.Irp, nullptr) == nullptr) continue;
    InsertTailList(taken, &entry.Irp->Tail.Overlay.ListEntry);
    entry.Irp = nullptr;
  }
  KeReleaseSpinLock(&context->QueueLock, irql);
}

// While the gate fails requests: takes every held request off the queue at once, in arrival
// order, and every parked one, and completes them with STATUS_DELETE_PENDING (a cancelled one
// with STATUS_CANCELLED). Nothing is dispatched, so this may run beside a drain in another
// thread; a request that drain has already taken off the queue stays that drain's. The cancel
// hand-shake is the drain's: a request whose cancel routine runs is left to it.
void FailHeldRequests(RootFdoContext* context) {
  LIST_ENTRY failed;
  LIST_ENTRY cancelled;
  InitializeListHead(&failed);
  InitializeListHead(&cancelled);
  KIRQL irql;
  KeAcquireSpinLock(&context->QueueLock, &irql);
  while (!IsListEmpty(&context->HeldRequests)) {
    PLIST_ENTRY entry = RemoveHeadList(&context->HeldRequests);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
      InitializeListHead(entry);
      continue;
    }
    InsertTailList(IsCancelled(irp) ? &cancelled : &failed, entry);
  }
  KeReleaseSpinLock(&context->QueueLock, irql);
  TakeParkedRequests(context, &failed, [](ULONG) { return true; });

  while (!IsListEmpty(&cancelled)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&cancelled), IRP, Tail.Overlay.ListEntry);
    CompleteRequest(irp, STATUS_CANCELLED, 0);
  }
  while (!IsListEmpty(&failed)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&failed), IRP, Tail.Overlay.ListEntry);
    CompleteRequest(irp, STATUS_DELETE_PENDING, 0);
  }
}

// ---- The service of one request -------------------------------------------------------------

// IOCTL_BUS_CCID_EXCHANGE: the message goes through a zeroed 1024-byte work buffer; exactly
// dwLength + 10 bytes of it are sent, the answer comes back into it.
NTSTATUS ServeExchange(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  UCHAR work[BusWorkBufferSize] = {};
  ULONG copied = inputLength < BusWorkBufferSize ? inputLength : BusWorkBufferSize;
  if (copied != 0 && irp->AssociatedIrp.SystemBuffer != nullptr) {
    std::memcpy(work, irp->AssociatedIrp.SystemBuffer, copied);
  }
  ULONG dwLength = static_cast<ULONG>(work[1]) | (static_cast<ULONG>(work[2]) << 8) |
                   (static_cast<ULONG>(work[3]) << 16) | (static_cast<ULONG>(work[4]) << 24);
  // Computed wide: a dwLength near 2^32 must not wrap into a short message. Anything above
  // the work buffer is left to the bulk-out, which refuses it.
  ULONGLONG total = static_cast<ULONGLONG>(dwLength) + CcidHeaderSize;
  ULONG length = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(total);
  // Never send bytes the sender did not give.
  if (length <= BusWorkBufferSize && length > inputLength) {
    irp->IoStatus.Information = 0;
    return STATUS_INVALID_PARAMETER;
  }
  ULONG received = 0;
  NTSTATUS status = ccid_Exchange(device, work, length, &received);
  if (!NT_SUCCESS(status)) {
    irp->IoStatus.Information = 0;
    return status;
  }
  if (received > outputLength || received > BusWorkBufferSize) {
    irp->IoStatus.Information = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memcpy(irp->AssociatedIrp.SystemBuffer, work, received);
  irp->IoStatus.Information = received;
  return status;
}

}  // namespace

const GUID BusInterfaceClass = {
    0xD35F7840, 0x6A0C, 0x11D2, {0xB8, 0x41, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};

ULONG NextDeviceIndex = 0;
ULONG NextRecordNumber = 0;
BOOLEAN RecordNumbersKnown = FALSE;

// ---- Test seam ------------------------------------------------------------------------------

namespace {
RootSeam InstalledSeam = nullptr;  // atomic loads and stores only
}  // namespace

void Bus_SetTestSeam(RootSeam seam) { __atomic_store_n(&InstalledSeam, seam, __ATOMIC_SEQ_CST); }

void Bus_Seam(RootSeamPoint point, RootFdoContext* context) {
  RootSeam seam = __atomic_load_n(&InstalledSeam, __ATOMIC_SEQ_CST);
  if (seam != nullptr) seam(point, context);
}

// ---- Entry ----------------------------------------------------------------------------------

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  UNREFERENCED_PARAMETER(registryPath);
  // A fresh image starts with its driver-wide state at zero; its first start finds where its
  // record numbers begin (after those of an earlier load, whose records stay until the next
  // boot; none: 0).
  NextDeviceIndex = 0;
  NextRecordNumber = 0;
  RecordNumbersKnown = FALSE;
  dbg_LoadDriver();
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = Bus_Cleanup;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Bus_IoCtl;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Bus_InternalIoCtl;
  driver->MajorFunction[IRP_MJ_POWER] = Bus_Power;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = Bus_SystemControl;
  driver->MajorFunction[IRP_MJ_PNP] = Bus_PnP;
  driver->DriverUnload = Unload;
  driver->DriverExtension->AddDevice = AddDevice;
  return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT driver) {
  UNREFERENCED_PARAMETER(driver);
  dbg_UnloadDriver();
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
  dbg_ReloadVerbose();
  dbg_Text(VerboseDeviceLife, nullptr, "Adding new device");

  ULONG index = NextDeviceIndex++;
  WCHAR name[RootDeviceNameUnits] = {};
  BuildDeviceName(index, name);
  UNICODE_STRING deviceName;
  RtlInitUnicodeString(&deviceName, name);

  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(RootFdoContext), &deviceName,
                                   FILE_DEVICE_BUS_EXTENDER, FILE_DEVICE_SECURE_OPEN, FALSE,
                                   &device);
  if (!NT_SUCCESS(status)) return status;

  RootFdoContext* context = ContextOf(device);
  context->Header.Self = device;
  context->PhysicalDevice = physicalDevice;
  context->RootInstance = index;
  context->DeviceBusIndex = index;
  std::memcpy(context->DeviceName, name, sizeof name);
  context->DeviceName[RootDeviceNameUnits - 1] = 0;
  context->InterfaceName.Buffer = context->DeviceName;
  context->InterfaceName.Length = deviceName.Length;
  context->InterfaceName.MaximumLength = sizeof context->DeviceName;
  BuildSignature(index, context->Signature);

  device->Flags |= DO_POWER_PAGABLE;

  IoInitializeRemoveLock(&context->RemoveLock, 0, 0, 0);
  context->Header.PnpState = NotStarted;
  context->Header.PreviousPnpState = NotStarted;
  context->QueueState = HoldRequests;
  context->Header.IsBusDevice = TRUE;
  context->Header.SystemPowerState = PowerSystemWorking;
  context->Header.DevicePowerState = PowerDeviceD0;
  context->CurrentDevicePower = PowerDeviceD0;
  context->OutstandingRequests = 1;
  InitializeListHead(&context->Children);
  context->ChildCount = 0;
  context->WaitWakeIrp = nullptr;
  context->WaitWakePending = 0;
  KeInitializeEvent(&context->WaitWakeIdle, NotificationEvent, TRUE);
  KeInitializeSpinLock(&context->WaitWakeLock);
  context->WaitWakeCanceller = nullptr;
  context->OpenCount = 0;
  KeInitializeEvent(&context->RemoveEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&context->StopEvent, SynchronizationEvent, TRUE);
  KeInitializeEvent(&context->ListenerIdle, NotificationEvent, TRUE);
  KeInitializeSpinLock(&context->RequestCountLock);
  KeInitializeSpinLock(&context->StateLock);
  KeInitializeSpinLock(&context->QueueLock);
  KeInitializeSpinLock(&context->ListenerLock);
  ExInitializeFastMutex(&context->ChildLock);
  InitializeListHead(&context->HeldRequests);
  context->ChildJobs = 0;
  KeInitializeEvent(&context->ChildJobsIdle, NotificationEvent, TRUE);
  KeInitializeEvent(&context->ChildJobsCancel, NotificationEvent, FALSE);

  POWER_STATE powerState;
  powerState.DeviceState = PowerDeviceD0;
  PoSetPowerState(device, DevicePowerState, powerState);

  context->LowerDevice = IoAttachDeviceToDeviceStack(device, physicalDevice);
  if (context->LowerDevice == nullptr) {
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }

  status = IoRegisterDeviceInterface(physicalDevice, &BusInterfaceClass, nullptr,
                                     &context->InterfaceName);
  if (!NT_SUCCESS(status)) {
    IoDetachDevice(context->LowerDevice);
    IoDeleteDevice(device);
    return status;
  }

  // The name is traced empty when the property cannot be read; the last unit stays NUL so
  // that the trace never reads past the buffer.
  WCHAR physicalName[PhysicalNameBytes / sizeof(WCHAR)] = {};
  ULONG resultLength = 0;
  if (!NT_SUCCESS(IoGetDeviceProperty(physicalDevice, DevicePropertyPhysicalDeviceObjectName,
                                      PhysicalNameBytes, physicalName, &resultLength))) {
    physicalName[0] = 0;
  }
  physicalName[PhysicalNameBytes / sizeof(WCHAR) - 1] = 0;
  dbg_WideText(VerboseDeviceLife, nullptr, "Device name : ", physicalName);

  status = ccid_AllocateListener(device);
  if (!NT_SUCCESS(status)) {
    RtlFreeUnicodeString(&context->InterfaceName);
    IoDetachDevice(context->LowerDevice);
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }

  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return status;
}

// ---- Create and close -----------------------------------------------------------------------

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  dbg_Text(VerboseDeviceLife, nullptr, "DispatchCreate");
  if (!IsBusDevice(device)) return CompleteRequest(irp, STATUS_SUCCESS, 0);
  RootFdoContext* context = ContextOf(device);
  NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
  // Read together under StateLock: a stop sets the state before it frees the interface.
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  bool started = context->Header.PnpState == Started;
  auto* info = static_cast<const USBD_INTERFACE_INFORMATION*>(context->InterfaceInfo);
  // An interface without pipes cannot carry an exchange: the device is not usable.
  bool usable = started && info != nullptr && info->NumberOfPipes != 0;
  if (usable) InterlockedIncrement(&context->OpenCount);
  KeReleaseSpinLock(&context->StateLock, irql);
  if (usable) {
    status = STATUS_SUCCESS;
  } else {
    dbg_FileLine(VerboseAlways, nullptr, "STATUS_INVALID_DEVICE_STATE", SourceFile, __LINE__);
  }
  return CompleteRequest(irp, status, 0);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  dbg_Text(VerboseDeviceLife, nullptr, "DispatchClose");
  if (!IsBusDevice(device)) return CompleteRequest(irp, STATUS_SUCCESS, 0);
  RootFdoContext* context = ContextOf(device);
  // The handle is gone whatever is answered: the count follows the open handles.
  if (InterlockedExchangeAdd(&context->OpenCount, -1) <= 0) {
    InterlockedIncrement(&context->OpenCount);
  }
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  bool configured = context->InterfaceInfo != nullptr;
  KeReleaseSpinLock(&context->StateLock, irql);
  NTSTATUS status = STATUS_SUCCESS;
  if (!configured) {
    dbg_FileLine(VerboseAlways, nullptr, "STATUS_INVALID_DEVICE_STATE", SourceFile, __LINE__);
    status = STATUS_INVALID_DEVICE_STATE;
  }
  return CompleteRequest(irp, status, 0);
}

// ---- Outstanding-request count --------------------------------------------------------------

LONG Bus_EnterRequest(RootFdoContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->RequestCountLock, &irql);
  LONG count = InterlockedIncrement(&context->OutstandingRequests);
  if (count == 2) KeClearEvent(&context->StopEvent);
  KeReleaseSpinLock(&context->RequestCountLock, irql);
  return count;
}

LONG Bus_LeaveRequest(RootFdoContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->RequestCountLock, &irql);
  LONG count = InterlockedDecrement(&context->OutstandingRequests);
  if (count == 1) KeSetEvent(&context->StopEvent, IO_NO_INCREMENT, FALSE);
  if (count == 0) KeSetEvent(&context->RemoveEvent, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&context->RequestCountLock, irql);
  return count;
}

RootPnpState Bus_GetPnpState(RootFdoContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  RootPnpState state = context->Header.PnpState;
  KeReleaseSpinLock(&context->StateLock, irql);
  return state;
}

// ---- The gate -------------------------------------------------------------------------------

NTSTATUS Bus_HoldRequest(RootFdoContext* context, PIRP irp) {
  IoMarkIrpPending(irp);
  bool cancelled = false;
  KIRQL irql;
  KeAcquireSpinLock(&context->QueueLock, &irql);
  IoSetCancelRoutine(irp, Bus_CancelHeldRequest);
  if (IsCancelled(irp) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    cancelled = true;
  } else {
    InsertTailList(&context->HeldRequests, &irp->Tail.Overlay.ListEntry);
  }
  KeReleaseSpinLock(&context->QueueLock, irql);
  if (cancelled) {
    CompleteRequest(irp, STATUS_CANCELLED, 0);
  } else {
    // The service that closed the gate may have ended between the decision to hold and the
    // insertion, its drain finding nothing: then this request is served by a new drain.
    // While the gate fails requests, one held behind a request in service is failed at once
    // rather than after that service, which may wait up to 90 s for its answer.
    KeAcquireSpinLock(&context->StateLock, &irql);
    bool open = !GateHoldsLocked(context);
    bool failing = context->QueueState == FailRequests;
    KeReleaseSpinLock(&context->StateLock, irql);
    if (open || failing) Bus_ProcessHeldRequests(context);
  }
  Bus_LeaveRequest(context);
  return STATUS_PENDING;
}

void Bus_CancelHeldRequest(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  RootFdoContext* context = ContextOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&context->QueueLock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  InitializeListHead(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&context->QueueLock, irql);
  CompleteRequest(irp, STATUS_CANCELLED, 0);
}

void Bus_ProcessHeldRequests(RootFdoContext* context) {
  // Failing the held requests dispatches none of them: it need not wait for a drain that runs
  // in another thread, which may be stuck in a replayed exchange for as long as its bulk-in
  // waits.
  if (ReadQueueState(context) == FailRequests) FailHeldRequests(context);

  LIST_ENTRY cancelled;
  InitializeListHead(&cancelled);
  KIRQL irql;
  KeAcquireSpinLock(&context->QueueLock, &irql);
  if (context->Draining) {
    // One drain at a time, and never a nested one: the running drain goes round again.
    context->DrainAgain = 1;
    KeReleaseSpinLock(&context->QueueLock, irql);
    return;
  }
  context->Draining = 1;
  do {
    context->DrainAgain = 0;
    while (!IsListEmpty(&context->HeldRequests)) {
      PLIST_ENTRY entry = RemoveHeadList(&context->HeldRequests);
      PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
      PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
      if (routine == nullptr) {
        // Its cancel routine runs and will unlink it: make that unlink harmless.
        InitializeListHead(entry);
        continue;
      }
      if (IsCancelled(irp)) {
        InsertTailList(&cancelled, entry);
        continue;
      }
      KeReleaseSpinLock(&context->QueueLock, irql);
      NTSTATUS status;
      if (ReadQueueState(context) == FailRequests) {
        status = CompleteRequest(irp, STATUS_DELETE_PENDING, 0);
      } else if (IoGetCurrentIrpStackLocation(irp)->MajorFunction ==
                 IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        status = Bus_InternalIoCtl(context->Header.Self, irp);
      } else {
        status = Bus_IoCtl(context->Header.Self, irp);
      }
      KeAcquireSpinLock(&context->QueueLock, &irql);
      // Held again (the gate closed meanwhile) or parked: the rest stay held, unless someone
      // asked for a drain meanwhile.
      if (status == STATUS_PENDING) break;
    }
  } while (context->DrainAgain);
  context->Draining = 0;
  KeReleaseSpinLock(&context->QueueLock, irql);

  while (!IsListEmpty(&cancelled)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&cancelled), IRP, Tail.Overlay.ListEntry);
    CompleteRequest(irp, STATUS_CANCELLED, 0);
  }
  // Requests held or parked while this drain ran, when the gate turned to failing meanwhile.
  if (ReadQueueState(context) == FailRequests) FailHeldRequests(context);
}

void Bus_CompleteSlotWaiters(RootFdoContext* context, ULONG word) {
  UCHAR bytes[4];
  std::memcpy(bytes, &word, sizeof bytes);
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  // bmSlotICCState: two bits per slot from byte 1 on; the higher bit says "changed".
  TakeParkedRequests(context, &taken, [&](ULONG slot) {
    return slot < SlotChangeSlots && (bytes[1 + slot / 4] & (2u << (2 * (slot % 4)))) != 0;
  });
  while (!IsListEmpty(&taken)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
    ULONG_PTR information = 0;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength >= sizeof word &&
        irp->AssociatedIrp.SystemBuffer != nullptr) {
      std::memcpy(irp->AssociatedIrp.SystemBuffer, &word, sizeof word);
      information = sizeof word;
    }
    CompleteRequest(irp, STATUS_SUCCESS, information);
  }
}

// ---- Dispatch -------------------------------------------------------------------------------

NTSTATUS Bus_IoCtl(PDEVICE_OBJECT device, PIRP irp) {
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (!IsBusDevice(device)) {
    dbg_FileLine(VerboseFailures, nullptr, "Bus_IoCtl->STATUS_INVALID_DEVICE_REQUEST",
                 SourceFile, __LINE__);
    status = CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    dbg_Status(VerboseFailures, nullptr, "Bus_IoCtl", static_cast<ULONG>(status));
    return status;
  }
  // The private codes carry raw CCID commands to every card of the coupler: only the slot
  // driver, in kernel mode, may send them, never an application that opened the device.
  if (irp->RequestorMode != KernelMode) {
    dbg_FileLine(VerboseFailures, nullptr, "Bus_IoCtl->STATUS_ACCESS_DENIED", SourceFile,
                 __LINE__);
    status = CompleteRequest(irp, STATUS_ACCESS_DENIED, 0);
    dbg_Status(VerboseFailures, nullptr, "Bus_IoCtl", static_cast<ULONG>(status));
    return status;
  }
  RootFdoContext* context = ContextOf(device);
  Bus_EnterRequest(context);

  bool inService = false;
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  if (GateHoldsLocked(context)) {
    KeReleaseSpinLock(&context->StateLock, irql);
    dbg_FileLine(VerboseFailures, nullptr, "Bus_IoCtl->HoldRequests", SourceFile, __LINE__);
    return Bus_HoldRequest(context, irp);
  }
  bool removed = context->Header.PnpState == Removed;
  if (!removed) {
    context->RequestInService = 1;
    inService = true;
  }
  KeReleaseSpinLock(&context->StateLock, irql);

  bool markedPending = false;  // parked, or cancelled just as it was parked
  if (removed) {
    dbg_FileLine(VerboseFailures, nullptr, "Bus_IoCtl->STATUS_NO_SUCH_DEVICE", SourceFile,
                 __LINE__);
    status = STATUS_NO_SUCH_DEVICE;
    irp->IoStatus.Information = 0;
  } else {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
      case IOCTL_BUS_CCID_EXCHANGE:
        status = ServeExchange(device, irp);
        break;
      case IOCTL_BUS_GET_SLOT_CHANGE:
        if (WriteSlotChangeWord(context, irp)) {
          irp->IoStatus.Information = sizeof(ULONG);
          status = STATUS_SUCCESS;
        } else {
          status = STATUS_BUFFER_TOO_SMALL;
        }
        break;
      case IOCTL_BUS_WAIT_SLOT: {
        const auto* input = static_cast<const CHAR*>(irp->AssociatedIrp.SystemBuffer);
        LONG slot = -1;
        if (stack->Parameters.DeviceIoControl.InputBufferLength >= 1 && input != nullptr) {
          slot = static_cast<signed char>(input[0]);
        }
        if (slot < 0 || slot >= static_cast<LONG>(context->SlotCount)) {
          status = STATUS_INVALID_PARAMETER;
          break;
        }
        switch (ParkSlotRequest(context, irp, static_cast<ULONG>(slot))) {
          case ParkResult::Parked:
            markedPending = true;
            status = STATUS_PENDING;
            break;
          case ParkResult::Cancelled:
            // Marked pending already: completed here, answered STATUS_PENDING.
            markedPending = true;
            CompleteRequest(irp, STATUS_CANCELLED, 0);
            status = STATUS_PENDING;
            break;
          case ParkResult::Failing:
            status = STATUS_DELETE_PENDING;
            break;
          case ParkResult::Busy:
            status = STATUS_DEVICE_BUSY;
            break;
        }
        break;
      }
      default:
        dbg_FileLine(VerboseFailures, nullptr, "Bus_IoCtl->STATUS_INVALID_PARAMETER",
                     SourceFile, __LINE__);
        status = STATUS_INVALID_PARAMETER;
        break;
    }
  }

  // A parked request may be completed by another thread from now on: hands off.
  if (!markedPending) CompleteRequest(irp, status, irp->IoStatus.Information);

  if (inService) {
    // QueueState keeps whatever Plug and Play gave it meanwhile.
    KeAcquireSpinLock(&context->StateLock, &irql);
    context->RequestInService = 0;
    KeReleaseSpinLock(&context->StateLock, irql);
  }
  Bus_ProcessHeldRequests(context);
  Bus_LeaveRequest(context);
  if (markedPending) return STATUS_PENDING;
  if (status != STATUS_SUCCESS) {
    dbg_Status(VerboseFailures, nullptr, "Bus_IoCtl", static_cast<ULONG>(status));
  }
  return status;
}

NTSTATUS Bus_InternalIoCtl(PDEVICE_OBJECT device, PIRP irp) {
  if (!IsBusDevice(device)) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (irp->RequestorMode != KernelMode) return CompleteRequest(irp, STATUS_ACCESS_DENIED, 0);
  RootFdoContext* context = ContextOf(device);
  Bus_EnterRequest(context);

  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  if (GateHoldsLocked(context)) {
    KeReleaseSpinLock(&context->StateLock, irql);
    return Bus_HoldRequest(context, irp);
  }
  bool removed = context->Header.PnpState == Removed;
  KeReleaseSpinLock(&context->StateLock, irql);

  NTSTATUS status = STATUS_INVALID_PARAMETER;
  ULONG_PTR information = 0;
  if (removed) {
    status = STATUS_NO_SUCH_DEVICE;
  } else {
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
      case IOCTL_BUS_GET_SLOT_CHANGE:
        if (WriteSlotChangeWord(context, irp)) {
          information = sizeof(ULONG);
          status = STATUS_SUCCESS;
        } else {
          status = STATUS_BUFFER_TOO_SMALL;
        }
        break;
      case IOCTL_BUS_WAIT_SLOT:
        // The word, and "ask again": the request is finished here, so that nothing is left
        // uncompleted and its count goes with it. An error status carries no output back.
        WriteSlotChangeWord(context, irp);
        status = STATUS_MORE_PROCESSING_REQUIRED;
        break;
      default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
  }
  CompleteRequest(irp, status, information);
  Bus_ProcessHeldRequests(context);
  Bus_LeaveRequest(context);
  return status;
}

// ---- System control (WMI): the bus device is no data provider -------------------------------

NTSTATUS Bus_SystemControl(PDEVICE_OBJECT device, PIRP irp) {
  if (!IsBusDevice(device)) {
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  RootFdoContext* context = ContextOf(device);
  Bus_EnterRequest(context);
  NTSTATUS status;
  if (Bus_GetPnpState(context) == Removed) {
    status = CompleteRequest(irp, STATUS_NO_SUCH_DEVICE, 0);
  } else {
    IoSkipCurrentIrpStackLocation(irp);
    status = IoCallDriver(context->LowerDevice, irp);
  }
  Bus_LeaveRequest(context);
  return status;
}

NTSTATUS Bus_Cleanup(PDEVICE_OBJECT device, PIRP irp) {
  if (!IsBusDevice(device)) return CompleteRequest(irp, STATUS_SUCCESS, 0);
  RootFdoContext* context = ContextOf(device);
  Bus_EnterRequest(context);
  CompleteRequest(irp, STATUS_SUCCESS, 0);
  Bus_LeaveRequest(context);
  return STATUS_SUCCESS;
}

}  // namespace rvq8pcsc_root
