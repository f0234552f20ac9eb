// Card-presence tracking: the polling thread in virtual time, the parked IS_PRESENT / IS_ABSENT
// request and its three ways to end (state change, cancel, cleanup), and the card-state
// operations every path uses.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <utility>

#include "tests/slot/slot_fixture.h"

namespace {

using namespace slottest;
using Tracking = SlotTest;

// ---- The card-state operations --------------------------------------------------------------

TEST_F(Tracking, CardCountsAsPresentFromScardPresentUp) {
  // The states are consecutive numbers from SCARD_UNKNOWN (0) to SCARD_SPECIFIC (6), so one loop
  // visits all seven: 0 and 1 must read as no media, 2 (SCARD_PRESENT) and up as a card.
  for (ULONG state = SCARD_UNKNOWN; state <= SCARD_SPECIFIC; ++state) {
    SCOPED_TRACE(state);
    SetCardState(state);
    EXPECT_EQ(slot::SCR_IsCardPresent(Ext()),
              state >= SCARD_PRESENT ? STATUS_SUCCESS : STATUS_NO_MEDIA);
  }
}

// Powering ignores the old state, so even SCARD_ABSENT becomes SCARD_SPECIFIC, while unpowering
// must not invent a card: 3 to 6 drop to 2, and 0, 1 and 2 stay as they are.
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
  // Completion depends on whether presence changes, not on whether the number does: SCARD_SPECIFIC
  // with a card reported falls to SCARD_PRESENT yet completes nothing. The last row changes the
  // state without notifying, so the request must stay parked.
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
    // The request has to ask for the opposite of the current state, because SMCLIB completes one
    // whose condition already holds instead of parking it.
    ReaderRequest* request = SendTrackingRequest(
        c.from >= SCARD_PRESENT ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT);
    ASSERT_EQ(request->returned, STATUS_PENDING);
    slot::SCR_ReportCardPresence(Ext(), c.present ? TRUE : FALSE, c.notify ? TRUE : FALSE);
    EXPECT_EQ(CardState(), c.to);
    EXPECT_EQ(request->Completed(), c.completes);
    if (c.completes) {
      EXPECT_EQ(request->iosb.Status, STATUS_SUCCESS);
    }
    // Rows that expect no completion still have their request parked here, and the Wait below
    // would have nothing to end it.
    slot::SCR_CompleteCardTracking(Ext());  // the next case parks its own
    request->Wait();
  }
}

// ---- The polling thread ---------------------------------------------------------------------

TEST_F(Tracking, CardPresentAtOpenIsReportedAtTheFirstPollAbout500msLater) {
  InsertCard();
  // A stale state from before the open, so that SCARD_ABSENT after it shows the open resets the
  // state rather than finding it empty.
  SetCardState(SCARD_SPECIFIC);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(CardState(), SCARD_ABSENT);  // empty until the first poll
  EXPECT_EQ(Reader().QueueWhenHeld, 1);
  // 499 ms and then 2 more bracket the first poll at about 500 ms: nothing has been sent at 499,
  // exactly one request by 501.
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
  // The first poll at about 500 ms must have seen the card, or IS_ABSENT would complete at once.
  // Polls at about 1000 and 1500 then still see it; the removal at 1600 is found near 2000, some
  // 400 ms later and inside the interval.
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
  // The count is taken after the removal, so its growth proves a poll ran and the request stayed
  // parked for lack of a card, not for lack of polling.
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
  // The failure answers one poll: the one near 1000 ms fails and empties the slot, and the one
  // near 1500 reads the unchanged card again.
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
  // The card bit of a slot is bit 8 + 2 * slotIndex of the word, counted from bit 0 of byte 0,
  // with its change bit just above. Slot 5 gives 18, which is byte 2 bit 2; slot 11 gives 30, the
  // last card bit; slot 12 would need bit 32, past the end.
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
    // Closing leaves the polling thread running, and a running thread makes the next open keep the
    // old card state, so the thread is stopped too before the next row.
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
  SetCardState(SCARD_SPECIFIC);
  NTSTATUS again = STATUS_UNSUCCESSFUL;
  AsSlotDriver([&] { again = slot::ccid_StartPolling(reader_); });
  EXPECT_EQ(again, STATUS_SUCCESS);
  EXPECT_EQ(Reader().PollingThread, thread);
  EXPECT_EQ(machine().scheduler().LiveThreads(), threads);
  EXPECT_EQ(CardState(), SCARD_SPECIFIC) << "the running thread keeps the card state true";
  std::size_t polls = root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size();
  AdvanceMs(500);
  EXPECT_EQ(root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size(), polls + 1);
}

TEST_F(Tracking, StopEndsThePauseAtOnceAndAStartAfterItEndsAtOnce) {
  // A stop at any point of a pause ends the thread at the stop's instant, with no poll sent;
  // the next start's pause is a whole interval again (the stop's wake does not outlive it).
  const LONGLONG stopsAfterMs[] = {1, 100, 499, 501, 999};
  for (LONGLONG after : stopsAfterMs) {
    SCOPED_TRACE(after);
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    double openedAt = NowMs();
    std::size_t pollsBefore = root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size();
    AdvanceMs(after);
    std::size_t polls = root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size();
    EXPECT_EQ(polls - pollsBefore, static_cast<std::size_t>(after / 500));
    Slot().PollingEnabled = 0;
    double stopAt = NowMs();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    AsSlotDriver([&] { status = slot::ccid_StopPolling(Ext(), TRUE, TRUE); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(NowMs(), stopAt);
    EXPECT_EQ(Reader().PollingThread, nullptr);
    EXPECT_EQ(root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size(), polls);
    Close();
    Slot().PollingEnabled = 1;
    EXPECT_EQ(NowMs() - openedAt, static_cast<double>(after));
  }
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  std::size_t polls = root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size();
  AdvanceMs(499);
  EXPECT_EQ(root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size(), polls);
  AdvanceMs(2);
  EXPECT_EQ(root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size(), polls + 1);
  Close();

  // PollingEnabled is never set again: a later start makes a thread that ends at once.
  Slot().PollingEnabled = 0;
  polls = root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  double stopAt = NowMs();
  NTSTATUS status = STATUS_UNSUCCESSFUL;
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
  // These are the combinations other than TRUE, TRUE. PollingEnabled stays set, so the thread goes
  // on running and a call that truly waited for its end could not return with the clock unmoved.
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

TEST_F(Tracking, StopThatOnlyWaitsReturnsAtOnceOnAReaderThatNeverPolled) {
  // The power-down path makes this call on every move out of full power, also before any
  // application opened the reader: PollingEnded exists, signalled, from the reader's creation.
  ASSERT_EQ(Reader().PollingThread, nullptr);
  for (int round = 0; round < 2; ++round) {
    double before = NowMs();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    AsSlotDriver([&] { status = slot::ccid_StopPolling(Ext(), FALSE, TRUE); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(NowMs(), before);
  }
  // The reader polls normally afterwards.
  InsertCard();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  AdvanceMs(600);
  EXPECT_EQ(CardState(), SCARD_PRESENT);
}

TEST_F(Tracking, StopWaitingForAThreadStalledOnItsCouplerHoldsUpNoOtherReader) {
  // Reader A's polling thread sits in a slot-change request that its root answers only after
  // 100 s; its stop waits for the thread the whole time. Reader B, on another slot, opens
  // meanwhile and starts polling at once.
  constexpr LONGLONG kStallMs = 100'000;
  root_.AnswerSlotChange(
      Pending(RootStep{STATUS_SUCCESS, {slot::RDR_to_PC_NotifySlotChange, 0, 0, 0}}, kStallMs));
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  AdvanceMs(600);  // A's first poll went out at 500 ms and is held by the root
  ASSERT_EQ(root_.Seen(slot::IOCTL_BUS_GET_SLOT_CHANGE).size(), 1u);

  struct Stop {
    PDRIVER_OBJECT driver = nullptr;
    PSMARTCARD_EXTENSION extension = nullptr;
    NTSTATUS status = STATUS_PENDING;
    KEVENT done{};
  } stop;
  stop.driver = slotDriver_;
  stop.extension = Ext();
  KeInitializeEvent(&stop.done, NotificationEvent, FALSE);
  Slot().PollingEnabled = 0;
  HANDLE stopper = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &stopper, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID context) {
                  auto* stop = static_cast<Stop*>(context);
                  platform::DriverCallScope scope(stop->driver);
                  stop->status = slot::ccid_StopPolling(stop->extension, TRUE, TRUE);
                  KeSetEvent(&stop->done, IO_NO_INCREMENT, FALSE);
                },
                &stop),
            STATUS_SUCCESS);
  // Time moves only once every thread waits: the stopper now holds A's lock and waits for
  // A's thread.
  AdvanceMs(1);
  ASSERT_FALSE(KeReadStateEvent(&stop.done));
  ASSERT_LE(KeReadStateMutex(&Reader().PollingMutex), 0);

  PDEVICE_OBJECT other = PlugSlot(3);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(slot::SlotContextOf(other)->DeviceState, slot::Started);
  platform::IoManager::UserHandle otherHandle;
  double before = NowMs();
  EXPECT_EQ(machine().io().OpenForUser(other, FILE_ALL_ACCESS, &otherHandle), STATUS_SUCCESS);
  EXPECT_EQ(NowMs(), before);
  slot::ReaderContext* otherReader = slot::SlotContextOf(other)->SmartcardExtension.ReaderExtension;
  EXPECT_NE(otherReader->PollingThread, nullptr);
  EXPECT_FALSE(KeReadStateEvent(&stop.done));

  // A's stop ends when its root answers; B's child then goes, and with it B.
  EXPECT_EQ(KeWaitForSingleObject(&stop.done, Executive, KernelMode, FALSE, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(stop.status, STATUS_SUCCESS);
  EXPECT_GE(NowMs() - before, kStallMs - 1'000.0);
  EXPECT_EQ(Reader().PollingThread, nullptr);
  ASSERT_EQ(ZwWaitForSingleObject(stopper, FALSE, nullptr), STATUS_SUCCESS);
  ZwClose(stopper);
  machine().io().Close(otherHandle);
  otherHandle.reset();
  UnplugSlot(3);
  EXPECT_EQ(ReaderOnSlot(3), nullptr);
  Slot().PollingEnabled = 1;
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
  // Checked before Wait, which could let time pass: the cleanup itself has to complete the
  // request, without help from a poll.
  EXPECT_TRUE(request->Completed());
  EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
}

TEST_F(Tracking, CleanupOnAStartedReaderEndsTheParkedRequestAndPollingGoesOn) {
  // The driver's DispatchCleanup on the reader the PnP manager started: it takes the parked
  // request out under the cancel spin lock and ends it with success; the polling thread the
  // open started keeps running, and sees a card put in afterwards.
  ASSERT_EQ(Slot().DeviceState, slot::Started);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  HANDLE thread = Reader().PollingThread;
  ASSERT_NE(thread, nullptr);
  ReaderRequest* request = SendTrackingRequest(IOCTL_SMARTCARD_IS_PRESENT);
  ASSERT_EQ(request->returned, STATUS_PENDING);
  EXPECT_EQ(Ext()->OsData->NotificationIrp, request->irp);
  AdvanceMs(1000);
  EXPECT_FALSE(request->Completed());
  Close();
  EXPECT_TRUE(request->Completed());
  EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(request->iosb.Information, 0u);
  EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);
  EXPECT_EQ(__atomic_load_n(&Slot().OutstandingIO, __ATOMIC_ACQUIRE), 1);
  EXPECT_EQ(Reader().PollingThread, thread);
  InsertCard();
  AdvanceMs(600);
  EXPECT_EQ(CardState(), SCARD_PRESENT);
}

TEST_F(Tracking, CleanupWithNothingParkedLeavesTheCardStateAndTheNextRequestAlone) {
  InsertCard();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  AdvanceMs(600);
  ASSERT_EQ(CardState(), SCARD_PRESENT);
  Close();
  EXPECT_EQ(CardState(), SCARD_PRESENT);
  // A request parked after the cleanup is the polling's to end.
  ReaderRequest* request = SendTrackingRequest(IOCTL_SMARTCARD_IS_ABSENT);
  ASSERT_EQ(request->returned, STATUS_PENDING);
  RemoveCard();
  AdvanceMs(500);
  EXPECT_TRUE(request->Completed());
  EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
}

// The cleanup of the handle comes while SMCLIB is parking a tracking request: the request is in
// NotificationIrp, and the reader's tracking callback has not yet made it cancelable. The
// callback is wrapped to hold the parking thread there until the cleanup is done; the two
// threads are ordered by relaxed flags only, so nothing else orders SMCLIB's parking before
// the cleanup's look at NotificationIrp (ThreadSanitizer reports the look as a race unless it
// is made under OsData->SpinLock, under which SMCLIB parks). The cleanup ends the request
// with success and the callback then finds nothing parked.
struct ParkingGate {
  std::atomic<bool> parked{false};
  std::atomic<bool> cleanedUp{false};
};
ParkingGate* parkingGate = nullptr;

NTSTATUS TrackingHeldUntilCleanup(PSMARTCARD_EXTENSION extension) {
  parkingGate->parked.store(true, std::memory_order_relaxed);
  while (!parkingGate->cleanedUp.load(std::memory_order_relaxed)) rvq8test::YieldToOthers();
  return slot::SCR_CardTracking(extension);
}

TEST_F(Tracking, CleanupWhileSmclibParksATrackingRequestEndsItWithSuccess) {
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ParkingGate gate;
  parkingGate = &gate;
  Ext()->ReaderFunction[RDF_CARD_TRACKING] = TrackingHeldUntilCleanup;
  ReaderRequest request;
  request.irp = IoBuildDeviceIoControlRequest(IOCTL_SMARTCARD_IS_PRESENT, reader_, nullptr, 0,
                                              nullptr, 0, FALSE, &request.done, &request.iosb);
  ASSERT_NE(request.irp, nullptr);
  std::function<void()> body = [&] { request.returned = IoCallDriver(reader_, request.irp); };
  HANDLE thread = rvq8test::Spawn(&body);
  while (!gate.parked.load(std::memory_order_relaxed)) rvq8test::YieldToOthers();
  Close();
  gate.cleanedUp.store(true, std::memory_order_relaxed);
  rvq8test::Join(thread);
  Ext()->ReaderFunction[RDF_CARD_TRACKING] = slot::SCR_CardTracking;
  parkingGate = nullptr;
  EXPECT_EQ(request.returned, STATUS_PENDING);
  EXPECT_TRUE(request.Completed());
  EXPECT_EQ(request.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(request.iosb.Information, 0u);
  EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);
  EXPECT_EQ(__atomic_load_n(&Slot().OutstandingIO, __ATOMIC_ACQUIRE), 1);
}

TEST_F(Tracking, RemovalOfARequestBeingCancelledCompletesItCancelled) {
  // The cancel has marked the request and taken its cancel routine when the removal takes the
  // request out: the removal completes it, with the status the cancel asked for.
  SetCardState(SCARD_PRESENT);
  ReaderRequest* request = SendTrackingRequest(IOCTL_SMARTCARD_IS_ABSENT);
  ASSERT_EQ(request->returned, STATUS_PENDING);
  KIRQL irql;
  // These four lines do by hand what IoCancelIrp does before it calls the routine, and stop there,
  // holding the race open at the point where the removal arrives.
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
  // This IRP was never parked, which to the cancel routine looks the same as one already taken
  // out: it is not the IRP in NotificationIrp.
  other.irp = IoBuildDeviceIoControlRequest(0x22C000, rootDevice_, nullptr, 0, nullptr, 0, FALSE,
                                            &other.done, &other.iosb);
  ASSERT_NE(other.irp, nullptr);
  // A cancel routine is entered with the cancel spin lock held and releases it with the IRQL saved
  // in the IRP, so the lock is taken into CancelIrql as IoCancelIrp would.
  IoAcquireCancelSpinLock(&other.irp->CancelIrql);
  slot::SCR_CancelCardTracking(reader_, other.irp);
  EXPECT_FALSE(parked->Completed());
  IoCallDriver(rootDevice_, other.irp);  // the root refuses it: the request is done with
  EXPECT_EQ(other.Wait(), STATUS_INVALID_PARAMETER);
}

// ---- Cancel against removal: each order on purpose, then at random -------------------------

// A canceller thread (IoCancelIrp) and a completer thread (the removal reported by a CCID
// answer) go for the same parked request, each when the test lets it.
class CancelRace : public Tracking {
 protected:
  struct Side {
    CancelRace* test;
    KEVENT go;
    KEVENT done;
    int spins = 0;  // yields before acting (the randomised loop)
    bool quit = false;
    BOOLEAN cancelled = FALSE;  // what IoCancelIrp answered
  };

  // Held between IoCancelIrp's marking of the request and the body of the cancel routine,
  // the window in which the completer may take the request out first.
  struct Gate {
    KEVENT entered;
    KEVENT proceed;
  };
  static inline Gate* gate_ = nullptr;
  static void GatedCancel(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeSetEvent(&gate_->entered, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&gate_->proceed, Executive, KernelMode, FALSE, nullptr);
    // IoCancelIrp keeps the request's memory until the routine returns, also when the
    // completer has completed it meanwhile.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    irp->CancelIrql = irql;
    slot::SCR_CancelCardTracking(device, irp);
  }

  void SetUp() override {
    Tracking::SetUp();
    for (Side* side : {&canceller_, &completer_}) {
      side->test = this;
      KeInitializeEvent(&side->go, SynchronizationEvent, FALSE);
      KeInitializeEvent(&side->done, SynchronizationEvent, FALSE);
    }
    ASSERT_EQ(PsCreateSystemThread(&cancellerThread_, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID context) {
                                     auto* side = static_cast<Side*>(context);
                                     for (;;) {
                                       KeWaitForSingleObject(&side->go, Executive, KernelMode,
                                                             FALSE, nullptr);
                                       if (side->quit) return;
                                       for (int i = 0; i < side->spins; ++i)
                                         rvq8test::YieldToOthers();
                                       side->cancelled = IoCancelIrp(side->test->irp_);
                                       KeSetEvent(&side->done, IO_NO_INCREMENT, FALSE);
                                     }
                                   },
                                   &canceller_),
              STATUS_SUCCESS);
    ASSERT_EQ(PsCreateSystemThread(&completerThread_, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID context) {
                                     auto* side = static_cast<Side*>(context);
                                     for (;;) {
                                       KeWaitForSingleObject(&side->go, Executive, KernelMode,
                                                             FALSE, nullptr);
                                       if (side->quit) return;
                                       for (int i = 0; i < side->spins; ++i)
                                         rvq8test::YieldToOthers();
                                       platform::DriverCallScope scope(side->test->slotDriver_);
                                       slot::SCR_ReportCardPresence(side->test->Ext(), FALSE,
                                                                    TRUE);
                                       KeSetEvent(&side->done, IO_NO_INCREMENT, FALSE);
                                     }
                                   },
                                   &completer_),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    for (auto [side, thread] : {std::pair{&canceller_, cancellerThread_},
                                std::pair{&completer_, completerThread_}}) {
      if (thread == nullptr) continue;
      side->quit = true;
      KeSetEvent(&side->go, IO_NO_INCREMENT, FALSE);
      EXPECT_EQ(ZwWaitForSingleObject(thread, FALSE, nullptr), STATUS_SUCCESS);
      ZwClose(thread);
    }
    gate_ = nullptr;
    Tracking::TearDown();
  }

  // Parks an IS_ABSENT request with a card in the slot. The request is kept: it comes back to
  // the test, so a cancel that comes late still finds it (the fixture releases it at tear-down).
  ReaderRequest* Park() {
    SetCardState(SCARD_PRESENT);
    ReaderRequest* request = SendTrackingRequest(IOCTL_SMARTCARD_IS_ABSENT, /*keep=*/true);
    EXPECT_EQ(request->returned, STATUS_PENDING);
    irp_ = request->irp;
    return request;
  }
  static void Run(Side& side) {
    KeSetEvent(&side.go, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&side.done, Executive, KernelMode, FALSE, nullptr);
  }
  static void Start(Side& side) { KeSetEvent(&side.go, IO_NO_INCREMENT, FALSE); }
  static void Finish(Side& side) {
    KeWaitForSingleObject(&side.done, Executive, KernelMode, FALSE, nullptr);
  }

  Side canceller_{};
  Side completer_{};
  HANDLE cancellerThread_ = nullptr;
  HANDLE completerThread_ = nullptr;
  PIRP irp_ = nullptr;
};

TEST_F(CancelRace, CancelWinsWhenItGoesFirst) {
  ReaderRequest* request = Park();
  Run(canceller_);  // marks the request, and its cancel routine completes it
  EXPECT_TRUE(request->Completed());
  Run(completer_);  // finds nothing parked
  EXPECT_EQ(request->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(canceller_.cancelled, TRUE);
  EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);
  EXPECT_EQ(CardState(), SCARD_ABSENT);
}

TEST_F(CancelRace, CompletionWinsWhenItGoesFirst) {
  ReaderRequest* request = Park();
  Run(completer_);  // takes the request out and completes it
  EXPECT_TRUE(request->Completed());
  Run(canceller_);  // too late: nothing left to cancel
  EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(canceller_.cancelled, FALSE);
  EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);
  EXPECT_EQ(CardState(), SCARD_ABSENT);
}

TEST_F(CancelRace, CompletionThatTakesARequestBeingCancelledCompletesItCancelled) {
  // The cancel has marked the request and taken its cancel routine; before the routine gets
  // to the request, the completer takes it out. The completer completes it, with the status
  // the cancel asked for, and the routine then finds it gone.
  ReaderRequest* request = Park();
  Gate gate;
  KeInitializeEvent(&gate.entered, NotificationEvent, FALSE);
  KeInitializeEvent(&gate.proceed, NotificationEvent, FALSE);
  gate_ = &gate;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ASSERT_EQ(IoSetCancelRoutine(irp_, GatedCancel), slot::SCR_CancelCardTracking);
  IoReleaseCancelSpinLock(irql);

  Start(canceller_);
  KeWaitForSingleObject(&gate.entered, Executive, KernelMode, FALSE, nullptr);
  EXPECT_FALSE(request->Completed());
  Run(completer_);
  EXPECT_TRUE(request->Completed());
  KeSetEvent(&gate.proceed, IO_NO_INCREMENT, FALSE);
  Finish(canceller_);
  EXPECT_EQ(request->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(canceller_.cancelled, TRUE);
  EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);
}

TEST_F(CancelRace, AtRandomEachRequestIsCompletedExactlyOnce) {
  // Both sides let go together, each after a random number of yields. Whoever takes the
  // request out of NotificationIrp completes it; the verifier fails a second completion or
  // one with a cancel routine still set.
  constexpr int kRounds = 200;
  const unsigned seed = rvq8test::StressSeed();
  SCOPED_TRACE(testing::Message() << "stress seed " << seed << " (RVQ8_STRESS_SEED replays it)");
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> spins(0, 40);
  int cancelled = 0, succeeded = 0;
  for (int i = 0; i < kRounds; ++i) {
    ReaderRequest* request = Park();
    canceller_.spins = spins(random);
    completer_.spins = spins(random);
    Start(canceller_);
    Start(completer_);
    Finish(canceller_);
    Finish(completer_);
    NTSTATUS status = request->Wait();
    request->Release();
    ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << status;
    (status == STATUS_CANCELLED ? cancelled : succeeded)++;
    ASSERT_EQ(Ext()->OsData->NotificationIrp, nullptr);
  }
  EXPECT_EQ(cancelled + succeeded, kRounds);
}

}  // namespace
