// USB transfers of the root driver: synchronous URB submission, one bulk-out and one bulk-in
// transfer with time-outs and cancellation, and the recovery after a failed transfer (reset
// of the pipe, then of the upstream port when it is connected but disabled).
//
// Every request goes to the bus device's LowerDevice, the USB stack, as an internal device
// control. All routines run at PASSIVE_LEVEL in the caller's thread and return only when their
// request has left the USB stack: the event and I/O status block live on the caller's stack.
#pragma once

#include "platform/kernel/io.h"
#include "platform/usb/usb.h"
#include "root/busenum.h"

namespace rvq8pcsc_root {

// Bulk-out time-out: 500 ms.
constexpr LONGLONG BulkWriteTimeout100ns = -5'000'000;

// Submits `urb` and waits for it without a time-out; counts itself in the outstanding-request
// count meanwhile. STATUS_INSUFFICIENT_RESOURCES ("Alloc failed") when no request can be had.
NTSTATUS usb_SubmitUrbSync(PDEVICE_OBJECT device, PURB urb);
// Sends `length` bytes of `buffer` on the first OUT pipe; requires the device Started and
// configured; at most BusWorkBufferSize bytes; 500 ms.
NTSTATUS usb_BulkWrite(PDEVICE_OBJECT device, ULONG length, PUCHAR buffer);
// Reads at most `bufferSize` bytes from the first IN pipe into `buffer` within `timeoutMs`;
// `*received` gets the bytes read (0 first). An answer shorter than a CCID header fails with
// STATUS_CANCELLED and a received length of 10.
NTSTATUS usb_BulkRead(PDEVICE_OBJECT device, ULONG bufferSize, PUCHAR buffer, PULONG received,
                      ULONG timeoutMs);
// Completion routine of the bulk-in.
NTSTATUS usb_BulkReadComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
NTSTATUS usb_ResetPipe(PDEVICE_OBJECT device, PUSBD_PIPE_INFORMATION pipe);
NTSTATUS usb_GetPortStatus(PDEVICE_OBJECT device, PULONG portStatus);
NTSTATUS usb_ResetPort(PDEVICE_OBJECT device);
// Resets the port when it is connected but not enabled; else the status of the port query.
NTSTATUS usb_ResetPortIfDisabled(PDEVICE_OBJECT device);

}  // namespace rvq8pcsc_root
