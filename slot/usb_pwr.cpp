// Power of the reader device.
//
// The reader device is its stack's power policy owner. A system set-power or query-power goes
// down first; when it comes back the reader records the system state and asks the power
// manager for the device state its capabilities give for it, and the system request completes
// with that device request. A device request to less power, leaving D0, stops polling, holds
// new device-control requests and lets those in progress end (a worker at passive level waits
// for them) before it goes down; the new state is recorded when the lower driver took it. A
// device request back to D0 goes down first; on its completion polling starts again, D0 is
// recorded and the held requests are released.
//
// Counts. The dispatch takes one count per power request of a started reader and every path
// gives it back once, together with its start of the next power request. The power-down
// worker gives back, for its wait, the count of the device request it carries and those of
// the system requests in progress (SystemPowerCounts), and takes them again before it passes
// the request down.
//
// Threads and IRQL. The dispatch and the device set-power run at passive level in the power
// manager's thread; completions and the power manager's callbacks may run at dispatch level
// and never wait. Work that waits (the drain; the restart of polling and the release of held
// requests after a power-up that completed above passive level; the return of polling after a
// power-down the lower driver refused above passive level) goes to a work item: the drain's
// and the refused power-down's come with their job, the power-up's is the reader's
// PowerWorkItem, allocated with the reader so that the way back to D0 allocates nothing.
//
// Decisions of this driver:
// - Leaving D0 ends the polling thread (PollingEnabled cleared, and the hook waits for the
//   thread's end) and the return to D0 starts a new one. A thread left running would poll
//   through the low-power time, and its next poll could report the card present again right
//   after the return to D0 reported it absent, before anyone had seen the removal: a card that
//   may have lost its power would pass for the same card.
// - A power-down that does not happen (no memory or work item for its job, or the lower
//   driver refusing it) leaves the reader in D0 polling as before the hook ended it, with the
//   card state it held: a reader left in D0 without polling would miss a removal, and a later
//   open would start a thread that ends at once.
// - Leaving D0 keeps QueueWhenHeld as the last start of polling set it: an application's
//   device-control request that arrives while the reader sleeps is held and served after the
//   wake, never answered with an empty success.
// - A system state whose entry in the capabilities table is open (the table was never filled,
//   or the lower stack left the entry unspecified) maps to D0 for working and to D3 for every
//   other state.
// - The worker gives back the counts that power requests actually hold: one for its device
//   request and one for a system request of the reader in progress, none for a system request
//   that is not there (a device request that no system request of the reader asked for).
#include <cstring>

#include "platform/kernel/power.h"
#include "slot/ccid.h"
#include "slot/trace.h"
#include "slot/usb_drv.h"

namespace rvq8pcsc_slot {

namespace {

constexpr ULONG VerboseFailures = 0x00000001;
constexpr char SourceFile[] = "usb_pwr";

// Carried by a device power request that the reader asked for: its completion finishes the
// system request.
struct DeviceRequestContext {
  PDEVICE_OBJECT DeviceObject;
  PIRP SystemIrp;
};

// What the power-down hook found before it ended polling: whether polling was enabled and a
// polling thread ran. A power-down that does not happen (no memory for its job, or the lower
// driver refusing it) leaves the reader in D0, which polls again as it did.
struct PollingBefore {
  bool Enabled;
  bool ThreadRan;
};

// Carried to the worker that waits for the device-control requests in progress to end before
// a power-down goes on, and from there to the request's completion, which frees it.
struct PowerDownJob {
  PDEVICE_OBJECT DeviceObject;
  PIRP Irp;
  PIO_WORKITEM WorkItem;
  LONG CountsGivenBack;
  PollingBefore Polling;  // a set-power leaving D0; nothing for a query
};

ULONG ReadDeviceState(SlotDeviceContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  ULONG state = context->DeviceState;
  KeReleaseSpinLock(&context->StateLock, irql);
  return state;
}

DEVICE_POWER_STATE LoadDevicePower(const SlotDeviceContext* context) {
  return __atomic_load_n(&context->DevicePowerState, __ATOMIC_ACQUIRE);
}
SYSTEM_POWER_STATE LoadSystemPower(const SlotDeviceContext* context) {
  return __atomic_load_n(&context->SystemPowerState, __ATOMIC_ACQUIRE);
}

// Starts the next power request, completes this one with `status` and Information 0, and gives
// back the count its dispatch took.
void FinishRequest(SlotDeviceContext* context, PIRP irp, NTSTATUS status) {
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  DecrementIoCount(context);
}

// The end of a system request: its count and its mark among the system requests in progress.
void FinishSystemRequest(SlotDeviceContext* context, PIRP irp, NTSTATUS status) {
  InterlockedDecrement(&context->SystemPowerCounts);
  FinishRequest(context, irp, status);
}

void LetRequestsIn(SlotDeviceContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  context->QueueState = AllowRequests;
  KeReleaseSpinLock(&context->StateLock, irql);
}

void RecordDevicePower(SlotDeviceContext* context, DEVICE_POWER_STATE state) {
  __atomic_store_n(&context->DevicePowerState, state, __ATOMIC_RELEASE);
  POWER_STATE power;
  power.DeviceState = state;
  PoSetPowerState(context->DeviceObject, DevicePowerState, power);
}

// ---- Hooks around polling ---------------------------------------------------------------------

// Before a device set-power leaves D0.
// Polling ends for the time in low power: the thread sees PollingEnabled cleared at the top of
// its next cycle, and the hook waits until it has ended (within one poll interval and one
// request to the root, which is still at full power: children power down first). Returns what
// it found, for RestorePolling.
PollingBefore PowerDownHook(SlotDeviceContext* context, DEVICE_POWER_STATE wanted) {
  PollingBefore before{false, false};
  if (LoadSystemPower(context) == PowerSystemShutdown || wanted == PowerDeviceD0) return before;
  ReaderContext* reader = context->SmartcardExtension.ReaderExtension;
  if (reader == nullptr) return before;
  before.Enabled = context->PollingEnabled.exchange(0) != 0;
  before.ThreadRan = ccid_PollingThreadExists(reader);
  ccid_StopPolling(&context->SmartcardExtension, TRUE, TRUE);
  return before;
}

// The power-down the hook prepared did not happen: the reader stays in D0 and polls as it did
// before the hook, keeping the card state SMCLIB holds (the card kept its power). A reader
// that Plug and Play has taken meanwhile (a stop or removal under way) is left to it: the
// return of the device starts polling again when a thread ran. Passive level.
void RestorePolling(SlotDeviceContext* context, const PollingBefore& before) {
  ReaderContext* reader = context->SmartcardExtension.ReaderExtension;
  if (!before.Enabled || reader == nullptr) return;
  if (ReadDeviceState(context) != Started) {
    if (before.ThreadRan) InterlockedExchange(&reader->PollAfterRestart, 1);
    return;
  }
  context->PollingEnabled = 1;
  if (before.ThreadRan && !NT_SUCCESS(ccid_RestartPolling(context->DeviceObject))) {
    InterlockedExchange(&reader->PollAfterRestart, 1);
  }
}

// When a device set-power has succeeded: back to D0 from D1, D2 or D3, a new polling thread
// starts, and the start reports the card as SMCLIB must now see it: absent, completing the
// parked tracking request, until the thread's first poll a whole interval later finds it
// again. Whoever waited for the card's removal learns of it before the card is seen again.
// A reader that is not started (stopped, or on its way out) leaves polling to its Plug and
// Play paths.
void PowerUpHook(SlotDeviceContext* context, DEVICE_POWER_STATE wanted,
                 DEVICE_POWER_STATE present) {
  if (wanted != PowerDeviceD0 || present <= PowerDeviceD0) return;
  ReaderContext* reader = context->SmartcardExtension.ReaderExtension;
  if (reader == nullptr || ReadDeviceState(context) != Started) return;
  context->PollingEnabled = 1;
  __atomic_store_n(&reader->QueueWhenHeld, UCHAR{1}, __ATOMIC_RELEASE);
  ccid_StartPolling(context->DeviceObject);
}

// ---- Completions --------------------------------------------------------------------------------

void FreePowerDownJob(PowerDownJob* job) {
  IoFreeWorkItem(job->WorkItem);
  ExFreePoolWithTag(job, SlotPoolTag);
}

// A power-down the lower driver refused, completed above passive level: polling comes back
// here, before the next power request may start, then the request completes.
void RefusedPowerDownWorker(PDEVICE_OBJECT device, PVOID context) {
  auto* job = static_cast<PowerDownJob*>(context);
  SlotDeviceContext* slot = SlotContextOf(device);
  PIRP irp = job->Irp;
  RestorePolling(slot, job->Polling);
  FreePowerDownJob(job);
  PoStartNextPowerIrp(irp);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  DecrementIoCount(slot);
}

// `context`: the power-down job of a request the worker passed down (freed here), or null.
NTSTATUS PowerDownCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  SlotDeviceContext* slot = SlotContextOf(device);
  auto* job = static_cast<PowerDownJob*>(context);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const bool succeeded = NT_SUCCESS(irp->IoStatus.Status);
  if (succeeded && stack->MinorFunction == IRP_MN_SET_POWER) {
    RecordDevicePower(slot, stack->Parameters.Power.State.DeviceState);
  }
  if (job != nullptr) {
    if (!succeeded && job->Polling.Enabled) {
      if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        // Starting a polling thread waits: at passive level, on the job's work item, whose
        // routine has started (it passed the request down).
        IoQueueWorkItem(job->WorkItem, RefusedPowerDownWorker, DelayedWorkQueue, job);
        return STATUS_MORE_PROCESSING_REQUIRED;
      }
      RestorePolling(slot, job->Polling);
    }
    FreePowerDownJob(job);
  }
  PoStartNextPowerIrp(irp);
  DecrementIoCount(slot);
  return irp->IoStatus.Status;
}

// Passive level: polling back, D0 recorded, held requests released, the request completed.
void SetDeviceFunctional(PDEVICE_OBJECT device, PIRP irp) {
  SlotDeviceContext* context = SlotContextOf(device);
  const DEVICE_POWER_STATE wanted =
      IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
  PowerUpHook(context, wanted, LoadDevicePower(context));
  RecordDevicePower(context, wanted);
  if (wanted == PowerDeviceD0) {
    LetRequestsIn(context);
    ReleaseHeldRequests(context);
  }
  FinishRequest(context, irp, STATUS_SUCCESS);
}

// The work item is the reader's own, set aside when the reader was added: a power-up never
// waits for an allocation, so none can fail and leave the reader in low power with its
// requests held after the system is back at work.
void SetDeviceFunctionalWorker(PDEVICE_OBJECT device, PVOID irp) {
  SetDeviceFunctional(device, static_cast<PIRP>(irp));
}

NTSTATUS PowerUpCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID) {
  SlotDeviceContext* context = SlotContextOf(device);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    PoStartNextPowerIrp(irp);
    DecrementIoCount(context);
    return irp->IoStatus.Status;
  }
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    SetDeviceFunctional(device, irp);
  } else {
    // Restarting polling and serving held requests wait: at passive level, on the reader's
    // work item. Device requests come one at a time: the last use of the item began before
    // this request could start (its routine starts the next power request).
    IoQueueWorkItem(context->SmartcardExtension.ReaderExtension->PowerWorkItem,
                    SetDeviceFunctionalWorker, DelayedWorkQueue, irp);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void DeviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                       PIO_STATUS_BLOCK ioStatus) {
  auto* request = static_cast<DeviceRequestContext*>(context);
  FinishSystemRequest(SlotContextOf(request->DeviceObject), request->SystemIrp,
                      ioStatus->Status);
  ExFreePoolWithTag(request, SlotPoolTag);
}

// Asks for the device power request the system request maps to; on failure finishes the
// system request now.
void AskForDeviceState(PDEVICE_OBJECT device, PIRP irp) {
  SlotDeviceContext* context = SlotContextOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
  POWER_STATE state;
  state.DeviceState = system > PowerSystemUnspecified && system < PowerSystemMaximum
                          ? context->DeviceCapabilities.DeviceState[system]
                          : PowerDeviceUnspecified;
  // A table the capabilities query never filled (or an entry it left open) gives no state:
  // D0 for working and D3 for every other state, as the coupler's own bus device does.
  if (state.DeviceState <= PowerDeviceUnspecified || state.DeviceState >= PowerDeviceMaximum) {
    state.DeviceState = system == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
  }
  NTSTATUS status;
  auto* request = static_cast<DeviceRequestContext*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(DeviceRequestContext), SlotPoolTag));
  if (request == nullptr) {
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    request->DeviceObject = device;
    request->SystemIrp = irp;
    status = PoRequestPowerIrp(context->PhysicalDeviceObject, stack->MinorFunction, state,
                               DeviceRequestDone, request, nullptr);
    if (status == STATUS_PENDING) return;
    ExFreePoolWithTag(request, SlotPoolTag);
  }
  FinishSystemRequest(context, irp, status);
}

NTSTATUS SystemCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID) {
  SlotDeviceContext* context = SlotContextOf(device);
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    InterlockedDecrement(&context->SystemPowerCounts);
    PoStartNextPowerIrp(irp);
    DecrementIoCount(context);
    return irp->IoStatus.Status;
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER) {
    __atomic_store_n(&context->SystemPowerState, stack->Parameters.Power.State.SystemState,
                     __ATOMIC_RELEASE);
  }
  AskForDeviceState(device, irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- Hold and drain ---------------------------------------------------------------------------

void PassDown(SlotDeviceContext* context, PIRP irp, PIO_COMPLETION_ROUTINE completion,
              PVOID completionContext = nullptr) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, completion, completionContext, TRUE, TRUE, TRUE);
  PoCallDriver(context->LowerDeviceObject, irp);
}

void PowerDownWorker(PDEVICE_OBJECT device, PVOID context) {
  auto* job = static_cast<PowerDownJob*>(context);
  SlotDeviceContext* slot = SlotContextOf(device);
  // Back at the bias once every device-control request in progress has ended.
  for (LONG i = 0; i < job->CountsGivenBack; ++i) DecrementIoCount(slot);
  KeWaitForSingleObject(&slot->StopEvent, Executive, KernelMode, FALSE, nullptr);
  for (LONG i = 0; i < job->CountsGivenBack; ++i) IncrementIoCount(slot);
  // The completion frees the job; it may have run by the time the call returns.
  PassDown(slot, job->Irp, PowerDownCompletion, job);
}

// Holds new device-control requests and queues the worker that passes `irp` down once those
// in progress have ended; `polling` goes with the job to the request's completion.
// STATUS_PENDING, or STATUS_INSUFFICIENT_RESOURCES (requests stay held).
NTSTATUS HoldAndDrain(PDEVICE_OBJECT device, PIRP irp, const PollingBefore& polling) {
  SlotDeviceContext* context = SlotContextOf(device);
  // Under StateLock, as every change of QueueState: DispatchDeviceControl reads it under it.
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  context->QueueState = HoldRequests;
  KeReleaseSpinLock(&context->StateLock, irql);
  auto* job = static_cast<PowerDownJob*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerDownJob), SlotPoolTag));
  PIO_WORKITEM item = job != nullptr ? IoAllocateWorkItem(device) : nullptr;
  if (item == nullptr) {
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
    if (job != nullptr) ExFreePoolWithTag(job, SlotPoolTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  job->DeviceObject = device;
  job->Irp = irp;
  job->WorkItem = item;
  job->CountsGivenBack = 1 + InterlockedCompareExchange(&context->SystemPowerCounts, 0, 0);
  job->Polling = polling;
  IoMarkIrpPending(irp);
  IoQueueWorkItem(item, PowerDownWorker, DelayedWorkQueue, job);
  return STATUS_PENDING;
}

// ---- Set and query ----------------------------------------------------------------------------

void DeviceSetPower(PDEVICE_OBJECT device, PIRP irp) {
  SlotDeviceContext* context = SlotContextOf(device);
  const DEVICE_POWER_STATE wanted =
      IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
  const DEVICE_POWER_STATE present = LoadDevicePower(context);
  if (wanted < present) {
    PassDown(context, irp, PowerUpCompletion);
    return;
  }
  if (present == PowerDeviceD0 && wanted > PowerDeviceD0) {
    const PollingBefore before = PowerDownHook(context, wanted);
    NTSTATUS status = HoldAndDrain(device, irp, before);
    if (status != STATUS_PENDING) {
      RestorePolling(context, before);
      FinishRequest(context, irp, status);
    }
    return;
  }
  if (present == PowerDeviceD0) {
    LetRequestsIn(context);
    ReleaseHeldRequests(context);
  }
  PassDown(context, irp, PowerDownCompletion);
}

void DeviceQueryPower(PDEVICE_OBJECT device, PIRP irp) {
  SlotDeviceContext* context = SlotContextOf(device);
  const DEVICE_POWER_STATE wanted =
      IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
  NTSTATUS status = STATUS_SUCCESS;
  if (wanted >= LoadDevicePower(context)) {
    status = HoldAndDrain(device, irp, PollingBefore{false, false});
    if (status == STATUS_PENDING) return;
  }
  if (!NT_SUCCESS(status)) {
    FinishRequest(context, irp, status);
    return;
  }
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  PoCallDriver(context->LowerDeviceObject, irp);
  DecrementIoCount(context);
}

}  // namespace

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  SlotDeviceContext* context = SlotContextOf(device);
  const ULONG state = ReadDeviceState(context);
  if (state == Removed) {
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_DELETE_PENDING;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DELETE_PENDING;
  }
  if (state == NotStarted) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(context->LowerDeviceObject, irp);
  }
  IncrementIoCount(context);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const UCHAR minor = stack->MinorFunction;
  if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = PoCallDriver(context->LowerDeviceObject, irp);
    DecrementIoCount(context);
    return status;
  }
  IoMarkIrpPending(irp);
  if (stack->Parameters.Power.Type == SystemPowerState) {
    InterlockedIncrement(&context->SystemPowerCounts);
    PassDown(context, irp, SystemCompletion);
  } else if (minor == IRP_MN_SET_POWER) {
    DeviceSetPower(device, irp);
  } else {
    DeviceQueryPower(device, irp);
  }
  return STATUS_PENDING;
}

}  // namespace rvq8pcsc_slot
