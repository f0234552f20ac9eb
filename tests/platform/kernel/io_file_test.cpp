// File objects: IoGetDeviceObjectPointer, the last reference's cleanup and close, exclusive
// devices, requestor modes, and the host's application opens, requests, cancel and close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/kernel/faults.h"
#include "tests/platform/kernel/io_test_driver.h"

namespace {

using namespace iotest;
using platform::IoManager;

// Opens a small device stack, a named bus device with an unnamed filter attached on top, both as a
// driver and as an application, and checks what reaches each device and what stays referenced.
// Tests install their dispatch handlers before sending anything, then compare the recorded major
// functions, reference counts and statuses. Later fixtures keep a request parked in a handler on
// one thread while the test thread cancels it, closes its handle or moves the clock forward in
// timed waits. A test that provokes a bug check ends there, because the machine no longer runs.
constexpr const char16_t* kBusName = u"\\Device\\RVQ8-00";

class Files : public IoTest {
 protected:
  // A named bus device with an unnamed device attached on top, as a filter would be.
  Files() : bus_(AddDevice(kBusName)), filter_(AddDevice(nullptr, bus_.self)) {}

  // The driver scope covers only the open and ends on return, so a caller that later drops the
  // file reference has to open a scope of its own.
  NTSTATUS OpenAsDriver(PFILE_OBJECT* file, PDEVICE_OBJECT* device,
                        const char16_t* name = kBusName) {
    UNICODE_STRING text;
    RtlInitName(&text, name);
    platform::DriverCallScope scope(driver_);
    return IoGetDeviceObjectPointer(&text, FILE_ALL_ACCESS, file, device);
  }

  // The order of these two matters: members are initialised in declaration order, and filter_ is
  // attached with bus_.self, so bus_ has to be bound first.
  TestDevice& bus_;
  TestDevice& filter_;
};

TEST_F(Files, DriverOpenReturnsTheTopAndTheLastReferenceSendsCleanupThenClose) {
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT top = nullptr;
  ASSERT_EQ(OpenAsDriver(&file, &top), STATUS_SUCCESS);
  EXPECT_EQ(top, filter_.self);
  EXPECT_EQ(file->Type, IO_TYPE_FILE);
  // The two results differ on purpose: the caller gets the top of the stack to send to, while the
  // file object stays tied to the device that was named.
  EXPECT_EQ(file->DeviceObject, bus_.self);
  EXPECT_EQ(bus_.self->ReferenceCount, 1);
  // The only pointer reference is the one handed to the caller, so a single dereference later is
  // enough to end the file.
  EXPECT_EQ(io().PointerCount(file), 1);
  ASSERT_EQ(filter_.seen.size(), 1u);
  EXPECT_EQ(filter_.seen[0].major, IRP_MJ_CREATE);
  EXPECT_EQ(filter_.seen[0].file, file);
  EXPECT_EQ(bus_.Majors(), std::vector<UCHAR>({IRP_MJ_CREATE}));  // passed down

  // Another reference delays the close until it is dropped too.
  {
    // The count goes from 1 to 2 and back to 1; as it does not reach zero, the filter must still
    // have seen nothing but the create.
    platform::DriverCallScope scope(driver_);
    ObReferenceObject(file);
    ObDereferenceObject(file);
  }
  EXPECT_EQ(filter_.Majors(), std::vector<UCHAR>({IRP_MJ_CREATE}));
  // Sampled while the file still exists, since the file itself holds one reference on the bus
  // device; the check after the close expects exactly one less.
  LONG busReferences = io().PointerCount(bus_.self);
  {
    platform::DriverCallScope scope(driver_);
    ObDereferenceObject(file);
  }
  EXPECT_EQ(filter_.Majors(), std::vector<UCHAR>({IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  EXPECT_EQ(bus_.self->ReferenceCount, 0);
  // The file has ended by now, so the test asks the manager about its address instead of reading
  // the object's fields.
  EXPECT_EQ(io().StateOf(file), IoManager::ObjectState::Freed);
  EXPECT_EQ(io().PointerCount(bus_.self), busReferences - 1);
  EXPECT_EQ(io().OutstandingRequests(nullptr), 0u);
}

TEST_F(Files, FailedOpenLeavesNothingReferenced) {
  struct Case {
    const char* name;
    const char16_t* device;
    NTSTATUS status;
    // Sets up the failure for one case. It runs right before that case's open, and the end of the
    // loop body undoes the handler and the flag.
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"no such name", u"\\Device\\RVQ8-07", STATUS_OBJECT_NAME_NOT_FOUND, [] {}},
      {"driver refuses the create", kBusName, STATUS_DEVICE_NOT_READY,
       [&] {
         filter_.handler[IRP_MJ_CREATE] = [](PDEVICE_OBJECT, PIRP irp) {
           return Complete(irp, STATUS_DEVICE_NOT_READY);
         };
       }},
      {"no request for the create", kBusName, STATUS_INSUFFICIENT_RESOURCES,
       [&] { machine().faults().FailNth(platform::FaultSite::Irp, 1); }},
      {"device still initialising", kBusName, STATUS_NO_SUCH_DEVICE,
       [&] { bus_.self->Flags |= DO_DEVICE_INITIALIZING; }},
  };
  // Taken once, ahead of all the cases, so a reference leaked by one case also shows in the ones
  // after it.
  LONG busReferences = io().PointerCount(bus_.self);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;
    EXPECT_EQ(OpenAsDriver(&file, &top, c.device), c.status);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(bus_.self->ReferenceCount, 0);
    EXPECT_EQ(io().PointerCount(bus_.self), busReferences);
    // Holds even for the case in which the filter received the create: an open that the driver
    // refused was not established, so no close follows it.
    EXPECT_EQ(filter_.Count(IRP_MJ_CLOSE), 0u);
    // Both resets run after each case, whichever one arranged them; otherwise the refusal or the
    // initialising flag would decide the result of the next case.
    filter_.handler[IRP_MJ_CREATE] = nullptr;
    bus_.self->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  EXPECT_EQ(io().OutstandingRequests(nullptr), 0u);
}

TEST_F(Files, ExclusiveStackRefusesASecondOpenBeforeItsDriverSeesIt) {
  // Exclusive either on the named device or on a device attached above it.
  for (bool onTop : {false, true}) {
    SCOPED_TRACE(onTop ? "exclusive device on top" : "exclusive named device");
    // Exactly one of the two devices is exclusive in a round. Each round also has its own device
    // name, as the devices of the first round are not removed before the second.
    TestDevice& named = AddDevice(onTop ? u"\\Device\\Plain" : u"\\Device\\Exclusive", nullptr,
                                  /*exclusive=*/!onTop);
    TestDevice& top = AddDevice(nullptr, named.self, /*exclusive=*/onTop);
    const char16_t* name = onTop ? u"\\Device\\Plain" : u"\\Device\\Exclusive";
    PFILE_OBJECT first = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(OpenAsDriver(&first, &device, name), STATUS_SUCCESS);

    PFILE_OBJECT second = nullptr;
    EXPECT_EQ(OpenAsDriver(&second, &device, name), STATUS_ACCESS_DENIED);
    // The refusal holds across kinds of opener: the driver's open file also keeps an application
    // out.
    IoManager::UserHandle user;
    EXPECT_EQ(io().OpenForUser(name, GENERIC_READ, &user), STATUS_ACCESS_DENIED);
    // Still 1 after two refused attempts, which shows that they were turned down before a create
    // was sent down the stack.
    EXPECT_EQ(top.Count(IRP_MJ_CREATE), 1u);

    {
      platform::DriverCallScope scope(driver_);
      ObDereferenceObject(first);
    }
    // Dropping the driver's only reference closed its file, so the device is free again. The
    // counts of 2 below are the driver's first open plus this one.
    ASSERT_EQ(io().OpenForUser(name, GENERIC_READ, &user), STATUS_SUCCESS);
    io().Close(user);
    EXPECT_EQ(top.Count(IRP_MJ_CREATE), 2u);
    EXPECT_EQ(top.Count(IRP_MJ_CLOSE), 2u);
  }
}

TEST_F(Files, RequestorModeFollowsWhoOpenedAndSent) {
  for (KPROCESSOR_MODE mode : {KernelMode, UserMode}) {
    SCOPED_TRACE(mode == KernelMode ? "driver" : "application");
    // The filter records across rounds, so the list is emptied to make the count of four and the
    // fixed positions below hold for this round alone.
    filter_.seen.clear();
    PFILE_OBJECT file = nullptr;
    if (mode == KernelMode) {
      PDEVICE_OBJECT top = nullptr;
      ASSERT_EQ(OpenAsDriver(&file, &top), STATUS_SUCCESS);
      // Sent between the open and the last dereference, so the device control lands second in the
      // record, after the create and before cleanup and close.
      Request request(top);
      IoCallDriver(top, request.irp);
      platform::DriverCallScope scope(driver_);
      ObDereferenceObject(file);
    } else {
      IoManager::UserHandle handle;
      ASSERT_EQ(io().OpenForUser(kBusName, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
      // Kept only to compare addresses after the handle has been closed; it is not dereferenced
      // later.
      file = handle->file();
      EXPECT_EQ(io().DeviceIoControl(handle, Request::kCode, nullptr, 0, nullptr, 0, nullptr),
                STATUS_SUCCESS);
      io().Close(handle);
    }
    std::vector<Seen> seen = filter_.seen;
    // Create, device control, cleanup and close. The mode check covers all four, so cleanup and
    // close must carry the opener's mode as well.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].major, IRP_MJ_CREATE);
    EXPECT_EQ(seen[1].major, IRP_MJ_DEVICE_CONTROL);
    for (const Seen& s : seen) EXPECT_EQ(s.mode, mode);
    // A driver's own device-control request carries no file object; an application's does.
    EXPECT_EQ(seen[1].file, mode == UserMode ? file : nullptr);
  }
}

TEST_F(Files, ApplicationDeviceControlRoundTripsAndNeedsTheCodesAccess) {
  // With buffered I/O the input and the output share one system buffer, so reversing in place
  // already produces the answer; the length given as information says how many bytes go back to
  // the caller.
  filter_.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(irp->RequestorMode, UserMode);
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
    std::reverse(buffer, buffer + length);
    return Complete(irp, STATUS_SUCCESS, length);
  };
  // The access bits in a control code are compared with the access the handle was opened with:
  // this code needs both read and write, the next one needs neither.
  const ULONG readWrite =
      CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
  const ULONG anyAccess = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
  struct Case {
    ACCESS_MASK access;
    ULONG code;
    NTSTATUS status;
  };
  const Case cases[] = {
      {GENERIC_READ | GENERIC_WRITE, readWrite, STATUS_SUCCESS},
      {GENERIC_READ, readWrite, STATUS_ACCESS_DENIED},
      {GENERIC_READ, anyAccess, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.access << " " << c.code);
    IoManager::UserHandle handle;
    ASSERT_EQ(io().OpenForUser(kBusName, c.access, &handle), STATUS_SUCCESS);
    std::size_t before = filter_.Count(IRP_MJ_DEVICE_CONTROL);
    const UCHAR input[3] = {1, 2, 3};
    UCHAR output[4] = {};
    // Starts at a value that no case expects, so the 0 expected for a refused call proves that the
    // call wrote it.
    ULONG_PTR returned = 99;
    EXPECT_EQ(io().DeviceIoControl(handle, c.code, input, 3, output, 4, &returned), c.status);
    bool sent = c.status == STATUS_SUCCESS;
    // A refused code must not reach the driver at all, so the filter's count stays where it was.
    EXPECT_EQ(filter_.Count(IRP_MJ_DEVICE_CONTROL), before + (sent ? 1 : 0));
    EXPECT_EQ(returned, sent ? 3u : 0u);
    if (sent) {
      // Input 1, 2, 3 comes back as 3, 2, 1. Only three bytes are reported, so the fourth output
      // byte keeps its initial 0.
      EXPECT_EQ(std::vector<UCHAR>(output, output + 4), std::vector<UCHAR>({3, 2, 1, 0}));
    }
    io().Close(handle);
  }
}

// A driver that breaks the request contract on an application's request stops the machine
// in the application's call, as on a driver's own request.
struct StatusFault {
  // Also becomes the test's name suffix, so it may hold only characters that gtest accepts in a
  // name.
  const char* name;
  // A plain function pointer, so the handlers in the table must be lambdas without captures.
  NTSTATUS (*dispatch)(PDEVICE_OBJECT, PIRP);
  const char* code;
};

// Each row breaks one rule: the returned status must equal the completed one, a request marked
// pending must be answered with STATUS_PENDING, and the information must fit the output buffer.
const StatusFault kStatusFaults[] = {
    {"ReturnsAnotherStatusThanItCompletedWith",
     [](PDEVICE_OBJECT, PIRP irp) {
       Complete(irp, STATUS_UNSUCCESSFUL);
       return STATUS_SUCCESS;
     },
     "IRP_RETURNED_STATUS_MISMATCH"},
    {"MarksPendingAndReturnsAStatus",
     [](PDEVICE_OBJECT, PIRP irp) {
       IoMarkIrpPending(irp);
       return Complete(irp, STATUS_SUCCESS);
     },
     "IRP_MARKED_PENDING_NOT_RETURNED"},
    {"AnswersMoreThanTheOutputHolds",
     [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 5); },
     "IRP_INFORMATION_TOO_LARGE"},
};

class ApplicationStatusFaults : public Files, public ::testing::WithParamInterface<StatusFault> {};

TEST_P(ApplicationStatusFaults, StopTheMachineInTheApplicationsCall) {
  filter_.handler[IRP_MJ_DEVICE_CONTROL] = GetParam().dispatch;
  IoManager::UserHandle handle;
  ASSERT_EQ(io().OpenForUser(kBusName, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
  // Four bytes on purpose: the last row reports 5, one more than fits.
  UCHAR output[4] = {};
  std::string code = rvq8test::BugCheckCodeOf([&] {
    io().DeviceIoControl(handle, Request::kCode, nullptr, 0, output, sizeof output, nullptr);
  });
  EXPECT_EQ(code, GetParam().code) << machine().crashReport();
}

INSTANTIATE_TEST_SUITE_P(Io, ApplicationStatusFaults, ::testing::ValuesIn(kStatusFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// An application thread waits in a device-control request that the driver parks.
class WaitingApplication : public Files {
 protected:
  // The order is needed: the handlers must be in place before the open and the thread can send
  // anything, and the wait on parked ensures that a test body starts with the request already held
  // by the driver.
  WaitingApplication() {
    filter_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
      return Park(parking_, irp);
    };
    // Cleanup gives back what the file left parked, as a reader driver does.
    filter_.handler[IRP_MJ_CLEANUP] = [&](PDEVICE_OBJECT, PIRP irp) {
      // Unpark gives null when a cancel has already taken the request, so cleanup completes it
      // only if it is still parked and it is not completed twice.
      if (PIRP parked = Unpark(parking_)) Complete(parked, STATUS_CANCELLED);
      return Complete(irp, STATUS_SUCCESS);
    };
    EXPECT_EQ(io().OpenForUser(kBusName, GENERIC_READ | GENERIC_WRITE, &handle_), STATUS_SUCCESS);
    application_ = StartThread([&] {
      status_ = io().DeviceIoControl(handle_, Request::kCode, nullptr, 0, nullptr, 0, nullptr);
    });
    parking_.parked.Wait();
  }

  Parking parking_;
  IoManager::UserHandle handle_;
  HANDLE application_ = nullptr;
  // Written by the application thread when its call returns; the tests read it only after joining
  // that thread.
  NTSTATUS status_ = STATUS_PENDING;
};

// The cancel alone ends the application's wait. The cleanup sent by the later Close then finds
// nothing parked, and all four major functions still arrive in their usual order.
TEST_F(WaitingApplication, CancelIoCancelsTheHandlesRequest) {
  io().CancelIo(handle_);
  Join(application_);
  EXPECT_EQ(status_, STATUS_CANCELLED);
  EXPECT_TRUE(parking_.cancelFlag);
  io().Close(handle_);
  EXPECT_EQ(filter_.Majors(), std::vector<UCHAR>({IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL,
                                                  IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

TEST_F(WaitingApplication, CloseSendsCleanupNowAndCloseOnlyAfterTheRequestEnded) {
  io().Close(handle_);
  // Joined before anything is checked, because the request ends on the application's thread and
  // the close may go out only after that.
  Join(application_);
  EXPECT_EQ(status_, STATUS_CANCELLED);
  EXPECT_EQ(filter_.Majors(), std::vector<UCHAR>({IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL,
                                                  IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  EXPECT_EQ(bus_.self->ReferenceCount, 0);
  EXPECT_EQ(io().StateOf(handle_->file()), IoManager::ObjectState::Freed);
}

}  // namespace

namespace {

// A thread parked in a request for longer than the liveness bound, while the test thread's
// clock moves in one-minute steps: a service thread's wait (a card-tracking request) is idle,
// an ordinary one is reported as a hang.
TEST_F(Files, OnlyAServiceWaitMayOutlastTheLivenessBound) {
  // The service round has to come first: the ordinary wait brings the machine down, and the test
  // returns from inside that round.
  for (bool service : {true, false}) {
    SCOPED_TRACE(service ? "service wait" : "ordinary wait");
    Parking parking;
    filter_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
      return Park(parking, irp);
    };
    IoManager::UserHandle handle;
    ASSERT_EQ(io().OpenForUser(kBusName, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
    NTSTATUS status = STATUS_PENDING;
    HANDLE waiter = StartThread([&, service] {
      try {
        status = io().DeviceIoControl(handle, Request::kCode, nullptr, 0, nullptr, 0, nullptr,
                                      service);
      } catch (const platform::BugCheckError&) {
        // The watchdog stopped the machine under this wait: the thread ends here.
      }
    });
    parking.parked.Wait();
    // The bound is in 100 ns units, of which 600,000,000 make a minute. A bound of 300 s gives 5 +
    // 2 = 7 one-minute steps, enough to pass it clearly.
    const std::int64_t minutes = machine().options().livenessBound / 600'000'000 + 2;
    std::string code = rvq8test::BugCheckCodeOf([&] {
      for (std::int64_t m = 0; m < minutes; ++m) {
        LARGE_INTEGER step = rvq8test::Relative(60'000);
        KeDelayExecutionThread(KernelMode, FALSE, &step);
      }
    });
    if (!service) {
      EXPECT_NE(code, "");
      EXPECT_NE(machine().crashReport().find("LIVENESS_WATCHDOG"), std::string::npos)
          << machine().crashReport();
      return;  // the machine is down
    }
    EXPECT_EQ(code, "");
    // The service request is still parked after all the steps, so it is cancelled here to let the
    // waiting thread return before the join.
    io().CancelIo(handle);
    Join(waiter);
    EXPECT_EQ(status, STATUS_CANCELLED);
    io().Close(handle);
  }
}

}  // namespace

namespace {

// A request parked for ever in the bus device while its sender polls the request's event with
// one-second waits and another thread polls every 500 ms: no thread wait ever lasts the
// liveness bound, so only the request's own age can show the hang. A request that waits for an
// outside event (a service thread's DeviceIoControl, or one its driver marked) may outlast the
// bound; so may a request that comes back and is sent again within it.
struct ParkedRequestCase {
  const char* name;
  // How the request is sent: built by the test, sent by a service thread's DeviceIoControl, built
  // and marked by the bus driver as awaiting an outside event, or built and completed and sent
  // anew every minute.
  enum Send { Built, ServiceDeviceIoControl, BuiltMarkedByTheDriver, BuiltResentEachMinute } send;
  bool reported;
};

class ParkedRequestWatchdog : public Files,
                              public ::testing::WithParamInterface<ParkedRequestCase> {};

TEST_P(ParkedRequestWatchdog, ARequestInFlightLongerThanTheBoundIsReportedByItsSerial) {
  const ParkedRequestCase& c = GetParam();
  // From 100 ns units to milliseconds: 10,000 units make one.
  const std::int64_t boundMs = machine().options().livenessBound / 10'000;
  ASSERT_GT(boundMs, 0);
  Parking parking;
  bus_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    // Marked in the dispatch routine, before the request is parked, so it carries the mark from
    // the start of its long wait.
    if (c.send == ParkedRequestCase::BuiltMarkedByTheDriver) io().MarkAwaitingOutsideEvent(irp);
    return Park(parking, irp);
  };
  Event never;  // what the sender polls with its one-second waits
  std::atomic<bool> stop{false};
  HANDLE poller = StartThread([&] {
    try {
      while (!stop) SleepMs(500);
    } catch (const platform::BugCheckError&) {
      // The watchdog stopped the machine under this wait: the thread ends here.
    }
  });
  IoManager::UserHandle handle;
  NTSTATUS serviceStatus = STATUS_PENDING;
  HANDLE serviceThread = nullptr;
  std::unique_ptr<Request> request;
  std::uint64_t serial = 0;
  // Replacing the Request destroys the previous one, so that one must have completed first. The
  // parked event is cleared after the wait so that the next call waits for its own request to be
  // parked and is not let through by the earlier signal.
  auto sendBuilt = [&] {
    request = std::make_unique<Request>(filter_.self);
    ASSERT_NE(request->irp, nullptr);
    IoCallDriver(filter_.self, request->irp);
    parking.parked.Wait();
    KeClearEvent(&parking.parked.event);
  };
  if (c.send == ParkedRequestCase::ServiceDeviceIoControl) {
    ASSERT_EQ(io().OpenForUser(kBusName, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
    serviceThread = StartThread([&] {
      serviceStatus = io().DeviceIoControl(handle, Request::kCode, nullptr, 0, nullptr, 0,
                                           nullptr, /*serviceWait=*/true);
    });
    parking.parked.Wait();
  } else {
    sendBuilt();
  }
  // Read once the request is known to be parked. Zero stands for no request in flight, which the
  // reported case rejects before it uses the number.
  serial = io().OldestRequestInFlight() ? io().OldestRequestInFlight()->serial : 0;
  const std::string code = rvq8test::BugCheckCodeOf([&] {
    // Runs one minute past the bound, so a report that is due has time to appear and one that is
    // not due would be noticed.
    for (std::int64_t waited = 0; waited <= boundMs + 60'000; waited += 1000) {
      // At 60 s, 120 s and so on, but not at 0, the request is completed and a new one sent. None
      // gets older than about a minute, although the stack is busy for longer than the bound.
      if (c.send == ParkedRequestCase::BuiltResentEachMinute && waited % 60'000 == 0 &&
          waited > 0) {
        PIRP irp = Unpark(parking);
        ASSERT_NE(irp, nullptr);
        Complete(irp, STATUS_SUCCESS);
        request->done.Wait();
        sendBuilt();
      }
      LARGE_INTEGER second = rvq8test::Relative(1000);
      KeWaitForSingleObject(&never.event, Executive, KernelMode, FALSE, &second);
    }
  });
  if (c.reported) {
    EXPECT_EQ(code, "MACHINE_CRASHED");
    const std::string report = machine().crashReport();
    ASSERT_NE(serial, 0u);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the report begins with this text.
    EXPECT_EQ(report.rfind("LIVENESS_WATCHDOG: request #" + std::to_string(serial) +
                               " has been in flight 300 s",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find("  request #" + std::to_string(serial) + " " +
                          platform::Describe(request->irp) + " (device control)"),
              std::string::npos)
        << report;
    // The sender itself waits on an event, so this entry comes from the polling thread: the report
    // also lists what other threads are doing.
    EXPECT_NE(report.find("waits in KeDelayExecutionThread"), std::string::npos) << report;
    // The report comes exactly when the request's age reaches the bound, not at some later poll.
    EXPECT_DOUBLE_EQ(NowMs(), static_cast<double>(boundMs));
    // The thread handles are only closed, not joined, on this path, as the machine has stopped.
    ZwClose(poller);
    if (serviceThread != nullptr) ZwClose(serviceThread);
    return;  // the machine is down
  }
  EXPECT_EQ(code, "");
  EXPECT_FALSE(machine().crashed()) << machine().crashReport();
  // In the cases without a report the request is still parked, in the resent case the latest one,
  // and has to be completed before its sender can finish.
  PIRP irp = Unpark(parking);
  ASSERT_NE(irp, nullptr);
  Complete(irp, STATUS_SUCCESS);
  if (serviceThread != nullptr) {
    Join(serviceThread);
    EXPECT_EQ(serviceStatus, STATUS_SUCCESS);
    io().Close(handle);
  } else {
    request->done.Wait();
  }
  // Set before the join, since the poller leaves its loop only when it sees this flag.
  stop = true;
  Join(poller);
}

// A request parked while another thread waits with a deliberately long time-out (1000 s, as
// an exchange waits for the driver-wide exchange mutex behind a queue of 90 s exchanges) that
// is satisfied at 280 s: the request is measured again from that moment. Parked until 340 s it
// is no hang (it outlived the bound only behind the long wait); parked for ever it is reported
// a whole bound after the long wait ended.
struct BehindLongWaitCase {
  const char* name;
  std::int64_t parkedMs;  // 0: for ever
};

class RequestBehindALongWait : public Files,
                               public ::testing::WithParamInterface<BehindLongWaitCase> {};

TEST_P(RequestBehindALongWait, IsMeasuredFromTheEndOfThatWait) {
  const BehindLongWaitCase& c = GetParam();
  const std::int64_t boundMs = machine().options().livenessBound / 10'000;
  // The fixed times of this test make sense only with a 300 s bound: a request parked until 340 s
  // is older than that, but only 60 s old when measured from 280 s.
  ASSERT_EQ(boundMs, 300'000);
  constexpr std::int64_t kLongWaitEndsMs = 280'000;
  Parking parking;
  bus_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    return Park(parking, irp);
  };
  Event gate;
  NTSTATUS longWait = STATUS_PENDING;
  HANDLE waiter = StartThread([&] {
    // The time-out of 1000 s lies beyond the longest run of the test, which ends at 640 s, so only
    // the gate can end this wait.
    LARGE_INTEGER timeout = rvq8test::Relative(1'000'000);
    longWait = KeWaitForSingleObject(&gate.event, Executive, KernelMode, FALSE, &timeout);
  });
  Request request(filter_.self);
  ASSERT_NE(request.irp, nullptr);
  IoCallDriver(filter_.self, request.irp);
  parking.parked.Wait();
  const std::uint64_t serial = io().OldestRequestInFlight()->serial;
  Event never;
  // Either 340,000 ms, or for a request parked for ever 280,000 + 300,000 + 60,000 = 640,000 ms, a
  // minute after the report is due.
  const std::int64_t endMs = c.parkedMs != 0 ? c.parkedMs : kLongWaitEndsMs + boundMs + 60'000;
  const std::string code = rvq8test::BugCheckCodeOf([&] {
    // Counts from 1000 because each pass waits first: after the wait, at equals the time elapsed,
    // and the gate opens at 280 s.
    for (std::int64_t at = 1000; at <= endMs; at += 1000) {
      LARGE_INTEGER second = rvq8test::Relative(1000);
      KeWaitForSingleObject(&never.event, Executive, KernelMode, FALSE, &second);
      if (at == kLongWaitEndsMs) gate.Set();
    }
  });
  if (c.parkedMs == 0) {
    EXPECT_EQ(code, "MACHINE_CRASHED");
    EXPECT_EQ(machine().crashReport().rfind(
                  "LIVENESS_WATCHDOG: request #" + std::to_string(serial) + " has been in flight",
                  0),
              0u)
        << machine().crashReport();
    // 580 s in all: the full bound counted again from the end of the long wait, not 300 s from the
    // sending.
    EXPECT_DOUBLE_EQ(NowMs(), static_cast<double>(kLongWaitEndsMs + boundMs));
    ZwClose(waiter);
    return;  // the machine is down
  }
  EXPECT_EQ(code, "");
  EXPECT_FALSE(machine().crashed()) << machine().crashReport();
  Join(waiter);
  // Success rather than a time-out status shows that the gate ended the long wait, which is the
  // situation this test is about.
  EXPECT_EQ(longWait, STATUS_SUCCESS);
  PIRP irp = Unpark(parking);
  ASSERT_NE(irp, nullptr);
  Complete(irp, STATUS_SUCCESS);
  request.done.Wait();
}

INSTANTIATE_TEST_SUITE_P(Io, RequestBehindALongWait,
                         ::testing::Values(BehindLongWaitCase{"EndsAt340s", 340'000},
                                           BehindLongWaitCase{"ParkedForEver", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the plain built request is expected to be reported; the other three each have one reason
// for outlasting the bound without being a hang.
INSTANTIATE_TEST_SUITE_P(
    Io, ParkedRequestWatchdog,
    ::testing::Values(
        ParkedRequestCase{"ParkedBuiltRequest", ParkedRequestCase::Built, true},
        ParkedRequestCase{"ServiceWaitOfAnApplication", ParkedRequestCase::ServiceDeviceIoControl,
                          false},
        ParkedRequestCase{"MarkedAsAwaitingAnOutsideEvent",
                          ParkedRequestCase::BuiltMarkedByTheDriver, false},
        ParkedRequestCase{"CompletedAndSentAgainEachMinute",
                          ParkedRequestCase::BuiltResentEachMinute, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
