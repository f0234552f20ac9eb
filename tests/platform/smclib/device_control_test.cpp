// SmartcardDeviceControl: each smart-card request's checks and statuses, the way it hands a
// request to the reader callbacks, the vendor codes, and one request at a time per reader.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/io.h"
#include "tests/platform/smclib/test_reader.h"

namespace {

using namespace smctest;

// Marks "no callback" in the tables. It is far outside the RDF_ indexes used here and differs from
// each protocol mask in the SetProtocol table, so it cannot be mistaken for a real expectation.
constexpr ULONG kNoCall = 0xFFFFFFFF;
const std::string kVendorName = "Brindlemax";
const std::string kIfdType = "RVQ8 Family";
constexpr ULONG kUnitNo = 3;
// A card offering T=0 and T=1 (TA1 96, TC1 02, T=1 IFSC 0x80), three historical bytes.
const Bytes kAtr = WithTck({0x3B, 0xD3, 0x96, 0x02, 0x80, 0x31, 0x80, 0x13, 0x31, 0xC0, 0x64});
// Computed from kAtr at start-up, so it has to stay below kAtr in this file. The power cases use
// it as the exact room an ATR needs, and one less as the first size that fails.
const ULONG kAtrLength = static_cast<ULONG>(kAtr.size());
// Function numbers from 2048 up are the vendor range of CTL_CODE. SCARD_CTL_CODE makes a buffered
// code; the UnbufferedVendorCode case uses the same number with METHOD_NEITHER and is refused
// before the reader sees it.
const ULONG kVendorCode = SCARD_CTL_CODE(2048);

// Takes the characters without a closing zero, so comparing an output with Text("Brindlemax")
// demands exactly 10 bytes.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Builds what a transmit carries: the protocol, the header's own size, then the data. The second
// field counts the header alone, so a 4-byte APDU gives 12 bytes in which the length still reads
// 8.
Bytes Header(ULONG protocol, Bytes data = {}) {
  Bytes bytes = Ulong(protocol);
  Bytes length = Ulong(sizeof(SCARD_IO_REQUEST));
  bytes.insert(bytes.end(), length.begin(), length.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// Stores the text as the driver does, counted and without a terminator. The copy is not bounded
// here, so the text has to fit the field's Buffer.
void SetText(SMARTCARD_ATTR_STRING& field, const std::string& text) {
  std::memcpy(field.Buffer, text.data(), text.size());
  field.Length = static_cast<ULONG>(text.size());
}

// A reader named and holding a card that offers T=0 and T=1, with T=1 selected.
class DeviceControl : public ReaderTest {
 protected:
  // The order matters: SmartcardUpdateCardCapabilities parses the ATR that SetAtr stored, and the
  // selected protocol and the card state are set after it so that the parse cannot replace them.
  // Each test starts from this state and changes just what it needs.
  DeviceControl() {
    SetText(extension()->VendorAttr.VendorName, kVendorName);
    SetText(extension()->VendorAttr.IfdType, kIfdType);
    extension()->VendorAttr.UnitNo = kUnitNo;
    SetAtr(kAtr);
    EXPECT_EQ(SmartcardUpdateCardCapabilities(extension()), STATUS_SUCCESS);
    extension()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    reader_.SetState(SCARD_SPECIFIC);
  }

  // Reduces the recorded calls to their callback indexes, in order. Comparing the whole vector
  // checks which callback ran and how often in one step.
  std::vector<ULONG> CalledFunctions() {
    std::vector<ULONG> functions;
    for (const Call& call : reader_.Calls()) functions.push_back(call.function);
    return functions;
  }
};

// ---- Each request's checks: one table ---------------------------------------------------------

struct RequestCase {
  // Also becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters and digits.
  const char* name;
  ULONG code;
  // Power, set protocol and get attribute read a ULONG from the start of this. Fewer than four
  // bytes, such as {1, 0, 0}, give STATUS_INVALID_PARAMETER without a call.
  Bytes input;
  // The room offered for the answer. Cases sit on both sides of a limit: a transmit fails with 7
  // and passes with 8, the size of the header; the state fails with 3 and passes with 4.
  ULONG outLength;
  ULONG state;        // card state when the request comes
  NTSTATUS status;
  // A callback can be expected on a failing request too. The warm reset into a short buffer still
  // calls the reader, because the room is compared with the ATR after the card was powered.
  ULONG called;       // the callback that must run (kNoCall: none)
  // The complete output. It stays empty on each failure, and also where the reader callback
  // succeeds without writing anything.
  Bytes output;
};

// Joins the prepared reader with the table, so each row gets a fresh fixture and no row depends on
// what another one did.
class Requests : public DeviceControl, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, AnswerWithTheDocumentedStatusAndOutput) {
  const RequestCase& c = GetParam();
  // Replaces just the state the fixture set. The ATR and the selected protocol remain in the
  // extension, so AtrWithoutCard shows that STATUS_NO_MEDIA follows from the state even though ATR
  // bytes are still stored.
  reader_.SetState(c.state);
  Outcome outcome = Send(c.code, c.input, c.outLength);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.output, c.output);
  // Holds one entry or none, so a second callback fails the comparison just as a missing one does.
  std::vector<ULONG> expected;
  if (c.called != kNoCall) expected.push_back(c.called);
  EXPECT_EQ(CalledFunctions(), expected);
}

const ULONG kPower = IOCTL_SMARTCARD_POWER;
const ULONG kTransmit = IOCTL_SMARTCARD_TRANSMIT;
const ULONG kSetProtocol = IOCTL_SMARTCARD_SET_PROTOCOL;
const ULONG kGetAttr = IOCTL_SMARTCARD_GET_ATTRIBUTE;

// Rows for one request differ in a single condition where possible, so a failure points at one
// check. With a card needed, SCARD_ABSENT gives STATUS_NO_MEDIA and a state too early for the
// request gives STATUS_INVALID_DEVICE_STATE. Vendor attributes, the unit number and the reader's
// protocols are answered with no card at all. Power operations run from 0 to 2, which makes 3 the
// first unknown one. An attribute of the vendor-defined class goes to the RDF_IOCTL_VENDOR
// callback, while an unknown one of another class is refused by the library.
INSTANTIATE_TEST_SUITE_P(
    Table, Requests,
    ::testing::Values(
        RequestCase{"ColdResetReturnsTheAtr", kPower, Ulong(SCARD_COLD_RESET), kAtrLength,
                    SCARD_PRESENT, STATUS_SUCCESS, RDF_CARD_POWER, kAtr},
        RequestCase{"WarmResetIntoABufferOneByteShort", kPower, Ulong(SCARD_WARM_RESET),
                    kAtrLength - 1, SCARD_PRESENT, STATUS_BUFFER_TOO_SMALL, RDF_CARD_POWER, {}},
        RequestCase{"PowerDownReturnsNothing", kPower, Ulong(SCARD_POWER_DOWN), 64,
                    SCARD_SPECIFIC, STATUS_SUCCESS, RDF_CARD_POWER, {}},
        RequestCase{"PowerWithoutOperation", kPower, {}, 64, SCARD_PRESENT,
                    STATUS_INVALID_PARAMETER, kNoCall, {}},
        RequestCase{"PowerWithAShortOperation", kPower, {1, 0, 0}, 64, SCARD_PRESENT,
                    STATUS_INVALID_PARAMETER, kNoCall, {}},
        RequestCase{"PowerWithAnUnknownOperation", kPower, Ulong(3), 64, SCARD_PRESENT,
                    STATUS_INVALID_DEVICE_REQUEST, kNoCall, {}},
        RequestCase{"TransmitOfAHeaderAlone", kTransmit, Header(SCARD_PROTOCOL_T1), 64,
                    SCARD_SPECIFIC, STATUS_INVALID_PARAMETER, kNoCall, {}},
        RequestCase{"TransmitWithNoRoomForTheHeader", kTransmit,
                    Header(SCARD_PROTOCOL_T1, {0, 0xA4, 0, 0}), 7, SCARD_SPECIFIC,
                    STATUS_BUFFER_TOO_SMALL, kNoCall, {}},
        RequestCase{"TransmitNamingAnotherProtocol", kTransmit,
                    Header(SCARD_PROTOCOL_T0, {0, 0xA4, 0, 0}), 64, SCARD_SPECIFIC,
                    STATUS_INVALID_DEVICE_STATE, kNoCall, {}},
        RequestCase{"TransmitWithoutCard", kTransmit, Header(SCARD_PROTOCOL_T1, {0, 0xA4, 0, 0}),
                    64, SCARD_ABSENT, STATUS_NO_MEDIA, kNoCall, {}},
        RequestCase{"TransmitBeforeAProtocolIsSet", kTransmit,
                    Header(SCARD_PROTOCOL_T1, {0, 0xA4, 0, 0}), 64, SCARD_POWERED,
                    STATUS_INVALID_DEVICE_STATE, kNoCall, {}},
        RequestCase{"TransmitReachesTheReader", kTransmit,
                    Header(SCARD_PROTOCOL_T1, {0, 0xA4, 0, 0}), 8, SCARD_SPECIFIC,
                    STATUS_SUCCESS, RDF_TRANSMIT, {}},
        RequestCase{"SetProtocolWithoutRoomForTheAnswer", kSetProtocol,
                    Ulong(SCARD_PROTOCOL_T1), 3, SCARD_SPECIFIC, STATUS_BUFFER_TOO_SMALL,
                    kNoCall, {}},
        RequestCase{"SetProtocolWithoutMask", kSetProtocol, {}, 4, SCARD_SPECIFIC,
                    STATUS_INVALID_PARAMETER, kNoCall, {}},
        RequestCase{"SetProtocolWithoutCard", kSetProtocol, Ulong(SCARD_PROTOCOL_T1), 4,
                    SCARD_ABSENT, STATUS_NO_MEDIA, kNoCall, {}},
        RequestCase{"SetProtocolOnAnUnpoweredCard", kSetProtocol, Ulong(SCARD_PROTOCOL_T1), 4,
                    SCARD_PRESENT, STATUS_INVALID_DEVICE_STATE, kNoCall, {}},
        RequestCase{"VendorNameWithoutTerminator", kGetAttr, Ulong(SCARD_ATTR_VENDOR_NAME), 32,
                    SCARD_ABSENT, STATUS_SUCCESS, kNoCall, Text(kVendorName)},
        RequestCase{"VendorNameIntoABufferOneByteShort", kGetAttr,
                    Ulong(SCARD_ATTR_VENDOR_NAME),
                    static_cast<ULONG>(kVendorName.size() - 1), SCARD_ABSENT,
                    STATUS_BUFFER_TOO_SMALL, kNoCall, {}},
        RequestCase{"IfdTypeWithoutTerminator", kGetAttr, Ulong(SCARD_ATTR_VENDOR_IFD_TYPE),
                    32, SCARD_ABSENT, STATUS_SUCCESS, kNoCall, Text(kIfdType)},
        RequestCase{"UnitNumber", kGetAttr, Ulong(SCARD_ATTR_DEVICE_UNIT), 4, SCARD_ABSENT,
                    STATUS_SUCCESS, kNoCall, Ulong(kUnitNo)},
        RequestCase{"ReaderProtocols", kGetAttr, Ulong(SCARD_ATTR_PROTOCOL_TYPES), 4,
                    SCARD_ABSENT, STATUS_SUCCESS, kNoCall,
                    Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)},
        RequestCase{"AtrOfAPoweredCard", kGetAttr, Ulong(SCARD_ATTR_ATR_STRING), 64,
                    SCARD_SPECIFIC, STATUS_SUCCESS, kNoCall, kAtr},
        RequestCase{"AtrWithoutCard", kGetAttr, Ulong(SCARD_ATTR_ATR_STRING), 64, SCARD_ABSENT,
                    STATUS_NO_MEDIA, kNoCall, {}},
        RequestCase{"AtrOfAnUnpoweredCard", kGetAttr, Ulong(SCARD_ATTR_ATR_STRING), 64,
                    SCARD_PRESENT, STATUS_INVALID_DEVICE_STATE, kNoCall, {}},
        RequestCase{"SelectedProtocol", kGetAttr, Ulong(SCARD_ATTR_CURRENT_PROTOCOL_TYPE), 4,
                    SCARD_SPECIFIC, STATUS_SUCCESS, kNoCall, Ulong(SCARD_PROTOCOL_T1)},
        RequestCase{"IfscFromTheAtr", kGetAttr, Ulong(SCARD_ATTR_CURRENT_IFSC), 4,
                    SCARD_SPECIFIC, STATUS_SUCCESS, kNoCall, Ulong(0x80)},
        RequestCase{"PresenceWithoutCard", kGetAttr, Ulong(SCARD_ATTR_ICC_PRESENCE), 4,
                    SCARD_ABSENT, STATUS_SUCCESS, kNoCall, Bytes{0}},
        RequestCase{"PresenceWithCard", kGetAttr, Ulong(SCARD_ATTR_ICC_PRESENCE), 4,
                    SCARD_PRESENT, STATUS_SUCCESS, kNoCall, Bytes{1}},
        RequestCase{"ContactsOfAPoweredCard", kGetAttr, Ulong(SCARD_ATTR_ICC_INTERFACE_STATUS),
                    4, SCARD_SPECIFIC, STATUS_SUCCESS, kNoCall, Bytes{1}},
        RequestCase{"AttributeWithoutTag", kGetAttr, {1, 1}, 32, SCARD_ABSENT,
                    STATUS_INVALID_PARAMETER, kNoCall, {}},
        RequestCase{"UnknownAttribute", kGetAttr,
                    Ulong(SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0999)), 32, SCARD_SPECIFIC,
                    STATUS_NOT_SUPPORTED, kNoCall, {}},
        RequestCase{"DeviceInUseIsTheResourceManagersBusiness", kGetAttr,
                    Ulong(SCARD_ATTR_DEVICE_IN_USE), 4, SCARD_SPECIFIC, STATUS_NOT_SUPPORTED,
                    kNoCall, {}},
        RequestCase{"VendorDefinedAttributeGoesToTheReader", kGetAttr,
                    Ulong(SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0xA000)), 32,
                    SCARD_ABSENT, STATUS_SUCCESS, RDF_IOCTL_VENDOR, {}},
        RequestCase{"SetStandardAttribute", IOCTL_SMARTCARD_SET_ATTRIBUTE,
                    Ulong(SCARD_ATTR_VENDOR_NAME), 0, SCARD_ABSENT, STATUS_NOT_SUPPORTED,
                    kNoCall, {}},
        RequestCase{"GetState", IOCTL_SMARTCARD_GET_STATE, {}, 4, SCARD_NEGOTIABLE,
                    STATUS_SUCCESS, kNoCall, Ulong(SCARD_NEGOTIABLE)},
        RequestCase{"GetStateWithoutRoom", IOCTL_SMARTCARD_GET_STATE, {}, 3, SCARD_PRESENT,
                    STATUS_BUFFER_TOO_SMALL, kNoCall, {}},
        RequestCase{"EjectWithoutMechanism", IOCTL_SMARTCARD_EJECT, {}, 0, SCARD_SPECIFIC,
                    STATUS_NOT_SUPPORTED, kNoCall, {}},
        RequestCase{"VendorCodeGoesToTheReader", kVendorCode, {1, 2, 3}, 16, SCARD_ABSENT,
                    STATUS_SUCCESS, RDF_IOCTL_VENDOR, {}},
        RequestCase{"UnbufferedVendorCode", CTL_CODE(FILE_DEVICE_SMARTCARD, 2048,
                                                     METHOD_NEITHER, FILE_ANY_ACCESS),
                    {1, 2, 3}, 16, SCARD_ABSENT, STATUS_INVALID_DEVICE_REQUEST, kNoCall, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Callbacks the driver did not register --------------------------------------------------

struct MissingCase {
  const char* name;
  ULONG code;
  Bytes input;
  ULONG outLength;
  ULONG function;  // left unset
  // A vendor code without a callback is an unknown request, STATUS_INVALID_DEVICE_REQUEST. The
  // other four are known requests that this reader cannot serve, STATUS_NOT_SUPPORTED.
  NTSTATUS status;
};

class MissingCallback : public DeviceControl, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingCallback, AnswersWithoutCallingAnything) {
  const MissingCase& c = GetParam();
  // Clears one slot and leaves the others registered, so the empty call list below also shows that
  // no other callback stands in for it.
  extension()->ReaderFunction[c.function] = nullptr;
  reader_.SetState(SCARD_ABSENT);
  // These two need a card with a selected protocol. With SCARD_ABSENT they would end in
  // STATUS_NO_MEDIA, as the Requests table shows, and the missing callback would not come into
  // play. The other rows expect their status with no card in the reader.
  if (c.code == kTransmit || c.code == kSetProtocol) reader_.SetState(SCARD_SPECIFIC);
  EXPECT_EQ(Send(c.code, c.input, c.outLength).status, c.status);
  EXPECT_TRUE(reader_.Calls().empty());
}

// Each input is valid and has enough room, so the empty callback slot is the one reason left for
// the failure.
INSTANTIATE_TEST_SUITE_P(
    Table, MissingCallback,
    ::testing::Values(
        MissingCase{"Power", kPower, Ulong(SCARD_COLD_RESET), 64, RDF_CARD_POWER,
                    STATUS_NOT_SUPPORTED},
        MissingCase{"Transmit", kTransmit, Header(SCARD_PROTOCOL_T1, {0, 0xA4, 0, 0}), 64,
                    RDF_TRANSMIT, STATUS_NOT_SUPPORTED},
        MissingCase{"SetProtocol", kSetProtocol, Ulong(SCARD_PROTOCOL_T1), 4, RDF_SET_PROTOCOL,
                    STATUS_NOT_SUPPORTED},
        MissingCase{"Tracking", IOCTL_SMARTCARD_IS_PRESENT, {}, 0, RDF_CARD_TRACKING,
                    STATUS_NOT_SUPPORTED},
        MissingCase{"VendorCode", kVendorCode, {1}, 4, RDF_IOCTL_VENDOR,
                    STATUS_INVALID_DEVICE_REQUEST}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Main paths with a reader that answers ---------------------------------------------------

TEST_F(DeviceControl, PowerHandsTheOperationToTheReaderAndReturnsTheAtrItStored) {
  // Differs from the kAtr that the fixture stored. An output equal to these four bytes therefore
  // has to come from what the callback stored during this request.
  const Bytes atr = {0x3B, 0x02, 0x14, 0x50};
  // The callback fills the ATR in the card capabilities and touches neither ReplyBuffer nor
  // Information. Copying the ATR to the caller and reporting its length is the library's part.
  reader_.answer[RDF_CARD_POWER] = [&](PSMARTCARD_EXTENSION e) {
    std::memcpy(e->CardCapabilities.ATR.Buffer, atr.data(), atr.size());
    e->CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
    return STATUS_SUCCESS;
  };
  reader_.SetState(SCARD_PRESENT);
  Outcome outcome = Send(kPower, Ulong(SCARD_WARM_RESET), 64);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(outcome.output, atr);
  std::vector<Call> calls = reader_.Calls();
  // Stops the test here if the count is wrong, because the lines below index calls[0].
  ASSERT_EQ(calls.size(), 1u);
  // The reader gets the control code as major and the power operation as minor, so one callback
  // can serve all three operations. The reply length is the caller's full 64 bytes, not the 4 that
  // come back.
  EXPECT_EQ(calls[0].major, kPower);
  EXPECT_EQ(calls[0].minor, SCARD_WARM_RESET);
  EXPECT_EQ(calls[0].replyLength, 64u);
}

TEST_F(DeviceControl, TransmitGivesTheReaderTheCallersBuffersAndReturnsWhatItWrote) {
  // 13 bytes: the 8-byte header and a 5-byte read command. The sizes of this and the answer return
  // in the performance counters below.
  const Bytes command = Header(SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x02});
  // The reader writes its own header in front of the data, 8 + 4 = 12 bytes, and the library
  // passes them on unchanged.
  const Bytes answer = Header(SCARD_PROTOCOL_T1, {0xAA, 0xBB, 0x90, 0x00});
  // Reports its length through Information. The caller offered 64 bytes and receives the 12 that
  // the callback claims.
  reader_.answer[RDF_TRANSMIT] = [&](PSMARTCARD_EXTENSION e) {
    std::memcpy(e->IoRequest.ReplyBuffer, answer.data(), answer.size());
    *e->IoRequest.Information = static_cast<ULONG>(answer.size());
    return STATUS_SUCCESS;
  };
  Outcome outcome = Send(kTransmit, command, 64);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(outcome.output, answer);
  std::vector<Call> calls = reader_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].major, kTransmit);
  // Request and reply share one buffer here, and the answer overwrites the command in it. The
  // comparison holds because the recorded request is a copy taken before the answer runs.
  EXPECT_EQ(calls[0].request, command);
  EXPECT_EQ(calls[0].replyLength, 64u);
  // The request is buffered, so input and output are the same system buffer. A reader has to
  // finish with the command before it writes the reply.
  EXPECT_TRUE(calls[0].replyIsRequest);
  // Nothing of the request stays in the extension once it is over.
  EXPECT_EQ(extension()->IoRequest.ReplyBuffer, nullptr);
  EXPECT_EQ(extension()->IoRequest.Information, nullptr);

  // The counters leave out the headers: 13 - 8 = 5 bytes sent and 12 - 8 = 4 received. Asking for
  // them is a request too, but NumTransmissions stays 1 because it counts transmits.
  Outcome perf = Send(IOCTL_SMARTCARD_GET_PERF_CNTR, {}, sizeof(SMARTCARD_PERF_INFO));
  ASSERT_EQ(perf.status, STATUS_SUCCESS);
  SMARTCARD_PERF_INFO info;
  // The size has to match before the copy below, which reads sizeof info bytes from the output.
  ASSERT_EQ(perf.output.size(), sizeof info);
  std::memcpy(&info, perf.output.data(), sizeof info);
  EXPECT_EQ(info.NumTransmissions, 1u);
  EXPECT_EQ(info.BytesSent, command.size() - sizeof(SCARD_IO_REQUEST));
  EXPECT_EQ(info.BytesReceived, answer.size() - sizeof(SCARD_IO_REQUEST));
}

TEST_F(DeviceControl, ReaderClaimingMoreOutputThanTheCallerHasFailsTheRequest) {
  // Claims 17 bytes where the caller offered 16 and still returns success. The library has to
  // compare the claim with the buffer itself; passed on, it would make the request complete with
  // more bytes than the buffer holds.
  reader_.answer[RDF_TRANSMIT] = [](PSMARTCARD_EXTENSION e) {
    *e->IoRequest.Information = e->IoRequest.ReplyBufferLength + 1;
    return STATUS_SUCCESS;
  };
  Outcome outcome = Send(kTransmit, Header(SCARD_PROTOCOL_T1, {0, 0xA4, 0, 0}), 16);
  EXPECT_EQ(outcome.status, STATUS_BUFFER_TOO_SMALL);
  // The request fails as a whole: the caller does not get the first 16 bytes as a shortened
  // answer.
  EXPECT_TRUE(outcome.output.empty());
}

TEST_F(DeviceControl, LastErrorIsTheStatusOfTheLastFailedRequest) {
  reader_.answer[RDF_TRANSMIT] = [](PSMARTCARD_EXTENSION) { return STATUS_IO_TIMEOUT; };
  // Before any failure the stored status is STATUS_SUCCESS, so a fresh reader answers with zero
  // and not with an error.
  EXPECT_EQ(Send(IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 4).output, Ulong(STATUS_SUCCESS));
  EXPECT_EQ(Send(kTransmit, Header(SCARD_PROTOCOL_T1, {0, 0xA4, 0, 0}), 64).status,
            STATUS_IO_TIMEOUT);
  // A successful request in between must not clear the stored error. The query below still finds
  // the timeout of the transmit before it.
  EXPECT_EQ(Send(IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
  EXPECT_EQ(Send(IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 4).output, Ulong(STATUS_IO_TIMEOUT));
}

TEST_F(DeviceControl, VendorCodeReachesTheReaderWithTheCodeAndBothBuffers) {
  // Has no SCARD_IO_REQUEST in front. Vendor data passes through as it is, so the request the
  // reader sees equals these five bytes.
  const Bytes escape = {0x01, 0x02, 0x03, 0x04, 0x05};
  const Bytes reply = {0xA1, 0xA2, 0xA3};
  // The 3-byte reply is shorter than the 5-byte request and far below the 100 bytes offered, so
  // the output length can come from Information alone.
  reader_.answer[RDF_IOCTL_VENDOR] = [&](PSMARTCARD_EXTENSION e) {
    std::memcpy(e->IoRequest.ReplyBuffer, reply.data(), reply.size());
    *e->IoRequest.Information = static_cast<ULONG>(reply.size());
    return STATUS_SUCCESS;
  };
  Outcome outcome = Send(kVendorCode, escape, 100);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(outcome.output, reply);
  std::vector<Call> calls = reader_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Vendor codes share one callback, and major carries the full control code by which it can tell
  // them apart.
  EXPECT_EQ(calls[0].major, kVendorCode);
  EXPECT_EQ(calls[0].request, escape);
  EXPECT_EQ(calls[0].replyLength, 100u);
}

// ---- Set protocol: what the reader is offered -------------------------------------------------

struct ProtocolCase {
  const char* name;
  Bytes atr;       // the card's
  // A mask of acceptable protocols, not a single choice. The library rejects or narrows it before
  // the reader is asked.
  ULONG requested;
  NTSTATUS status;
  // For the rows with T=0 and T=1 this is one bit: the library has already chosen, and the reader
  // does not see the caller's whole mask.
  ULONG offered;   // the mask the reader callback gets; kNoCall: not called
};

// Runs each row on a new DeviceControl, whose card is then replaced by the row's own.
class SetProtocol : public DeviceControl, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(SetProtocol, OffersTheReaderWhatTheCardAndTheCallerHaveInCommon) {
  const ProtocolCase& c = GetParam();
  // Replaces the fixture's card. The capabilities have to be recomputed afterwards, or the library
  // would still offer what the old ATR named.
  SetAtr(c.atr);
  // The status is not checked, since the table includes an ATR whose first byte is no valid start
  // character. What counts for that row is the mask offered later.
  SmartcardUpdateCardCapabilities(extension());
  // A powered card whose protocol is still open. SCARD_PRESENT would be refused with
  // STATUS_INVALID_DEVICE_STATE before the mask is looked at.
  reader_.SetState(SCARD_NEGOTIABLE);
  // The reader takes T=1 when offered, else T=0, else raw.
  reader_.answer[RDF_SET_PROTOCOL] = [](PSMARTCARD_EXTENSION e) {
    // The offered mask arrives as the minor code, the field that carries the operation in a power
    // request.
    ULONG mask = e->MinorIoControlCode;
    // A mask with neither bit ends in raw. That covers SCARD_PROTOCOL_DEFAULT too, so in that row
    // the reader is offered the default and selects raw.
    e->CardCapabilities.Protocol.Selected = (mask & SCARD_PROTOCOL_T1)   ? SCARD_PROTOCOL_T1
                                            : (mask & SCARD_PROTOCOL_T0) ? SCARD_PROTOCOL_T0
                                                                         : SCARD_PROTOCOL_RAW;
    return STATUS_SUCCESS;
  };
  Outcome outcome = Send(kSetProtocol, Ulong(c.requested), 4);
  EXPECT_EQ(outcome.status, c.status);
  std::vector<Call> calls = reader_.Calls();
  // A refused mask must not reach the reader and must give no output. The return keeps calls[0]
  // below from being read on an empty list.
  if (c.offered == kNoCall) {
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(outcome.output.empty());
    return;
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].minor, c.offered);
  // Compares with what the callback selected and not with the offered mask. The two differ in the
  // default row, where the answer is SCARD_PROTOCOL_RAW.
  EXPECT_EQ(outcome.output, Ulong(extension()->CardCapabilities.Protocol.Selected));
}

// The second byte, 0x02, announces no interface bytes and two historical ones. A card that names
// no protocol offers T=0.
const Bytes kAtrT0 = {0x3B, 0x02, 0x14, 0x50};
// The same bytes, but 0x3A is neither of the two valid start characters, 0x3B and 0x3F, so nothing
// can be learned from this ATR.
const Bytes kAtrInvalid = {0x3A, 0x02, 0x14, 0x50};
const ULONG kTx = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// The caller's mask is cut down to what the card offers, and T=1 wins if both remain. T=1 asked of
// a T=0 card leaves nothing, which is STATUS_NOT_SUPPORTED. Raw and default are not compared with
// the card. One unknown bit spoils the whole mask: kTx | 0x4 is refused although both of its other
// bits are valid.
INSTANTIATE_TEST_SUITE_P(
    Table, SetProtocol,
    ::testing::Values(
        ProtocolCase{"BothOfferedTakesT1", kAtr, kTx, STATUS_SUCCESS, SCARD_PROTOCOL_T1},
        ProtocolCase{"T0CardGetsT0", kAtrT0, kTx, STATUS_SUCCESS, SCARD_PROTOCOL_T0},
        ProtocolCase{"T1AskedOfAT0Card", kAtrT0, SCARD_PROTOCOL_T1, STATUS_NOT_SUPPORTED,
                     kNoCall},
        ProtocolCase{"OptimalIsTheBestTheCardOffers", kAtr, SCARD_PROTOCOL_OPTIMAL,
                     STATUS_SUCCESS, SCARD_PROTOCOL_T1},
        ProtocolCase{"RawPassesAsItIs", kAtr, SCARD_PROTOCOL_RAW, STATUS_SUCCESS,
                     SCARD_PROTOCOL_RAW},
        ProtocolCase{"DefaultPassesAsItIs", kAtr, SCARD_PROTOCOL_DEFAULT, STATUS_SUCCESS,
                     SCARD_PROTOCOL_DEFAULT},
        ProtocolCase{"CardThatSaidNothingStillPrefersT1", kAtrInvalid, kTx, STATUS_SUCCESS,
                     SCARD_PROTOCOL_T1},
        ProtocolCase{"UnknownBit", kAtr, kTx | 0x4, STATUS_INVALID_DEVICE_REQUEST, kNoCall}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- One request at a time in the callbacks of a reader --------------------------------------

TEST_F(DeviceControl, RequestsFromManyThreadsEnterTheCallbacksOneAtATime) {
  // Each transmit stays in the callback for 10 ms of virtual time, which lets every other
  // thread run: without the library's serialisation they would overlap.
  constexpr int kThreads = 4;
  // Counts the threads inside the callback now; most keeps the highest count seen. The callback
  // captures both by reference, so they have to outlive the threads, which the wait loop below
  // ensures.
  LONG inside = 0;
  LONG most = 0;
  reader_.answer[RDF_TRANSMIT] = [&](PSMARTCARD_EXTENSION) {
    LONG now = InterlockedIncrement(&inside);
    // Raises most to now without losing a higher value from another thread. If most changed
    // between the read and the exchange, the exchange fails, seen is read again and the loop ends
    // once most is at least now.
    LONG seen = most;
    while (now > seen && InterlockedCompareExchange(&most, now, seen) != seen) seen = most;
    LARGE_INTEGER interval;
    // A negative interval is relative and counts units of 100 ns: 10 * 10,000 units are 10 ms.
    interval.QuadPart = -10 * 10'000;
    // Sleeping is not allowed at dispatch level, so the library cannot serialise the callbacks by
    // holding a spin lock around them.
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    InterlockedDecrement(&inside);
    return STATUS_SUCCESS;
  };
  std::vector<HANDLE> threads(kThreads);
  for (HANDLE& thread : threads) {
    // The thread routine is a plain function pointer, so the lambda captures nothing and gets the
    // fixture through its context argument.
    ASSERT_EQ(PsCreateSystemThread(
                  &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID context) {
                    auto* test = static_cast<DeviceControl*>(context);
                    EXPECT_EQ(
                        test->Send(kTransmit, Header(SCARD_PROTOCOL_T1, {0, 0xA4, 0, 0}), 64)
                            .status,
                        STATUS_SUCCESS);
                  },
                  this),
              STATUS_SUCCESS);
  }
  // All threads have to end before the counters are read and before the locals that the callback
  // refers to go away. Each handle is closed after its wait.
  for (HANDLE thread : threads) {
    EXPECT_EQ(ZwWaitForSingleObject(thread, FALSE, nullptr), STATUS_SUCCESS);
    ZwClose(thread);
  }
  EXPECT_EQ(reader_.Calls().size(), static_cast<std::size_t>(kThreads));
  // Exactly 1: a higher value means two callbacks overlapped, and 0 would mean that none ran.
  EXPECT_EQ(most, 1);
}

}  // namespace
