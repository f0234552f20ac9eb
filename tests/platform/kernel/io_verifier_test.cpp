// The I/O manager's verifier: each rule a driver can break, broken once, stops the machine
// with the check's name.
#include <gtest/gtest.h>

#include <optional>

#include "tests/platform/kernel/io_test_driver.h"

namespace {

using namespace iotest;
using rvq8test::BugCheckCodeOf;

// Runs a table of deliberate driver mistakes, one per test instance, against a fresh stack of two
// devices. An entry's commit function installs handlers on the bottom or top device, or calls the
// I/O manager directly, and then triggers the mistake. The test body runs it under a bug check
// catcher and compares the code in the crash report with the one the entry expects. Requests and
// parking state live in the fixture, so they outlast the commit function that used them.
class Verifier;

struct Violation {
  const char* name;
  // A plain function pointer, so the table's lambdas can't capture; they reach all state through
  // the fixture passed in.
  void (*commit)(Verifier& test);
  const char* code;
};

// A two-device stack of the test driver; violations are committed against it.
class Verifier : public IoTest, public ::testing::WithParamInterface<Violation> {
 public:
  // Members are initialised in declaration order, so bottom must stay declared before top, whose
  // construction attaches to bottom.self.
  Verifier() : bottom(AddDevice()), top(AddDevice(nullptr, bottom.self)) {}
  using IoTest::AddDevice;

  // Sends a device-control request to the top from the test thread.
  NTSTATUS Send() {
    // Kept in the fixture because the request points at the event and status block inside it,
    // which must outlive a pending send.
    request_.emplace(top.self);
    return IoCallDriver(top.self, request_->irp);
  }

  // A request of the test's own, for the top of the stack, with nothing set.
  PIRP Allocate(CCHAR stackSize, UCHAR major = IRP_MJ_DEVICE_CONTROL) {
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    // The next location is the one the first driver called will see as its current one, so the
    // major function goes there.
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    return irp;
  }

  // References into the fixture's deque, which stay valid when a violation adds further devices at
  // its end.
  TestDevice& bottom;
  TestDevice& top;
  Parking parking;
  std::optional<Request> request_;
};

NTSTATUS ContinueCompletion(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }

NTSTATUS MarkPendingAtTheTop(PDEVICE_OBJECT, PIRP irp, PVOID) {
  IoMarkIrpPending(irp);  // the owner of an allocated request has no location to mark
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A cancel routine is entered with the cancel spin lock held and has to release it; returning
// without doing so is the violation.
void KeepCancelLock(PDEVICE_OBJECT, PIRP) {}

const Violation kViolations[] = {
    {"CompleteTwice",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         Complete(irp, STATUS_SUCCESS);
         return Complete(irp, STATUS_SUCCESS);
       };
       t.Send();
     },
     "MULTIPLE_IRP_COMPLETE_REQUESTS"},
    {"CompleteWithCancelRoutineSet",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         IoSetCancelRoutine(irp, CancelParked);
         return Complete(irp, STATUS_SUCCESS);
       };
       t.Send();
     },
     "CANCEL_ROUTINE_SET_AT_COMPLETION"},
    {"PendingNotMarkedAndCompletedBeforeTheDispatchReturned",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         Complete(irp, STATUS_SUCCESS);
         return STATUS_PENDING;
       };
       t.Send();
     },
     "IRP_PENDING_NOT_MARKED"},
    {"PendingNotMarkedAndCompletedAfterTheDispatchReturned",
     [](Verifier& t) {
       // Capturing a local by reference works here because the handler runs inside Send, before
       // this function returns.
       PIRP parked = nullptr;
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [&parked](PDEVICE_OBJECT, PIRP irp) {
         parked = irp;
         return STATUS_PENDING;
       };
       t.Send();
       Complete(parked, STATUS_SUCCESS);
     },
     "IRP_PENDING_NOT_MARKED"},
    {"CompletionRoutineDoesNotPropagatePending",
     [](Verifier& t) {
       t.top.handler[IRP_MJ_DEVICE_CONTROL] = [&t](PDEVICE_OBJECT, PIRP irp) {
         IoCopyCurrentIrpStackLocationToNext(irp);
         // The routine returns success without looking at PendingReturned, so the top's location
         // stays unmarked although its dispatch returns STATUS_PENDING.
         IoSetCompletionRoutine(irp, ContinueCompletion, nullptr, TRUE, TRUE, TRUE);
         return IoCallDriver(t.bottom.self, irp);  // STATUS_PENDING, never marked here
       };
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [&t](PDEVICE_OBJECT, PIRP irp) {
         return Park(t.parking, irp);
       };
       t.Send();
       // Unpark clears the cancel routine first; otherwise the completion would break the cancel
       // routine rule as well.
       Complete(Unpark(t.parking), STATUS_SUCCESS);
     },
     "IRP_PENDING_NOT_MARKED"},
    {"CompleteAboveDispatchLevel",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [&t](PDEVICE_OBJECT, PIRP irp) {
         return Park(t.parking, irp);
       };
       t.Send();
       // Taken back before the IRQL is raised, since the cancel spin lock may only be acquired at
       // DISPATCH_LEVEL or below.
       PIRP irp = Unpark(t.parking);
       KIRQL old;
       KeRaiseIrql(HIGH_LEVEL, &old);
       Complete(irp, STATUS_SUCCESS);
     },
     "IRQL_NOT_LESS_OR_EQUAL"},
    {"CreateSentAtDispatchLevel",
     [](Verifier& t) {
       PIRP irp = t.Allocate(t.top.self->StackSize, IRP_MJ_CREATE);
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       IoCallDriver(t.top.self, irp);
     },
     "IRQL_NOT_LESS_OR_EQUAL"},
    {"DispatchReturnsAtRaisedIrql",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         // Completing at DISPATCH_LEVEL is allowed, so the violation is only the return without
         // lowering the IRQL.
         return Complete(irp, STATUS_SUCCESS);
       };
       t.Send();
     },
     "IRQL_UNEXPECTED_VALUE"},
    {"FreeRequestTwice",
     [](Verifier& t) {
       PIRP irp = t.Allocate(1);
       IoFreeIrp(irp);
       IoFreeIrp(irp);
     },
     "IRP_FREED_TWICE"},
    {"AllocatedRequestCompletedPastItsOwner",
     [](Verifier& t) { IoCallDriver(t.top.self, t.Allocate(t.top.self->StackSize)); },
     "ALLOCATED_IRP_COMPLETED_TO_TOP"},
    {"OwnerMarksPendingWithoutALocation",
     [](Verifier& t) {
       PIRP irp = t.Allocate(t.top.self->StackSize);
       // Stored in the top's location but run on behalf of the owner, which has none of its own.
       IoSetCompletionRoutine(irp, MarkPendingAtTheTop, nullptr, TRUE, TRUE, TRUE);
       IoCallDriver(t.top.self, irp);
     },
     "INVALID_IRP_STACK_LOCATION"},
    {"PassedDownPastTheLastStackLocation",
     [](Verifier& t) {
       t.top.handler[IRP_MJ_DEVICE_CONTROL] = [&t](PDEVICE_OBJECT, PIRP irp) {
         IoCopyCurrentIrpStackLocationToNext(irp);
         return IoCallDriver(t.bottom.self, irp);
       };
       // The top uses up the single location, leaving none for the call to the bottom.
       IoCallDriver(t.top.self, t.Allocate(1));  // one location short
     },
     "NO_MORE_IRP_STACK_LOCATIONS"},
    {"CancelRoutineKeepsTheCancelLock",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         // Marked properly, so that the pending check does not fire before the cancel routine gets
         // to run.
         IoMarkIrpPending(irp);
         IoSetCancelRoutine(irp, KeepCancelLock);
         return STATUS_PENDING;
       };
       t.Send();
       IoCancelIrp(t.request_->irp);
     },
     "CANCEL_ROUTINE_KEPT_CANCEL_LOCK"},
    {"DeleteDeviceTwice",
     [](Verifier& t) {
       // A separate device, attached to nothing, so the attached-device check cannot fire instead.
       PDEVICE_OBJECT device = t.AddDevice().self;
       IoDeleteDevice(device);
       IoDeleteDevice(device);
     },
     "DEVICE_DELETED_TWICE"},
    {"DeleteDeviceWithAnotherAttachedOnTop", [](Verifier& t) { IoDeleteDevice(t.bottom.self); },
     "DEVICE_DELETED_WITH_ATTACHED_DEVICE"},
    {"DereferenceAFreedDevice",
     [](Verifier& t) {
       PDEVICE_OBJECT device = t.AddDevice().self;
       IoDeleteDevice(device);
       ObDereferenceObject(device);
     },
     "INVALID_OBJECT_REFERENCE"},
    {"RemoveLockReleasedMoreThanAcquired",
     [](Verifier&) {
       IO_REMOVE_LOCK lock;
       IoInitializeRemoveLock(&lock, 0, 0, 0);
       IoAcquireRemoveLock(&lock, nullptr);
       IoReleaseRemoveLock(&lock, nullptr);
       // The count goes 1, 2, 1 and then 0: this release takes the reference that initialisation
       // put there, with no removal under way.
       IoReleaseRemoveLock(&lock, nullptr);
     },
     "REMOVE_LOCK_RELEASED_TOO_OFTEN"},
    {"RemoveLockOfAnotherSize",
     [](Verifier&) {
       IO_REMOVE_LOCK lock;
       IoInitializeRemoveLock(&lock, 0, 0, 0);
       // The size passed must match the one given at initialisation; here it is 4 bytes larger.
       IoAcquireRemoveLockEx(&lock, nullptr, __FILE__, __LINE__, sizeof lock + 4);
     },
     "REMOVE_LOCK_SIZE_MISMATCH"},
    {"WorkRoutineReturnsAtRaisedIrql",
     [](Verifier& t) {
       PIO_WORKITEM item = IoAllocateWorkItem(t.top.self);
       IoQueueWorkItem(
           item,
           [](PDEVICE_OBJECT, PVOID) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
           },
           DelayedWorkQueue, nullptr);
       SleepMs(1000);  // the worker's bug check ends this wait
     },
     "WORK_ITEM_RETURNED_AT_RAISED_IRQL"},
};

TEST_P(Verifier, ViolationStopsTheMachineWithItsCheck) {
  // When another thread raised the bug check, this one sees only MACHINE_CRASHED, so here any code
  // will do and the exact one is read from the crash report.
  std::string raised = BugCheckCodeOf([&] { GetParam().commit(*this); });
  EXPECT_NE(raised, "") << "the violation went unnoticed";
  EXPECT_EQ(CrashCode(), GetParam().code) << machine().crashReport();
}

// The entry's name becomes part of the test name, so it must be unique and use only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Io, Verifier, ::testing::ValuesIn(kViolations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
