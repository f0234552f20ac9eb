// The Plug and Play manager with three small drivers: a root enumerator whose PDO the test
// reports ("testroot"), a bus driver installed for it that creates child PDOs ("testbus"), and
// a function driver installed for the children ("testfn"). Each records what it sees in one
// log, so that a test reads the order of the requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/ex.h"
#include "platform/kernel/io_interface.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp.h"
#include "tests/platform/kernel/io_test_driver.h"

namespace {

using platform::DeviceNodeInfo;
using State = DeviceNodeInfo::State;

// ---- The shared log and the knobs of the drivers -----------------------------------------

std::mutex logMutex;
std::vector<std::string> events;  // guarded by logMutex

// Locked because requests may be handled on a thread of the manager while the test reads; some
// tests have to wait for `Idle()` before the log is complete.
void Log(const std::string& text) {
  std::lock_guard<std::mutex> guard(logMutex);
  events.push_back(text);
}

// Returns a copy made under the lock, so a caller can walk it while drivers go on logging. Tests
// take `Events().size()` as a mark before an action and later look only at what follows it.
std::vector<std::string> Events() {
  std::lock_guard<std::mutex> guard(logMutex);
  return events;
}

// The drivers read these at each request, not at load, so a test can bring the tree up with the
// defaults and then change one field to make a later request fail. SetUp puts the defaults back.
struct Knobs {
  NTSTATUS busStart = STATUS_SUCCESS;          // what the bus FDO's start answers
  NTSTATUS fnQueryStop = STATUS_SUCCESS;       // what a function device answers a query-stop
  bool fnKeepsInitializing = false;            // AddDevice leaves DO_DEVICE_INITIALIZING set
  bool fnChangesUnhandledStatus = false;       // completes an unhandled request with an error
  bool fnForgetsDelete = false;                // passes a removal down but keeps its device
  bool fnNotPageableOverPageable = false;      // unused direction: pageable PDO, plain FDO
  bool fnPageableOverPlain = false;            // pageable FDO above a non-pageable PDO
  int children = 2;                            // PDOs the bus creates at its start
  NTSTATUS child1QueryStop = STATUS_SUCCESS;   // what the bus answers for child1 (below fn)
  // The same refusal for a query-remove, which `Disable` sends where `Rebalance` sends a
  // query-stop.
  NTSTATUS child1QueryRemove = STATUS_SUCCESS;
  bool fnAttachesAnotherAtRemove = false;      // leaves a new device attached to the PDO
  bool fnIoMethodDiffers = false;              // buffered I/O below, none on the FDO
  bool busReportsItsOwnPdo = false;            // the bus lists the PDO it sits on as a child
};
Knobs knobs;

// Gives the log text of the requests whose order the tests compare. For other minors, such as the
// ID, text and capability queries, it returns null and the handlers log nothing, so these never
// show up in an expected list.
const char* MinorName(UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE: return "start";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "query-remove";
    case IRP_MN_REMOVE_DEVICE: return "remove";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return "cancel-remove";
    case IRP_MN_STOP_DEVICE: return "stop";
    case IRP_MN_QUERY_STOP_DEVICE: return "query-stop";
    case IRP_MN_CANCEL_STOP_DEVICE: return "cancel-stop";
    case IRP_MN_SURPRISE_REMOVAL: return "surprise";
    case IRP_MN_EJECT: return "eject";
    default: return nullptr;
  }
}

// Completes the request at this driver. The status is returned from the parameter because the IRP
// may be gone once `IoCompleteRequest` has run. A caller that wants to leave a request as it found
// it passes the IRP's own status and information back in.
NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Hands the request on and gives up control of it: the skipped stack location is reused by the
// lower driver, so no completion routine can be set here, and the caller must not touch the IRP
// afterwards. Any status has to be written before this call.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion at this driver, so the IRP stays
// valid for `ForwardAndWait` and its caller, who then has to complete it again.
NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and returns once the lower drivers are done with it, which a start needs
// because a device may be used only after the one below it has started. The stack location is
// copied, not skipped, so that the completion routine has a place of its own. The caller still
// owns the IRP on return and must end it with `Finish`.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
  // The event is on this stack frame, so the function must not return while a pending request can
  // still signal it. When the call did not pend, the routine has already run and no wait is
  // needed.
  if (IoCallDriver(lower, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  return irp->IoStatus.Status;
}

// Builds a string in pool memory, as the answer to an ID or text query must be, since the receiver
// of the IRP frees it. With `multi` the result is a list of one string, closed by a second
// terminator: "TEST\BUS" has 8 units, so the list takes 10 units and the plain string 9.
PWSTR PoolText(const std::u16string& text, bool multi) {
  std::size_t units = text.size() + (multi ? 2 : 1);
  auto* buffer = static_cast<PWSTR>(ExAllocatePool(PagedPool, units * sizeof(WCHAR)));
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  if (multi) buffer[text.size() + 1] = 0;
  return buffer;
}

// ---- A physical device: the root enumerator's PDO and the bus's children -----------------

struct PdoExtension {
  // Lets a dispatch routine tell the two kinds of device apart. The bus driver's FDO and PDOs go
  // through the same `BusPnp`, which reads this field before it knows what else the extension
  // holds.
  bool isFdo;  // false: a PDO
  const char* name;
  const char16_t* id;
  // Whether the device is still there on its bus. Clearing it alone has no effect on the device;
  // the next relations query leaves the device out and sets `reportedMissing`.
  bool present;
  // Set once the bus has told the manager that the device is gone, or has itself been
  // surprise-removed. Only then does a remove request make the PDO delete itself; before that it
  // must outlive the removal, because the bus may still report it and it can be started again.
  bool reportedMissing;
};

// Answers requests at the bottom of a stack, for the root PDO and for the bus's children alike.
// Nothing lies below, so each branch completes the IRP itself; a request it does not handle is
// completed with the status and information it came with.
NTSTATUS PdoPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<PdoExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (const char* what = MinorName(stack->MinorFunction)) {
    Log(std::string(ext->name) + ":" + what);
  }
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID:
      switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: return Finish(irp, STATUS_SUCCESS, (ULONG_PTR)PoolText(ext->id, false));
        case BusQueryHardwareIDs: return Finish(irp, STATUS_SUCCESS, (ULONG_PTR)PoolText(ext->id, true));
        // Each PDO gives the instance ID "7", which joined to the device ID makes the instance
        // path that the property test expects, "TEST\BUS\7" for the root PDO.
        case BusQueryInstanceID:
          return Finish(irp, STATUS_SUCCESS, (ULONG_PTR)PoolText(u"7", false));
        default: return Finish(irp, irp->IoStatus.Status, irp->IoStatus.Information);
      }
    case IRP_MN_QUERY_DEVICE_TEXT:
      return Finish(irp, STATUS_SUCCESS, (ULONG_PTR)PoolText(u"Test device", false));
    case IRP_MN_QUERY_CAPABILITIES:
      // The tests read this address back twice, from the capabilities in the node and through
      // `DevicePropertyAddress`.
      stack->Parameters.DeviceCapabilities.Capabilities->Address = 42;
      stack->Parameters.DeviceCapabilities.Capabilities->Flags |= DEVICE_CAP_EJECT_SUPPORTED;
      return Finish(irp, STATUS_SUCCESS);
    case IRP_MN_EJECT:
      // The device leaves its bus but the PDO stays alive. The manager then asks the bus for its
      // relations, finds the child missing and sends a second remove, which is the one that
      // deletes it.
      ext->present = false;
      return Finish(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
      // After a disable the PDO is kept, as its device is still present. The root PDO never gets
      // `reportedMissing` set, so it survives even its own removal as a missing device, and
      // TearDown deletes it.
      if (ext->reportedMissing) IoDeleteDevice(device);
      return Finish(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_STOP_DEVICE:
      // Only child1 can refuse. It is the child the manager queries first, so a refusal here also
      // shows that child0 is never asked.
      if (std::string(ext->name) == "child1") return Finish(irp, knobs.child1QueryStop);
      return Finish(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      if (std::string(ext->name) == "child1") return Finish(irp, knobs.child1QueryRemove);
      return Finish(irp, STATUS_SUCCESS);
    case IRP_MN_START_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      return Finish(irp, STATUS_SUCCESS);
    default:
      return Finish(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

// ---- The bus driver ("testbus"): FDO on the root PDO, creator of child PDOs ---------------

// The bus's children, kept in the device extension without a heap block: a machine that stops
// at a bug check never removes the bus, and its extension is freed without a destructor.
struct ChildList {
  std::array<PDEVICE_OBJECT, 8> items{};
  std::size_t count = 0;
  // `ASSERT_LT` returns from this function on failure, so a ninth child fails the test and is not
  // stored, and the array is not overrun.
  void push_back(PDEVICE_OBJECT child) {
    ASSERT_LT(count, items.size());
    items[count++] = child;
  }
  PDEVICE_OBJECT* begin() { return items.data(); }
  PDEVICE_OBJECT* end() { return items.data() + count; }
  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  void clear() { count = 0; }
  template <class Predicate>
  void erase_if(Predicate missing) {
    // `remove_if` moves the kept children to the front in their old order and returns their new
    // end. With three children and the first one missing, the count becomes 2; the slot past it
    // holds a stale pointer that `end()` no longer reaches.
    count = static_cast<std::size_t>(std::remove_if(begin(), end(), missing) - begin());
  }
};

struct BusFdo {
  // Must stay the first member: `BusPnp` casts the extension of any device of this driver to
  // `PdoExtension` to read `isFdo`, and that works for the FDO only while the header lies at
  // offset 0.
  PdoExtension header;  // isFdo = true
  PDEVICE_OBJECT lower;
  ChildList children;
};
// The bus's current function device, set by `BusAddDevice` and cleared at its removal. Tests use
// it to reach the child list and to register the device for shutdown.
PDEVICE_OBJECT busFdo = nullptr;
PDRIVER_OBJECT busDriver = nullptr;
int childNames = 0;

// Creates a child PDO that belongs to the bus driver, and leaves it to the caller to put it in the
// bus's list. Names follow a running count that only SetUp resets: the first start makes child0
// and child1, a child added later is child2, and the seventh would be called child0 again.
PDEVICE_OBJECT NewChild() {
  PDEVICE_OBJECT pdo = nullptr;
  EXPECT_EQ(IoCreateDevice(busDriver, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                           FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo),
            STATUS_SUCCESS);
  static const char* names[] = {"child0", "child1", "child2", "child3", "child4", "child5"};
  *static_cast<PdoExtension*>(pdo->DeviceExtension) =
      PdoExtension{false, names[childNames++ % 6], u"TEST\\CHILD", true, false};
  // The function device above is marked pageable, and the verifier stops the machine when a
  // pageable device sits on a non-pageable one, so the PDO carries the flag too.
  pdo->Flags |= DO_POWER_PAGABLE;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return pdo;
}

// Handles the requests of all devices of the bus driver. Those for a child go to `PdoPnp`; those
// for the FDO are handled here and, apart from the start, passed on to the root PDO.
NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<PdoExtension*>(device->DeviceExtension);
  if (!ext->isFdo) return PdoPnp(device, irp);
  auto* bus = static_cast<BusFdo*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The start goes down first, so the PDO below has started before the bus does its own work;
      // this is why the log has "root:start" before "bus:start ok".
      NTSTATUS status = ForwardAndWait(bus->lower, irp);
      // The knob can only turn a success into a failure; an error from below is kept.
      if (NT_SUCCESS(status)) status = knobs.busStart;
      Log(std::string("bus:start ") + (NT_SUCCESS(status) ? "ok" : "failed"));
      // A restart after a stop finds the old children in the list and keeps them, so the manager
      // sees the same PDOs again. Only a new bus device, after `BusAddDevice`, starts with an
      // empty list and creates children.
      if (NT_SUCCESS(status) && bus->children.empty()) {
        for (int i = 0; i < knobs.children; ++i) bus->children.push_back(NewChild());
      }
      return Finish(irp, status);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
      // Other kinds of relations are not the bus's to answer: they leave the switch and go down
      // with their status unchanged.
      if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) break;
      std::vector<PDEVICE_OBJECT> present;
      for (PDEVICE_OBJECT child : bus->children) {
        auto* c = static_cast<PdoExtension*>(child->DeviceExtension);
        if (c->present) {
          present.push_back(child);
        } else {
          // The answer built here is what tells the manager that this child is gone, so from now
          // on the next remove request may delete the PDO.
          c->reportedMissing = true;
        }
      }
      // Lists the device the bus is attached to, which the test has already reported as the root
      // enumerator's, to provoke the check against a device reported twice.
      if (knobs.busReportsItsOwnPdo) present.push_back(bus->lower);
      // A missing child is dropped from the list because its PDO will delete itself at its
      // removal. Left in, it would be deleted a second time, or touched after it was freed, when
      // the bus is removed.
      bus->children.erase_if([](PDEVICE_OBJECT child) {
        return static_cast<PdoExtension*>(child->DeviceExtension)->reportedMissing;
      });
      // `DEVICE_RELATIONS` already has room for one object, so this size also fits an empty answer
      // and leaves one slot spare otherwise. The receiver of the IRP frees the block.
      auto* relations = static_cast<DEVICE_RELATIONS*>(ExAllocatePool(
          PagedPool, sizeof(DEVICE_RELATIONS) + present.size() * sizeof(PDEVICE_OBJECT)));
      relations->Count = static_cast<ULONG>(present.size());
      for (std::size_t i = 0; i < present.size(); ++i) {
        // The manager takes over one reference for each reported object and releases it when it is
        // done, so the bus has to add one here or the count would fall too low.
        ObReferenceObject(present[i]);
        relations->Objects[i] = present[i];
      }
      Log("bus:relations " + std::to_string(present.size()));
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
      return PassDown(bus->lower, irp);
    }
    case IRP_MN_SURPRISE_REMOVAL:
      Log("bus:surprise");
      // The bus is gone and will answer no more relations queries, so it marks its children here.
      // Their remove requests come before the bus's own, and each PDO then deletes itself.
      for (PDEVICE_OBJECT child : bus->children) {
        static_cast<PdoExtension*>(child->DeviceExtension)->reportedMissing = true;
      }
      // Ownership passes to the PDOs; with the list empty, the remove below does not delete them
      // again.
      bus->children.clear();
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(bus->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
      Log("bus:remove");
      // Children still in the list were not reported missing, so their own remove requests left
      // the PDOs in place. This happens after a disable or a failed restart, and the bus deletes
      // them with itself.
      for (PDEVICE_OBJECT child : bus->children) IoDeleteDevice(child);
      bus->children.clear();
      irp->IoStatus.Status = STATUS_SUCCESS;
      // The order matters: the request goes down while the bus is still attached, then the bus
      // detaches, and its device is deleted last because `bus->lower` is in the device's
      // extension.
      NTSTATUS status = PassDown(bus->lower, irp);
      IoDetachDevice(bus->lower);
      busFdo = nullptr;
      IoDeleteDevice(device);
      return status;
    }
    default:
      if (const char* what = MinorName(stack->MinorFunction)) Log(std::string("bus:") + what);
      // Minor codes up to cancel-stop, 0 to 6, are the start, remove and stop requests, and a
      // driver that agrees to one must set success before passing it on. Requests above that go
      // down with the status they had, since the verifier stops a driver that changes the status
      // of a request it does not handle.
      if (stack->MinorFunction <= IRP_MN_CANCEL_STOP_DEVICE) irp->IoStatus.Status = STATUS_SUCCESS;
      break;
  }
  return PassDown(bus->lower, irp);
}

// Called for a PDO whose ID matches the bus driver's. It builds the function device and attaches
// it, but creates no children: these wait for the start request.
NTSTATUS BusAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(BusFdo), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  // Constructed in place because the extension is raw memory. No destructor is ever run for it, so
  // `BusFdo` must not come to own heap memory.
  auto* bus = new (fdo->DeviceExtension) BusFdo{{true, "bus", u"", true, false}, nullptr, {}};
  bus->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags |= DO_POWER_PAGABLE;
  // Cleared last, after the extension is filled and the device attached, since the flag tells the
  // system that the device is not ready for requests.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  busFdo = fdo;
  Log("bus:add");
  return STATUS_SUCCESS;
}

void BusUnload(PDRIVER_OBJECT) { Log("bus:unload"); }

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = BusPnp;
  driver->DriverExtension->AddDevice = BusAddDevice;
  driver->DriverUnload = BusUnload;
  // Kept for `NewChild`, which creates devices outside any call that passes the driver object.
  busDriver = driver;
  return STATUS_SUCCESS;
}

// ---- The function driver ("testfn") on each child ----------------------------------------

struct FnFdo {
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
};

// Names a function device after the PDO under it, for example "fn.child0". Needs `pdo` to be set,
// and the PDO not yet freed.
std::string FnName(PDEVICE_OBJECT fdo) {
  auto* fn = static_cast<FnFdo*>(fdo->DeviceExtension);
  return std::string("fn.") + static_cast<PdoExtension*>(fn->pdo->DeviceExtension)->name;
}

// The function driver's requests. It logs before passing a request down, apart from the start,
// which it logs on the way back up; that gives the order "fn.child0:remove", "child0:remove" but
// "child0:start", "fn.child0:start".
NTSTATUS FnPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* fn = static_cast<FnFdo*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Taken once at the top, so that no branch has to reach through the extension and the PDO for
  // the name later on.
  std::string name = FnName(device);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      NTSTATUS status = ForwardAndWait(fn->lower, irp);
      Log(name + ":start");
      return Finish(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
      Log(name + ":query-stop");
      // A refusal is completed here and not passed down, so the PDO never sees the query. The log
      // then has "fn.child1:query-stop" with no "child1:query-stop" after it.
      if (!NT_SUCCESS(knobs.fnQueryStop)) return Finish(irp, knobs.fnQueryStop);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(fn->lower, irp);
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
      // Stands for a driver that fails a request it does not know instead of passing it down,
      // which the verifier reports as a changed status.
      if (knobs.fnChangesUnhandledStatus) return Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
      return PassDown(fn->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
      Log(name + ":remove");
      irp->IoStatus.Status = STATUS_SUCCESS;
      PDEVICE_OBJECT lower = fn->lower;
      NTSTATUS status = PassDown(lower, irp);
      // With the knob set the device stays attached and alive after its remove request, and the
      // verifier must notice it.
      if (!knobs.fnForgetsDelete) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
      }
      if (knobs.fnAttachesAnotherAtRemove) {
        PDEVICE_OBJECT other = nullptr;
        if (NT_SUCCESS(IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0,
                                      FALSE, &other))) {
          IoAttachDeviceToDeviceStack(other, fn->pdo);
          other->Flags &= ~DO_DEVICE_INITIALIZING;
        }
      }
      return status;
    }
    default:
      if (const char* what = MinorName(stack->MinorFunction)) {
        Log(name + ":" + what);
        // Success is set only for the requests that have a log name; others go down untouched, as
        // the verifier demands.
        irp->IoStatus.Status = STATUS_SUCCESS;
      }
      return PassDown(fn->lower, irp);
  }
}

NTSTATUS FnAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(FnFdo), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto* fn = static_cast<FnFdo*>(fdo->DeviceExtension);
  // Set before the log line at the end, because `FnName` reads the child's name through it.
  fn->pdo = pdo;
  fn->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // Both branches make the function device pageable. The knob differs in taking the flag off the
  // PDO, which gives the forbidden order of a pageable device above a plain one.
  if (knobs.fnPageableOverPlain) {
    pdo->Flags &= ~DO_POWER_PAGABLE;
    fdo->Flags |= DO_POWER_PAGABLE;
  } else {
    fdo->Flags |= DO_POWER_PAGABLE;
  }
  // Marks only the PDO for buffered I/O; the function device above keeps neither method, so the
  // two disagree.
  if (knobs.fnIoMethodDiffers) pdo->Flags |= DO_BUFFERED_IO;
  if (!knobs.fnKeepsInitializing) fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  Log(FnName(fdo) + ":add");
  return STATUS_SUCCESS;
}

int fnUnloads = 0;
void FnUnload(PDRIVER_OBJECT) { ++fnUnloads; }

// Opens, cleanups and closes of a function device, logged as "fn.childN:create" and so on.
NTSTATUS FnFile(PDEVICE_OBJECT device, PIRP irp) {
  // `FnEntry` registers this routine for create, cleanup and close only, so the default can be
  // nothing but a close.
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE: Log(FnName(device) + ":create"); break;
    case IRP_MJ_CLEANUP: Log(FnName(device) + ":cleanup"); break;
    default: Log(FnName(device) + ":close"); break;
  }
  return Finish(irp, STATUS_SUCCESS);
}

// Counts the runs of the entry point, not the devices: two children started by one load give 1,
// and a disable followed by an enable gives 2.
int fnLoads = 0;
NTSTATUS FnEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  ++fnLoads;
  driver->MajorFunction[IRP_MJ_CREATE] = FnFile;
  driver->MajorFunction[IRP_MJ_CLEANUP] = FnFile;
  driver->MajorFunction[IRP_MJ_CLOSE] = FnFile;
  driver->MajorFunction[IRP_MJ_PNP] = FnPnp;
  driver->DriverExtension->AddDevice = FnAddDevice;
  driver->DriverUnload = FnUnload;
  return STATUS_SUCCESS;
}

// ---- The root enumerator ("testroot"), loaded by the test --------------------------------

NTSTATUS RootPnpDispatch(PDEVICE_OBJECT device, PIRP irp) { return PdoPnp(device, irp); }
void RootUnload(PDRIVER_OBJECT) {}
// Sets no `AddDevice`, since this driver is never matched to a device: the fixture loads it and
// creates its PDO directly.
NTSTATUS RootEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = RootPnpDispatch;
  driver->DriverUnload = RootUnload;
  return STATUS_SUCCESS;
}

// Sets up a booted manager with the root PDO created and both drivers installed, but nothing
// reported. A test starts the tree itself with `ReportDevice(rootPdo_)`, which brings up the bus
// and then its two children, and can therefore set knobs for the first start beforehand.
class PnpManagerTest : public rvq8test::MachineTest {
 protected:
  void SetUp() override {
    // The log, knobs and counters are globals shared by the tests of one process, so each test has
    // to start from fresh values. Resetting `childNames` is what makes the first child "child0"
    // again.
    knobs = Knobs{};
    {
      std::lock_guard<std::mutex> guard(logMutex);
      events.clear();
    }
    busFdo = nullptr;
    busDriver = nullptr;
    childNames = 0;
    fnLoads = fnUnloads = 0;
    ASSERT_EQ(machine().io().LoadDriver("testroot", RootEntry, &root_), STATUS_SUCCESS);
    // Device calls are made on behalf of a driver; the scope names the root driver as the caller
    // while the test acts in its place.
    platform::DriverCallScope scope(root_);
    ASSERT_EQ(IoCreateDevice(root_, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                             FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &rootPdo_),
              STATUS_SUCCESS);
    *static_cast<PdoExtension*>(rootPdo_->DeviceExtension) =
        PdoExtension{false, "root", u"TEST\\BUS", true, false};
    rootPdo_->Flags |= DO_POWER_PAGABLE;
    rootPdo_->Flags &= ~DO_DEVICE_INITIALIZING;
    // The ID is in lower case on purpose, while the PDO answers "TEST\BUS": the match must ignore
    // case.
    pnp().Install(u"test\\bus", "testbus", BusEntry);
    pnp().Install(u"TEST\\CHILD", "testfn", FnEntry);
    // Installing only records the match; the manager refuses any verb before this call, as the
    // host misuse test shows.
    pnp().Boot();
  }

  void TearDown() override {
    // The misuse tests end with the machine stopped by a bug check, and a stopped machine is not
    // taken apart step by step.
    if (machine().crashed()) return;
    // Takes down the stacks first, so the bus is detached from the root PDO before that is
    // deleted, and the PDO is gone before its driver is unloaded.
    pnp().Shutdown();
    platform::DriverCallScope scope(root_);
    IoDeleteDevice(rootPdo_);
    EXPECT_EQ(machine().io().UnloadDriver(root_), STATUS_SUCCESS);
  }

  platform::PnpManager& pnp() { return machine().pnp(); }

  // The children as the manager knows them, which is not the bus's own list: the two differ
  // between a change on the bus and the manager's next relations query.
  std::vector<PDEVICE_OBJECT> Children() { return pnp().Node(rootBusPdo()).children; }
  PDEVICE_OBJECT rootBusPdo() { return rootPdo_; }

  // The events since `mark` that contain `filter`.
  static std::vector<std::string> Since(std::size_t mark, const std::string& filter = "") {
    // An empty filter is found in any text, so by default the whole tail is returned. The filter
    // "child0" matches the lines of both devices in a stack, "fn.child0:remove" as well as
    // "child0:remove".
    std::vector<std::string> all = Events();
    std::vector<std::string> out;
    for (std::size_t i = mark; i < all.size(); ++i) {
      if (all[i].find(filter) != std::string::npos) out.push_back(all[i]);
    }
    return out;
  }

  std::string CrashCode() {
    std::string report = machine().crashReport();
    const std::string prefix = "BUG CHECK ";
    // `rfind` with position 0 can match only at the start, so this asks whether the report begins
    // with the prefix. If it does not, as when the machine has not crashed, the result is empty.
    if (report.rfind(prefix, 0) != 0) return "";
    // Takes the word after the prefix. The prefix has 10 characters, so in "BUG CHECK
    // PNP_DEVICE_WITHOUT_NODE ..." the search for a space starts at 10 and the code is what lies
    // between. With no further space the length is cut to the end of the report.
    return report.substr(prefix.size(), report.find(' ', prefix.size()) - prefix.size());
  }

  PDRIVER_OBJECT root_ = nullptr;
  PDEVICE_OBJECT rootPdo_ = nullptr;
};

TEST_F(PnpManagerTest, ReportedDeviceGetsItsDriverStartedBottomFirstAndItsChildren) {
  ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);
  DeviceNodeInfo bus = pnp().Node(rootPdo_);
  EXPECT_EQ(bus.state, State::Started);
  EXPECT_EQ(bus.service, "testbus");
  EXPECT_EQ(bus.deviceId, u"TEST\\BUS");
  EXPECT_EQ(bus.hardwareIds, std::vector<std::u16string>{u"TEST\\BUS"});
  EXPECT_EQ(bus.instanceId, u"7");
  EXPECT_EQ(bus.description, u"Test device");
  EXPECT_TRUE(bus.capabilitiesRead);
  EXPECT_EQ(bus.capabilities.Address, 42u);
  ASSERT_EQ(bus.children.size(), 2u);
  for (PDEVICE_OBJECT child : bus.children) {
    DeviceNodeInfo node = pnp().Node(child);
    EXPECT_EQ(node.state, State::Started);
    EXPECT_EQ(node.service, "testfn");
    EXPECT_EQ(node.parentDevice, rootPdo_);
  }
  EXPECT_EQ(fnLoads, 1) << "one load of a driver serves all its devices";
  // The root PDO started before the bus driver finished its start, which came before the
  // relations query; each child's PDO before its function driver.
  std::vector<std::string> log = Since(0);
  // Index of the first log entry equal to the text, so the smaller of two numbers is the earlier
  // event.
  auto at = [&](const std::string& text) {
    return std::find(log.begin(), log.end(), text) - log.begin();
  };
  EXPECT_LT(at("bus:add"), at("root:start"));
  EXPECT_LT(at("root:start"), at("bus:start ok"));
  EXPECT_LT(at("bus:start ok"), at("bus:relations 2"));
  EXPECT_LT(at("bus:relations 2"), at("fn.child0:add"));
  EXPECT_LT(at("child0:start"), at("fn.child0:start"));
  // One child is started completely before the next one gets its driver.
  EXPECT_LT(at("fn.child0:start"), at("fn.child1:add"));
}

// What a driver learns of a physical device from its node: the address its bus gave it, its
// instance path and its parent's; only the bottom of a stack answers, and a short buffer gets
// the size it needs.
TEST_F(PnpManagerTest, NodePropertiesGiveTheAddressTheInstancePathAndTheParent) {
  ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);
  PDEVICE_OBJECT child = Children().at(0);
  ULONG address = 0, length = 0;
  EXPECT_EQ(IoGetDeviceProperty(child, DevicePropertyAddress, sizeof address, &address, &length),
            STATUS_SUCCESS);
  EXPECT_EQ(address, 42u);
  EXPECT_EQ(length, sizeof address);
  // Two bytes cannot hold the four of a ULONG.
  EXPECT_EQ(IoGetDeviceProperty(child, DevicePropertyAddress, 2, &address, &length),
            STATUS_BUFFER_TOO_SMALL);
  auto text = [](PDEVICE_OBJECT device, const DEVPROPKEY& key, NTSTATUS* status) {
    // Zeroed, so that a call that fails without writing yields the empty string the third case
    // expects.
    WCHAR buffer[64] = {};
    ULONG needed = 0;
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    *status = IoGetDevicePropertyData(device, &key, 0, 0, sizeof buffer, buffer, &needed, &type);
    if (NT_SUCCESS(*status)) {
      EXPECT_EQ(type, DEVPROP_TYPE_STRING);
      // The size is in bytes and includes the terminator: "TEST\BUS\7" has 10 characters, so 22
      // bytes.
      EXPECT_EQ(needed, (std::char_traits<char16_t>::length(buffer) + 1) * sizeof(WCHAR));
    }
    return std::u16string(buffer);
  };
  struct Case {
    const char* what;
    PDEVICE_OBJECT device;
    const DEVPROPKEY* key;
    NTSTATUS status;
    std::u16string path;
  };
  // Device ID and instance ID as `PdoPnp` answers them, joined by a backslash.
  const std::u16string busPath = u"TEST\\BUS\\7";
  const Case cases[] = {
      {"the bus's own path", rootPdo_, &DEVPKEY_Device_InstanceId, STATUS_SUCCESS, busPath},
      {"a child's parent", child, &DEVPKEY_Device_Parent, STATUS_SUCCESS, busPath},
      {"a device the root enumerator reported", rootPdo_, &DEVPKEY_Device_Parent,
       STATUS_OBJECT_NAME_NOT_FOUND, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(text(c.device, *c.key, &status), c.path);
    EXPECT_EQ(status, c.status);
  }
  ULONG needed = 0;
  DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
  WCHAR small[4];
  EXPECT_EQ(IoGetDevicePropertyData(child, &DEVPKEY_Device_Parent, 0, 0, sizeof small, small,
                                    &needed, &type),
            STATUS_BUFFER_TOO_SMALL);
  // The call fails with 8 bytes of room but still reports the 22 it needs, so a driver can
  // allocate and ask again.
  EXPECT_EQ(needed, (busPath.size() + 1) * sizeof(WCHAR));
  // The function device above the child is not physical; the base of its stack is the child.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(child);
  ASSERT_NE(top, child);
  EXPECT_EQ(IoGetDeviceProperty(top, DevicePropertyAddress, sizeof address, &address, &length),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(IoGetDevicePropertyData(top, &DEVPKEY_Device_Parent, 0, 0, sizeof small, small,
                                    &needed, &type),
            STATUS_INVALID_DEVICE_REQUEST);
  PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(top);
  EXPECT_EQ(base, child);
  // Both lookups returned their device with a reference added. Without these two calls the devices
  // could not be freed when they are deleted at teardown.
  ObDereferenceObject(base);
  ObDereferenceObject(top);
}

TEST_F(PnpManagerTest, InvalidatedRelationsAddNewChildrenAndRemoveMissingOnes) {
  ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);
  std::vector<PDEVICE_OBJECT> before = Children();
  ASSERT_EQ(before.size(), 2u);
  std::size_t mark = Events().size();
  // A worker of the bus adds a child and loses the first one, then invalidates.
  {
    platform::DriverCallScope scope(busDriver);
    auto* bus = static_cast<BusFdo*>(busFdo->DeviceExtension);
    // The test plays the bus's part here and changes both sides of the list, so a single relations
    // query has to bring one arrival and one departure.
    bus->children.push_back(NewChild());
    static_cast<PdoExtension*>(before[0]->DeviceExtension)->present = false;
    IoInvalidateDeviceRelations(rootPdo_, BusRelations);
  }
  while (!pnp().Idle()) iotest::SleepMs(1);
  // Read only once the manager is idle, since the invalidation merely asks for a new query and
  // returns before that is handled.
  std::vector<PDEVICE_OBJECT> after = Children();
  ASSERT_EQ(after.size(), 2u);
  // The surviving child moves up to first place and is not restarted or replaced; the new one
  // follows it.
  EXPECT_EQ(after[0], before[1]);
  EXPECT_EQ(pnp().Node(before[0]).state, State::Deleted);
  EXPECT_EQ(pnp().Node(after[1]).state, State::Started);
  // No query-remove comes first, because a device that is already gone cannot refuse.
  EXPECT_EQ(Since(mark, "child0"), (std::vector<std::string>{
                                       "fn.child0:surprise", "child0:surprise",
                                       "fn.child0:remove", "child0:remove"}));
  EXPECT_EQ(machine().io().StateOf(before[0]), platform::IoManager::ObjectState::Freed)
      << "the missing PDO went with the manager's reference";
}

TEST_F(PnpManagerTest, RebalanceQueriesAndStopsChildrenFirstThenStartsParentsFirst) {
  ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);
  std::size_t mark = Events().size();
  ASSERT_EQ(pnp().Rebalance(rootPdo_), STATUS_SUCCESS);
  std::vector<std::string> log = Since(mark);
  std::vector<std::string> fdoSteps;
  for (const std::string& e : log) {
    // Keeps the lines of the function devices and drops those of the PDOs, such as "child0:stop"
    // and "root:stop", which only repeat the order one level down.
    if (e.rfind("fn.", 0) == 0 || e.rfind("bus:", 0) == 0) fdoSteps.push_back(e);
  }
  // Queries and stops run from the last child back to the bus, starts from the bus forward to the
  // last child. The bus is asked for its relations again after its restart and still reports 2,
  // because it kept its children through the stop.
  EXPECT_EQ(fdoSteps, (std::vector<std::string>{
                          "fn.child1:query-stop", "fn.child0:query-stop", "bus:query-stop",
                          "fn.child1:stop", "fn.child0:stop", "bus:stop", "bus:start ok",
                          "bus:relations 2", "fn.child0:start", "fn.child1:start"}));
  for (const DeviceNodeInfo& node : pnp().Nodes()) EXPECT_EQ(node.state, State::Started);
}

// The bus fails its start after the stop: its stack goes, and with it the children's nodes,
// which the restart must not touch again (their records are freed with the parent's removal).
TEST_F(PnpManagerTest, RebalanceWhoseParentFailsToRestartRemovesTheSubtreeAndReportsIt) {
  ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);
  std::vector<PDEVICE_OBJECT> children = Children();
  ASSERT_EQ(children.size(), 2u);
  // Set after the first start has succeeded, so that only the restart within the rebalance fails.
  knobs.busStart = STATUS_DEVICE_DATA_ERROR;
  std::size_t mark = Events().size();
  EXPECT_EQ(pnp().Rebalance(rootPdo_), STATUS_DEVICE_DATA_ERROR);
  std::vector<std::string> fdoSteps;
  for (const std::string& e : Since(mark)) {
    if (e.rfind("fn.", 0) == 0 || e.rfind("bus:", 0) == 0) fdoSteps.push_back(e);
  }
  EXPECT_EQ(fdoSteps, (std::vector<std::string>{
                          "fn.child1:query-stop", "fn.child0:query-stop", "bus:query-stop",
                          "fn.child1:stop", "fn.child0:stop", "bus:stop", "bus:start failed",
                          "fn.child0:remove", "fn.child1:remove", "bus:remove", "bus:unload"}));
  DeviceNodeInfo bus = pnp().Node(rootPdo_);
  EXPECT_EQ(bus.state, State::StartFailed);
  EXPECT_EQ(bus.lastStatus, STATUS_DEVICE_DATA_ERROR);
  EXPECT_TRUE(bus.children.empty());
  ASSERT_EQ(pnp().Nodes().size(), 1u) << "the children's nodes went with the bus's stack";
  EXPECT_EQ(fnUnloads, 1);
}

TEST_F(PnpManagerTest, RefusedQueryStopIsCancelledForTheDevicesAlreadyQueried) {
  ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);
  // The children are queried last one first, so child1 refuses before child0 or the bus is asked.
  knobs.fnQueryStop = STATUS_UNSUCCESSFUL;
  std::size_t mark = Events().size();
  EXPECT_EQ(pnp().Rebalance(rootPdo_), STATUS_UNSUCCESSFUL);
  // The stack that refused is cancelled too: a filter above its function driver may have
  // accepted the query already. Nothing else was queried, nothing was stopped.
  EXPECT_EQ(Since(mark, "child1"),
            (std::vector<std::string>{"fn.child1:query-stop", "fn.child1:cancel-stop",
                                      "child1:cancel-stop"}));
  EXPECT_TRUE(Since(mark, "child0").empty());
  // The colon matters: ":stop" matches "fn.child1:stop" but neither "query-stop" nor
  // "cancel-stop", which have a hyphen before the word.
  EXPECT_TRUE(Since(mark, ":stop").empty()) << "nothing was stopped";
  for (const DeviceNodeInfo& node : pnp().Nodes()) EXPECT_EQ(node.state, State::Started);
}

// The bus driver refuses a query for its child after the function driver above it accepted
// it (and holds its requests from then on): the PnP manager cancels that stack too, so the
// function driver goes back to work.
struct RefusedBelowCase {
  bool remove;  // query-remove (disable) rather than query-stop (rebalance)
};
class RefusedBelow : public PnpManagerTest, public ::testing::WithParamInterface<RefusedBelowCase> {};

TEST_P(RefusedBelow, QueryRefusedByTheBusIsCancelledForTheWholeStack) {
  ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);
  // Both variants run the same steps; only the knob, the verb and the names of the two requests
  // differ.
  const bool remove = GetParam().remove;
  (remove ? knobs.child1QueryRemove : knobs.child1QueryStop) = STATUS_UNSUCCESSFUL;
  std::size_t mark = Events().size();
  NTSTATUS status = remove ? pnp().Disable(rootPdo_) : pnp().Rebalance(rootPdo_);
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  const std::string query = remove ? "query-remove" : "query-stop";
  const std::string cancel = remove ? "cancel-remove" : "cancel-stop";
  // Unlike a refusal by the function driver, here the query reaches both devices of the stack, and
  // the cancel must follow it to both, top first.
  EXPECT_EQ(Since(mark, "child1"),
            (std::vector<std::string>{"fn.child1:" + query, "child1:" + query,
                                      "fn.child1:" + cancel, "child1:" + cancel}));
  EXPECT_TRUE(Since(mark, "child0").empty());
  for (const DeviceNodeInfo& node : pnp().Nodes()) EXPECT_EQ(node.state, State::Started);
}

INSTANTIATE_TEST_SUITE_P(Queries, RefusedBelow,
                         ::testing::Values(RefusedBelowCase{false}, RefusedBelowCase{true}),
                         [](const auto& info) {
                           return std::string(info.param.remove ? "QueryRemove" : "QueryStop");
                         });

TEST_F(PnpManagerTest, DisableRemovesChildrenFirstUnloadsIdleDriversAndEnableRebuilds) {
  ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);
  std::size_t mark = Events().size();
  ASSERT_EQ(pnp().Disable(rootPdo_), STATUS_SUCCESS);
  std::vector<std::string> log = Since(mark);
  // All queries come before the first remove, so a refusal could still leave the tree running.
  // Queries go through the children in reverse, removals in list order, and in both the bus comes
  // after its children.
  std::vector<std::string> expected = {
      "fn.child1:query-remove", "child1:query-remove", "fn.child0:query-remove",
      "child0:query-remove",    "bus:query-remove",    "root:query-remove",
      "fn.child0:remove",       "child0:remove",       "fn.child1:remove",
      "child1:remove",          "bus:remove",          "root:remove",
      "bus:unload"};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(fnUnloads, 1) << "the function driver went with its last device";
  // The node of a disabled device stays in the tree without children, which is what `Enable` needs
  // to find it again.
  DeviceNodeInfo node = pnp().Node(rootPdo_);
  EXPECT_EQ(node.state, State::Removed);
  EXPECT_TRUE(node.children.empty());
  EXPECT_EQ(rootPdo_->AttachedDevice, nullptr);

  ASSERT_EQ(pnp().Enable(rootPdo_), STATUS_SUCCESS);
  EXPECT_EQ(pnp().Node(rootPdo_).state, State::Started);
  // These are new PDOs: the bus deleted the old ones at its removal, and the fresh bus device
  // created two more at its start, named child2 and child3.
  EXPECT_EQ(Children().size(), 2u);
  EXPECT_EQ(fnLoads, 2) << "a fresh load after the unload";
}

TEST_F(PnpManagerTest, MissingDeviceIsSurpriseRemovedThenRemovedChildrenFirst) {
  ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);
  std::size_t mark = Events().size();
  ASSERT_EQ(pnp().ReportDeviceMissing(rootPdo_), STATUS_SUCCESS);
  // The whole subtree hears of the surprise before any device is removed, so each driver can stop
  // using its hardware before the stacks come apart.
  EXPECT_EQ(Since(mark), (std::vector<std::string>{
                             "fn.child0:surprise", "child0:surprise", "fn.child1:surprise",
                             "child1:surprise", "bus:surprise", "root:surprise",
                             "fn.child0:remove", "child0:remove", "fn.child1:remove",
                             "child1:remove", "bus:remove", "root:remove", "bus:unload"}));
  // `Node` still answers for a device whose record is gone, with the state Deleted, while `Nodes`
  // no longer lists it.
  EXPECT_EQ(pnp().Node(rootPdo_).state, State::Deleted);
  EXPECT_TRUE(pnp().Nodes().empty());
}

// An application still has a handle open on child0 when the bus goes: the surprise removals
// go at once, the removals wait for the handle's close (children first, so the bus waits
// too), and the close reaches a function driver that has not been removed.
TEST_F(PnpManagerTest, RemovalAfterASurpriseRemovalWaitsForTheLastHandleToClose) {
  ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);
  PDEVICE_OBJECT child0 = Children()[0];
  platform::IoManager::UserHandle handle;
  ASSERT_EQ(machine().io().OpenForUser(child0, FILE_READ_DATA, &handle), STATUS_SUCCESS);
  std::size_t mark = Events().size();
  ASSERT_EQ(pnp().ReportDeviceMissing(rootPdo_), STATUS_SUCCESS);
  EXPECT_EQ(Since(mark), (std::vector<std::string>{
                             "fn.child0:surprise", "child0:surprise", "fn.child1:surprise",
                             "child1:surprise", "bus:surprise", "root:surprise",
                             "fn.child1:remove", "child1:remove"}))
      << "only the stack with no handle open is removed";
  EXPECT_EQ(pnp().Node(rootPdo_).state, State::SurpriseRemoved);
  EXPECT_EQ(pnp().Node(child0).state, State::SurpriseRemoved);
  // child1 has left the tree, while child0 keeps its place under the bus until its handle is
  // closed, and so holds up the bus's removal as well.
  EXPECT_EQ(Children(), std::vector<PDEVICE_OBJECT>{child0});

  mark = Events().size();
  machine().io().Close(handle);
  while (!pnp().Idle()) iotest::SleepMs(1);
  // The cleanup and close reach the function device first; only then do the delayed removals run,
  // which is why the test waits for the manager to be idle after the close.
  EXPECT_EQ(Since(mark), (std::vector<std::string>{"fn.child0:cleanup", "fn.child0:close",
                                                   "fn.child0:remove", "child0:remove",
                                                   "bus:remove", "root:remove", "bus:unload"}));
  EXPECT_EQ(pnp().Node(rootPdo_).state, State::Deleted);
  EXPECT_TRUE(pnp().Nodes().empty());
}

TEST_F(PnpManagerTest, FailedStartIsFollowedByRemoval) {
  knobs.busStart = STATUS_DEVICE_DATA_ERROR;
  EXPECT_EQ(pnp().ReportDevice(rootPdo_), STATUS_DEVICE_DATA_ERROR);
  // A device whose start failed still gets a remove request, so that its driver can detach and
  // delete. No relations query appears, since a bus that did not start has no children to report.
  EXPECT_EQ(Since(0), (std::vector<std::string>{"bus:add", "root:start", "bus:start failed",
                                                "bus:remove", "root:remove", "bus:unload"}));
  DeviceNodeInfo node = pnp().Node(rootPdo_);
  // The node keeps the failure as its state and does not change to Removed, so the reason for it
  // can still be read.
  EXPECT_EQ(node.state, State::StartFailed);
  EXPECT_EQ(node.lastStatus, STATUS_DEVICE_DATA_ERROR);
}

TEST_F(PnpManagerTest, EjectRemovesTheStackThenTheBusReportsTheChildMissing) {
  ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);
  PDEVICE_OBJECT child = Children()[0];
  std::size_t mark = Events().size();
  ASSERT_EQ(pnp().Eject(child), STATUS_SUCCESS);
  // child0 gets two remove requests. The first only takes down the function device, as the PDO is
  // still present; the eject marks it as gone, the bus then reports 1 child, and the second remove
  // deletes the PDO.
  EXPECT_EQ(Since(mark), (std::vector<std::string>{
                             "fn.child0:query-remove", "child0:query-remove", "fn.child0:remove",
                             "child0:remove", "child0:eject", "bus:relations 1",
                             "child0:remove"}));
  EXPECT_EQ(pnp().Node(child).state, State::Deleted);
  EXPECT_EQ(Children().size(), 1u);
}

TEST_F(PnpManagerTest, ShutdownNotifiesRegisteredDevicesAndUnloadsEverything) {
  ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);
  {
    platform::DriverCallScope scope(busDriver);
    EXPECT_EQ(IoRegisterShutdownNotification(busFdo), STATUS_SUCCESS);
    EXPECT_EQ(IoWMIRegistrationControl(busFdo, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
  }
  EXPECT_EQ(pnp().ShutdownDevices(), std::vector<PDEVICE_OBJECT>{busFdo});
  EXPECT_TRUE(pnp().WmiRegistered(busFdo));
  pnp().Shutdown();
  // TearDown calls `Shutdown` again after this test, so a second call on a manager that is no
  // longer booted has to be accepted.
  EXPECT_FALSE(pnp().booted());
  EXPECT_TRUE(pnp().Nodes().empty());
  EXPECT_TRUE(pnp().ShutdownDevices().empty()) << "deleting the device ended its registration";
  EXPECT_EQ(pnp().Driver("testbus"), nullptr);
  EXPECT_EQ(pnp().Driver("testfn"), nullptr);
}

// ---- Verifier rules ----------------------------------------------------------------------

struct VerifierCase {
  const char* name;
  // Runs after SetUp has restored the defaults, so each case breaks exactly one rule.
  void (*set)(Knobs&);
  const char* code;
};

class PnpVerifier : public PnpManagerTest, public ::testing::WithParamInterface<VerifierCase> {};

TEST_P(PnpVerifier, BreakingTheRuleStopsTheMachine) {
  GetParam().set(knobs);
  std::string code = rvq8test::BugCheckCodeOf([&] {
    pnp().ReportDevice(rootPdo_);
    // Some rules can be broken only in a remove request, such as a device kept or a new one left
    // attached, so the tree is also taken down. In the other cases the machine may stop earlier,
    // within the report.
    pnp().Disable(rootPdo_);
  });
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(CrashCode(), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PnpVerifier,
    ::testing::Values(
        VerifierCase{"InitializingFlagLeftSet", [](Knobs& k) { k.fnKeepsInitializing = true; },
                     "DEVICE_INITIALIZING_NOT_CLEARED"},
        VerifierCase{"UnhandledRequestStatusChanged",
                     [](Knobs& k) { k.fnChangesUnhandledStatus = true; },
                     "PNP_UNHANDLED_REQUEST_STATUS_CHANGED"},
        VerifierCase{"DeviceKeptAfterRemove", [](Knobs& k) { k.fnForgetsDelete = true; },
                     "DEVICE_NOT_DELETED_AT_REMOVE"},
        VerifierCase{"PageableAboveNonPageable", [](Knobs& k) { k.fnPageableOverPlain = true; },
                     "POWER_PAGABLE_ABOVE_NON_PAGABLE"},
        VerifierCase{"DeviceLeftAttachedAfterRemove",
                     [](Knobs& k) { k.fnAttachesAnotherAtRemove = true; },
                     "DEVICE_NOT_DETACHED_AT_REMOVE"},
        VerifierCase{"IoMethodDiffersFromTheDeviceBelow",
                     [](Knobs& k) { k.fnIoMethodDiffers = true; },
                     "IO_METHOD_DIFFERS_FROM_LOWER_DEVICE"},
        VerifierCase{"BusReportsADeviceReportedByAnotherBus",
                     [](Knobs& k) { k.busReportsItsOwnPdo = true; }, "PNP_DEVICE_REPORTED_TWICE"}),
    [](const ::testing::TestParamInfo<VerifierCase>& info) { return info.param.name; });

// What the host asks of the manager: a verb on a device it does not know, a device that is no
// physical device reported as one, any verb before the boot.
struct HostMisuseCase {
  const char* name;
  enum Act { VerbOnAnUnknownDevice, ReportAnAttachedDevice, VerbBeforeBoot } act;
  const char* code;
};

class PnpHostMisuse : public PnpManagerTest,
                      public ::testing::WithParamInterface<HostMisuseCase> {};

TEST_P(PnpHostMisuse, StopsTheMachineWithItsCheck) {
  const HostMisuseCase& c = GetParam();
  // The fixture's machine was booted in SetUp, so this case needs one of its own. The thread scope
  // makes that machine the current one for the calls inside.
  if (c.act == HostMisuseCase::VerbBeforeBoot) {
    platform::Machine fresh(rvq8test::TestMachineOptions());
    std::string code;
    {
      platform::ThreadScope scope(fresh, "host");
      code = rvq8test::BugCheckCodeOf([&] { fresh.pnp().Rebalance(rootPdo_); });
    }
    EXPECT_EQ(code, c.code) << fresh.crashReport();
    // Only the fresh machine has stopped; the fixture's is still running and TearDown takes it
    // down as usual.
    return;
  }
  std::string code = rvq8test::BugCheckCodeOf([&] {
    if (c.act == HostMisuseCase::VerbOnAnUnknownDevice) {
      pnp().Disable(rootPdo_);  // never reported
    } else {
      ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);
      // The report above has to succeed first, because it is what creates `busFdo`. That device
      // sits on top of another one and so cannot be the physical device of a node.
      pnp().ReportDevice(busFdo);  // attached to the root PDO
    }
  });
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(CrashCode(), c.code) << machine().crashReport();
}

INSTANTIATE_TEST_SUITE_P(
    Host, PnpHostMisuse,
    ::testing::Values(
        HostMisuseCase{"VerbOnAnUnknownDevice", HostMisuseCase::VerbOnAnUnknownDevice,
                       "PNP_DEVICE_WITHOUT_NODE"},
        HostMisuseCase{"ReportAnAttachedDevice", HostMisuseCase::ReportAnAttachedDevice,
                       "PNP_DEVICE_NOT_PHYSICAL"},
        HostMisuseCase{"VerbBeforeBoot", HostMisuseCase::VerbBeforeBoot,
                       "PNP_MANAGER_NOT_BOOTED"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- One machine per driver image --------------------------------------------------------

TEST_F(PnpManagerTest, LoadingADriverLoadedByAnotherMachineIsABugCheckNamingIt) {
  ASSERT_EQ(pnp().ReportDevice(rootPdo_), STATUS_SUCCESS);  // testbus and testfn loaded here
  platform::MachineOptions options = rvq8test::TestMachineOptions();
  options.name = "second";
  platform::Machine second(options);
  std::string report;
  {
    platform::ThreadScope scope(second, "second test");
    PDRIVER_OBJECT driver = nullptr;
    // The error is caught here and not through `BugCheckCodeOf`, because the test needs the text
    // of the report as well as its code.
    try {
      second.io().LoadDriver("testfn", FnEntry, &driver);
    } catch (const platform::BugCheckError& error) {
      EXPECT_EQ(error.code(), "DRIVER_IMAGE_ALREADY_LOADED");
      report = error.what();
    }
    EXPECT_EQ(driver, nullptr);
  }
  EXPECT_NE(report.find("'testfn'"), std::string::npos) << report;
  // The fixture's machine carries the name of the running test, so the report must contain that
  // name and not "second".
  EXPECT_NE(report.find(::testing::UnitTest::GetInstance()->current_test_info()->name()),
            std::string::npos)
      << "names the machine that holds it: " << report;
}

TEST(DriverImage, AFreshLoadInAnotherMachineAfterTheUnloadIsAllowed) {
  // The second round loads the same entry point into a new machine, which works only if the unload
  // in the first round ended that machine's hold on it.
  for (int round = 0; round < 2; ++round) {
    platform::Machine machine(rvq8test::TestMachineOptions());
    platform::ThreadScope scope(machine, "test");
    PDRIVER_OBJECT driver = nullptr;
    // These tests do not use the fixture, so nothing else resets the counter between the rounds.
    fnLoads = 0;
    ASSERT_EQ(machine.io().LoadDriver("testfn", FnEntry, &driver), STATUS_SUCCESS);
    EXPECT_EQ(fnLoads, 1);
    EXPECT_EQ(machine.io().UnloadDriver(driver), STATUS_SUCCESS);
  }
}

TEST(DriverImage, PowerRecordsBelongToTheirMachine) {
  platform::Machine first(rvq8test::TestMachineOptions());
  platform::Machine second(rvq8test::TestMachineOptions());
  PDEVICE_OBJECT a = nullptr;
  PDRIVER_OBJECT driverA = nullptr;
  {
    platform::ThreadScope scope(first, "test");
    ASSERT_EQ(first.io().LoadDriver("iotest", iotest::TestDriverEntry, &driverA), STATUS_SUCCESS);
    platform::DriverCallScope call(driverA);
    ASSERT_EQ(IoCreateDevice(driverA, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &a),
              STATUS_SUCCESS);
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    // `PoSetPowerState` returns the state recorded before the call. The first call for a device
    // finds nothing recorded, and the second finds the D3 set by the first.
    EXPECT_EQ(PoSetPowerState(a, DevicePowerState, d3).DeviceState, PowerDeviceUnspecified);
    EXPECT_EQ(PoSetPowerState(a, DevicePowerState, d3).DeviceState, PowerDeviceD3);
    // The device goes before its driver is unloaded, and the unload in turn frees the entry point
    // for the second machine.
    IoDeleteDevice(a);
    EXPECT_EQ(first.io().UnloadDriver(driverA), STATUS_SUCCESS);
  }
  {
    // The same entry point in a second machine, now that the first unloaded it.
    platform::ThreadScope scope(second, "test");
    PDRIVER_OBJECT driverB = nullptr;
    ASSERT_EQ(second.io().LoadDriver("iotest", iotest::TestDriverEntry, &driverB),
              STATUS_SUCCESS);
    PDEVICE_OBJECT b = nullptr;
    platform::DriverCallScope call(driverB);
    ASSERT_EQ(IoCreateDevice(driverB, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &b),
              STATUS_SUCCESS);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    // Unspecified, not D3, shows that the new device does not pick up the record made in the first
    // machine, which still exists at this point.
    EXPECT_EQ(PoSetPowerState(b, DevicePowerState, d0).DeviceState, PowerDeviceUnspecified);
    IoDeleteDevice(b);
    EXPECT_EQ(second.io().UnloadDriver(driverB), STATUS_SUCCESS);
  }
}

}  // namespace
