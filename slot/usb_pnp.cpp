// Plug and Play of the reader device: start, the stop and remove queries and their cancels,
// stop, surprise removal and removal, the capabilities and device-relations queries, and the
// cleanup of an open handle; with the outstanding-request count and the release of held
// device-control requests that every dispatch routine relies on.
//
// Threads. Plug and Play requests arrive one at a time in the system's PnP thread at passive
// level; create, cleanup, device control, power and system control may run beside them in
// other threads. Locks: StateLock (DeviceState, PreviousDeviceState, QueueState), QueueLock
// (NewRequestsQueue) and IOCountLock (OutstandingIO with StopEvent and RemoveEvent) are spin
// locks, never held together and never held while a request is completed or passed on.
//
// Decisions of this driver:
// - Polling ends at the stop and remove queries, not only at the stop and removal: the queries
//   reach the readers before their root, which then holds bus requests until it starts again,
//   so a polling thread still running would wait in the root's queue while the reader's stop
//   or removal waits for it. The query notes whether a thread ran (PollAfterRestart); an open
//   while the device is on its way out asks for polling the same way instead of starting it.
// - A stop keeps the reader's SMCLIB state and ReaderContext. The start after a stop, or a
//   cancelled query, sets PollingEnabled again and, when polling was running or asked for,
//   starts a new thread that keeps the card state SMCLIB holds. The reader's resources are
//   released once, by the removal.
// - The device registers with WMI at its first start only; a start after a stop finds it
//   registered already, and a value set through WMI stays across the stop.
// - The removal ends a tracking request that SMCLIB parked after the removal's first look (a
//   request that was already past the queue when the removal began), before SMCLIB's state
//   goes: no request is left behind in a freed reader.
// - A release of held requests stops when the queue holds requests again (a state change that
//   raced with it): a request handed back to the queue is not taken round again for ever.
#include "platform/kernel/io_interface.h"
#include "slot/ccid.h"
#include "slot/trace.h"
#include "slot/usb_drv.h"

namespace rvq8pcsc_slot {

namespace {

constexpr ULONG VerboseFailures = 0x00000001;
constexpr ULONG VerboseDeviceLife = 0x00010000;

// Flag changes of the capabilities answer: Removable cleared; SilentInstall, SurpriseRemovalOK
// and NoDisplayInUI set.
constexpr ULONG CapabilitiesCleared = DEVICE_CAP_REMOVABLE;
constexpr ULONG CapabilitiesSet =
    DEVICE_CAP_SILENT_INSTALL | DEVICE_CAP_SURPRISE_REMOVAL_OK | DEVICE_CAP_NO_DISPLAY_IN_UI;
static_assert((CapabilitiesCleared | CapabilitiesSet) == 0x20290);

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS PassDown(SlotDeviceContext* context, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(context->LowerDeviceObject, irp);
}

NTSTATUS PassDownWithSuccess(SlotDeviceContext* context, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  return PassDown(context, irp);
}

NTSTATUS CompletionSignal(PDEVICE_OBJECT, PIRP, PVOID event) {
  KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Forwards the request to the lower driver and waits; the request is this driver's again.
NTSTATUS ForwardAndWait(SlotDeviceContext* context, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, CompletionSignal, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(context->LowerDeviceObject, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  return irp->IoStatus.Status;
}

ULONG ReadDeviceState(SlotDeviceContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  ULONG state = context->DeviceState;
  KeReleaseSpinLock(&context->StateLock, irql);
  return state;
}

// Every change of DeviceState saves the old one.
void SetDeviceState(SlotDeviceContext* context, ULONG state) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  context->PreviousDeviceState = context->DeviceState;
  context->DeviceState = state;
  KeReleaseSpinLock(&context->StateLock, irql);
}

void SetDeviceAndQueueState(SlotDeviceContext* context, ULONG state, ULONG queue) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  context->PreviousDeviceState = context->DeviceState;
  context->DeviceState = state;
  context->QueueState = queue;
  KeReleaseSpinLock(&context->StateLock, irql);
}

void SetQueueState(SlotDeviceContext* context, ULONG queue) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  context->QueueState = queue;
  KeReleaseSpinLock(&context->StateLock, irql);
}

ULONG ReadQueueState(SlotDeviceContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  ULONG queue = context->QueueState;
  KeReleaseSpinLock(&context->StateLock, irql);
  return queue;
}

// The request's Cancel flag, read under the cancel spin lock that IoCancelIrp sets it under.
bool IsCancelled(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  bool cancelled = irp->Cancel != 0;
  IoReleaseCancelSpinLock(irql);
  return cancelled;
}

// Ends the polling thread, noting that one ran so that the device's return starts it again.
void EndPolling(SlotDeviceContext* context) {
  PSMARTCARD_EXTENSION extension = &context->SmartcardExtension;
  ReaderContext* reader = extension->ReaderExtension;
  context->PollingEnabled = 0;
  if (ccid_PollingThreadExists(reader)) InterlockedExchange(&reader->PollAfterRestart, 1);
  ccid_StopPolling(extension, TRUE, TRUE);
}

// The device is back (start after a stop, cancelled query): polling as it was. A thread that
// cannot be created now (traced by the restart) stays asked for: the next return of the device
// tries again, as an open of the started reader does.
void ResumePolling(PDEVICE_OBJECT device, SlotDeviceContext* context) {
  ReaderContext* reader = context->SmartcardExtension.ReaderExtension;
  context->PollingEnabled = 1;
  if (InterlockedExchange(&reader->PollAfterRestart, 0) == 0) return;
  if (!NT_SUCCESS(ccid_RestartPolling(device))) InterlockedExchange(&reader->PollAfterRestart, 1);
}

void WithdrawInterface(SlotDeviceContext* context) {
  if (context->InterfaceName.Buffer == nullptr) return;
  IoSetDeviceInterfaceState(&context->InterfaceName, FALSE);
  RtlFreeUnicodeString(&context->InterfaceName);
}

// ---- Handlers ---------------------------------------------------------------------------------

NTSTATUS StartDevice(PDEVICE_OBJECT device, SlotDeviceContext* context, PIRP irp) {
  NTSTATUS status = ForwardAndWait(context, irp);
  if (!NT_SUCCESS(status)) return status;
  status = IoSetDeviceInterfaceState(&context->InterfaceName, TRUE);
  if (!NT_SUCCESS(status)) return status;

  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  const ULONG before = context->DeviceState;
  context->PreviousDeviceState = context->DeviceState;
  context->DeviceState = Started;
  context->QueueState = AllowRequests;
  KeReleaseSpinLock(&context->StateLock, irql);

  // Back from a stop: the reader kept its state; polling comes back as it was.
  if (before == Stopped) ResumePolling(device, context);
  ReleaseHeldRequests(context);

  status = IoRegisterShutdownNotification(device);
  if (!NT_SUCCESS(status)) return status;
  if (before == Stopped) return STATUS_SUCCESS;
  return WmiRegister(context);
}

// Query stop and query remove: requests are held from now on; the query goes down once no
// other request of the device is in flight.
NTSTATUS QueryStopOrRemove(SlotDeviceContext* context, PIRP irp, ULONG pending) {
  SetDeviceAndQueueState(context, pending, HoldRequests);
  DecrementIoCount(context);
  KeWaitForSingleObject(&context->StopEvent, Executive, KernelMode, FALSE, nullptr);
  EndPolling(context);
  return PassDownWithSuccess(context, irp);
}

NTSTATUS CancelStopOrRemove(PDEVICE_OBJECT device, SlotDeviceContext* context, PIRP irp,
                            ULONG pending) {
  if (ReadDeviceState(context) != pending) return STATUS_SUCCESS;
  NTSTATUS status = ForwardAndWait(context, irp);
  if (NT_SUCCESS(status)) {
    KIRQL irql;
    KeAcquireSpinLock(&context->StateLock, &irql);
    context->DeviceState = context->PreviousDeviceState;
    context->QueueState = AllowRequests;
    KeReleaseSpinLock(&context->StateLock, irql);
    ResumePolling(device, context);
    ReleaseHeldRequests(context);
  }
  return status;
}

NTSTATUS StopDevice(SlotDeviceContext* context, PIRP irp) {
  EndPolling(context);
  SetDeviceState(context, Stopped);
  return PassDownWithSuccess(context, irp);
}

NTSTATUS SurpriseRemoval(SlotDeviceContext* context, PIRP irp) {
  SetDeviceAndQueueState(context, SurpriseRemoved, FailRequests);
  ReleaseHeldRequests(context);
  context->PollingEnabled = 0;
  WithdrawInterface(context);
  PSMARTCARD_EXTENSION extension = &context->SmartcardExtension;
  const ReaderContext* reader = extension->ReaderExtension;
  ReleaseUnit(reader->UsbProductId, reader->SlotIndex, extension->VendorAttr.UnitNo);
  return PassDownWithSuccess(context, irp);
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT device, SlotDeviceContext* context, PIRP irp) {
  PSMARTCARD_EXTENSION extension = &context->SmartcardExtension;
  if (extension->OsData != nullptr) SCR_CompleteCardTracking(extension);
  context->PollingEnabled = 0;
  if (ReadDeviceState(context) != SurpriseRemoved) {
    SetQueueState(context, FailRequests);
    ReleaseHeldRequests(context);
    WithdrawInterface(context);
  }
  SetDeviceState(context, Removed);
  WmiDeregister(context);

  DecrementIoCount(context);
  DecrementIoCount(context);
  KeWaitForSingleObject(&context->RemoveEvent, Executive, KernelMode, FALSE, nullptr);

  if (extension->ReaderExtension != nullptr) ccid_StopPolling(extension, TRUE, TRUE);
  ReleaseReaderResources(device);

  NTSTATUS status = PassDownWithSuccess(context, irp);
  IoDetachDevice(context->LowerDeviceObject);
  IoDeleteDevice(device);
  return status;
}

NTSTATUS QueryCapabilities(SlotDeviceContext* context, PIRP irp) {
  PDEVICE_CAPABILITIES capabilities =
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  if (capabilities == nullptr || capabilities->Version < 1 ||
      capabilities->Size < sizeof(DEVICE_CAPABILITIES)) {
    return STATUS_UNSUCCESSFUL;
  }
  capabilities->Flags = (capabilities->Flags & ~CapabilitiesCleared) | CapabilitiesSet;
  irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = ForwardAndWait(context, irp);
  if (NT_SUCCESS(status)) {
    capabilities->Flags = (capabilities->Flags & ~CapabilitiesCleared) | CapabilitiesSet;
    context->DeviceCapabilities = *capabilities;
  }
  return status;
}

// Completes the request itself.
NTSTATUS QueryDeviceRelations(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) {
    return CompleteRequest(irp, irp->IoStatus.Status, 0);
  }
  auto* relations = static_cast<PDEVICE_RELATIONS>(
      ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), SlotPoolTag));
  if (relations == nullptr) {
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", "usb_pnp", 1308);
    return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, irp->IoStatus.Information);
  }
  relations->Count = 1;
  relations->Objects[0] = device;
  ObReferenceObject(device);
  auto* previous = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
  if (previous != nullptr) ExFreePool(previous);
  return CompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

}  // namespace

// ---- The request count ------------------------------------------------------------------------

LONG IncrementIoCount(SlotDeviceContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->IOCountLock, &irql);
  LONG count = InterlockedIncrement(&context->OutstandingIO);
  if (count == 2) KeClearEvent(&context->StopEvent);
  KeReleaseSpinLock(&context->IOCountLock, irql);
  return count;
}

LONG DecrementIoCount(SlotDeviceContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->IOCountLock, &irql);
  LONG count = InterlockedDecrement(&context->OutstandingIO);
  if (count == 1) KeSetEvent(&context->StopEvent, IO_NO_INCREMENT, FALSE);
  if (count == 0) KeSetEvent(&context->RemoveEvent, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&context->IOCountLock, irql);
  return count;
}

// ---- Held requests ----------------------------------------------------------------------------

void ReleaseHeldRequests(SlotDeviceContext* context) {
  LIST_ENTRY cancelled;
  InitializeListHead(&cancelled);
  KIRQL irql;
  KeAcquireSpinLock(&context->QueueLock, &irql);
  while (!IsListEmpty(&context->NewRequestsQueue)) {
    PLIST_ENTRY entry = RemoveHeadList(&context->NewRequestsQueue);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    bool hadCancelRoutine = IoSetCancelRoutine(irp, nullptr) != nullptr;
    if (!hadCancelRoutine) {
      // Its cancel routine runs: it unlinks the request (a no-op now) and completes it.
      InitializeListHead(entry);
      continue;
    }
    if (IsCancelled(irp)) {
      InsertTailList(&cancelled, entry);
      continue;
    }
    KeReleaseSpinLock(&context->QueueLock, irql);
    ULONG queue = ReadQueueState(context);
    if (queue == HoldRequests) {
      // Requests are held again: this one goes back to the head, cancelable, and stays.
      KeAcquireSpinLock(&context->QueueLock, &irql);
      InsertHeadList(&context->NewRequestsQueue, entry);
      IoSetCancelRoutine(irp, CancelQueuedRequest);
      if (IsCancelled(irp) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        RemoveEntryList(entry);
        InsertTailList(&cancelled, entry);
      }
      break;
    }
    if (queue == FailRequests) {
      CompleteRequest(irp, STATUS_DELETE_PENDING, 0);
    } else {
      DispatchDeviceControl(context->DeviceObject, irp);
    }
    KeAcquireSpinLock(&context->QueueLock, &irql);
  }
  KeReleaseSpinLock(&context->QueueLock, irql);
  while (!IsListEmpty(&cancelled)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&cancelled), IRP, Tail.Overlay.ListEntry);
    CompleteRequest(irp, STATUS_CANCELLED, 0);
  }
}

void ReleaseReaderResources(PDEVICE_OBJECT device) {
  SlotDeviceContext* context = SlotContextOf(device);
  PSMARTCARD_EXTENSION extension = &context->SmartcardExtension;
  ReaderContext* reader = extension->ReaderExtension;
  if (reader == nullptr) return;
  if (reader->PowerWorkItem != nullptr) {
    IoFreeWorkItem(reader->PowerWorkItem);
    reader->PowerWorkItem = nullptr;
  }
  if (extension->OsData != nullptr) {
    // SMCLIB's state goes with no request parked in it.
    SCR_CompleteCardTracking(extension);
    SmartcardExit(extension);
  }
  if (reader->RootFileObject != nullptr) ObDereferenceObject(reader->RootFileObject);
  extension->ReaderExtension = nullptr;
  ExFreePoolWithTag(reader, SlotPoolTag);
}

// ---- Dispatch ---------------------------------------------------------------------------------

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  SlotDeviceContext* context = SlotContextOf(device);
  if (ReadDeviceState(context) == Removed) return CompleteRequest(irp, STATUS_DELETE_PENDING, 0);
  IncrementIoCount(context);
  NTSTATUS status;
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      dbg_Text(VerboseDeviceLife, nullptr, "StartDevice");
      status = StartDevice(device, context, irp);
      CompleteRequest(irp, status, 0);
      DecrementIoCount(context);
      return status;

    case IRP_MN_QUERY_REMOVE_DEVICE:
      status = QueryStopOrRemove(context, irp, RemovePending);
      dbg_Text(VerboseDeviceLife, nullptr,
               NT_SUCCESS(status) ? "QueryRemoveDevice:YES" : "QueryRemoveDevice:NO");
      return status;

    case IRP_MN_REMOVE_DEVICE:
      dbg_Text(VerboseDeviceLife, nullptr, "RemoveDevice");
      return RemoveDevice(device, context, irp);

    case IRP_MN_CANCEL_REMOVE_DEVICE:
      dbg_Text(VerboseDeviceLife, nullptr, "CancelRemoveDevice");
      status = CancelStopOrRemove(device, context, irp, RemovePending);
      CompleteRequest(irp, status, 0);
      DecrementIoCount(context);
      return status;

    case IRP_MN_STOP_DEVICE:
      dbg_Text(VerboseDeviceLife, nullptr, "StopDevice");
      status = StopDevice(context, irp);
      DecrementIoCount(context);
      return status;

    case IRP_MN_QUERY_STOP_DEVICE:
      dbg_Text(VerboseDeviceLife, nullptr, "QueryStopDevice:YES");
      return QueryStopOrRemove(context, irp, StopPending);

    case IRP_MN_CANCEL_STOP_DEVICE:
      dbg_Text(VerboseDeviceLife, nullptr, "CancelStopDevice");
      status = CancelStopOrRemove(device, context, irp, StopPending);
      CompleteRequest(irp, status, 0);
      DecrementIoCount(context);
      return status;

    case IRP_MN_QUERY_DEVICE_RELATIONS:
      dbg_Text(VerboseDeviceLife, nullptr, "QueryDeviceRelations");
      status = QueryDeviceRelations(device, irp);
      DecrementIoCount(context);
      return status;

    case IRP_MN_QUERY_CAPABILITIES:
      dbg_Text(VerboseDeviceLife, nullptr, "QueryCapabilities");
      status = QueryCapabilities(context, irp);
      CompleteRequest(irp, status, 0);
      DecrementIoCount(context);
      return status;

    case IRP_MN_SURPRISE_REMOVAL:
      dbg_Text(VerboseDeviceLife, nullptr, "SurpriseRemoval");
      status = SurpriseRemoval(context, irp);
      DecrementIoCount(context);
      return status;

    default:
      status = PassDown(context, irp);
      DecrementIoCount(context);
      return status;
  }
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
  SlotDeviceContext* context = SlotContextOf(device);
  IncrementIoCount(context);
  PSMARTCARD_EXTENSION extension = &context->SmartcardExtension;
  // An application may close its handle while the reader is being removed. Counted before the
  // state is read: a removal that sets the state after the read waits for this cleanup before
  // SMCLIB's state goes; one that set it before has completed the tracking request already,
  // and may be releasing SMCLIB's state right now, so it is not touched.
  // The parked request ends as its cancel routine would end it. It is looked at under
  // OsData->SpinLock, under which SMCLIB parks it, then the cancel spin lock, and taken out
  // before either is released: no other completer can end it meanwhile.
  if (ReadDeviceState(context) != Removed && extension->OsData != nullptr) {
    SCR_CompleteCardTracking(extension);
  }
  CompleteRequest(irp, STATUS_SUCCESS, 0);
  DecrementIoCount(context);
  return STATUS_SUCCESS;
}

}  // namespace rvq8pcsc_slot
