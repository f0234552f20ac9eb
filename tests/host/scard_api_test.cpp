// The resource manager's API on a booted system without readers: result codes and their
// mapping from driver statuses, reader names, state words, argument checks, contexts, waits
// with time-out and cancel in virtual time, and calls from outside the machine.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/scard.h"
#include "host/system.h"
#include "platform/kernel/scheduler.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace host;

// The codes are signed LONGs, while the table holds the unsigned 32-bit values under which they
// are usually written. 0x80100002 has its top bit set, so as a LONG it is negative; the loop casts
// to std::uint32_t to compare the bit patterns.
TEST(ScardResult, CodesHaveTheirPcscValues) {
  struct Case {
    LONG code;
    std::uint32_t value;
  } cases[] = {
      {SCARD_S_SUCCESS, 0},
      {SCARD_E_CANCELLED, 0x80100002},
      {SCARD_E_INVALID_HANDLE, 0x80100003},
      {SCARD_E_INVALID_PARAMETER, 0x80100004},
      {SCARD_E_INSUFFICIENT_BUFFER, 0x80100008},
      {SCARD_E_UNKNOWN_READER, 0x80100009},
      {SCARD_E_TIMEOUT, 0x8010000A},
      {SCARD_E_SHARING_VIOLATION, 0x8010000B},
      {SCARD_E_NO_SMARTCARD, 0x8010000C},
      {SCARD_E_PROTO_MISMATCH, 0x8010000F},
      {SCARD_E_INVALID_VALUE, 0x80100011},
      {SCARD_F_COMM_ERROR, 0x80100013},
      {SCARD_E_NOT_TRANSACTED, 0x80100016},
      {SCARD_E_READER_UNAVAILABLE, 0x80100017},
      {SCARD_E_NO_SERVICE, 0x8010001D},
      {SCARD_E_UNSUPPORTED_FEATURE, 0x80100022},
      {SCARD_E_NO_READERS_AVAILABLE, 0x8010002E},
      {SCARD_W_UNSUPPORTED_CARD, 0x80100065},
      {SCARD_W_UNRESPONSIVE_CARD, 0x80100066},
      {SCARD_W_UNPOWERED_CARD, 0x80100067},
      {SCARD_W_RESET_CARD, 0x80100068},
      {SCARD_W_REMOVED_CARD, 0x80100069},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(c.code), c.value) << ScardResultName(c.code);
  }
  EXPECT_EQ(ScardResultName(SCARD_E_TIMEOUT), "SCARD_E_TIMEOUT");
  // A code without a name is printed as 0x and its hex digits, so a failure message built with
  // ScardResultName still shows which code came back.
  EXPECT_EQ(ScardResultName(ScardCode(0x80109999)), "0x80109999");
}

// The severity of a status does not decide the result by itself. STATUS_ALERTED and STATUS_TIMEOUT
// both count as successes to the kernel, yet the first maps to success and the second to an
// unresponsive card. A status with no mapping of its own, such as STATUS_DISK_FULL, becomes
// SCARD_F_UNKNOWN_ERROR.
TEST(ScardResult, DriverStatusesMapAsTheResourceManagerReportsThem) {
  struct Case {
    NTSTATUS status;
    LONG result;
  } cases[] = {
      {STATUS_SUCCESS, SCARD_S_SUCCESS},
      {STATUS_ALERTED, SCARD_S_SUCCESS},  // another success status
      {STATUS_TIMEOUT, SCARD_W_UNRESPONSIVE_CARD},  // a success status that is no success
      {STATUS_IO_TIMEOUT, SCARD_W_UNRESPONSIVE_CARD},
      {STATUS_CANCELLED, SCARD_E_CANCELLED},
      {STATUS_NO_MEDIA, SCARD_W_REMOVED_CARD},
      {STATUS_UNRECOGNIZED_MEDIA, SCARD_W_UNSUPPORTED_CARD},
      {STATUS_INVALID_DEVICE_STATE, SCARD_W_UNPOWERED_CARD},
      {STATUS_BUFFER_TOO_SMALL, SCARD_E_INSUFFICIENT_BUFFER},
      {STATUS_BUFFER_OVERFLOW, SCARD_E_INSUFFICIENT_BUFFER},
      {STATUS_INVALID_PARAMETER, SCARD_E_INVALID_PARAMETER},
      {STATUS_NOT_SUPPORTED, SCARD_E_UNSUPPORTED_FEATURE},
      {STATUS_INVALID_DEVICE_REQUEST, SCARD_E_UNSUPPORTED_FEATURE},
      {STATUS_NO_SUCH_DEVICE, SCARD_E_READER_UNAVAILABLE},
      {STATUS_DELETE_PENDING, SCARD_E_READER_UNAVAILABLE},
      {STATUS_DEVICE_REMOVED, SCARD_E_READER_UNAVAILABLE},
      {STATUS_DEVICE_NOT_CONNECTED, SCARD_E_READER_UNAVAILABLE},
      {STATUS_INVALID_HANDLE, SCARD_E_READER_UNAVAILABLE},
      {STATUS_DEVICE_NOT_READY, SCARD_E_NOT_READY},
      {STATUS_DEVICE_BUSY, SCARD_E_SERVER_TOO_BUSY},
      {STATUS_ACCESS_DENIED, SCARD_E_SHARING_VIOLATION},
      {STATUS_INSUFFICIENT_RESOURCES, SCARD_E_NO_MEMORY},
      {STATUS_UNSUCCESSFUL, SCARD_F_COMM_ERROR},
      {STATUS_DEVICE_DATA_ERROR, SCARD_F_COMM_ERROR},
      {STATUS_IO_DEVICE_ERROR, SCARD_F_COMM_ERROR},
      {STATUS_INTERNAL_ERROR, SCARD_F_COMM_ERROR},
      {STATUS_DISK_FULL, SCARD_F_UNKNOWN_ERROR},        // no reader says that
      {STATUS_NO_MORE_ENTRIES, SCARD_F_UNKNOWN_ERROR},  // a warning is no success
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScardResultOf(c.status), c.result)
        << std::hex << c.status << " gave " << ScardResultName(ScardResultOf(c.status));
  }
}

// The string_view with a NUL inside needs its explicit length: 20 characters of reader type, the
// NUL and the 4 of "junk" make 25. Built from the bare literal it would end at the NUL, and the
// cut made by ReaderName would go untested.
TEST(ScardNames, ReaderNameJoinsVendorTypeAndUnit) {
  EXPECT_EQ(ReaderName("Brindlemax", "RVQ8 Family [1234.0]", 0),
            "Brindlemax RVQ8 Family [1234.0] 0");
  // The reader type carries its terminator; text after a NUL is not part of it.
  EXPECT_EQ(ReaderName("Brindlemax", std::string_view("RVQ8 Family [0108.2]\0junk", 25), 1),
            "Brindlemax RVQ8 Family [0108.2] 1");
  // Empty parts keep their separators, hence the two leading spaces. The unit is printed unsigned:
  // 0xFFFFFFFF gives 4294967295 and not -1.
  EXPECT_EQ(ReaderName("", "", 0xFFFFFFFF), "  4294967295");
  // UTF-8 attributes stay as they are; a byte of no character becomes U+FFFD.
  EXPECT_EQ(ReaderName("Zo\u00EB", "\u65E5\u672C [0108.0]", 0), "Zo\u00EB \u65E5\u672C [0108.0] 0");
  // Both bytes start a UTF-8 sequence that never continues: E9 is the last byte of the vendor, C3
  // the last of the type. Each becomes one U+FFFD, and the separator after it survives.
  EXPECT_EQ(ReaderName("caf\xE9", "x\xC3", 2), "caf\uFFFD x\uFFFD 2");
}

// The rows fill ReaderSnapshot by position, so a change to the order of its fields changes what
// each row means. The last value is the event counter, which ends up in bits 16 to 31 of the
// state.
TEST(ScardStates, EventStateCarriesTheBitsAndTheCounterInTheUpperHalf) {
  struct Case {
    const char* what;
    ReaderSnapshot reader;
    DWORD state;
  } cases[] = {
      {"unknown reader", {}, SCARD_STATE_UNKNOWN},
      {"not read yet", {true, false, false, false, false, false, false, 3},
       0x30000 | SCARD_STATE_UNAVAILABLE},
      {"empty", {true, true, false, false, false, false, false, 2}, 0x20000 | SCARD_STATE_EMPTY},
      {"powered card", {true, true, true, false, true, false, false, 1},
       0x10000 | SCARD_STATE_PRESENT},
      {"card down", {true, true, true, false, false, false, false, 1},
       0x10000 | SCARD_STATE_PRESENT | SCARD_STATE_UNPOWERED},
      {"mute card", {true, true, true, true, false, false, false, 1},
       0x10000 | SCARD_STATE_PRESENT | SCARD_STATE_MUTE},
      {"shared", {true, true, true, false, true, false, true, 5},
       0x50000 | SCARD_STATE_PRESENT | SCARD_STATE_INUSE},
      {"exclusive", {true, true, true, false, true, true, true, 5},
       0x50000 | SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE},
      {"counter wraps at 16 bits", {true, true, false, false, false, false, false, 0x10001},
       0x10000 | SCARD_STATE_EMPTY},
  };
  // In the wrapping row the counter 0x10001 keeps its low 16 bits, 0x0001, which shifted up by 16
  // give 0x10000. The state therefore looks the same as after one event.
  for (const Case& c : cases) EXPECT_EQ(EventStateOf(c.reader), c.state) << c.what;
}

// StateDiffers decides whether a status wait has something to report. UNAWARE differs even from
// itself, because the caller asks for the state whatever it is. UNKNOWN against UNKNOWN does not
// differ, which is what lets a caller wait for a reader that has yet to appear.
TEST(ScardStates, AChangeIsADifferentStateBitOrCounter) {
  struct Case {
    DWORD current;
    DWORD event;
    bool differs;
  } cases[] = {
      {SCARD_STATE_UNAWARE, SCARD_STATE_EMPTY, true},
      {SCARD_STATE_UNAWARE, SCARD_STATE_UNAWARE, true},
      {0x10000 | SCARD_STATE_EMPTY, 0x10000 | SCARD_STATE_EMPTY, false},
      // What the caller copied back with CHANGED set is still the same state.
      {0x10000 | SCARD_STATE_EMPTY | SCARD_STATE_CHANGED, 0x10000 | SCARD_STATE_EMPTY, false},
      {0x10000 | SCARD_STATE_EMPTY, 0x20000 | SCARD_STATE_PRESENT, true},
      // Removed and inserted again between two calls: same bits, counter two further.
      {0x10000 | SCARD_STATE_PRESENT, 0x30000 | SCARD_STATE_PRESENT, true},
      {0x10000 | SCARD_STATE_PRESENT, 0x10000 | SCARD_STATE_PRESENT | SCARD_STATE_INUSE, true},
      {SCARD_STATE_UNKNOWN, SCARD_STATE_UNKNOWN, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StateDiffers(c.current, c.event), c.differs)
        << std::hex << c.current << " / " << c.event;
  }
}

TEST(ScardPci, EachProtocolHasItsHeader) {
  // Fatal on purpose: the next line dereferences the pointer, and a null there would bring down
  // the test program instead of failing one test.
  ASSERT_NE(PciFor(SCARD_PROTOCOL_T0), nullptr);
  EXPECT_EQ(PciFor(SCARD_PROTOCOL_T0)->dwProtocol, SCARD_PROTOCOL_T0);
  EXPECT_EQ(PciFor(SCARD_PROTOCOL_T1)->dwProtocol, SCARD_PROTOCOL_T1);
  EXPECT_EQ(PciFor(SCARD_PROTOCOL_RAW)->dwProtocol, SCARD_PROTOCOL_RAW);
  // The header is two 4-byte DWORDs, the protocol and the length itself, so 4 + 4 = 8.
  EXPECT_EQ(PciFor(SCARD_PROTOCOL_T1)->cbPciLength, 8u);
  // No protocol means no header. The null that comes back is refused by SCardTransmit as an
  // invalid parameter, as the test on unknown card handles shows.
  EXPECT_EQ(PciFor(SCARD_PROTOCOL_UNDEFINED), nullptr);
}

// A booted system with no coupler.
class ScardApi : public ::testing::Test {
 protected:
  // The checks here are EXPECT because GoogleTest's fatal ASSERT macros cannot be used in a
  // constructor. A failed SCardEstablishContext is therefore recorded, and the test body still
  // runs.
  ScardApi() {
    SystemOptions options;
    options.machine = rvq8test::TestMachineOptions();
    // The system is built in place once the options are filled in. Until then system_ is empty, so
    // system(), rm() and NowMs() must not be called before this line.
    system_.emplace(std::move(options));
    system().Boot();
    EXPECT_EQ(rm().SCardEstablishContext(SCARD_SCOPE_USER, &context_), SCARD_S_SUCCESS);
  }
  ~ScardApi() override {
    // The body of the destructor runs before the members are destroyed, so system_ still exists
    // here. A machine that has crashed is not asked to go through an orderly shutdown.
    if (!system().machine().crashed()) system().ShutDown();
  }
  System& system() { return *system_; }
  ResourceManager& rm() { return system().scard(); }
  // The scheduler counts in units of 100 ns, 10,000 to the millisecond: a reading of 15,000,000 is
  // 1500.0 ms.
  double NowMs() { return system().machine().scheduler().Now() / 10000.0; }

  std::optional<System> system_;
  SCARDCONTEXT context_ = 0;
};

TEST_F(ScardApi, ContextsAreValidUntilReleased) {
  EXPECT_EQ(rm().SCardIsValidContext(context_), SCARD_S_SUCCESS);
  SCARDCONTEXT other;
  ASSERT_EQ(rm().SCardEstablishContext(SCARD_SCOPE_SYSTEM, &other), SCARD_S_SUCCESS);
  EXPECT_NE(other, context_);
  EXPECT_EQ(rm().SCardReleaseContext(other), SCARD_S_SUCCESS);
  EXPECT_EQ(rm().SCardIsValidContext(other), SCARD_E_INVALID_HANDLE);
  // A second release fails like the validity check before it: a released handle stays dead and is
  // not quietly accepted.
  EXPECT_EQ(rm().SCardReleaseContext(other), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(rm().SCardEstablishContext(7, &other), SCARD_E_INVALID_VALUE);
  EXPECT_EQ(rm().SCardEstablishContext(SCARD_SCOPE_USER, nullptr), SCARD_E_INVALID_PARAMETER);
}

TEST_F(ScardApi, NoReaderListsNone) {
  // The list starts with an entry so that the check after the call proves that a failing call
  // empties it, rather than leaving old names for the caller to take as readers.
  std::vector<std::string> readers{"stale"};
  EXPECT_EQ(rm().SCardListReaders(context_, nullptr, &readers), SCARD_E_NO_READERS_AVAILABLE);
  EXPECT_TRUE(readers.empty());
  EXPECT_EQ(rm().SCardListReaders(context_, SCARD_ALL_READERS, &readers),
            SCARD_E_NO_READERS_AVAILABLE);
  // The handle is an offset from a real one, far from the single context this test holds, so it
  // stands for a context that was never handed out.
  EXPECT_EQ(rm().SCardListReaders(context_ + 1000, nullptr, &readers), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(rm().SCardListReaders(context_, nullptr, nullptr), SCARD_E_INVALID_PARAMETER);
}

// The reader named here does not exist, so the result shows how far a call got. A bad share mode
// or protocol mask gives SCARD_E_INVALID_VALUE; the last two rows pass those checks and reach the
// reader lookup, which gives SCARD_E_UNKNOWN_READER.
TEST_F(ScardApi, ConnectChecksItsArgumentsBeforeTheReader) {
  // Starts non-zero so that the first failing row shows that a refused connect writes 0 to the
  // handle.
  SCARDHANDLE card = 99;
  DWORD protocol = 99;
  struct Case {
    const char* what;
    DWORD share;
    DWORD protocols;
    LONG result;
  } cases[] = {
      {"share 0", 0, SCARD_PROTOCOL_T0, SCARD_E_INVALID_VALUE},
      {"share 4", 4, SCARD_PROTOCOL_T0, SCARD_E_INVALID_VALUE},
      {"no protocol for a shared connection", SCARD_SHARE_SHARED, 0, SCARD_E_INVALID_VALUE},
      {"unknown protocol bit", SCARD_SHARE_SHARED, 0x4, SCARD_E_INVALID_VALUE},
      {"default is no protocol to ask for", SCARD_SHARE_SHARED, SCARD_PROTOCOL_DEFAULT,
       SCARD_E_INVALID_VALUE},
      {"unknown reader", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_E_UNKNOWN_READER},
      {"direct needs no protocol", SCARD_SHARE_DIRECT, 0, SCARD_E_UNKNOWN_READER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rm().SCardConnect(context_, "Brindlemax RVQ8 Family [0108.0] 0", c.share,
                                c.protocols, &card, &protocol),
              c.result)
        << c.what;
    EXPECT_EQ(card, 0u) << c.what;
  }
  // Reader "x" is unknown too, yet neither this call nor the next reports that: a missing handle
  // pointer and an invalid context are both found before the reader is looked up.
  EXPECT_EQ(rm().SCardConnect(context_, "x", SCARD_SHARE_SHARED, 1, nullptr, &protocol),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm().SCardConnect(context_ + 1000, "x", SCARD_SHARE_SHARED, 1, &card, &protocol),
            SCARD_E_INVALID_HANDLE);
}

// Since the handle is wrong in each call, any answer other than SCARD_E_INVALID_HANDLE proves that
// the argument in question is checked before the handle.
TEST_F(ScardApi, CallsOnAnUnknownCardHandleAnswerInvalidHandle) {
  const SCARDHANDLE bogus = 12345;
  BYTE buffer[16];
  DWORD length = 0;
  DWORD protocol = 0;
  const BYTE apdu[] = {0x00, 0xA4, 0x04, 0x00};
  EXPECT_EQ(rm().SCardDisconnect(bogus, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(rm().SCardDisconnect(bogus, 4), SCARD_E_INVALID_VALUE);
  EXPECT_EQ(rm().SCardReconnect(bogus, SCARD_SHARE_SHARED, 1, SCARD_LEAVE_CARD, &protocol),
            SCARD_E_INVALID_HANDLE);
  // A reconnect initialises the card by leaving, resetting or unpowering it, never ejecting.
  EXPECT_EQ(rm().SCardReconnect(bogus, SCARD_SHARE_SHARED, 1, SCARD_EJECT_CARD, &protocol),
            SCARD_E_INVALID_VALUE);
  // The four outputs are optional: with all of them null the call still gets as far as the handle.
  EXPECT_EQ(rm().SCardStatus(bogus, nullptr, nullptr, nullptr, nullptr), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(rm().SCardTransmit(bogus, PciFor(SCARD_PROTOCOL_T1), apdu, nullptr, buffer, &length),
            SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(rm().SCardTransmit(bogus, nullptr, apdu, nullptr, buffer, &length),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm().SCardTransmit(bogus, PciFor(SCARD_PROTOCOL_T1), {}, nullptr, buffer, &length),
            SCARD_E_INVALID_PARAMETER);
  // Claims a length of 4 where a whole header is 8, and gets a result of its own rather than the
  // general invalid parameter.
  SCARD_IO_REQUEST shortPci{SCARD_PROTOCOL_T1, 4};
  EXPECT_EQ(rm().SCardTransmit(bogus, &shortPci, apdu, nullptr, buffer, &length),
            SCARD_E_PCI_TOO_SMALL);
  // 4097 bytes are more than transmit and control accept. Both refuse them by length before
  // looking at the handle.
  std::vector<BYTE> huge(4097, 0);
  EXPECT_EQ(rm().SCardTransmit(bogus, PciFor(SCARD_PROTOCOL_T1), huge, nullptr, buffer, &length),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm().SCardControl(bogus, kEscapeControlCode, apdu, buffer, &length),
            SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(rm().SCardControl(bogus, kEscapeControlCode, huge, buffer, &length),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm().SCardGetAttrib(bogus, SCARD_ATTR_VENDOR_NAME, buffer, &length),
            SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(rm().SCardBeginTransaction(bogus), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(rm().SCardEndTransaction(bogus, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
}

// Both entries already hold the current state, so there is nothing to report and the wait has to
// run its full time. The upper limit leaves 100 ms of slack for the clock's ticks.
TEST_F(ScardApi, StatusChangeTimesOutInVirtualTime) {
  SCardReaderState states[2];
  states[0].szReader = "Brindlemax RVQ8 Family [0108.0] 0";
  states[0].dwCurrentState = SCARD_STATE_UNKNOWN;  // waiting for it to appear
  states[1].szReader = kPnpNotification;
  states[1].dwCurrentState = 0;  // no reader has come or gone
  double start = NowMs();
  EXPECT_EQ(rm().SCardGetStatusChange(context_, 1500, states), SCARD_E_TIMEOUT);
  EXPECT_GE(NowMs() - start, 1500.0);
  EXPECT_LT(NowMs() - start, 1600.0);
  // The event states are filled in on a time-out as well, without the CHANGED bit because nothing
  // differed.
  EXPECT_EQ(states[0].dwEventState, SCARD_STATE_UNKNOWN);
  EXPECT_EQ(states[1].dwEventState, 0u);
  // A zero time-out polls.
  start = NowMs();
  EXPECT_EQ(rm().SCardGetStatusChange(context_, 0, states), SCARD_E_TIMEOUT);
  // Exact equality holds because virtual time moves only while threads wait: a poll that waited at
  // all would show up here.
  EXPECT_EQ(NowMs(), start);
}

// The time-out is INFINITE, so the call returns only because the UNAWARE entry counts as a change.
// The ignored entry is handed back as IGNORE without CHANGED and does not end the wait.
TEST_F(ScardApi, UnawareOrIgnoredEntriesAnswerAtOnce) {
  SCardReaderState states[2];
  states[0].szReader = "No such reader";
  states[0].dwCurrentState = SCARD_STATE_UNAWARE;
  states[1].szReader = "Ignored";
  states[1].dwCurrentState = SCARD_STATE_IGNORE;
  EXPECT_EQ(rm().SCardGetStatusChange(context_, INFINITE, states), SCARD_S_SUCCESS);
  EXPECT_EQ(states[0].dwEventState, SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED);
  EXPECT_EQ(states[1].dwEventState, SCARD_STATE_IGNORE);
}

TEST_F(ScardApi, CancelEndsAWaitOfItsContextOnly) {
  SCARDCONTEXT other;
  ASSERT_EQ(rm().SCardEstablishContext(SCARD_SCOPE_USER, &other), SCARD_S_SUCCESS);
  LONG cancelled = 0;
  LONG timedOut = 0;
  double endedAt = 0;
  ApplicationThread waiter = system().StartApplication([&] {
    SCardReaderState state;
    state.szReader = kPnpNotification;
    cancelled = rm().SCardGetStatusChange(context_, INFINITE, {&state, 1});
    endedAt = NowMs();
  });
  ApplicationThread bystander = system().StartApplication([&] {
    SCardReaderState state;
    state.szReader = kPnpNotification;
    timedOut = rm().SCardGetStatusChange(other, 5000, {&state, 1});
  });
  // The delay lets both applications run until they block. Without it the cancel could come before
  // the wait it is meant to end.
  LARGE_INTEGER delay = rvq8test::Relative(1000);
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  // Both wait now: the canceller runs at one virtual second.
  EXPECT_EQ(system().machine().scheduler().WaitingIn("SCardGetStatusChange"), 1u);
  // The two waiters show up under different names, one under the API call and one under the kernel
  // wait, so each count is 1 and not 2.
  EXPECT_EQ(system().machine().scheduler().WaitingIn("KeWaitForSingleObject"), 1u);
  EXPECT_EQ(rm().SCardCancel(context_), SCARD_S_SUCCESS);
  // The threads write their results through references to this function's locals, so the values
  // are read after the joins.
  waiter.Join();
  bystander.Join();
  EXPECT_EQ(cancelled, SCARD_E_CANCELLED);
  // This is an absolute time, not a difference: it also relies on boot and set-up leaving the
  // virtual clock at 0 before the 1000 ms delay.
  EXPECT_EQ(endedAt, 1000.0);
  EXPECT_EQ(timedOut, SCARD_E_TIMEOUT);
  EXPECT_EQ(rm().SCardCancel(context_ + 1000), SCARD_E_INVALID_HANDLE);
}

// Releasing the context has the same effect on a blocked wait as SCardCancel: the wait returns
// SCARD_E_CANCELLED instead of staying blocked on a context that is gone.
TEST_F(ScardApi, ReleasingAContextEndsItsWait) {
  LONG result = 0;
  ApplicationThread waiter = system().StartApplication([&] {
    SCardReaderState state;
    state.szReader = kPnpNotification;
    result = rm().SCardGetStatusChange(context_, INFINITE, {&state, 1});
  });
  LARGE_INTEGER delay = rvq8test::Relative(10);
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  EXPECT_EQ(rm().SCardReleaseContext(context_), SCARD_S_SUCCESS);
  waiter.Join();
  EXPECT_EQ(result, SCARD_E_CANCELLED);
}

// A stop gives the wait SCARD_E_SYSTEM_CANCELLED, so an application can tell it from a cancel of
// its own. Afterwards even the fixture's context, never released, answers SCARD_E_NO_SERVICE. The
// fixture still calls ShutDown later, so shutting down has to work with the manager already
// stopped.
TEST_F(ScardApi, StopEndsWaitsAndLaterCallsFindNoService) {
  LONG result = 0;
  ApplicationThread waiter = system().StartApplication([&] {
    SCardReaderState state;
    state.szReader = kPnpNotification;
    result = rm().SCardGetStatusChange(context_, INFINITE, {&state, 1});
  });
  LARGE_INTEGER delay = rvq8test::Relative(10);
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  rm().Stop();
  waiter.Join();
  EXPECT_EQ(result, SCARD_E_SYSTEM_CANCELLED);
  SCARDCONTEXT context;
  EXPECT_EQ(rm().SCardEstablishContext(SCARD_SCOPE_USER, &context), SCARD_E_NO_SERVICE);
  EXPECT_EQ(rm().SCardIsValidContext(context_), SCARD_E_NO_SERVICE);
}

// A plain std::thread is not started through StartApplication, so the machine does not know it.
// The call has to return with a result rather than wait, since the test thread blocks in an
// ordinary join until it does.
TEST_F(ScardApi, ACallFromOutsideTheMachineFindsNoService) {
  LONG result = 0;
  std::thread outsider([&] {
    SCARDCONTEXT context;
    result = rm().SCardEstablishContext(SCARD_SCOPE_USER, &context);
  });
  outsider.join();
  EXPECT_EQ(result, SCARD_E_NO_SERVICE);
}

}  // namespace
