// The CCID exchange and the bus request client: framing, the answer checks, the sequence
// number, the slot status, the retry loop, the bounds, ExchangeMutex and the trace.
#include <gtest/gtest.h>

#include <optional>

#include "tests/slot/slot_fixture.h"

namespace {

using namespace slottest;
using CcidExchange = SlotTest;

TEST_F(CcidExchange, ReaderOnTheChildIsBoundToTheBusDeviceItsRecordNames) {
  // The slot driver's AddDevice read the record the bus wrote for the child of slot 2 and
  // opened "\Device\RVQ8-00": its exchanges go to the scripted root.
  PDEVICE_OBJECT child = Slot().PhysicalDeviceObject;
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(ScriptedBus::SlotOf(child), 2);
  EXPECT_EQ(Slot().LowerDeviceObject, child);
  EXPECT_EQ(Reader().RootDevice, rootDevice_);
  EXPECT_NE(Reader().RootFileObject, nullptr);
  EXPECT_EQ(Reader().DeviceNumber, 0u);
  EXPECT_EQ(Reader().RootInstance, 1u);
  EXPECT_EQ(Reader().SlotIndex, 2);
  EXPECT_EQ(Reader().SlotCount, 4);
  EXPECT_EQ(Reader().UsbVendorId, 0x2A57);
  EXPECT_EQ(Reader().UsbProductId, 0x00AB);
  const char* record =
      "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root\\Devices\\"
      "Device000";
  EXPECT_EQ(machine().registry().GetDword(record, "Started"), std::optional<ULONG>(1));
  root_.Answer(DataBlock({}));
  EXPECT_EQ(Exchange(slot::PC_to_RDR_IccPowerOn, {}, 64).status, STATUS_SUCCESS);
  EXPECT_EQ(root_.SentMessages().size(), 1u);
}

TEST_F(CcidExchange, WorkedExamplePowerUpHoldsByteForByteWithItsTraceLines) {
  // A reader with SlotIndex 1 and Sequence 5 powers the card up; the coupler answers a data
  // block of 2 bytes, slot status 0.
  Trace(0x3000);
  // SetUp gives the reader slot 2 and a zeroed record. Slot 1 and number 5 are set here so that
  // both show in the frame, and both card flags start at 1 so that their clearing by slot status 0
  // can be seen.
  Reader().SlotIndex = 1;
  Reader().Sequence = 5;
  Reader().CardAbsent = 1;
  Reader().CardUnpowered = 1;
  // RawAnswer keeps the bytes as written, so the 5 in the seventh byte is the answer's own number.
  // The other helpers let the root copy in the command's number.
  root_.Answer(RawAnswer({0x80, 0x02, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x3B, 0x00}));

  ExchangeResult result = Exchange(slot::PC_to_RDR_IccPowerOn, {}, slot::PowerUpBufferSize);

  EXPECT_EQ(root_.SentMessages(), (std::vector<Bytes>{{0x62, 0, 0, 0, 0, 0x01, 0x05, 0, 0, 0}}));
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.answerLength, 2u);
  EXPECT_EQ(result.data[0], 0x3B);
  EXPECT_EQ(result.data[1], 0x00);
  EXPECT_EQ(Reader().Sequence, 6);
  EXPECT_EQ(Reader().CardAbsent, 0);
  EXPECT_EQ(Reader().CardUnpowered, 0);
  // LogLines keeps the 21-character prefix that LogTexts cuts off. Dropping the first 12
  // characters leaves 9 for the tag column, which the second line fills with blanks.
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // Tag of RootInstance 1, product 0x00AB, slot 1; the second line is the same reader.
  EXPECT_EQ(lines[0].substr(12), "0100AB01 Bulk <<     62 00 00 00 00 01 05 00 00 00 ");
  EXPECT_EQ(lines[1].substr(12), "         Bulk >>     80 02 00 00 00 01 05 00 00 00 3B 00 ");
}

// The cases share one reader and depend on their order. Its number starts at 0 and each echoed
// answer advances it, so the expected headers carry 0, 1, 2 and 3 in byte 6. The payload length is
// little-endian in bytes 1 to 4: 1014 is 0x03F6, sent as F6 03, and with the 10-byte header it
// fills 1024 bytes exactly.
TEST_F(CcidExchange, CommandIsFramedFromTheReaderAndTheData) {
  struct Case {
    const char* name;
    Bytes data;
    // Passes a null pointer whatever the length says. With length 7 the header must still declare
    // 0 bytes and the message stay at 10.
    bool nullData;
    ULONG length;
    Bytes expectedHeader;
    std::size_t expectedSize;
  };
  const Case cases[] = {
      {"no data", {}, true, 0, {0x6F, 0, 0, 0, 0, 2, 0, 0, 0, 0}, 10},
      {"null data with a length", {}, true, 7, {0x6F, 0, 0, 0, 0, 2, 1, 0, 0, 0}, 10},
      {"three bytes", {1, 2, 3}, false, 3, {0x6F, 3, 0, 0, 0, 2, 2, 0, 0, 0}, 13},
      {"the most the buffer takes",
       Bytes(1014, 0x5A),
       false,
       1014,
       {0x6F, 0xF6, 0x03, 0, 0, 2, 3, 0, 0, 0},
       1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Answer(DataBlock({}));
    ULONG answerLength = 0x77;
    Bytes buffer = c.data;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    AsSlotDriver([&] {
      // Called directly because the fixture's Exchange always passes the data's own size as the
      // length, so it cannot pair a null pointer with a length of 7.
      status = slot::ccid_BulkExchange(Ext(), slot::PC_to_RDR_XfrBlock,
                                       c.nullData ? nullptr : buffer.data(), c.length,
                                       static_cast<ULONG>(buffer.size()), &answerLength);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The root's record grows from case to case, so the last message is the one this case sent.
    Bytes sent = root_.SentMessages().back();
    ASSERT_EQ(sent.size(), c.expectedSize);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 10), c.expectedHeader);
    EXPECT_EQ(Bytes(sent.begin() + 10, sent.end()), c.data);
    EXPECT_EQ(Reader().SendLength, c.expectedSize);
  }
}

TEST_F(CcidExchange, PayloadBeyondTheBufferIsRefusedBeforeAnythingIsSent) {
  Trace(1);
  // 1015 payload bytes and the 10-byte header make 1025, one more than the 1024-byte buffer. No
  // answer is scripted, so an exchange that reached the root would fail the test there as well.
  ExchangeResult result = Exchange(slot::PC_to_RDR_XfrBlock, Bytes(1015, 0x5A), 1015);
  EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
  // 0x77 is the value Exchange puts in the answer length beforehand; this refusal leaves it
  // untouched.
  EXPECT_EQ(result.answerLength, 0x77u);
  EXPECT_TRUE(root_.Seen().empty());
  EXPECT_EQ(LogTexts(),
            (std::vector<std::string>{"Bulk <> failed", "Status = C000000D 3221225485"}));
}

// The answer's length is that of its own header, so only a header whose length wraps in 32 bits
// comes out shorter than a header.
TEST_F(CcidExchange, AnswersThatCannotBeUsedGiveSuccessWithAnEmptyAnswer) {
  struct Case {
    const char* name;
    RootStep answer;
    ULONG capacity;
    NTSTATUS status;
    ULONG answerLength;
    std::vector<std::string> trace;
  };
  Bytes huge = CcidAnswer(0x80, {});
  for (int i = 1; i <= 4; ++i) huge[i] = 0xFF;  // 10 + 0xFFFFFFFF is 9 in 32 bits
  const Case cases[] = {
      {"a length that wraps to 9",
       RawAnswer(huge),
       64,
       STATUS_SUCCESS,
       0,
       {"Bulk bad length 00000009"}},
      {"a bare header", DataBlock({}), 64, STATUS_SUCCESS, 0, {}},
      {"a payload that fills the buffer", DataBlock(Bytes(64, 0x42)), 64, STATUS_SUCCESS, 64, {}},
      {"a payload one byte over the buffer",
       DataBlock(Bytes(65, 0x42)),
       64,
       STATUS_BUFFER_TOO_SMALL,
       0,
       {"Bulk <> failed", "Status = C0000023 3221225507"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trace(0);
    // Each case needs a log of its own, because LogTexts reads the whole file. Tracing is off
    // while the file is removed. If the case then traces nothing, the missing file reads as an
    // empty list, which matches the empty expectation.
    std::filesystem::remove(machine().driveC() / "rvq8pcsc_slot.log");
    Trace(1);
    root_.Answer(c.answer);
    ExchangeResult result = Exchange(slot::PC_to_RDR_IccPowerOn, {}, c.capacity);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.answerLength, c.answerLength);
    // Exchange puts 16 bytes of 0xEE behind the capacity. In the 65-byte case, a copy made before
    // the length check would overwrite the first of them.
    EXPECT_TRUE(result.guardIntact);
    EXPECT_EQ(LogTexts(), c.trace);
  }
}

// The order of the checks matters here: the number and the slot status are taken from the header
// before the payload is measured against the caller's buffer. Otherwise an oversized answer would
// leave the reader at number 9 and hide the card's removal.
TEST_F(CcidExchange, AnAnswerTooLongForTheBufferStillCountsItsSequenceAndSlotStatus) {
  Reader().Sequence = 9;
  root_.Answer(DataBlock(Bytes(100, 0x42), slot::CcidIccAbsent));
  ExchangeResult result = Exchange(slot::PC_to_RDR_IccPowerOn, {}, slot::PowerUpBufferSize);
  EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result.answerLength, 0u);
  EXPECT_TRUE(result.guardIntact);
  // No data was passed in, so the buffer held only the 0xEE fill; finding it whole shows that not
  // even a part of the payload was copied.
  EXPECT_EQ(result.data, Bytes(slot::PowerUpBufferSize, 0xEE));
  EXPECT_EQ(Reader().Sequence, 10);
  EXPECT_EQ(Reader().CardAbsent, 1);
}

TEST_F(CcidExchange, SequenceAdvancesOnlyOnTheExpectedNumberAndWraps) {
  Reader().Sequence = 255;
  Bytes stale = CcidAnswer(0x81, {});
  stale[slot::CcidOffsetSeq] = 7;
  // The stale number has to go through RawAnswer, since the root would otherwise replace the 7
  // with the 255 of the command.
  root_.Answer(RawAnswer(stale));
  root_.Answer(RawAnswer(stale));
  root_.Answer(SlotStatus(0));
  root_.Answer(SlotStatus(0));
  // The first two exchanges get number 7 and leave 255 in place. The third gets 255 echoed, so the
  // one-byte counter wraps to 0; the fourth is sent with 0 and leaves 1.
  for (int i = 0; i < 4; ++i) Exchange(slot::PC_to_RDR_IccPowerOff, {}, 0);
  std::vector<Bytes> sent = root_.SentMessages();
  ASSERT_EQ(sent.size(), 4u);
  // Two stale answers: the next command goes out with the same number again.
  EXPECT_EQ(sent[0][slot::CcidOffsetSeq], 255);
  EXPECT_EQ(sent[1][slot::CcidOffsetSeq], 255);
  EXPECT_EQ(sent[2][slot::CcidOffsetSeq], 255);
  EXPECT_EQ(sent[3][slot::CcidOffsetSeq], 0);
  EXPECT_EQ(Reader().Sequence, 1);
}

// The low two bits of the status choose the flags: 0 clears both, 1 marks the card present but
// unpowered, 2 sets both, and 3 leaves them as they were. A line is traced when the flags change,
// so the rows whose flags already match expect none. In each row the exchange itself still
// succeeds.
TEST_F(CcidExchange, SlotStatusSetsTheCardFlagsAndTracesEachChangeOnce) {
  struct Case {
    UCHAR type;
    UCHAR status;
    UCHAR absentBefore, unpoweredBefore;
    UCHAR absentAfter, unpoweredAfter;
    std::vector<std::string> trace;
  };
  const Case cases[] = {
      {0x80, 0x00, 1, 1, 0, 0, {"CCID status : card powered up"}},
      {0x81, 0x00, 0, 0, 0, 0, {}},
      {0x82, 0x01, 0, 0, 0, 1, {"CCID status : card powered down"}},
      {0x83, 0x01, 0, 1, 0, 1, {}},
      {0x81, 0x02, 0, 0, 1, 1, {"CCID status : no card"}},
      {0x81, 0x02, 1, 1, 1, 1, {}},
      {0x81, 0x03, 0, 1, 0, 1, {}},
      {0x84, 0x02, 0, 0, 0, 0, {}},  // not an answer the exchange reads
      {0x81, 0x40 | 0x00, 0, 0, 0, 0, {"CCID error FE"}},
      {0x81, 0x80 | 0x00, 0, 0, 0, 0, {}},  // time extension: taken as final
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " status " << int(c.status));
    Trace(0);
    std::filesystem::remove(machine().driveC() / "rvq8pcsc_slot.log");
    Trace(0x33);
    Reader().CardAbsent = c.absentBefore;
    Reader().CardUnpowered = c.unpoweredBefore;
    // Every row carries error byte 0xFE, but it is traced just for status 0x40, the row that
    // reports a failed command.
    root_.Answer({STATUS_SUCCESS, CcidAnswer(c.type, {}, c.status, 0xFE)});
    EXPECT_EQ(Exchange(slot::PC_to_RDR_IccPowerOff, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Reader().CardAbsent, c.absentAfter);
    EXPECT_EQ(Reader().CardUnpowered, c.unpoweredAfter);
    EXPECT_EQ(LogTexts(), c.trace);
  }
}

TEST_F(CcidExchange, RepeatedNoCardAnswersReportTheRemovalOnce) {
  Trace(0x33);
  // The state must say that a card is there, or SMCLIB would answer the absence request at once
  // instead of parking it, and the exchange would have nothing to complete.
  SetCardState(SCARD_SPECIFIC);
  auto request = SendTrackingRequest(IOCTL_SMARTCARD_IS_ABSENT);
  ASSERT_EQ(request->returned, STATUS_PENDING);
  root_.Answer(SlotStatus(slot::CcidIccAbsent));
  root_.Answer(SlotStatus(slot::CcidIccAbsent));
  Exchange(slot::PC_to_RDR_IccPowerOff, {}, 0);
  // The reader was not opened, so no polling runs; it is the slot status of the exchange that
  // completes the parked request.
  EXPECT_TRUE(request->Completed());
  EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(CardState(), SCARD_ABSENT);
  Exchange(slot::PC_to_RDR_IccPowerOff, {}, 0);
  EXPECT_EQ(CountLines("CCID status : no card"), 1u);
}

TEST_F(CcidExchange, NoCardWhileSmclibAlreadyHoldsAnEmptySlotChangesOnlyTheFlags) {
  SetCardState(SCARD_ABSENT);
  // The request waits for a card, so a second report of an empty slot must not complete it. It
  // stays parked until tear-down ends it and waits for it.
  auto request = SendTrackingRequest(IOCTL_SMARTCARD_IS_PRESENT);
  ASSERT_EQ(request->returned, STATUS_PENDING);
  root_.Answer(SlotStatus(slot::CcidIccAbsent));
  Exchange(slot::PC_to_RDR_IccPowerOff, {}, 0);
  EXPECT_EQ(Reader().CardAbsent, 1);
  EXPECT_FALSE(request->Completed());
  EXPECT_EQ(CardState(), SCARD_ABSENT);
}

// ---- The bus request client -----------------------------------------------------------------

TEST_F(CcidExchange, RootAskingForMoreProcessingGetsTheRequestAgainUntilItAnswers) {
  // Three retries and the final answer make four requests either way. The "in loop" lines differ:
  // they appear when the root returns the retry status directly, and not when the call returns
  // pending and the status arrives with the completion.
  struct Case {
    const char* name;
    bool pending;
    std::size_t inLoopLines;
  };
  for (const Case& c : {Case{"at once", false, 3}, Case{"pending", true, 0}}) {
    SCOPED_TRACE(c.name);
    Trace(0);
    std::filesystem::remove(machine().driveC() / "rvq8pcsc_slot.log");
    Trace(1);
    // Requests of the earlier case stay in the root's record, so this case's share is taken as a
    // difference.
    std::size_t before = root_.Seen().size();
    for (int i = 0; i < 3; ++i)
      root_.Answer(c.pending ? Pending(MoreProcessing(), 10) : MoreProcessing());
    root_.Answer(c.pending ? Pending(DataBlock({0x90, 0x00}), 10) : DataBlock({0x90, 0x00}));
    ExchangeResult result = Exchange(slot::PC_to_RDR_XfrBlock, {0, 0xB0, 0, 0, 2}, 64);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.answerLength, 2u);
    EXPECT_EQ(root_.Seen().size() - before, 4u);
    EXPECT_EQ(CountLines("ccid_SlotToUsbBusIoctl : in loop"), c.inLoopLines);
    EXPECT_EQ(CountLines("Status = C0000016 3221225494"), c.inLoopLines);
  }
}

TEST_F(CcidExchange, BusFailureGoesUpUnchangedAndLeavesTheAnswerLength) {
  struct Case {
    const char* name;
    RootStep step;
    std::vector<std::string> trace;
  };
  const Case cases[] = {
      {"at once",
       Fails(STATUS_DEVICE_NOT_CONNECTED),
       {"ccid_SlotToUsbBusIoctl : in loop", "Status = C000009D 3221225629",
        "ccid_SlotToUsbBusIoctl : loop exited", "Status = C000009D 3221225629", "Bulk <> failed",
        "Status = C000009D 3221225629"}},
      {"pending",
       Pending(Fails(STATUS_DEVICE_NOT_CONNECTED), 5),
       {"ccid_SlotToUsbBusIoctl : loop exited", "Status = C000009D 3221225629", "Bulk <> failed",
        "Status = C000009D 3221225629"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trace(0);
    std::filesystem::remove(machine().driveC() / "rvq8pcsc_slot.log");
    Trace(1);
    root_.Answer(c.step);
    ExchangeResult result = Exchange(slot::PC_to_RDR_IccPowerOn, {}, 64, 0x77);
    EXPECT_EQ(result.status, STATUS_DEVICE_NOT_CONNECTED);
    // A bus failure leaves the caller's preset value, whereas an answer too long for the caller's
    // buffer sets the length to 0.
    EXPECT_EQ(result.answerLength, 0x77u);
    EXPECT_EQ(LogTexts(), c.trace);
  }
}

// The limit counts the header: 290 + 10 = 300 passes and 291 + 10 = 301 is cancelled. The check
// also runs after a failed request, so in the last case STATUS_CANCELLED replaces the root's
// STATUS_IO_DEVICE_ERROR.
TEST_F(CcidExchange, AnswerOfMoreThan300BytesInAllIsCancelled) {
  struct Case {
    const char* name;
    RootStep step;
    Bytes command;
    NTSTATUS status;
    ULONG receiveLength;
  };
  const Case cases[] = {
      {"290 payload bytes", DataBlock(Bytes(290, 1)), {}, STATUS_SUCCESS, 300},
      {"291 payload bytes", DataBlock(Bytes(291, 1)), {}, STATUS_CANCELLED, 0},
      // The failed request leaves the command in the buffer, and it declares 291 bytes.
      {"failure over a long command", Fails(STATUS_IO_DEVICE_ERROR), Bytes(291, 1),
       STATUS_CANCELLED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trace(0);
    std::filesystem::remove(machine().driveC() / "rvq8pcsc_slot.log");
    Trace(1);
    root_.Answer(c.step);
    // A capacity of 576 holds each of these payloads, so the caller's buffer size cannot be the
    // reason for a refusal.
    ExchangeResult result = Exchange(slot::PC_to_RDR_XfrBlock, c.command, 576);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(Reader().ReceiveLength, c.receiveLength);
    EXPECT_EQ(CountLines("STATUS_CANCELLED"), c.status == STATUS_CANCELLED ? 1u : 0u);
    EXPECT_EQ(CountLines("ccid : 205"), c.status == STATUS_CANCELLED ? 1u : 0u);
  }
}

TEST_F(CcidExchange, NoRequestPacketFailsWithoutRetryAndTracesEveryBit) {
  Trace(0x00010000);  // the "Alloc failed" of the exchange carries every bit
  // Makes the next request packet allocation fail, so the exchange stops before the root sees
  // anything.
  machine().faults().FailNth(platform::FaultSite::Irp, 1);
  ExchangeResult result = Exchange(slot::PC_to_RDR_IccPowerOn, {}, 64);
  EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Reader().ReceiveLength, 0u);
  EXPECT_TRUE(root_.Seen().empty());
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Alloc failed", "ccid : 104"}));
}

TEST_F(CcidExchange, AllocatesNothingButOneRequestPacketPerAttempt) {
  root_.Answer(MoreProcessing());
  root_.Answer(DataBlock({0x90, 0x00}));
  platform::FaultInjector& faults = machine().faults();
  faults.CountCalls(true);
  std::uint64_t poolBefore = machine().pool().allocations();
  std::uint64_t packetsBefore = faults.calls(platform::FaultSite::Irp);
  Exchange(slot::PC_to_RDR_XfrBlock, {0, 0xB0, 0, 0, 2}, 64);
  EXPECT_EQ(machine().pool().allocations(), poolBefore);
  EXPECT_EQ(faults.calls(platform::FaultSite::Irp) - packetsBefore, 2u);
}

// ---- ExchangeMutex --------------------------------------------------------------------------

TEST_F(CcidExchange, OnlyTheBusRequestRunsUnderExchangeMutex) {
  root_.Answer(DataBlock({}));
  Exchange(slot::PC_to_RDR_IccPowerOn, {}, 64);
  ASSERT_EQ(root_.Seen().size(), 1u);
  // The root records whether the thread calling it owns the mutex, which shows the lock during the
  // request; the state of 1 read below shows that it was released afterwards.
  EXPECT_TRUE(root_.Seen()[0].exchangeMutexHeld);
  EXPECT_EQ(KeReadStateMutex(&slot::ExchangeMutex), 1);
}

TEST_F(CcidExchange, MutexNotObtainedIn1000SecondsLetsTheExchangeGoOnWithoutIt) {
  // Another thread holds ExchangeMutex for an hour; the exchange waits 1000 s, then runs
  // without it and must not release what it does not own.
  KEVENT holding;
  KeInitializeEvent(&holding, NotificationEvent, FALSE);
  HANDLE holder = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &holder, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID context) {
                  KeWaitForSingleObject(&slot::ExchangeMutex, Executive, KernelMode, FALSE,
                                        nullptr);
                  // Signalled after the mutex is taken. The test waits for this event, so the
                  // exchange cannot get to the mutex first.
                  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
                  LARGE_INTEGER hour;
                  // A negative interval is relative and counts units of 100 ns: 3600 s times
                  // 10,000,000. The hour outlasts the exchange's 1000 s wait.
                  hour.QuadPart = -3600LL * 10'000'000;
                  KeDelayExecutionThread(KernelMode, FALSE, &hour);
                  // A mutex has to be released by the thread that owns it, so the holder does this
                  // itself.
                  KeReleaseMutex(&slot::ExchangeMutex, FALSE);
                },
                &holding),
            STATUS_SUCCESS);
  KeWaitForSingleObject(&holding, Executive, KernelMode, FALSE, nullptr);
  double start = NowMs();
  root_.Answer(DataBlock({0x3B}));
  ExchangeResult result = Exchange(slot::PC_to_RDR_IccPowerOn, {}, 64);
  // The clock is virtual, so the wait can be compared exactly: 1000 s is 1,000,000 ms.
  EXPECT_EQ(NowMs() - start, 1'000'000.0);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.answerLength, 1u);
  EXPECT_FALSE(root_.Seen()[0].exchangeMutexHeld);
  // Waits out the rest of the holder's hour. Without this the mutex would still be held when its
  // state is read below.
  EXPECT_EQ(ZwWaitForSingleObject(holder, FALSE, nullptr), STATUS_SUCCESS);
  ZwClose(holder);
  EXPECT_EQ(KeReadStateMutex(&slot::ExchangeMutex), 1);
}

// ---- The slot-change word -------------------------------------------------------------------

TEST_F(CcidExchange, SlotChangeWordComesAsInternalDeviceControlAndIsKeptWhole) {
  struct Case {
    const char* name;
    std::vector<RootStep> steps;
    Bytes word;
    NTSTATUS status;
    std::size_t requests;
  };
  const Case cases[] = {
      {"answered",
       {RootStep{STATUS_SUCCESS, {0x50, 0x13, 0x00, 0x04}}},
       {0x50, 0x13, 0x00, 0x04},
       STATUS_SUCCESS,
       1},
      {"after more processing twice",
       {MoreProcessing(), Pending(MoreProcessing(), 3), RootStep{STATUS_SUCCESS, {0x50, 1, 2, 3}}},
       {0x50, 1, 2, 3},
       STATUS_SUCCESS,
       3},
      {"failed", {Fails(STATUS_DELETE_PENDING)}, {0, 0, 0, 0}, STATUS_DELETE_PENDING, 1},
      {"pending and failed",
       {Pending(Fails(STATUS_NO_SUCH_DEVICE), 2)},
       {0, 0, 0, 0},
       STATUS_NO_SUCH_DEVICE,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xAA fill tells a cleared word from an untouched one. A failed request must leave four
    // zero bytes, not the old word.
    std::memset(Slot().SlotChangeWord, 0xAA, 4);
    for (const RootStep& step : c.steps) root_.AnswerSlotChange(step);
    std::size_t before = root_.Seen().size();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    AsSlotDriver([&] { status = slot::ccid_GetSlotChange(reader_); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Bytes(Slot().SlotChangeWord, Slot().SlotChangeWord + 4), c.word);
    std::vector<SeenRequest> seen = root_.Seen();
    ASSERT_EQ(seen.size() - before, c.requests);
    // Checked on the last request, which in the retry case is the third, so a repeated request
    // must keep the same code and lengths.
    const SeenRequest& last = seen.back();
    EXPECT_EQ(last.major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(last.code, 0x22CFACu);
    EXPECT_EQ(last.inputLength, 4u);
    EXPECT_EQ(last.outputLength, 4u);
  }
}

TEST_F(CcidExchange, SlotChangeWithoutARequestPacketLeavesTheWordAlone) {
  Trace(1);
  std::memset(Slot().SlotChangeWord, 0xAA, 4);
  machine().faults().FailNth(platform::FaultSite::Irp, 1);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  AsSlotDriver([&] { status = slot::ccid_GetSlotChange(reader_); });
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  // Unlike a failure reported by the root, a missing packet leaves the old word: it is not cleared
  // before the packet has been obtained.
  EXPECT_EQ(Bytes(Slot().SlotChangeWord, Slot().SlotChangeWord + 4), Bytes(4, 0xAA));
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Alloc failed", "ccid : 353"}));
}

TEST_F(CcidExchange, ExchangeIsDeviceControlOfTheWholeBuffer) {
  root_.Answer(DataBlock({}));
  Exchange(slot::PC_to_RDR_IccPowerOn, {}, 64);
  SeenRequest seen = root_.Seen().at(0);
  EXPECT_EQ(seen.major, IRP_MJ_DEVICE_CONTROL);
  EXPECT_EQ(seen.code, 0x22CFA4u);
  // The command is only a 10-byte header, yet both lengths are the full 1024 bytes of the buffer.
  // How much of it is meaningful follows from the length in the header.
  EXPECT_EQ(seen.inputLength, 1024u);
  EXPECT_EQ(seen.outputLength, 1024u);
}

}  // namespace
