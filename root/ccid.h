// The CCID bulk exchange of one bus request, and the slot-change listener: one interrupt-IN
// transfer kept outstanding on endpoint 0x83 whose notifications become SlotChangeWord.
//
// Listener contract. ListenerLock guards ListenerArmed (a transfer is being started or is
// outstanding), ListenerSubmitted (it is in the USB stack: only then may it be cancelled),
// ListenerStopping (set by a cancel: the completion routine does not re-arm until the next
// explicit arming; a notification that completes with success all the same is still
// published and wakes the slot waiters) and the request and URB pointers. An outstanding
// transfer holds RemoveLock; ListenerIdle is signalled whenever nothing is armed. The
// completion routine may run at DISPATCH_LEVEL and re-arms from there; its last touch of the
// context is under ListenerLock, after which a stopper woken by ListenerIdle may free the
// request.
#pragma once

#include "platform/kernel/io.h"
#include "root/busenum.h"

namespace rvq8pcsc_root {

// Endpoint address of the interrupt-IN endpoint that carries slot-change notifications.
constexpr UCHAR SlotChangeEndpoint = 0x83;
// Bulk-in time-out of an exchange: 90 s.
constexpr ULONG ExchangeReadTimeoutMs = 90000;

// Sends `length` bytes of the 1024-byte `buffer` and reads the answer into it.
NTSTATUS ccid_Exchange(PDEVICE_OBJECT device, PUCHAR buffer, ULONG length, PULONG received);

NTSTATUS ccid_AllocateListener(PDEVICE_OBJECT device);
void ccid_FreeListener(PDEVICE_OBJECT device);
// Starts the interrupt-IN transfer unless one is outstanding (STATUS_SUCCESS then); first
// publishes the buffer's last notification. An explicit arming (start, power) also ends a
// stop. Without an endpoint 0x83 nothing is started: STATUS_INVALID_HANDLE.
NTSTATUS ccid_ArmListener(RootFdoContext* context);
NTSTATUS ccid_ListenerComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// Cancels the outstanding transfer, if any, and keeps the completion from re-arming.
void ccid_CancelListener(RootFdoContext* context);
// Cancels, waits until no transfer is outstanding, and with `deconfigure` puts the device in
// the unconfigured state when it is in D0 (a suspended device would hold the request for
// ever). Afterwards the listener's request may be freed. PASSIVE_LEVEL.
void ccid_StopListener(PDEVICE_OBJECT device, BOOLEAN deconfigure);

}  // namespace rvq8pcsc_root
