// Device control of a reader device: the gate that lets a request through to SMCLIB, holds it
// while the device does not accept requests, or refuses it; the queue of held requests with
// its cancel routine; and the reader's vendor codes, among them the CCID escape.
//
// Who completes a held request (each exactly once):
//   - QueueDeviceControlRequest, when the request was cancelled before its cancel routine was
//     set and the routine is still there to take back;
//   - CancelQueuedRequest, when IoCancelIrp took the routine (the request is, or is about to
//     be, in NewRequestsQueue: QueueLock makes the unlink wait for the insertion);
//   - ReleaseHeldRequests, when it takes the routine back first.
// The request is never touched after QueueLock is released with it in the queue.
//
// Locks: StateLock (read of QueueState and DeviceState) and QueueLock are taken alone; the
// cancel routine releases the cancel spin lock before it takes QueueLock. No lock is held
// while a request is completed or handed to SMCLIB.
#include <cstring>

#include "slot/ccid.h"
#include "slot/trace.h"
#include "slot/usb_drv.h"

namespace rvq8pcsc_slot {

namespace {

NTSTATUS CompleteHere(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS CompleteCancelled(PIRP irp) {
  irp->IoStatus.Information = 0;
  return CompleteHere(irp, STATUS_CANCELLED);
}

// The CCID escape of SCR_VendorIoctl.
NTSTATUS VendorEscape(PSMARTCARD_EXTENSION extension) {
  SMARTCARD_IO_REQUEST& io = extension->IoRequest;
  SMARTCARD_BUFFER& buffer = extension->SmartcardRequest;
  if (buffer.Buffer == nullptr) return STATUS_INVALID_DEVICE_STATE;

  // The escape bytes travel in SMCLIB's request buffer: a longer escape is refused before
  // anything reaches the coupler.
  ULONG length = io.RequestBufferLength;
  if (length > buffer.BufferSize || (length != 0 && io.RequestBuffer == nullptr)) {
    dbg_Number(0x21, extension, "ESC Send : too long ", length, 8);
    return STATUS_INVALID_PARAMETER;
  }
  if (length != 0) std::memcpy(buffer.Buffer, io.RequestBuffer, length);
  dbg_Dump(0x20, extension, "ESC Send :", buffer.Buffer, length);

  // The answer comes back through the same buffer, bounded by its size.
  ULONG answer = 0;
  NTSTATUS status = ccid_BulkExchange(extension, PC_to_RDR_Escape, buffer.Buffer, length,
                                      buffer.BufferSize, &answer);
  if (!NT_SUCCESS(status)) answer = 0;
  dbg_Dump(0x20, extension, "ESC Recv :", buffer.Buffer, answer);
  if (status != STATUS_SUCCESS) return status;

  // The caller's output size is compared before anything is written to it: an answer that
  // does not fit is not handed over at all.
  ULONG room = io.ReplyBuffer != nullptr ? io.ReplyBufferLength : 0;
  if (answer > room) {
    dbg_Number(0x21, extension, "ESC Recv : no room for ", answer, 8);
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (answer != 0) std::memcpy(io.ReplyBuffer, buffer.Buffer, answer);
  if (io.Information != nullptr) *io.Information = answer;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  SlotDeviceContext* context = SlotContextOf(device);
  IncrementIoCount(context);

  // Plug and Play and power change both states under StateLock; one look at both.
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  ULONG queueState = context->QueueState;
  ULONG deviceState = context->DeviceState;
  KeReleaseSpinLock(&context->StateLock, irql);

  if (queueState == HoldRequests) {
    // A one-byte flag of the reader, set by every start of polling and cleared when the device
    // leaves full power.
    const ReaderContext* reader = context->SmartcardExtension.ReaderExtension;
    if (reader != nullptr && __atomic_load_n(&reader->QueueWhenHeld, __ATOMIC_ACQUIRE) != 0) {
      return QueueDeviceControlRequest(context, irp);
    }
    irp->IoStatus.Information = 0;
    CompleteHere(irp, STATUS_SUCCESS);
    DecrementIoCount(context);
    return STATUS_SUCCESS;
  }

  // Requests are let through: only a device on its way out, a removed device, or a request
  // that is no device control, is refused here, with the information it carried. From the
  // moment a surprise removal or removal fails the held requests, a new one fails the same
  // way: let through to SMCLIB it would send its exchange to a root that holds it (the root's
  // own removal comes after its children's), and the reader's removal, which waits for every
  // request in flight, would wait for ever.
  NTSTATUS status;
  if (queueState == FailRequests && deviceState != Removed) {
    irp->IoStatus.Information = 0;
    status = CompleteHere(irp, STATUS_DELETE_PENDING);
  } else if (deviceState == Removed) {
    status = CompleteHere(irp, STATUS_NO_SUCH_DEVICE);
  } else if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
    status = CompleteHere(irp, STATUS_UNSUCCESSFUL);
  } else {
    // SMCLIB completes the request, or parks a tracking request and answers STATUS_PENDING.
    status = SmartcardDeviceControl(&context->SmartcardExtension, irp);
  }
  DecrementIoCount(context);
  return status;
}

NTSTATUS QueueDeviceControlRequest(SlotDeviceContext* context, PIRP irp) {
  IoMarkIrpPending(irp);
  KIRQL irql;
  KeAcquireSpinLock(&context->QueueLock, &irql);
  IoSetCancelRoutine(irp, CancelQueuedRequest);
  // IoCancelIrp marks the request before it takes the cancel routine. Marked, with the routine
  // still ours to take back: the cancel came before the routine was set and will not call it,
  // so the request ends here. Marked, with the routine gone: the cancel routine has it and
  // waits for QueueLock to unlink it, so it is queued like any other.
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) != FALSE &&
      IoSetCancelRoutine(irp, nullptr) != nullptr) {
    KeReleaseSpinLock(&context->QueueLock, irql);
    CompleteCancelled(irp);
    DecrementIoCount(context);
    return STATUS_PENDING;
  }
  InsertTailList(&context->NewRequestsQueue, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&context->QueueLock, irql);
  // A held request holds no count: a query-stop or removal does not wait for it.
  DecrementIoCount(context);
  return STATUS_PENDING;
}

void CancelQueuedRequest(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  SlotDeviceContext* context = SlotContextOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&context->QueueLock, &irql);
  // A release that found the request being cancelled has left its entry pointing to itself,
  // which makes this unlink do nothing.
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&context->QueueLock, irql);
  CompleteCancelled(irp);
}

NTSTATUS SCR_VendorIoctl(PSMARTCARD_EXTENSION extension) {
  SMARTCARD_IO_REQUEST& io = extension->IoRequest;
  if (io.Information != nullptr) *io.Information = 0;
  switch (extension->MajorIoControlCode) {
    case IOCTL_VENDOR_CCID_ESCAPE:
      return VendorEscape(extension);
    case IOCTL_VENDOR_ACCEPTED_2049:
    case IOCTL_VENDOR_ACCEPTED_2050:
      io.ReplyBufferLength = 0;
      return STATUS_SUCCESS;
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

}  // namespace rvq8pcsc_slot
