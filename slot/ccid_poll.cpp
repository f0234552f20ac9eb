// Card-presence tracking: the polling thread that follows the root's slot-change word, and
// the parked IOCTL_SMARTCARD_IS_PRESENT / IS_ABSENT request (SMCLIB's NotificationIrp).
#include <cstring>

#include "platform/kernel/zw.h"
#include "slot/ccid.h"
#include "slot/trace.h"
#include "slot/usb_drv.h"

namespace rvq8pcsc_slot {

namespace {

constexpr ULONG VerboseFailures = 0x00000001;

// On the starter's stack: the starter waits for StartEvent, so the block outlives the
// thread's use of it.
struct PollingStart {
  PDEVICE_OBJECT Device;
  KEVENT StartEvent;
};

// Whether the slot's card-present bit is set in the word. A slot beyond the 12 that the word
// carries has no bit in it and reads as empty: the word is never read past its 4 bytes.
bool CardBitOf(const UCHAR* word, ULONG slot) {
  if (slot >= SlotChangeWordSlots) return false;
  return (word[1 + slot / 4] >> (2 * (slot % 4)) & 1) != 0;
}

// True while the thread behind `thread` has not ended.
bool ThreadStillRuns(HANDLE thread) {
  LARGE_INTEGER now;
  now.QuadPart = 0;
  return ZwWaitForSingleObject(thread, FALSE, &now) == STATUS_TIMEOUT;
}

}  // namespace

void DelayMilliseconds(ULONG milliseconds) {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    for (ULONG i = 0; i < milliseconds * 20; ++i) KeStallExecutionProcessor(50);
    return;
  }
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10'000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

namespace {

// The pause before each poll: PollIntervalMs, or less when a stop wakes the thread, which
// then finds PollingEnabled cleared at the top of its cycle. Returns true for a full pause.
// A wake while polling is still enabled does not come from a stop: the event is cleared and
// the pause starts again, so that the thread never polls without its interval.
bool PauseBeforePoll(SlotDeviceContext* slot, ReaderContext* reader) {
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<LONGLONG>(PollIntervalMs) * 10'000;
  for (;;) {
    NTSTATUS status =
        KeWaitForSingleObject(&reader->PollingWake, Executive, KernelMode, FALSE, &interval);
    if (status != STATUS_SUCCESS) return true;
    if (slot->PollingEnabled.load() == 0) return false;
    KeClearEvent(&reader->PollingWake);
  }
}

NTSTATUS StartPollingThread(PDEVICE_OBJECT device, bool resetCardState) {
  SlotDeviceContext* context = SlotContextOf(device);
  PSMARTCARD_EXTENSION extension = &context->SmartcardExtension;
  ReaderContext* reader = extension->ReaderExtension;

  KeWaitForSingleObject(&reader->PollingMutex, Executive, KernelMode, FALSE, nullptr);
  __atomic_store_n(&reader->QueueWhenHeld, UCHAR{1}, __ATOMIC_RELEASE);
  if (reader->PollingThread != nullptr) {
    if (ThreadStillRuns(reader->PollingThread)) {
      // Every open starts polling, and a close does not end it: the running thread goes on
      // polling and keeps SMCLIB's card state true. (A power-down ends the thread, so a
      // return to full power always starts a new one.)
      KeReleaseMutex(&reader->PollingMutex, FALSE);
      return STATUS_SUCCESS;
    }
    // The previous thread ended without being waited for: let its handle go.
    ZwClose(reader->PollingThread);
    reader->PollingThread = nullptr;
  }
  // SMCLIB counts the slot as empty until the new thread's first poll, a whole interval away,
  // which reports a card that is there as inserted again. After a return to full power the
  // card may have lost its power meanwhile, so the power state, protocol and ATR SMCLIB held
  // are no longer true: the change completes the parked tracking request, so that whoever
  // waits for the card's removal learns of it, and a transmit before the first poll finds no
  // card.
  if (resetCardState) SCR_ReportCardPresence(extension, FALSE, TRUE);
  // A stop that came before this start must not cut the new thread's first pause short.
  KeClearEvent(&reader->PollingWake);
  // PollingEnded exists, signalled, since the reader's creation; it is set again rather than
  // initialised anew, which would drop any waiter of a stop from its wait list.
  KeSetEvent(&reader->PollingEnded, IO_NO_INCREMENT, FALSE);

  PollingStart start;
  start.Device = device;
  KeInitializeEvent(&start.StartEvent, NotificationEvent, FALSE);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE thread = nullptr;
  NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                         ccid_PollingThread, &start);
  if (!NT_SUCCESS(status)) {
    KeReleaseMutex(&reader->PollingMutex, FALSE);
    return status;
  }
  reader->PollingThread = thread;
  status = KeWaitForSingleObject(&start.StartEvent, Executive, KernelMode, FALSE, nullptr);
  KeReleaseMutex(&reader->PollingMutex, FALSE);
  return status;
}

}  // namespace

NTSTATUS ccid_StartPolling(PDEVICE_OBJECT device) { return StartPollingThread(device, true); }

NTSTATUS ccid_RestartPolling(PDEVICE_OBJECT device) {
  NTSTATUS status = StartPollingThread(device, false);
  // No open waits for a restart's result: the failure is left in the trace.
  if (!NT_SUCCESS(status)) {
    dbg_Status(VerboseFailures, &SlotContextOf(device)->SmartcardExtension,
               "ccid_RestartPolling failed", static_cast<ULONG>(status));
  }
  return status;
}

bool ccid_PollingThreadExists(PReaderContext reader) {
  KeWaitForSingleObject(&reader->PollingMutex, Executive, KernelMode, FALSE, nullptr);
  bool exists = reader->PollingThread != nullptr;
  KeReleaseMutex(&reader->PollingMutex, FALSE);
  return exists;
}

void ccid_PollingThread(PVOID context) {
  auto* start = static_cast<PollingStart*>(context);
  PDEVICE_OBJECT device = start->Device;
  SlotDeviceContext* slot = SlotContextOf(device);
  PSMARTCARD_EXTENSION extension = &slot->SmartcardExtension;
  ReaderContext* reader = extension->ReaderExtension;

  PKTHREAD self = KeGetCurrentThread();
  if (KeQueryPriorityThread(self) < PollingPriority) KeSetPriorityThread(self, PollingPriority);
  // From here on the start block may be gone.
  KeSetEvent(&start->StartEvent, IO_NO_INCREMENT, FALSE);

  while (slot->PollingEnabled.load() != 0) {
    if (!PauseBeforePoll(slot, reader)) continue;
    // A failed request leaves the word zero: the slot reads as empty until a poll succeeds.
    ccid_GetSlotChange(device);
    bool present = CardBitOf(slot->SlotChangeWord, reader->SlotIndex);
    bool held = SCR_IsCardPresent(extension) == STATUS_SUCCESS;
    if (present != held) SCR_ReportCardPresence(extension, present ? TRUE : FALSE, TRUE);
  }
  KeSetEvent(&reader->PollingEnded, IO_NO_INCREMENT, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS ccid_StopPolling(PSMARTCARD_EXTENSION extension, BOOLEAN closeThread, BOOLEAN wait) {
  ReaderContext* reader = extension->ReaderExtension;
  if (!wait) return STATUS_SUCCESS;
  if (!closeThread) {
    // PollingEnded is signalled from the reader's creation on and never cleared: this wait
    // returns at once, before any start as well, and needs no lock.
    return KeWaitForSingleObject(&reader->PollingEnded, Executive, KernelMode, FALSE, nullptr);
  }
  KeWaitForSingleObject(&reader->PollingMutex, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = STATUS_SUCCESS;
  if (reader->PollingThread != nullptr) {
    // The caller cleared PollingEnabled: a thread in its pause ends now, not at the pause's end.
    KeSetEvent(&reader->PollingWake, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&reader->PollingEnded, Executive, KernelMode, FALSE, nullptr);
    // PollingEnded starts signalled, so only the thread object tells that the thread is gone.
    LARGE_INTEGER now;
    now.QuadPart = 0;
    status = ZwWaitForSingleObject(reader->PollingThread, FALSE, &now);
    if (status == STATUS_TIMEOUT)
      status = ZwWaitForSingleObject(reader->PollingThread, FALSE, nullptr);
    if (status == STATUS_SUCCESS) {
      ZwClose(reader->PollingThread);
      reader->PollingThread = nullptr;
    }
  }
  KeReleaseMutex(&reader->PollingMutex, FALSE);
  return status;
}

// ---- The parked tracking request --------------------------------------------------------------

NTSTATUS SCR_CardTracking(PSMARTCARD_EXTENSION extension) {
  SMARTCARD_OS_DATA* os = extension->OsData;
  KIRQL irql;
  KeAcquireSpinLock(&os->SpinLock, &irql);
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  if (os->NotificationIrp != nullptr)
    IoSetCancelRoutine(os->NotificationIrp, SCR_CancelCardTracking);
  IoReleaseCancelSpinLock(cancelIrql);
  KeReleaseSpinLock(&os->SpinLock, irql);
  return STATUS_PENDING;
}

// Takes the parked request out of NotificationIrp and completes it; with `only` set, only when
// the parked request is that one.
static NTSTATUS CompleteParkedRequest(PSMARTCARD_EXTENSION extension, PIRP only) {
  SMARTCARD_OS_DATA* os = extension->OsData;
  KIRQL irql;
  KeAcquireSpinLock(&os->SpinLock, &irql);
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  bool cancelled = false;
  PIRP irp = ccid_TakeParkedRequest(os, only, &cancelled);
  IoReleaseCancelSpinLock(cancelIrql);
  KeReleaseSpinLock(&os->SpinLock, irql);
  ccid_CompleteTrackingRequest(irp, cancelled);
  return STATUS_SUCCESS;
}

void SCR_CancelCardTracking(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  // Only the request being cancelled: between the cancel and this point a card change may
  // have completed it and SMCLIB parked the next one, which must stay parked.
  CompleteParkedRequest(&SlotContextOf(device)->SmartcardExtension, irp);
}

NTSTATUS SCR_CompleteCardTracking(PSMARTCARD_EXTENSION extension) {
  return CompleteParkedRequest(extension, nullptr);
}

}  // namespace rvq8pcsc_slot
