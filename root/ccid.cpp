// The CCID bulk exchange of one bus request, and the slot-change listener (see ccid.h).
#include "root/ccid.h"

#include <cstring>

#include "common/apdu_mask.h"
#include "platform/kernel/ex.h"
#include "root/trace.h"
#include "root/usb.h"

namespace rvq8pcsc_root {

namespace {

constexpr char SourceFile[] = "ccid";

constexpr ULONG VerboseFailures = 0x00000001;
constexpr ULONG VerboseSent = 0x00001000;
constexpr ULONG VerboseReceived = 0x00002000;
constexpr ULONG VerboseBulkErrors = 0x00003000;

void WriteDumpLine(void* context, PCSTR line) {
  dbg_WriteLine(dbg_DeviceTag(static_cast<PDEVICE_OBJECT>(context)), line);
}

// "Bulk <<" with the reference data (PINs) of the command hidden; never past the buffer.
void DumpCommand(PDEVICE_OBJECT device, const UCHAR* buffer, ULONG length) {
  if (!dbg_detail::Enabled(VerboseSent)) return;
  ULONG shown = length < BusWorkBufferSize ? length : BusWorkBufferSize;
  rvq8::SecretBytes secret = rvq8::apdu_SecretBytesOfCcidMessage(buffer, shown);
  rvq8::apdu_MaskedDump("Bulk <<", buffer, shown, secret, WriteDumpLine, device);
}

// ---- Listener -------------------------------------------------------------------------------

// The first pipe of the selected interface with endpoint address 0x83, whatever its type.
PUSBD_PIPE_INFORMATION FindSlotChangePipe(RootFdoContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  auto* info = static_cast<USBD_INTERFACE_INFORMATION*>(context->InterfaceInfo);
  PUSBD_PIPE_INFORMATION pipe = nullptr;
  for (ULONG i = 0; info != nullptr && i < info->NumberOfPipes && pipe == nullptr; ++i) {
    if (info->Pipes[i].EndpointAddress == SlotChangeEndpoint) pipe = &info->Pipes[i];
  }
  KeReleaseSpinLock(&context->StateLock, irql);
  return pipe;
}

// Publishes the buffer's notification when any of its first three bytes is set; a new one
// (from the completion) also completes the requests waiting for a change of their slot. Only
// while no transfer into the buffer is outstanding: from the completion before it lets go of
// ListenerArmed, from an explicit arming once it has set it.
void Publish(RootFdoContext* context, bool fresh) {
  const UCHAR* buffer = context->SlotChangeBuffer;
  if ((buffer[0] | buffer[1] | buffer[2]) == 0) return;
  ULONG word;
  std::memcpy(&word, buffer, sizeof word);
  __atomic_store_n(&context->SlotChangeWord, word, __ATOMIC_RELEASE);
  if (fresh) Bus_CompleteSlotWaiters(context, word);
}

// Back to idle after a failed arming. From the completion routine the idle event is left to
// the routine's own last step, its last touch of the context.
void Disarm(RootFdoContext* context, bool signal) {
  KIRQL irql;
  KeAcquireSpinLock(&context->ListenerLock, &irql);
  context->ListenerArmed = 0;
  context->ListenerSubmitted = 0;
  if (signal) KeSetEvent(&context->ListenerIdle, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&context->ListenerLock, irql);
}

// Starts one interrupt-IN transfer. `explicitArming`: a start or power call, which ends a
// stop; else the completion routine's re-arming, which a stop refuses.
NTSTATUS Arm(RootFdoContext* context, bool explicitArming) {
  KIRQL irql;
  KeAcquireSpinLock(&context->ListenerLock, &irql);
  if (explicitArming) context->ListenerStopping = 0;
  if (context->ListenerArmed) {
    KeReleaseSpinLock(&context->ListenerLock, irql);
    return STATUS_SUCCESS;
  }
  PIRP irp = context->InterruptIrp;
  auto* urb = static_cast<PURB>(context->InterruptUrb);
  if (context->ListenerStopping || irp == nullptr) {
    KeReleaseSpinLock(&context->ListenerLock, irql);
    return irp == nullptr ? STATUS_INVALID_DEVICE_STATE : STATUS_CANCELLED;
  }
  context->ListenerArmed = 1;
  KeClearEvent(&context->ListenerIdle);
  KeReleaseSpinLock(&context->ListenerLock, irql);

  NTSTATUS status = IoAcquireRemoveLock(&context->RemoveLock, irp);
  if (!NT_SUCCESS(status)) {
    Disarm(context, explicitArming);
    return status;
  }
  PUSBD_PIPE_INFORMATION pipe = FindSlotChangePipe(context);
  if (pipe == nullptr) {
    IoReleaseRemoveLock(&context->RemoveLock, irp);
    Disarm(context, explicitArming);
    return STATUS_INVALID_HANDLE;
  }
  // The pipe lies in the configuration: a stop frees it only once no transfer is armed.
  if (!explicitArming) Bus_Seam(SeamListenerPipeFound, context);

  std::memset(urb, 0, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
  _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
  transfer.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
  transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  transfer.PipeHandle = pipe->PipeHandle;
  transfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  transfer.TransferBufferLength = sizeof context->SlotChangeBuffer;
  transfer.TransferBuffer = context->SlotChangeBuffer;
  transfer.TransferBufferMDL = nullptr;
  transfer.UrbLink = nullptr;

  // An explicit arming publishes the buffer's last notification again (a start after a stop);
  // a notification that just arrived was published by the completion routine.
  if (explicitArming) Publish(context, false);

  // Fully re-initialised for each use, which also clears a Cancel flag left by a stop.
  IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, ccid_ListenerComplete, context, TRUE, TRUE, TRUE);

  // A cancel that came while the request was prepared: nothing goes out.
  KeAcquireSpinLock(&context->ListenerLock, &irql);
  bool stopping = context->ListenerStopping != 0;
  if (!stopping) context->ListenerSubmitted = 1;
  KeReleaseSpinLock(&context->ListenerLock, irql);
  if (stopping) {
    IoReleaseRemoveLock(&context->RemoveLock, irp);
    Disarm(context, explicitArming);
    return STATUS_CANCELLED;
  }
  return IofCallDriver(context->LowerDevice, irp);
}

}  // namespace

NTSTATUS ccid_Exchange(PDEVICE_OBJECT device, PUCHAR buffer, ULONG length, PULONG received) {
  DumpCommand(device, buffer, length);
  NTSTATUS status = usb_BulkWrite(device, length, buffer);
  if (!NT_SUCCESS(status)) {
    dbg_Number(VerboseBulkErrors, device, "Bulk << error ", static_cast<ULONG>(status), 8);
    return status;
  }
  status = usb_BulkRead(device, BusWorkBufferSize, buffer, received, ExchangeReadTimeoutMs);
  if (NT_SUCCESS(status)) {
    dbg_Dump(VerboseReceived, device, "Bulk >>", buffer, *received);
  } else {
    dbg_Number(VerboseBulkErrors, device, "Bulk >> error ", static_cast<ULONG>(status), 8);
  }
  return status;
}

NTSTATUS ccid_AllocateListener(PDEVICE_OBJECT device) {
  RootFdoContext* context = Bus_Context(device);
  PIRP irp = IoAllocateIrp(context->LowerDevice->StackSize, FALSE);
  if (irp == nullptr) {
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PVOID urb = ExAllocatePool(NonPagedPool, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
  if (urb == nullptr) {
    IoFreeIrp(irp);
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KIRQL irql;
  KeAcquireSpinLock(&context->ListenerLock, &irql);
  context->InterruptIrp = irp;
  context->InterruptUrb = urb;
  KeReleaseSpinLock(&context->ListenerLock, irql);
  return STATUS_SUCCESS;
}

void ccid_FreeListener(PDEVICE_OBJECT device) {
  RootFdoContext* context = Bus_Context(device);
  KIRQL irql;
  KeAcquireSpinLock(&context->ListenerLock, &irql);
  PIRP irp = context->InterruptIrp;
  PVOID urb = context->InterruptUrb;
  context->InterruptIrp = nullptr;
  context->InterruptUrb = nullptr;
  KeReleaseSpinLock(&context->ListenerLock, irql);
  if (irp != nullptr) IoFreeIrp(irp);
  if (urb != nullptr) ExFreePoolWithTag(urb, POOL_TAG_NONE);
}

NTSTATUS ccid_ArmListener(RootFdoContext* context) { return Arm(context, true); }

NTSTATUS ccid_ListenerComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  auto* fdo = static_cast<RootFdoContext*>(context);
  // A notification arrived: publish it, and wake the slot waiters, whatever comes next. Also
  // when a stop was asked for meanwhile: the notification is the coupler's latest news, and
  // the word must not stay stale until the next arming. Done while ListenerArmed still keeps
  // any other arming from starting a transfer into the buffer.
  bool arrived = NT_SUCCESS(irp->IoStatus.Status);
  if (arrived) Publish(fdo, true);
  KIRQL irql;
  KeAcquireSpinLock(&fdo->ListenerLock, &irql);
  fdo->ListenerArmed = 0;
  fdo->ListenerSubmitted = 0;
  KeReleaseSpinLock(&fdo->ListenerLock, irql);
  // Listen again, unless a stop was asked for. A failure or a cancel leaves the listener idle
  // until the next start or power-up.
  if (arrived) Arm(fdo, false);
  IoReleaseRemoveLock(&fdo->RemoveLock, irp);
  KeAcquireSpinLock(&fdo->ListenerLock, &irql);
  if (!fdo->ListenerArmed) KeSetEvent(&fdo->ListenerIdle, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&fdo->ListenerLock, irql);
  // The request stays the driver's, for the next arming.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void ccid_CancelListener(RootFdoContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->ListenerLock, &irql);
  context->ListenerStopping = 1;
  bool submitted = context->ListenerSubmitted != 0;
  PIRP irp = context->InterruptIrp;
  KeReleaseSpinLock(&context->ListenerLock, irql);
  // Cancelling a request that completed meanwhile does nothing; it is not re-armed.
  if (submitted && irp != nullptr) IoCancelIrp(irp);
}

void ccid_StopListener(PDEVICE_OBJECT device, BOOLEAN deconfigure) {
  RootFdoContext* context = Bus_Context(device);
  ccid_CancelListener(context);
  KeWaitForSingleObject(&context->ListenerIdle, Executive, KernelMode, FALSE, nullptr);
  // A device below D0 has its port suspended: no transfer moves until it resumes, which a
  // stopped or removed device is never asked to do (a wake that failed leaves it there while
  // the system works). The deconfiguration would wait for ever; the next start selects a
  // configuration anew and a removed device goes with its port, so it is left out.
  const DEVICE_POWER_STATE power = __atomic_load_n(&context->CurrentDevicePower, __ATOMIC_ACQUIRE);
  if (deconfigure && power == PowerDeviceD0) {
    _URB_SELECT_CONFIGURATION urb;
    std::memset(&urb, 0, sizeof urb);
    urb.Hdr.Length = sizeof urb;
    urb.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb.ConfigurationDescriptor = nullptr;
    usb_SubmitUrbSync(device, reinterpret_cast<PURB>(&urb));
  }
}

}  // namespace rvq8pcsc_root
