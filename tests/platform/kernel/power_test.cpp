// The power manager with two small drivers: a root enumerator whose PDO the test reports
// ("pwrroot") and a function driver ("pwrfn") on it that creates one child PDO and loads on
// that child too. Every PDO answers power requests as a bus driver answers for its child (and
// parks a wait-wake request); every function device is its stack's power policy owner: it
// passes a system request down, then asks for the matching device request and completes the
// system request when that one is done. Each logs what it sees, so a test reads the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/ex.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/power.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::DeviceNodeInfo;

std::mutex logMutex;
std::vector<std::string> events;  // guarded by logMutex

void Log(const std::string& text) {
  std::lock_guard<std::mutex> guard(logMutex);
  events.push_back(text);
}

// Returns a copy made under the lock, so a test can compare it while driver threads still log. The
// filter is a plain substring: "set S0" matches the function device and PDO entries of both
// stacks.
std::vector<std::string> Events(const std::string& filter = "") {
  std::lock_guard<std::mutex> guard(logMutex);
  std::vector<std::string> out;
  for (const std::string& e : events) {
    if (e.find(filter) != std::string::npos) out.push_back(e);
  }
  return out;
}

// What the function devices do wrong, or differently, on purpose.
struct Knobs {
  bool passWithIoCallDriver = false;   // device requests passed on with IoCallDriver
  bool neverStartNext = false;         // device requests: no PoStartNextPowerIrp
  bool startNextTwice = false;         // device requests: PoStartNextPowerIrp twice
  bool startNextAfterSkip = false;     // device requests: after skipping the location
  bool loseStatus = false;             // the system completion returns a failure it drops
  NTSTATUS childQuery = STATUS_SUCCESS;  // the child's function device answers a system query
  bool holdDeviceRequests = false;     // park the first device request, start nothing
  bool armWaitWake = false;            // the child's function device arms wait-wake at start
  bool keepWaitWakeAtStop = false;     // ... and does not cancel it at stop
  bool keepWaitWakeAtRemove = false;   // ... nor at removal
  bool cancelInWaitWakeCallback = false;  // ... and cancels it again in its callback
};
// Shared by all the dispatch routines. SetUp resets it, and a test changes it before Bring(),
// because starting the child already reads armWaitWake.
Knobs knobs;

// isFdo has to stay the first member here and in FdoExt: IsFdo() reads the first bool of an
// extension before it knows which of the two types it has.
struct PdoExt {
  bool isFdo;  // false
  const char* name;
  const char16_t* id;
  PIRP waitWake;  // parked wait-wake request
};

// Extension of a function device, filled in by FnAddDevice. The same type serves the bus and the
// child, and the name, taken from the PDO, tells them apart.
struct FdoExt {
  bool isFdo;  // true
  const char* name;
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
  PDEVICE_OBJECT child;  // the bus side only: its child PDO
  // Set once and not cleared afterwards, so only the first device request is parked and later ones
  // take the normal path.
  PIRP held;             // a parked device request
  // Written by PoRequestPowerIrp at start. Both WaitWakeDone and the stop and remove code take it
  // out with an interlocked exchange, so a finished request is not cancelled by a later stop.
  PIRP waitWake;         // the armed wait-wake request
  DEVICE_POWER_STATE device;
};

PDRIVER_OBJECT fnDriver = nullptr;

std::string PowerText(PIO_STACK_LOCATION stack) {
  const char* minor = stack->MinorFunction == IRP_MN_SET_POWER     ? "set"
                      : stack->MinorFunction == IRP_MN_QUERY_POWER ? "query"
                      : stack->MinorFunction == IRP_MN_WAIT_WAKE   ? "wait-wake"
                                                                   : "other";
  // Wait-wake requests keep their state in another member of the Parameters union, so Type and
  // State must not be read for them.
  if (stack->MinorFunction == IRP_MN_WAIT_WAKE) return minor;
  bool system = stack->Parameters.Power.Type == SystemPowerState;
  // Both enumerations start with an "unspecified" value of 0, hence the minus one:
  // PowerSystemWorking is 1 and prints as S0, PowerDeviceD3 is 4 and prints as D3.
  int state = system ? stack->Parameters.Power.State.SystemState - 1
                     : stack->Parameters.Power.State.DeviceState - 1;
  return std::string(minor) + (system ? " S" : " D") + std::to_string(state);
}

// Returns its own argument and not the status in the request, which may be freed once
// IoCompleteRequest has run. Information becomes 0 unless the caller passes a value, so callers
// that must preserve it hand it in.
NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

PWSTR PoolText(const std::u16string& text, bool multi) {
  // A single string needs one terminator, a multi-string a second one to end the list: PWR\BUS has
  // 7 units and takes 8 or 9. The copy brings no terminator along, so both are written by hand.
  std::size_t units = text.size() + (multi ? 2 : 1);
  auto* buffer = static_cast<PWSTR>(ExAllocatePool(PagedPool, units * sizeof(WCHAR)));
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  if (multi) buffer[text.size() + 1] = 0;
  return buffer;
}

// ---- PDOs ------------------------------------------------------------------------------------

void WaitWakeCancelled(PDEVICE_OBJECT device, PIRP irp) {
  // A cancel routine is entered with the cancel spin lock held. It must be released, at the IRQL
  // saved in the request, before the request is completed.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  static_cast<PdoExt*>(device->DeviceExtension)->waitWake = nullptr;
  Finish(irp, STATUS_CANCELLED);
}

NTSTATUS PdoPower(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<PdoExt*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  Log(std::string(ext->name) + ".pdo:" + PowerText(stack));
  // Called while the request is still at this device's location and before it is completed, since
  // it may not be touched after that.
  PoStartNextPowerIrp(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER:
      return Finish(irp, STATUS_SUCCESS);
    case IRP_MN_WAIT_WAKE:
      // The request is marked pending and stored before the cancel routine is set, so a
      // cancellation that reaches WaitWakeCancelled finds it in the extension. It then stays here
      // until SignalWake or a cancellation completes it.
      IoMarkIrpPending(irp);
      ext->waitWake = irp;
      IoSetCancelRoutine(irp, WaitWakeCancelled);
      return STATUS_PENDING;
    default:
      return Finish(irp, irp->IoStatus.Status);
  }
}

// The device signals a wake: its parked wait-wake request completes with success.
bool SignalWake(PDEVICE_OBJECT pdo) {
  auto* ext = static_cast<PdoExt*>(pdo->DeviceExtension);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP irp = ext->waitWake;
  // IoSetCancelRoutine returns the routine it replaces. Null means a cancellation has already
  // taken the request and will complete it, so completing it here too would be a double
  // completion.
  if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return false;
  }
  ext->waitWake = nullptr;
  IoReleaseCancelSpinLock(irql);
  // Completed only after the lock is released, because completion can run the requester's
  // callback, which may itself call IoCancelIrp and need the same lock.
  Finish(irp, STATUS_SUCCESS);
  return true;
}

NTSTATUS PdoPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<PdoExt*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID:
      switch (stack->Parameters.QueryId.IdType) {
        // The text travels up as a pool block in Information, and its receiver takes it over.
        // Device and instance IDs are single strings, while hardware IDs are a list and need the
        // double terminator.
        case BusQueryDeviceID: return Finish(irp, STATUS_SUCCESS, (ULONG_PTR)PoolText(ext->id, false));
        case BusQueryHardwareIDs: return Finish(irp, STATUS_SUCCESS, (ULONG_PTR)PoolText(ext->id, true));
        case BusQueryInstanceID: return Finish(irp, STATUS_SUCCESS, (ULONG_PTR)PoolText(u"1", false));
        default: return Finish(irp, irp->IoStatus.Status, irp->IoStatus.Information);
      }
    // Removal is only acknowledged. The child PDO is deleted when the bus function device handles
    // its own removal, and the root PDO in TearDown.
    case IRP_MN_REMOVE_DEVICE:  // the child PDO goes with its bus
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      return Finish(irp, STATUS_SUCCESS);
    default:
      // Status and Information go back as they came. FdoPnp depends on this: the relations it puts
      // into the request on the way down must survive completion here.
      return Finish(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

// ---- Function devices: power policy owners ------------------------------------------------

void DeviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
  // The context is the system request that SystemDone held back. It takes over the result of the
  // device request, then completing it again resumes the completion that
  // STATUS_MORE_PROCESSING_REQUIRED had stopped.
  auto* system = static_cast<PIRP>(context);
  system->IoStatus.Status = status->Status;
  PoStartNextPowerIrp(system);
  IoCompleteRequest(system, IO_NO_INCREMENT);
}

// Runs when the lower devices are done with a system request. It turns that request into a device
// request of the same minor function and holds it until DeviceRequestDone. On each path where it
// keeps no hold, it starts the next power request itself.
NTSTATUS SystemDone(PDEVICE_OBJECT device, PIRP irp, PVOID) {
  auto* ext = static_cast<FdoExt*>(device->DeviceExtension);
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
  }
  // The request still carries success while the routine returns a failure. That mismatch is what
  // the POWER_IRP_STATUS_LOST case provokes.
  if (knobs.loseStatus) {
    PoStartNextPowerIrp(irp);
    return STATUS_UNSUCCESSFUL;
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  POWER_STATE state;
  // Only the working state maps to D0, and each other system state maps to D3. A query for S3
  // therefore becomes a query for D3, and a set to S0 becomes a set to D0.
  state.DeviceState = stack->Parameters.Power.State.SystemState == PowerSystemWorking
                          ? PowerDeviceD0
                          : PowerDeviceD3;
  NTSTATUS status = PoRequestPowerIrp(ext->pdo, stack->MinorFunction, state, DeviceRequestDone,
                                      irp, nullptr);
  // Anything but STATUS_PENDING means that no device request was sent and DeviceRequestDone will
  // not run, so the system request has to finish here with that status.
  if (status != STATUS_PENDING) {
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    return STATUS_SUCCESS;
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A system request goes down first and is continued in SystemDone. That asks for a device request,
// which enters this same routine from the top of the stack and is simply passed on. The knobs
// spoil the handling of the child's requests only, so the bus stack behaves correctly in each
// test.
NTSTATUS FdoPower(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<FdoExt*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  Log(std::string(ext->name) + ".fdo:" + PowerText(stack));
  const bool isChild = std::string(ext->name) == "child";
  if ((stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) &&
      stack->Parameters.Power.Type == SystemPowerState) {
    // The refusal is completed here and not passed down, which is why the log of a refused query
    // has no "child.pdo:query S3" entry.
    if (isChild && stack->MinorFunction == IRP_MN_QUERY_POWER && !NT_SUCCESS(knobs.childQuery)) {
      PoStartNextPowerIrp(irp);
      return Finish(irp, knobs.childQuery);
    }
    // SystemDone may hold the request past this call, so it is marked pending and STATUS_PENDING
    // is returned whatever PoCallDriver reports. The location is copied, not skipped, because a
    // completion routine needs a next location of its own.
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SystemDone, nullptr, TRUE, TRUE, TRUE);
    PoCallDriver(ext->lower, irp);
    return STATUS_PENDING;
  }
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
    // The request is parked without PoStartNextPowerIrp, so the next device request for this
    // device has to wait until the test calls that for the held one.
    if (isChild && knobs.holdDeviceRequests && ext->held == nullptr) {
      IoMarkIrpPending(irp);
      ext->held = irp;
      return STATUS_PENDING;
    }
    // Only a set request changes the recorded state. A query merely asks whether the change would
    // be possible.
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
      ext->device = stack->Parameters.Power.State.DeviceState;
      PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
    }
    if (isChild && knobs.passWithIoCallDriver) {
      PoStartNextPowerIrp(irp);
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(ext->lower, irp);
    }
    if (isChild && knobs.startNextAfterSkip) {
      // After the skip the current location is no longer this device's, so the call that follows
      // is made from the wrong place. The normal path below starts the next request first and
      // skips afterwards.
      IoSkipCurrentIrpStackLocation(irp);
      PoStartNextPowerIrp(irp);
      return PoCallDriver(ext->lower, irp);
    }
    if (!(isChild && knobs.neverStartNext)) PoStartNextPowerIrp(irp);
    if (isChild && knobs.startNextTwice) PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
  }
  // Wait-wake requests end up here and go down to the PDO, which parks them.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->lower, irp);
}

void WaitWakeDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
  auto* ext = static_cast<FdoExt*>(context);
  // A canceller on another thread that took the pointer before the callback cleared it calls
  // IoCancelIrp at this point: the completion has passed every location, the request is not
  // freed yet.
  if (knobs.cancelInWaitWakeCallback && ext->waitWake != nullptr) IoCancelIrp(ext->waitWake);
  // Clears the pointer before the request goes away, so that a later stop or removal finds nothing
  // to cancel.
  InterlockedExchangePointer(reinterpret_cast<PVOID*>(&ext->waitWake), nullptr);
  Log(std::string(ext->name) + ".fdo:wait-wake done " +
      (NT_SUCCESS(status->Status) ? "ok" : status->Status == STATUS_CANCELLED ? "cancelled" : "failed"));
}

// Stops completion at this level, so the request still belongs to ForwardAndWait after the event
// is set. Whoever calls that function has to complete the request again, as the start case does
// with Finish.
NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  // The event lives in this stack frame and the completion routine writes to it, so the function
  // must not return while the request is still pending below.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  return irp->IoStatus.Status;
}

PDEVICE_OBJECT NewChild(PDRIVER_OBJECT driver) {
  PDEVICE_OBJECT pdo = nullptr;
  EXPECT_EQ(IoCreateDevice(driver, sizeof(FdoExt), nullptr, FILE_DEVICE_UNKNOWN,
                           FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo),
            STATUS_SUCCESS);
  *static_cast<PdoExt*>(pdo->DeviceExtension) = PdoExt{false, "child", u"PWR\\CHILD", nullptr};
  pdo->Flags |= DO_POWER_PAGABLE;
  // The I/O manager clears this flag only for devices created in DriverEntry. This one is created
  // while the bus starts, so it has to be cleared here.
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return pdo;
}

NTSTATUS FdoPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<FdoExt*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const bool isChild = std::string(ext->name) == "child";
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // A start is handled from the bottom up: the lower devices have to be running before this
      // device does its own work.
      NTSTATUS status = ForwardAndWait(ext->lower, irp);
      // The child is created at the first start only. A stop and restart, as in a rebalance, keeps
      // the same PDO.
      if (!isChild && ext->child == nullptr) ext->child = NewChild(device->DriverObject);
      if (isChild && knobs.armWaitWake) {
        POWER_STATE state;
        state.SystemState = PowerSystemSleeping3;
        // The request is stored in ext->waitWake for a later cancel, and ext is the context that
        // WaitWakeDone receives. Each start of the child arms a new one.
        EXPECT_EQ(PoRequestPowerIrp(ext->pdo, IRP_MN_WAIT_WAKE, state, WaitWakeDone, ext,
                                    &ext->waitWake),
                  STATUS_PENDING);
      }
      return Finish(irp, status);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
      if (isChild || stack->Parameters.QueryDeviceRelations.Type != BusRelations) break;
      // DEVICE_RELATIONS already contains room for one object, which is enough for a count of 0 or
      // 1.
      auto* relations = static_cast<DEVICE_RELATIONS*>(
          ExAllocatePool(PagedPool, sizeof(DEVICE_RELATIONS)));
      relations->Count = ext->child != nullptr ? 1 : 0;
      if (ext->child != nullptr) {
        // The receiver of the relations drops one reference per reported device, so one is taken
        // here for it.
        ObReferenceObject(ext->child);
        relations->Objects[0] = ext->child;
      }
      // Leaving the switch passes the request on with the result already in it, and the PDO
      // completes it without changing either field.
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
      break;
    }
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE: {
      // Removal has its own knob, while stop and surprise removal share the other. So a test can
      // keep the request armed through exactly one of the two checks.
      if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE ? !knobs.keepWaitWakeAtRemove
                                                       : !knobs.keepWaitWakeAtStop) {
        // The exchange lets either this code or WaitWakeDone take the pointer. The bus never arms
        // a wait-wake, so for it the result is null.
        PIRP wake = static_cast<PIRP>(
            InterlockedExchangePointer(reinterpret_cast<PVOID*>(&ext->waitWake), nullptr));
        if (wake != nullptr) IoCancelIrp(wake);
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      if (stack->MinorFunction != IRP_MN_REMOVE_DEVICE) break;
      if (!isChild && ext->child != nullptr) {
        IoDeleteDevice(ext->child);
        ext->child = nullptr;
      }
      IoSkipCurrentIrpStackLocation(irp);
      PDEVICE_OBJECT lower = ext->lower;
      // The order is fixed: pass the removal down while still attached, then detach, then delete.
      // The extension goes with the device, so ext may not be used after the last step.
      NTSTATUS status = IoCallDriver(lower, irp);
      IoDetachDevice(lower);
      IoDeleteDevice(device);
      return status;
    }
    default:
      // The minor codes from start up to cancel-stop are the lowest ones. These are marked as
      // succeeded on the way down, and other requests keep the status they arrived with.
      if (stack->MinorFunction <= IRP_MN_CANCEL_STOP_DEVICE) irp->IoStatus.Status = STATUS_SUCCESS;
      break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

bool IsFdo(PDEVICE_OBJECT device) { return *static_cast<bool*>(device->DeviceExtension); }

// The function driver owns both kinds of device, since the child PDO is created on its driver
// object. Each request therefore has to be sorted by the extension first.
NTSTATUS AnyPnp(PDEVICE_OBJECT device, PIRP irp) {
  return IsFdo(device) ? FdoPnp(device, irp) : PdoPnp(device, irp);
}
NTSTATUS AnyPower(PDEVICE_OBJECT device, PIRP irp) {
  return IsFdo(device) ? FdoPower(device, irp) : PdoPower(device, irp);
}

NTSTATUS FnAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(FdoExt), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  // Works for both stacks because the root PDO and the child PDO each start with a PdoExt, set up
  // in SetUp and NewChild.
  auto* pdoExt = static_cast<PdoExt*>(pdo->DeviceExtension);
  auto* ext = static_cast<FdoExt*>(fdo->DeviceExtension);
  *ext = FdoExt{true, pdoExt->name, nullptr, pdo, nullptr, nullptr, nullptr, PowerDeviceD0};
  ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags |= DO_POWER_PAGABLE;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void FnUnload(PDRIVER_OBJECT) {}

NTSTATUS FnEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = AnyPnp;
  driver->MajorFunction[IRP_MJ_POWER] = AnyPower;
  driver->DriverExtension->AddDevice = FnAddDevice;
  driver->DriverUnload = FnUnload;
  fnDriver = driver;
  return STATUS_SUCCESS;
}

void RootUnload(PDRIVER_OBJECT) {}
// Needs no AddDevice and no sorting of requests: its only device is the PDO that SetUp creates.
NTSTATUS RootEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = PdoPnp;
  driver->MajorFunction[IRP_MJ_POWER] = PdoPower;
  driver->DriverUnload = RootUnload;
  return STATUS_SUCCESS;
}

class PowerManagerTest : public rvq8test::MachineTest {
 protected:
  void SetUp() override {
    knobs = Knobs{};
    {
      std::lock_guard<std::mutex> guard(logMutex);
      events.clear();
    }
    ASSERT_EQ(machine().io().LoadDriver("pwrroot", RootEntry, &root_), STATUS_SUCCESS);
    platform::DriverCallScope scope(root_);
    ASSERT_EQ(IoCreateDevice(root_, sizeof(PdoExt), nullptr, FILE_DEVICE_UNKNOWN,
                             FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &rootPdo_),
              STATUS_SUCCESS);
    *static_cast<PdoExt*>(rootPdo_->DeviceExtension) = PdoExt{false, "bus", u"PWR\\BUS", nullptr};
    rootPdo_->Flags |= DO_POWER_PAGABLE;
    rootPdo_->Flags &= ~DO_DEVICE_INITIALIZING;
    // Both hardware IDs lead to the same driver, so it loads on the bus PDO and again on the child
    // PDO it creates itself.
    pnp().Install(u"PWR\\BUS", "pwrfn", FnEntry);
    pnp().Install(u"PWR\\CHILD", "pwrfn", FnEntry);
    pnp().Boot();
  }

  void TearDown() override {
    // After a bug check the machine has stopped, so the orderly shutdown below is left out.
    if (machine().crashed()) return;
    // Shutting down first takes the function devices off the root PDO. Only then can the PDO be
    // deleted, and only without devices can its driver be unloaded.
    pnp().Shutdown();
    platform::DriverCallScope scope(root_);
    IoDeleteDevice(rootPdo_);
    EXPECT_EQ(machine().io().UnloadDriver(root_), STATUS_SUCCESS);
  }

  // Boots the tree: the bus stack and its child's.
  void Bring() {
    // Reporting the root PDO starts the bus, whose relations then bring in the child. childPdo_,
    // ChildFdo() and Child() are valid only after this has succeeded.
    ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);
    ASSERT_EQ(pnp().Node(rootPdo_).children.size(), 1u);
    childPdo_ = pnp().Node(rootPdo_).children[0];
  }

  PDEVICE_OBJECT ChildFdo() { return childPdo_->AttachedDevice; }
  FdoExt& Child() { return *static_cast<FdoExt*>(ChildFdo()->DeviceExtension); }

  // Lets virtual time run until the power manager has nothing left to do.
  bool WaitIdle(int ms = 1000) {
    // Makes up to ms delays of one millisecond and checks before each. Some tests expect false: it
    // shows that a request is still parked after the given time.
    for (int i = 0; i < ms; ++i) {
      if (power().Idle() && pnp().Idle()) return true;
      LARGE_INTEGER t = rvq8test::Relative(1);
      KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
    return false;
  }

  std::string CrashCode() {
    std::string report = machine().crashReport();
    const std::string prefix = "BUG CHECK ";
    if (report.rfind(prefix, 0) != 0) return "";
    // Takes the word after the prefix: from "BUG CHECK POWER_IRP_STATUS_LOST ..." it returns
    // "POWER_IRP_STATUS_LOST". Without a further space the length is huge and substr returns the
    // rest.
    return report.substr(prefix.size(), report.find(' ', prefix.size()) - prefix.size());
  }

  platform::PnpManager& pnp() { return machine().pnp(); }
  platform::PowerManager& power() { return machine().power(); }

  PDRIVER_OBJECT root_ = nullptr;
  PDEVICE_OBJECT rootPdo_ = nullptr;
  PDEVICE_OBJECT childPdo_ = nullptr;
};

TEST_F(PowerManagerTest, SleepQueriesThenSetsChildrenFirstAndWakeSetsParentsFirst) {
  Bring();
  ASSERT_EQ(power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(power().SystemState(), PowerSystemSleeping3);
  // Each function device's system request is followed by the device request it asked for,
  // which reaches the top of its stack and goes down to its PDO, before the next stack.
  std::vector<std::string> sleep = {
      "child.fdo:query S3", "child.pdo:query S3", "child.fdo:query D3", "child.pdo:query D3",
      "bus.fdo:query S3",   "bus.pdo:query S3",   "bus.fdo:query D3",   "bus.pdo:query D3",
      "child.fdo:set S3",   "child.pdo:set S3",   "child.fdo:set D3",   "child.pdo:set D3",
      "bus.fdo:set S3",     "bus.pdo:set S3",     "bus.fdo:set D3",     "bus.pdo:set D3"};
  EXPECT_EQ(Events(), sleep);
  EXPECT_EQ(power().DeviceState(ChildFdo()), PowerDeviceD3);
  ASSERT_EQ(power().Wake(), STATUS_SUCCESS);
  EXPECT_EQ(power().SystemState(), PowerSystemWorking);
  std::vector<std::string> all = Events();
  // Drops the 16 entries of the sleep: two stacks, a query and a set each, four entries for each
  // of these.
  std::vector<std::string> wake(all.begin() + sleep.size(), all.end());
  EXPECT_EQ(wake, (std::vector<std::string>{"bus.fdo:set S0", "bus.pdo:set S0", "bus.fdo:set D0",
                                            "bus.pdo:set D0", "child.fdo:set S0",
                                            "child.pdo:set S0", "child.fdo:set D0",
                                            "child.pdo:set D0"}));
  EXPECT_EQ(power().DeviceState(ChildFdo()), PowerDeviceD0);
  EXPECT_TRUE(WaitIdle());
}

TEST_F(PowerManagerTest, RefusedQueryIsWithdrawnAndTheSystemStaysWorking) {
  knobs.childQuery = STATUS_UNSUCCESSFUL;
  Bring();
  EXPECT_EQ(power().Sleep(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(power().SystemState(), PowerSystemWorking);
  // The child refuses, so the bus is never queried. Only the child, which had seen the query, is
  // set back to S0, and its own D0 request follows from that.
  EXPECT_EQ(Events(), (std::vector<std::string>{"child.fdo:query S3", "child.fdo:set S0",
                                                 "child.pdo:set S0", "child.fdo:set D0",
                                                 "child.pdo:set D0"}));
  EXPECT_EQ(power().Wake(), STATUS_SUCCESS) << "waking a working system does nothing";
  EXPECT_EQ(Events().size(), 5u);
}

TEST_F(PowerManagerTest, DeviceRequestOfAKindWaitsUntilTheHolderStartsTheNext) {
  knobs.holdDeviceRequests = true;
  Bring();
  int callbacks = 0;
  auto done = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
    EXPECT_EQ(status->Status, STATUS_SUCCESS);
    ++*static_cast<int*>(context);
  };
  POWER_STATE d2;
  d2.DeviceState = PowerDeviceD2;
  ASSERT_EQ(PoRequestPowerIrp(childPdo_, IRP_MN_SET_POWER, d2, done, &callbacks, nullptr),
            STATUS_PENDING);
  ASSERT_EQ(PoRequestPowerIrp(childPdo_, IRP_MN_SET_POWER, d2, done, &callbacks, nullptr),
            STATUS_PENDING);
  // The first request is parked in the child's function device, so the power manager cannot become
  // idle.
  EXPECT_FALSE(WaitIdle(200));
  EXPECT_EQ(Events("child.fdo:set D2").size(), 1u) << "the second waits for its turn";
  EXPECT_EQ(Events("child.pdo:set D2").size(), 0u);
  // A wait-wake request is not of that kind: it goes through meanwhile.
  POWER_STATE s3;
  s3.SystemState = PowerSystemSleeping3;
  ASSERT_EQ(PoRequestPowerIrp(childPdo_, IRP_MN_WAIT_WAKE, s3, done, &callbacks, nullptr),
            STATUS_PENDING);
  EXPECT_EQ(PoRequestPowerIrp(childPdo_, IRP_MN_WAIT_WAKE, s3, done, &callbacks, nullptr),
            STATUS_DEVICE_BUSY);
  EXPECT_FALSE(WaitIdle(50));
  EXPECT_EQ(Events("child.pdo:wait-wake").size(), 1u);
  EXPECT_EQ(power().WaitWakeOutstanding(childPdo_), 1u);

  PIRP held = Child().held;
  // Must come before the skip, while the held request is still at the child's location. The second
  // request then passes through, because held is not null any more.
  PoStartNextPowerIrp(held);
  EXPECT_FALSE(WaitIdle(50));
  EXPECT_EQ(Events("child.fdo:set D2").size(), 2u) << "started: the next one is dispatched";
  IoSkipCurrentIrpStackLocation(held);
  PoCallDriver(Child().lower, held);
  EXPECT_TRUE(SignalWake(childPdo_));
  EXPECT_TRUE(WaitIdle());
  // Two device requests and one wait-wake have called back. The wait-wake refused with
  // STATUS_DEVICE_BUSY never does.
  EXPECT_EQ(callbacks, 3);
  EXPECT_EQ(power().WaitWakeOutstanding(childPdo_), 0u);
  EXPECT_EQ(power().WakesBySignal(), 0u) << "a wake signal of a working system wakes nothing";
}

TEST_F(PowerManagerTest, WaitWakeCompletedWhileAsleepWakesTheSystem) {
  knobs.armWaitWake = true;
  Bring();
  ASSERT_TRUE(WaitIdle());
  ASSERT_EQ(power().WaitWakeOutstanding(childPdo_), 1u);
  ASSERT_EQ(power().Sleep(), STATUS_SUCCESS);
  ASSERT_TRUE(SignalWake(childPdo_));
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(power().SystemState(), PowerSystemWorking);
  EXPECT_EQ(power().WakesBySignal(), 1u);
  EXPECT_EQ(Events("wait-wake done"), std::vector<std::string>{"child.fdo:wait-wake done ok"});
  // One set S0 for each function device and each PDO of the two stacks. Going to sleep logs no S0,
  // so all four come from the wake.
  EXPECT_EQ(Events("set S0").size(), 4u);
}

// The driver that asked for a wait-wake may still cancel it after the completion passed its
// locations: the request stays until its callback has returned.
TEST_F(PowerManagerTest, RequesterMayCancelItsWaitWakeUntilTheCallbackReturns) {
  knobs.armWaitWake = true;
  knobs.cancelInWaitWakeCallback = true;
  Bring();
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(SignalWake(childPdo_));
  EXPECT_TRUE(WaitIdle());
  EXPECT_FALSE(machine().crashed());
  EXPECT_EQ(Events("wait-wake done"), std::vector<std::string>{"child.fdo:wait-wake done ok"});
}

TEST_F(PowerManagerTest, WaitWakeCancelledAtStopIsNoViolation) {
  knobs.armWaitWake = true;
  Bring();
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(pnp().Rebalance(rootPdo_), STATUS_SUCCESS);
  EXPECT_TRUE(WaitIdle());
  // The restart after the stop arms a new wait-wake, but that one is still outstanding here, so
  // the log shows a single cancelled entry.
  EXPECT_EQ(Events("wait-wake done"), std::vector<std::string>{"child.fdo:wait-wake done cancelled"});
}

// Each case breaks one rule of the power verifier; the machine stops with its check.
struct Violation {
  const char* name;
  // A plain function pointer, so the lambdas below capture nothing and can act only through the
  // global knobs.
  void (*arrange)();
  bool sleep;  // the violation shows in a system transition; else in one device request
  const char* code;
};

class PowerVerifier : public PowerManagerTest, public ::testing::WithParamInterface<Violation> {};

TEST_P(PowerVerifier, ViolationStopsTheMachineWithItsCheck) {
  // Must run before Bring(), since the wait-wake cases take effect when the child starts.
  GetParam().arrange();
  Bring();
  ASSERT_TRUE(WaitIdle());
  std::string thrown = rvq8test::BugCheckCodeOf([&] {
    if (GetParam().sleep) {
      power().Sleep();
    } else if (knobs.keepWaitWakeAtStop) {
      pnp().Rebalance(rootPdo_);
    } else if (knobs.keepWaitWakeAtRemove) {
      pnp().Disable(rootPdo_);
    } else {
      POWER_STATE d3;
      d3.DeviceState = PowerDeviceD3;
      auto done = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK) {};
      PoRequestPowerIrp(childPdo_, IRP_MN_SET_POWER, d3, done, nullptr, nullptr);
      WaitIdle(100);
      POWER_STATE d0;
      d0.DeviceState = PowerDeviceD0;
      PoRequestPowerIrp(childPdo_, IRP_MN_SET_POWER, d0, done, nullptr, nullptr);
      WaitIdle(100);
    }
  });
  EXPECT_TRUE(machine().crashed());
  // The verdict comes from the machine's crash report. What the lambda threw is only added to the
  // failure message.
  EXPECT_EQ(CrashCode(), GetParam().code) << machine().crashReport() << " / thrown " << thrown;
}

INSTANTIATE_TEST_SUITE_P(
    Power, PowerVerifier,
    ::testing::Values(
        Violation{"PassedWithIoCallDriver", [] { knobs.passWithIoCallDriver = true; }, false,
                  "POWER_IRP_NOT_PASSED_WITH_POCALLDRIVER"},
        Violation{"NextNeverStarted", [] { knobs.neverStartNext = true; }, false,
                  "POWER_IRP_NEXT_NOT_STARTED"},
        Violation{"NextStartedTwice", [] { knobs.startNextTwice = true; }, false,
                  "POWER_NEXT_STARTED_TWICE"},
        Violation{"NextStartedAfterSkippingTheLocation", [] { knobs.startNextAfterSkip = true; },
                  false, "POWER_NEXT_STARTED_ELSEWHERE"},
        Violation{"CompletionRoutineReturnsAFailureTheRequestDoesNotCarry",
                  [] { knobs.loseStatus = true; }, true, "POWER_IRP_STATUS_LOST"},
        Violation{"WaitWakeStillArmedAtStop",
                  [] {
                    knobs.armWaitWake = true;
                    knobs.keepWaitWakeAtStop = true;
                  },
                  false, "WAIT_WAKE_ARMED_AT_STOP"},
        Violation{"WaitWakeStillArmedAtRemove",
                  [] {
                    knobs.armWaitWake = true;
                    knobs.keepWaitWakeAtRemove = true;
                  },
                  false, "WAIT_WAKE_ARMED_AT_REMOVE"}),
    [](const ::testing::TestParamInfo<Violation>& info) { return std::string(info.param.name); });

TEST_F(PowerManagerTest, IoCallDriverWhileTheDeviceHoldsAnotherRequestOfTheKindIsCaught) {
  knobs.holdDeviceRequests = true;
  Bring();
  POWER_STATE d2;
  d2.DeviceState = PowerDeviceD2;
  auto done = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK) {};
  ASSERT_EQ(PoRequestPowerIrp(childPdo_, IRP_MN_SET_POWER, d2, done, nullptr, nullptr),
            STATUS_PENDING);
  EXPECT_FALSE(WaitIdle(50));
  // A second device request, built by hand and sent past the power manager's gate.
  PIRP irp = IoAllocateIrp(ChildFdo()->StackSize, FALSE);
  // The request has no current location yet. The next one is what the child's function device will
  // see once IoCallDriver has advanced to it.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = IRP_MN_SET_POWER;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State = d2;
  // The parked D2 request is still held by the device, so a second set request for a device state
  // breaks the rule of one at a time.
  EXPECT_EQ(rvq8test::BugCheckCodeOf([&] { IoCallDriver(ChildFdo(), irp); }),
            "POWER_IRP_ALREADY_IN_FLIGHT");
}

}  // namespace
