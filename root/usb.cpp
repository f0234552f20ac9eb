// USB transfers of the root driver (see usb.h).
//
// Transfer contract. A transfer's URB is non-paged pool, allocated and freed per transfer.
// The bulk-out frees its URB after the request has completed; the bulk-in's URB and completion
// context belong to the completion routine from the moment the request is sent. The waiting
// thread never returns while its request is still in the USB stack: after a time-out it
// cancels the request and waits again, without a time-out, for the completion. The status of
// a transfer is the one in the I/O status block, which also carries what the completion
// routine made of it.
//
// A timed transfer's request stays the driver's until the waiting thread is done with it: its
// completion routine hands it back (STATUS_MORE_PROCESSING_REQUIRED) and wakes the thread,
// which completes it again once it can no longer cancel it. A request that finished by
// itself could be completed and freed between the time-out and the cancel, and the cancel
// would then reach freed memory.
#include "root/usb.h"

#include <cstring>

#include "platform/kernel/ex.h"
#include "root/trace.h"

namespace rvq8pcsc_root {

namespace {

constexpr char SourceFile[] = "usb";

constexpr ULONG VerboseFailures = 0x00000001;
constexpr ULONG VerboseAlways = 0xFFFFFFFF;

// The bulk-in's completion context: what the completion routine needs once the caller's
// request is in flight.
struct BulkReadContext {
  PURB Urb;
  PULONG Received;
  RootFdoContext* Context;
};

// A timed transfer's hand-back: set by its completion routine, waited for by the sender.
struct TimedTransfer {
  KEVENT Back;
  BulkReadContext* Read;  // the bulk-in's context; null for the bulk-out
};

NTSTATUS TimedTransferComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* transfer = static_cast<TimedTransfer*>(context);
  if (transfer->Read != nullptr) usb_BulkReadComplete(device, irp, transfer->Read);
  KeSetEvent(&transfer->Back, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The first bulk pipe of the interface whose endpoint address has bit 7 set (IN) or clear
// (OUT). The type is looked at, so that an interrupt-IN endpoint listed ahead of the bulk-in
// one is never taken for it.
PUSBD_PIPE_INFORMATION FindPipe(USBD_INTERFACE_INFORMATION* info, bool in) {
  for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
    bool pipeIn = (info->Pipes[i].EndpointAddress & 0x80) != 0;
    if (pipeIn == in && info->Pipes[i].PipeType == UsbdPipeTypeBulk) return &info->Pipes[i];
  }
  return nullptr;
}

// The checks common to both bulk transfers: the device started (bulk-out only) and
// configured, and a pipe of the wanted direction.
NTSTATUS TransferSetUp(RootFdoContext* context, bool in, PUSBD_PIPE_INFORMATION* pipe) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  RootPnpState state = context->Header.PnpState;
  auto* info = static_cast<USBD_INTERFACE_INFORMATION*>(context->InterfaceInfo);
  bool flags = context->PipeOpenFlags != nullptr;
  KeReleaseSpinLock(&context->StateLock, irql);
  if ((!in && state != Started) || info == nullptr || !flags) {
    dbg_FileLine(VerboseAlways, nullptr, "STATUS_INVALID_DEVICE_STATE", SourceFile, __LINE__);
    return STATUS_INVALID_DEVICE_STATE;
  }
  *pipe = FindPipe(info, in);
  return *pipe == nullptr ? STATUS_INVALID_HANDLE : STATUS_SUCCESS;
}

void FillTransfer(PURB urb, PUSBD_PIPE_INFORMATION pipe, ULONG flags, ULONG length,
                  PVOID buffer) {
  std::memset(urb, 0, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
  _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
  transfer.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
  transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  transfer.PipeHandle = pipe->PipeHandle;
  transfer.TransferFlags = flags;
  transfer.TransferBufferLength = length;
  transfer.TransferBuffer = buffer;
  transfer.TransferBufferMDL = nullptr;
  transfer.UrbLink = nullptr;
}

// An internal device-control request to the USB stack, with `argument1` in its next stack
// location; null when none can be had.
PIRP BuildInternalRequest(RootFdoContext* context, ULONG code, PVOID argument1, PKEVENT event,
                          PIO_STATUS_BLOCK ioStatus) {
  KeInitializeEvent(event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(code, context->LowerDevice, nullptr, 0, nullptr, 0,
                                           TRUE, event, ioStatus);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.Others.Argument1 = argument1;
  return irp;
}

// Sends the request and waits for its completion.
NTSTATUS CallAndWait(RootFdoContext* context, PIRP irp, PKEVENT event,
                     PIO_STATUS_BLOCK ioStatus) {
  NTSTATUS status = IofCallDriver(context->LowerDevice, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
  }
  // Completed by now: the status block holds the final status.
  return ioStatus->Status;
}

// Sends a timed transfer (its completion routine TimedTransferComplete with `transfer`) and
// waits for it; `timeout` (relative, 100 ns) cancels it when it runs out, and the wait then
// goes on until the request has come back. Then lets the request finish.
NTSTATUS CallAndWaitTimed(RootFdoContext* context, PIRP irp, TimedTransfer* transfer,
                          PIO_STATUS_BLOCK ioStatus, LONGLONG timeout) {
  IofCallDriver(context->LowerDevice, irp);
  LARGE_INTEGER wait;
  wait.QuadPart = timeout;
  if (KeWaitForSingleObject(&transfer->Back, Executive, KernelMode, FALSE, &wait) ==
      STATUS_TIMEOUT) {
    // Still ours, whether or not it completed meanwhile: its routine hands it back.
    IoCancelIrp(irp);
    KeWaitForSingleObject(&transfer->Back, Executive, KernelMode, FALSE, nullptr);
  }
  // Back, with its final status: the I/O manager fills the status block and frees it.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return ioStatus->Status;
}

// After a failed transfer (not a cancel, not a vanished device): reset the pipe, and when
// that fails too, the port if it is connected but disabled. The outcome is not reported.
void Recover(PDEVICE_OBJECT device, NTSTATUS status, PUSBD_PIPE_INFORMATION pipe) {
  if (NT_SUCCESS(status) || status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED) {
    return;
  }
  if (!NT_SUCCESS(usb_ResetPipe(device, pipe))) usb_ResetPortIfDisabled(device);
}

NTSTATUS PortRequest(PDEVICE_OBJECT device, ULONG code, PVOID argument1) {
  KEVENT event;
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = BuildInternalRequest(Bus_Context(device), code, argument1, &event, &ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return CallAndWait(Bus_Context(device), irp, &event, &ioStatus);
}

}  // namespace

NTSTATUS usb_SubmitUrbSync(PDEVICE_OBJECT device, PURB urb) {
  RootFdoContext* context = Bus_Context(device);
  KEVENT event;
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = BuildInternalRequest(context, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, &event, &ioStatus);
  if (irp == nullptr) {
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  Bus_EnterRequest(context);
  NTSTATUS status = CallAndWait(context, irp, &event, &ioStatus);
  Bus_LeaveRequest(context);
  return status;
}

NTSTATUS usb_BulkWrite(PDEVICE_OBJECT device, ULONG length, PUCHAR buffer) {
  RootFdoContext* context = Bus_Context(device);
  PUSBD_PIPE_INFORMATION pipe = nullptr;
  NTSTATUS status = TransferSetUp(context, false, &pipe);
  if (!NT_SUCCESS(status)) return status;
  if (length > BusWorkBufferSize) return STATUS_INVALID_PARAMETER;
  if (length == 0) return STATUS_SUCCESS;

  auto* urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  FillTransfer(urb, pipe, USBD_SHORT_TRANSFER_OK, length, buffer);

  KEVENT event;
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = BuildInternalRequest(context, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, &event, &ioStatus);
  if (irp == nullptr) {
    ExFreePoolWithTag(urb, POOL_TAG_NONE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  TimedTransfer transfer;
  KeInitializeEvent(&transfer.Back, NotificationEvent, FALSE);
  transfer.Read = nullptr;
  IoSetCompletionRoutine(irp, TimedTransferComplete, &transfer, TRUE, TRUE, TRUE);
  status = CallAndWaitTimed(context, irp, &transfer, &ioStatus, BulkWriteTimeout100ns);
  Recover(device, status, pipe);
  ExFreePoolWithTag(urb, POOL_TAG_NONE);
  return status;
}

NTSTATUS usb_BulkRead(PDEVICE_OBJECT device, ULONG bufferSize, PUCHAR buffer, PULONG received,
                      ULONG timeoutMs) {
  *received = 0;
  RootFdoContext* context = Bus_Context(device);
  PUSBD_PIPE_INFORMATION pipe = nullptr;
  NTSTATUS status = TransferSetUp(context, true, &pipe);
  if (!NT_SUCCESS(status)) return status;

  auto* urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)));
  auto* completion = static_cast<BulkReadContext*>(ExAllocatePool(NonPagedPool, sizeof(BulkReadContext)));
  if (urb == nullptr || completion == nullptr) {
    if (urb != nullptr) ExFreePoolWithTag(urb, POOL_TAG_NONE);
    if (completion != nullptr) ExFreePoolWithTag(completion, POOL_TAG_NONE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG length = bufferSize < BusWorkBufferSize ? bufferSize : BusWorkBufferSize;
  FillTransfer(urb, pipe, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, length, buffer);

  KEVENT event;
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = BuildInternalRequest(context, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, &event, &ioStatus);
  if (irp == nullptr) {
    ExFreePoolWithTag(urb, POOL_TAG_NONE);
    ExFreePoolWithTag(completion, POOL_TAG_NONE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  completion->Urb = urb;
  completion->Received = received;
  completion->Context = context;
  // usb_BulkReadComplete runs within the hand-back routine.
  TimedTransfer transfer;
  KeInitializeEvent(&transfer.Back, NotificationEvent, FALSE);
  transfer.Read = completion;
  IoSetCompletionRoutine(irp, TimedTransferComplete, &transfer, TRUE, TRUE, TRUE);

  LONGLONG timeout = -static_cast<LONGLONG>(timeoutMs) * 10000;
  status = CallAndWaitTimed(context, irp, &transfer, &ioStatus, timeout);
  Recover(device, status, pipe);
  return status;
}

NTSTATUS usb_BulkReadComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  auto* completion = static_cast<BulkReadContext*>(context);
  if (NT_SUCCESS(irp->IoStatus.Status)) {
    ULONG length = completion->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    *completion->Received = length;
    // Shorter than a CCID header: not an answer.
    if (length < CcidHeaderSize) {
      irp->IoStatus.Status = STATUS_CANCELLED;
      *completion->Received = CcidHeaderSize;
    }
  }
  ExFreePoolWithTag(completion->Urb, POOL_TAG_NONE);
  ExFreePoolWithTag(completion, POOL_TAG_NONE);
  return irp->IoStatus.Status;
}

NTSTATUS usb_ResetPipe(PDEVICE_OBJECT device, PUSBD_PIPE_INFORMATION pipe) {
  auto* urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, sizeof(_URB_PIPE_REQUEST)));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(urb, 0, sizeof(_URB_PIPE_REQUEST));
  urb->UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
  urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_RESET_PIPE;
  urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
  NTSTATUS status = usb_SubmitUrbSync(device, urb);
  ExFreePoolWithTag(urb, POOL_TAG_NONE);
  return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

NTSTATUS usb_GetPortStatus(PDEVICE_OBJECT device, PULONG portStatus) {
  *portStatus = 0;
  return PortRequest(device, IOCTL_INTERNAL_USB_GET_PORT_STATUS, portStatus);
}

NTSTATUS usb_ResetPort(PDEVICE_OBJECT device) {
  return PortRequest(device, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
}

NTSTATUS usb_ResetPortIfDisabled(PDEVICE_OBJECT device) {
  ULONG portStatus = 0;
  NTSTATUS status = usb_GetPortStatus(device, &portStatus);
  if (NT_SUCCESS(status) && (portStatus & USBD_PORT_CONNECTED) != 0 &&
      (portStatus & USBD_PORT_ENABLED) == 0) {
    return usb_ResetPort(device);
  }
  return status;
}

}  // namespace rvq8pcsc_root
