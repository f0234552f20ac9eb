// Card power, set-protocol and transmit: the SMCLIB callbacks called as SMCLIB calls them,
// against the scripted root, with their traces, bounds and the T=0 case-4 rule.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/slot/slot_fixture.h"

namespace {

using namespace slottest;

// The protocol header of a transmit: dwProtocol, cbPciLength 8.
Bytes Header(ULONG protocol) {
  // The length in bytes 4 to 7 counts the header itself. Only byte 4 is set: the zero fill
  // supplies the other three, so the field reads 8 as a little-endian ULONG.
  Bytes header(8, 0);
  std::memcpy(header.data(), &protocol, 4);
  header[4] = 8;
  return header;
}
// The first argument is a copy, so a command or header that a test compares again later keeps its
// own bytes.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Skips the 10-byte CCID header of a bulk message, leaving what goes to the card. The message must
// have at least those 10 bytes, or the range is invalid.
Bytes Payload(const Bytes& message) { return Bytes(message.begin() + 10, message.end()); }

// Fixture for calling the reader callbacks directly, with no SMCLIB check in between. A test
// queues the coupler's answers on `root_`, makes the call through Call, Power or Transmit, then
// reads the outcome from the CallResult, the smartcard extension, the messages the root got and
// the log.
class Card : public SlotTest {
 protected:
  // Far above any length these tests expect, so a callback that writes Information at all is
  // noticed, even if it writes 0.
  static constexpr ULONG kUntouched = 0xDEADBEEF;
  // Fills the whole reply buffer, not just the part behind it. A reply still equal to this pattern
  // therefore shows that the callback copied nothing.
  static constexpr UCHAR kGuard = 0xEE;

  // A snapshot by value: the buffers a callback works on are locals of Call and are gone when it
  // returns.
  struct CallResult {
    NTSTATUS status;
    ULONG information;    // kUntouched when not written
    Bytes reply;          // the reply buffer's first `replyCapacity` bytes
    bool guardIntact;     // nothing written behind the reply buffer
    ULONG requestLength;  // IoRequest.RequestBufferLength afterwards
  };

  // Calls a reader callback as SMCLIB does: IoRequest holds the caller's request and reply
  // buffers, MinorIoControlCode the operand.
  CallResult Call(PRDF_FUNCTION callback, ULONG minor, Bytes request, ULONG replyCapacity) {
    // The callback is told only of `replyCapacity` bytes, and the 16 behind them are the guard.
    // With the default of 300, bytes 300 to 315 must still be 0xEE afterwards.
    Bytes reply(replyCapacity + 16, kGuard);
    ULONG information = kUntouched;
    SMARTCARD_IO_REQUEST& io = Ext()->IoRequest;
    // Power and set-protocol pass no request and get a null pointer with length 0. Otherwise the
    // pointer is into the by-value parameter, which lives until Call returns.
    io.RequestBuffer = request.empty() ? nullptr : request.data();
    io.RequestBufferLength = static_cast<ULONG>(request.size());
    io.ReplyBuffer = reply.data();
    io.ReplyBufferLength = replyCapacity;
    io.Information = &information;
    Ext()->MinorIoControlCode = minor;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    AsSlotDriver([&] { status = callback(Ext()); });
    // Taken before IoRequest is cleared below: the request length read here shows whether a
    // callback that shortened the request has put the length back.
    CallResult result{status, information, Bytes(reply.begin(), reply.begin() + replyCapacity),
                      std::all_of(reply.begin() + replyCapacity, reply.end(),
                                  [](UCHAR b) { return b == kGuard; }),
                      io.RequestBufferLength};
    // IoRequest points at `request`, `reply` and `information`, all locals of this call. Clearing
    // it keeps the extension from holding dangling pointers once Call returns.
    io = SMARTCARD_IO_REQUEST{};
    return result;
  }
  // The operation travels as the minor code, and the reply buffer is where the callback returns
  // the ATR.
  CallResult Power(ULONG operation, ULONG replyCapacity = 64) {
    return Call(slot::SCR_ReaderPower, operation, {}, replyCapacity);
  }
  // Selects the same protocol that it writes into the header, so the two agree. A test that needs
  // a header that is cut short sets the selection itself and uses Call. A 5-byte command makes a
  // 13-byte request.
  CallResult Transmit(ULONG protocol, const Bytes& command, ULONG replyCapacity = 300) {
    Ext()->CardCapabilities.Protocol.Selected = protocol;
    return Call(slot::SCR_Transmit, 0, Concat(Header(protocol), command), replyCapacity);
  }
  // The ATR as kept in the extension. It can differ from the one in the reply, which stays empty
  // when the caller's buffer is too small.
  Bytes Atr() {
    const auto& atr = Ext()->CardCapabilities.ATR;
    return Bytes(atr.Buffer, atr.Buffer + atr.Length);
  }
  std::vector<UCHAR> SentTypes() {
    std::vector<UCHAR> types;
    for (const Bytes& message : root_.SentMessages()) types.push_back(message[0]);
    return types;
  }
  void ClearLog() {
    // Tracing is off while the file is removed, so no line is written in the middle, and the
    // previous mask then comes back. A log that does not exist yet is no error: `remove` just
    // returns false.
    ULONG mask = slot::VerboseMask;
    slot::VerboseMask = 0;
    std::filesystem::remove(machine().driveC() / "rvq8pcsc_slot.log");
    slot::VerboseMask = mask;
  }
};

const Bytes kAtr = {0x3B, 0x02, 0x14, 0x50};  // direct convention, 2 historical bytes

// ---- Power ------------------------------------------------------------------------------------

TEST_F(Card, ResetReadsTheAtrThenTheProtocolFromTheParametersLength) {
  struct Case {
    ULONG operation;
    ULONG parametersLength;
    ULONG protocol;
    const char* resetLine;
    const char* protocolLine;
  };
  // The ATR is the same in all rows, so the protocol can only come from the number of parameter
  // bytes: 5 gives T=0, 7 gives T=1, and other lengths such as 6 or 0 leave it undefined.
  const Case cases[] = {
      {SCARD_COLD_RESET, 5, SCARD_PROTOCOL_T0, "Cold reset", "Protocol T=0"},
      {SCARD_WARM_RESET, 7, SCARD_PROTOCOL_T1, "Warm reset", "Protocol T=1"},
      {SCARD_COLD_RESET, 6, SCARD_PROTOCOL_UNDEFINED, "Cold reset", "Undefined protocol ?"},
      {SCARD_COLD_RESET, 0, SCARD_PROTOCOL_UNDEFINED, "Cold reset", "Undefined protocol ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocolLine);
    // Silence, empty, then enable: in this order the log holds only the lines of this case, which
    // the exact comparison at the end of the loop depends on.
    Trace(0);
    ClearLog();
    Trace(0x10);
    SetCardState(SCARD_PRESENT);
    // The root keeps its messages over the whole loop. Each case sends two, so the third one
    // starts at index 4.
    std::size_t sentBefore = root_.SentMessages().size();
    // Answers are used up in the order they are queued: the first goes to the power-on, the second
    // to the request for the parameters.
    root_.Answer(DataBlock(kAtr));
    root_.Answer(ParametersOf(c.parametersLength));
    CallResult result = Power(c.operation);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    std::vector<Bytes> sent = root_.SentMessages();
    ASSERT_EQ(sent.size() - sentBefore, 2u);  // a warm reset is the same single power-on
    EXPECT_EQ(sent[sentBefore][0], slot::PC_to_RDR_IccPowerOn);
    EXPECT_EQ(sent[sentBefore + 1][0], slot::PC_to_RDR_GetParameters);
    EXPECT_EQ(Atr(), kAtr);
    EXPECT_EQ(result.information, kAtr.size());
    EXPECT_EQ(Bytes(result.reply.begin(), result.reply.begin() + 4), kAtr);
    EXPECT_EQ(Ext()->CardCapabilities.Protocol.Selected, c.protocol);
    // This holds for the undefined protocols too: the state follows from both exchanges having
    // worked, not from the protocol found.
    EXPECT_EQ(CardState(), SCARD_SPECIFIC);
    std::vector<std::string> expected = {c.resetLine, "Power up...", "ATR =       3B 02 14 50 "};
    // Parameters of length 0 leave no dump line at all. A length of 5 gives the label followed by
    // five times "11 ".
    if (c.parametersLength != 0) {
      std::string params = "Params      ";
      for (ULONG i = 0; i < c.parametersLength; ++i) params += "11 ";
      expected.push_back(params);
    }
    expected.push_back(c.protocolLine);
    EXPECT_EQ(LogTexts(), expected);
  }
}

// The callback's status is the same as after a good reset. What tells a failure is Information
// left unwritten, an ATR of length 0, the card state and the trace.
TEST_F(Card, PowerUpThatFailsAnswersSuccessAndTellsWhyInTheTrace) {
  struct Case {
    const char* name;
    ULONG stateBefore;
    std::vector<RootStep> answers;
    ULONG stateAfter;
    std::vector<std::string> trace;
    std::size_t sent;
  };
  // A status is traced in hexadecimal and again as an unsigned decimal: C0000178 is 3221225472 +
  // 376 = 3221225848. Only the answer that reports no card lowers the state to absent; a mute
  // card, a bus failure or an oversized ATR leaves it present.
  const Case cases[] = {
      {"slot empty for SMCLIB",
       SCARD_ABSENT,
       {},
       SCARD_ABSENT,
       {"Power up error ", "Status = C0000178 3221225848"},
       0},  // the reason has mask 0x10
      {"mute card",
       SCARD_PRESENT,
       {DataBlock({}, slot::CcidIccInactive)},
       SCARD_PRESENT,
       {"CCID status : card powered down", "Power up failed (card mute)", "Power up error ",
        "Status = C0000014 3221225492"},
       1},
      {"card gone",
       SCARD_PRESENT,
       {DataBlock({}, slot::CcidIccAbsent)},
       SCARD_ABSENT,
       {"CCID status : no card", "Power up failed (card absent)", "Power up error ",
        "Status = C0000178 3221225848"},
       1},
      {"bus failure",
       SCARD_PRESENT,
       {Pending(Fails(STATUS_DEVICE_NOT_CONNECTED))},
       SCARD_PRESENT,
       {"ccid_SlotToUsbBusIoctl : loop exited", "Status = C000009D 3221225629", "Bulk <> failed",
        "Status = C000009D 3221225629", "Power up failed ", "Status = C000009D 3221225629",
        "Power up error ", "Status = C000009D 3221225629"},
       1},
      {"ATR longer than 64 bytes",
       SCARD_PRESENT,
       {DataBlock(Bytes(65, 0x3B))},
       SCARD_PRESENT,
       {"Bulk <> failed", "Status = C0000023 3221225507", "Power up failed ",
        "Status = C0000023 3221225507", "Power up error ", "Status = C0000023 3221225507"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trace(0);
    ClearLog();
    Trace(1);  // failures, with the slot-status lines of mask 0x33
    SetCardState(c.stateBefore);
    // These flags outlast the answer that set them. They are cleared so that a case does not start
    // with what the one before left behind, as when "bus failure" follows "card gone".
    Reader().CardAbsent = 0;
    Reader().CardUnpowered = 0;
    std::size_t sentBefore = root_.SentMessages().size();
    for (const RootStep& step : c.answers) root_.Answer(step);
    CallResult result = Power(SCARD_COLD_RESET);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, kUntouched);
    EXPECT_EQ(Ext()->CardCapabilities.ATR.Length, 0);
    EXPECT_EQ(CardState(), c.stateAfter);
    EXPECT_EQ(root_.SentMessages().size() - sentBefore, c.sent);
    EXPECT_EQ(LogTexts(), c.trace);
  }
}

TEST_F(Card, PowerUpOfACardThatIsGoneCompletesTheParkedIsAbsentOnce) {
  SetCardState(SCARD_PRESENT);
  ReaderRequest* request = SendTrackingRequest(IOCTL_SMARTCARD_IS_ABSENT);
  // The request must be parked before the power-up. Had it completed at once, the wait below would
  // say nothing about the power-up.
  ASSERT_EQ(request->returned, STATUS_PENDING);
  root_.Answer(DataBlock({}, slot::CcidIccAbsent));
  Power(SCARD_COLD_RESET);
  EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(CardState(), SCARD_ABSENT);
}

TEST_F(Card, AtrTooLongForTheCallerIsKeptButNotReturned) {
  SetCardState(SCARD_PRESENT);
  Bytes atr(20, 0x00);
  atr[0] = 0x3B;
  atr[1] = 0x0F;  // 15 historical bytes: 17 bytes; 3 more are extra
  root_.Answer(DataBlock(atr));
  root_.Answer(ParametersOf(5));
  // The ATR has 20 bytes and the caller has room for 16. The extension keeps all 20, the caller
  // gets none rather than a cut-off ATR, and the card still counts as powered with its protocol
  // read.
  CallResult result = Power(SCARD_COLD_RESET, 16);
  EXPECT_EQ(Atr(), atr);
  EXPECT_EQ(result.information, kUntouched);
  EXPECT_EQ(result.reply, Bytes(16, kGuard));
  EXPECT_TRUE(result.guardIntact);
  EXPECT_EQ(CardState(), SCARD_SPECIFIC);
}

TEST_F(Card, ParametersThatCannotBeReadKeepTheAtrAndLeaveTheCardUnpowered) {
  Trace(0x11);
  SetCardState(SCARD_PRESENT);
  root_.Answer(DataBlock(kAtr));
  // The bus exchange itself succeeds; it is the 65-byte payload that makes reading the parameters
  // fail. By then the power-on has stored the ATR and returned it to the caller, so only the step
  // to SCARD_SPECIFIC is missing.
  root_.Answer({STATUS_SUCCESS, CcidAnswer(slot::RDR_to_PC_Parameters, Bytes(65, 0x11))});
  CallResult result = Power(SCARD_COLD_RESET);
  EXPECT_EQ(Atr(), kAtr);
  EXPECT_EQ(result.information, kAtr.size());
  EXPECT_EQ(CardState(), SCARD_PRESENT);
  EXPECT_EQ(CountLines("ccid_GetParameters failed "), 1u);
  EXPECT_EQ(CountLines("Power up error "), 1u);
}

TEST_F(Card, PowerDownForgetsTheProtocolAndLowersTheStateWhateverTheCouplerSays) {
  for (RootStep answer : {SlotStatus(slot::CcidIccInactive), Fails(STATUS_IO_DEVICE_ERROR)}) {
    SCOPED_TRACE(answer.status);
    Trace(0);
    ClearLog();
    Trace(0x11);
    SetCardState(SCARD_SPECIFIC);
    // Set to T=1 first, so that the return to undefined is a visible change in both rounds.
    Ext()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    root_.Answer(answer);
    EXPECT_EQ(Power(SCARD_POWER_DOWN).status, STATUS_SUCCESS);
    EXPECT_EQ(root_.SentMessages().back()[0], slot::PC_to_RDR_IccPowerOff);
    EXPECT_EQ(Ext()->CardCapabilities.Protocol.Selected, SCARD_PROTOCOL_UNDEFINED);
    EXPECT_EQ(CardState(), SCARD_PRESENT);
    // The failed exchange shows up only here: the status, the protocol and the card state are the
    // same in both rounds.
    EXPECT_EQ(CountLines("Power down failed "), NT_SUCCESS(answer.status) ? 0u : 1u);
  }
}

TEST_F(Card, UnsupportedPowerCodeIsTracedAndAnsweredWithSuccess) {
  Trace(0x11);
  // The power codes SMCLIB defines are 0 to 2 (power down, cold reset, warm reset), so 3 is the
  // first one outside them.
  EXPECT_EQ(Power(3).status, STATUS_SUCCESS);
  EXPECT_TRUE(root_.Seen().empty());
  EXPECT_EQ(LogTexts(),
            (std::vector<std::string>{"SCR_ReaderPower: unsupported opcode 0x00000003"}));
}

// ---- Set protocol ---------------------------------------------------------------------------

TEST_F(Card, SetProtocolChoosesFromTheMaskAndTellsTheCaller) {
  struct Case {
    ULONG mask;
    ULONG chosen;
    ULONG state;
  };
  // Raw wins over T=1, and T=1 over T=0. The default bit counts only when no protocol is named
  // beside it: alone it gives raw, with T=0 it gives T=0. A mask with no known bit is still
  // answered with success, but with protocol 0 and a card that is only powered.
  const Case cases[] = {
      {SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1, SCARD_SPECIFIC},
      {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0, SCARD_SPECIFIC},
      {SCARD_PROTOCOL_DEFAULT, SCARD_PROTOCOL_RAW, SCARD_SPECIFIC},
      {SCARD_PROTOCOL_DEFAULT | SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0, SCARD_SPECIFIC},
      {SCARD_PROTOCOL_RAW | SCARD_PROTOCOL_T1, SCARD_PROTOCOL_RAW, SCARD_SPECIFIC},
      {0, 0, SCARD_POWERED},
      {0x100, 0, SCARD_POWERED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    SetCardState(SCARD_PRESENT);
    // Set again for each case because choosing T=1 raises it to 0xFD. The first case does so, and
    // the second, which chooses T=0, must still find 32.
    Ext()->CardCapabilities.T1.IFSC = 32;
    CallResult result = Call(slot::SCR_SetProtocol, c.mask, {}, 4);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 4u);
    ULONG answered;
    std::memcpy(&answered, result.reply.data(), 4);
    EXPECT_EQ(answered, c.chosen);
    EXPECT_EQ(Ext()->CardCapabilities.Protocol.Selected, c.chosen);
    EXPECT_EQ(CardState(), c.state);
    EXPECT_EQ(Ext()->CardCapabilities.T1.IFSC, c.chosen == SCARD_PROTOCOL_T1 ? 0xFD : 32);
  }
  // The choice is made in the driver alone: none of these cases sends anything to the coupler.
  EXPECT_TRUE(root_.Seen().empty());
}

TEST_F(Card, SetProtocolWithNoRoomForTheAnswerChangesNothing) {
  SetCardState(SCARD_PRESENT);
  // One byte short of the ULONG that carries the answer. The room is checked before the protocol
  // and the card state change, so a refused call leaves both as they were.
  CallResult result = Call(slot::SCR_SetProtocol, SCARD_PROTOCOL_T1, {}, 3);
  EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(result.guardIntact);
  EXPECT_EQ(Ext()->CardCapabilities.Protocol.Selected, SCARD_PROTOCOL_UNDEFINED);
  EXPECT_EQ(CardState(), SCARD_PRESENT);
}

// ---- Transmit T=0 -----------------------------------------------------------------------------

TEST_F(Card, T0CaseFourGoesOutWithoutLeAndTheRequestComesBackWhole) {
  Trace(0x20);
  root_.Answer(DataBlock({0x61, 0x10}));
  // Lc is 2, so header, Lc and data take 5 + 2 = 7 bytes, and the eighth byte is Le. T=0 has no
  // place for both Lc and Le in one command, so only the first 7 bytes go out.
  CallResult result = Transmit(SCARD_PROTOCOL_T0, {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00});
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(Payload(root_.SentMessages().at(0)), (Bytes{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}));
  // The 8-byte protocol header plus all 8 command bytes. Without the restoring step the caller's
  // request would come back with length 15.
  EXPECT_EQ(result.requestLength, 16u);
  // The 8-byte protocol header plus the two status bytes 61 10.
  EXPECT_EQ(result.information, 10u);
  EXPECT_EQ(Bytes(result.reply.begin(), result.reply.begin() + 10),
            Concat(Header(SCARD_PROTOCOL_T0), {0x61, 0x10}));
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                            "T=0 case 4, removed Le=00",
                            "T=0 <<      00 A4 04 00 02 3F 00 ",
                            "T=0 >>      61 10 ",
                            "T=0 case 4, restoring Le=00",
                        }));
}

TEST_F(Card, T0CommandsOfOtherShapesGoOutAsSmclibBuildsThem) {
  struct Case {
    const char* name;
    Bytes command;
    Bytes sent;
    bool caseFour;
  };
  // A command is case 4 only if a byte is left behind its data: with Lc 1 the data ends at byte 6,
  // so the seventh is Le. In a 5-byte command the last byte is already Le and stays. A bare 4-byte
  // header gets a fifth byte 00, since a T=0 command header always has five.
  const Case cases[] = {
      {"header and Le", {0x00, 0xB0, 0x00, 0x00, 0x02}, {0x00, 0xB0, 0x00, 0x00, 0x02}, false},
      {"header and data",
       {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB},
       {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB},
       false},
      {"header alone", {0x00, 0x44, 0x00, 0x00}, {0x00, 0x44, 0x00, 0x00, 0x00}, false},
      {"one data byte and Le",
       {0x00, 0x88, 0x00, 0x00, 0x01, 0xAA, 0x08},
       {0x00, 0x88, 0x00, 0x00, 0x01, 0xAA},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trace(0);
    ClearLog();
    Trace(0x20);
    root_.Answer(DataBlock({0x90, 0x00}));
    CallResult result = Transmit(SCARD_PROTOCOL_T0, c.command);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(Payload(root_.SentMessages().back()), c.sent);
    // In the last case this is 8 + 7 = 15, although only 6 command bytes were sent.
    EXPECT_EQ(result.requestLength, 8 + c.command.size());
    EXPECT_EQ(CountLines("T=0 case 4, removed Le=08"), c.caseFour ? 1u : 0u);
  }
}

TEST_F(Card, T0AnswerShorterThanTwoBytesBecomesStatusWord6FFF) {
  Trace(0x20);
  // A T=0 answer ends with a two-byte status word, so a single byte cannot be one. The lone 90 is
  // replaced by 6F FF, which gives the caller 8 + 2 = 10 bytes.
  root_.Answer(DataBlock({0x90}));
  CallResult result = Transmit(SCARD_PROTOCOL_T0, {0x00, 0x44, 0x00, 0x00});
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 10u);
  EXPECT_EQ(result.reply[8], 0x6F);
  EXPECT_EQ(result.reply[9], 0xFF);
  EXPECT_EQ(CountLines("T=0 answer is too short, forcing SW=6FFF"), 1u);
}

TEST_F(Card, T0ExchangeThatFailsRestoresLeAndReportsTheFailure) {
  Trace(0x21);
  root_.Answer(Fails(STATUS_IO_DEVICE_ERROR));
  // Case 4 again: Lc 1 and 7 command bytes. Le must come back on the failure path as well, hence a
  // request length of 8 + 7 = 15.
  CallResult result = Transmit(SCARD_PROTOCOL_T0, {0x00, 0xA4, 0x04, 0x00, 0x01, 0x3F, 0x00});
  EXPECT_EQ(result.status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(result.requestLength, 15u);
  EXPECT_EQ(CountLines("T=0 transmit failed "), 1u);
  EXPECT_EQ(CountLines("T=0 <> error "), 1u);
  EXPECT_EQ(CountLines("Transmit error "), 1u);
  EXPECT_EQ(CountLines("T=0 case 4, restoring Le=00"), 1u);
}

TEST_F(Card, T0CommandSmclibCannotBuildIsNotSent) {
  // Lc announces 5 data bytes but only one follows. SMCLIB refuses to build the request, so the
  // failure comes before anything reaches the root.
  CallResult result = Transmit(SCARD_PROTOCOL_T0, {0x00, 0xA4, 0x04, 0x00, 0x05, 0x3F});
  EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(root_.Seen().empty());
}

// ---- Transmit T=1 and raw ---------------------------------------------------------------------

TEST_F(Card, T1AndRawSendTheCommandAsItIsAndReturnHeaderAndAnswer) {
  for (ULONG protocol : {SCARD_PROTOCOL_T1, SCARD_PROTOCOL_RAW}) {
    SCOPED_TRACE(protocol);
    // The same bytes as in the T=0 case-4 test. Here the final Le stays, and all 8 bytes go out.
    Bytes command = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00};
    root_.Answer(DataBlock({0x6F, 0x00, 0x90, 0x00}));
    CallResult result = Transmit(protocol, command);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(Payload(root_.SentMessages().back()), command);
    // The 8-byte header plus 4 answer bytes; the length kept in SmartcardReply counts the answer
    // alone.
    EXPECT_EQ(result.information, 12u);
    EXPECT_EQ(Bytes(result.reply.begin(), result.reply.begin() + 12),
              Concat(Header(protocol), {0x6F, 0x00, 0x90, 0x00}));
    EXPECT_EQ(Ext()->SmartcardReply.BufferLength, 4u);
  }
}

TEST_F(Card, FailedExchangeLeavesTheOldAnswerLengthInARawReplyAndNothingInAT1One) {
  struct Case {
    ULONG protocol;
    ULONG information;
  };
  for (const Case& c : {Case{SCARD_PROTOCOL_RAW, 3 + 8}, Case{SCARD_PROTOCOL_T1, kUntouched}}) {
    SCOPED_TRACE(c.protocol);
    // Planted to show where Information comes from after a failure: raw reports this length plus
    // the header, 3 + 8 = 11, while T=1 does not write Information at all.
    Ext()->SmartcardReply.BufferLength = 3;  // from an earlier answer
    root_.Answer(Fails(STATUS_IO_DEVICE_ERROR));
    CallResult result = Transmit(c.protocol, {0x00, 0xB0, 0x00, 0x00, 0x02});
    EXPECT_EQ(result.status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(result.information, c.information);
  }
}

TEST_F(Card, TransmitBoundsRefuseWhatDoesNotFitAndWriteNothingPastABuffer) {
  struct Case {
    const char* name;
    Bytes request;  // with its protocol header
    ULONG replyCapacity;
    std::vector<RootStep> answers;
    NTSTATUS status;
    std::size_t sent;
  };
  Bytes longest = Concat(Header(SCARD_PROTOCOL_RAW), Bytes(576, 0x01));
  Bytes tooLong = Concat(Header(SCARD_PROTOCOL_RAW), Bytes(577, 0x01));
  // Each limit is tried on both sides: 576 command bytes pass and 577 do not; 14 reply bytes hold
  // the header and a 6-byte answer, 13 do not. A request that is too long is refused before
  // sending, but a reply buffer that is too small is found out only after the card has answered,
  // so one message was sent.
  const Case cases[] = {
      {"no whole protocol header", Bytes(7, 0), 300, {}, STATUS_INVALID_PARAMETER, 0},
      {"command filling the request buffer",
       longest,
       300,
       {DataBlock({0x90, 0x00})},
       STATUS_SUCCESS,
       1},
      {"command one byte too long", tooLong, 300, {}, STATUS_INVALID_PARAMETER, 0},
      {"reply buffer one byte short",
       Concat(Header(SCARD_PROTOCOL_RAW), {0x00, 0xB0, 0, 0, 4}),
       8 + 5,
       {DataBlock({1, 2, 3, 4, 0x90, 0x00})},
       STATUS_BUFFER_TOO_SMALL,
       1},
      {"reply buffer exactly right",
       Concat(Header(SCARD_PROTOCOL_RAW), {0x00, 0xB0, 0, 0, 4}),
       8 + 6,
       {DataBlock({1, 2, 3, 4, 0x90, 0x00})},
       STATUS_SUCCESS,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t sentBefore = root_.SentMessages().size();
    for (const RootStep& step : c.answers) root_.Answer(step);
    // Set by hand because the requests go in through Call: the first one has no whole header,
    // which Transmit could not produce.
    Ext()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_RAW;
    CallResult result = Call(slot::SCR_Transmit, 0, c.request, c.replyCapacity);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(root_.SentMessages().size() - sentBefore, c.sent);
    EXPECT_TRUE(result.guardIntact);
    if (c.status == STATUS_BUFFER_TOO_SMALL) {
      // Nothing is copied in part: even the 8 header bytes, which would have fitted, are not
      // written.
      EXPECT_EQ(result.reply, Bytes(c.replyCapacity, kGuard));
    }
  }
}

// ---- Transmit: protocol, card lost, priority --------------------------------------------------

TEST_F(Card, WithoutASelectedProtocolNothingIsSentWhateverTheCardFlagsSay) {
  Trace(1);
  // After a failed exchange these flags would turn the failure into a success. Here the missing
  // protocol is found first, so the refusal keeps its own status.
  Reader().CardAbsent = 1;  // left by an earlier answer
  Reader().CardUnpowered = 1;
  CallResult result = Transmit(SCARD_PROTOCOL_UNDEFINED, {0x00, 0xB0, 0x00, 0x00, 0x02});
  EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(root_.Seen().empty());
  EXPECT_EQ(LogTexts(),
            (std::vector<std::string>{"Transmit error ", "Status = C0000010 3221225488"}));
}

TEST_F(Card, ExchangeLostWithTheCardAnswersSuccessAndUpdatesTheCardState) {
  struct Case {
    const char* name;
    UCHAR absent;
    UCHAR unpowered;
    NTSTATUS status;
    ULONG state;
    const char* line;
  };
  // The exchange fails the same way in all three rows, and the flags alone decide the outcome.
  // Absent takes precedence over unpowered: with both set the state becomes absent, not present.
  const Case cases[] = {
      {"card removed", 1, 1, STATUS_SUCCESS, SCARD_ABSENT, "Card removed during the exchange"},
      {"card unpowered", 0, 1, STATUS_SUCCESS, SCARD_PRESENT, "Card unpowered during the exchange"},
      {"card there", 0, 0, STATUS_IO_DEVICE_ERROR, SCARD_SPECIFIC, "Transmit error "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trace(0);
    ClearLog();
    Trace(0x31);
    SetCardState(SCARD_SPECIFIC);
    ReaderRequest* request = SendTrackingRequest(IOCTL_SMARTCARD_IS_ABSENT);
    // Set by hand because the scripted failure carries no coupler answer that could set them.
    Reader().CardAbsent = c.absent;
    Reader().CardUnpowered = c.unpowered;
    root_.Answer(Fails(STATUS_IO_DEVICE_ERROR));
    CallResult result = Transmit(SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x02});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(CardState(), c.state);
    EXPECT_EQ(CountLines(c.line), 1u);
    EXPECT_EQ(request->Completed(), c.state == SCARD_ABSENT);
    // Only a removed card completes the tracking request. In the other two cases it is still
    // parked, and the wait below would not return without this call.
    AsSlotDriver([&] { slot::SCR_CompleteCardTracking(Ext()); });
    request->Wait();
  }
}

TEST_F(Card, TransmitRunsItsExchangeAtPriority16AndGivesThePriorityBack) {
  PKTHREAD self = KeGetCurrentThread();
  KPRIORITY before = KeQueryPriorityThread(self);
  // The test thread has to start below 16, or the raise during the exchange could not be told from
  // its normal priority.
  ASSERT_LT(before, LOW_REALTIME_PRIORITY);
  root_.Answer(DataBlock({0x90, 0x00}));
  Transmit(SCARD_PROTOCOL_RAW, {0x00, 0xB0, 0x00, 0x00, 0x00});
  // The priority as the root saw it when the request arrived, so it is that of the exchange and
  // not of the code around it.
  EXPECT_EQ(root_.Seen().at(0).priority, LOW_REALTIME_PRIORITY);
  EXPECT_EQ(KeQueryPriorityThread(self), before);
}

// ---- Reference data stays out of the log ----------------------------------------------------

TEST_F(Card, PinOfAVerifyIsMaskedInEveryDumpThatShowsIt) {
  // Bit 0x20 gives the T=0 dumps and 0x1000 adds the bulk dumps, so the same command is checked at
  // both levels.
  Trace(0x1020);
  root_.Answer(DataBlock({0x90, 0x00}));
  Transmit(SCARD_PROTOCOL_T0, {0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34});
  root_.Answer(DataBlock({0x90, 0x00}));
  Transmit(SCARD_PROTOCOL_T1, {0x00, 0x24, 0x00, 0x01, 0x02, 0x31, 0x32});
  std::vector<std::string> texts = LogTexts();
  // The card got the PIN itself.
  EXPECT_EQ(Payload(root_.SentMessages().at(0)),
            (Bytes{0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34}));
  // The T=0 dump knows the command's layout, so CLA, INS, P1, P2 and Lc stay readable and exactly
  // the 4 data bytes are masked.
  EXPECT_EQ(CountLines("T=0 <<      00 20 00 01 04 ** ** ** ** "), 1u);
  // The exchange level is not known to the dump: from byte 3 on, the payload could as well be
  // a T=1 block's INF.
  EXPECT_EQ(CountLines("Bulk <<     6F 09 00 00 00 02 00 00 00 00 00 20 00 ** ** ** ** ** ** "),
            1u);
  // The payload has 7 bytes: 3 are shown and 4 hidden. The 01 after the slot number 02 is the
  // sequence number of this second message.
  EXPECT_EQ(CountLines("Bulk <<     6F 07 00 00 00 02 01 00 00 00 00 24 00 ** ** ** ** "), 1u);
  // Both PINs begin with 31 32, so this one pair covers the two commands.
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find("31 32"), std::string::npos) << text;
  }
}

// Whether any line of the log shows two bytes of the PIN 31 32 33 34 side by side.
bool ShowsPin(const std::vector<std::string>& texts) {
  // Pairs are looked for, not single bytes, because a lone 31 may well be a length or a counter.
  // Overlapping pairs also find a PIN of which only a part is shown, as when it is split over two
  // blocks.
  for (const std::string& text : texts) {
    for (const char* pair : {"31 32", "32 33", "33 34"}) {
      if (text.find(pair) != std::string::npos) return true;
    }
  }
  return false;
}

TEST_F(Card, PinInT1BlocksStaysOutOfTheLogWhateverTheProtocol) {
  // A TPDU-level coupler under T=1 takes whole blocks: NAD PCB LEN INF EDC. The PIN is in INF,
  // whole or, in a chain, in a later I-block that carries no instruction at all.
  struct Case {
    const char* name;
    std::vector<Bytes> blocks;
  };
  // In the PCB, 0x40 is the sequence bit N(S) and 0x20 says that more blocks follow. A LEN of 09
  // is 5 command header bytes plus 4 PIN bytes. The CRC row ends in two check bytes instead of
  // one, so the masking cannot count on a fixed tail.
  const Case cases[] = {
      {"VERIFY in one I-block",
       {{0x00, 0x00, 0x09, 0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34, 0x28}}},
      {"VERIFY in an I-block with N(S) 1",
       {{0x00, 0x40, 0x09, 0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34, 0x68}}},
      {"VERIFY chained over two I-blocks",
       {{0x00, 0x20, 0x05, 0x00, 0x20, 0x00, 0x01, 0x04, 0x00},
        {0x00, 0x40, 0x04, 0x31, 0x32, 0x33, 0x34, 0x40}}},
      {"CHANGE REFERENCE DATA chained, PINs split across blocks",
       {{0x00, 0x20, 0x07, 0x00, 0x24, 0x00, 0x01, 0x08, 0x31, 0x32, 0x00},
        {0x00, 0x60, 0x04, 0x33, 0x34, 0x31, 0x32, 0x00},
        {0x00, 0x00, 0x02, 0x33, 0x34, 0x00}}},
      {"VERIFY with a CRC", {{0x00, 0x00, 0x09, 0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33,
                              0x34, 0xAB, 0xCD}}},
  };
  for (ULONG protocol : {SCARD_PROTOCOL_T1, SCARD_PROTOCOL_RAW}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << protocol << " " << c.name);
      Trace(0);
      ClearLog();
      // All trace bits are on, so any dump that could show a block takes part in the check.
      Trace(0xFFFFFFFF);
      std::vector<std::string> expected;
      for (const Bytes& block : c.blocks) {
        root_.Answer(DataBlock({0x00, 0x00, 0x02, 0x90, 0x00, 0x92}));
        std::size_t sentBefore = root_.SentMessages().size();
        ASSERT_EQ(Transmit(protocol, block).status, STATUS_SUCCESS);
        ASSERT_EQ(root_.SentMessages().size(), sentBefore + 1);
        const Bytes sent = root_.SentMessages().back();
        EXPECT_EQ(Payload(sent), block);  // the coupler got it whole
        // The CCID header and the block's NAD PCB LEN stay readable; the rest is hidden.
        std::string line = "Bulk <<     ";
        // 10 bytes of CCID header and 3 of NAD, PCB and LEN make 13 readable bytes. The first case
        // sends 10 + 13 = 23 bytes, so its last 10 appear as "** ".
        for (std::size_t i = 0; i < sent.size(); ++i) {
          char hex[4];
          std::snprintf(hex, sizeof hex, "%02X ", sent[i]);
          line += i < 13 ? hex : "** ";
        }
        expected.push_back(line);
      }
      // Read after the last block, as the log is cleared per case and not per block: it must hold
      // the dump of every block of the chain exactly once.
      std::vector<std::string> texts = LogTexts();
      EXPECT_FALSE(ShowsPin(texts)) << testing::PrintToString(texts);
      for (const std::string& line : expected) EXPECT_EQ(CountLines(line), 1u) << line;
    }
  }
}

TEST_F(Card, AnswerlessCompletionLeavesTheCommandInTheBufferAndItsDumpHidesThePin) {
  // A root that completes the exchange with success but no data leaves the command in the
  // buffer, where the "Bulk >>" dump reads it as the answer.
  Trace(0xFFFFFFFF);
  root_.Answer(RootStep{STATUS_SUCCESS, {}});
  Transmit(SCARD_PROTOCOL_T1, {0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34});
  std::vector<std::string> texts = LogTexts();
  // Expected exactly like the dump of the command on its way out: 13 bytes readable, 6 hidden. The
  // masking must therefore work in the answer direction too.
  EXPECT_EQ(CountLines("Bulk >>     6F 09 00 00 00 02 00 00 00 00 00 20 00 ** ** ** ** ** ** "),
            1u)
      << testing::PrintToString(texts);
  EXPECT_FALSE(ShowsPin(texts)) << testing::PrintToString(texts);
}

TEST_F(Card, T0ExchangeThatFailsDumpsTheCommandLeftInTheBufferWithThePinHidden) {
  // After a failed exchange the T=0 answer dump shows the buffer with the length of the
  // previous answer: the buffer still holds the VERIFY just sent.
  Trace(0xFFFFFFFF);
  // Le is 0x12, so 18 data bytes and 2 status bytes make an answer of 20. That length stays behind
  // and is more than the 9 bytes of the VERIFY below, so a dump of that length reaches the whole
  // PIN.
  root_.Answer(DataBlock(Bytes(20, 0x55)));
  EXPECT_EQ(Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x12}).status, STATUS_SUCCESS);
  // A precondition: with a shorter length left over, the later dump might not reach the PIN and
  // the test would pass without proving anything.
  ASSERT_EQ(Ext()->SmartcardReply.BufferLength, 20u);
  root_.Answer(Fails(STATUS_IO_DEVICE_ERROR));
  Transmit(SCARD_PROTOCOL_T0, {0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34});
  std::vector<std::string> texts = LogTexts();
  EXPECT_EQ(CountLines("T=0 transmit failed "), 1u);
  EXPECT_FALSE(ShowsPin(texts)) << testing::PrintToString(texts);
}

// ---- Transmit refused before anything is sent -------------------------------------------------

TEST_F(Card, RefusedTransmitKeepsItsFailureWhateverAnEarlierAnswerLeftInTheCardFlags) {
  // The card flags tell of the last answer of the coupler. A request refused before anything
  // went to the root says nothing of the card: no removal is invented, no failure turned into
  // success.
  struct Case {
    const char* name;
    ULONG protocol;
    Bytes command;  // behind the protocol header; a header alone when `headerBytes` < 8
    ULONG headerBytes;
  };
  // These refusals come from different checks: the 576-byte limit, a protocol header cut to 7 or 5
  // bytes, and SMCLIB rejecting an Lc of 5 with one data byte behind it.
  const Case cases[] = {
      {"raw over 576 bytes", SCARD_PROTOCOL_RAW, Bytes(577, 0x01), 8},
      {"raw under the header", SCARD_PROTOCOL_RAW, {}, 7},
      {"T=1 over 576 bytes", SCARD_PROTOCOL_T1, Bytes(577, 0x01), 8},
      {"T=1 under the header", SCARD_PROTOCOL_T1, {}, 5},
      {"T=0 that SMCLIB refuses", SCARD_PROTOCOL_T0, {0x00, 0xA4, 0x04, 0x00, 0x05, 0x3F}, 8},
  };
  struct Flags {
    UCHAR absent;
    UCHAR unpowered;
  };
  for (const Case& c : cases) {
    // Both pairs turn a failed exchange into a success, one as a removed card and one as an
    // unpowered card. A refused request must be influenced by neither.
    for (Flags flags : {Flags{1, 1}, Flags{0, 1}}) {
      SCOPED_TRACE(testing::Message() << c.name << " absent " << int(flags.absent));
      Trace(0);
      ClearLog();
      Trace(0x31);
      SetCardState(SCARD_SPECIFIC);
      ReaderRequest* request = SendTrackingRequest(IOCTL_SMARTCARD_IS_ABSENT);
      ASSERT_EQ(request->returned, STATUS_PENDING);
      Reader().CardAbsent = flags.absent;
      Reader().CardUnpowered = flags.unpowered;
      Bytes full = Concat(Header(c.protocol), c.command);
      // Only a short header is cut: with `headerBytes` 7 the 8 header bytes become 7. At 8 the
      // size stays as it is, for instance 8 + 577 = 585.
      full.resize(c.headerBytes < 8 ? c.headerBytes : full.size());
      Ext()->CardCapabilities.Protocol.Selected = c.protocol;
      CallResult result = Call(slot::SCR_Transmit, 0, full, 300);
      EXPECT_FALSE(NT_SUCCESS(result.status)) << result.status;
      EXPECT_TRUE(root_.Seen().empty());
      EXPECT_EQ(CardState(), SCARD_SPECIFIC);
      EXPECT_FALSE(request->Completed());
      EXPECT_EQ(CountLines("Card removed during the exchange"), 0u);
      EXPECT_EQ(CountLines("Card unpowered during the exchange"), 0u);
      EXPECT_EQ(CountLines("Transmit error "), 1u);
      // The request is still parked, as no removal was reported. It is completed here so that the
      // wait returns and the next round can park its own.
      AsSlotDriver([&] { slot::SCR_CompleteCardTracking(Ext()); });
      request->Wait();
    }
  }
}

// ---- Through SMCLIB ---------------------------------------------------------------------------

TEST_F(Card, ApplicationPowersTheCardSelectsT0AndTransmitsThroughSmclib) {
  // The story as an application sees it: open, wait for the card, reset, select T=0, send an
  // APDU, read the answer.
  InsertCard();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  // Opening the reader starts the presence polling, and 600 ms lets a poll find the card before
  // the reset asks for it.
  AdvanceMs(600);
  platform::IoManager& io = machine().io();
  root_.Answer(DataBlock(kAtr));
  root_.Answer(ParametersOf(5));
  ULONG operation = SCARD_COLD_RESET;
  UCHAR atr[64];
  ULONG_PTR returned = 0;
  ASSERT_EQ(
      io.DeviceIoControl(handle_, IOCTL_SMARTCARD_POWER, &operation, 4, atr, sizeof atr, &returned),
      STATUS_SUCCESS);
  EXPECT_EQ(Bytes(atr, atr + returned), kAtr);
  ULONG mask = SCARD_PROTOCOL_T0;
  // Starts as 0, which is not the expected protocol, so the check below passes only if the driver
  // wrote its choice.
  ULONG chosen = 0;
  ASSERT_EQ(
      io.DeviceIoControl(handle_, IOCTL_SMARTCARD_SET_PROTOCOL, &mask, 4, &chosen, 4, &returned),
      STATUS_SUCCESS);
  EXPECT_EQ(chosen, SCARD_PROTOCOL_T0);
  // Le asks for 2 bytes: CA FE and the status word 90 00 follow the 8-byte header, 12 bytes in all
  // for the caller.
  root_.Answer(DataBlock({0xCA, 0xFE, 0x90, 0x00}));
  Bytes command = Concat(Header(SCARD_PROTOCOL_T0), {0x00, 0xB0, 0x00, 0x00, 0x02});
  UCHAR reply[64];
  ASSERT_EQ(io.DeviceIoControl(handle_, IOCTL_SMARTCARD_TRANSMIT, command.data(),
                               static_cast<ULONG>(command.size()), reply, sizeof reply, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(Bytes(reply, reply + returned),
            Concat(Header(SCARD_PROTOCOL_T0), {0xCA, 0xFE, 0x90, 0x00}));
  // Three answers were queued, for the power-on, the parameters and the transmit. None may be left
  // over, or one of the three steps never reached the coupler.
  EXPECT_EQ(root_.UnusedExchangeSteps(), 0u);
}

}  // namespace
