// The I/O manager's verifier: each rule a driver can break, broken once, stops the machine
// with the check's name.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "platform/kernel/power.h"
#include "tests/platform/kernel/io_test_driver.h"

namespace {

using namespace iotest;
using rvq8test::BugCheckCodeOf;

// Runs a table of deliberate driver mistakes against a small stack of two devices and expects each
// one to stop the machine with a particular bug check. Each table row becomes a separate test with
// a fresh fixture: the row's function typically installs a misbehaving dispatch handler on the top
// or bottom device and sends a request through the stack, while other rows misuse requests,
// devices, locks or work items directly. The test body runs that function under a bug check
// catcher and then compares the machine's crash code with the row's. The type is declared ahead
// because a row's function takes the fixture, while the fixture is itself parameterised by the
// row.
class Verifier;

// The commit member is a plain function pointer, so a row's lambda can capture nothing and has to
// reach everything through the fixture it is handed. Handlers installed inside it may capture that
// fixture reference, because the fixture outlives the call.
struct Violation {
  const char* name;
  void (*commit)(Verifier& test);
  const char* code;
};

// A two-device stack: the top of the test driver on the bottom of another driver (so that the
// verifier can tell which one uses a request); violations are committed against it.
// The work queue threads alone serve the queue: OccupyWorkers makes an item stay queued.
platform::MachineOptions FixedWorkers() {
  platform::MachineOptions options = rvq8test::TestMachineOptions();
  options.dynamicWorkers = false;
  return options;
}

class Verifier : public IoTest, public ::testing::WithParamInterface<Violation> {
 public:
  // The base is built first, so the machine with its fixed worker count exists before a driver is
  // loaded or a device added. The bottom is given the second driver explicitly, and the top names
  // the bottom as the device it sits on.
  Verifier()
      : IoTest(FixedWorkers()),
        lowerDriver(LoadAnotherDriver("iotestlower")),
        bottom(AddDevice(nullptr, nullptr, false, 0, lowerDriver)),
        top(AddDevice(nullptr, bottom.self)) {}
  using IoTest::AddDevice;

  // Sends a device-control request to the top from the test thread.
  NTSTATUS Send() {
    // Building a new request here destroys the one held before. The holder keeps its pointer after
    // the call returns, so a row can still cancel through it, but by then the request may already
    // have been completed and freed.
    request_.emplace(top.self);
    return IoCallDriver(top.self, request_->irp);
  }

  // The bottom completes a request sent to the top and keeps its pointer; the request is
  // freed, and the test allocates and frees requests of its size until the arena hands the
  // block out again, to a request of the test's own that stays live. Returns the bottom's
  // stale pointer, now the address of that live request.
  PIRP StalePointerToAReusedBlock() {
    PIRP kept = nullptr;
    // The handler stays installed after this function returns and refers to its local variable, so
    // a caller must not send another device control request to the bottom afterwards.
    bottom.handler[IRP_MJ_DEVICE_CONTROL] = [&kept](PDEVICE_OBJECT, PIRP irp) {
      kept = irp;
      return Complete(irp, STATUS_SUCCESS);
    };
    Send();  // completed by the bottom, and freed at the top
    // Only a block of the same size can come back at the same address, hence the top's stack size.
    // A block that does not match is freed before the next try, while the matching one is returned
    // without being freed, which is what leaves a live request behind the stale pointer. The bound
    // ends the search if the arena never reuses the block.
    for (int i = 0; i < 4096; ++i) {
      PIRP fresh = Allocate(top.self->StackSize);
      if (fresh == kept) return kept;
      IoFreeIrp(fresh);
    }
    // This records a failure without leaving the test, so callers have to check for null and
    // return before they use the pointer.
    ADD_FAILURE() << "the block of a freed request was never handed out again";
    return nullptr;
  }

  // A request of the test's own, for the top of the stack, with nothing set.
  PIRP Allocate(CCHAR stackSize, UCHAR major = IRP_MJ_DEVICE_CONTROL) {
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    // Whoever allocates a request has no stack location of its own. The function code goes into
    // the next location because IoCallDriver moves to that one before the receiving driver looks
    // at it.
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    return irp;
  }

  // The top passes requests down with a completion routine that takes them back: they stay
  // the top's, and the bottom is done with them once it completed them.
  void TopReclaims() {
    top.handler[IRP_MJ_DEVICE_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      // The three TRUE values ask for the routine on success, on error and on cancellation, so the
      // top takes the request back however the bottom ends it. The location was copied rather than
      // skipped because the routine is stored in the lower one and would otherwise overwrite the
      // top's own.
      IoSetCompletionRoutine(irp, Reclaim, nullptr, TRUE, TRUE, TRUE);
      return IoCallDriver(bottom.self, irp);
    };
  }

  // Returning this status halts completion at the top, so the request is not freed. A later touch
  // by the bottom therefore meets a request that still exists, and the rows using this expect a
  // check about completion rather than one about freed memory.
  static NTSTATUS Reclaim(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

  // Keeps every work queue thread busy (until the machine stops), so that an item queued
  // afterwards stays queued.
  void OccupyWorkers() {
    workerCount = machine().options().workerThreads;
    // A routine that has started does not return, so no worker can take two of these items. As
    // many items as there are workers therefore fill the pool exactly.
    for (int i = 0; i < workerCount; ++i) {
      IoQueueWorkItem(
          IoAllocateWorkItem(top.self),
          [](PDEVICE_OBJECT, PVOID context) {
            auto* self = static_cast<Verifier*>(context);
            // The count is read before the item is queued: a worker reads nothing of the
            // machine that tear-down may be replacing meanwhile.
            if (self->busyWorkers.fetch_add(1) + 1 == self->workerCount) {
              // The addition yields the earlier value, so with four workers the last to arrive
              // sees 3 + 1 == 4. One worker alone reaches the total and signals the waiting test
              // thread.
              self->allBusy.Set();
            }
            self->neverSet.Wait();
          },
          DelayedWorkQueue, this);
    }
    // Without this wait an item queued next could still find a free worker and start, and the rows
    // about queued items would no longer be testing an item in the queue.
    allBusy.Wait();
  }

  int workerCount = 0;
  // Atomic because several workers count themselves in at the same time.
  std::atomic<int> busyWorkers{0};
  Event allBusy;
  Event neverSet;
  // Members are initialised in the order of declaration, so the driver must stay ahead of the
  // bottom device, and the bottom ahead of the top, whatever order the constructor lists them in.
  PDRIVER_OBJECT lowerDriver;
  TestDevice& bottom;
  TestDevice& top;
  Parking parking;
  std::optional<Request> request_;
};

// Lets completion carry on upwards but does not pass on the pending mark of the driver below,
// which a routine is obliged to do when its own dispatch returned STATUS_PENDING.
NTSTATUS ContinueCompletion(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }

// The completion routine of a request the test thread owns: it stays the test's.
NTSTATUS OwnerReclaims(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

NTSTATUS MarkPendingAtTheTop(PDEVICE_OBJECT, PIRP irp, PVOID) {
  IoMarkIrpPending(irp);  // the owner of an allocated request has no location to mark
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A cancel routine is entered with the cancel spin lock held and has to release it with the
// request's CancelIrql. Doing nothing is therefore the violation.
void KeepCancelLock(PDEVICE_OBJECT, PIRP) {}

const Violation kViolations[] = {
    {"CompleteTwice",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         Complete(irp, STATUS_SUCCESS);
         // The first completion has already carried the request to its end, yet the expected check
         // is the one for completing twice, not the one for using freed memory.
         return Complete(irp, STATUS_SUCCESS);
       };
       t.Send();
     },
     "MULTIPLE_IRP_COMPLETE_REQUESTS"},
    {"CompleteWithPendingStatus",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         return Complete(irp, STATUS_PENDING);
       };
       t.Send();
     },
     "IRP_COMPLETED_WITH_PENDING_STATUS"},
    {"LowerDriverCompletesAgainAfterTheUpperReclaimedTheRequest",
     [](Verifier& t) {
       t.TopReclaims();
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         Complete(irp, STATUS_SUCCESS);
         return Complete(irp, STATUS_SUCCESS);  // the top owns it again by now
       };
       t.Send();
     },
     "MULTIPLE_IRP_COMPLETE_REQUESTS"},
    {"LowerDriverUsesTheRequestAfterCompletingIt",
     [](Verifier& t) {
       t.TopReclaims();
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         Complete(irp, STATUS_SUCCESS);
         // The result is dropped because looking up the location already counts as using the
         // request.
         IoGetCurrentIrpStackLocation(irp);
         return STATUS_SUCCESS;
       };
       t.Send();
     },
     "IRP_USED_AFTER_COMPLETION"},
    {"UpperDriverUsesTheRequestAfterPassingItOnWithoutARoutine",
     [](Verifier& t) {
       t.top.handler[IRP_MJ_DEVICE_CONTROL] = [&t](PDEVICE_OBJECT, PIRP irp) {
         NTSTATUS status = PassDown(t.bottom.self, irp);  // completed there at once
         IoGetCurrentIrpStackLocation(irp);
         return status;
       };
       // The test owns this request and its routine takes it back, so it survives completion. That
       // is why the top's late use is expected to be reported as use after completion and not
       // after free.
       PIRP irp = t.Allocate(t.top.self->StackSize);
       IoSetCompletionRoutine(irp, OwnerReclaims, nullptr, TRUE, TRUE, TRUE);
       IoCallDriver(t.top.self, irp);
     },
     "IRP_USED_AFTER_COMPLETION"},
    {"LowerDriverCancelsTheRequestAfterCompletingIt",
     [](Verifier& t) {
       t.TopReclaims();
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         Complete(irp, STATUS_SUCCESS);
         IoCancelIrp(irp);
         return STATUS_SUCCESS;
       };
       t.Send();
     },
     "IRP_USED_AFTER_COMPLETION"},
    {"CancelARequestThatCompletedAndWasFreed",
     [](Verifier& t) {
       t.Send();  // completed by the bottom, and freed at the top
       IoCancelIrp(t.request_->irp);
     },
     "IRP_USED_AFTER_FREE"},
    {"LowerDriverCancelsAStalePointerToAReusedBlock",
     [](Verifier& t) {
       PIRP stale = t.StalePointerToAReusedBlock();
       if (stale == nullptr) return;
       // The test thread acts as the lower driver for the rest of the block. The address now
       // belongs to a live request, so the pointer looks valid by itself; what makes it stale is
       // that this driver finished with the earlier request at that address.
       platform::DriverCallScope scope(t.lowerDriver);
       IoCancelIrp(stale);
     },
     "IRP_USED_AFTER_FREE"},
    {"LowerDriverReadsAStalePointerToAReusedBlock",
     [](Verifier& t) {
       PIRP stale = t.StalePointerToAReusedBlock();
       if (stale == nullptr) return;
       platform::DriverCallScope scope(t.lowerDriver);
       IoGetCurrentIrpStackLocation(stale);
     },
     "IRP_USED_AFTER_FREE"},
    {"LowerDriverFreesAStalePointerToAReusedBlock",
     [](Verifier& t) {
       PIRP stale = t.StalePointerToAReusedBlock();
       if (stale == nullptr) return;
       platform::DriverCallScope scope(t.lowerDriver);
       IoFreeIrp(stale);
     },
     "IRP_FREED_TWICE"},
    {"SendARequestThatWasFreed",
     [](Verifier& t) {
       PIRP irp = t.Allocate(t.top.self->StackSize);
       IoFreeIrp(irp);
       IoCallDriver(t.top.self, irp);
     },
     "IRP_USED_AFTER_FREE"},
    {"FreeSomethingThatIsNoRequest",
     [](Verifier&) {
       IRP notARequest{};
       IoFreeIrp(&notARequest);
     },
     "INVALID_IRP"},
    {"ReturnAnotherStatusAfterMarkingPending",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         // The request is completed before the dispatch returns, and the returned status equals
         // the completed one. The only contradiction left is the pending mark, which obliges the
         // dispatch to return STATUS_PENDING even then.
         IoMarkIrpPending(irp);
         Complete(irp, STATUS_SUCCESS);
         return STATUS_SUCCESS;
       };
       t.Send();
     },
     "IRP_MARKED_PENDING_NOT_RETURNED"},
    {"ReturnAnotherStatusAfterMarkingPendingAndParking",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [&t](PDEVICE_OBJECT, PIRP irp) {
         // Unlike the previous row, the request is still outstanding when the dispatch returns the
         // wrong status.
         Park(t.parking, irp);
         return STATUS_SUCCESS;
       };
       t.Send();
     },
     "IRP_MARKED_PENDING_NOT_RETURNED"},
    {"ReturnAnotherStatusThanTheRequestWasCompletedWith",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         Complete(irp, STATUS_UNSUCCESSFUL);
         return STATUS_SUCCESS;
       };
       t.Send();
     },
     "IRP_RETURNED_STATUS_MISMATCH"},
    {"UpperReturnsTheLowerStatusAfterItsRoutineChangedIt",
     // The top's routine rewrites the status after the bottom's location was passed: the
     // bottom returns what it completed with, the top what the request ended with. Here the
     // top returns the bottom's status instead.
     [](Verifier& t) {
       t.top.handler[IRP_MJ_DEVICE_CONTROL] = [&t](PDEVICE_OBJECT, PIRP irp) {
         IoCopyCurrentIrpStackLocationToNext(irp);
         IoSetCompletionRoutine(
             irp,
             [](PDEVICE_OBJECT, PIRP irp, PVOID) {
               // The routine then returns STATUS_SUCCESS, so completion continues and the request
               // ends with the rewritten status, while IoCallDriver still hands the top the
               // bottom's status.
               irp->IoStatus.Status = STATUS_NO_MEDIA;
               return STATUS_SUCCESS;
             },
             nullptr, TRUE, TRUE, TRUE);
         return IoCallDriver(t.bottom.self, irp);
       };
       t.Send();
     },
     "IRP_RETURNED_STATUS_MISMATCH"},
    {"PassDownWithACancelRoutineSet",
     [](Verifier& t) {
       t.top.handler[IRP_MJ_DEVICE_CONTROL] = [&t](PDEVICE_OBJECT, PIRP irp) {
         irp->Tail.Overlay.DriverContext[0] = &t.parking;
         IoSetCancelRoutine(irp, CancelParked);
         // A driver has to withdraw its cancel routine before giving a request away, since a
         // cancel could otherwise run it on a request that another driver now holds.
         return PassDown(t.bottom.self, irp);
       };
       t.Send();
     },
     "CANCEL_ROUTINE_SET_AT_CALL"},
    {"AnswerMoreThanTheOutputBufferHolds",
     [](Verifier& t) {
       static UCHAR output[4];
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         // This claims 5 bytes for a buffer of 4, the smallest excess possible.
         return Complete(irp, STATUS_SUCCESS, sizeof output + 1);
       };
       // Built here instead of through Send because this row needs an output buffer, and Send
       // makes a request without one.
       Request request(t.top.self, Request::kCode, nullptr, 0, output, sizeof output);
       IoCallDriver(t.top.self, request.irp);
     },
     "IRP_INFORMATION_TOO_LARGE"},
    {"AnswerBytesWithoutAnOutputBuffer",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         return Complete(irp, STATUS_BUFFER_OVERFLOW, 1);  // a warning is copied: checked too
       };
       t.Send();
     },
     "IRP_INFORMATION_TOO_LARGE"},
    {"CancelRoutineOnARequestNoDriverHolds",
     [](Verifier& t) {
       // The request is never sent, so no driver has a current location in it when the cancel
       // arrives, although a cancel routine is set.
       PIRP irp = t.Allocate(t.top.self->StackSize);
       IoSetCancelRoutine(irp, CancelParked);
       IoCancelIrp(irp);
     },
     "CANCEL_STATE_IN_COMPLETED_IRP"},
    {"ReuseWithACancelRoutineSet",
     [](Verifier& t) {
       PIRP irp = t.Allocate(t.top.self->StackSize);
       IoSetCancelRoutine(irp, CancelParked);
       IoReuseIrp(irp, STATUS_SUCCESS);
     },
     "CANCEL_ROUTINE_SET_AT_REUSE"},
    {"DeleteDeviceStillAttachedBelow",
     [](Verifier& t) { IoDeleteDevice(t.top.self); },
     "DEVICE_DELETED_WHILE_ATTACHED"},
    {"QueueAWorkItemTwice",
     [](Verifier& t) {
       // With every worker blocked, the first queuing is sure to be still waiting when the second
       // one comes.
       t.OccupyWorkers();
       PIO_WORKITEM item = IoAllocateWorkItem(t.top.self);
       IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
       IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
     },
     "WORK_ITEM_QUEUED_TWICE"},
    {"FreeAQueuedWorkItem",
     [](Verifier& t) {
       t.OccupyWorkers();
       PIO_WORKITEM item = IoAllocateWorkItem(t.top.self);
       IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
       IoFreeWorkItem(item);
     },
     "WORK_ITEM_FREED_WHILE_QUEUED"},
    {"FreeAWorkItemTwice",
     [](Verifier& t) {
       PIO_WORKITEM item = IoAllocateWorkItem(t.top.self);
       IoFreeWorkItem(item);
       IoFreeWorkItem(item);
     },
     "WORK_ITEM_FREED_TWICE"},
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
       PIRP parked = nullptr;
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [&parked](PDEVICE_OBJECT, PIRP irp) {
         // The pointer is kept by hand instead of through Park, because Park marks the request
         // pending and this row needs that mark to be absent.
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
         // Having set a routine, the top is responsible for repeating the bottom's pending mark in
         // its own location. The routine does not do so, although the top's dispatch returned
         // STATUS_PENDING.
         IoSetCompletionRoutine(irp, ContinueCompletion, nullptr, TRUE, TRUE, TRUE);
         return IoCallDriver(t.bottom.self, irp);  // STATUS_PENDING, never marked here
       };
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [&t](PDEVICE_OBJECT, PIRP irp) {
         return Park(t.parking, irp);
       };
       t.Send();
       Complete(Unpark(t.parking), STATUS_SUCCESS);
     },
     "IRP_PENDING_NOT_MARKED"},
    {"CompleteAboveDispatchLevel",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [&t](PDEVICE_OBJECT, PIRP irp) {
         return Park(t.parking, irp);
       };
       t.Send();
       // The request is taken out before the IRQL is raised, so the completion is the first call
       // made at HIGH_LEVEL. Completing is allowed up to DISPATCH_LEVEL.
       PIRP irp = Unpark(t.parking);
       KIRQL old;
       KeRaiseIrql(HIGH_LEVEL, &old);
       Complete(irp, STATUS_SUCCESS);
     },
     "IRQL_NOT_LESS_OR_EQUAL"},
    {"CreateSentAtDispatchLevel",
     [](Verifier& t) {
       // Allocated before the raise so that sending is the only step made at the wrong level.
       // Create requests must be sent at PASSIVE_LEVEL; the cleanup, close and PnP rows below
       // follow the same pattern.
       PIRP irp = t.Allocate(t.top.self->StackSize, IRP_MJ_CREATE);
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       IoCallDriver(t.top.self, irp);
     },
     "IRQL_NOT_LESS_OR_EQUAL"},
    {"CallAboveDispatchLevel",
     [](Verifier& t) {
       PIRP irp = t.Allocate(t.top.self->StackSize);
       KIRQL old;
       KeRaiseIrql(HIGH_LEVEL, &old);
       IoCallDriver(t.top.self, irp);
     },
     "IRQL_NOT_LESS_OR_EQUAL"},
    {"CleanupSentAtDispatchLevel",
     [](Verifier& t) {
       PIRP irp = t.Allocate(t.top.self->StackSize, IRP_MJ_CLEANUP);
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       IoCallDriver(t.top.self, irp);
     },
     "IRQL_NOT_LESS_OR_EQUAL"},
    {"CloseSentAtDispatchLevel",
     [](Verifier& t) {
       PIRP irp = t.Allocate(t.top.self->StackSize, IRP_MJ_CLOSE);
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       IoCallDriver(t.top.self, irp);
     },
     "IRQL_NOT_LESS_OR_EQUAL"},
    {"PnpSentAtDispatchLevel",
     [](Verifier& t) {
       PIRP irp = t.Allocate(t.top.self->StackSize, IRP_MJ_PNP);
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       IoCallDriver(t.top.self, irp);
     },
     "IRQL_NOT_LESS_OR_EQUAL"},
    {"CreateDeviceAtDispatchLevel",
     [](Verifier& t) {
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       PDEVICE_OBJECT device = nullptr;
       IoCreateDevice(t.lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
     },
     "IRQL_NOT_LESS_OR_EQUAL"},
    {"DeleteDeviceAtDispatchLevel",
     [](Verifier& t) {
       // A device outside the stack is used because deleting the top or the bottom would also
       // break the rules about attached devices.
       TestDevice& spare = t.AddDevice();
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       IoDeleteDevice(spare.self);
     },
     "IRQL_NOT_LESS_OR_EQUAL"},
    {"BuildARequestAtDispatchLevel",
     [](Verifier& t) {
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       // The request is only built and never sent, so the construction itself has to trigger the
       // check.
       t.request_.emplace(t.top.self);
     },
     "IRQL_NOT_LESS_OR_EQUAL"},
    {"DispatchReturnsAtRaisedIrql",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         KIRQL old;
         // Completing at DISPATCH_LEVEL is permitted, so the fault lies only in returning without
         // going back to the level the dispatch was called at.
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         return Complete(irp, STATUS_SUCCESS);
       };
       t.Send();
     },
     "IRQL_UNEXPECTED_VALUE"},
    {"CompletionRoutineReturnsAtRaisedIrql",
     [](Verifier& t) {
       t.top.handler[IRP_MJ_DEVICE_CONTROL] = [&t](PDEVICE_OBJECT, PIRP irp) {
         IoCopyCurrentIrpStackLocationToNext(irp);
         IoSetCompletionRoutine(
             irp,
             [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS {
               KIRQL old;
               KeRaiseIrql(DISPATCH_LEVEL, &old);
               return STATUS_SUCCESS;
             },
             nullptr, TRUE, TRUE, TRUE);
         return IoCallDriver(t.bottom.self, irp);
       };
       t.Send();
     },
     "IRQL_UNEXPECTED_VALUE"},
    {"CancelRoutineReturnsAtAnotherIrql",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         IoMarkIrpPending(irp);
         IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) {
           // The lock is released properly, which restores the level from before the cancel took
           // it and keeps this row apart from the one that holds on to the lock. Only the raise
           // that follows is wrong.
           IoReleaseCancelSpinLock(cancelled->CancelIrql);
           KIRQL old;
           KeRaiseIrql(DISPATCH_LEVEL, &old);  // not the IRQL it was called at
         });
         return STATUS_PENDING;
       };
       t.Send();
       IoCancelIrp(t.request_->irp);
     },
     "IRQL_UNEXPECTED_VALUE"},
    {"DriverEntryReturnsAtRaisedIrql",
     [](Verifier&) {
       PDRIVER_OBJECT driver = nullptr;
       platform::Machine::Current().io().LoadDriver(
           "iotestraised",
           [](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             return STATUS_SUCCESS;
           },
           &driver);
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
       IoSetCompletionRoutine(irp, MarkPendingAtTheTop, nullptr, TRUE, TRUE, TRUE);
       IoCallDriver(t.top.self, irp);
     },
     "INVALID_IRP_STACK_LOCATION"},
    {"PassedDownPastTheLastStackLocation",
     [](Verifier& t) {
       // The single location is used up by the call to the top, so passing the request on to the
       // bottom would need a second one.
       t.top.handler[IRP_MJ_DEVICE_CONTROL] = [&t](PDEVICE_OBJECT, PIRP irp) {
         IoCopyCurrentIrpStackLocationToNext(irp);
         return IoCallDriver(t.bottom.self, irp);
       };
       IoCallDriver(t.top.self, t.Allocate(1));  // one location short
     },
     "NO_MORE_IRP_STACK_LOCATIONS"},
    {"CancelRoutineKeepsTheCancelLock",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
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
       // This device is attached to nothing, so the first deletion is legal and only the second
       // can fail.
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
       // One acquisition has already been matched by one release, so this release has nothing left
       // to give back.
       IoReleaseRemoveLock(&lock, nullptr);
     },
     "REMOVE_LOCK_RELEASED_TOO_OFTEN"},
    {"RemoveLockOfAnotherSize",
     [](Verifier&) {
       IO_REMOVE_LOCK lock;
       IoInitializeRemoveLock(&lock, 0, 0, 0);
       // The usual macro passes the lock's real size by itself. Calling the extended routine
       // directly is what allows a size 4 bytes too large.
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
       // The fault happens on a worker, so the test thread has to stay inside the machine until it
       // does; returning at once could end the row before the check fires.
       SleepMs(1000);  // the worker's bug check ends this wait
     },
     "WORK_ITEM_RETURNED_AT_RAISED_IRQL"},
    // Objects and arguments that are not what the routine takes.
    {"AttachADeviceThatIsAttachedAlready",
     [](Verifier& t) {
       TestDevice& other = t.AddDevice();
       IoAttachDeviceToDeviceStack(t.top.self, other.self);  // the top sits on the bottom
     },
     "DEVICE_ALREADY_ATTACHED"},
    {"DetachADeviceWithNothingOnTop",
     [](Verifier& t) { IoDetachDevice(t.top.self); },
     "DEVICE_NOT_ATTACHED"},
    {"CallSomethingThatIsNoDevice",
     [](Verifier& t) {
       // The object has the right type but was not created by IoCreateDevice, which is what the
       // check has to notice. The rows below do the same with other routines and with a driver
       // object.
       static DEVICE_OBJECT fake{};
       IoCallDriver(&fake, t.Allocate(2));
     },
     "INVALID_DEVICE_OBJECT"},
    {"DeleteSomethingThatIsNoDevice",
     [](Verifier&) {
       static DEVICE_OBJECT fake{};
       IoDeleteDevice(&fake);
     },
     "INVALID_DEVICE_OBJECT"},
    {"AttachSomethingThatIsNoDevice",
     [](Verifier& t) {
       static DEVICE_OBJECT fake{};
       IoAttachDeviceToDeviceStack(&fake, t.top.self);
     },
     "INVALID_DEVICE_OBJECT"},
    {"AllocateAWorkItemForSomethingThatIsNoDevice",
     [](Verifier&) {
       static DEVICE_OBJECT fake{};
       IoAllocateWorkItem(&fake);
     },
     "INVALID_DEVICE_OBJECT"},
    {"CreateADeviceForADriverThatIsNotLoaded",
     [](Verifier&) {
       static DRIVER_OBJECT fake{};
       PDEVICE_OBJECT device = nullptr;
       IoCreateDevice(&fake, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
     },
     "INVALID_DRIVER_OBJECT"},
    {"UnloadADriverThatIsNotLoaded",
     [](Verifier&) {
       static DRIVER_OBJECT fake{};
       platform::Machine::Current().io().UnloadDriver(&fake);
     },
     "INVALID_DRIVER_OBJECT"},
    {"AllocateARequestWithoutStackLocations",
     [](Verifier&) { IoAllocateIrp(0, FALSE); },
     "INVALID_IRP_STACK_SIZE"},
    {"InitializeARequestInTooLittleMemory",
     [](Verifier&) {
       // The memory really has room for four locations, more than the two asked for. The check
       // must therefore go by the stated size, which is one byte less than two locations need.
       alignas(IRP) static unsigned char memory[sizeof(IRP) + 4 * sizeof(IO_STACK_LOCATION)];
       IoInitializeIrp(reinterpret_cast<PIRP>(memory), IoSizeOfIrp(2) - 1, 2);
     },
     "INVALID_IRP_STACK_SIZE"},
    {"InitializeAnAllocatedRequestForMoreLocationsThanItHas",
     [](Verifier& t) {
       PIRP irp = t.Allocate(1);
       // The stated size agrees with the count of four, so the mismatch shows only against the
       // single location the request was allocated with.
       IoInitializeIrp(irp, IoSizeOfIrp(4), 4);
     },
     "INVALID_IRP_STACK_SIZE"},
    {"SendAnUnknownMajorFunction",
     [](Verifier& t) { IoCallDriver(t.top.self, t.Allocate(2, IRP_MJ_MAXIMUM_FUNCTION + 1)); },
     "INVALID_MAJOR_FUNCTION"},
    {"StartTheNextPowerRequestOfNoRequest", [](Verifier&) { PoStartNextPowerIrp(nullptr); },
     "INVALID_POWER_IRP"},
    {"StartTheNextPowerRequestOfADeviceControlRequest",
     [](Verifier& t) {
       t.bottom.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
         PoStartNextPowerIrp(irp);
         return Complete(irp, STATUS_SUCCESS);
       };
       t.Send();
     },
     "INVALID_POWER_IRP"},
    {"QueueAFreedWorkItem",
     [](Verifier& t) {
       PIO_WORKITEM item = IoAllocateWorkItem(t.top.self);
       IoFreeWorkItem(item);
       // The item was freed before it was ever queued, so the expected check is the one for an
       // invalid item rather than one of those about queued items.
       IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
     },
     "INVALID_WORK_ITEM"},
};

TEST_P(Verifier, ViolationStopsTheMachineWithItsCheck) {
  // The code caught here only has to be non-empty. When a worker stops the machine, the test
  // thread may see something other than the check's name, so the exact name is compared with the
  // machine's own crash code.
  std::string raised = BugCheckCodeOf([&] { GetParam().commit(*this); });
  EXPECT_NE(raised, "") << "the violation went unnoticed";
  EXPECT_EQ(CrashCode(), GetParam().code) << machine().crashReport();
}

// The row's name becomes the last part of the test's name, so each row needs a unique one made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Io, Verifier, ::testing::ValuesIn(kViolations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
