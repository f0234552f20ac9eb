// Power of the readers on a whole machine: the system sleeps and wakes through the host with
// readers open, and the orders are read from the power manager's log of requests sent and
// from its dispatch hook (which device got which power request, in which order, at which
// virtual time). After every transition each reader must be back at its count bias: every
// power path gave back the count it took (the power manager's verifier checks the start of
// the next power request on every path).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "host/scard.h"
#include "platform/kernel/faults.h"
#include "platform/kernel/power.h"
#include "platform/kernel/scheduler.h"
#include "platform/usb/usb_host.h"
#include "root/busenum.h"
#include "tests/slot/reader_fixture.h"

namespace readertest {
namespace {

using Bytes = std::vector<UCHAR>;

// SELECT of the master file: a T=1 card answers 90 00.
const Bytes kSelect = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};

// One power request as the dispatch hook saw it: "<who> <set|query|wait-wake> <S|D><n>".
struct Seen {
  std::string text;
  double atMs;
};

class ReaderPower : public ReaderSystemTest {
 protected:
  ~ReaderPower() override { power().SetDispatchHook({}); }

  platform::PowerManager& power() { return machine().power(); }
  double NowMs() { return machine().scheduler().Now() / 10000.0; }

  std::size_t PlugWith(int slots, std::vector<std::pair<int, std::shared_ptr<sim::Card>>> cards,
                       bool remoteWakeup = false) {
    system().Boot();
    host::CouplerSpec spec;
    spec.config.slots = slots;
    spec.config.productId = 0x1234;
    spec.config.remoteWakeup = remoteWakeup;
    spec.cards = std::move(cards);
    std::size_t index = system().Plug(spec);
    EXPECT_TRUE(system().WaitUntilQuiet());
    return index;
  }
  PDEVICE_OBJECT Child(std::size_t coupler, std::size_t slot) {
    return system().Children(coupler).at(slot);
  }
  rvq8pcsc_root::RootFdoContext* Bus(std::size_t coupler) {
    return rvq8pcsc_root::Bus_Context(system().BusDevice(coupler));
  }

  static std::string Describe(UCHAR minor, POWER_STATE_TYPE type, int state) {
    std::string text = minor == IRP_MN_SET_POWER     ? "set"
                       : minor == IRP_MN_QUERY_POWER ? "query"
                       : minor == IRP_MN_WAIT_WAKE   ? "wait-wake"
                                                     : "other";
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) {
      text += type == SystemPowerState ? " S" : " D";
      text += std::to_string(state - 1);
    }
    return text;
  }

  // The requests the power manager sent for `device`, as "<minor> <S|D><n> <ok|failed>".
  std::vector<std::string> SentFor(PDEVICE_OBJECT device) {
    std::vector<std::string> out;
    for (const platform::PowerRequestInfo& info : power().Sent()) {
      if (info.device != device) continue;
      const int state = info.type == SystemPowerState ? static_cast<int>(info.state.SystemState)
                                                      : static_cast<int>(info.state.DeviceState);
      out.push_back(Describe(info.minor, info.type, state) +
                    (info.status == STATUS_PENDING ? " pending"
                     : NT_SUCCESS(info.status)     ? " ok"
                                                   : " failed"));
    }
    return out;
  }
  // Index in the power manager's log of the first request to `device` described by `text`.
  std::size_t SentIndex(PDEVICE_OBJECT device, const std::string& text) {
    std::vector<platform::PowerRequestInfo> sent = power().Sent();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const platform::PowerRequestInfo& info = sent[i];
      const int state = info.type == SystemPowerState ? static_cast<int>(info.state.SystemState)
                                                      : static_cast<int>(info.state.DeviceState);
      if (info.device == device && Describe(info.minor, info.type, state) == text) return i;
    }
    return std::string::npos;
  }

  // Records every power request dispatched to a named device, from now on.
  void Watch(std::vector<std::pair<PDEVICE_OBJECT, std::string>> names) {
    names_ = std::move(names);
    power().SetDispatchHook([this](PDEVICE_OBJECT device, const IO_STACK_LOCATION& stack) {
      for (const auto& [named, name] : names_) {
        if (named != device) continue;
        const int state = stack.Parameters.Power.Type == SystemPowerState
                              ? static_cast<int>(stack.Parameters.Power.State.SystemState)
                              : static_cast<int>(stack.Parameters.Power.State.DeviceState);
        std::string text =
            name + " " + Describe(stack.MinorFunction, stack.Parameters.Power.Type, state);
        std::lock_guard<std::mutex> guard(seenMutex_);
        seen_.push_back({text, NowMs()});
        if (onSeen_) onSeen_(text);
      }
    });
  }
  std::vector<std::string> SeenTexts(const std::string& prefix = "") {
    std::lock_guard<std::mutex> guard(seenMutex_);
    std::vector<std::string> texts;
    for (const Seen& s : seen_) {
      if (s.text.find(prefix) != std::string::npos) texts.push_back(s.text);
    }
    return texts;
  }
  void ClearSeen() {
    std::lock_guard<std::mutex> guard(seenMutex_);
    seen_.clear();
  }
  // Called under the hook's lock for each request recorded.
  void OnSeen(std::function<void(const std::string&)> action) {
    std::lock_guard<std::mutex> guard(seenMutex_);
    onSeen_ = std::move(action);
  }

  // Every reader of the coupler at its count bias, in `state`, with requests as `queue`.
  void ExpectReaders(std::size_t coupler, DEVICE_POWER_STATE state, ULONG queue) {
    for (PDEVICE_OBJECT reader : Readers(coupler)) {
      slot::SlotDeviceContext& context = Context(reader);
      EXPECT_EQ(__atomic_load_n(&context.OutstandingIO, __ATOMIC_ACQUIRE), 1)
          << "every power path gave back its count";
      EXPECT_EQ(__atomic_load_n(&context.SystemPowerCounts, __ATOMIC_ACQUIRE), 0);
      EXPECT_EQ(__atomic_load_n(&context.DevicePowerState, __ATOMIC_ACQUIRE), state);
      EXPECT_EQ(power().DeviceState(reader), state);
      EXPECT_EQ(__atomic_load_n(&context.QueueState, __ATOMIC_ACQUIRE), queue);
    }
  }

  // ---- An application through the resource manager ----
  host::ResourceManager& rm() { return system().scard(); }
  host::SCARDCONTEXT RmContext() {
    if (rmContext_ == 0) {
      EXPECT_EQ(rm().SCardEstablishContext(host::SCARD_SCOPE_USER, &rmContext_),
                host::SCARD_S_SUCCESS);
    }
    return rmContext_;
  }
  std::string ReaderName(std::size_t index) {
    std::vector<std::string> readers;
    EXPECT_EQ(rm().SCardListReaders(RmContext(), nullptr, &readers), host::SCARD_S_SUCCESS);
    return readers.at(index);
  }
  host::SCARDHANDLE Connect(const std::string& reader) {
    host::SCARDHANDLE card = 0;
    host::DWORD active = 0;
    // The manager sees a card once its monitor has reset it.
    AdvanceMs(1000);
    EXPECT_EQ(rm().SCardConnect(RmContext(), reader, host::SCARD_SHARE_SHARED,
                                SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &active),
              host::SCARD_S_SUCCESS);
    EXPECT_EQ(active, static_cast<host::DWORD>(SCARD_PROTOCOL_T1));
    return card;
  }
  LONG Transmit(host::SCARDHANDLE card, Bytes* answer = nullptr) {
    host::BYTE buffer[300];
    host::DWORD length = 0;
    LONG result = rm().SCardTransmit(card, host::PciFor(SCARD_PROTOCOL_T1), kSelect, nullptr,
                                     buffer, &length);
    if (answer != nullptr) answer->assign(buffer, buffer + (result == 0 ? length : 0));
    return result;
  }
  // The event state the manager reports for `reader` now.
  host::DWORD EventState(const std::string& reader) {
    host::SCardReaderState state;
    state.szReader = reader;
    rm().SCardGetStatusChange(RmContext(), 0, {&state, 1});
    return state.dwEventState;
  }
  std::uint64_t CouplerCommands(std::size_t coupler) {
    return system().coupler(coupler).device->commands();
  }

  std::vector<std::pair<PDEVICE_OBJECT, std::string>> names_;
  std::mutex seenMutex_;
  std::vector<Seen> seen_;
  std::function<void(const std::string&)> onSeen_;
  host::SCARDCONTEXT rmContext_ = 0;
};

const Bytes kOk = {0x90, 0x00};

TEST_F(ReaderPower, SleepAndWakeWithReadersOpenGoChildrenFirstThenParentsFirstInTheirOrders) {
  std::size_t coupler = PlugWith(2, {{0, sim::IsoCard::T1()}});
  std::vector<PDEVICE_OBJECT> readers = Readers(coupler);
  PDEVICE_OBJECT pdo = system().coupler(coupler).pdo;
  host::SCARDHANDLE card = Connect(ReaderName(0));
  Bytes answer;
  ASSERT_EQ(Transmit(card, &answer), host::SCARD_S_SUCCESS);
  Watch({{readers[0], "reader"}, {Child(coupler, 0), "child"}});

  ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  for (std::size_t slot = 0; slot < 2; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(SentFor(Child(coupler, slot)),
              (std::vector<std::string>{"query S3 ok", "query D3 ok", "set S3 ok", "set D3 ok"}));
    // Children before their parent.
    EXPECT_LT(SentIndex(Child(coupler, slot), "set S3"), SentIndex(pdo, "set S3"));
  }
  // The system request goes down first; the device request it asked for comes back to the
  // reader and goes down after the drain.
  EXPECT_EQ(SeenTexts(), (std::vector<std::string>{
                             "reader query S3", "child query S3", "reader query D3",
                             "child query D3", "reader set S3", "child set S3", "reader set D3",
                             "child set D3"}));
  ExpectReaders(coupler, PowerDeviceD3, slot::HoldRequests);
  EXPECT_EQ(__atomic_load_n(&Context(readers[0]).SystemPowerState, __ATOMIC_ACQUIRE),
            PowerSystemSleeping3);

  ClearSeen();
  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(SeenTexts(), (std::vector<std::string>{"reader set S0", "child set S0",
                                                   "reader set D0", "child set D0"}));
  for (std::size_t slot = 0; slot < 2; ++slot) {
    SCOPED_TRACE(slot);
    std::vector<std::string> sent = SentFor(Child(coupler, slot));
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 4, sent.end()),
              (std::vector<std::string>{"set S0 ok", "set D0 ok"}));
    // Parents first: the coupler is at full power, its listener armed again, before a reader
    // hears of the wake.
    EXPECT_LT(SentIndex(pdo, "set D0"), SentIndex(Child(coupler, slot), "set S0"));
  }
  EXPECT_EQ(__atomic_load_n(&Bus(coupler)->CurrentDevicePower, __ATOMIC_ACQUIRE), PowerDeviceD0);
  EXPECT_EQ(__atomic_load_n(&Bus(coupler)->ListenerArmed, __ATOMIC_ACQUIRE), 1);
  ExpectReaders(coupler, PowerDeviceD0, slot::AllowRequests);
  EXPECT_EQ(__atomic_load_n(&Context(readers[0]).SystemPowerState, __ATOMIC_ACQUIRE),
            PowerSystemWorking);
  // Polling runs again: a card inserted now is reported.
  system().Insert(coupler, 1, sim::IsoCard::T1());
  AdvanceMs(1000);
  EXPECT_GE(CardState(readers[1]), static_cast<ULONG>(SCARD_PRESENT));
}

TEST_F(ReaderPower, TransmitInFlightWhenTheSleepStartsCompletesBeforeTheReaderPowersDown) {
  std::size_t coupler = PlugWith(1, {{0, sim::IsoCard::T1()}});
  host::SCARDHANDLE card = Connect(ReaderName(0));
  Watch({{Child(coupler, 0), "child"}});
  system().coupler(coupler).device->SetLatency(200 * 10'000);

  LONG result = -1;
  Bytes answer;
  host::ApplicationThread app = system().StartApplication([&] { result = Transmit(card, &answer); });
  AdvanceMs(10);  // the command is on the coupler, its answer 190 ms away
  const double started = NowMs() - 10;
  ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
  app.Join();
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(result, host::SCARD_S_SUCCESS);
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), kOk);

  // The system requests went down at once; the reader's device query and set-power for D3
  // reached the lower device only once the transmit had its answer.
  std::vector<Seen> seen;
  {
    std::lock_guard<std::mutex> guard(seenMutex_);
    seen = seen_;
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].text, "child query S3");
  EXPECT_LT(seen[0].atMs, started + 200);
  EXPECT_EQ(seen[1].text, "child query D3");
  EXPECT_GE(seen[1].atMs, started + 200);
  EXPECT_EQ(seen[3].text, "child set D3");
  EXPECT_GE(seen[3].atMs, started + 200);
  ExpectReaders(coupler, PowerDeviceD3, slot::HoldRequests);
  // No exchange of the manager's may still be on the coupler when the counts are looked at.
  system().coupler(coupler).device->SetLatency(0);
  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  ExpectReaders(coupler, PowerDeviceD0, slot::AllowRequests);
}

TEST_F(ReaderPower, DeviceControlWhileAsleepIsHeldAndServedAfterTheWake) {
  std::size_t coupler = PlugWith(1, {});
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  auto handle = Open(reader);
  ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  const std::uint64_t before = CouplerCommands(coupler);

  NTSTATUS status = STATUS_PENDING;
  Bytes out;
  std::function<void()> body = [&] {
    status = Control(handle, slot::IOCTL_VENDOR_CCID_ESCAPE, {0x00, 'Z'}, &out);
  };
  HANDLE thread = rvq8test::Spawn(&body);
  AdvanceMs(100);
  EXPECT_EQ(status, STATUS_PENDING) << "held, not answered while the reader sleeps";
  EXPECT_FALSE(IsListEmpty(&Context(reader).NewRequestsQueue));
  EXPECT_EQ(CouplerCommands(coupler), before);

  // When the reader's D0 reaches its lower device, the escape is still held.
  std::atomic<std::uint64_t> commandsAtPowerUp{0};
  std::atomic<bool> heldAtPowerUp{false};
  Watch({{Child(coupler, 0), "child"}});
  OnSeen([&](const std::string& text) {
    if (text != "child set D0") return;
    commandsAtPowerUp = CouplerCommands(coupler);
    heldAtPowerUp = !IsListEmpty(&Context(reader).NewRequestsQueue);
  });
  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  rvq8test::Join(thread);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(out, Bytes({'Z'}));
  EXPECT_TRUE(heldAtPowerUp);
  EXPECT_EQ(commandsAtPowerUp, before);
  EXPECT_EQ(CouplerCommands(coupler), before + 1);
  ASSERT_TRUE(system().WaitUntilQuiet());
  ExpectReaders(coupler, PowerDeviceD0, slot::AllowRequests);
  Close(handle);
}

TEST_F(ReaderPower, AfterAWakeTheCardIsReportedAgainAndTheApplicationIsToldBeforeItsNextTransmit) {
  // The coupler may cut the card's power while it sleeps: after the wake the reader reports the
  // card absent until its first poll finds it again, so the manager sees a removal and an
  // insertion, and a connection to the card of before the sleep is told so instead of
  // transmitting to a card that may have lost its power.
  std::size_t coupler = PlugWith(1, {{0, sim::IsoCard::T1()}});
  const std::string name = ReaderName(0);
  host::SCARDHANDLE card = Connect(name);
  ASSERT_EQ(Transmit(card), host::SCARD_S_SUCCESS);
  const host::DWORD counter = EventState(name) >> 16;

  ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  AdvanceMs(1000);  // the first poll after the wake, and the manager's reset of the card
  const host::DWORD state = EventState(name);
  EXPECT_EQ(state >> 16, counter + 2) << "a removal and an insertion";
  EXPECT_NE(state & host::SCARD_STATE_PRESENT, 0u);

  const std::uint64_t commands = CouplerCommands(coupler);
  EXPECT_EQ(Transmit(card), host::SCARD_W_REMOVED_CARD);
  EXPECT_EQ(CouplerCommands(coupler), commands) << "nothing was sent to the card";
  host::DWORD active = 0;
  ASSERT_EQ(rm().SCardReconnect(card, host::SCARD_SHARE_SHARED,
                                SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, host::SCARD_LEAVE_CARD,
                                &active),
            host::SCARD_S_SUCCESS);
  Bytes answer;
  EXPECT_EQ(Transmit(card, &answer), host::SCARD_S_SUCCESS);
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), kOk);
  ExpectReaders(coupler, PowerDeviceD0, slot::AllowRequests);
}

TEST_F(ReaderPower, ACardComingWhileAsleepWakesTheMachineAndWaitWakeIsReArmedAfterEachWake) {
  std::size_t coupler = PlugWith(2, {{0, sim::IsoCard::T1()}}, /*remoteWakeup=*/true);
  PDEVICE_OBJECT pdo = system().coupler(coupler).pdo;
  const std::string name = ReaderName(1);  // the readers are open
  ASSERT_EQ(power().WaitWakeOutstanding(pdo), 1u);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
    ASSERT_TRUE(system().WaitUntilQuiet());
    ExpectReaders(coupler, PowerDeviceD3, slot::HoldRequests);
    if (round == 1) {
      system().Insert(coupler, 1, sim::IsoCard::T1());
    } else {
      system().Remove(coupler, 1);
    }
    ASSERT_TRUE(system().WaitUntilQuiet());
    EXPECT_EQ(system().PowerState(), PowerSystemWorking) << "the card woke the machine";
    EXPECT_EQ(power().WakesBySignal(), static_cast<std::uint64_t>(round));
    EXPECT_EQ(power().WaitWakeOutstanding(pdo), 1u) << "armed again";
    ExpectReaders(coupler, PowerDeviceD0, slot::AllowRequests);
    AdvanceMs(1000);
    const host::DWORD state = EventState(name);
    EXPECT_EQ((state & host::SCARD_STATE_PRESENT) != 0, round == 1);
  }
}

TEST_F(ReaderPower, AFailedSetPowerOfTheCouplerLeavesTheReadersToWakeAndServeAsUsual) {
  std::size_t coupler = PlugWith(1, {{0, sim::IsoCard::T1()}});
  host::SCARDHANDLE card = Connect(ReaderName(0));
  system().machine().faults().FailNth(platform::FaultSite::UsbTransfer, 1,
                                      platform::usb::kFaultPortPower);
  ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  PDEVICE_OBJECT pdo = system().coupler(coupler).pdo;
  EXPECT_EQ(SentFor(pdo), (std::vector<std::string>{"query S3 ok", "query D3 ok", "set S3 failed",
                                                    "set D3 failed"}));
  // The readers went first and are down; the coupler stayed up.
  ExpectReaders(coupler, PowerDeviceD3, slot::HoldRequests);
  EXPECT_EQ(__atomic_load_n(&Bus(coupler)->CurrentDevicePower, __ATOMIC_ACQUIRE), PowerDeviceD3)
      << "recorded before it went down";
  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  ExpectReaders(coupler, PowerDeviceD0, slot::AllowRequests);
  AdvanceMs(1000);
  EXPECT_EQ(Transmit(card), host::SCARD_W_REMOVED_CARD);
  host::DWORD active = 0;
  ASSERT_EQ(rm().SCardReconnect(card, host::SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                                host::SCARD_LEAVE_CARD, &active),
            host::SCARD_S_SUCCESS);
  EXPECT_EQ(Transmit(card), host::SCARD_S_SUCCESS);
}

TEST_F(ReaderPower, AQueryForLessPowerHoldsRequestsUntilASetPowerToD0AndWaitWakeIsPassedDown) {
  std::size_t coupler = PlugWith(1, {});
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  PDEVICE_OBJECT child = Child(coupler, 0);
  auto handle = Open(reader);
  Watch({{reader, "reader"}, {child, "child"}});
  auto ask = [&](UCHAR minor, DEVICE_POWER_STATE state) {
    NTSTATUS answer = STATUS_PENDING;
    auto done = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
      *static_cast<NTSTATUS*>(context) = status->Status;
    };
    POWER_STATE power;
    power.DeviceState = state;
    EXPECT_EQ(PoRequestPowerIrp(child, minor, power, done, &answer, nullptr), STATUS_PENDING);
    EXPECT_TRUE(system().WaitUntilQuiet());
    return answer;
  };

  // A device query for D3 with no system request behind it: requests are held from now on,
  // the query goes down after the drain, and the reader stays in D0.
  EXPECT_EQ(ask(IRP_MN_QUERY_POWER, PowerDeviceD3), STATUS_SUCCESS);
  ExpectReaders(coupler, PowerDeviceD0, slot::HoldRequests);
  NTSTATUS status = STATUS_PENDING;
  Bytes out;
  std::function<void()> body = [&] {
    status = Control(handle, slot::IOCTL_VENDOR_CCID_ESCAPE, {0x00, 'Q'}, &out);
  };
  HANDLE thread = rvq8test::Spawn(&body);
  AdvanceMs(50);
  EXPECT_EQ(status, STATUS_PENDING);
  // A set-power from D0 to D0 releases them and goes down.
  EXPECT_EQ(ask(IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
  rvq8test::Join(thread);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(out, Bytes({'Q'}));
  ExpectReaders(coupler, PowerDeviceD0, slot::AllowRequests);

  // A wait-wake request is passed down unchanged; the slot device keeps the status it carries.
  EXPECT_EQ(ask(IRP_MN_WAIT_WAKE, PowerDeviceUnspecified), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(SeenTexts(), (std::vector<std::string>{"reader query D3", "child query D3",
                                                   "reader set D0", "child set D0",
                                                   "reader wait-wake", "child wait-wake"}));
  ExpectReaders(coupler, PowerDeviceD0, slot::AllowRequests);
  Close(handle);
}

// A device-control request that arrives just as a query for less power holds requests: the
// power thread has changed QueueState and is held at the fault site of its next step (the
// power-down job's allocation) until the request has been dispatched; the two threads are
// ordered by relaxed flags only, so nothing else orders the change before the request's look
// at QueueState (ThreadSanitizer reports the change as a race unless it is made under
// StateLock, under which the request looks). The request is held, the query goes down, and
// the set-power to D0 serves it.
TEST_F(ReaderPower, ARequestArrivingAsAQueryForLessPowerHoldsRequestsIsHeldThenServed) {
  std::size_t coupler = PlugWith(1, {});
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  PDEVICE_OBJECT child = Child(coupler, 0);
  auto handle = Open(reader);
  struct Gate {
    std::atomic<bool> armed{true};
    std::atomic<bool> atJob{false};
    std::atomic<bool> dispatched{false};
  };
  auto gate = std::make_shared<Gate>();
  machine().faults().SetSiteObserver([gate](platform::FaultSite site, ULONG tag) {
    if (site != platform::FaultSite::Pool || tag != slot::SlotPoolTag) return;
    if (!gate->armed.exchange(false, std::memory_order_relaxed)) return;
    gate->atJob.store(true, std::memory_order_relaxed);
    while (!gate->dispatched.load(std::memory_order_relaxed)) rvq8test::YieldToOthers();
  });

  // The request, built before the query and sent once the power thread is at the job.
  const Bytes input = {0x00, 'R'};
  UCHAR output[16] = {};
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(
      slot::IOCTL_VENDOR_CCID_ESCAPE, reader, const_cast<UCHAR*>(input.data()),
      static_cast<ULONG>(input.size()), output, sizeof output, FALSE, &done, &iosb);
  ASSERT_NE(irp, nullptr);
  NTSTATUS returned = STATUS_UNSUCCESSFUL;
  std::function<void()> body = [&] {
    while (!gate->atJob.load(std::memory_order_relaxed)) rvq8test::YieldToOthers();
    returned = IoCallDriver(reader, irp);
    gate->dispatched.store(true, std::memory_order_relaxed);
  };
  HANDLE thread = rvq8test::Spawn(&body);

  auto ask = [&](UCHAR minor, DEVICE_POWER_STATE state) {
    NTSTATUS answer = STATUS_PENDING;
    auto called = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io) {
      *static_cast<NTSTATUS*>(context) = io->Status;
    };
    POWER_STATE power;
    power.DeviceState = state;
    EXPECT_EQ(PoRequestPowerIrp(child, minor, power, called, &answer, nullptr), STATUS_PENDING);
    EXPECT_TRUE(system().WaitUntilQuiet());
    return answer;
  };
  EXPECT_EQ(ask(IRP_MN_QUERY_POWER, PowerDeviceD3), STATUS_SUCCESS);
  rvq8test::Join(thread);
  machine().faults().SetSiteObserver(nullptr);
  EXPECT_FALSE(gate->armed.load());
  EXPECT_EQ(returned, STATUS_PENDING) << "held";
  EXPECT_EQ(KeReadStateEvent(&done), 0);
  ExpectReaders(coupler, PowerDeviceD0, slot::HoldRequests);

  EXPECT_EQ(ask(IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  ASSERT_EQ(iosb.Information, 1u);
  EXPECT_EQ(output[0], 'R');
  ExpectReaders(coupler, PowerDeviceD0, slot::AllowRequests);
  Close(handle);
}

// No memory for a record a power path needs: the device-request context of the system query
// (the first block the reader asks for in a sleep) or the power-down job of the device query
// (the second). Either way the reader traces "Alloc failed" in usb_pwr, the query fails, the
// power manager withdraws the sleep with a set-power to working, and the reader is back in D0
// taking requests with every count given back.
// A coupler without remote wake-up does not wake the machine, but a card taken out or put in
// while it sleeps is seen after the wake all the same: the first polls after the wake report
// the slots as they are.
TEST_F(ReaderPower, CardsChangedWhileAsleepWithoutRemoteWakeAreSeenAfterTheWake) {
  std::size_t coupler = PlugWith(2, {{0, sim::IsoCard::T1()}});
  std::vector<PDEVICE_OBJECT> readers = Readers(coupler);
  const std::string taken = ReaderName(0);
  const std::string put = ReaderName(1);
  AdvanceMs(1000);
  ASSERT_NE(EventState(taken) & host::SCARD_STATE_PRESENT, 0u);
  ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  system().Remove(coupler, 0);
  system().Insert(coupler, 1, sim::IsoCard::T1());
  AdvanceMs(2000);
  EXPECT_NE(system().PowerState(), PowerSystemWorking) << "nothing woke the machine";
  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  AdvanceMs(1000);
  EXPECT_EQ(CardState(readers[0]), static_cast<ULONG>(SCARD_ABSENT));
  EXPECT_GE(CardState(readers[1]), static_cast<ULONG>(SCARD_PRESENT));
  EXPECT_EQ(EventState(taken) & host::SCARD_STATE_PRESENT, 0u);
  EXPECT_NE(EventState(put) & host::SCARD_STATE_PRESENT, 0u);
}

// Nobody rebalances, disables, enables or ejects a device of a sleeping machine: the verbs are
// refused and send nothing (a disable used to wait for ever on the suspended coupler's answer
// to the root's removal); after the wake they run as usual.
TEST_F(ReaderPower, PlugAndPlayVerbsWaitForAWorkingSystem) {
  std::size_t coupler = PlugWith(2, {});
  PDEVICE_OBJECT pdo = system().coupler(coupler).pdo;
  ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(system().Rebalance(coupler), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(system().Disable(coupler), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(system().Enable(coupler), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(system().Eject(Child(coupler, 1)), STATUS_INVALID_DEVICE_STATE);
  ASSERT_TRUE(system().WaitUntilQuiet());
  ExpectReaders(coupler, PowerDeviceD3, slot::HoldRequests);
  EXPECT_EQ(Readers(coupler).size(), 2u);
  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(system().Disable(coupler), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_TRUE(system().Children(coupler).empty());
  EXPECT_EQ(pnp().Node(pdo).state, platform::DeviceNodeInfo::State::Removed);
}

// The resource manager comes to a reader either before the sleep (it is listed throughout) or
// while the system sleeps: then the sleeping reader holds the requests of that arrival until
// the wake, and a listing meanwhile, made by the thread that will wake the system, shows what
// is known at once instead of waiting for the wake it would itself bring.
class ReaderPowerListing : public ReaderPower, public ::testing::WithParamInterface<bool> {};

TEST_P(ReaderPowerListing, WhileAsleepNeverWaitsForAReaderThatHoldsItsArrival) {
  const bool managerBeforeSleep = GetParam();
  std::size_t coupler = PlugWith(1, {});
  PDEVICE_OBJECT reader = Readers(coupler).at(0);
  if (managerBeforeSleep) {
    EXPECT_FALSE(ReaderName(0).empty());
  }
  ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());

  std::vector<std::string> listed;
  const double before = NowMs();
  const LONG result = rm().SCardListReaders(RmContext(), nullptr, &listed);
  ASSERT_FALSE(machine().crashed());
  EXPECT_LE(NowMs() - before, 11.0) << "the listing did not wait for the wake";
  if (managerBeforeSleep) {
    EXPECT_EQ(result, host::SCARD_S_SUCCESS);
    EXPECT_EQ(listed.size(), 1u);
  } else {
    EXPECT_EQ(result, host::SCARD_E_NO_READERS_AVAILABLE);
    EXPECT_FALSE(IsListEmpty(&Context(reader).NewRequestsQueue))
        << "the arrival's request is held by the sleeping reader";
  }

  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(rm().SCardListReaders(RmContext(), nullptr, &listed), host::SCARD_S_SUCCESS);
  EXPECT_EQ(listed.size(), 1u);
  ExpectReaders(coupler, PowerDeviceD0, slot::AllowRequests);
}

INSTANTIATE_TEST_SUITE_P(ManagerComes, ReaderPowerListing, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BeforeTheSleep" : "WhileAsleep";
                         });

// The lower driver of a reader completes its device set-power to D0 at DISPATCH_LEVEL (as a
// bus driver whose completion comes from an interrupt would): the reader's power-up completion
// then runs above passive level and must finish on a work item.
PDRIVER_DISPATCH gRootPower = nullptr;
PDRIVER_OBJECT gSlotDriver = nullptr;

NTSTATUS PowerUpCompletedAtDispatchLevel(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const bool raise = device->AttachedDevice != nullptr &&
                     device->AttachedDevice->DriverObject == gSlotDriver &&
                     stack->MinorFunction == IRP_MN_SET_POWER &&
                     stack->Parameters.Power.Type == DevicePowerState &&
                     stack->Parameters.Power.State.DeviceState == PowerDeviceD0;
  if (!raise) return gRootPower(device, irp);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  NTSTATUS status = gRootPower(device, irp);
  KeLowerIrql(old);
  return status;
}

enum class PowerUpCompletes { AtPassiveLevel, AtDispatchLevel };

class ReaderPowerNoWorkItem : public ReaderPower,
                              public ::testing::WithParamInterface<PowerUpCompletes> {
 protected:
  ~ReaderPowerNoWorkItem() override {
    PDRIVER_OBJECT root = pnp().Driver(host::kRootService);
    if (gRootPower != nullptr && root != nullptr) root->MajorFunction[IRP_MJ_POWER] = gRootPower;
    gRootPower = nullptr;
    gSlotDriver = nullptr;
  }
};

// No work item can be had when the system wakes (every allocation of one fails): each reader
// still comes back to D0, lets requests in again and serves the request it held meanwhile, on
// every wake, whether its lower driver completes the power-up at passive or at dispatch level.
TEST_P(ReaderPowerNoWorkItem, TheReadersComeBackToD0AndServeTheirHeldRequests) {
  std::size_t coupler = PlugWith(2, {});
  std::vector<PDEVICE_OBJECT> readers = Readers(coupler);
  if (GetParam() == PowerUpCompletes::AtDispatchLevel) {
    PDRIVER_OBJECT root = pnp().Driver(host::kRootService);
    gSlotDriver = pnp().Driver(host::kSlotService);
    gRootPower = root->MajorFunction[IRP_MJ_POWER];
    root->MajorFunction[IRP_MJ_POWER] = PowerUpCompletedAtDispatchLevel;
  }
  auto handle = Open(readers[1]);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
    ASSERT_TRUE(system().WaitUntilQuiet());
    NTSTATUS status = STATUS_PENDING;
    Bytes out;
    std::function<void()> body = [&] {
      status = Control(handle, slot::IOCTL_VENDOR_CCID_ESCAPE, {0x00, 'W'}, &out);
    };
    HANDLE thread = rvq8test::Spawn(&body);
    AdvanceMs(50);
    EXPECT_EQ(status, STATUS_PENDING) << "held while the reader sleeps";
    machine().faults().FailRandom(platform::FaultSite::WorkItem, 1.0, 1);
    ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
    ASSERT_TRUE(system().WaitUntilQuiet());
    machine().faults().Clear();
    rvq8test::Join(thread);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(out, Bytes({'W'}));
    ExpectReaders(coupler, PowerDeviceD0, slot::AllowRequests);
  }
  Close(handle);
}

INSTANTIATE_TEST_SUITE_P(LowerDriver, ReaderPowerNoWorkItem,
                         ::testing::Values(PowerUpCompletes::AtPassiveLevel,
                                           PowerUpCompletes::AtDispatchLevel),
                         [](const ::testing::TestParamInfo<PowerUpCompletes>& info) {
                           return info.param == PowerUpCompletes::AtPassiveLevel
                                      ? std::string("AtPassiveLevel")
                                      : std::string("AtDispatchLevel");
                         });

// A coupler plugged while the system sleeps is brought up after the wake, not on a sleeping
// machine: no node, no driver, no reader, not one command to the coupler until then; after the
// wake its reader comes and serves the card.
TEST_F(ReaderPower, ACouplerPluggedWhileAsleepIsBroughtUpAfterTheWake) {
  system().Boot();
  ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
  host::CouplerSpec spec;
  spec.config.slots = 1;
  spec.config.productId = 0x1234;
  spec.cards = {{0, sim::IsoCard::T1()}};
  std::size_t coupler = system().Plug(spec);
  PDEVICE_OBJECT pdo = system().coupler(coupler).pdo;
  ASSERT_TRUE(system().WaitUntilQuiet());
  AdvanceMs(3000);  // past the children's two seconds
  EXPECT_EQ(pnp().Node(pdo).state, platform::DeviceNodeInfo::State::Deleted) << "no node yet";
  EXPECT_EQ(pnp().Driver(host::kRootService), nullptr);
  EXPECT_TRUE(ReaderInterfaces().empty());
  EXPECT_EQ(CouplerCommands(coupler), 0u);
  EXPECT_NE(system().PowerState(), PowerSystemWorking);

  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(pnp().Node(pdo).state, platform::DeviceNodeInfo::State::Started);
  AdvanceMs(2100);
  ASSERT_EQ(Readers(coupler).size(), 1u);
  host::SCARDHANDLE card = Connect(ReaderName(0));
  Bytes answer;
  EXPECT_EQ(Transmit(card, &answer), host::SCARD_S_SUCCESS);
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), kOk);
}

// A coupler unplugged while the system sleeps keeps its sleeping stacks until the wake: the
// surprise removals and removals come after it, children first, and the hub's PDO goes.
TEST_F(ReaderPower, ACouplerUnpluggedWhileAsleepIsRemovedAfterTheWake) {
  std::size_t coupler = PlugWith(1, {{0, sim::IsoCard::T1()}});
  PDEVICE_OBJECT pdo = system().coupler(coupler).pdo;
  PDEVICE_OBJECT child = Child(coupler, 0);
  const std::string name = ReaderName(0);  // the manager has the reader open
  ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  system().Unplug(coupler);
  ASSERT_TRUE(system().WaitUntilQuiet());
  AdvanceMs(1000);
  EXPECT_EQ(pnp().Node(pdo).state, platform::DeviceNodeInfo::State::Started);
  EXPECT_EQ(pnp().Node(child).state, platform::DeviceNodeInfo::State::Started);
  EXPECT_EQ(CountLines("SurpriseRemoval"), 0u);
  EXPECT_EQ(CountLines("RemoveDevice"), 0u);
  EXPECT_EQ(ReaderInterfaces().size(), 1u);

  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(pnp().Node(child).state, platform::DeviceNodeInfo::State::Deleted);
  EXPECT_EQ(pnp().Node(pdo).state, platform::DeviceNodeInfo::State::Deleted);
  EXPECT_EQ(CountLines("SurpriseRemoval"), 1u);
  EXPECT_EQ(CountLines("RemoveDevice"), 1u);
  EXPECT_TRUE(ReaderInterfaces().empty());
  std::vector<std::string> readers;
  EXPECT_EQ(rm().SCardListReaders(RmContext(), nullptr, &readers), host::SCARD_E_NO_READERS_AVAILABLE);
  EXPECT_EQ(machine().io().StateOf(pdo), platform::IoManager::ObjectState::Freed)
      << "the hub's PDO went with the removal";
}

// Plugged and unplugged within one sleep: the hub deletes its PDO at the unplug, and the wake
// brings up nothing.
TEST_F(ReaderPower, ACouplerPluggedAndUnpluggedInOneSleepLeavesNothingAfterTheWake) {
  system().Boot();
  ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
  host::CouplerSpec spec;
  spec.config.productId = 0x1234;
  std::size_t coupler = system().Plug(spec);
  PDEVICE_OBJECT pdo = system().coupler(coupler).pdo;
  system().Unplug(coupler);
  ASSERT_TRUE(system().WaitUntilQuiet());
  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_TRUE(pnp().Nodes().empty());
  EXPECT_EQ(pnp().Driver(host::kRootService), nullptr);
  EXPECT_EQ(machine().io().StateOf(pdo), platform::IoManager::ObjectState::Freed);
}

// The children that the bus driver creates two seconds after its start come while the system
// sleeps: the PnP manager enumerates them after the wake.
TEST_F(ReaderPower, ChildrenReportedWhileAsleepAreEnumeratedAfterTheWake) {
  system().Boot();
  host::CouplerSpec spec;
  spec.config.slots = 2;
  spec.config.productId = 0x1234;
  std::size_t coupler = system().Plug(spec);
  ASSERT_EQ(system().Sleep(), STATUS_SUCCESS);
  AdvanceMs(3000);
  EXPECT_TRUE(system().Children(coupler).empty());
  EXPECT_TRUE(ReaderInterfaces().empty());
  ASSERT_EQ(system().Wake(), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  AdvanceMs(100);
  EXPECT_EQ(Readers(coupler).size(), 2u);
  ExpectReaders(coupler, PowerDeviceD0, slot::AllowRequests);
}

class ReaderPowerNoMemory : public ReaderPower, public ::testing::WithParamInterface<int> {
 protected:
  std::size_t LinesHolding(const std::string& text) {
    std::vector<std::string> texts = LogTexts();
    return static_cast<std::size_t>(std::count_if(
        texts.begin(), texts.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
};

TEST_P(ReaderPowerNoMemory, VetoesTheSleepAndLeavesTheReaderServing) {
  std::size_t coupler = PlugWith(1, {{0, sim::IsoCard::T1()}});
  host::SCARDHANDLE card = Connect(ReaderName(0));
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  const std::size_t failures = LinesHolding("Alloc failed");
  system().machine().faults().FailNth(platform::FaultSite::Pool, GetParam(), slot::SlotPoolTag);
  EXPECT_EQ(system().Sleep(), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_TRUE(system().WaitUntilQuiet());
  system().machine().faults().Clear();
  EXPECT_EQ(system().PowerState(), PowerSystemWorking);
  EXPECT_EQ(LinesHolding("Alloc failed"), failures + 1);
  EXPECT_EQ(LinesHolding("usb_pwr"), 1u);
  ExpectReaders(coupler, PowerDeviceD0, slot::AllowRequests);
  EXPECT_EQ(Context(reader).SystemPowerState, PowerSystemWorking);
  EXPECT_EQ(Transmit(card), host::SCARD_S_SUCCESS) << "the card kept its power";
}

INSTANTIATE_TEST_SUITE_P(DeviceRequestContextAndPowerDownJob, ReaderPowerNoMemory,
                         ::testing::Values(1, 2));

}  // namespace
}  // namespace readertest
