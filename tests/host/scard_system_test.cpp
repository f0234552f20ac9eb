// The resource manager on a whole machine: couplers plugged through the host, both drivers
// loaded by the Plug and Play manager, and applications using the PC/SC calls, in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "host/scard.h"
#include "host/system.h"
#include "platform/kernel/scheduler.h"
#include "sim/card.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace host;
using Bytes = std::vector<BYTE>;

std::string Reader(const char* product, int slot, int unit) {
  return std::string("Brindlemax RVQ8 Family [") + product + "." + std::to_string(slot) + "] " +
         std::to_string(unit);
}

class ScardSystem : public ::testing::Test {
 protected:
  ScardSystem() {
    SystemOptions options;
    options.machine = rvq8test::TestMachineOptions();
    // The root driver serves the product identifiers the tests plug.
    options.rootIds = {u"USB\\VID_2A57&PID_0108", u"USB\\VID_2A57&PID_1234",
                       u"USB\\VID_2A57&PID_1235", u"USB\\VID_2A57&PID_1244"};
    system_.emplace(std::move(options));
    system().Boot();
    EXPECT_EQ(rm().SCardEstablishContext(SCARD_SCOPE_USER, &context_), SCARD_S_SUCCESS);
  }
  ~ScardSystem() override {
    if (!system().machine().crashed()) system().ShutDown();
  }

  System& system() { return *system_; }
  ResourceManager& rm() { return system().scard(); }
  double NowMs() { return system().machine().scheduler().Now() / 10000.0; }
  void Sleep(std::int64_t ms) {
    LARGE_INTEGER interval = rvq8test::Relative(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }

  // Plugs a coupler with cards and waits until its readers are there.
  std::size_t Plug(std::vector<std::pair<int, std::shared_ptr<sim::Card>>> cards = {},
                   int slots = 4, std::uint16_t productId = 0x0108) {
    CouplerSpec spec;
    spec.config.slots = slots;
    spec.config.productId = productId;
    spec.cards = std::move(cards);
    std::size_t index = system().Plug(spec);
    EXPECT_TRUE(system().WaitUntilQuiet());
    return index;
  }

  // Waits until the reader's state has `bits`; returns its event state.
  DWORD WaitFor(const std::string& reader, DWORD bits, DWORD timeoutMs = 5000) {
    SCardReaderState state;
    state.szReader = reader;
    for (;;) {
      LONG result = rm().SCardGetStatusChange(context_, timeoutMs, {&state, 1});
      if (result != SCARD_S_SUCCESS) {
        ADD_FAILURE() << reader << ": " << ScardResultName(result) << " state " << std::hex
                      << state.dwEventState;
        return state.dwEventState;
      }
      if ((state.dwEventState & bits) == bits) return state.dwEventState;
      state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
  }

  SCARDHANDLE Connect(const std::string& reader, DWORD protocols, DWORD* active,
                      DWORD share = SCARD_SHARE_SHARED) {
    SCARDHANDLE card = 0;
    EXPECT_EQ(rm().SCardConnect(context_, reader, share, protocols, &card, active),
              SCARD_S_SUCCESS);
    return card;
  }

  // One APDU; the answer, or the result code's name in place of it on failure.
  Bytes Transmit(SCARDHANDLE card, DWORD protocol, const Bytes& apdu, LONG* result = nullptr) {
    BYTE answer[300];
    DWORD length = 0;
    LONG r = rm().SCardTransmit(card, PciFor(protocol), apdu, nullptr, answer, &length);
    if (result != nullptr) *result = r;
    if (r != SCARD_S_SUCCESS) return {};
    return Bytes(answer, answer + length);
  }

  std::optional<System> system_;
  SCARDCONTEXT context_ = 0;
};

TEST_F(ScardSystem, AFourSlotCouplerBecomesFourNamedReaders) {
  SCardReaderState pnp;
  pnp.szReader = kPnpNotification;
  EXPECT_EQ(rm().SCardGetStatusChange(context_, 0, {&pnp, 1}), SCARD_E_TIMEOUT);
  Plug();
  std::vector<std::string> readers;
  ASSERT_EQ(rm().SCardListReaders(context_, nullptr, &readers), SCARD_S_SUCCESS);
  EXPECT_EQ(readers, (std::vector<std::string>{Reader("0108", 0, 0), Reader("0108", 1, 0),
                                               Reader("0108", 2, 0), Reader("0108", 3, 0)}));
  // Four arrivals on the pseudo-reader.
  EXPECT_EQ(rm().SCardGetStatusChange(context_, 0, {&pnp, 1}), SCARD_S_SUCCESS);
  EXPECT_EQ(pnp.dwEventState, 0x40000u | SCARD_STATE_CHANGED);
  // Each reader is opened once, by the manager: the device is exclusive.
  for (PDEVICE_OBJECT child : system().Children(0)) {
    platform::IoManager::UserHandle second;
    EXPECT_EQ(system().machine().io().OpenForUser(child, FILE_READ_DATA, &second),
              STATUS_ACCESS_DENIED);
  }
}

TEST_F(ScardSystem, TwoCouplersOfOneProductGroupGetUnitsZeroAndOne) {
  Plug({}, 1, 0x1234);
  Plug({}, 2, 0x1235);
  Plug({}, 1, 0x1244);
  std::vector<std::string> readers;
  ASSERT_EQ(rm().SCardListReaders(context_, SCARD_ALL_READERS, &readers), SCARD_S_SUCCESS);
  EXPECT_EQ(readers, (std::vector<std::string>{Reader("1234", 0, 0), Reader("1235", 0, 1),
                                               Reader("1235", 1, 1), Reader("1244", 0, 0)}));
}

TEST_F(ScardSystem, ConnectPowersTheCardAndGivesItsAtrAndProtocol) {
  Plug({{0, sim::IsoCard::T0()}, {1, sim::IsoCard::T1()}});
  struct Case {
    int slot;
    Bytes atr;
    DWORD protocols;
    DWORD expected;
  } cases[] = {
      {0, sim::IsoCard::AtrT0(), SCARD_PROTOCOL_Tx, SCARD_PROTOCOL_T0},
      {1, sim::IsoCard::AtrT1(), SCARD_PROTOCOL_Tx, SCARD_PROTOCOL_T1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    std::string reader = Reader("0108", c.slot, 0);
    DWORD state = WaitFor(reader, SCARD_STATE_PRESENT);
    EXPECT_EQ(state & 0xFFFF & ~SCARD_STATE_CHANGED, SCARD_STATE_PRESENT) << std::hex << state;
    SCardReaderState entry;
    entry.szReader = reader;
    ASSERT_EQ(rm().SCardGetStatusChange(context_, 0, {&entry, 1}), SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(entry.rgbAtr, entry.rgbAtr + entry.cbAtr), c.atr);

    DWORD active = 0;
    SCARDHANDLE card = Connect(reader, c.protocols, &active);
    EXPECT_EQ(active, c.expected);
    std::string name;
    DWORD cardState = 0, protocol = 0;
    Bytes atr;
    ASSERT_EQ(rm().SCardStatus(card, &name, &cardState, &protocol, &atr), SCARD_S_SUCCESS);
    EXPECT_EQ(name, reader);
    EXPECT_EQ(cardState, SCARD_SPECIFIC);
    EXPECT_EQ(protocol, c.expected);
    EXPECT_EQ(atr, c.atr);
    DWORD length = 0;
    BYTE text[64];
    ASSERT_EQ(rm().SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, text, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(text, text + length), c.atr);
    ASSERT_EQ(rm().SCardGetAttrib(card, SCARD_ATTR_DEVICE_FRIENDLY_NAME_A, {}, &length),
              SCARD_S_SUCCESS);
    EXPECT_EQ(length, reader.size() + 1);
    EXPECT_EQ(WaitFor(reader, SCARD_STATE_INUSE) & SCARD_STATE_INUSE, SCARD_STATE_INUSE);
    EXPECT_EQ(rm().SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
  // An empty slot, and a protocol the card does not offer.
  DWORD active = 0;
  SCARDHANDLE card = 0;
  EXPECT_EQ(rm().SCardConnect(context_, Reader("0108", 2, 0), SCARD_SHARE_SHARED,
                              SCARD_PROTOCOL_Tx, &card, &active),
            SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(rm().SCardConnect(context_, Reader("0108", 1, 0), SCARD_SHARE_SHARED,
                              SCARD_PROTOCOL_T0, &card, &active),
            SCARD_E_PROTO_MISMATCH);
}

TEST_F(ScardSystem, TransmitsUnderT0T1AndRaw) {
  Plug({{0, sim::IsoCard::T0()}, {1, sim::IsoCard::T1()}, {2, sim::IsoCard::T1()}});
  for (int slot : {0, 1, 2}) WaitFor(Reader("0108", slot, 0), SCARD_STATE_PRESENT);
  DWORD t0 = 0, t1 = 0, raw = 0;
  SCARDHANDLE cardT0 = Connect(Reader("0108", 0, 0), SCARD_PROTOCOL_Tx, &t0);
  SCARDHANDLE cardT1 = Connect(Reader("0108", 1, 0), SCARD_PROTOCOL_Tx, &t1);
  SCARDHANDLE cardRaw = Connect(Reader("0108", 2, 0), SCARD_PROTOCOL_RAW, &raw);
  ASSERT_EQ(t0, SCARD_PROTOCOL_T0);
  ASSERT_EQ(t1, SCARD_PROTOCOL_T1);
  ASSERT_EQ(raw, SCARD_PROTOCOL_RAW);

  // T=0, case 4: SELECT EF 2F00 with its FCP asked; the reader takes the Le off, the card
  // says how much is waiting, GET RESPONSE fetches it.
  Bytes select = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0x00, 0x00};
  Bytes answer = Transmit(cardT0, t0, select);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0], 0x61);
  Bytes response = Transmit(cardT0, t0, {0x00, 0xC0, 0x00, 0x00, answer[1]});
  ASSERT_EQ(response.size(), answer[1] + 2u);
  EXPECT_EQ(Bytes(response.end() - 2, response.end()), (Bytes{0x90, 0x00}));
  // T=0 case 2: READ BINARY of 16 bytes.
  Bytes read = Transmit(cardT0, t0, {0x00, 0xB0, 0x00, 0x00, 0x10});
  EXPECT_EQ(read.size(), 18u);

  // T=1 and raw go to the card unchanged: the same file read through both.
  for (auto [card, protocol] : {std::pair{cardT1, t1}, std::pair{cardRaw, raw}}) {
    SCOPED_TRACE(protocol);
    EXPECT_EQ(Transmit(card, protocol, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}),
              (Bytes{0x90, 0x00}));
    Bytes data = Transmit(card, protocol, {0x00, 0xB0, 0x00, 0x00, 0x10});
    ASSERT_EQ(data.size(), 18u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(data[i], i);
  }
  // A header of another protocol than the connection's is refused before the reader.
  LONG result = 0;
  Transmit(cardT1, SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x10}, &result);
  EXPECT_EQ(result, SCARD_E_PROTO_MISMATCH);
  // An answer larger than the caller's buffer.
  BYTE small[4];
  DWORD length = 0;
  EXPECT_EQ(rm().SCardTransmit(cardT1, PciFor(t1), Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}, nullptr,
                               small, &length),
            SCARD_E_INSUFFICIENT_BUFFER);
}

TEST_F(ScardSystem, EscapeReachesTheCouplerThroughControl) {
  Plug();
  DWORD active = 0;
  SCARDHANDLE reader = Connect(Reader("0108", 0, 0), 0, &active, SCARD_SHARE_DIRECT);
  ASSERT_NE(reader, 0u);
  EXPECT_EQ(active, SCARD_PROTOCOL_UNDEFINED);
  BYTE out[64];
  DWORD returned = 0;
  // Vendor command 00 echoes the rest.
  ASSERT_EQ(rm().SCardControl(reader, kEscapeControlCode, Bytes{0x00, 0xDE, 0xAD, 0xBE, 0xEF},
                              out, &returned),
            SCARD_S_SUCCESS);
  EXPECT_EQ(Bytes(out, out + returned), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  ASSERT_EQ(rm().SCardControl(reader, kEscapeControlCode, Bytes{0x01}, out, &returned),
            SCARD_S_SUCCESS);
  EXPECT_EQ(std::string(out, out + returned), "RVQ8 sim 1.0");
  // The other vendor codes answer nothing; an unknown one is not supported.
  EXPECT_EQ(rm().SCardControl(reader, 0x312004, {}, out, &returned), SCARD_S_SUCCESS);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(rm().SCardControl(reader, 0x31200C, {}, out, &returned),
            SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(rm().SCardDisconnect(reader, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(ScardSystem, AWaitingStatusChangeSeesRemovalAndInsertionWithinOnePollInterval) {
  Plug({{1, sim::IsoCard::T1()}});
  const std::string reader = Reader("0108", 1, 0);
  DWORD present = WaitFor(reader, SCARD_STATE_PRESENT) & ~SCARD_STATE_CHANGED;
  const DWORD counter = present >> 16;

  struct Seen {
    LONG result = 0;
    DWORD state = 0;
    double at = 0;
  };
  auto waitForChange = [&](DWORD current, Seen* seen) {
    return system().StartApplication([this, reader, current, seen] {
      SCardReaderState entry;
      entry.szReader = reader;
      entry.dwCurrentState = current;
      seen->result = rm().SCardGetStatusChange(context_, INFINITE, {&entry, 1});
      seen->state = entry.dwEventState;
      seen->at = NowMs();
    });
  };

  Seen removal;
  ApplicationThread waiter = waitForChange(present, &removal);
  Sleep(1234);  // between two polls
  double removedAt = NowMs();
  system().Remove(0, 1);
  waiter.Join();
  EXPECT_EQ(removal.result, SCARD_S_SUCCESS);
  EXPECT_EQ(removal.state, ((counter + 1) << 16) | SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);
  EXPECT_LE(removal.at - removedAt, 500.0);

  Seen insertion;
  waiter = waitForChange(removal.state & ~SCARD_STATE_CHANGED, &insertion);
  Sleep(777);
  double insertedAt = NowMs();
  system().Insert(0, 1, sim::IsoCard::T0());
  waiter.Join();
  EXPECT_EQ(insertion.result, SCARD_S_SUCCESS);
  EXPECT_EQ(insertion.state, ((counter + 2) << 16) | SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
  EXPECT_LE(insertion.at - insertedAt, 500.0);
}

TEST_F(ScardSystem, ConnectionsShareOrExcludeAndSeeEachOthersDispositions) {
  Plug({{0, sim::IsoCard::T1()}});
  const std::string reader = Reader("0108", 0, 0);
  WaitFor(reader, SCARD_STATE_PRESENT);
  DWORD active = 0;
  SCARDHANDLE first = Connect(reader, SCARD_PROTOCOL_T1, &active);
  SCARDHANDLE second = Connect(reader, SCARD_PROTOCOL_Tx, &active);
  SCARDHANDLE other = 0;
  EXPECT_EQ(rm().SCardConnect(context_, reader, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &other,
                              &active),
            SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(rm().SCardConnect(context_, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &other,
                              &active),
            SCARD_E_PROTO_MISMATCH);

  // The first resets the card as it leaves: the second must reconnect.
  EXPECT_EQ(rm().SCardDisconnect(first, SCARD_RESET_CARD), SCARD_S_SUCCESS);
  LONG result = 0;
  Transmit(second, SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x01}, &result);
  EXPECT_EQ(result, SCARD_W_RESET_CARD);
  EXPECT_EQ(rm().SCardReconnect(second, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1,
                                SCARD_LEAVE_CARD, &active),
            SCARD_S_SUCCESS);
  EXPECT_EQ(active, SCARD_PROTOCOL_T1);
  EXPECT_EQ(Transmit(second, SCARD_PROTOCOL_T1, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00}),
            (Bytes{0x90, 0x00}));
  EXPECT_EQ(rm().SCardConnect(context_, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &other,
                              &active),
            SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(WaitFor(reader, SCARD_STATE_EXCLUSIVE) & SCARD_STATE_EXCLUSIVE,
            SCARD_STATE_EXCLUSIVE);

  // Unpowered on leaving: the reader shows the card down, and the next connection powers it.
  EXPECT_EQ(rm().SCardDisconnect(second, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(WaitFor(reader, SCARD_STATE_UNPOWERED) & SCARD_STATE_INUSE, 0u);
  SCARDHANDLE third = Connect(reader, SCARD_PROTOCOL_T1, &active);
  DWORD state = 0;
  ASSERT_EQ(rm().SCardStatus(third, nullptr, &state, nullptr, nullptr), SCARD_S_SUCCESS);
  EXPECT_EQ(state, SCARD_SPECIFIC);

  // The card pulled: the connection answers removed until it reconnects to a new card.
  system().Remove(0, 0);
  WaitFor(reader, SCARD_STATE_EMPTY);
  EXPECT_EQ(rm().SCardStatus(third, nullptr, &state, nullptr, nullptr), SCARD_W_REMOVED_CARD);
  EXPECT_EQ(rm().SCardReconnect(third, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                                &active),
            SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(rm().SCardDisconnect(third, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(ScardSystem, ATransactionHoldsOtherConnectionsUntilItEnds) {
  Plug({{0, sim::IsoCard::T1()}});
  const std::string reader = Reader("0108", 0, 0);
  WaitFor(reader, SCARD_STATE_PRESENT);
  DWORD active = 0;
  SCARDHANDLE holder = Connect(reader, SCARD_PROTOCOL_T1, &active);
  SCARDHANDLE other = Connect(reader, SCARD_PROTOCOL_T1, &active);
  ASSERT_EQ(rm().SCardBeginTransaction(holder), SCARD_S_SUCCESS);
  EXPECT_EQ(rm().SCardEndTransaction(other, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);

  Bytes answer;
  double servedAt = 0;
  ApplicationThread app = system().StartApplication([&] {
    answer = Transmit(other, SCARD_PROTOCOL_T1, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00});
    servedAt = NowMs();
  });
  Sleep(3000);
  EXPECT_TRUE(answer.empty()) << "served inside another's transaction";
  double endedAt = NowMs();
  EXPECT_EQ(Transmit(holder, SCARD_PROTOCOL_T1, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00}),
            (Bytes{0x90, 0x00}));
  ASSERT_EQ(rm().SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  app.Join();
  EXPECT_EQ(answer, (Bytes{0x90, 0x00}));
  EXPECT_GE(servedAt, endedAt);
  EXPECT_EQ(rm().SCardReleaseContext(context_), SCARD_S_SUCCESS);
  EXPECT_EQ(rm().SCardStatus(holder, nullptr, nullptr, nullptr, nullptr), SCARD_E_INVALID_HANDLE);
}

// A disconnect that resets or unpowers the card while another connection holds a transaction
// on it waits for that transaction to end: the holder's commands run on the card as it left
// them, and the reset or power-down comes after. The test thread holds the transaction, lets
// the disconnecting application run until it waits (virtual time moves only when every
// thread waits), checks that the card was not touched, and ends the transaction.
TEST_F(ScardSystem, ADisconnectThatDisposesOfTheCardWaitsForAnotherConnectionsTransaction) {
  Plug({{0, sim::IsoCard::T1()}}, 1);
  const std::string reader = Reader("0108", 0, 0);
  WaitFor(reader, SCARD_STATE_PRESENT);
  const Bytes select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00};
  for (DWORD disposition : {SCARD_RESET_CARD, SCARD_UNPOWER_CARD}) {
    SCOPED_TRACE(disposition == SCARD_RESET_CARD ? "reset" : "unpower");
    DWORD active = 0;
    SCARDHANDLE holder = Connect(reader, SCARD_PROTOCOL_T1, &active);
    SCARDHANDLE leaving = Connect(reader, SCARD_PROTOCOL_T1, &active);
    ASSERT_EQ(rm().SCardBeginTransaction(holder), SCARD_S_SUCCESS);
    std::atomic<bool> returned{false};
    LONG disconnected = SCARD_F_UNKNOWN_ERROR;
    ApplicationThread app = system().StartApplication([&] {
      disconnected = rm().SCardDisconnect(leaving, disposition);
      returned = true;
    });
    Sleep(2000);
    EXPECT_FALSE(returned) << "the disconnect went through another's transaction";
    LONG result = 0;
    EXPECT_EQ(Transmit(holder, SCARD_PROTOCOL_T1, select, &result), (Bytes{0x90, 0x00}))
        << ScardResultName(result);
    ASSERT_EQ(rm().SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    app.Join();
    EXPECT_EQ(disconnected, SCARD_S_SUCCESS);
    // The card was reset or powered down after the transaction: the holder must reconnect.
    Transmit(holder, SCARD_PROTOCOL_T1, select, &result);
    EXPECT_EQ(result, SCARD_W_RESET_CARD);
    EXPECT_EQ(rm().SCardDisconnect(holder, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}

// A direct connection takes the reader for its application: nobody connects beside it, in any
// mode, and it cannot become direct while others are connected. A reconnect never ejects.
TEST_F(ScardSystem, ADirectConnectionKeepsOtherConnectionsOut) {
  Plug({{0, sim::IsoCard::T1()}}, 1);
  const std::string reader = Reader("0108", 0, 0);
  WaitFor(reader, SCARD_STATE_PRESENT);
  DWORD active = 0;
  SCARDHANDLE direct = Connect(reader, 0, &active, SCARD_SHARE_DIRECT);
  EXPECT_EQ(WaitFor(reader, SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE) & SCARD_STATE_EXCLUSIVE,
            SCARD_STATE_EXCLUSIVE);
  for (DWORD share : {SCARD_SHARE_SHARED, SCARD_SHARE_EXCLUSIVE, SCARD_SHARE_DIRECT}) {
    SCARDHANDLE other = 0;
    EXPECT_EQ(rm().SCardConnect(context_, reader, share, SCARD_PROTOCOL_T1, &other, &active),
              SCARD_E_SHARING_VIOLATION)
        << "share mode " << share;
  }
  EXPECT_EQ(rm().SCardDisconnect(direct, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

  SCARDHANDLE shared = Connect(reader, SCARD_PROTOCOL_T1, &active);
  SCARDHANDLE second = Connect(reader, SCARD_PROTOCOL_T1, &active);
  SCARDHANDLE refused = 0;
  EXPECT_EQ(rm().SCardConnect(context_, reader, SCARD_SHARE_DIRECT, 0, &refused, &active),
            SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(rm().SCardReconnect(second, SCARD_SHARE_DIRECT, 0, SCARD_LEAVE_CARD, &active),
            SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(rm().SCardReconnect(second, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_EJECT_CARD,
                                &active),
            SCARD_E_INVALID_VALUE);
  LONG result = 0;
  EXPECT_EQ(Transmit(shared, SCARD_PROTOCOL_T1, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00},
                     &result),
            (Bytes{0x90, 0x00}))
      << "the refused reconnect left the card as it was: " << ScardResultName(result);
  EXPECT_EQ(rm().SCardDisconnect(second, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(rm().SCardReconnect(shared, SCARD_SHARE_DIRECT, 0, SCARD_LEAVE_CARD, &active),
            SCARD_S_SUCCESS);
  EXPECT_EQ(rm().SCardConnect(context_, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &refused,
                              &active),
            SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(rm().SCardReconnect(shared, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                                &active),
            SCARD_S_SUCCESS);
  second = Connect(reader, SCARD_PROTOCOL_T1, &active);
  EXPECT_NE(second, 0u) << "back to shared, the reader admits others again";
}

// An application may wait for its user far longer than any driver wait may last: a wait
// without end for a card, and a wait for another application's transaction, outlast the
// liveness watchdog's bound without being reported as a hang.
TEST_F(ScardSystem, WaitsForTheUserOutlastTheLivenessBound) {
  Plug({{0, sim::IsoCard::T1()}}, 2);
  const std::string full = Reader("0108", 0, 0);
  const std::string empty = Reader("0108", 1, 0);
  WaitFor(full, SCARD_STATE_PRESENT);
  const DWORD emptyState = WaitFor(empty, SCARD_STATE_EMPTY) & ~SCARD_STATE_CHANGED;
  DWORD active = 0;
  SCARDHANDLE holder = Connect(full, SCARD_PROTOCOL_T1, &active);
  SCARDHANDLE other = Connect(full, SCARD_PROTOCOL_T1, &active);
  ASSERT_EQ(rm().SCardBeginTransaction(holder), SCARD_S_SUCCESS);

  LONG insertion = 0;
  LONG transaction = 0;
  ApplicationThread cardWaiter = system().StartApplication([&] {
    SCardReaderState entry;
    entry.szReader = empty;
    entry.dwCurrentState = emptyState;
    insertion = rm().SCardGetStatusChange(context_, INFINITE, {&entry, 1});
  });
  ApplicationThread transactionWaiter =
      system().StartApplication([&] { transaction = rm().SCardBeginTransaction(other); });
  const std::int64_t bound = system().machine().options().livenessBound / 10'000;
  for (std::int64_t waited = 0; waited <= bound + 60'000; waited += 1000) Sleep(1000);
  ASSERT_FALSE(system().machine().crashed());

  system().Insert(0, 1, sim::IsoCard::T0());
  cardWaiter.Join();
  EXPECT_EQ(insertion, SCARD_S_SUCCESS);
  ASSERT_EQ(rm().SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  transactionWaiter.Join();
  EXPECT_EQ(transaction, SCARD_S_SUCCESS);
  EXPECT_EQ(rm().SCardEndTransaction(other, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(ScardSystem, UnpluggedReadersLeaveTheListAndTheirConnectionsFail) {
  Plug({{0, sim::IsoCard::T1()}}, 2);
  const std::string reader = Reader("0108", 0, 0);
  WaitFor(reader, SCARD_STATE_PRESENT);
  DWORD active = 0;
  SCARDHANDLE card = Connect(reader, SCARD_PROTOCOL_T1, &active);
  SCardReaderState pnp;
  pnp.szReader = kPnpNotification;
  pnp.dwCurrentState = 2u << 16;
  SCardReaderState watched;
  watched.szReader = reader;
  watched.dwCurrentState = SCARD_STATE_PRESENT;
  system().Unplug(0);
  std::vector<std::string> readers;
  EXPECT_EQ(rm().SCardListReaders(context_, nullptr, &readers), SCARD_E_NO_READERS_AVAILABLE);
  SCardReaderState both[] = {pnp, watched};
  ASSERT_EQ(rm().SCardGetStatusChange(context_, 0, both), SCARD_S_SUCCESS);
  EXPECT_EQ(both[0].dwEventState, (4u << 16) | SCARD_STATE_CHANGED);
  EXPECT_EQ(both[1].dwEventState, SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED);
  LONG result = 0;
  Transmit(card, SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x01}, &result);
  EXPECT_EQ(result, SCARD_E_READER_UNAVAILABLE);
  EXPECT_EQ(rm().SCardDisconnect(card, SCARD_RESET_CARD), SCARD_S_SUCCESS);
}

}  // namespace

namespace {

TEST_F(ScardSystem, ReadersComeBackUsableAfterARebalanceAndADisableAndEnable) {
  Plug({{0, sim::IsoCard::T1()}}, 2);
  const std::string reader = Reader("0108", 0, 0);
  WaitFor(reader, SCARD_STATE_PRESENT);
  DWORD active = 0;
  SCARDHANDLE card = Connect(reader, SCARD_PROTOCOL_T1, &active);
  const Bytes select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00};

  // A rebalance stops and restarts the readers under the open handle.
  ASSERT_EQ(system().Rebalance(0), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  std::vector<std::string> readers;
  ASSERT_EQ(rm().SCardListReaders(context_, nullptr, &readers), SCARD_S_SUCCESS);
  EXPECT_EQ(readers.size(), 2u);
  // The card stayed powered in the coupler: the connection goes on as it was.
  EXPECT_EQ(Transmit(card, SCARD_PROTOCOL_T1, select), (Bytes{0x90, 0x00}));

  // A disable takes the readers away; the enable brings new ones of the same names.
  ASSERT_EQ(system().Disable(0), STATUS_SUCCESS);
  EXPECT_EQ(rm().SCardListReaders(context_, nullptr, &readers), SCARD_E_NO_READERS_AVAILABLE);
  LONG result = 0;
  Transmit(card, SCARD_PROTOCOL_T1, select, &result);
  EXPECT_EQ(result, SCARD_E_READER_UNAVAILABLE);
  EXPECT_EQ(rm().SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  ASSERT_EQ(system().Enable(0), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  ASSERT_EQ(rm().SCardListReaders(context_, nullptr, &readers), SCARD_S_SUCCESS);
  EXPECT_EQ(readers, (std::vector<std::string>{Reader("0108", 0, 0), Reader("0108", 1, 0)}));
  WaitFor(reader, SCARD_STATE_PRESENT);
  card = Connect(reader, SCARD_PROTOCOL_T1, &active);
  EXPECT_EQ(Transmit(card, SCARD_PROTOCOL_T1, select), (Bytes{0x90, 0x00}));
}

// A T=1 card that counts the commands it is given (the coupler gives each XfrBlock to the card
// when the command arrives on its bulk-out endpoint; the answer waits for the bulk-in).
class CountingCard : public sim::Card {
 public:
  std::optional<sim::Bytes> Reset() override { return card_->Reset(); }
  void Deactivate() override { card_->Deactivate(); }
  int Protocol() const override { return card_->Protocol(); }
  sim::Bytes Parameters() const override { return card_->Parameters(); }
  sim::Bytes Transmit(const sim::Bytes& command, sim::ExchangeLevel level) override {
    sim::Bytes answer = card_->Transmit(command, level);
    ++commands_;
    return answer;
  }
  int commands() const { return commands_.load(); }

 private:
  std::shared_ptr<sim::IsoCard> card_ = sim::IsoCard::T1();
  std::atomic<int> commands_{0};
};

// The unplug comes while the transmit is on the coupler: the coupler got the command and gave
// it to the card, and holds the answer back for 50 virtual milliseconds (its latency, set only
// now so that the connect ran without it); the test thread lets virtual time run until the card
// has the command, checks that the transmit has not returned, and unplugs.
TEST_F(ScardSystem, AnUnplugDuringATransmitFailsItAndLeavesNothingBehind) {
  auto card = std::make_shared<CountingCard>();
  CouplerSpec plugged;
  plugged.config.slots = 1;
  plugged.cards = {{0, card}};
  system().Plug(plugged);
  ASSERT_TRUE(system().WaitUntilQuiet());
  const std::string reader = Reader("0108", 0, 0);
  WaitFor(reader, SCARD_STATE_PRESENT);
  DWORD active = 0;
  SCARDHANDLE connection = Connect(reader, SCARD_PROTOCOL_T1, &active);
  const int before = card->commands();
  system().coupler(0).device->SetLatency(50 * 10'000);

  LONG result = SCARD_S_SUCCESS;
  std::atomic<bool> returned{false};
  double startedAt = 0;
  ApplicationThread app = system().StartApplication([&] {
    startedAt = NowMs();
    Transmit(connection, SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x10}, &result);
    returned = true;
  });
  for (int ms = 0; ms < 50 && card->commands() == before; ++ms) Sleep(1);
  ASSERT_EQ(card->commands(), before + 1) << "the READ BINARY reached the card";
  EXPECT_FALSE(returned) << "its answer is still held by the coupler";
  EXPECT_LT(NowMs() - startedAt, 50.0) << "the answer is not due yet";
  system().Unplug(0);
  app.Join();
  EXPECT_EQ(card->commands(), before + 1);
  // The one result the system gives: the unplug takes the device off the bus, and the USB
  // stack ends the bulk-in that waits for the answer with USBD_STATUS_DEVICE_GONE, which is
  // STATUS_DEVICE_NOT_CONNECTED; the bus driver's exchange and the reader driver's transmit
  // pass that status up unchanged, and the resource manager maps it to
  // SCARD_E_READER_UNAVAILABLE. The reader's removal waits for this request before it goes.
  EXPECT_EQ(result, SCARD_E_READER_UNAVAILABLE) << ScardResultName(result);
  EXPECT_EQ(rm().SCardDisconnect(connection, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  std::vector<std::string> readers;
  EXPECT_EQ(rm().SCardListReaders(context_, nullptr, &readers), SCARD_E_NO_READERS_AVAILABLE);
  // ShutDown (in the fixture) checks that the drivers left nothing allocated.
}

}  // namespace
