// Power of the bus device and its children.
//
// The bus device is its stack's power policy owner. Each system or device set-power and
// query-power request gets a PowerStep that a small table advances on three events: Dispatch
// (the request arrived), LowerDone (the lower drivers completed it; from its completion
// routine) and RequestDone (a device request the step asked for completed; from the power
// manager's callback). A system request is turned into a device request for the bus device
// itself: going to sleep (or staying) the device request comes first and the system request
// goes down after it; waking, the system request goes down first. A device request to more
// power is recorded after the lower drivers took it, and D0 re-arms the slot-change listener;
// one to less power is recorded before it goes down. A child answers every set and query with
// success and never passes a power request on.
//
// Threads and IRQL. Requests arrive at PASSIVE_LEVEL; LowerDone and RequestDone may come at
// DISPATCH_LEVEL, so a pass-down from there is deferred to a work item. A step touches only its
// own record, the two power fields (atomic loads and stores) and the atomic wait-wake fields.
// Each step holds RemoveLock from its Dispatch to its finish, and starts the next power request
// exactly once, when it finishes.
//
// Wait-wake: armed at start when the configuration announces remote wake-up, cancelled by
// stop and tear-down, and re-armed after each wake that found the device below D0.
#include <cstring>

#include "platform/kernel/power.h"
#include "root/busenum.h"
#include "root/ccid.h"
#include "root/trace.h"

namespace rvq8pcsc_root {

namespace {

constexpr char SourceFile[] = "power";
constexpr ULONG VerboseFailures = 0x00000001;
constexpr ULONG VerbosePower = 0x00020000;

enum PowerEvent { Dispatch, LowerDone, RequestDone };

// States of a step (the table below).
constexpr ULONG StepNew = 0;
constexpr ULONG StepSystemWaking = 1;       // system request passed down first
constexpr ULONG StepSystemWakeDevice = 2;   // ... then the device request asked for
constexpr ULONG StepSystemSleepDevice = 3;  // device request asked for first
constexpr ULONG StepSystemSleeping = 4;     // ... then the system request passed down
constexpr ULONG StepDeviceUp = 5;           // device set-power to more power, passed down
constexpr ULONG StepDeviceDown = 6;         // device set-power to same or less, passed down
constexpr ULONG StepQueryUp = 9;            // device query to more power
constexpr ULONG StepQueryDown = 10;         // device query to same or less power
constexpr ULONG StepFinished = 12;

// One power request of the bus device in progress: non-paged, zero-filled at creation, freed
// when the step finishes.
struct PowerStep {
  RootFdoContext* Bus;
  PIRP Irp;
  ULONG PowerStepState;
  NTSTATUS Status;                  // of the last completion that advanced the step
  DEVICE_POWER_STATE DeviceState;   // the device state a system request is turned into
  UCHAR MinorFunction;              // IRP_MN_SET_POWER or IRP_MN_QUERY_POWER, of the system request
};

// The power fields are read and written from completions and callbacks on several threads.
DEVICE_POWER_STATE LoadDevicePower(const DEVICE_POWER_STATE* field) {
  return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}
void StoreDevicePower(DEVICE_POWER_STATE* field, DEVICE_POWER_STATE value) {
  __atomic_store_n(field, value, __ATOMIC_RELEASE);
}
SYSTEM_POWER_STATE LoadSystemPower(const SYSTEM_POWER_STATE* field) {
  return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}
void StoreSystemPower(SYSTEM_POWER_STATE* field, SYSTEM_POWER_STATE value) {
  __atomic_store_n(field, value, __ATOMIC_RELEASE);
}

DEVICE_POWER_STATE DeviceStateFor(SYSTEM_POWER_STATE state) {
  return state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
}

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS Advance(PowerStep* step, PowerEvent event);

NTSTATUS StepCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* step = static_cast<PowerStep*>(context);
  step->Status = irp->IoStatus.Status;
  return Advance(step, LowerDone);
}

void StepRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
  auto* step = static_cast<PowerStep*>(context);
  step->Status = status->Status;
  Advance(step, RequestDone);
}

// The deferred PoCallDriver of a pass-down asked for above passive level.
void DeferredPassDown(PDEVICE_OBJECT, PVOID context) {
  auto irp = static_cast<PIRP>(context);
  auto* step = static_cast<PowerStep*>(irp->Tail.Overlay.DriverContext[1]);
  auto item = static_cast<PIO_WORKITEM>(irp->Tail.Overlay.DriverContext[0]);
  RootFdoContext* bus = step->Bus;
  PoCallDriver(bus->LowerDevice, irp);
  IoFreeWorkItem(item);
}

// Passes the step's request down with the step's completion routine. The request is marked
// pending (at Dispatch). Above passive level the call goes to a work item kept in the
// request's driver context; without a work item the power manager's own deferral takes it.
void PassDown(PowerStep* step) {
  PIRP irp = step->Irp;
  RootFdoContext* bus = step->Bus;
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, StepCompletion, step, TRUE, TRUE, TRUE);
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    PIO_WORKITEM item = IoAllocateWorkItem(bus->Header.Self);
    if (item != nullptr) {
      irp->Tail.Overlay.DriverContext[0] = item;
      irp->Tail.Overlay.DriverContext[1] = step;
      IoQueueWorkItem(item, DeferredPassDown, DelayedWorkQueue, irp);
      return;
    }
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
  }
  PoCallDriver(bus->LowerDevice, irp);
}

// Starts the next power request, completes the request (unless its own completion routine
// is advancing it: the routine then returns the status and the completion goes on), releases
// the step's RemoveLock and frees the step. Returns the stored status.
NTSTATUS Finish(PowerStep* step, PowerEvent event) {
  PIRP irp = step->Irp;
  RootFdoContext* bus = step->Bus;
  NTSTATUS status = step->Status;
  PoStartNextPowerIrp(irp);
  if (event != LowerDone) CompleteRequest(irp, status);
  IoReleaseRemoveLock(&bus->RemoveLock, step);
  step->PowerStepState = StepFinished;
  ExFreePool(step);
  return status;
}

// Asks the power manager for the device request of the step (to the top of the bus device's
// stack); a refusal finishes the step with its status.
NTSTATUS AskDeviceRequest(PowerStep* step, PowerEvent event) {
  POWER_STATE state;
  state.DeviceState = step->DeviceState;
  NTSTATUS status = PoRequestPowerIrp(step->Bus->PhysicalDevice, step->MinorFunction, state,
                                      StepRequestDone, step, nullptr);
  if (status != STATUS_PENDING) {
    step->Status = status;
    return Finish(step, event);
  }
  return STATUS_PENDING;
}

NTSTATUS Advance(PowerStep* step, PowerEvent event) {
  RootFdoContext* bus = step->Bus;
  PIRP irp = step->Irp;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const bool set = stack->MinorFunction == IRP_MN_SET_POWER;
  switch (step->PowerStepState) {
    case StepNew: {
      if (event != Dispatch) return STATUS_UNSUCCESSFUL;
      IoMarkIrpPending(irp);
      IoAcquireRemoveLock(&bus->RemoveLock, step);
      if (stack->Parameters.Power.Type == DevicePowerState) {
        const DEVICE_POWER_STATE wanted = stack->Parameters.Power.State.DeviceState;
        const DEVICE_POWER_STATE current = LoadDevicePower(&bus->CurrentDevicePower);
        if (!set) {
          step->PowerStepState = wanted < current ? StepQueryUp : StepQueryDown;
        } else if (wanted < current) {
          step->PowerStepState = StepDeviceUp;
        } else {
          if (wanted > current) StoreDevicePower(&bus->CurrentDevicePower, wanted);
          step->PowerStepState = StepDeviceDown;
        }
        PassDown(step);
        return STATUS_PENDING;
      }
      const SYSTEM_POWER_STATE wanted = stack->Parameters.Power.State.SystemState;
      if (wanted < LoadSystemPower(&bus->Header.SystemPowerState)) {
        step->PowerStepState = StepSystemWaking;
        PassDown(step);
        return STATUS_PENDING;
      }
      step->DeviceState = DeviceStateFor(wanted);
      step->MinorFunction = stack->MinorFunction;
      step->PowerStepState = StepSystemSleepDevice;
      AskDeviceRequest(step, Dispatch);
      return STATUS_PENDING;
    }
    case StepSystemWaking: {
      if (event != LowerDone) return STATUS_UNSUCCESSFUL;
      if (!NT_SUCCESS(step->Status)) return Finish(step, event);
      const SYSTEM_POWER_STATE wanted = stack->Parameters.Power.State.SystemState;
      if (set) StoreSystemPower(&bus->Header.SystemPowerState, wanted);
      step->DeviceState = DeviceStateFor(wanted);
      step->MinorFunction = stack->MinorFunction;
      step->PowerStepState = StepSystemWakeDevice;
      AskDeviceRequest(step, RequestDone);
      // The system request stays with the bus device until its device request is done.
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    case StepSystemWakeDevice:
      if (event != RequestDone) return STATUS_UNSUCCESSFUL;
      return Finish(step, event);
    case StepSystemSleepDevice:
      if (event != RequestDone) return STATUS_UNSUCCESSFUL;
      if (!NT_SUCCESS(step->Status)) return Finish(step, event);
      step->PowerStepState = StepSystemSleeping;
      PassDown(step);
      return STATUS_PENDING;
    case StepSystemSleeping:
      if (event != LowerDone) return STATUS_UNSUCCESSFUL;
      if (set && NT_SUCCESS(step->Status)) {
        StoreSystemPower(&bus->Header.SystemPowerState, stack->Parameters.Power.State.SystemState);
      }
      return Finish(step, event);
    case StepDeviceUp: {
      if (event != LowerDone) return STATUS_UNSUCCESSFUL;
      if (!NT_SUCCESS(step->Status)) return Finish(step, event);
      const DEVICE_POWER_STATE wanted = stack->Parameters.Power.State.DeviceState;
      StoreDevicePower(&bus->CurrentDevicePower, wanted);
      if (wanted == PowerDeviceD0) ccid_ArmListener(bus);
      return Finish(step, event);
    }
    case StepDeviceDown:
    case StepQueryUp:
    case StepQueryDown:
      if (event != LowerDone) return STATUS_UNSUCCESSFUL;
      return Finish(step, event);
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS BusDevicePower(RootFdoContext* context, PIRP irp) {
  NTSTATUS status = IoAcquireRemoveLock(&context->RemoveLock, irp);
  if (!NT_SUCCESS(status)) {
    PoStartNextPowerIrp(irp);
    return CompleteRequest(irp, status);
  }
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) {
    auto* step = static_cast<PowerStep*>(ExAllocatePool(NonPagedPool, sizeof(PowerStep)));
    if (step == nullptr) {
      dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
      PoStartNextPowerIrp(irp);
      status = CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    } else {
      std::memset(step, 0, sizeof *step);
      step->Bus = context;
      step->Irp = irp;
      status = Advance(step, Dispatch);
    }
  } else {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    status = PoCallDriver(context->LowerDevice, irp);
  }
  Bus_Seam(SeamPowerHandedOn, context);
  IoReleaseRemoveLock(&context->RemoveLock, irp);
  return status;
}

NTSTATUS SlotDevicePower(SlotPdoContext* child, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status;
  if (stack->MinorFunction == IRP_MN_SET_POWER) {
    if (stack->Parameters.Power.Type == SystemPowerState) {
      StoreSystemPower(&child->Header.SystemPowerState, stack->Parameters.Power.State.SystemState);
    } else {
      PoSetPowerState(child->Header.Self, DevicePowerState, stack->Parameters.Power.State);
      StoreDevicePower(&child->Header.DevicePowerState, stack->Parameters.Power.State.DeviceState);
    }
    status = STATUS_SUCCESS;
  } else if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
    status = STATUS_SUCCESS;
  } else {
    status = irp->IoStatus.Status;
  }
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void PoweredUp(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
  Bus_LeaveRequest(static_cast<RootFdoContext*>(context));
}

void WaitWakeCallback(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
  auto* bus = static_cast<RootFdoContext*>(context);
  InterlockedExchange(&bus->WaitWakePending, 0);
  // The request is freed once this callback returns. A cancel running on another thread holds
  // WaitWakeLock while it uses the request: wait for it to let go before the request can go.
  // A cancel on this thread is the one that completed the request: its lock is held already.
  PVOID canceller = InterlockedCompareExchangePointer(
      reinterpret_cast<PVOID*>(&bus->WaitWakeCanceller), nullptr, nullptr);
  if (canceller == KeGetCurrentThread()) {
    InterlockedExchangePointer(reinterpret_cast<PVOID*>(&bus->WaitWakeIrp), nullptr);
  } else {
    KIRQL irql;
    KeAcquireSpinLock(&bus->WaitWakeLock, &irql);
    InterlockedExchangePointer(reinterpret_cast<PVOID*>(&bus->WaitWakeIrp), nullptr);
    KeReleaseSpinLock(&bus->WaitWakeLock, irql);
  }
  NTSTATUS rearmed = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status->Status) && LoadDevicePower(&bus->CurrentDevicePower) != PowerDeviceD0) {
    Bus_EnterRequest(bus);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    if (PoRequestPowerIrp(bus->PhysicalDevice, IRP_MN_SET_POWER, d0, PoweredUp, bus, nullptr) !=
        STATUS_PENDING) {
      Bus_LeaveRequest(bus);
    }
    if (bus->WaitWakeEnabled && Bus_GetPnpState(bus) == Started) rearmed = Bus_IssueWaitWake(bus);
  }
  // Last touch of the context: a stop or removal waiting for the wait-wake may go on.
  if (rearmed != STATUS_PENDING) KeSetEvent(&bus->WaitWakeIdle, IO_NO_INCREMENT, FALSE);
}

}  // namespace

NTSTATUS Bus_Power(PDEVICE_OBJECT device, PIRP irp) {
  dbg_Text(VerbosePower, nullptr, "<Bus_Power>");
  auto* header = static_cast<RootDeviceHeader*>(device->DeviceExtension);
  const bool removed = header->IsBusDevice ? Bus_GetPnpState(Bus_Context(device)) == Removed
                                           : header->PnpState == Removed;
  if (removed) {
    PoStartNextPowerIrp(irp);
    return CompleteRequest(irp, STATUS_NO_SUCH_DEVICE);
  }
  NTSTATUS status = header->IsBusDevice
                        ? BusDevicePower(Bus_Context(device), irp)
                        : SlotDevicePower(reinterpret_cast<SlotPdoContext*>(header), irp);
  dbg_Text(VerbosePower, nullptr, "</Bus_Power>");
  return status;
}

NTSTATUS Bus_IssueWaitWake(RootFdoContext* context) {
  if (InterlockedExchange(&context->WaitWakePending, 1) == 1) return STATUS_DEVICE_BUSY;
  KeClearEvent(&context->WaitWakeIdle);
  POWER_STATE state;
  state.SystemState = PowerSystemUnspecified;
  NTSTATUS status = PoRequestPowerIrp(context->PhysicalDevice, IRP_MN_WAIT_WAKE, state,
                                      WaitWakeCallback, context, &context->WaitWakeIrp);
  if (!NT_SUCCESS(status)) {
    InterlockedExchange(&context->WaitWakePending, 0);
    KeSetEvent(&context->WaitWakeIdle, IO_NO_INCREMENT, FALSE);
  }
  return status;
}

void Bus_WaitForWaitWake(RootFdoContext* context) {
  // A wake that completed just before the cancel may have armed the next request meanwhile:
  // that one is cancelled too.
  LARGE_INTEGER interval;
  interval.QuadPart = -100'000;  // 10 ms
  while (KeWaitForSingleObject(&context->WaitWakeIdle, Executive, KernelMode, FALSE, &interval) ==
         STATUS_TIMEOUT) {
    Bus_CancelWaitWake(context);
  }
}

void Bus_CancelWaitWake(RootFdoContext* context) {
  // Under WaitWakeLock the request cannot complete to its end (its callback waits for the
  // lock), so a request still found here is alive for the whole of IoCancelIrp.
  KIRQL irql;
  KeAcquireSpinLock(&context->WaitWakeLock, &irql);
  auto irp = static_cast<PIRP>(
      InterlockedExchangePointer(reinterpret_cast<PVOID*>(&context->WaitWakeIrp), nullptr));
  if (irp != nullptr) {
    InterlockedExchangePointer(reinterpret_cast<PVOID*>(&context->WaitWakeCanceller),
                               KeGetCurrentThread());
    IoCancelIrp(irp);
    InterlockedExchangePointer(reinterpret_cast<PVOID*>(&context->WaitWakeCanceller), nullptr);
  }
  KeReleaseSpinLock(&context->WaitWakeLock, irql);
}

}  // namespace rvq8pcsc_root
