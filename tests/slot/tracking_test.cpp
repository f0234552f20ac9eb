// Card-presence tracking: the polling thread in virtual time, the parked IS_PRESENT / IS_ABSENT
// request and its three ways to end (state change, cancel, cleanup), and the card-state
// operations every path uses.
#include <gtest/gtest.h>

#include "tests/slot/slot_fixture.h"

namespace {

using namespace slottest;
using Tracking = SlotTest;

// ---- The card-state operations --------------------------------------------------------------

TEST_F(Tracking, CardCountsAsPresentFromScardPresentUp) {
  for (ULONG state = SCARD_UNKNOWN; state <= SCARD_SPECIFIC; ++state) {
    SCOPED_TRACE(state);
    SetCardState(state);
    EXPECT_EQ(slot::SCR_IsCardPresent(Ext()),
              state >= SCARD_PRESENT ? STATUS_SUCCESS : STATUS_NO_MEDIA);
  }
}

TEST_F(Tracking, PoweringSetsSpecificAndUnpoweringLowersOnlyStatesAbovePresent) {
  for (ULONG state = SCARD_UNKNOWN; state <= SCARD_SPECIFIC; ++state) {
    SCOPED_TRACE(state);
    SetCardState(state);
    slot::SCR_SetCardPowered(Ext(), TRUE);
    EXPECT_EQ(CardState(), SCARD_SPECIFIC);
    SetCardState(state);
    slot::SCR_SetCardPowered(Ext(), FALSE);
    EXPECT_EQ(CardState(), state > SCARD_PRESENT ? SCARD_PRESENT : state);
  }
}

TEST_F(Tracking, PresenceReportCompletesTheParkedRequestOnlyWhenTheStateChanges) {
  struct Case {
    ULONG from;
    bool present;
    bool notify;
    ULONG to;
    bool completes;
  };
  const Case cases[] = {
      {SCARD_ABSENT, true, true, SCARD_PRESENT, true},
      {SCARD_UNKNOWN, true, true, SCARD_PRESENT, true},
      {SCARD_PRESENT, true, true, SCARD_PRESENT, false},
      {SCARD_SPECIFIC, true, true, SCARD_PRESENT, false},
      {SCARD_PRESENT, false, true, SCARD_ABSENT, true},
      {SCARD_SPECIFIC, false, true, SCARD_ABSENT, true},
      {SCARD_ABSENT, false, true, SCARD_ABSENT, false},
      {SCARD_ABSENT, true, false, SCARD_PRESENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.from << (c.present ? " present" : " absent") << (c.notify ? " notify" : ""));
    SetCardState(c.from);
    ReaderRequest* request = SendTrackingRequest(
        c.from >= SCARD_PRESENT ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT);
    ASSERT_EQ(request->returned, STATUS_PENDING);
    slot::SCR_ReportCardPresence(Ext(), c.present ? TRUE : FALSE, c.notify ? TRUE : FALSE);
    EXPECT_EQ(CardState(), c.to);
    EXPECT_EQ(request->Completed(), c.completes);
    if (c.completes) {
      EXPECT_EQ(request->iosb.Status, STATUS_SUCCESS);
    }
    slot::SCR_CompleteCardTracking(Ext());  // the next case parks its own
    request->Wait();
  }
}

// ---- The polling thread ---------------------------------------------------------------------

TEST_F(Tracking, CardPresentAtOpenIsReportedAtTheFirstPollAbout500msLater) {
  InsertCard();
  SetCardState(SCARD_SPECIFIC);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(CardState(), SCARD_ABSENT);  // empty until the first poll
  EXPECT_EQ(Reader().QueueWhenHeld, 1);
  AdvanceMs(499);
  EXPECT_EQ(CardState(), SCARD_ABSENT);
  EXPECT_TRUE(root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).empty());
  AdvanceMs(2);
  EXPECT_EQ(CardState(), SCARD_PRESENT);
  std::vector<SeenRequest> polls = root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].priority, slot::PollingPriority);
  EXPECT_FALSE(polls[0].exchangeMutexHeld);
}

TEST_F(Tracking, PendingIsAbsentCompletesOnceWithinOnePollAfterTheCardGoes) {
  InsertCard();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  AdvanceMs(600);
  ReaderRequest* request = SendTrackingRequest(IOCTL_SMARTCARD_IS_ABSENT);
  ASSERT_EQ(request->returned, STATUS_PENDING);
  AdvanceMs(1000);
  EXPECT_FALSE(request->Completed());
  RemoveCard();
  double removedAt = NowMs();
  EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
  EXPECT_LE(NowMs() - removedAt, slot::PollIntervalMs);
  EXPECT_EQ(CardState(), SCARD_ABSENT);
  AdvanceMs(2000);  // later polls find nothing to complete again
}

TEST_F(Tracking, CardInsertedAndRemovedBetweenTwoPollsIsNotReported) {
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  AdvanceMs(600);
  ReaderRequest* request = SendTrackingRequest(IOCTL_SMARTCARD_IS_PRESENT);
  ASSERT_EQ(request->returned, STATUS_PENDING);
  InsertCard();
  AdvanceMs(300);
  RemoveCard();
  std::size_t polls = root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size();
  AdvanceMs(600);
  EXPECT_GT(root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size(), polls);
  EXPECT_FALSE(request->Completed());
  EXPECT_EQ(CardState(), SCARD_ABSENT);
}

TEST_F(Tracking, FailedSlotChangeReadsAsEmptyUntilAPollSucceeds) {
  InsertCard();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  AdvanceMs(600);
  ASSERT_EQ(CardState(), SCARD_PRESENT);
  root_.AnswerSlotChange(Fails(STATUS_DELETE_PENDING));
  AdvanceMs(500);
  EXPECT_EQ(CardState(), SCARD_ABSENT);
  AdvanceMs(500);
  EXPECT_EQ(CardState(), SCARD_PRESENT);
}

TEST_F(Tracking, EachSlotReadsItsOwnCardBitAndSlotsBeyondTheWordReadEmpty) {
  struct Case {
    UCHAR slotIndex;
    Bytes word;
    bool present;
  };
  const Case cases[] = {
      {0, {0x50, 0x01, 0x00, 0x00}, true},
      {0, {0x50, 0xFE, 0xFF, 0xFF}, false},  // change bit and the other slots only
      {5, {0x50, 0x00, 0x04, 0x00}, true},   // byte 2, bit 2
      {5, {0x50, 0xFF, 0xFB, 0xFF}, false},
      {11, {0x50, 0x00, 0x00, 0x40}, true},   // byte 3, bit 6
      {12, {0xFF, 0xFF, 0xFF, 0xFF}, false},  // no bit in the word
      {255, {0xFF, 0xFF, 0xFF, 0xFF}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.slotIndex));
    Reader().SlotIndex = c.slotIndex;
    root_.SetWord(c.word);
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    AdvanceMs(600);
    EXPECT_EQ(CardState(), c.present ? SCARD_PRESENT : SCARD_ABSENT);
    Close();
    StopPollingThread();
  }
}

TEST_F(Tracking, FurtherStartsLeaveTheRunningThreadAndTheCardStateAlone) {
  InsertCard();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  AdvanceMs(600);
  HANDLE thread = Reader().PollingThread;
  std::size_t threads = machine().scheduler().LiveThreads();
  Close();
  ASSERT_EQ(Open(), STATUS_SUCCESS);  // every open starts polling
  NTSTATUS again = STATUS_UNSUCCESSFUL;
  AsSlotDriver([&] { again = slot::ccid_StartPolling(reader_); });  // and so does power-up
  EXPECT_EQ(again, STATUS_SUCCESS);
  EXPECT_EQ(Reader().PollingThread, thread);
  EXPECT_EQ(machine().scheduler().LiveThreads(), threads);
  EXPECT_EQ(CardState(), SCARD_PRESENT);
  std::size_t polls = root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size();
  AdvanceMs(500);
  EXPECT_EQ(root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size(), polls + 1);
}

TEST_F(Tracking, StopWaitsUntilTheThreadHasEndedAndAStartAfterItEndsAtOnce) {
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  AdvanceMs(100);
  Slot().PollingEnabled = 0;
  double stopAt = NowMs();
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  AsSlotDriver([&] { status = slot::ccid_StopPolling(Ext(), TRUE, TRUE); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  // The thread notices at the top of its next cycle, one request after its 500 ms sleep.
  EXPECT_EQ(NowMs() - stopAt, 400.0);
  EXPECT_EQ(Reader().PollingThread, nullptr);
  std::size_t polls = root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size();

  // PollingEnabled is never set again: a later start makes a thread that ends at once.
  Close();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  stopAt = NowMs();
  AsSlotDriver([&] { status = slot::ccid_StopPolling(Ext(), TRUE, TRUE); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(NowMs(), stopAt);
  EXPECT_EQ(Reader().PollingThread, nullptr);
  EXPECT_EQ(root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size(), polls);
  Slot().PollingEnabled = 1;
}

TEST_F(Tracking, StopWithoutClosingTheThreadDoesNotWaitForIt) {
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  HANDLE thread = Reader().PollingThread;
  struct Case {
    BOOLEAN closeThread;
    BOOLEAN wait;
  };
  for (const Case& c : {Case{TRUE, FALSE}, Case{FALSE, TRUE}, Case{FALSE, FALSE}}) {
    SCOPED_TRACE(testing::Message() << int(c.closeThread) << int(c.wait));
    double before = NowMs();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    AsSlotDriver([&] { status = slot::ccid_StopPolling(Ext(), c.closeThread, c.wait); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(NowMs(), before);  // PollingEnded starts signalled
    EXPECT_EQ(Reader().PollingThread, thread);
  }
}

TEST_F(Tracking, ThreadThatCannotBeCreatedFailsTheOpen) {
  machine().faults().FailNth(platform::FaultSite::Thread, 1);
  EXPECT_EQ(Open(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Reader().PollingThread, nullptr);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_NE(Reader().PollingThread, nullptr);
}

TEST_F(Tracking, DelayBlocksForTheTimeAtPassiveLevelAndSpinsForItAtDispatchLevel) {
  for (KIRQL irql : {PASSIVE_LEVEL, DISPATCH_LEVEL}) {
    SCOPED_TRACE(int(irql));
    KIRQL old;
    KeRaiseIrql(irql, &old);
    double before = NowMs();
    slot::DelayMilliseconds(3);
    EXPECT_EQ(NowMs() - before, 3.0);
    KeLowerIrql(old);
  }
}

// ---- The parked request's three ends --------------------------------------------------------

TEST_F(Tracking, CancelBeforeTheCardGoesCompletesTheRequestCancelled) {
  InsertCard();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  AdvanceMs(600);
  ReaderRequest* request = SendTrackingRequest(IOCTL_SMARTCARD_IS_ABSENT);
  ASSERT_EQ(request->returned, STATUS_PENDING);
  EXPECT_EQ(IoCancelIrp(request->irp), TRUE);
  EXPECT_EQ(request->Wait(), STATUS_CANCELLED);
  RemoveCard();
  AdvanceMs(600);  // the removal finds nothing parked
  EXPECT_EQ(CardState(), SCARD_ABSENT);
}

TEST_F(Tracking, CleanupOfTheHandleCompletesTheParkedRequestWithSuccess) {
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ReaderRequest* request = SendTrackingRequest(IOCTL_SMARTCARD_IS_PRESENT);
  ASSERT_EQ(request->returned, STATUS_PENDING);
  Close();
  EXPECT_TRUE(request->Completed());
  EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
}

TEST_F(Tracking, RemovalOfARequestBeingCancelledCompletesItCancelled) {
  // The cancel has marked the request and taken its cancel routine when the removal takes the
  // request out: the removal completes it, with the status the cancel asked for.
  SetCardState(SCARD_PRESENT);
  ReaderRequest* request = SendTrackingRequest(IOCTL_SMARTCARD_IS_ABSENT);
  ASSERT_EQ(request->returned, STATUS_PENDING);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  request->irp->Cancel = TRUE;
  EXPECT_NE(IoSetCancelRoutine(request->irp, nullptr), nullptr);
  IoReleaseCancelSpinLock(irql);
  slot::SCR_ReportCardPresence(Ext(), FALSE, TRUE);
  EXPECT_TRUE(request->Completed());
  EXPECT_EQ(request->Wait(), STATUS_CANCELLED);
}

TEST_F(Tracking, CancelRoutineOfARequestNoLongerParkedLeavesTheParkedOneAlone) {
  // A late cancel routine for a request the removal already completed must not complete the
  // request SMCLIB parked after it.
  SetCardState(SCARD_PRESENT);
  ReaderRequest* parked = SendTrackingRequest(IOCTL_SMARTCARD_IS_ABSENT);
  ASSERT_EQ(parked->returned, STATUS_PENDING);
  ReaderRequest other;
  other.irp = IoBuildDeviceIoControlRequest(0x22C000, rootDevice_, nullptr, 0, nullptr, 0, FALSE,
                                            &other.done, &other.iosb);
  ASSERT_NE(other.irp, nullptr);
  IoAcquireCancelSpinLock(&other.irp->CancelIrql);
  slot::SCR_CancelCardTracking(reader_, other.irp);
  EXPECT_FALSE(parked->Completed());
  IoCallDriver(rootDevice_, other.irp);  // the root refuses it: the request is done with
  EXPECT_EQ(other.Wait(), STATUS_INVALID_PARAMETER);
}

TEST_F(Tracking, CancelRacingTheRemovalCompletesEachRequestExactlyOnce) {
  // A canceller thread and the removal go for the same parked request at once. Whoever takes
  // it out of NotificationIrp completes it; the verifier fails a second completion or one with
  // a cancel routine still set.
  constexpr int kRounds = 200;
  struct Shared {
    KEVENT go;
    KEVENT done;
    PIRP irp;
  } shared;
  KeInitializeEvent(&shared.go, SynchronizationEvent, FALSE);
  KeInitializeEvent(&shared.done, SynchronizationEvent, FALSE);
  HANDLE canceller = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &canceller, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID context) {
                  auto* shared = static_cast<Shared*>(context);
                  for (int i = 0; i < kRounds; ++i) {
                    KeWaitForSingleObject(&shared->go, Executive, KernelMode, FALSE, nullptr);
                    IoCancelIrp(shared->irp);
                    KeSetEvent(&shared->done, IO_NO_INCREMENT, FALSE);
                  }
                },
                &shared),
            STATUS_SUCCESS);
  int cancelled = 0, succeeded = 0;
  for (int i = 0; i < kRounds; ++i) {
    SetCardState(SCARD_PRESENT);
    // Kept: the test's until the canceller is done with it, also once completed.
    ReaderRequest* request = SendTrackingRequest(IOCTL_SMARTCARD_IS_ABSENT, /*keep=*/true);
    ASSERT_EQ(request->returned, STATUS_PENDING);
    shared.irp = request->irp;
    KeSetEvent(&shared.go, IO_NO_INCREMENT, FALSE);
    slot::SCR_ReportCardPresence(Ext(), FALSE, TRUE);
    NTSTATUS status = request->Wait();
    KeWaitForSingleObject(&shared.done, Executive, KernelMode, FALSE, nullptr);
    request->Release();
    ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << status;
    (status == STATUS_CANCELLED ? cancelled : succeeded)++;
    EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);
  }
  EXPECT_EQ(cancelled + succeeded, kRounds);
  ASSERT_EQ(ZwWaitForSingleObject(canceller, FALSE, nullptr), STATUS_SUCCESS);
  ZwClose(canceller);
}

}  // namespace
