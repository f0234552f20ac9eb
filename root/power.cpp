// Power of the bus device and its children, as far as this driver answers power requests yet:
// every request starts the next one; the bus device passes its requests down untouched, a
// child answers every set and query with success and keeps the status of the others.
#include "root/busenum.h"

namespace rvq8pcsc_root {

NTSTATUS Bus_Power(PDEVICE_OBJECT device, PIRP irp) {
  auto* header = static_cast<RootDeviceHeader*>(device->DeviceExtension);
  NTSTATUS status;
  if (header->IsBusDevice) {
    RootFdoContext* context = Bus_Context(device);
    PoStartNextPowerIrp(irp);
    if (Bus_GetPnpState(context) == Removed) {
      status = STATUS_NO_SUCH_DEVICE;
      irp->IoStatus.Status = status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(context->LowerDevice, irp);
  }
  PoStartNextPowerIrp(irp);
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (header->PnpState == Removed) {
    status = STATUS_NO_SUCH_DEVICE;
  } else if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) {
    status = STATUS_SUCCESS;
  } else {
    status = irp->IoStatus.Status;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace rvq8pcsc_root
