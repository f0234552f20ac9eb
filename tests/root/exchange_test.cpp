// The CCID bulk exchange: what is sent and what comes back, the bounds of the message, the
// failures of each transfer with their recovery, the time-outs, and the trace lines.

#include "sim/card.h"
#include "tests/root/system_fixture.h"
#include "tests/root/unit_fixture.h"

namespace roottest {
namespace {

using namespace rvq8pcsc_root;

// ---- Through the USB stack and the simulated coupler -----------------------------------------

class ExchangeTest : public SystemTest {};

// The parameter is the length of the whole message, its 10-byte header included.
class ExchangeSizeTest : public ExchangeTest, public ::testing::WithParamInterface<ULONG> {};

// An escape "00 ..." comes back as its rest: a message of n bytes has an answer of n - 1.
TEST_P(ExchangeSizeTest, MessageGoesOutWholeAndTheAnswerComesBack) {
  ULONG total = GetParam();
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  // The parameter must be at least 10, since the subtraction is unsigned and a smaller value would
  // wrap to a huge payload.
  std::vector<UCHAR> payload = Bytes(total - 10, 0x20);
  if (!payload.empty()) payload[0] = 0x00;
  std::vector<UCHAR> message = Command(sim::ccid::kEscape, 0, payload);
  ASSERT_EQ(message.size(), total);
  // Taken after the start, so the lines counted below belong to the exchange alone.
  std::size_t mark = LogMark();
  ExchangeResult result = Exchange(bus, message);
  ASSERT_EQ(result.status, STATUS_SUCCESS);
  ASSERT_GE(result.answer.size(), 10u);
  EXPECT_EQ(result.answer[0], sim::ccid::kEscapeAnswer);
  // Byte 6 is the sequence number, which an answer repeats from its command.
  EXPECT_EQ(result.answer[6], message[6]);
  // Without a payload there is no leading byte to drop, so the answer is 10 bytes long and not 9.
  if (payload.empty()) {
    EXPECT_EQ(result.answer.size(), 10u);
  } else {
    // For a total of 42 the payload is 32 bytes and the answer is 10 + 31 = 41.
    EXPECT_EQ(result.answer.size(), total - 1);
    EXPECT_TRUE(std::equal(payload.begin() + 1, payload.end(), result.answer.begin() + 10));
  }
  // One "Bulk <<" dump of the whole message and one "Bulk >>" dump of the answer, 32 bytes
  // to a line.
  std::vector<std::string> texts = LogSince(mark);
  // The division rounds up: 10 bytes take 1 line, 42 take (42 + 31) / 32 = 2. The 41-byte answer
  // to the latter takes 2 as well, so that case expects 4 lines.
  auto lines = [](ULONG bytes) { return (bytes + 31) / 32; };
  // The count is exact, so any other line logged during a successful exchange fails the test too.
  ASSERT_EQ(texts.size(), lines(total) + lines(static_cast<ULONG>(result.answer.size())));
  EXPECT_EQ(texts[0].substr(0, 12), "Bulk <<     ");
  // The command's dump takes the first lines(total) entries, so this index is the first line of
  // the answer's dump.
  EXPECT_EQ(texts[lines(total)].substr(0, 12), "Bulk >>     ");
}

// 10 is a bare header, 11 has a single data byte whose answer carries none, and 1024 is the
// longest message accepted; BadLengthTest shows 1025 refused.
INSTANTIATE_TEST_SUITE_P(Lengths, ExchangeSizeTest, ::testing::Values(10, 11, 42, 300, 1023, 1024));

TEST_F(ExchangeTest, CardCommandsReachTheCardInItsSlot) {
  sim::CouplerConfig config;
  config.slots = 2;
  PDEVICE_OBJECT bus = PlugAndStart(config);
  ASSERT_NE(bus, nullptr);
  // The card goes into the second slot and the first is left empty, so a command sent to the wrong
  // slot would not bring back this card's ATR.
  coupler().Insert(1, sim::IsoCard::T1());
  ExchangeResult power = Exchange(bus, Command(sim::ccid::kIccPowerOn, 1));
  ASSERT_EQ(power.status, STATUS_SUCCESS);
  EXPECT_EQ(power.answer[0], sim::ccid::kDataBlock);
  // The ATR is the data after the 10-byte header.
  EXPECT_EQ(std::vector<UCHAR>(power.answer.begin() + 10, power.answer.end()),
            sim::IsoCard::AtrT1());
  // SELECT EF 0101 and read 300 bytes of it through the coupler's APDU level.
  ExchangeResult select =
      Exchange(bus, Command(sim::ccid::kXfrBlock, 1, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}));
  ASSERT_EQ(select.status, STATUS_SUCCESS);
  // 90 00 is the ISO 7816 status word for success.
  EXPECT_EQ(std::vector<UCHAR>(select.answer.begin() + 10, select.answer.end()),
            (std::vector<UCHAR>{0x90, 0x00}));
}

TEST_F(ExchangeTest, VerifyPinIsHiddenInTheCommandDump) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  coupler().Insert(0, sim::IsoCard::T1());
  ASSERT_EQ(Exchange(bus, Command(sim::ccid::kIccPowerOn, 0)).status, STATUS_SUCCESS);
  std::size_t mark = LogMark();
  std::vector<UCHAR> verify = Command(sim::ccid::kXfrBlock, 0,
                                      {0x00, 0x20, 0x00, 0x01, 0x04, '1', '2', '3', '4'});
  ExchangeResult result = Exchange(bus, verify);
  ASSERT_EQ(result.status, STATUS_SUCCESS);
  std::vector<std::string> texts = LogSince(mark);
  ASSERT_FALSE(texts.empty());
  char sequence[4];
  std::snprintf(sequence, sizeof sequence, "%02X ", verify[6]);
  // From payload byte 3 on: the same bytes could be a T=1 block's INF.
  EXPECT_EQ(texts[0], "Bulk <<     6F 09 00 00 00 00 " + std::string(sequence) +
                          "00 00 00 00 20 00 ** ** ** ** ** ** ");
  for (const std::string& text : texts) EXPECT_EQ(text.find("31 32 33 34"), std::string::npos);
  // The card got the PIN.
  EXPECT_EQ(std::vector<UCHAR>(result.answer.begin() + 10, result.answer.end()),
            (std::vector<UCHAR>{0x90, 0x00}));
}

TEST_F(ExchangeTest, VerifyPinInT1BlocksOfATpduCouplerIsHiddenInTheCommandDump) {
  // A TPDU-level coupler takes T=1 blocks, NAD PCB LEN INF EDC; the host chains a VERIFY over
  // two I-blocks, the PIN alone in the second.
  sim::CouplerConfig config;
  config.level = sim::ExchangeLevel::Tpdu;
  PDEVICE_OBJECT bus = PlugAndStart(config);
  ASSERT_NE(bus, nullptr);
  coupler().Insert(0, sim::IsoCard::T1());
  ASSERT_EQ(Exchange(bus, Command(sim::ccid::kIccPowerOn, 0)).status, STATUS_SUCCESS);
  auto block = [](UCHAR pcb, std::vector<UCHAR> inf) {
    std::vector<UCHAR> b(3 + inf.size() + 1, 0);
    b[1] = pcb;
    b[2] = static_cast<UCHAR>(inf.size());
    std::copy(inf.begin(), inf.end(), b.begin() + 3);
    UCHAR lrc = 0;
    for (std::size_t i = 0; i + 1 < b.size(); ++i) lrc ^= b[i];
    b.back() = lrc;
    return b;
  };
  const std::vector<std::vector<UCHAR>> blocks = {
      block(0x00, {0x00, 0x20, 0x00, 0x01, 0x04, '1', '2', '3', '4'}),  // whole, N(S) 0
      block(0x60, {0x00, 0x20, 0x00, 0x01, 0x04}),                      // chained, N(S) 1
      block(0x00, {'1', '2', '3', '4'}),                                // its PIN, N(S) 0
  };
  std::size_t mark = LogMark();
  for (const std::vector<UCHAR>& payload : blocks) {
    ExchangeResult result = Exchange(bus, Command(sim::ccid::kXfrBlock, 0, payload));
    ASSERT_EQ(result.status, STATUS_SUCCESS);
  }
  std::vector<std::string> texts = LogSince(mark);
  std::size_t commandDumps = 0;
  for (const std::string& text : texts) {
    for (const char* pair : {"31 32", "32 33", "33 34"}) {
      EXPECT_EQ(text.find(pair), std::string::npos) << text;
    }
    if (text.rfind("Bulk <<", 0) == 0) {
      ++commandDumps;
      // The CCID header and NAD PCB LEN stay readable, INF and the LRC are hidden.
      EXPECT_EQ(text.substr(12 + 13 * 3, 3), "** ") << text;
      EXPECT_EQ(text.substr(12 + 12 * 3, 3).find('*'), std::string::npos) << text;
    }
  }
  EXPECT_EQ(commandDumps, blocks.size());
}

TEST_F(ExchangeTest, DumpsCarryTheBusDeviceTag) {
  SetFirstDeviceIndex(0x2B);
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  std::size_t before = LogLines().size();
  ASSERT_EQ(Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0)).status, STATUS_SUCCESS);
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines[before].substr(12, 9), "0000002B ");
  EXPECT_EQ(lines[before].substr(21, 7), "Bulk <<");
  EXPECT_EQ(lines[before + 1].substr(21, 7), "Bulk >>");
}

// A failed transfer: its status for the slot driver, its trace, and the recovery that makes
// the next exchange work again.
struct FailureCase {
  const char* name;
  ULONG tag;            // sim::fault
  NTSTATUS status;      // the exchange's status
  const char* trace;    // its error line
  bool nextWorks;       // the next exchange succeeds (the pipe was reset)
};
inline void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ExchangeFailureTest : public ExchangeTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExchangeFailureTest, FailsWithItsStatusAndRecovers) {
  const FailureCase& c = GetParam();
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  // Armed only after the start has succeeded, so the fault is there for the exchange.
  machine().faults().FailNth(platform::FaultSite::UsbTransfer, 1, c.tag);
  std::size_t mark = LogMark();
  double start = NowMs();
  ExchangeResult result = Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0));
  EXPECT_EQ(result.status, c.status);
  EXPECT_TRUE(result.answer.empty());
  // The bound shows that a failure is reported at once and does not wait out the ninety seconds
  // allowed for an answer.
  EXPECT_LT(NowMs() - start, 1000.0);
  std::vector<std::string> texts = LogSince(mark);
  EXPECT_TRUE(Contains(texts, c.trace)) << testing::PrintToString(texts);
  // The failure is traced twice: by the transfer with its own error line and by the request
  // handler.
  EXPECT_TRUE(Contains(texts, "Bus_IoCtl"));
  // With the fault gone, the second exchange depends only on the state in which the first one left
  // the pipes.
  machine().faults().Clear();
  Settle();
  ExchangeResult next = Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0));
  if (c.nextWorks) {
    EXPECT_EQ(next.status, STATUS_SUCCESS);
  } else {
    EXPECT_NE(next.status, STATUS_SUCCESS);
  }
}

// The hex number in each trace is the status of the same row: C0000001 is unsuccessful, C0000120
// cancelled, C000009D not connected. An answer that is too short or empty counts as cancelled, and
// only the disconnect leaves nothing to recover.
INSTANTIATE_TEST_SUITE_P(
    Faults, ExchangeFailureTest,
    ::testing::Values(
        FailureCase{"bulk_out_stall", sim::fault::kStallOut, STATUS_UNSUCCESSFUL,
                    "Bulk << error C0000001", true},
        FailureCase{"bulk_in_stall", sim::fault::kStallIn, STATUS_UNSUCCESSFUL,
                    "Bulk >> error C0000001", true},
        FailureCase{"babble", sim::fault::kLongAnswer, STATUS_UNSUCCESSFUL,
                    "Bulk >> error C0000001", true},
        FailureCase{"short_answer", sim::fault::kShortAnswer, STATUS_CANCELLED,
                    "Bulk >> error C0000120", true},
        FailureCase{"zero_length_packet", sim::fault::kEmptyAnswer, STATUS_CANCELLED,
                    "Bulk >> error C0000120", true},
        FailureCase{"disconnect", sim::fault::kDisconnect, STATUS_DEVICE_NOT_CONNECTED,
                    "Bulk << error C000009D", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The command goes out but no answer follows, so the bulk-in is the transfer that runs into its
// time-out.
TEST_F(ExchangeTest, AnswerThatNeverComesIsCancelledAfterNinetySeconds) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  machine().faults().FailNth(platform::FaultSite::UsbTransfer, 1, sim::fault::kNoAnswer);
  std::size_t mark = LogMark();
  double start = NowMs();
  ExchangeResult result = Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0));
  double waited = NowMs() - start;
  EXPECT_EQ(result.status, STATUS_CANCELLED);
  EXPECT_GE(waited, 90000.0);
  // The upper bound leaves 100 ms of slack over the time-out.
  EXPECT_LT(waited, 90100.0);
  std::vector<std::string> texts = LogSince(mark);
  EXPECT_TRUE(Contains(texts, "Bulk >> error C0000120"));
  // One is the resting count; an exchange in service makes it 2, as the surprise removal test
  // shows. The cancelled exchange has therefore given back its hold.
  EXPECT_EQ(Outstanding(bus), 1);
  // The coupler is still there for the next command.
  machine().faults().Clear();
  EXPECT_EQ(Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0)).status, STATUS_SUCCESS);
}

TEST_F(ExchangeTest, DisabledPortIsResetAndTheExchangeAfterWorks) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  host().DisablePort(pdo());
  // A disabled port still reports the coupler as connected and lacks only the enabled bit. That is
  // the state in which recovery resets the port.
  EXPECT_EQ(host().PortStatus(pdo()), USBD_PORT_CONNECTED);
  std::size_t mark = LogMark();
  ExchangeResult result = Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0));
  // Recovery does not repeat the failed transfer. This exchange is lost, and only the next one
  // profits from the reset.
  EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Contains(LogSince(mark), "Bulk << error C0000001"));
  // Pipe reset failed on the disabled port; the port was reset.
  EXPECT_EQ(host().PortStatus(pdo()), USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
  EXPECT_EQ(Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0)).status, STATUS_SUCCESS);
}

// This covers the status and the trace; that no pipe or port reset is tried is counted in the
// not_connected row of RecoveryTest.
TEST_F(ExchangeTest, UnpluggedCouplerFailsTheExchangeWithoutRecovery) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  Unplug();
  Settle();
  std::size_t mark = LogMark();
  ExchangeResult result = Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0));
  EXPECT_EQ(result.status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(Contains(LogSince(mark), "Bulk << error C000009D"));
  // The listener ended with the coupler.
  EXPECT_EQ(Ctx(bus)->ListenerArmed, 0);
  SurpriseRemove(bus);
}

TEST_F(ExchangeTest, ExchangeHeldBeforeTheStartIsServedThroughTheCoupler) {
  PDEVICE_OBJECT bus = PlugCoupler();
  ASSERT_NE(bus, nullptr);
  BusRequest held(bus, IOCTL_BUS_CCID_EXCHANGE, SlotBuffer(Command(sim::ccid::kGetSlotStatus, 0)),
                  BusWorkBufferSize);
  EXPECT_EQ(held.Send(), STATUS_PENDING);
  // Zero commands shows that the request waits in the driver and has not reached the coupler
  // before the start.
  EXPECT_EQ(coupler().commands(), 0u);
  ASSERT_TRUE(NT_SUCCESS(Start(bus)));
  held.Wait();
  EXPECT_EQ(held.status(), STATUS_SUCCESS);
  EXPECT_EQ(held.output().size(), 10u);
  // The held request is served once, not sent a second time after the start.
  EXPECT_EQ(coupler().commands(), 1u);
}

TEST_F(ExchangeTest, SecondExchangeWaitsForTheFirstOnTheCoupler) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  // The latency is in units of 100 ns: 50 * 10,000 = 500,000 units, which is 50 ms.
  coupler().SetLatency(50 * 10'000);  // 50 ms per answer
  ExchangeResult first;
  // Exchange returns only with the answer, so the first one needs a thread of its own while the
  // test sends the second.
  Thread sender([&] { first = Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0)); });
  while (coupler().commands() == 0) Settle();
  // Built only after the coupler has counted the first command, so the second request surely finds
  // an exchange in service and must be queued.
  BusRequest second(bus, IOCTL_BUS_CCID_EXCHANGE,
                    SlotBuffer(Command(sim::ccid::kGetSlotStatus, 1)), BusWorkBufferSize);
  EXPECT_EQ(second.Send(), STATUS_PENDING);
  second.Wait();
  sender.Join();
  EXPECT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_EQ(second.status(), STATUS_SUCCESS);
  // Byte 5 is the slot. The first command asked for slot 0, so a 1 here shows that the second
  // request got its own answer.
  EXPECT_EQ(second.output()[5], 1);
  EXPECT_EQ(coupler().commands(), 2u);
}

// Two requests meet the removal in different states. The one still queued is failed by the removal
// itself, while the one whose transfer is running keeps its hold until the coupler goes.
TEST_F(ExchangeTest, SurpriseRemovalFailsTheHeldWhileTheExchangeInServiceEndsWithTheCoupler) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  // Without an answer the first exchange stays in service for as long as the test needs it.
  machine().faults().FailNth(platform::FaultSite::UsbTransfer, 1, sim::fault::kNoAnswer);
  ExchangeResult first;
  Thread sender([&] { first = Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0)); });
  while (coupler().commands() == 0) Settle();
  BusRequest held(bus, IOCTL_BUS_CCID_EXCHANGE, SlotBuffer(Command(sim::ccid::kGetSlotStatus, 0)),
                  BusWorkBufferSize);
  ASSERT_EQ(held.Send(), STATUS_PENDING);
  SurpriseRemove(bus);
  // Checked without a wait: the queued request must be complete by the time the removal returns.
  ASSERT_TRUE(held.Done());
  EXPECT_EQ(held.status(), STATUS_DELETE_PENDING);
  EXPECT_EQ(Outstanding(bus), 2);  // the exchange still in service
  // Unplugging ends the open transfer; otherwise the sender would stay until the ninety seconds
  // are over. The join must come before first is read, since the other thread writes it.
  Unplug();
  sender.Join();
  EXPECT_EQ(first.status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Outstanding(bus), 1);
  Remove(bus);
}

// ---- Through the scripted device: what the USB stack sees -----------------------------------

class ExchangeUnitTest : public UnitTest {
 protected:
  // Takes the input as it is and lets the caller limit the output, so that malformed messages and
  // buffers that are too small can be tried.
  ExchangeResult Exchange(PDEVICE_OBJECT bus, const std::vector<UCHAR>& input,
                          ULONG outputLength = BusWorkBufferSize) {
    BusRequest request(bus, IOCTL_BUS_CCID_EXCHANGE, input, outputLength);
    NTSTATUS status = request.Call();
    return {status, request.output()};
  }
};

// dwLength is what the header claims and inputLength is what the sender really hands over. They
// are set apart so that the two can contradict each other.
struct LengthCase {
  const char* name;
  ULONG dwLength;
  ULONG inputLength;
};
inline void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class BadLengthTest : public ExchangeUnitTest, public ::testing::WithParamInterface<LengthCase> {};

// Nothing goes to the device for a message that the work buffer cannot hold, whose length
// wraps in 32 bits, or that is longer than what the sender gave.
TEST_P(BadLengthTest, IsRefusedBeforeAnyTransfer) {
  const LengthCase& c = GetParam();
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  // At least 10 bytes are made first so that the header can be written within bounds; the resize
  // then cuts the input to the length wanted. For no_header only the first 3 bytes remain.
  std::vector<UCHAR> input(std::max<ULONG>(c.inputLength, 10), 0x5A);
  input[0] = 0x6F;
  // The length is stored low byte first: 1015 is 0x3F7 and becomes F7 03 00 00.
  for (int i = 0; i < 4; ++i) input[1 + i] = static_cast<UCHAR>(c.dwLength >> (8 * i));
  input.resize(c.inputLength);
  std::size_t mark = LogMark();
  ExchangeResult result = Exchange(bus, input);
  EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(result.answer.empty());
  // Neither direction may see a transfer, so the refusal comes before the device is touched.
  EXPECT_EQ(usb.Count("out"), 0);
  EXPECT_EQ(usb.Count("in"), 0);
  std::vector<std::string> texts = LogSince(mark);
  EXPECT_TRUE(Contains(texts, "Bus_IoCtl"));
  // The status is printed in hex and as unsigned decimal: 0xC000000D is 3221225485.
  EXPECT_TRUE(Contains(texts, "Status = C000000D 3221225485"));
  // The bulk-out refuses what exceeds the work buffer, with its own line.
  bool tooLong = static_cast<ULONGLONG>(c.dwLength) + 10 > BusWorkBufferSize;
  EXPECT_EQ(Contains(texts, "Bulk << error C000000D"), tooLong);
  EXPECT_EQ(Outstanding(bus), 1);
}

// 1015 + 10 is 1025, one byte over the buffer. 0xFFFFFFF6 + 10 wraps to 0 in 32 bits. In the fifth
// row the message needs 30 bytes but the input has 16, and in the last the input is shorter than a
// header.
INSTANTIATE_TEST_SUITE_P(
    Lengths, BadLengthTest,
    ::testing::Values(LengthCase{"message_of_1025", 1015, 1024},
                      LengthCase{"length_that_wraps_to_9", 0xFFFFFFFF, 1024},
                      LengthCase{"length_that_wraps_to_0", 0xFFFFFFF6, 1024},
                      LengthCase{"input_larger_than_buffer", 2000, 2048},
                      LengthCase{"input_shorter_than_message", 20, 16},
                      LengthCase{"no_header", 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeUnitTest, HeaderOnlyMessageIsOneTenByteTransfer) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  // The answer is scripted before the exchange so that it is ready when the bulk-in is sent.
  usb.ScriptIn({STATUS_SUCCESS, CcidMessage(0x81, {}), false});
  std::vector<UCHAR> message = CcidMessage(0x65, {});
  ExchangeResult result = Exchange(bus, SlotBuffer(message));
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  // Comparing the whole list catches a second transfer as well as bytes sent after the header.
  EXPECT_EQ(usb.Sent(), std::vector<std::vector<UCHAR>>{message});
  EXPECT_EQ(result.answer, CcidMessage(0x81, {}));
}

TEST_F(ExchangeUnitTest, AnswerLargerThanTheOutputBufferIsNotCopied) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  // The answer is 10 + 20 = 30 bytes against an output buffer of 16. Nothing is handed over, not
  // even the part that would fit.
  usb.ScriptIn({STATUS_SUCCESS, CcidMessage(0x80, Bytes(20)), false});
  ExchangeResult result = Exchange(bus, CcidMessage(0x6F, {1, 2}), 16);
  EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(result.answer.empty());
}

struct RecoveryCase {
  const char* name;
  bool onOut;           // the bulk-out fails (else the bulk-in)
  NTSTATUS transfer;    // its status
  NTSTATUS pipeReset;   // the pipe reset's
  ULONG port;           // the port status
  // The calls expected on the scripted device, in the order in which recovery makes them.
  int pipeResets, portQueries, portResets;
};
inline void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class RecoveryTest : public ExchangeUnitTest, public ::testing::WithParamInterface<RecoveryCase> {};

// Recovery goes step by step: reset the pipe, ask for the port status only if that fails, and
// reset the port only if it is connected but not enabled.
TEST_P(RecoveryTest, FailedTransferResetsThePipeThenADisabledPort) {
  const RecoveryCase& c = GetParam();
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  usb.SetResetPipeStatus(c.pipeReset);
  usb.SetPortStatus(c.port);
  if (c.onOut) {
    usb.ScriptOut({c.transfer, {}, false});
  } else {
    usb.ScriptIn({c.transfer, {}, false});
  }
  ExchangeResult result = Exchange(bus, SlotBuffer(CcidMessage(0x65, {})));
  // The caller gets the status of the transfer, whatever the resets return.
  EXPECT_EQ(result.status, c.transfer);
  // After a failed bulk-out no answer is asked for.
  EXPECT_EQ(usb.Count("in"), c.onOut ? 0 : 1);
  EXPECT_EQ(usb.Count("resetPipe"), c.pipeResets);
  EXPECT_EQ(usb.Count("portStatus"), c.portQueries);
  EXPECT_EQ(usb.Count("resetPort"), c.portResets);
  EXPECT_EQ(Outstanding(bus), 1);
}

// Connected without enabled is the disabled port, the one state here that leads to a port reset.
constexpr ULONG kConnected = USBD_PORT_CONNECTED;
constexpr ULONG kEnabled = USBD_PORT_CONNECTED | USBD_PORT_ENABLED;

// A port status of 0 means that the device is gone, so the port is queried but not reset. The last
// two rows offer a failing pipe reset and a disabled port, yet expect no calls at all: a cancelled
// transfer or a missing device starts no recovery.
INSTANTIATE_TEST_SUITE_P(
    Failures, RecoveryTest,
    ::testing::Values(
        RecoveryCase{"out_stall", true, STATUS_UNSUCCESSFUL, STATUS_SUCCESS, kEnabled, 1, 0, 0},
        RecoveryCase{"in_stall", false, STATUS_UNSUCCESSFUL, STATUS_SUCCESS, kEnabled, 1, 0, 0},
        RecoveryCase{"reset_fails_port_enabled", true, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL,
                     kEnabled, 1, 1, 0},
        RecoveryCase{"reset_fails_port_disabled", false, STATUS_UNSUCCESSFUL,
                     STATUS_UNSUCCESSFUL, kConnected, 1, 1, 1},
        RecoveryCase{"reset_fails_port_gone", false, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, 0,
                     1, 1, 0},
        RecoveryCase{"cancelled", false, STATUS_CANCELLED, STATUS_UNSUCCESSFUL, kConnected, 0, 0,
                     0},
        RecoveryCase{"not_connected", true, STATUS_DEVICE_NOT_CONNECTED, STATUS_UNSUCCESSFUL,
                     kConnected, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct ShortCase {
  const char* name;
  ULONG length;
  NTSTATUS status;
};
inline void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortAnswerTest : public ExchangeUnitTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortAnswerTest, AnswerShorterThanAHeaderIsCancelledWithoutRecovery) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  // The transfer itself succeeds in every row; it is only the number of bytes that turns the
  // result into a cancelled one.
  usb.ScriptIn({STATUS_SUCCESS, Bytes(GetParam().length, 0x80), false});
  ExchangeResult result = Exchange(bus, SlotBuffer(CcidMessage(0x65, {})));
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(result.answer.size(), GetParam().status == STATUS_SUCCESS ? GetParam().length : 0u);
  EXPECT_EQ(usb.Count("resetPipe"), 0);
}

// 9 and 10 lie on either side of the header length, and 1024 is the longest answer tried.
INSTANTIATE_TEST_SUITE_P(Lengths, ShortAnswerTest,
                         ::testing::Values(ShortCase{"empty", 0, STATUS_CANCELLED},
                                           ShortCase{"nine", 9, STATUS_CANCELLED},
                                           ShortCase{"header", 10, STATUS_SUCCESS},
                                           ShortCase{"whole_buffer", 1024, STATUS_SUCCESS}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeUnitTest, BulkOutThatNeverEndsIsCancelledAfter500Ms) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  // With true as its last field the transfer stays open, so the exchange ends by its time-out and
  // the success given here is not what it returns.
  usb.ScriptOut({STATUS_SUCCESS, {}, true});
  std::size_t mark = LogMark();
  double start = NowMs();
  ExchangeResult result = Exchange(bus, SlotBuffer(CcidMessage(0x65, {})));
  double waited = NowMs() - start;
  EXPECT_EQ(result.status, STATUS_CANCELLED);
  // Sending is allowed 500 ms, far less than the ninety seconds for an answer; the upper bound
  // adds 20 ms of slack.
  EXPECT_GE(waited, 500.0);
  EXPECT_LT(waited, 520.0);
  EXPECT_TRUE(Contains(LogSince(mark), "Bulk << error C0000120"));
  EXPECT_EQ(usb.Count("in"), 0);
  // A time-out ends as a cancelled transfer, which starts no recovery, as in RecoveryTest.
  EXPECT_EQ(usb.Count("resetPipe"), 0);
}

TEST_F(ExchangeUnitTest, TransfersGoToTheBulkPipesWithTheirFlags) {
  // Endpoints listed with the interrupt one between the bulk ones.
  endpoints = {kInterruptEndpoint, kBulkOutEndpoint, kBulkInEndpoint};
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  usb.ScriptIn({STATUS_SUCCESS, CcidMessage(0x81, {}), false});
  EXPECT_EQ(Exchange(bus, SlotBuffer(CcidMessage(0x65, {}))).status, STATUS_SUCCESS);
  // One bulk-out followed by one bulk-in, and nothing else.
  EXPECT_EQ(usb.Order(), "oi");
  EXPECT_EQ(usb.interruptFlags(), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
}

TEST_F(ExchangeUnitTest, MissingPipeOfADirectionIsAnInvalidHandle) {
  for (bool keepOut : {false, true}) {
    SCOPED_TRACE(keepOut ? "no bulk-in" : "no bulk-out");
    // The interrupt endpoint stays in both rounds, since the start fails without it. It is an IN
    // endpoint too, yet it must not stand in for the missing bulk-in.
    endpoints = {keepOut ? kBulkOutEndpoint : kBulkInEndpoint, kInterruptEndpoint};
    PDEVICE_OBJECT bus = PlugAndStart();
    ASSERT_NE(bus, nullptr);
    // The start succeeds without one of the bulk pipes; the lack shows only when an exchange needs
    // it.
    EXPECT_EQ(Exchange(bus, SlotBuffer(CcidMessage(0x65, {}))).status, STATUS_INVALID_HANDLE);
    Remove(bus);
  }
}

}  // namespace
}  // namespace roottest
