// Plug and Play of the bus device: start, the queries and their cancels, stop, surprise
// removal and removal; the delayed creation of the slot children, the bus-relations answer and
// the registry record of each slot.
//
// Threads. Every PnP request arrives in the system's PnP thread, one at a time, at passive
// level; so does the start, which alone takes record numbers. The child jobs
// run in system worker threads. Locks: StateLock (a spin lock) for PnpState and QueueState
// together; ChildLock (a fast mutex) for Children, ChildCount, each child's Link, ParentBus and
// ReportedMissing, for ChildJobs with its event and for ChildrenClosed; nothing is sent down
// and no registry or device call is made while ChildLock is held.
//
// Decisions of this driver:
// - Each child job waits two seconds plus one millisecond per slot index, so that the
//   children appear in slot order although the jobs wait in parallel workers.
// - A child job whose bus device is no longer started when its two seconds are up creates
//   nothing, and the removal ends the jobs still waiting and waits for every job to be gone,
//   so that no work item of the bus outlives it. A job may find the bus started and then be
//   overtaken by a query-stop, query-remove, surprise removal or removal before it links its
//   child: each of these sets ChildrenClosed under ChildLock (the removals in the same hold as
//   their walk of Children), and a job links its child only under ChildLock while the flag is
//   clear, so a child is either linked before the walk and handled by it, or never linked. A
//   start, and a cancel that returns the bus to Started, clear the flag.
// - The registry records are written at every start, one per slot in slot order, before the
//   child jobs are queued. The slot driver does not pair records and readers by count: it
//   takes the newest record that names its own child's bus device and slot, so records that
//   no reader reads (a restart after a stop, a child that never gets a reader) do not shift
//   the pairing of the readers that follow.
// - The surprise removal leaves each child to its own removal, except a child that no bus
//   relations answer reported (Reported clear: its answer found no memory): the PnP manager
//   never learnt of it and sends it nothing, so it is deleted with its bus.
// - The stop stops the slot-change listener before it frees the configuration it reads.
// - The removal after a surprise removal neither stops the listener again nor deconfigures
//   the device: the surprise removal already stopped the listener and freed its request, and
//   the PnP manager sends a surprise removal only for a device its bus reported gone, whose
//   port no longer exists; a select-configuration could only fail there. Every other removal
//   deconfigures the device.
#include <cstring>

#include "platform/kernel/io_interface.h"
#include "platform/kernel/rtl.h"
#include "platform/usb/usb.h"
#include "root/busenum.h"
#include "root/ccid.h"
#include "root/trace.h"
#include "root/usbdesc.h"

namespace rvq8pcsc_root {

namespace {

constexpr char SourceFile[] = "pnp";
constexpr ULONG VerboseFailures = 0x00000001;

// Delay of a child job: 2 seconds, relative, in 100 ns units, and one millisecond more per
// slot index: the jobs run in parallel workers, and this keeps their children appearing in
// slot order (the order the readers and their records follow) instead of in the order the
// workers happen to run.
constexpr LONGLONG ChildDelay = -20'000'000;
constexpr LONGLONG ChildDelayPerSlot = -10'000;

// The request to create the child of one slot: 110 bytes.
#pragma pack(push, 1)
struct SlotPlugRecord {
  ULONG HeaderSize;  // 8
  ULONG SlotIndex;
  WCHAR HardwareIds[ChildHardwareIdsBytes / sizeof(WCHAR)];
};
#pragma pack(pop)
static_assert(sizeof(SlotPlugRecord) == 110);

// The delayed job that carries one plug record.
struct SlotPlugWork {
  SlotPlugRecord* Record;
  ULONG Length;
  RootFdoContext* Bus;
  PDEVICE_OBJECT BusDevice;
  PIO_WORKITEM WorkItem;
  LONGLONG Delay;  // relative, 100 ns units
};

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS PassDown(RootFdoContext* context, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(context->LowerDevice, irp);
}

NTSTATUS PassDownWithSuccess(RootFdoContext* context, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  return PassDown(context, irp);
}

// Every change of PnpState saves the old one; QueueState changes with it.
void SetState(RootFdoContext* context, RootPnpState state, ULONG queue) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  context->Header.PreviousPnpState = context->Header.PnpState;
  context->Header.PnpState = state;
  context->QueueState = queue;
  KeReleaseSpinLock(&context->StateLock, irql);
}

void FreeConfiguration(RootFdoContext* context) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  PVOID blocks[] = {context->ConfigurationDescriptor, context->InterfaceInfo,
                    context->PipeOpenFlags};
  context->ConfigurationDescriptor = nullptr;
  context->InterfaceInfo = nullptr;
  context->PipeOpenFlags = nullptr;
  KeReleaseSpinLock(&context->StateLock, irql);
  for (PVOID block : blocks) {
    if (block != nullptr) ExFreePool(block);
  }
}

// No child job links a child from now on (query-stop, query-remove).
void CloseChildren(RootFdoContext* context) {
  ExAcquireFastMutex(&context->ChildLock);
  context->ChildrenClosed = TRUE;
  ExReleaseFastMutex(&context->ChildLock);
}

// The bus is started again: its child jobs may link their children.
void OpenChildren(RootFdoContext* context) {
  ExAcquireFastMutex(&context->ChildLock);
  context->ChildrenClosed = FALSE;
  ExReleaseFastMutex(&context->ChildLock);
}

NTSTATUS CompletionSignal(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Start work: configuration and listener, interface, state and gate, held requests, shutdown
// notification.
NTSTATUS StartWork(PDEVICE_OBJECT device, RootFdoContext* context) {
  {
    KIRQL irql;
    KeAcquireSpinLock(&context->StateLock, &irql);
    context->ConfigurationDescriptor = nullptr;
    context->InterfaceInfo = nullptr;
    context->PipeOpenFlags = nullptr;
    KeReleaseSpinLock(&context->StateLock, irql);
  }
  NTSTATUS status = usb_StartConfiguration(device);
  if (!NT_SUCCESS(status)) return status;
  status = IoSetDeviceInterfaceState(&context->InterfaceName, TRUE);
  if (!NT_SUCCESS(status)) return status;
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  context->Header.PreviousPnpState = context->Header.PnpState;
  context->Header.PnpState = Started;
  context->Header.DevicePowerState = PowerDeviceD0;
  context->QueueState = AllowRequests;
  KeReleaseSpinLock(&context->StateLock, irql);
  OpenChildren(context);
  InterlockedExchangePointer(reinterpret_cast<PVOID*>(&context->WaitWakeIrp), nullptr);
  InterlockedExchange(&context->WaitWakePending, 0);
  if (context->WaitWakeEnabled) Bus_IssueWaitWake(context);
  Bus_ProcessHeldRequests(context);
  return IoRegisterShutdownNotification(device);
}

// Shared by surprise removal and removal: the gate fails requests, the held ones are failed,
// the interface goes.
NTSTATUS TearDown(RootFdoContext* context, RootPnpState state) {
  SetState(context, state, FailRequests);
  if (context->WaitWakeEnabled) Bus_CancelWaitWake(context);
  Bus_ProcessHeldRequests(context);
  // The wait-wake callback uses the context: it has to be done before the device can go.
  Bus_WaitForWaitWake(context);
  return IoSetDeviceInterfaceState(&context->InterfaceName, FALSE);
}

// Stops the listener and frees its request.
void EndListener(PDEVICE_OBJECT device, RootFdoContext* context, BOOLEAN deconfigure) {
  ccid_StopListener(device, deconfigure);
  if (context->InterruptIrp != nullptr) ccid_FreeListener(device);
}

// Cancel-stop and cancel-remove: back to the state before the query when the lower drivers
// agree.
NTSTATUS CancelQuery(RootFdoContext* context, PIRP irp, RootPnpState pending) {
  if (Bus_GetPnpState(context) != pending) return STATUS_SUCCESS;
  NTSTATUS status = Bus_SendIrpSynchronously(context->LowerDevice, irp);
  if (NT_SUCCESS(status)) {
    KIRQL irql;
    KeAcquireSpinLock(&context->StateLock, &irql);
    context->Header.PnpState = context->Header.PreviousPnpState;
    context->QueueState = AllowRequests;
    bool started = context->Header.PnpState == Started;
    KeReleaseSpinLock(&context->StateLock, irql);
    if (started) OpenChildren(context);
    Bus_ProcessHeldRequests(context);
  }
  return status;
}

void ChildJobEnded(RootFdoContext* context) {
  ExAcquireFastMutex(&context->ChildLock);
  if (--context->ChildJobs == 0) KeSetEvent(&context->ChildJobsIdle, IO_NO_INCREMENT, FALSE);
  ExReleaseFastMutex(&context->ChildLock);
}

void CreateChildLater(PDEVICE_OBJECT, PVOID parameter) {
  auto* work = static_cast<SlotPlugWork*>(parameter);
  RootFdoContext* context = work->Bus;
  LARGE_INTEGER delay;
  delay.QuadPart = work->Delay;
  NTSTATUS wait =
      KeWaitForSingleObject(&context->ChildJobsCancel, Executive, KernelMode, FALSE, &delay);
  // A bus that was stopped or went away meanwhile gets no child from this job; one that
  // stops or goes from now on is caught by ChildrenClosed when the child would be linked.
  if (wait == STATUS_TIMEOUT && Bus_GetPnpState(context) == Started) {
    Bus_Seam(SeamChildJobChecked, context);
    Bus_CreateChild(work->Record, work->Length, context);
  }
  ExFreePool(work->Record);
  IoFreeWorkItem(work->WorkItem);
  ExFreePool(work);
  ChildJobEnded(context);
}

}  // namespace

const WCHAR ChildHardwareId[ChildIdUnits + 1] = u"{d3764b7d-3213-4c3b-b133-9518046ff1cc}\\RVQ8Family";

// ---- Requests ----------------------------------------------------------------------------

NTSTATUS Bus_SendIrpSynchronously(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, CompletionSignal, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  return irp->IoStatus.Status;
}

NTSTATUS Bus_PnP(PDEVICE_OBJECT device, PIRP irp) {
  auto* header = static_cast<RootDeviceHeader*>(device->DeviceExtension);
  if (header->IsBusDevice) {
    RootFdoContext* context = Bus_Context(device);
    if (Bus_GetPnpState(context) == Removed) {
      return CompleteRequest(irp, STATUS_NO_SUCH_DEVICE, 0);
    }
    return Bus_FdoPnP(device, irp, context);
  }
  if (header->PnpState == Removed) return CompleteRequest(irp, STATUS_NO_SUCH_DEVICE, 0);
  return Bus_PdoPnP(device, irp, reinterpret_cast<SlotPdoContext*>(header));
}

NTSTATUS Bus_FdoPnP(PDEVICE_OBJECT device, PIRP irp, RootFdoContext* context) {
  Bus_EnterRequest(context);
  NTSTATUS status;
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = Bus_SendIrpSynchronously(context->LowerDevice, irp);
      if (NT_SUCCESS(status)) status = StartWork(device, context);
      if (context->SlotCount != 0) {
        // The PnP thread delivers the starts one at a time: the numbers need no lock.
        if (!RecordNumbersKnown) {
          NextRecordNumber = Bus_FirstFreeRecordNumber();
          RecordNumbersKnown = TRUE;
        }
        for (ULONG slot = 0; slot < context->SlotCount; ++slot) {
          Bus_WriteRecord(NextRecordNumber++, context, slot);
        }
        Bus_ScheduleChildren(context);
      }
      CompleteRequest(irp, status, 0);
      Bus_LeaveRequest(context);
      return status;

    case IRP_MN_QUERY_STOP_DEVICE:
      SetState(context, StopPending, HoldRequests);
      CloseChildren(context);
      Bus_LeaveRequest(context);
      KeWaitForSingleObject(&context->StopEvent, Executive, KernelMode, FALSE, nullptr);
      return PassDownWithSuccess(context, irp);

    case IRP_MN_CANCEL_STOP_DEVICE:
      status = CancelQuery(context, irp, StopPending);
      CompleteRequest(irp, status, 0);
      Bus_LeaveRequest(context);
      return status;

    case IRP_MN_STOP_DEVICE: {
      if (context->WaitWakeEnabled) {
        Bus_CancelWaitWake(context);
        Bus_WaitForWaitWake(context);  // so that the next start can arm a new one
      }
      KIRQL irql;
      KeAcquireSpinLock(&context->StateLock, &irql);
      context->Header.PreviousPnpState = context->Header.PnpState;
      context->Header.PnpState = Stopped;
      KeReleaseSpinLock(&context->StateLock, irql);
      // The listener's completion reads the pipes of the configuration: stop it first.
      ccid_StopListener(device, TRUE);
      FreeConfiguration(context);
      status = PassDownWithSuccess(context, irp);
      Bus_LeaveRequest(context);
      return status;
    }

    case IRP_MN_QUERY_REMOVE_DEVICE:
      SetState(context, RemovePending, HoldRequests);
      CloseChildren(context);
      Bus_LeaveRequest(context);
      KeWaitForSingleObject(&context->StopEvent, Executive, KernelMode, FALSE, nullptr);
      return PassDownWithSuccess(context, irp);

    case IRP_MN_CANCEL_REMOVE_DEVICE:
      status = CancelQuery(context, irp, RemovePending);
      CompleteRequest(irp, status, 0);
      Bus_LeaveRequest(context);
      return status;

    case IRP_MN_SURPRISE_REMOVAL: {
      ExAcquireFastMutex(&context->ChildLock);
      context->ChildrenClosed = TRUE;
      // A child no relations answer ever reported (its answer found no memory) is unknown to
      // the PnP manager, which sends it no removal of its own: it goes now, with its bus.
      LIST_ENTRY unknown;
      InitializeListHead(&unknown);
      for (PLIST_ENTRY entry = context->Children.Flink; entry != &context->Children;) {
        SlotPdoContext* child = CONTAINING_RECORD(entry, SlotPdoContext, Link);
        entry = entry->Flink;
        if (!child->Reported) {
          RemoveEntryList(&child->Link);
          InsertTailList(&unknown, &child->Link);
          --context->ChildCount;
          continue;
        }
        InitializeListHead(&child->Link);
        child->ParentBus = nullptr;
        child->ReportedMissing = TRUE;
      }
      InitializeListHead(&context->Children);
      ExReleaseFastMutex(&context->ChildLock);
      while (!IsListEmpty(&unknown)) {
        Bus_DeleteChild(CONTAINING_RECORD(RemoveHeadList(&unknown), SlotPdoContext, Link));
      }
      EndListener(device, context, FALSE);
      TearDown(context, SurpriseRemoved);
      status = PassDownWithSuccess(context, irp);
      Bus_LeaveRequest(context);
      return status;
    }

    case IRP_MN_REMOVE_DEVICE: {
      ExAcquireFastMutex(&context->ChildLock);
      context->ChildrenClosed = TRUE;
      LIST_ENTRY doomed;
      InitializeListHead(&doomed);
      for (PLIST_ENTRY entry = context->Children.Flink; entry != &context->Children;) {
        SlotPdoContext* child = CONTAINING_RECORD(entry, SlotPdoContext, Link);
        entry = entry->Flink;
        RemoveEntryList(&child->Link);
        if (child->Header.PnpState == SurpriseRemoved) {
          InitializeListHead(&child->Link);
          child->ParentBus = nullptr;
          child->ReportedMissing = TRUE;
        } else {
          InsertTailList(&doomed, &child->Link);
          --context->ChildCount;
        }
      }
      ExReleaseFastMutex(&context->ChildLock);
      // Deleted outside the fast mutex: device deletion needs passive level.
      while (!IsListEmpty(&doomed)) {
        SlotPdoContext* child =
            CONTAINING_RECORD(RemoveHeadList(&doomed), SlotPdoContext, Link);
        Bus_DeleteChild(child);
      }
      // After a surprise removal the listener is gone and so is the device (see the top).
      const bool surpriseRemoved = Bus_GetPnpState(context) == SurpriseRemoved;
      if (!surpriseRemoved) EndListener(device, context, TRUE);
      if (surpriseRemoved) {
        SetState(context, Removed, FailRequests);
      } else {
        TearDown(context, Removed);
      }
      IoSetDeviceInterfaceState(&context->InterfaceName, FALSE);
      Bus_LeaveRequest(context);
      Bus_LeaveRequest(context);
      KeWaitForSingleObject(&context->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
      // Child jobs still waiting end now; the device goes only after the last one.
      KeSetEvent(&context->ChildJobsCancel, IO_NO_INCREMENT, FALSE);
      KeWaitForSingleObject(&context->ChildJobsIdle, Executive, KernelMode, FALSE, nullptr);
      // A power dispatch holds RemoveLock until it returns, which can be after the request it
      // handed on completed and let the waits above end (a cancelled wait-wake, a D0 request):
      // the device goes only after the last holder let go.
      if (NT_SUCCESS(IoAcquireRemoveLock(&context->RemoveLock, irp))) {
        IoReleaseRemoveLockAndWait(&context->RemoveLock, irp);
      }
      status = PassDownWithSuccess(context, irp);
      IoDetachDevice(context->LowerDevice);
      IoWMIRegistrationControl(device, WMIREG_ACTION_DEREGISTER);
      FreeConfiguration(context);
      RtlFreeUnicodeString(&context->InterfaceName);
      IoDeleteDevice(device);
      return status;
    }

    case IRP_MN_QUERY_DEVICE_RELATIONS:
      status = Bus_QueryBusRelations(device, irp, context);
      Bus_LeaveRequest(context);
      return status;

    default:
      status = PassDown(context, irp);
      Bus_LeaveRequest(context);
      return status;
  }
}

// ---- Children ----------------------------------------------------------------------------

void Bus_ScheduleChildren(RootFdoContext* context) {
  for (ULONG slot = 0; slot < context->SlotCount; ++slot) {
    auto* record =
        static_cast<SlotPlugRecord*>(ExAllocatePool(NonPagedPool, sizeof(SlotPlugRecord)));
    if (record == nullptr) {
      dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
      continue;
    }
    std::memset(record, 0, sizeof *record);
    record->HeaderSize = 8;
    record->SlotIndex = slot;
    std::memcpy(record->HardwareIds, ChildHardwareId, ChildIdUnits * sizeof(WCHAR));
    auto* work = static_cast<SlotPlugWork*>(ExAllocatePool(NonPagedPool, sizeof(SlotPlugWork)));
    PIO_WORKITEM item = work != nullptr ? IoAllocateWorkItem(context->Header.Self) : nullptr;
    if (item == nullptr) {
      dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
      if (work != nullptr) ExFreePool(work);
      ExFreePool(record);
      continue;
    }
    work->Record = record;
    work->Length = sizeof(SlotPlugRecord);
    work->Bus = context;
    work->BusDevice = context->Header.Self;
    work->WorkItem = item;
    work->Delay = ChildDelay + ChildDelayPerSlot * static_cast<LONGLONG>(slot);
    ExAcquireFastMutex(&context->ChildLock);
    if (context->ChildJobs++ == 0) KeClearEvent(&context->ChildJobsIdle);
    ExReleaseFastMutex(&context->ChildLock);
    IoQueueWorkItem(item, CreateChildLater, DelayedWorkQueue, work);
  }
}

NTSTATUS Bus_CreateChild(PVOID plugRecord, ULONG length, RootFdoContext* context) {
  const auto* record = static_cast<const SlotPlugRecord*>(plugRecord);
  if (length < sizeof(SlotPlugRecord)) return STATUS_INVALID_PARAMETER;
  const ULONG idBytes = (length - 8) / 2 * sizeof(WCHAR);
  const ULONG slot = record->SlotIndex;

  auto duplicate = [&] {
    for (PLIST_ENTRY entry = context->Children.Flink; entry != &context->Children;
         entry = entry->Flink) {
      SlotPdoContext* child = CONTAINING_RECORD(entry, SlotPdoContext, Link);
      if (child->SlotIndex == slot && child->Header.PnpState != SurpriseRemoved) return true;
    }
    return false;
  };
  ExAcquireFastMutex(&context->ChildLock);
  bool closed = context->ChildrenClosed != 0;
  bool exists = duplicate();
  ExReleaseFastMutex(&context->ChildLock);
  if (closed) return STATUS_INVALID_DEVICE_STATE;
  if (exists) return STATUS_INVALID_PARAMETER;

  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(context->Header.Self->DriverObject, sizeof(SlotPdoContext),
                                   nullptr, FILE_DEVICE_BUS_EXTENDER,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* child = static_cast<SlotPdoContext*>(device->DeviceExtension);
  child->HardwareIds =
      static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, ChildHardwareIdsBytes, RootPoolTag));
  if (child->HardwareIds == nullptr) {
    IoDeleteDevice(device);
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(child->HardwareIds, 0, ChildHardwareIdsBytes);
  std::memcpy(child->HardwareIds, record->HardwareIds,
              idBytes < ChildHardwareIdsBytes ? idBytes : ChildHardwareIdsBytes);
  // Whatever the record said, the list ends here.
  child->HardwareIds[ChildHardwareIdsBytes / sizeof(WCHAR) - 1] = 0;
  child->HardwareIds[ChildHardwareIdsBytes / sizeof(WCHAR) - 2] = 0;
  child->SlotIndex = slot;
  child->Header.Self = device;
  child->Header.IsBusDevice = FALSE;
  child->Header.PnpState = NotStarted;
  child->Header.PreviousPnpState = NotStarted;
  child->Header.SystemPowerState = PowerSystemWorking;
  child->Header.DevicePowerState = PowerDeviceD3;
  child->ParentBus = context->Header.Self;
  child->Present = TRUE;
  child->ReportedMissing = FALSE;
  child->InterfaceReferences = 0;
  device->Flags |= DO_POWER_PAGABLE;

  // Linked only while the bus takes children: the check and the link are one hold of
  // ChildLock, which the stop and removal paths take to close the bus and walk Children.
  ExAcquireFastMutex(&context->ChildLock);
  closed = context->ChildrenClosed != 0;
  exists = duplicate();
  if (!closed && !exists) {
    InsertTailList(&context->Children, &child->Link);
    ++context->ChildCount;
  }
  ExReleaseFastMutex(&context->ChildLock);
  if (closed || exists) {
    Bus_DeleteChild(child);
    return closed ? STATUS_INVALID_DEVICE_STATE : STATUS_INVALID_PARAMETER;
  }
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  IoInvalidateDeviceRelations(context->PhysicalDevice, BusRelations);
  return status;
}

void Bus_DeleteChild(SlotPdoContext* child) {
  if (child->HardwareIds != nullptr) ExFreePool(child->HardwareIds);
  child->HardwareIds = nullptr;
  IoDeleteDevice(child->Header.Self);
}

NTSTATUS Bus_QueryBusRelations(PDEVICE_OBJECT, PIRP irp, RootFdoContext* context) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) return PassDown(context, irp);

  ExAcquireFastMutex(&context->ChildLock);
  auto* previous = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
  ULONG previousCount = previous != nullptr ? previous->Count : 0;
  if (previous != nullptr && context->ChildCount == 0) {
    ExReleaseFastMutex(&context->ChildLock);
    return PassDown(context, irp);
  }
  ULONG present = 0;
  for (PLIST_ENTRY entry = context->Children.Flink; entry != &context->Children;
       entry = entry->Flink) {
    present += CONTAINING_RECORD(entry, SlotPdoContext, Link)->Present ? 1 : 0;
  }
  ULONG total = previousCount + present;
  SIZE_T bytes = sizeof(DEVICE_RELATIONS) + (total > 1 ? total - 1 : 0) * sizeof(PDEVICE_OBJECT);
  auto* relations =
      static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, RootPoolTag));
  if (relations == nullptr) {
    ExReleaseFastMutex(&context->ChildLock);
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
    return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, irp->IoStatus.Information);
  }
  if (previousCount != 0) {
    std::memcpy(relations->Objects, previous->Objects, previousCount * sizeof(PDEVICE_OBJECT));
  }
  ULONG count = previousCount;
  for (PLIST_ENTRY entry = context->Children.Flink; entry != &context->Children;
       entry = entry->Flink) {
    SlotPdoContext* child = CONTAINING_RECORD(entry, SlotPdoContext, Link);
    if (!child->Present) {
      child->ReportedMissing = TRUE;
      continue;
    }
    relations->Objects[count++] = child->Header.Self;
    ObReferenceObject(child->Header.Self);
    child->Reported = TRUE;
  }
  relations->Count = count;
  if (previous != nullptr) ExFreePool(previous);
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
  ExReleaseFastMutex(&context->ChildLock);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(context, irp);
}

// ---- Registry record ---------------------------------------------------------------------

namespace {

constexpr WCHAR DevicesKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root\\Devices";
constexpr char RootBuildTag[] = "WZE/090512-0938";

// Creates (or opens) a volatile key and closes it at once.
void CreateVolatileKey(PUNICODE_STRING path) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key = nullptr;
  ULONG disposition = 0;
  if (NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr,
                             REG_OPTION_VOLATILE, &disposition))) {
    ZwClose(key);
  }
}

// Opens the key by path, sets one value, closes the key; every failure is ignored.
void WriteValue(PUNICODE_STRING path, const WCHAR* name, ULONG type, PVOID data, ULONG size) {
  if (path == nullptr || name == nullptr || data == nullptr) return;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes))) return;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  ZwSetValueKey(key, &valueName, 0, type, data, size);
  ZwClose(key);
}

void WriteDword(PUNICODE_STRING path, const WCHAR* name, ULONG value) {
  WriteValue(path, name, REG_DWORD, &value, sizeof value);
}

void WriteString(PUNICODE_STRING path, const WCHAR* name, const WCHAR* text) {
  ULONG units = 0;
  while (text[units] != 0) ++units;
  WriteValue(path, name, REG_SZ, const_cast<WCHAR*>(text), (units + 1) * sizeof(WCHAR));
}

}  // namespace

namespace {

// "SlotInstance" of the record `name` under the open Devices key; false when unreadable.
bool ReadRecordNumber(HANDLE devices, const WCHAR* name, ULONG nameBytes, ULONG* number) {
  UNICODE_STRING recordName;
  recordName.Buffer = const_cast<PWSTR>(name);
  recordName.Length = static_cast<USHORT>(nameBytes);
  recordName.MaximumLength = static_cast<USHORT>(nameBytes);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &recordName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             devices, nullptr);
  HANDLE record = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&record, KEY_READ, &attributes))) return false;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, u"SlotInstance");
  union {
    KEY_VALUE_PARTIAL_INFORMATION info;
    UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  } value;
  ULONG returned = 0;
  NTSTATUS status = ZwQueryValueKey(record, &valueName, KeyValuePartialInformation, &value,
                                    sizeof value, &returned);
  ZwClose(record);
  if (!NT_SUCCESS(status) || value.info.Type != REG_DWORD ||
      value.info.DataLength != sizeof(ULONG)) {
    return false;
  }
  std::memcpy(number, value.info.Data, sizeof(ULONG));
  return true;
}

}  // namespace

ULONG Bus_FirstFreeRecordNumber() {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, DevicesKey);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE devices = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&devices, KEY_READ, &attributes))) return 0;
  ULONG next = 0;
  union {
    KEY_BASIC_INFORMATION info;
    UCHAR bytes[sizeof(KEY_BASIC_INFORMATION) + 32 * sizeof(WCHAR)];
  } key;
  for (ULONG index = 0;; ++index) {
    ULONG returned = 0;
    NTSTATUS status = ZwEnumerateKey(devices, index, KeyBasicInformation, &key, sizeof key,
                                     &returned);
    if (status == STATUS_BUFFER_OVERFLOW) continue;  // not a name this driver writes
    if (!NT_SUCCESS(status)) break;
    ULONG number = 0;
    if (ReadRecordNumber(devices, key.info.Name, key.info.NameLength, &number) &&
        number >= next) {
      next = number + 1;
    }
  }
  ZwClose(devices);
  return next;
}

void Bus_WriteRecord(ULONG recordNumber, RootFdoContext* context, ULONG slotIndex) {
  constexpr ULONG ParentUnits = sizeof DevicesKey / sizeof(WCHAR) - 1;
  WCHAR path[ParentUnits + 16] = {};
  std::memcpy(path, DevicesKey, ParentUnits * sizeof(WCHAR));
  UNICODE_STRING parent;
  RtlInitUnicodeString(&parent, path);
  CreateVolatileKey(&parent);

  const WCHAR suffix[] = u"\\DeviceXXX";
  std::memcpy(path + ParentUnits, suffix, sizeof suffix);
  WCHAR* digits = path + ParentUnits + 7;
  digits[0] = static_cast<WCHAR>(u'0' + recordNumber / 100 % 10);
  digits[1] = static_cast<WCHAR>(u'0' + recordNumber / 10 % 10);
  digits[2] = static_cast<WCHAR>(u'0' + recordNumber % 10);
  UNICODE_STRING record;
  RtlInitUnicodeString(&record, path);
  CreateVolatileKey(&record);

  WCHAR busName[RootDeviceNameUnits] = u"\\Device\\RVQ8-XX";
  busName[13] = static_cast<WCHAR>((0x30 + context->DeviceBusIndex / 10) & 0xFF);
  busName[14] = static_cast<WCHAR>(0x30 + context->DeviceBusIndex % 10);
  WCHAR version[sizeof RootBuildTag] = {};
  for (ULONG i = 0; i + 1 < sizeof RootBuildTag; ++i) {
    version[i] = static_cast<WCHAR>(static_cast<unsigned char>(RootBuildTag[i]));
  }

  WriteDword(&record, u"RootInstance", context->RootInstance);
  WriteDword(&record, u"SlotInstance", recordNumber);
  WriteDword(&record, u"DeviceBusIndex", context->DeviceBusIndex);
  WriteString(&record, u"DeviceBusName", busName);
  WriteDword(&record, u"SlotIndex", static_cast<UCHAR>(slotIndex));
  WriteDword(&record, u"SlotCount", context->SlotCount);
  WriteDword(&record, u"UsbVendorId", context->UsbVendorId);
  WriteDword(&record, u"UsbProductId", context->UsbProductId);
  WriteString(&record, u"DriverVersionRoot", version);
}

}  // namespace rvq8pcsc_root
