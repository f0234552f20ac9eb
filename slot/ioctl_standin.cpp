// Stand-in for the device-control module (ioctl.cpp) while it is written: device control goes
// straight to SMCLIB when requests are allowed, waits in the held-request queue while they are
// held and fails while the device goes away; no vendor code is served. The build leaves this
// file out as soon as ioctl.cpp exists (CMakeLists.txt).
#include "slot/usb_drv.h"

namespace rvq8pcsc_slot {

namespace {

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

ULONG ReadQueueState(SlotDeviceContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  ULONG state = context->QueueState;
  KeReleaseSpinLock(&context->StateLock, irql);
  return state;
}

}  // namespace

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  SlotDeviceContext* context = SlotContextOf(device);
  IncrementIoCount(context);
  NTSTATUS status;
  if (context->DeviceState == Removed) {
    status = Complete(irp, STATUS_DELETE_PENDING);
  } else {
    switch (ReadQueueState(context)) {
      case AllowRequests:
        status = SmartcardDeviceControl(&context->SmartcardExtension, irp);
        break;
      case HoldRequests:
        return QueueDeviceControlRequest(context, irp);
      default:
        status = Complete(irp, STATUS_DELETE_PENDING);
        break;
    }
  }
  DecrementIoCount(context);
  return status;
}

NTSTATUS QueueDeviceControlRequest(SlotDeviceContext* context, PIRP irp) {
  IoMarkIrpPending(irp);
  KIRQL irql;
  KeAcquireSpinLock(&context->QueueLock, &irql);
  InsertTailList(&context->NewRequestsQueue, &irp->Tail.Overlay.ListEntry);
  IoSetCancelRoutine(irp, CancelQueuedRequest);
  bool cancelled = false;
  {
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    cancelled = irp->Cancel != 0;
    IoReleaseCancelSpinLock(cancelIrql);
  }
  if (cancelled && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&context->QueueLock, irql);
    Complete(irp, STATUS_CANCELLED);
  } else {
    KeReleaseSpinLock(&context->QueueLock, irql);
  }
  DecrementIoCount(context);
  return STATUS_PENDING;
}

void CancelQueuedRequest(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  SlotDeviceContext* context = SlotContextOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&context->QueueLock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&context->QueueLock, irql);
  Complete(irp, STATUS_CANCELLED);
}

NTSTATUS SCR_VendorIoctl(PSMARTCARD_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
  return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace rvq8pcsc_slot
