// Requests through a device stack: completion routines and their invoke flags, the stop at
// STATUS_MORE_PROCESSING_REQUIRED, pending propagation, device-control requests built by the
// I/O manager, reuse, and fault injection of request and work item allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/kernel/faults.h"
#include "tests/platform/kernel/io_test_driver.h"

namespace {

using namespace iotest;
using platform::FaultSite;

// What a completion routine saw.
struct Visit {
  // The device the routine was called with: that of the stack location above the one that holds
  // the routine, or null when the request's owner has no location.
  PDEVICE_OBJECT device;
  BOOLEAN pendingReturned;
  NTSTATUS status;
  // The driver the calling thread was charged to while the routine ran, which shows whose code the
  // I/O manager took the routine for.
  PDRIVER_OBJECT ranAs;
  KIRQL irql;
};
struct Visits {
  std::vector<Visit> seen;
  NTSTATUS answer = STATUS_SUCCESS;  // what the routine returns
  // Must be false when the routine belongs to an owner without a stack location, because
  // IoMarkIrpPending marks the current location and there is none.
  bool propagatePending = true;
};

// Shared completion routine: its context is a Visits that must outlive the request. It records the
// state before it touches the request, so the visit shows what the I/O manager handed over.
NTSTATUS RecordVisit(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* visits = static_cast<Visits*>(context);
  visits->seen.push_back(Visit{device, irp->PendingReturned, irp->IoStatus.Status,
                               platform::CurrentThread().driver, KeGetCurrentIrql()});
  // A routine that lets the completion go on has to carry the pending mark up to its own location
  // itself; without this the levels above would not learn that the request was pended.
  if (visits->propagatePending && irp->PendingReturned) IoMarkIrpPending(irp);
  return visits->answer;
}

// A three-device stack of the test driver: top on middle on bottom.
class Requests : public IoTest {
 protected:
  // Both upper devices name bottom_ as the target, but attaching goes on top of whatever the stack
  // holds by then. So the order of the initialisers makes top_ land on middle_, and the member
  // order below must match it.
  Requests()
      : bottom_(AddDevice()),
        middle_(AddDevice(nullptr, bottom_.self)),
        top_(AddDevice(nullptr, bottom_.self)) {}

  // The top passes requests down with `visits` as its completion routine on the middle's
  // location, invoked as the flags say.
  void TopSetsRoutine(Visits& visits, bool onSuccess, bool onError, bool onCancel) {
    // The flags are copied because the parameters are gone when the handler runs. `visits` is held
    // by reference, so the caller must keep it alive for as long as requests can reach this
    // handler.
    top_.handler[IRP_MJ_DEVICE_CONTROL] = [&, onSuccess, onError, onCancel](PDEVICE_OBJECT,
                                                                            PIRP irp) {
      // The routine is stored in the next location, so that one needs its own copy of the
      // parameters. Skipping the location instead would put the routine over one that belongs to a
      // driver above.
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, RecordVisit, &visits, onSuccess, onError, onCancel);
      return IoCallDriver(middle_.self, irp);
    };
  }

  TestDevice& bottom_;
  TestDevice& middle_;
  TestDevice& top_;
};

// The middle has no handler here and skips its location, so the bottom completes in the very
// location that holds the top's routine.
TEST_F(Requests, CompletionRoutineRunsWhenItsInvokeFlagsMatchTheOutcome) {
  struct Case {
    const char* name;
    NTSTATUS status;
    bool cancel;
    bool onSuccess, onError, onCancel;
    // Whether the routine is expected to run for this outcome and these flags.
    bool invoked;
  };
  // The cancel flag of the request counts, not its status: success with the flag set still runs an
  // on-cancel routine, while an error without the flag does not.
  const Case cases[] = {
      {"success, on success", STATUS_SUCCESS, false, true, false, false, true},
      {"success, on error and cancel", STATUS_SUCCESS, false, false, true, true, false},
      {"error, on error", STATUS_IO_DEVICE_ERROR, false, false, true, false, true},
      {"error, on success", STATUS_IO_DEVICE_ERROR, false, true, false, false, false},
      {"cancelled, on cancel", STATUS_CANCELLED, true, false, false, true, true},
      {"cancel flag with success, on cancel", STATUS_SUCCESS, true, false, false, true, true},
      {"error not cancelled, on cancel", STATUS_IO_DEVICE_ERROR, false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so the handlers are installed again below to refer to this object and
    // not to the one of the case before.
    Visits visits;
    TopSetsRoutine(visits, c.onSuccess, c.onError, c.onCancel);
    bottom_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
      // Sets the flag directly instead of calling IoCancelIrp, since no cancel routine is involved
      // and the test needs just the flag at completion time.
      if (c.cancel) irp->Cancel = TRUE;
      return Complete(irp, c.status);
    };
    // The I/O manager frees a request it built once the completion is through, so from the call on
    // the test looks at the status block and not at request.irp.
    Request request(top_.self);
    EXPECT_EQ(IoCallDriver(top_.self, request.irp), c.status);
    EXPECT_EQ(request.iosb.Status, c.status);
    ASSERT_EQ(visits.seen.size(), c.invoked ? 1u : 0u);
    if (c.invoked) {
      EXPECT_EQ(visits.seen[0].device, top_.self);  // the device of the location above
      EXPECT_EQ(visits.seen[0].ranAs, driver_);
      EXPECT_EQ(visits.seen[0].status, c.status);
    }
  }
  EXPECT_EQ(io().OutstandingRequests(nullptr), 0u);
}

TEST_F(Requests, RoutinesRunBottomUpEachWithTheDeviceAboveIt) {
  Visits top, middle;
  TopSetsRoutine(top, true, true, true);
  middle_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    // This routine goes into the bottom's location and the top's sits in the middle's, so the walk
    // up from the bottom meets the middle's routine first and then the top's.
    IoSetCompletionRoutine(irp, RecordVisit, &middle, TRUE, TRUE, TRUE);
    return IoCallDriver(bottom_.self, irp);
  };
  Request request(top_.self);
  IoCallDriver(top_.self, request.irp);
  ASSERT_EQ(middle.seen.size(), 1u);
  ASSERT_EQ(top.seen.size(), 1u);
  EXPECT_EQ(middle.seen[0].device, middle_.self);
  EXPECT_EQ(top.seen[0].device, top_.self);
  // The bottom completes inside its dispatch routine without marking the request pending, so there
  // is nothing to propagate.
  EXPECT_FALSE(middle.seen[0].pendingReturned);
}

TEST_F(Requests, MoreProcessingRequiredStopsTheWalkUntilTheOwnerCompletesAgain) {
  Visits top;
  TopSetsRoutine(top, true, true, true);
  // Starts at a value the visits can't reach, so the 0 expected later also proves that the
  // middle's handler ran.
  std::size_t topVisitsWhileHeld = 99;
  // The middle forwards and waits: its routine stops the completion and wakes it, and it
  // completes the request again with a status of its own.
  middle_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    // Lives on the handler's stack, which works because the handler does not return before the
    // routine has signalled it.
    Event back;
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID event) {
          KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
          // Ends the walk before the top's routine is looked at. From here on the request belongs
          // to the middle, which must complete it again or it stays outstanding.
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &back.event, TRUE, TRUE, TRUE);
    // The bottom completes at once by default, so the routine has already run when the call
    // returns. The wait covers a bottom that pends, where the request must not be touched before
    // the event is set.
    if (IoCallDriver(bottom_.self, irp) == STATUS_PENDING) back.Wait();
    topVisitsWhileHeld = top.seen.size();
    EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
    // The second completion resumes at the middle's own location, so the walk goes on with the
    // top's routine, which sees this status and not the bottom's success.
    return Complete(irp, STATUS_NO_MEDIA);
  };
  Request request(top_.self);
  EXPECT_EQ(IoCallDriver(top_.self, request.irp), STATUS_NO_MEDIA);
  EXPECT_EQ(topVisitsWhileHeld, 0u);
  ASSERT_EQ(top.seen.size(), 1u);
  EXPECT_EQ(top.seen[0].status, STATUS_NO_MEDIA);
  EXPECT_EQ(request.iosb.Status, STATUS_NO_MEDIA);
}

TEST_F(Requests, PendingPropagatesThroughLocationsWithoutRoutineWhenCompletedFromAThread) {
  // The bottom parks the request; the middle passes it on without a routine and returns the
  // bottom's STATUS_PENDING as is; the top's routine learns of it through PendingReturned.
  Visits top;
  TopSetsRoutine(top, true, true, true);
  // With no routine in the bottom's location, the I/O manager itself moves the pending mark up to
  // the middle's location during completion.
  middle_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    return IoCallDriver(bottom_.self, irp);
  };
  Parking parking;
  bottom_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    return Park(parking, irp);
  };
  HANDLE completer = StartThread([&] {
    // Waiting for the event first makes sure Unpark finds a request and does not return null.
    parking.parked.Wait();
    SleepMs(10);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);  // as a USB stack completes
    Complete(Unpark(parking), STATUS_SUCCESS, 7);
    KeLowerIrql(irql);
  });
  // Seven bytes of the system buffer are copied back here on completion, so the array must be
  // large enough and stay alive until the request is done.
  UCHAR output[8];
  Request request(top_.self, Request::kCode, nullptr, 0, output, sizeof output);
  EXPECT_EQ(IoCallDriver(top_.self, request.irp), STATUS_PENDING);
  // The status block is filled in by the completion, so it may be read only after this wait.
  request.done.Wait();
  Join(completer);
  // The exact match needs a clock that starts at zero and is moved by the 10 ms sleep alone.
  EXPECT_DOUBLE_EQ(NowMs(), 10.0);
  EXPECT_EQ(request.iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(request.iosb.Information, 7u);
  ASSERT_EQ(top.seen.size(), 1u);
  EXPECT_TRUE(top.seen[0].pendingReturned);
  // The routine runs on the completing thread, inside its IoCompleteRequest call, and so at the
  // level that thread had raised to.
  EXPECT_EQ(top.seen[0].irql, DISPATCH_LEVEL);
  EXPECT_EQ(io().OutstandingRequests(nullptr), 0u);
}

TEST_F(Requests, BufferedDeviceControlCopiesTheAnswerBoundedByOutputAndInformation) {
  struct Case {
    const char* name;
    bool internal;
    NTSTATUS status;
    ULONG_PTR information;
    // Bytes expected in the caller's output: the request's Information, or none when the status is
    // of error severity. STATUS_BUFFER_OVERFLOW is a warning, so its data is copied.
    std::size_t copied;
  };
  const Case cases[] = {
      {"partial answer", false, STATUS_SUCCESS, 3, 3},
      {"internal, the whole output", true, STATUS_SUCCESS, 8, 8},
      {"error with information beyond the output copies nothing", false,
       STATUS_IO_DEVICE_ERROR, 100, 0},
      {"warning still copies", false, STATUS_BUFFER_OVERFLOW, 8, 8},
      {"error copies nothing", false, STATUS_IO_DEVICE_ERROR, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UCHAR input[4] = {1, 2, 3, 4};
    UCHAR output[8];
    // A filler that differs from the handler's 0xA0 to 0xA7, so a byte that was not copied can be
    // told from one that was.
    std::fill(std::begin(output), std::end(output), 0xEE);
    top_.handler[c.internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL] =
        [&](PDEVICE_OBJECT, PIRP irp) {
          PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
          EXPECT_EQ(stack->Parameters.DeviceIoControl.IoControlCode, Request::kCode);
          EXPECT_EQ(stack->Parameters.DeviceIoControl.InputBufferLength, 4u);
          EXPECT_EQ(stack->Parameters.DeviceIoControl.OutputBufferLength, 8u);
          EXPECT_EQ(irp->RequestorMode, KernelMode);
          auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
          EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + 4), std::vector<UCHAR>({1, 2, 3, 4}));
          // Input and output share one system buffer, sized for the larger of the two, here 8
          // bytes. Writing the answer destroys the input, so the input is checked first.
          for (int i = 0; i < 8; ++i) buffer[i] = static_cast<UCHAR>(0xA0 + i);
          return Complete(irp, c.status, c.information);
        };
    Request request(top_.self, Request::kCode, input, 4, output, 8, c.internal);
    EXPECT_EQ(IoCallDriver(top_.self, request.irp), c.status);
    EXPECT_TRUE(request.done.IsSet());
    EXPECT_EQ(request.iosb.Status, c.status);
    EXPECT_EQ(request.iosb.Information, c.information);
    for (std::size_t i = 0; i < 8; ++i) {
      // With 3 bytes copied the output reads A0 A1 A2 and then five times EE.
      EXPECT_EQ(output[i], i < c.copied ? 0xA0 + i : 0xEE) << "byte " << i;
    }
    // Removed so that the next case can't be answered by this handler if its request arrives under
    // the wrong major function.
    top_.handler[c.internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL] = nullptr;
  }
  EXPECT_EQ(io().OutstandingRequests(nullptr), 0u);
}

TEST_F(Requests, SystemBufferHoldsTheInputThenAPatternThatIsNotZero) {
  // A driver that claims more output than it wrote hands back the pattern, not zeros that
  // would pass for an answer.
  std::vector<UCHAR> seen;
  top_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    seen.assign(buffer, buffer + 8);
    return Complete(irp, STATUS_SUCCESS, 8);  // writes nothing
  };
  UCHAR input[3] = {1, 2, 3};
  // Zeroed, so a non-zero tail after the call can only have come from the copy out of the system
  // buffer.
  UCHAR output[8] = {};
  Request request(top_.self, Request::kCode, input, 3, output, 8);
  ASSERT_EQ(IoCallDriver(top_.self, request.irp), STATUS_SUCCESS);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(std::vector<UCHAR>(seen.begin(), seen.begin() + 3), std::vector<UCHAR>({1, 2, 3}));
  // The input fills bytes 0 to 2; the rest must all hold one and the same non-zero fill byte.
  for (std::size_t i = 3; i < 8; ++i) {
    EXPECT_NE(seen[i], 0) << "byte " << i;
    EXPECT_EQ(seen[i], seen[3]) << "byte " << i;
  }
  EXPECT_EQ(std::vector<UCHAR>(output, output + 8), seen);
}

TEST_F(Requests, DriverThatTookTheRequestBackUsesItAndCompletesItAgain) {
  // Another driver on top reclaims the request with its completion routine: it is that
  // driver's again to look at and to complete, though the completion passed the ones below.
  PDRIVER_OBJECT other = LoadAnotherDriver("iotestupper");
  // Attaching to the bottom puts the new device above top_, so upper.lower is top_.self and the
  // stack is four devices high.
  TestDevice& upper = AddDevice(nullptr, bottom_.self, false, 0, other);
  Parking parking;
  top_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    return Park(parking, irp);
  };
  upper.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    Event back;
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID event) {
          KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &back.event, TRUE, TRUE, TRUE);
    // The request is parked below, so this thread sleeps until the completer's call has run the
    // routine. Reading the request earlier would race with that thread.
    if (IoCallDriver(upper.lower, irp) == STATUS_PENDING) back.Wait();
    // The walk stopped at this driver's routine, so the current location is the upper device's own
    // again and still holds the original request.
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
    return Complete(irp, STATUS_NO_MEDIA);
  };
  HANDLE completer = StartThread([&] {
    parking.parked.Wait();
    Complete(Unpark(parking), STATUS_SUCCESS);
  });
  Request request(upper.self);
  EXPECT_EQ(IoCallDriver(upper.self, request.irp), STATUS_NO_MEDIA);
  // The completer may still be returning from its completion call, and its lambda refers to
  // `parking` on this stack, so the thread must end before the test does.
  Join(completer);
  EXPECT_EQ(request.iosb.Status, STATUS_NO_MEDIA);
  EXPECT_EQ(io().OutstandingRequests(nullptr), 0u);
}

TEST_F(Requests, MethodNeitherHandsOverTheCallersBuffers) {
  UCHAR input[2] = {5, 6};
  UCHAR output[2] = {};
  // The low bits of a control code carry the transfer method, which is what makes the I/O manager
  // pass the pointers through instead of allocating a system buffer.
  const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_NEITHER, FILE_ANY_ACCESS);
  top_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer,
              input);
    EXPECT_EQ(irp->UserBuffer, output);
    EXPECT_EQ(irp->AssociatedIrp.SystemBuffer, nullptr);
    // Writes straight into the caller's array, so the value is there without any copy at
    // completion.
    static_cast<UCHAR*>(irp->UserBuffer)[1] = 9;
    return Complete(irp, STATUS_SUCCESS, 2);
  };
  Request request(top_.self, code, input, 2, output, 2);
  EXPECT_EQ(IoCallDriver(top_.self, request.irp), STATUS_SUCCESS);
  EXPECT_EQ(output[1], 9);
}

TEST_F(Requests, AllocatedRequestComesBackToItsOwnerToReuseAndFree) {
  Visits owner;
  // An allocated request is freed by its owner, so the routine has to stop the completion and keep
  // the request from the I/O manager.
  owner.answer = STATUS_MORE_PROCESSING_REQUIRED;
  owner.propagatePending = false;
  PIRP irp = IoAllocateIrp(top_.self->StackSize, FALSE);
  ASSERT_NE(irp, nullptr);
  for (NTSTATUS answer : {STATUS_SUCCESS, STATUS_NO_MEDIA}) {
    bottom_.handler[IRP_MJ_DEVICE_CONTROL] = [answer](PDEVICE_OBJECT, PIRP r) {
      return Complete(r, answer);
    };
    // The owner has no current location to copy from, so it fills in the first driver's location
    // directly. This is repeated in each round because reuse resets the locations.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, RecordVisit, &owner, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(top_.self, irp), answer);
    ASSERT_FALSE(owner.seen.empty());
    EXPECT_EQ(owner.seen.back().device, nullptr);  // the owner has no location of its own
    EXPECT_EQ(owner.seen.back().status, answer);
    // Back at its start position: with three locations, CurrentLocation is 4 again, one past the
    // last.
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->Cancel, FALSE);
  }
  EXPECT_EQ(owner.seen.size(), 2u);
  // An allocated request counts as outstanding until IoFreeIrp, even when it is completed and in
  // no stack.
  EXPECT_EQ(io().OutstandingRequests(nullptr), 1u);
  IoFreeIrp(irp);
  EXPECT_EQ(io().OutstandingRequests(nullptr), 0u);
}

// The hang report's line of each live request says where it is: one made and not sent, or
// back with its owner after a completion, is in no stack (its location is past the last one
// then, which is no location to print); one parked at the bottom of the stack is at the
// bottom's location, with what it asks and of which device.
TEST_F(Requests, HangReportSaysWhichRequestIsInNoStackAndWhereTheOthersWait) {
  // Returns the report's text from the request's address to the end of its line. The spaces around
  // the address keep it from matching as part of a longer one.
  auto lineOf = [&](PIRP irp) {
    const std::string report = io().DescribeOutstandingRequests();
    const std::string address = platform::Describe(irp);
    std::size_t at = report.find(" " + address + " ");
    if (at == std::string::npos) return "not listed:\n" + report;
    return report.substr(at, report.find('\n', at) - at);
  };
  PIRP unsent = IoAllocateIrp(top_.self->StackSize, FALSE);
  ASSERT_NE(unsent, nullptr);
  EXPECT_NE(lineOf(unsent).find("in no stack"), std::string::npos) << lineOf(unsent);
  // The stack has three locations, so 4 is the position past the last one.
  EXPECT_EQ(lineOf(unsent).find("stack location 4"), std::string::npos) << lineOf(unsent);

  Visits owner;
  owner.answer = STATUS_MORE_PROCESSING_REQUIRED;
  owner.propagatePending = false;
  PIRP reused = IoAllocateIrp(top_.self->StackSize, FALSE);
  ASSERT_NE(reused, nullptr);
  bottom_.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP r) {
    return Complete(r, STATUS_SUCCESS);
  };
  IoGetNextIrpStackLocation(reused)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  IoSetCompletionRoutine(reused, RecordVisit, &owner, TRUE, TRUE, TRUE);
  ASSERT_EQ(IoCallDriver(top_.self, reused), STATUS_SUCCESS);
  EXPECT_NE(lineOf(reused).find("in no stack"), std::string::npos) << lineOf(reused);

  Parking parking;
  bottom_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    return Park(parking, irp);
  };
  // Both devices copy their location here instead of skipping it as they do by default, so each
  // step down uses one up: top at 3, middle at 2, bottom at 1.
  for (TestDevice* device : {&top_, &middle_}) {
    PDEVICE_OBJECT below = device == &top_ ? middle_.self : bottom_.self;
    // `below` is captured by value because it is gone at the end of each loop pass, while the
    // handler stays installed.
    device->handler[IRP_MJ_DEVICE_CONTROL] = [below](PDEVICE_OBJECT, PIRP irp) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      return IoCallDriver(below, irp);
    };
  }
  PIRP parked = IoAllocateIrp(top_.self->StackSize, FALSE);
  ASSERT_NE(parked, nullptr);
  IoGetNextIrpStackLocation(parked)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  IoSetCompletionRoutine(parked, RecordVisit, &owner, TRUE, TRUE, TRUE);
  ASSERT_EQ(IoCallDriver(top_.self, parked), STATUS_PENDING);
  EXPECT_NE(lineOf(parked).find("at stack location 1 of 3, IRP_MJ_DEVICE_CONTROL to " +
                                platform::Describe(bottom_.self)),
            std::string::npos)
      << lineOf(parked);

  // The owner's routine stops this completion too, so the parked request is still alive to be
  // freed with the others.
  Complete(Unpark(parking), STATUS_SUCCESS);
  for (PIRP irp : {unsent, reused, parked}) IoFreeIrp(irp);
  EXPECT_EQ(io().OutstandingRequests(nullptr), 0u);
}

// The records of retired requests serve new ones (with the room of their lists): a request
// that comes after hundreds, pending or not, failing or not, is checked as if it were the
// first, and none of the earlier ones' holders or pending marks carry over.
TEST_F(Requests, ManyRequestsInARowAreEachCheckedAfresh) {
  Visits visits;
  TopSetsRoutine(visits, true, true, false);
  int round = 0;
  bottom_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    // Status and pending vary independently: in any six rounds in a row, both statuses come up
    // both completed at once and pended. Round 0 fails at once, round 3 fails pended.
    const NTSTATUS status = round % 3 == 0 ? STATUS_NO_MEDIA : STATUS_SUCCESS;
    if (round % 2 == 0) return Complete(irp, status);
    // Has to come before the completion, after which the request may already be freed.
    IoMarkIrpPending(irp);
    Complete(irp, status);
    // A request marked pending must be answered with STATUS_PENDING, even though it was completed
    // before the return.
    return STATUS_PENDING;
  };
  for (round = 0; round < 700; ++round) {
    SCOPED_TRACE(round);
    Request request(top_.self);
    ASSERT_NE(request.irp, nullptr);
    const NTSTATUS expected = round % 3 == 0 ? STATUS_NO_MEDIA : STATUS_SUCCESS;
    const NTSTATUS returned = IoCallDriver(top_.self, request.irp);
    EXPECT_EQ(returned, round % 2 == 0 ? expected : STATUS_PENDING);
    request.done.Wait();
    EXPECT_EQ(request.iosb.Status, expected);
    ASSERT_EQ(visits.seen.size(), static_cast<std::size_t>(round) + 1);
    EXPECT_EQ(visits.seen.back().pendingReturned, round % 2 == 0 ? FALSE : TRUE);
  }
  EXPECT_EQ(io().OutstandingRequests(nullptr), 0u);
}

// ---- Fault injection ----------------------------------------------------------------------------

TEST_F(Requests, RequestAndWorkItemAllocationsFailByCountAndReplayBySeed) {
  struct Site {
    FaultSite site;
    // Must make exactly one allocation at the site per call and give it back, since the test
    // counts calls to find the one that fails.
    std::function<bool()> allocate;  // true when it got one
  };
  const Site sites[] = {
      {FaultSite::Irp,
       [] {
         PIRP irp = IoAllocateIrp(1, FALSE);
         if (irp != nullptr) IoFreeIrp(irp);
         return irp != nullptr;
       }},
      {FaultSite::Irp,
       [&] {
         Request request(top_.self);
         // A request built by the I/O manager is released by completing it, so it is sent down the
         // stack, where the bottom completes it with success by default.
         if (request.irp != nullptr) IoCallDriver(top_.self, request.irp);
         return request.irp != nullptr;
       }},
      {FaultSite::WorkItem,
       [&] {
         PIO_WORKITEM item = IoAllocateWorkItem(top_.self);
         if (item != nullptr) IoFreeWorkItem(item);
         return item != nullptr;
       }},
  };
  platform::FaultInjector& faults = machine().faults();
  for (const Site& s : sites) {
    SCOPED_TRACE(platform::FaultSiteName(s.site));
    // Fails the third allocation from now and no other, so five tries give true, true, false,
    // true, true.
    faults.FailNth(s.site, 3);
    std::vector<bool> byCount;
    for (int i = 0; i < 5; ++i) byCount.push_back(s.allocate());
    EXPECT_EQ(byCount, std::vector<bool>({true, true, false, true, true}));
    // Drops the plan before the random one is set, so the two can't mix and the next site starts
    // without either.
    faults.Clear();

    std::vector<bool> runs[2];
    for (std::vector<bool>& run : runs) {
      // Setting the same seed again restarts the sequence, so the second run must fail at the same
      // tries as the first.
      faults.FailRandom(s.site, 0.5, 1234);
      for (int i = 0; i < 40; ++i) run.push_back(s.allocate());
      faults.Clear();
    }
    EXPECT_EQ(runs[0], runs[1]);
    // Two runs that succeed throughout, or fail throughout, would also be equal; these checks make
    // sure that the seed gave a real mixture.
    EXPECT_NE(std::count(runs[0].begin(), runs[0].end(), true), 0);
    EXPECT_NE(std::count(runs[0].begin(), runs[0].end(), false), 0);
  }
  // Failed attempts must leave nothing counted either, not just the successful ones that were
  // freed.
  EXPECT_EQ(io().OutstandingRequests(nullptr), 0u);
}

}  // namespace
