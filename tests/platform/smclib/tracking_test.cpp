// Card tracking: IS_PRESENT and IS_ABSENT parked in OsData->NotificationIrp, and the
// hand-over of the parked request between the library, the reader driver and cancel.
#include <gtest/gtest.h>

#include <string>

#include "tests/platform/smclib/test_reader.h"

namespace {

using namespace smctest;

// Narrows the recorded reader calls to card tracking, so that a test can tell whether the library
// handed a request to the reader at all.
class Tracking : public ReaderTest {
 protected:
  // Works on the copy that Calls() takes under the mutex. The result is a snapshot: calls recorded
  // later are not in it.
  std::vector<Call> TrackingCalls() {
    std::vector<Call> calls;
    for (const Call& call : reader_.Calls()) {
      if (call.function == RDF_CARD_TRACKING) calls.push_back(call);
    }
    return calls;
  }
};

struct AtOnceCase {
  // Becomes the last part of the generated test's name, so it must be unique within the table and
  // hold only letters, digits or underscores.
  const char* name;
  ULONG code;
  ULONG state;
};

class TrackingAtOnce : public Tracking, public ::testing::WithParamInterface<AtOnceCase> {};

TEST_P(TrackingAtOnce, RequestWhoseStateAlreadyHoldsCompletesWithSuccess) {
  reader_.SetState(GetParam().state);
  // The fixture's Send also checks that the request did not pend and was done when the call
  // returned.
  EXPECT_EQ(Send(GetParam().code, {}, 0).status, STATUS_SUCCESS);
  EXPECT_TRUE(TrackingCalls().empty());
  EXPECT_EQ(reader_.Parked(), nullptr);
}

// States compare by order: SCARD_UNKNOWN and SCARD_ABSENT lie below SCARD_PRESENT and count as no
// card, while SCARD_SPECIFIC lies above it and counts as a card.
INSTANTIATE_TEST_SUITE_P(
    Table, TrackingAtOnce,
    ::testing::Values(AtOnceCase{"PresentWithACard", IOCTL_SMARTCARD_IS_PRESENT, SCARD_PRESENT},
                      AtOnceCase{"PresentWithAPoweredCard", IOCTL_SMARTCARD_IS_PRESENT,
                                 SCARD_SPECIFIC},
                      AtOnceCase{"AbsentWithoutCard", IOCTL_SMARTCARD_IS_ABSENT, SCARD_ABSENT},
                      AtOnceCase{"AbsentInAnUnknownState", IOCTL_SMARTCARD_IS_ABSENT,
                                 SCARD_UNKNOWN}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tracking, ParkedRequestCompletesWhenTheReaderReportsTheCard) {
  reader_.SetState(SCARD_ABSENT);
  Ioctl request(reader_.device, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
  // An assertion, since everything below relies on a parked request.
  ASSERT_EQ(request.Send(reader_.device), STATUS_PENDING);
  EXPECT_FALSE(request.Done());
  EXPECT_EQ(reader_.Parked(), request.irp);
  std::vector<Call> calls = TrackingCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].major, IOCTL_SMARTCARD_IS_PRESENT);

  // SCARD_ABSENT is below SCARD_PRESENT, so the report counts as a change and CompleteTracking
  // completes the request on this thread. That is why Done can be checked without waiting.
  ReportCard(extension(), true);
  ASSERT_TRUE(request.Done());
  EXPECT_EQ(request.iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(reader_.Parked(), nullptr);
}

TEST_F(Tracking, SecondRequestWhileOneIsParkedIsBusy) {
  reader_.SetState(SCARD_SPECIFIC);
  Ioctl first(reader_.device, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
  ASSERT_EQ(first.Send(reader_.device), STATUS_PENDING);
  EXPECT_EQ(Send(IOCTL_SMARTCARD_IS_ABSENT, {}, 0).status, STATUS_DEVICE_BUSY);
  // Still one call: the library turned the second request away without asking the reader.
  EXPECT_EQ(TrackingCalls().size(), 1u);
  EXPECT_EQ(reader_.Parked(), first.irp);

  ReportCard(extension(), false);
  ASSERT_TRUE(first.Done());
  EXPECT_EQ(first.iosb.Status, STATUS_SUCCESS);
}

TEST_F(Tracking, CancelCompletesTheParkedRequestOnceAsCancelled) {
  reader_.SetState(SCARD_PRESENT);
  Ioctl request(reader_.device, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
  ASSERT_EQ(request.Send(reader_.device), STATUS_PENDING);
  // TRUE because ArmTracking had set CancelTracking, which runs inside this call and completes the
  // request through CompleteTracking.
  EXPECT_EQ(IoCancelIrp(request.irp), TRUE);
  ASSERT_TRUE(request.Done());
  EXPECT_EQ(request.iosb.Status, STATUS_CANCELLED);
  EXPECT_EQ(reader_.Parked(), nullptr);
  // The card leaving afterwards finds nothing to complete.
  ReportCard(extension(), false);
  // The cancel left the state at SCARD_PRESENT, so the report was a change and did reach
  // CompleteTracking, which returned early on the empty slot.
  EXPECT_EQ(reader_.Parked(), nullptr);
}

TEST_F(Tracking, RequestCancelledBeforeTheReaderArmedItIsCompletedAsCancelled) {
  // A cancel that comes while no cancel routine is set only marks the request; the library
  // sees the mark once the reader has armed it and completes it instead of leaving it parked.
  reader_.answer[RDF_CARD_TRACKING] = [](PSMARTCARD_EXTENSION e) {
    EXPECT_EQ(IoCancelIrp(e->OsData->NotificationIrp), FALSE);
    return ArmTracking(e);
  };
  reader_.SetState(SCARD_ABSENT);
  Ioctl request(reader_.device, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
  // Still STATUS_PENDING although the request has already ended by now; the outcome is in the
  // status block.
  ASSERT_EQ(request.Send(reader_.device), STATUS_PENDING);
  ASSERT_TRUE(request.Done());
  EXPECT_EQ(request.iosb.Status, STATUS_CANCELLED);
  EXPECT_EQ(reader_.Parked(), nullptr);
}

TEST_F(Tracking, ReaderRefusingToTrackFailsTheRequestAndFreesTheSlot) {
  reader_.answer[RDF_CARD_TRACKING] = [](PSMARTCARD_EXTENSION) {
    return STATUS_DEVICE_NOT_READY;
  };
  reader_.SetState(SCARD_ABSENT);
  Ioctl refused(reader_.device, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
  // The reader's refusal does not come back from the call either; it arrives through the status
  // block.
  ASSERT_EQ(refused.Send(reader_.device), STATUS_PENDING);
  ASSERT_TRUE(refused.Done());
  EXPECT_EQ(refused.iosb.Status, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(reader_.Parked(), nullptr);

  // An empty answer makes RecordingCallback fall back to ArmTracking.
  reader_.answer[RDF_CARD_TRACKING] = nullptr;
  Ioctl next(reader_.device, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
  EXPECT_EQ(next.Send(reader_.device), STATUS_PENDING);
  EXPECT_EQ(reader_.Parked(), next.irp);
  // Also ends the request before its Ioctl goes out of scope, because completion writes to the
  // event and status block inside it.
  ReportCard(extension(), true);
  EXPECT_TRUE(next.Done());
}

TEST_F(Tracking, CancelRacingACardReportCompletesEachRequestExactlyOnce) {
  // A reporter thread inserts the card while the test cancels the same parked request. The
  // request ends once (a second completion is a bug check), as cancelled whenever the cancel
  // routine ran.
  constexpr int kRounds = 200;
  KEVENT go, reported;
  // Synchronization events reset themselves when a wait succeeds, so one set lets exactly one
  // round through on either side.
  KeInitializeEvent(&go, SynchronizationEvent, FALSE);
  KeInitializeEvent(&reported, SynchronizationEvent, FALSE);
  HANDLE reporter = nullptr;
  struct Context {
    PSMARTCARD_EXTENSION extension;
    KEVENT* go;
    KEVENT* reported;
  } context{extension(), &go, &reported};
  ASSERT_EQ(PsCreateSystemThread(
                &reporter, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID raw) {
                  auto* c = static_cast<Context*>(raw);
                  for (int i = 0; i < kRounds; ++i) {
                    KeWaitForSingleObject(c->go, Executive, KernelMode, FALSE, nullptr);
                    ReportCard(c->extension, true);
                    KeSetEvent(c->reported, IO_NO_INCREMENT, FALSE);
                  }
                },
                &context),
            STATUS_SUCCESS);
  int cancelled = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Back to no card, so that the request parks and the next report is a change. The reporter is
    // waiting for go and cannot interfere.
    reader_.SetState(SCARD_ABSENT);
    Ioctl request(reader_.device, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    request.Keep();  // the test's until Wait: its cancel is legal also after the completion
    ASSERT_EQ(request.Send(reader_.device), STATUS_PENDING);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    bool cancelWon = IoCancelIrp(request.irp) != FALSE;
    // The reporter must be finished with this round before the state is reset for the next one.
    KeWaitForSingleObject(&reported, Executive, KernelMode, FALSE, nullptr);
    request.Wait();
    // Holds whichever thread completes the request: if the reporter empties the slot before
    // CancelTracking gets the locks, it already sees Cancel set and completes with
    // STATUS_CANCELLED.
    if (cancelWon) {
      EXPECT_EQ(request.iosb.Status, STATUS_CANCELLED) << "round " << i;
    }
    EXPECT_TRUE(request.iosb.Status == STATUS_SUCCESS || request.iosb.Status == STATUS_CANCELLED)
        << "round " << i;
    EXPECT_EQ(reader_.Parked(), nullptr);
    cancelled += request.iosb.Status == STATUS_CANCELLED;
  }
  EXPECT_EQ(ZwWaitForSingleObject(reporter, FALSE, nullptr), STATUS_SUCCESS);
  ZwClose(reporter);
  // How the rounds split depends on scheduling, so the count is reported and not checked.
  RecordProperty("cancelled", cancelled);
}

}  // namespace
