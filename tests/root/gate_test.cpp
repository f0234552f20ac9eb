// The request gate and the private bus requests: hold, replay in order, one device-control
// request in service at a time, cancel (also at the moment of holding), fail, refuse; the
// slot-change word; the parked IOCTL_BUS_WAIT_SLOT requests; the outstanding-request count.
#include <atomic>

#include "tests/root/unit_fixture.h"

namespace roottest {
namespace {

using namespace rvq8pcsc_root;

// Sends requests straight to a bus device whose USB side is a scripted device, and checks what the
// device's gate does with them in each state. Before a start, or after a query-stop, requests are
// held. A start replays them in arrival order, a surprise removal fails them, and an exchange in
// service holds whatever arrives behind it. Tests read the outcome from request status, completion
// order, the driver's log and the transfers the scripted device saw. The outstanding count rests
// at 1 for a live device, so a final 1 means that no request left its count behind.
const std::vector<UCHAR> kPowerOn = CcidMessage(0x62, {});

class GateTest : public UnitTest {
 protected:
  // Builds the request without sending it. The internal path is the default here, unlike in the
  // two helpers below, so a test must pass false to get a poll that goes through device control
  // and writes log lines.
  std::unique_ptr<BusRequest> SlotChange(PDEVICE_OBJECT bus, bool internal = true) {
    return std::make_unique<BusRequest>(bus, IOCTL_BUS_GET_SLOT_CHANGE, std::vector<UCHAR>(4, 0),
                                        4, internal);
  }
  // Leaves the last argument out and so goes through device control, the path on which the driver
  // accepts an exchange. The message is wrapped in a slot buffer and the full work buffer size is
  // offered for the answer.
  std::unique_ptr<BusRequest> Exchange(PDEVICE_OBJECT bus, const std::vector<UCHAR>& message) {
    return std::make_unique<BusRequest>(bus, IOCTL_BUS_CCID_EXCHANGE, SlotBuffer(message),
                                        BusWorkBufferSize);
  }
  // The first input byte is the slot index. The vector is passed on as given, so a test can also
  // send an empty input or an index out of range.
  std::unique_ptr<BusRequest> WaitSlot(PDEVICE_OBJECT bus, std::vector<UCHAR> input,
                                       bool internal = false) {
    return std::make_unique<BusRequest>(bus, IOCTL_BUS_WAIT_SLOT, std::move(input), 4, internal);
  }
  // Records, in completion order, the name of each request given.
  void Record(BusRequest& request, std::string name) {
    // The callback holds its own copy of the name but only a pointer to the fixture. It runs on
    // whichever thread completes the request, hence the lock.
    request.OnCompletion([this, name] {
      std::lock_guard<std::mutex> guard(orderMutex_);
      order_.push_back(name);
    });
  }
  // Returns a copy taken under the lock, so a caller can compare it while other completions are
  // still being appended.
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> guard(orderMutex_);
    return order_;
  }
  static std::vector<UCHAR> WordBytes(ULONG word) {
    std::vector<UCHAR> bytes(4);
    std::memcpy(bytes.data(), &word, 4);
    return bytes;
  }

 private:
  // Guards order_, which completion callbacks on different threads may append to.
  std::mutex orderMutex_;
  std::vector<std::string> order_;
};

// Mixes internal and device-control requests in one queue, so the check on order covers both paths
// together and not each one alone.
TEST_F(GateTest, RequestsBeforeTheStartAreHeldAndServedInArrivalOrder) {
  PDEVICE_OBJECT bus = Plug();
  ASSERT_NE(bus, nullptr);
  std::size_t mark = LogMark();
  auto first = SlotChange(bus);
  auto exchange = Exchange(bus, kPowerOn);
  auto polled = SlotChange(bus, false);
  auto last = SlotChange(bus);
  Record(*first, "first");
  Record(*exchange, "exchange");
  Record(*polled, "polled");
  Record(*last, "last");
  for (BusRequest* r : {first.get(), exchange.get(), polled.get(), last.get()}) {
    EXPECT_EQ(r->Send(), STATUS_PENDING);
    EXPECT_FALSE(r->Done());
  }
  // Held requests keep no count.
  EXPECT_EQ(Outstanding(bus), 1);
  std::vector<std::string> texts = LogSince(mark);
  // Four requests are held but only the two device-control ones, the exchange and the second poll,
  // write this line. Holding an internal request is silent.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Bus_IoCtl->HoldRequests"), 2);
  EXPECT_TRUE(IsFileLine(LineAfter(texts, "Bus_IoCtl->HoldRequests"), "busenum"));

  // The answer must be scripted before the start, because the start itself replays the exchange.
  // Without a script the replayed exchange would sit waiting for its bulk-in.
  usb.ScriptIn({STATUS_SUCCESS, CcidMessage(0x80, {0x3B, 0x00}), false});
  ASSERT_TRUE(NT_SUCCESS(Start(bus)));
  for (BusRequest* r : {first.get(), exchange.get(), polled.get(), last.get()}) {
    r->Wait();
    EXPECT_EQ(r->status(), STATUS_SUCCESS);
  }
  // The exchange needs a USB round trip and the polls do not, yet the polls behind it must not
  // overtake it.
  EXPECT_EQ(Order(), (std::vector<std::string>{"first", "exchange", "polled", "last"}));
  EXPECT_EQ(first->output(), std::vector<UCHAR>(4, 0));
  EXPECT_EQ(exchange->output(), CcidMessage(0x80, {0x3B, 0x00}));
  EXPECT_EQ(usb.Sent(), std::vector<std::vector<UCHAR>>{kPowerOn});
  EXPECT_EQ(Outstanding(bus), 1);
}

// The gate closes behind an exchange even on a running device, and a poll that would need no USB
// traffic is held as well.
TEST_F(GateTest, ExchangeInServiceHoldsTheNextOnesUntilItEnds) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  auto first = Exchange(bus, CcidMessage(0x6F, {1}));
  auto second = Exchange(bus, CcidMessage(0x6F, {2}));
  auto poll = SlotChange(bus);
  Record(*first, "first");
  Record(*second, "second");
  Record(*poll, "poll");
  // Call returns only when the request has ended, and this one ends only once the test answers it,
  // so it needs a thread of its own.
  Thread sender([&] { first->Call(); });
  usb.inWaiting().Wait();  // the first waits for its answer
  // One for the resting count and one for the exchange in service. The two requests sent next are
  // held and would not raise it.
  EXPECT_EQ(Outstanding(bus), 2);
  EXPECT_EQ(second->Send(), STATUS_PENDING);
  EXPECT_EQ(poll->Send(), STATUS_PENDING);
  EXPECT_FALSE(second->Done());
  EXPECT_FALSE(poll->Done());
  // The second exchange has not reached the device, so the only bulk-out is the first one's.
  EXPECT_EQ(usb.Count("out"), 1);

  // Script the second answer before releasing the first. The end of the first exchange replays the
  // second, which must find its answer ready.
  usb.ScriptIn({STATUS_SUCCESS, CcidMessage(0x80, {2}), false});
  usb.AnswerIn(CcidMessage(0x80, {1}));
  sender.Join();
  second->Wait();
  poll->Wait();
  EXPECT_EQ(Order(), (std::vector<std::string>{"first", "second", "poll"}));
  EXPECT_EQ(first->output(), CcidMessage(0x80, {1}));
  EXPECT_EQ(second->output(), CcidMessage(0x80, {2}));
  EXPECT_EQ(poll->status(), STATUS_SUCCESS);
  // Each o is a bulk-out and each i a bulk-in. Overlapping exchanges would show as "ooii".
  EXPECT_EQ(usb.Order(), "oioi");
  EXPECT_EQ(Outstanding(bus), 1);
}

// Four threads send 25 exchanges each while two more threads poll. An answer that reached the
// wrong request, or two exchanges that overlapped on the pipes, would show up in the checks at the
// end.
TEST_F(GateTest, ConcurrentExchangesAreServedOneAtATime) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  // With echo on, the device answers each message with the same bytes except the first, which
  // becomes 0x80. That lets each thread work out its own expected answer.
  usb.SetEcho(true);
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> mismatches{0};
  std::vector<std::unique_ptr<Thread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<Thread>([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and round make each message unique. The last argument runs from 0 to 99 and so
        // fits a byte: thread 2, round 3 gives 2 * 25 + 3 = 53.
        std::vector<UCHAR> message = CcidMessage(0x6F, {UCHAR(t), UCHAR(i)}, UCHAR(t * kEach + i));
        BusRequest request(bus, IOCTL_BUS_CCID_EXCHANGE, SlotBuffer(message), BusWorkBufferSize);
        std::vector<UCHAR> expected = message;
        expected[0] = 0x80;
        if (request.Call() != STATUS_SUCCESS || request.output() != expected) ++mismatches;
      }
    }));
  }
  // Pollers meanwhile, as the readers' polling threads.
  std::atomic<int> pollFailures{0};
  for (int t = 0; t < 2; ++t) {
    threads.push_back(std::make_unique<Thread>([&] {
      for (int i = 0; i < kEach; ++i) {
        if (SlotChange(bus)->Call() != STATUS_SUCCESS) ++pollFailures;
      }
    }));
  }
  // The counters and the transfer log are read right after this, so it relies on destroying a
  // Thread waiting for it to finish.
  threads.clear();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(pollFailures.load(), 0);
  std::string order = usb.Order();
  // One o and one i per exchange gives 2 * 4 * 25 = 200 letters. The polls add none, as they cause
  // no transfer.
  ASSERT_EQ(order.size(), 2u * kThreads * kEach);
  // Steps by whole pairs. Any pair other than "oi" means that a second exchange began before the
  // previous one had its answer.
  for (std::size_t i = 0; i < order.size(); i += 2) EXPECT_EQ(order.substr(i, 2), "oi") << i;
  EXPECT_EQ(Outstanding(bus), 1);
}

TEST_F(GateTest, CancelledHeldRequestCompletesCancelledAndIsNotReplayed) {
  PDEVICE_OBJECT bus = Plug();
  ASSERT_NE(bus, nullptr);
  auto exchange = Exchange(bus, kPowerOn);
  auto poll = SlotChange(bus);
  ASSERT_EQ(exchange->Send(), STATUS_PENDING);
  ASSERT_EQ(poll->Send(), STATUS_PENDING);
  // The cancel completes the held request before it returns, which is why the next line can check
  // Done without waiting.
  exchange->Cancel();
  ASSERT_TRUE(exchange->Done());
  EXPECT_EQ(exchange->status(), STATUS_CANCELLED);
  EXPECT_EQ(exchange->information(), 0u);
  ASSERT_TRUE(NT_SUCCESS(Start(bus)));
  poll->Wait();
  EXPECT_EQ(poll->status(), STATUS_SUCCESS);
  // The start replayed the poll only. A bulk-out here would mean that the cancelled exchange had
  // been left in the queue.
  EXPECT_EQ(usb.Count("out"), 0);
  EXPECT_EQ(Outstanding(bus), 1);
}

// Covers the moment between a cancel and the hold: the request is already marked cancelled when
// the driver comes to hold it, so the driver has to notice this itself and complete it.
TEST_F(GateTest, RequestCancelledAsItIsHeldCompletesCancelledAndLeavesTheCountAlone) {
  PDEVICE_OBJECT bus = Plug();
  ASSERT_NE(bus, nullptr);
  for (bool internal : {false, true}) {
    SCOPED_TRACE(internal ? "internal" : "device control");
    auto request = internal ? SlotChange(bus) : Exchange(bus, kPowerOn);
    // Cancelled before any driver holds it: the cancel finds no routine to call.
    request->Cancel();
    // Send still reports pending although the request has already ended. The real outcome is the
    // status it was completed with.
    EXPECT_EQ(request->Send(), STATUS_PENDING);
    ASSERT_TRUE(request->Done());
    EXPECT_EQ(request->status(), STATUS_CANCELLED);
    EXPECT_EQ(Outstanding(bus), 1);
  }
  ASSERT_TRUE(NT_SUCCESS(Start(bus)));
  EXPECT_EQ(usb.Count("out"), 0);
}

TEST_F(GateTest, CancelRacingTheDrainCompletesEveryRequestOnce) {
  PDEVICE_OBJECT bus = Plug();
  ASSERT_NE(bus, nullptr);
  std::vector<std::unique_ptr<BusRequest>> requests;
  for (int i = 0; i < 200; ++i) {
    requests.push_back(SlotChange(bus));
    requests.back()->Keep();  // the test's until Wait: a cancel after its completion is legal
    ASSERT_EQ(requests.back()->Send(), STATUS_PENDING);
  }
  // Cancels from another thread while the start drains.
  Thread canceller([&] {
    for (std::size_t i = 0; i < requests.size(); i += 2) requests[i]->Cancel();
  });
  ASSERT_TRUE(NT_SUCCESS(Start(bus)));
  canceller.Join();
  for (auto& r : requests) {
    r->Wait();
    EXPECT_TRUE(r->status() == STATUS_SUCCESS || r->status() == STATUS_CANCELLED)
        << std::hex << r->status();
  }
  EXPECT_EQ(Outstanding(bus), 1);
}

// The drain has to work as a loop. If completing one replay started the next from inside it, the
// stack would grow with the number of held requests.
TEST_F(GateTest, DrainReplaysThousandsWithoutGrowingTheStack) {
  PDEVICE_OBJECT bus = Plug();
  ASSERT_NE(bus, nullptr);
  constexpr int kRequests = 2000;
  std::vector<std::unique_ptr<BusRequest>> requests;
  std::vector<std::uintptr_t> depths;
  for (int i = 0; i < kRequests; ++i) {
    requests.push_back(SlotChange(bus, i % 2 == 0));
    // The address of a local variable stands for the stack depth at the moment of completion.
    requests.back()->OnCompletion([&depths] {
      char probe;
      depths.push_back(reinterpret_cast<std::uintptr_t>(&probe));
    });
    ASSERT_EQ(requests.back()->Send(), STATUS_PENDING);
  }
  ASSERT_TRUE(NT_SUCCESS(Start(bus)));
  // All completions have run by the time Start returns, so the depths can be read here without a
  // lock or a wait.
  ASSERT_EQ(depths.size(), std::size_t{kRequests});
  auto [low, high] = std::minmax_element(depths.begin(), depths.end());
  // 4096 bytes spread over 2000 replays leaves about 2 bytes for each, far less than one nested
  // call takes, so even shallow nesting per request fails here.
  EXPECT_LT(*high - *low, 4096u) << "replays nest";
  for (auto& r : requests) EXPECT_EQ(r->status(), STATUS_SUCCESS);
}

// The requests held behind an exchange in service when the PnP manager's surprise removal
// comes (a query-stop never meets a surprise removal: the manager finishes its rebalance
// first, and a stopped device that vanished fails its restart and is removed).
TEST_F(GateTest, SurpriseRemovalFailsTheHeldAndStillAnswersTheWord) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  auto inService = Exchange(bus, CcidMessage(0x6F, {1}));
  Thread sender([&] { inService->Call(); });
  usb.inWaiting().Wait();  // in service, waiting for its answer
  auto heldExchange = Exchange(bus, kPowerOn);
  auto heldPoll = SlotChange(bus);
  ASSERT_EQ(heldExchange->Send(), STATUS_PENDING);
  ASSERT_EQ(heldPoll->Send(), STATUS_PENDING);
  SurpriseRemove(bus);
  for (BusRequest* r : {heldExchange.get(), heldPoll.get()}) {
    ASSERT_TRUE(r->Done());
    EXPECT_EQ(r->status(), STATUS_DELETE_PENDING);
    EXPECT_EQ(r->information(), 0u);
  }
  usb.AnswerIn(CcidMessage(0x80, {1}));
  sender.Join();
  EXPECT_EQ(inService->status(), STATUS_SUCCESS);
  // New requests are not refused by the gate: the word is answered, the exchange fails in
  // the bulk-out.
  EXPECT_EQ(SlotChange(bus)->Call(), STATUS_SUCCESS);
  std::size_t mark = LogMark();
  auto exchange = Exchange(bus, kPowerOn);
  EXPECT_EQ(exchange->Call(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(usb.Count("out"), 1) << "only the exchange that was in service went out";
  std::vector<std::string> texts = LogSince(mark);
  ASSERT_GE(texts.size(), 6u);
  EXPECT_EQ(texts[1], "STATUS_INVALID_DEVICE_STATE");
  EXPECT_TRUE(IsFileLine(texts[2], "usb"));
  EXPECT_EQ(texts[3], "Bulk << error C0000184");
  EXPECT_EQ(texts[4], "Bus_IoCtl");
  EXPECT_EQ(texts[5], "Status = C0000184 3221225860");
  EXPECT_EQ(Outstanding(bus), 1);
}

// Surprise removal while a drain in another thread replays an exchange that waits for its
// answer (up to 90 s): the requests held behind it fail at once, in arrival order, and the
// replayed exchange is left to finish in its own thread. A disable instead waits for the
// replayed exchange in its query-remove, and its removal then fails the held requests.
class FailWhileDrainingTest : public GateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailWhileDrainingTest, HeldRequestsFailAtOnceNotWhenTheDrainEnds) {
  const bool surprise = GetParam();
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  // The sender's reference, as the slot driver holds one through its file object: the device
  // object outlives a removal that ends while the sender still returns from its request.
  ObReferenceObject(bus);
  auto first = Exchange(bus, CcidMessage(0x6F, {1}));
  auto replayed = Exchange(bus, CcidMessage(0x6F, {2}));
  auto poll = SlotChange(bus);
  auto third = Exchange(bus, CcidMessage(0x6F, {3}));
  auto polled = SlotChange(bus, false);
  Record(*first, "first");
  Record(*replayed, "replayed");
  Record(*poll, "poll");
  Record(*third, "third");
  Record(*polled, "polled");
  Thread sender([&] { first->Call(); });
  usb.inWaiting().Wait();  // the first is in service, waiting for its answer
  for (BusRequest* r : {replayed.get(), poll.get(), third.get(), polled.get()}) {
    ASSERT_EQ(r->Send(), STATUS_PENDING);
  }
  // The first ends; its thread's drain replays the next, which waits for its answer in turn.
  usb.AnswerIn(CcidMessage(0x80, {1}));
  usb.inWaiting().Wait();
  ASSERT_TRUE(first->Done());
  EXPECT_FALSE(poll->Done());

  std::unique_ptr<Thread> remover;
  if (surprise) {
    SurpriseRemove(bus);  // returns: nothing here waits for the replayed exchange
  } else {
    // A disable: its query-remove waits for every request in progress, the replayed
    // exchange among them; the requests held behind it stay held meanwhile.
    remover = std::make_unique<Thread>([&] { Remove(bus); });
    Settle();
    EXPECT_EQ(Bus_GetPnpState(Ctx(bus)), RemovePending);
    for (BusRequest* r : {poll.get(), third.get(), polled.get()}) EXPECT_FALSE(r->Done());
    EXPECT_FALSE(replayed->Done());
    usb.AnswerIn(CcidMessage(0x80, {2}));
    // The removal fails them once the query-remove has seen the exchange end.
    remover.reset();
  }
  for (BusRequest* r : {poll.get(), third.get(), polled.get()}) {
    ASSERT_TRUE(r->Done());
    EXPECT_EQ(r->status(), STATUS_DELETE_PENDING);
    EXPECT_EQ(r->information(), 0u);
  }
  if (surprise) {
    EXPECT_FALSE(replayed->Done()) << "the held requests waited for the drain";
  }
  EXPECT_EQ(usb.Count("out"), 2);  // the failed exchange never reached the coupler

  if (surprise) usb.AnswerIn(CcidMessage(0x80, {2}));
  sender.Join();
  replayed->Wait();
  EXPECT_EQ(replayed->status(), STATUS_SUCCESS);
  EXPECT_EQ(replayed->output(), CcidMessage(0x80, {2}));
  if (surprise) {
    EXPECT_EQ(Order(),
              (std::vector<std::string>{"first", "poll", "third", "polled", "replayed"}));
    EXPECT_EQ(Outstanding(bus), 1);
  } else {
    // A replay held again goes back to the tail, so the three come in turn, not in arrival
    // order.
    std::vector<std::string> order = Order();
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 2),
              (std::vector<std::string>{"first", "replayed"}));
    std::sort(order.begin() + 2, order.end());
    EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
              (std::vector<std::string>{"poll", "polled", "third"}));
  }
  ObDereferenceObject(bus);
}

INSTANTIATE_TEST_SUITE_P(Removals, FailWhileDrainingTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return std::string(info.param ? "SurpriseRemoval" : "Disable");
                         });

TEST_F(GateTest, RequestHeldBehindAnExchangeWhileFailingFailsAtOnce) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  auto exchange = Exchange(bus, kPowerOn);
  Thread sender([&] { exchange->Call(); });
  usb.inWaiting().Wait();  // in service, waiting for its answer
  SurpriseRemove(bus);
  // Held behind the exchange in service, and failed at once rather than when it ends.
  for (bool internal : {false, true}) {
    SCOPED_TRACE(internal ? "internal" : "device control");
    auto late = SlotChange(bus, internal);
    EXPECT_EQ(late->Send(), STATUS_PENDING);
    ASSERT_TRUE(late->Done());
    EXPECT_EQ(late->status(), STATUS_DELETE_PENDING);
  }
  EXPECT_FALSE(exchange->Done());
  usb.AnswerIn(CcidMessage(0x80, {}));
  sender.Join();
  EXPECT_EQ(exchange->status(), STATUS_SUCCESS);
  // Nothing in service: a new request is served again.
  EXPECT_EQ(SlotChange(bus)->Call(), STATUS_SUCCESS);
  EXPECT_EQ(Outstanding(bus), 1);
}

// After the removal the same refusal applies to all three codes on both paths. Only the
// device-control path logs it.
TEST_F(GateTest, RemovedDeviceRefusesEveryCode) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  // The slot driver's reference keeps the device object after its removal.
  ObReferenceObject(bus);
  Remove(bus);
  for (ULONG code : {IOCTL_BUS_CCID_EXCHANGE, IOCTL_BUS_GET_SLOT_CHANGE, IOCTL_BUS_WAIT_SLOT}) {
    for (bool internal : {false, true}) {
      SCOPED_TRACE(std::to_string(code) + (internal ? " internal" : ""));
      std::size_t mark = LogMark();
      BusRequest request(bus, code, SlotBuffer(kPowerOn), BusWorkBufferSize, internal);
      EXPECT_EQ(request.Call(), STATUS_NO_SUCH_DEVICE);
      EXPECT_EQ(request.information(), 0u);
      std::vector<std::string> texts = LogSince(mark);
      if (internal) {
        EXPECT_TRUE(texts.empty());
      } else {
        ASSERT_EQ(texts.size(), 4u);
        EXPECT_EQ(texts[0], "Bus_IoCtl->STATUS_NO_SUCH_DEVICE");
        EXPECT_TRUE(IsFileLine(texts[1], "busenum"));
        EXPECT_EQ(texts[2], "Bus_IoCtl");
        EXPECT_EQ(texts[3], "Status = C000000E 3221225486");
      }
    }
  }
  EXPECT_EQ(usb.Count("out"), 0);
  // Gives back the reference taken above. The device object may go away here, so nothing may use
  // bus after this line.
  ObDereferenceObject(bus);
}

// A slot child, made by the root two seconds after its bus device started and enumerated by
// the PnP manager.
TEST_F(GateTest, SlotDeviceRefusesBusRequests) {
  slots = 1;
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  LARGE_INTEGER wait = rvq8test::Relative(2100);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  while (!pnp().Idle()) Settle();
  std::vector<PDEVICE_OBJECT> children = pnp().Node(usb.pdo()).children;
  ASSERT_EQ(children.size(), 1u);
  PDEVICE_OBJECT slot = children[0];
  ASSERT_FALSE(static_cast<RootDeviceHeader*>(slot->DeviceExtension)->IsBusDevice);
  std::size_t mark = LogMark();
  BusRequest control(slot, IOCTL_BUS_GET_SLOT_CHANGE, {}, 4);
  EXPECT_EQ(control.Call(), STATUS_INVALID_DEVICE_REQUEST);
  std::vector<std::string> texts = LogSince(mark);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "Bus_IoCtl->STATUS_INVALID_DEVICE_REQUEST");
  EXPECT_TRUE(IsFileLine(texts[1], "busenum"));
  EXPECT_EQ(texts[2], "Bus_IoCtl");
  EXPECT_EQ(texts[3], "Status = C0000010 3221225488");
  mark = LogMark();
  BusRequest internal(slot, IOCTL_BUS_GET_SLOT_CHANGE, {}, 4, true);
  EXPECT_EQ(internal.Call(), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(LogSince(mark).empty());
  // Create, cleanup and close of a slot device succeed.
  platform::IoManager::UserHandle handle;
  ASSERT_EQ(io().OpenForUser(slot, GENERIC_READ, &handle), STATUS_SUCCESS);
  io().Close(handle);
}

TEST_F(GateTest, UnknownCodeIsAnInvalidParameter) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  constexpr ULONG kUnknown =
      CTL_CODE(FILE_DEVICE_UNKNOWN, 1002, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
  std::size_t mark = LogMark();
  BusRequest control(bus, kUnknown, {1, 2, 3, 4}, 4);
  EXPECT_EQ(control.Call(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(control.information(), 0u);
  std::vector<std::string> texts = LogSince(mark);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "Bus_IoCtl->STATUS_INVALID_PARAMETER");
  EXPECT_TRUE(IsFileLine(texts[1], "busenum"));
  EXPECT_EQ(texts[2], "Bus_IoCtl");
  EXPECT_EQ(texts[3], "Status = C000000D 3221225485");
  mark = LogMark();
  // A known code on the wrong path: sent as an internal request, the exchange is treated like an
  // unknown code, and without a log line.
  EXPECT_EQ(BusRequest(bus, IOCTL_BUS_CCID_EXCHANGE, SlotBuffer(kPowerOn), 1024, true).Call(),
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(LogSince(mark).empty());
  EXPECT_EQ(usb.Count("out"), 0);
  EXPECT_EQ(Outstanding(bus), 1);
}

// The same codes that succeed from a driver are denied through a user handle. The second round
// checks that the denial comes before the hold, since a held request would leave DeviceIoControl
// waiting.
TEST_F(GateTest, ApplicationCannotSendBusRequestsEvenWhileTheyAreHeld) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  platform::IoManager::UserHandle handle;
  ASSERT_EQ(io().OpenForUser(std::u16string_view(u"\\Device\\RVQ8-00"),
                             GENERIC_READ | GENERIC_WRITE, &handle),
            STATUS_SUCCESS);
  std::vector<UCHAR> buffer = SlotBuffer(kPowerOn);
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "allowed");
    if (held) QueryStop(bus);
    for (ULONG code : {IOCTL_BUS_CCID_EXCHANGE, IOCTL_BUS_GET_SLOT_CHANGE, IOCTL_BUS_WAIT_SLOT}) {
      std::size_t mark = LogMark();
      // Starts at a value other than zero, so the check below proves that the call wrote the zero.
      ULONG_PTR returned = 99;
      EXPECT_EQ(io().DeviceIoControl(handle, code, buffer.data(), 1024, buffer.data(), 1024,
                                     &returned),
                STATUS_ACCESS_DENIED);
      EXPECT_EQ(returned, 0u);
      std::vector<std::string> texts = LogSince(mark);
      ASSERT_EQ(texts.size(), 4u);
      EXPECT_EQ(texts[0], "Bus_IoCtl->STATUS_ACCESS_DENIED");
      EXPECT_EQ(texts[3], "Status = C0000022 3221225506");
    }
  }
  // Opens the gate again, so the device is back in its running state for the final checks.
  CancelStop(bus);
  EXPECT_EQ(usb.Count("out"), 0);
  EXPECT_EQ(Outstanding(bus), 1);
  io().Close(handle);
}

// The device below refuses a rebalance's query-stop after the bus device accepted it: the PnP
// manager's cancel brings the bus device back, and the requests held meanwhile are served.
TEST_F(GateTest, QueryStopRefusedBelowIsCancelledAndTheHeldRequestsAreServed) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  QueryStop(bus);
  EXPECT_EQ(Bus_GetPnpState(Ctx(bus)), StopPending);
  auto held = SlotChange(bus);
  auto exchange = Exchange(bus, kPowerOn);
  ASSERT_EQ(held->Send(), STATUS_PENDING);
  ASSERT_EQ(exchange->Send(), STATUS_PENDING);
  usb.ScriptIn({STATUS_SUCCESS, CcidMessage(0x80, {0x3B}), false});
  CancelStop(bus);  // the refusal, then the manager's cancel-stop
  EXPECT_EQ(Bus_GetPnpState(Ctx(bus)), Started);
  EXPECT_EQ(Ctx(bus)->QueueState, ULONG{AllowRequests});
  ASSERT_TRUE(held->Done()) << "served by the cancel's drain";
  EXPECT_EQ(held->status(), STATUS_SUCCESS);
  ASSERT_TRUE(exchange->Done());
  EXPECT_EQ(exchange->status(), STATUS_SUCCESS);
  EXPECT_EQ(exchange->output(), CcidMessage(0x80, {0x3B}));
  EXPECT_EQ(pnp().Node(usb.pdo()).state, platform::DeviceNodeInfo::State::Started);
  EXPECT_EQ(Outstanding(bus), 1);
}

TEST_F(GateTest, SlotChangeWordNeedsRoomForItsFourBytes) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  for (bool internal : {false, true}) {
    // One byte short of the word. The request fails as a whole and returns no partial word.
    BusRequest small(bus, IOCTL_BUS_GET_SLOT_CHANGE, {}, 3, internal);
    EXPECT_EQ(small.Call(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.information(), 0u);
    // The input length is ignored.
    BusRequest noInput(bus, IOCTL_BUS_GET_SLOT_CHANGE, {}, 4, internal);
    EXPECT_EQ(noInput.Call(), STATUS_SUCCESS);
    EXPECT_EQ(noInput.output(), std::vector<UCHAR>(4, 0));
  }
}

// ---- IOCTL_BUS_WAIT_SLOT --------------------------------------------------------------------

struct BadSlotCase {
  // Also becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<UCHAR> input;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadSlotCase. Failures then show the name and not the raw bytes.
inline void PrintTo(const BadSlotCase& c, std::ostream* os) { *os << c.name; }

class BadSlotTest : public GateTest, public ::testing::WithParamInterface<BadSlotCase> {};

TEST_P(BadSlotTest, IsAnInvalidParameter) {
  PDEVICE_OBJECT bus = PlugAndStart();  // 4 slots
  ASSERT_NE(bus, nullptr);
  auto request = WaitSlot(bus, GetParam().input);
  EXPECT_EQ(request->Call(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Outstanding(bus), 1);
}

// With 4 slots the valid indices are 0 to 3, so 4 is the first one too high. 0xFF is -1 as a
// signed byte and would pass a check of the upper bound alone.
INSTANTIATE_TEST_SUITE_P(Indices, BadSlotTest,
                         ::testing::Values(BadSlotCase{"minus_one", {0xFF}},
                                           BadSlotCase{"slot_count", {4}},
                                           BadSlotCase{"largest", {0x7F}},
                                           BadSlotCase{"no_input", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GateTest, ParkedWaiterCompletesWhenItsSlotChanges) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  auto waiter = WaitSlot(bus, {1});
  EXPECT_EQ(waiter->Send(), STATUS_PENDING);
  // Parked without a count and without closing the gate: an exchange goes through.
  EXPECT_EQ(Outstanding(bus), 1);
  // Scripted first so that the exchange below can finish on this thread. If the parked waiter
  // closed the gate, the exchange would be held and Call would not return.
  usb.ScriptIn({STATUS_SUCCESS, CcidMessage(0x80, {}), false});
  EXPECT_EQ(Exchange(bus, kPowerOn)->Call(), STATUS_SUCCESS);
  // Slot 0 changes: not this waiter.
  usb.interruptWaiting().Wait();
  usb.Notify({0x50, 0x03});
  EXPECT_FALSE(waiter->Done());
  // Slot 1 changes (bits 2 and 3 of byte 1).
  usb.interruptWaiting().Wait();
  // Each slot has two bits, present and changed, so slot 1 owns 0x04 and 0x08, together 0x0C.
  usb.Notify({0x50, 0x0C});
  ASSERT_TRUE(waiter->Done());
  EXPECT_EQ(waiter->status(), STATUS_SUCCESS);
  // The waiter gets the whole four-byte word. The notification brought two bytes, so the last two
  // are still zero.
  EXPECT_EQ(waiter->output(), (std::vector<UCHAR>{0x50, 0x0C, 0x00, 0x00}));
  EXPECT_EQ(Outstanding(bus), 1);
}

TEST_F(GateTest, ParkedWaiterCanBeCancelledAndTheSlotTakesAnotherOne) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  auto waiter = WaitSlot(bus, {2});
  ASSERT_EQ(waiter->Send(), STATUS_PENDING);
  // A slot has room for one parked waiter. A second one is turned away at once and does not
  // replace the first.
  auto second = WaitSlot(bus, {2});
  EXPECT_EQ(second->Call(), STATUS_DEVICE_BUSY);
  waiter->Cancel();
  ASSERT_TRUE(waiter->Done());
  EXPECT_EQ(waiter->status(), STATUS_CANCELLED);
  // Parking again succeeds only if the cancel freed the slot's place.
  auto third = WaitSlot(bus, {2});
  EXPECT_EQ(third->Send(), STATUS_PENDING);
  third->Cancel();
  EXPECT_EQ(third->status(), STATUS_CANCELLED);
  EXPECT_EQ(Outstanding(bus), 1);
}

TEST_F(GateTest, RemovalCompletesParkedWaitersAndParksNoMore) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  auto waiter = WaitSlot(bus, {0});
  ASSERT_EQ(waiter->Send(), STATUS_PENDING);
  SurpriseRemove(bus);
  ASSERT_TRUE(waiter->Done());
  EXPECT_EQ(waiter->status(), STATUS_DELETE_PENDING);
  // Nothing may wait for a removal that already drained.
  auto late = WaitSlot(bus, {0});
  // The status comes straight back from Send. Had this request been parked, nothing would be left
  // to complete it.
  EXPECT_EQ(late->Send(), STATUS_DELETE_PENDING);
  EXPECT_TRUE(late->Done());
  EXPECT_EQ(Outstanding(bus), 1);
}

// On replay the waiter parks and stays pending. The drain must not take that for a request still
// in service, or the poll behind it would remain held.
TEST_F(GateTest, ParkedReplayDoesNotStopTheDrain) {
  PDEVICE_OBJECT bus = Plug();
  ASSERT_NE(bus, nullptr);
  auto waiter = WaitSlot(bus, {3});
  auto poll = SlotChange(bus);
  ASSERT_EQ(waiter->Send(), STATUS_PENDING);
  ASSERT_EQ(poll->Send(), STATUS_PENDING);
  ASSERT_TRUE(NT_SUCCESS(Start(bus)));
  EXPECT_TRUE(poll->Done());
  EXPECT_FALSE(waiter->Done());
  // Ends the parked request before the test lets go of it.
  waiter->Cancel();
  EXPECT_EQ(waiter->status(), STATUS_CANCELLED);
}

TEST_F(GateTest, InternalWaitSlotAsksToBeSentAgain) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  auto request = WaitSlot(bus, {0}, true);
  // An internal wait is not parked. It ends at once, and this status is both returned and stored
  // in the request.
  EXPECT_EQ(request->Send(), STATUS_MORE_PROCESSING_REQUIRED);
  ASSERT_TRUE(request->Done());
  EXPECT_EQ(request->status(), STATUS_MORE_PROCESSING_REQUIRED);
  EXPECT_EQ(Outstanding(bus), 1);
}

}  // namespace
}  // namespace roottest
