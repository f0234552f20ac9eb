// Power and system control of the reader device, for now passed down as they come: each power
// request starts the next one before it goes down, and each request is counted while this
// driver has it. A reader that is removed answers a power request with
// STATUS_DELETE_PENDING; one that is not started passes it on uncounted.
#include "slot/usb_drv.h"

namespace rvq8pcsc_slot {

namespace {

ULONG ReadDeviceState(SlotDeviceContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  ULONG state = context->DeviceState;
  KeReleaseSpinLock(&context->StateLock, irql);
  return state;
}

}  // namespace

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  SlotDeviceContext* context = SlotContextOf(device);
  ULONG state = ReadDeviceState(context);
  PoStartNextPowerIrp(irp);
  if (state == Removed) {
    irp->IoStatus.Status = STATUS_DELETE_PENDING;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DELETE_PENDING;
  }
  bool counted = state != NotStarted;
  if (counted) IncrementIoCount(context);
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = PoCallDriver(context->LowerDeviceObject, irp);
  if (counted) DecrementIoCount(context);
  return status;
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
  SlotDeviceContext* context = SlotContextOf(device);
  IncrementIoCount(context);
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = IoCallDriver(context->LowerDeviceObject, irp);
  DecrementIoCount(context);
  return status;
}

}  // namespace rvq8pcsc_slot
