// Device control of a reader: the gate (let through, held, refused), the queue of held
// requests with its cancel hand-shakes, and the vendor codes with the CCID escape, against
// the scripted root.
#include <random>
#include <thread>

#include "tests/slot/slot_fixture.h"

namespace {

using namespace slottest;

constexpr UCHAR kUntouched = 0xA5;  // an output byte the reader did not write

// A device-control request the test sent, with the caller's output buffer.
struct DeviceCall {
  ReaderRequest* request;
  Bytes* output;  // the caller's buffer; buffered output lands here at completion
};

class DeviceControl : public SlotTest {
 protected:
  void SetUp() override {
    SlotTest::SetUp();
    if (HasFatalFailure()) return;
    // The slot driver's own device-control entry and vendor callback, as its DriverEntry and
    // AddDevice set them.
    ASSERT_EQ(slotDriver_->MajorFunction[IRP_MJ_DEVICE_CONTROL], slot::DispatchDeviceControl);
    ASSERT_EQ(Ext()->ReaderFunction[RDF_IOCTL_VENDOR], slot::SCR_VendorIoctl);
  }

  void TearDown() override {
    // The reader goes back to the state it really is in, started; whatever a test left held
    // is then ended by the removal, which fails it.
    if (reader_ != nullptr) {
      KIRQL irql;
      KeAcquireSpinLock(&Slot().StateLock, &irql);
      Slot().DeviceState = slot::Started;
      KeReleaseSpinLock(&Slot().StateLock, irql);
    }
    SlotTest::TearDown();
  }

  void SetStates(ULONG queueState, ULONG deviceState) {
    KIRQL irql;
    KeAcquireSpinLock(&Slot().StateLock, &irql);
    Slot().QueueState = queueState;
    Slot().DeviceState = deviceState;
    KeReleaseSpinLock(&Slot().StateLock, irql);
  }
  void SetQueueWhenHeld(UCHAR value) {
    __atomic_store_n(&Reader().QueueWhenHeld, value, __ATOMIC_RELEASE);
  }
  // Requests are held and queued, as between a query-stop and its cancel on an opened reader.
  void Hold() {
    SetStates(slot::HoldRequests, slot::StopPending);
    SetQueueWhenHeld(1);
  }
  // The query-stop is cancelled: requests go through again, the held ones first.
  void Release(ULONG queueState = slot::AllowRequests, ULONG deviceState = slot::Started) {
    SetStates(queueState, deviceState);
    AsSlotDriver([&] { slot::ReleaseHeldRequests(&Slot()); });
  }

  LONG OutstandingIO() { return __atomic_load_n(&Slot().OutstandingIO, __ATOMIC_ACQUIRE); }
  std::size_t Held() {
    KIRQL irql;
    KeAcquireSpinLock(&Slot().QueueLock, &irql);
    std::size_t count = 0;
    for (PLIST_ENTRY entry = Slot().NewRequestsQueue.Flink; entry != &Slot().NewRequestsQueue;
         entry = entry->Flink) {
      ++count;
    }
    KeReleaseSpinLock(&Slot().QueueLock, irql);
    return count;
  }

  // Builds a device-control request of `code` with `input` and an output buffer of
  // `outputSize` bytes (filled with kUntouched). `keep`: the request comes back to the test
  // (ReaderRequest::Keep). `cancelFirst`: IoCancelIrp before it is sent.
  DeviceCall Build(ULONG code, const Bytes& input, ULONG outputSize, bool keep = false) {
    ReaderRequest* request = requests_.emplace_back(std::make_unique<ReaderRequest>()).get();
    Bytes* output = &outputs_.emplace_back(outputSize, kUntouched);
    request->irp = IoBuildDeviceIoControlRequest(
        code, reader_, input.empty() ? nullptr : const_cast<UCHAR*>(input.data()),
        static_cast<ULONG>(input.size()), output->empty() ? nullptr : output->data(),
        outputSize, FALSE, &request->done, &request->iosb);
    EXPECT_NE(request->irp, nullptr);
    if (keep) request->Keep();
    return {request, output};
  }
  NTSTATUS Call(DeviceCall call) {
    call.request->returned = IoCallDriver(reader_, call.request->irp);
    return call.request->returned;
  }
  DeviceCall Send(ULONG code, const Bytes& input, ULONG outputSize, bool keep = false) {
    DeviceCall call = Build(code, input, outputSize, keep);
    Call(call);
    return call;
  }
  // An escape carrying `bytes`, answered with at most `outputSize` bytes.
  DeviceCall Escape(const Bytes& bytes, ULONG outputSize = 64, bool keep = false) {
    return Send(slot::IOCTL_VENDOR_CCID_ESCAPE, bytes, outputSize, keep);
  }
  static RootStep EscapeAnswer(const Bytes& data, UCHAR status = 0, UCHAR error = 0) {
    return {STATUS_SUCCESS, CcidAnswer(slot::RDR_to_PC_Escape, data, status, error)};
  }
  // The payload of the n-th escape the root saw.
  Bytes EscapeSent(std::size_t n) {
    std::vector<Bytes> sent = root_.SentMessages();
    if (n >= sent.size()) return {};
    EXPECT_EQ(sent[n][0], slot::PC_to_RDR_Escape);
    return Bytes(sent[n].begin() + slot::CcidHeaderSize, sent[n].end());
  }
  static Bytes Head(const Bytes& bytes, std::size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + std::min(n, bytes.size()));
  }

  std::deque<Bytes> outputs_;
};

// ---- The gate -----------------------------------------------------------------------------------

TEST_F(DeviceControl, EachQueueAndDeviceStateGivesItsOutcome) {
  enum Outcome { Queued, SucceededEmpty, NoSuchDevice, DeletePending, Served };
  struct Case {
    const char* name;
    ULONG queueState;
    UCHAR queueWhenHeld;
    ULONG deviceState;
    Outcome outcome;
  };
  const Case cases[] = {
      {"held, polling started", slot::HoldRequests, 1, slot::StopPending, Queued},
      {"held, never opened", slot::HoldRequests, 1, slot::NotStarted, Queued},
      {"held, not queueing", slot::HoldRequests, 0, slot::NotStarted, SucceededEmpty},
      {"held, not queueing, even removed", slot::HoldRequests, 0, slot::Removed, SucceededEmpty},
      {"allowed, removed", slot::AllowRequests, 1, slot::Removed, NoSuchDevice},
      {"failing, removed", slot::FailRequests, 0, slot::Removed, NoSuchDevice},
      {"allowed, started", slot::AllowRequests, 0, slot::Started, Served},
      // Failed as the held ones are: let through, the request's exchange would wait in the
      // root, which holds it until its own removal, behind the reader's.
      {"failing, surprise-removed", slot::FailRequests, 1, slot::SurpriseRemoved, DeletePending},
      {"failing, being removed", slot::FailRequests, 1, slot::RemovePending, DeletePending},
  };
  SetCardState(SCARD_PRESENT);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetStates(c.queueState, c.deviceState);
    SetQueueWhenHeld(c.queueWhenHeld);
    DeviceCall call = Send(IOCTL_SMARTCARD_GET_STATE, {}, 8);
    EXPECT_EQ(OutstandingIO(), 1);  // a held request holds no count either
    EXPECT_EQ(KeReadStateEvent(&Slot().StopEvent), 1);
    switch (c.outcome) {
      case Queued:
        EXPECT_EQ(call.request->returned, STATUS_PENDING);
        EXPECT_FALSE(call.request->Completed());
        EXPECT_EQ(Held(), 1u);
        Release();  // served as a new arrival
        EXPECT_EQ(Held(), 0u);
        EXPECT_EQ(call.request->Wait(), STATUS_SUCCESS);
        EXPECT_EQ(call.request->iosb.Information, sizeof(ULONG));
        EXPECT_EQ(Head(*call.output, 4), (Bytes{SCARD_PRESENT, 0, 0, 0}));
        break;
      case SucceededEmpty:
        EXPECT_EQ(call.request->returned, STATUS_SUCCESS);
        EXPECT_EQ(call.request->Wait(), STATUS_SUCCESS);
        EXPECT_EQ(call.request->iosb.Information, 0u);
        EXPECT_EQ(*call.output, Bytes(8, kUntouched));
        EXPECT_EQ(Held(), 0u);
        break;
      case NoSuchDevice:
        EXPECT_EQ(call.request->returned, STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(call.request->Wait(), STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(*call.output, Bytes(8, kUntouched));
        break;
      case DeletePending:
        EXPECT_EQ(call.request->returned, STATUS_DELETE_PENDING);
        EXPECT_EQ(call.request->Wait(), STATUS_DELETE_PENDING);
        EXPECT_EQ(call.request->iosb.Information, 0u);
        EXPECT_EQ(*call.output, Bytes(8, kUntouched));
        EXPECT_TRUE(root_.SentMessages().empty()) << "nothing went to the root";
        break;
      case Served:
        EXPECT_EQ(call.request->returned, STATUS_SUCCESS);
        EXPECT_EQ(call.request->Wait(), STATUS_SUCCESS);
        EXPECT_EQ(call.request->iosb.Information, sizeof(ULONG));
        EXPECT_EQ(Head(*call.output, 4), (Bytes{SCARD_PRESENT, 0, 0, 0}));
        break;
    }
    EXPECT_EQ(OutstandingIO(), 1);
  }
  EXPECT_TRUE(root_.SentMessages().empty());
}

TEST_F(DeviceControl, RequestOfAnotherMajorFunctionIsRefusedUnsuccessful) {
  // The driver routes only IRP_MJ_DEVICE_CONTROL to this routine, so an internal device
  // control is handed to it here as the I/O manager would hand it over: the next stack
  // location made current, naming the reader.
  SetStates(slot::AllowRequests, slot::Started);
  ReaderRequest* request = requests_.emplace_back(std::make_unique<ReaderRequest>()).get();
  request->irp = IoBuildDeviceIoControlRequest(IOCTL_SMARTCARD_GET_STATE, reader_, nullptr, 0,
                                               nullptr, 0, TRUE, &request->done, &request->iosb);
  ASSERT_NE(request->irp, nullptr);
  IoSetNextIrpStackLocation(request->irp);
  IoGetCurrentIrpStackLocation(request->irp)->DeviceObject = reader_;
  ASSERT_EQ(IoGetCurrentIrpStackLocation(request->irp)->MajorFunction,
            IRP_MJ_INTERNAL_DEVICE_CONTROL);
  NTSTATUS returned = STATUS_PENDING;
  AsSlotDriver([&] { returned = slot::DispatchDeviceControl(reader_, request->irp); });
  EXPECT_EQ(returned, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(request->Wait(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(OutstandingIO(), 1);
}

TEST_F(DeviceControl, RequestInFlightHoldsTheCountUntilItIsDone) {
  // A query-stop waits on StopEvent while a request is with SMCLIB: the count is 2 while the
  // escape waits for the root, and back at 1, with StopEvent set, once the request is done.
  SetStates(slot::AllowRequests, slot::Started);
  root_.Answer(Pending(EscapeAnswer({0x90, 0x00}), 10));
  DeviceCall call = Build(slot::IOCTL_VENDOR_CCID_ESCAPE, {0x01}, 8);
  std::function<void()> sender = [&] { Call(call); };
  HANDLE thread = rvq8test::Spawn(&sender);
  AdvanceMs(5);  // the sender is blocked on the root's answer, due at 10 ms
  EXPECT_FALSE(call.request->Completed());
  EXPECT_EQ(OutstandingIO(), 2);
  EXPECT_EQ(KeReadStateEvent(&Slot().StopEvent), 0);
  rvq8test::Join(thread);
  EXPECT_EQ(call.request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(OutstandingIO(), 1);
  EXPECT_EQ(KeReadStateEvent(&Slot().StopEvent), 1);
}

// ---- Held requests ------------------------------------------------------------------------------

TEST_F(DeviceControl, HeldRequestsAreServedInArrivalOrderWhenReleased) {
  Hold();
  std::vector<DeviceCall> calls;
  for (UCHAR i = 1; i <= 3; ++i) {
    root_.Answer(EscapeAnswer({static_cast<UCHAR>(0x10 * i)}));
    calls.push_back(Escape({i, i}));
    EXPECT_EQ(calls.back().request->returned, STATUS_PENDING);
  }
  EXPECT_EQ(Held(), 3u);
  EXPECT_EQ(OutstandingIO(), 1);
  EXPECT_TRUE(root_.SentMessages().empty());

  Release();
  EXPECT_EQ(Held(), 0u);
  for (UCHAR i = 1; i <= 3; ++i) {
    SCOPED_TRACE(static_cast<int>(i));
    EXPECT_EQ(EscapeSent(i - 1), (Bytes{i, i}));
    EXPECT_EQ(calls[i - 1].request->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(calls[i - 1].request->iosb.Information, 1u);
    EXPECT_EQ(Head(*calls[i - 1].output, 1), (Bytes{static_cast<UCHAR>(0x10 * i)}));
  }
  EXPECT_EQ(OutstandingIO(), 1);
}

TEST_F(DeviceControl, HeldRequestsFailDeletePendingWhenReleasedToAGoneDevice) {
  Hold();
  DeviceCall first = Escape({1});
  DeviceCall second = Send(IOCTL_SMARTCARD_GET_STATE, {}, 4);
  Release(slot::FailRequests, slot::SurpriseRemoved);
  for (DeviceCall call : {first, second}) {
    EXPECT_EQ(call.request->Wait(), STATUS_DELETE_PENDING);
    EXPECT_EQ(call.request->iosb.Information, 0u);
  }
  EXPECT_TRUE(root_.SentMessages().empty());
  EXPECT_EQ(OutstandingIO(), 1);
}

TEST_F(DeviceControl, CancelWhileHeldCompletesOnlyThatRequestCancelled) {
  Hold();
  root_.Answer(EscapeAnswer({0xA1}));
  root_.Answer(EscapeAnswer({0xA3}));
  DeviceCall first = Escape({1});
  DeviceCall second = Escape({2});
  DeviceCall third = Escape({3});
  EXPECT_EQ(IoCancelIrp(second.request->irp), TRUE);
  EXPECT_EQ(second.request->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(second.request->iosb.Information, 0u);
  EXPECT_EQ(Held(), 2u);
  EXPECT_FALSE(first.request->Completed());

  Release();
  EXPECT_EQ(first.request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(third.request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(EscapeSent(0), Bytes{1});
  EXPECT_EQ(EscapeSent(1), Bytes{3});
  EXPECT_EQ(root_.SentMessages().size(), 2u);
  EXPECT_EQ(OutstandingIO(), 1);
}

TEST_F(DeviceControl, RequestCancelledBeforeItIsQueuedIsCompletedCancelledByTheQueueing) {
  // The cancel comes before the queueing sets the cancel routine: IoCancelIrp finds none to
  // call, so the queueing sees the mark, takes its routine back and completes the request.
  Hold();
  DeviceCall call = Build(slot::IOCTL_VENDOR_CCID_ESCAPE, {1}, 8);
  EXPECT_EQ(IoCancelIrp(call.request->irp), FALSE);
  EXPECT_EQ(Call(call), STATUS_PENDING);
  EXPECT_TRUE(call.request->Completed());
  EXPECT_EQ(call.request->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(call.request->iosb.Information, 0u);
  EXPECT_EQ(Held(), 0u);
  EXPECT_EQ(OutstandingIO(), 1);
  Release();
  EXPECT_TRUE(root_.SentMessages().empty());
}

TEST_F(DeviceControl, RequestHeldAgainAfterAReleaseStaysCancelable) {
  // Released while the device holds requests once more (a second query-stop came first), the
  // request is queued again and a cancel still finds it.
  Hold();
  DeviceCall call = Escape({1});
  Release(slot::HoldRequests, slot::StopPending);
  EXPECT_EQ(Held(), 1u);
  EXPECT_FALSE(call.request->Completed());
  EXPECT_EQ(IoCancelIrp(call.request->irp), TRUE);
  EXPECT_EQ(call.request->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(Held(), 0u);
  EXPECT_EQ(OutstandingIO(), 1);
}

// ---- Cancel against release and against queueing: each order on purpose, then at random ----

class HeldCancelRace : public DeviceControl {
 protected:
  // Stands between IoCancelIrp's taking of the cancel routine and the routine's body: the
  // window in which a release finds the request marked and its routine gone.
  struct Gate {
    KEVENT entered;
    KEVENT proceed;
  };
  static inline Gate* gate_ = nullptr;
  static void GatedCancel(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeSetEvent(&gate_->entered, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&gate_->proceed, Executive, KernelMode, FALSE, nullptr);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    irp->CancelIrql = irql;
    slot::CancelQueuedRequest(device, irp);
  }

  void TearDown() override {
    gate_ = nullptr;
    DeviceControl::TearDown();
  }

  // Runs `body` in a platform thread of its own; Join waits for it.
  HANDLE Start(std::function<void()>* body) { return rvq8test::Spawn(body); }
};

TEST_F(HeldCancelRace, CancelRoutineRunningWhenTheReleaseComesOwnsTheRequest) {
  // The cancel has marked the request and taken its routine; before the routine unlinks it,
  // the release reaches it. The release leaves it (its entry pointing to itself) and serves
  // the others; the routine then completes it, once, cancelled.
  Hold();
  root_.Answer(EscapeAnswer({0xA1}));
  root_.Answer(EscapeAnswer({0xA3}));
  DeviceCall first = Escape({1});
  DeviceCall second = Escape({2}, 8, /*keep=*/true);
  DeviceCall third = Escape({3});
  Gate gate;
  KeInitializeEvent(&gate.entered, NotificationEvent, FALSE);
  KeInitializeEvent(&gate.proceed, NotificationEvent, FALSE);
  gate_ = &gate;
  ASSERT_EQ(IoSetCancelRoutine(second.request->irp, GatedCancel), slot::CancelQueuedRequest);

  BOOLEAN cancelled = FALSE;
  std::function<void()> canceller = [&] { cancelled = IoCancelIrp(second.request->irp); };
  HANDLE thread = Start(&canceller);
  KeWaitForSingleObject(&gate.entered, Executive, KernelMode, FALSE, nullptr);
  Release();
  EXPECT_EQ(first.request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(third.request->Wait(), STATUS_SUCCESS);
  EXPECT_FALSE(second.request->Completed());
  EXPECT_EQ(Held(), 0u);
  KeSetEvent(&gate.proceed, IO_NO_INCREMENT, FALSE);
  rvq8test::Join(thread);
  EXPECT_EQ(cancelled, TRUE);
  EXPECT_EQ(second.request->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(root_.SentMessages().size(), 2u);
  EXPECT_EQ(OutstandingIO(), 1);
}

TEST_F(HeldCancelRace, ReleaseThatTakesTheRoutineOfAMarkedRequestCompletesItCancelled) {
  // IoCancelIrp has marked the request but not yet taken its routine (the test stands in for
  // it, under the cancel spin lock) when the release takes the routine back: the release
  // completes the request cancelled, after the others, and the cancel then finds no routine.
  Hold();
  root_.Answer(EscapeAnswer({0xA1}));
  DeviceCall first = Escape({1}, 8, /*keep=*/true);
  DeviceCall second = Escape({2});
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  __atomic_store_n(&first.request->irp->Cancel, TRUE, __ATOMIC_RELEASE);
  IoReleaseCancelSpinLock(irql);
  Release();
  EXPECT_EQ(first.request->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(second.request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(EscapeSent(0), Bytes{2});
  EXPECT_EQ(IoCancelIrp(first.request->irp), FALSE);  // the rest of the cancel: nothing to call
  EXPECT_EQ(Held(), 0u);
  EXPECT_EQ(OutstandingIO(), 1);
}

TEST_F(HeldCancelRace, CancelAfterTheReleaseFindsTheRequestServed) {
  Hold();
  root_.Answer(EscapeAnswer({0x90, 0x00}));
  DeviceCall call = Escape({1}, 8, /*keep=*/true);
  Release();
  EXPECT_EQ(call.request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(IoCancelIrp(call.request->irp), FALSE);
  call.request->Release();
  EXPECT_EQ(call.request->iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(Head(*call.output, 2), (Bytes{0x90, 0x00}));
}

TEST_F(HeldCancelRace, AtRandomCancelAgainstReleaseCompletesEachRequestOnce) {
  // A canceller and a releaser let go together, each after a random number of yields. Each
  // request ends exactly once (the verifier fails a second completion or one with a cancel
  // routine still set): cancelled, or served by SMCLIB (GET_STATE).
  constexpr int kRounds = 150;
  const unsigned seed = rvq8test::StressSeed();
  SCOPED_TRACE(testing::Message() << "stress seed " << seed << " (RVQ8_STRESS_SEED replays it)");
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> spins(0, 40);
  int cancelled = 0, served = 0;
  for (int round = 0; round < kRounds; ++round) {
    Hold();
    DeviceCall call = Send(IOCTL_SMARTCARD_GET_STATE, {}, 4, /*keep=*/true);
    ASSERT_EQ(call.request->returned, STATUS_PENDING);
    int cancelSpins = spins(random), releaseSpins = spins(random);
    std::function<void()> canceller = [&] {
      for (int i = 0; i < cancelSpins; ++i) rvq8test::YieldToOthers();
      IoCancelIrp(call.request->irp);
    };
    std::function<void()> releaser = [&] {
      for (int i = 0; i < releaseSpins; ++i) rvq8test::YieldToOthers();
      Release();
    };
    HANDLE a = Start(&canceller);
    HANDLE b = Start(&releaser);
    rvq8test::Join(a);
    rvq8test::Join(b);
    NTSTATUS status = call.request->Wait();
    call.request->Release();
    ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << status;
    (status == STATUS_CANCELLED ? cancelled : served)++;
    ASSERT_EQ(Held(), 0u);
    ASSERT_EQ(OutstandingIO(), 1);
  }
  EXPECT_EQ(cancelled + served, kRounds);
  // Both outcomes of the race occurred (the spins, scheduling points each, shift the two
  // threads against each other from round to round).
  EXPECT_GT(cancelled, 0) << "no round was cancelled";
  EXPECT_GT(served, 0) << "no round was served";
}

TEST_F(HeldCancelRace, AtRandomCancelAgainstQueueingCompletesEachRequestOnceCancelled) {
  // The cancel comes before, during or after the queueing; whoever owns the request then
  // completes it, cancelled, and nothing stays held.
  constexpr int kRounds = 150;
  const unsigned seed = rvq8test::StressSeed();
  SCOPED_TRACE(testing::Message() << "stress seed " << seed << " (RVQ8_STRESS_SEED replays it)");
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> spins(0, 40);
  int byRoutine = 0, byQueueing = 0;
  Hold();
  for (int round = 0; round < kRounds; ++round) {
    DeviceCall call = Build(IOCTL_SMARTCARD_GET_STATE, {}, 4, /*keep=*/true);
    int cancelSpins = spins(random), sendSpins = spins(random);
    BOOLEAN routineRan = FALSE;
    std::function<void()> canceller = [&] {
      for (int i = 0; i < cancelSpins; ++i) rvq8test::YieldToOthers();
      routineRan = IoCancelIrp(call.request->irp);
    };
    std::function<void()> sender = [&] {
      for (int i = 0; i < sendSpins; ++i) rvq8test::YieldToOthers();
      Call(call);
    };
    HANDLE a = Start(&canceller);
    HANDLE b = Start(&sender);
    rvq8test::Join(a);
    rvq8test::Join(b);
    ASSERT_EQ(call.request->returned, STATUS_PENDING);
    ASSERT_EQ(call.request->Wait(), STATUS_CANCELLED);
    call.request->Release();
    (routineRan ? byRoutine : byQueueing)++;
    ASSERT_EQ(Held(), 0u);
    ASSERT_EQ(OutstandingIO(), 1);
  }
  EXPECT_EQ(byRoutine + byQueueing, kRounds);
  EXPECT_GT(byRoutine, 0) << "the cancel routine never completed the request";
  EXPECT_GT(byQueueing, 0) << "the queueing never completed the request";
}

// ---- Vendor codes and the escape ----------------------------------------------------------------

class VendorCodes : public DeviceControl {
 protected:
  void SetUp() override {
    DeviceControl::SetUp();
    if (HasFatalFailure()) return;
    SetStates(slot::AllowRequests, slot::Started);
  }
};

TEST_F(VendorCodes, EscapeOfFiveBytesReturnsExactlyTheThreeAnswerBytesWithBothDumps) {
  Trace(0x20);
  root_.Answer(EscapeAnswer({0xC1, 0xC2, 0xC3}));
  DeviceCall call = Escape({0x01, 0x02, 0x03, 0x04, 0x05}, 16);
  EXPECT_EQ(call.request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(call.request->iosb.Information, 3u);
  Bytes expected(16, kUntouched);
  expected[0] = 0xC1, expected[1] = 0xC2, expected[2] = 0xC3;
  EXPECT_EQ(*call.output, expected);

  ASSERT_EQ(root_.SentMessages().size(), 1u);
  const Bytes message = root_.SentMessages()[0];
  EXPECT_EQ(Head(message, 6), (Bytes{0x6B, 0x05, 0x00, 0x00, 0x00, Reader().SlotIndex}));
  EXPECT_EQ(EscapeSent(0), (Bytes{0x01, 0x02, 0x03, 0x04, 0x05}));
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"ESC Send :  01 02 03 04 05 ",
                                                  "ESC Recv :  C1 C2 C3 "}));
}

TEST_F(VendorCodes, FailedEscapeGivesTheExchangeStatusNoOutputAndABareReceiveLine) {
  Trace(0x20);
  root_.Answer(Fails(STATUS_IO_DEVICE_ERROR));
  DeviceCall call = Escape({0x0A, 0x0B}, 8);
  EXPECT_EQ(call.request->Wait(), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(call.request->iosb.Information, 0u);
  EXPECT_EQ(*call.output, Bytes(8, kUntouched));
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"ESC Send :  0A 0B ", "ESC Recv :"}));
}

TEST_F(VendorCodes, CommandFailedInsideTheCouplerStillAnswersSuccessWithItsData) {
  Trace(0x21);
  root_.Answer(EscapeAnswer({0x6A, 0x81}, /*status=*/0x40, /*error=*/0xFE));
  DeviceCall call = Escape({0x55}, 8);
  EXPECT_EQ(call.request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(Head(*call.output, 2), (Bytes{0x6A, 0x81}));
  EXPECT_EQ(CountLines("CCID error FE"), 1u);
}

TEST_F(VendorCodes, AcceptedCodesAnswerSuccessWithNoDataAndSendNothing) {
  for (ULONG code : {slot::IOCTL_VENDOR_ACCEPTED_2049, slot::IOCTL_VENDOR_ACCEPTED_2050}) {
    SCOPED_TRACE(code);
    DeviceCall call = Send(code, {1, 2, 3}, 100);
    EXPECT_EQ(call.request->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(call.request->iosb.Information, 0u);
    EXPECT_EQ(*call.output, Bytes(100, kUntouched));
  }
  EXPECT_TRUE(root_.SentMessages().empty());
}

TEST_F(VendorCodes, OtherCodesAndVendorAttributesAreNotSupported) {
  struct Case {
    const char* name;
    ULONG code;
    Bytes input;
  };
  const ULONG vendorTag = SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0x0001);
  Bytes tag(4);
  std::memcpy(tag.data(), &vendorTag, 4);
  const Case cases[] = {
      {"0x31200C", SCARD_CTL_CODE(2051), {1}},
      {"0x312FFC", SCARD_CTL_CODE(3071), {}},
      {"vendor attribute read", IOCTL_SMARTCARD_GET_ATTRIBUTE, tag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceCall call = Send(c.code, c.input, 16);
    EXPECT_EQ(call.request->Wait(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(call.request->iosb.Information, 0u);
    EXPECT_EQ(*call.output, Bytes(16, kUntouched));
  }
  EXPECT_EQ(SCARD_CTL_CODE(2051), 0x31200Cu);
  EXPECT_TRUE(root_.SentMessages().empty());
}

TEST_F(VendorCodes, EscapeBuffersAreCheckedOnBothSides) {
  // The input must fit SMCLIB's 576-byte request buffer; the answer must fit the caller's
  // output. A refused input sends nothing; an answer that does not fit hands over nothing.
  struct Case {
    const char* name;
    ULONG inputLength;
    ULONG answerLength;  // escape answer's payload bytes
    ULONG outputSize;
    NTSTATUS status;
    bool sent;
    std::vector<std::string> trace;  // mask 0x01: failures only
  };
  const Case cases[] = {
      {"empty escape", 0, 2, 8, STATUS_SUCCESS, true, {}},
      {"input fills the request buffer", 576, 1, 8, STATUS_SUCCESS, true, {}},
      {"input one byte too long", 577, 0, 8, STATUS_INVALID_PARAMETER, false,
       {"ESC Send : too long 00000241"}},
      {"input far too long", 1014, 0, 8, STATUS_INVALID_PARAMETER, false,
       {"ESC Send : too long 000003F6"}},
      {"answer fills the output", 4, 290, 290, STATUS_SUCCESS, true, {}},
      {"answer one byte too long", 1, 3, 2, STATUS_BUFFER_TOO_SMALL, true,
       {"ESC Recv : no room for 00000003"}},
      {"answer without any output", 1, 1, 0, STATUS_BUFFER_TOO_SMALL, true,
       {"ESC Recv : no room for 00000001"}},
      {"no answer data, no output", 1, 0, 0, STATUS_SUCCESS, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trace(0);
    std::filesystem::remove(machine().driveC() / "rvq8pcsc_slot.log");
    Trace(1);
    std::size_t sentBefore = root_.SentMessages().size();
    Bytes input(c.inputLength);
    for (ULONG i = 0; i < c.inputLength; ++i) input[i] = static_cast<UCHAR>(i);
    Bytes answer(c.answerLength);
    for (ULONG i = 0; i < c.answerLength; ++i) answer[i] = static_cast<UCHAR>(0xFF - i);
    if (c.sent) root_.Answer(EscapeAnswer(answer));
    DeviceCall call = Escape(input, c.outputSize);
    EXPECT_EQ(call.request->Wait(), c.status);
    EXPECT_EQ(root_.SentMessages().size(), sentBefore + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(EscapeSent(sentBefore), input);
    }
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(call.request->iosb.Information, c.answerLength);
      EXPECT_EQ(Head(*call.output, c.answerLength), answer);
    } else {
      EXPECT_EQ(call.request->iosb.Information, 0u);
      EXPECT_EQ(*call.output, Bytes(c.outputSize, kUntouched));
    }
    Trace(0);
    EXPECT_EQ(LogTexts(), c.trace);
  }
  EXPECT_EQ(root_.UnusedExchangeSteps(), 0u);
}

}  // namespace
