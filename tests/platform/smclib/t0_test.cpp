// SmartcardT0Request and SmartcardT0Reply: the APDU cases into T=0 commands, and the card's
// answer back to the caller, each within its buffer.
#include <gtest/gtest.h>

#include <string>

#include "tests/platform/smclib/test_reader.h"

namespace {

using smctest::Bytes;

// Stands in front of each caller's APDU and is expected again in front of each answer, so
// capacities in the tables below include these 8 bytes.
const Bytes kHeader = {0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00};  // T=0, 8 bytes

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The parentheses matter: braces would make a list of two bytes, count and value.
Bytes Repeat(std::size_t count, UCHAR value) { return Bytes(count, value); }

// An extension over buffers of the test: the library's request and reply buffers and the
// caller's request and reply.
struct T0Exchange {
  // Points into the vectors below. Copying an exchange, or resizing one of its vectors, leaves
  // these pointers on the old memory unless they are set again.
  SMARTCARD_EXTENSION extension{};
  Bytes request;       // SmartcardRequest
  Bytes reply;         // SmartcardReply
  Bytes caller;        // IoRequest.RequestBuffer: header + APDU
  Bytes callerReply;   // IoRequest.ReplyBuffer
  // Starts at a value no case produces, so a length that was not written shows up.
  ULONG information = 0xFFFF;

  // Fills each buffer with 0xEE, so a test can tell written bytes from untouched ones. The vectors
  // are complete before the body takes their addresses.
  T0Exchange(const Bytes& apdu, ULONG requestSize, ULONG replyCapacity)
      : request(requestSize, 0xEE), reply(576, 0xEE), caller(Concat(kHeader, apdu)),
        callerReply(replyCapacity, 0xEE) {
    extension.SmartcardRequest = SMARTCARD_BUFFER{request.data(), requestSize, 0};
    extension.SmartcardReply = SMARTCARD_BUFFER{reply.data(), 576, 0};
    extension.IoRequest = SMARTCARD_IO_REQUEST{caller.data(), static_cast<ULONG>(caller.size()),
                                               callerReply.data(), replyCapacity, &information};
  }
  // Takes as many bytes as the library reported in BufferLength, so both the length and the
  // content of the command are compared.
  Bytes Command() const {
    return Bytes(request.begin(), request.begin() + extension.SmartcardRequest.BufferLength);
  }
  // Plays the card: puts the answer into the library's reply buffer and sets its length. The
  // answer has to fit the 576 bytes; the longest in the table has 259.
  void Answer(const Bytes& answer) {
    std::copy(answer.begin(), answer.end(), reply.begin());
    extension.SmartcardReply.BufferLength = static_cast<ULONG>(answer.size());
  }
};

// ---- Commands ---------------------------------------------------------------------------------

struct RequestCase {
  const char* name;
  Bytes apdu;
  // Room in the library's request buffer for the command as sent, which can be one byte longer
  // than the APDU, since case 1 gains a P3.
  ULONG bufferSize;
  NTSTATUS status;
  Bytes command;  // the T=0 command on success
  ULONG lc;
  // The answer length the caller expects, as a count and not as the byte in the APDU: 0x00 there
  // becomes 256, while an APDU without Le gives 0.
  ULONG le;
};

class T0Request : public ::testing::TestWithParam<RequestCase> {};

TEST_P(T0Request, BuildsTheT0CommandOrRefusesTheApdu) {
  const RequestCase& c = GetParam();
  T0Exchange exchange(c.apdu, c.bufferSize, 64);
  // Values no successful row produces, so the failure branch can see whether a refused APDU
  // changed them.
  exchange.extension.SmartcardRequest.BufferLength = 0x77;
  exchange.extension.CardCapabilities.T0.Lc = 0x77;
  ASSERT_EQ(SmartcardT0Request(&exchange.extension), c.status);
  if (c.status != STATUS_SUCCESS) {
    // A refused command leaves the previous one as it was.
    EXPECT_EQ(exchange.extension.SmartcardRequest.BufferLength, 0x77u);
    EXPECT_EQ(exchange.extension.CardCapabilities.T0.Lc, 0x77u);
    // The size has to be checked before the copy: even a partly written command would disturb the
    // 0xEE filling.
    EXPECT_EQ(exchange.request, Bytes(c.bufferSize, 0xEE));
    return;
  }
  EXPECT_EQ(exchange.Command(), c.command);
  EXPECT_EQ(exchange.extension.CardCapabilities.T0.Lc, c.lc);
  EXPECT_EQ(exchange.extension.CardCapabilities.T0.Le, c.le);
}

// 5 header bytes and 6 data bytes make 11. The table tries this command with a buffer of 11 and of
// 10.
const Bytes kCase3 = {0x00, 0xD6, 0x00, 0x00, 0x06, 1, 2, 3, 4, 5, 6};
// Lc is one byte, so 255 is the most data a short APDU carries: 260 bytes in all.
const Bytes kLongest = Concat({0x00, 0xD6, 0x00, 0x00, 0xFF}, Repeat(255, 0x5A));

// The length and the fifth byte decide the case. For 00 A4 04 00 02 3F 00 00, Lc is 2, the data is
// 3F 00 and the one byte left is Le, which is dropped from the command and kept as 256. Two bytes
// left over, as in DataBeyondLcAndLe, are refused. So is a fifth byte of 0 with more bytes behind
// it, the form of an extended length.
INSTANTIATE_TEST_SUITE_P(
    Table, T0Request,
    ::testing::Values(
        RequestCase{"Case1GetsP3Zero", {0x00, 0xA4, 0x00, 0x00}, 576, STATUS_SUCCESS,
                    {0x00, 0xA4, 0x00, 0x00, 0x00}, 0, 0},
        RequestCase{"Case2", {0x00, 0xB0, 0x00, 0x00, 0x10}, 576, STATUS_SUCCESS,
                    {0x00, 0xB0, 0x00, 0x00, 0x10}, 0, 16},
        RequestCase{"Case2LeZeroMeans256", {0x00, 0xB0, 0x00, 0x00, 0x00}, 576, STATUS_SUCCESS,
                    {0x00, 0xB0, 0x00, 0x00, 0x00}, 0, 256},
        RequestCase{"Case3", {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}, 576, STATUS_SUCCESS,
                    {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}, 2, 0},
        RequestCase{"Case4LosesItsLe", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}, 576,
                    STATUS_SUCCESS, {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, 2, 256},
        RequestCase{"Case4WithOneDataByte", {0x00, 0xA4, 0x04, 0x00, 0x01, 0x3F, 0x10}, 576,
                    STATUS_SUCCESS, {0x00, 0xA4, 0x04, 0x00, 0x01, 0x3F}, 1, 16},
        RequestCase{"Case3WithTheMostData", kLongest, 576, STATUS_SUCCESS, kLongest, 255, 0},
        RequestCase{"Case3ExactlyFillingTheBuffer", kCase3, 11, STATUS_SUCCESS, kCase3, 6, 0},
        RequestCase{"Case3OneByteTooBig", kCase3, 10, STATUS_BUFFER_TOO_SMALL, {}, 0, 0},
        RequestCase{"Case1WithNoRoomForP3", {0x00, 0xA4, 0x00, 0x00}, 4, STATUS_BUFFER_TOO_SMALL,
                    {}, 0, 0},
        RequestCase{"ShorterThanAHeader", {0x00, 0xA4, 0x00}, 576, STATUS_INVALID_PARAMETER, {},
                    0, 0},
        RequestCase{"LcBeyondTheData", {0x00, 0xD6, 0x00, 0x00, 0x03, 0xAA, 0xBB}, 576,
                    STATUS_INVALID_PARAMETER, {}, 0, 0},
        RequestCase{"DataBeyondLcAndLe", {0x00, 0xD6, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0xCC}, 576,
                    STATUS_INVALID_PARAMETER, {}, 0, 0},
        RequestCase{"ExtendedLength", {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00}, 576,
                    STATUS_INVALID_PARAMETER, {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Answers ----------------------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  Bytes apdu;  // the command the answer is for
  // Data followed by the two status bytes, as the card sends it. The caller's header is not part
  // of it.
  Bytes answer;
  ULONG capacity;  // of the caller's reply buffer
  NTSTATUS status;
};

class T0Reply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(T0Reply, ReturnsHeaderAndAnswerOrRefuses) {
  const ReplyCase& c = GetParam();
  T0Exchange exchange(c.apdu, 576, c.capacity);
  // Has to come first: the reply is judged by the Lc and Le that building the command stored in
  // the extension.
  ASSERT_EQ(SmartcardT0Request(&exchange.extension), STATUS_SUCCESS);
  exchange.Answer(c.answer);
  ASSERT_EQ(SmartcardT0Reply(&exchange.extension), c.status);
  if (c.status != STATUS_SUCCESS) {
    EXPECT_EQ(exchange.callerReply, Bytes(c.capacity, 0xEE)) << "nothing written";
    return;
  }
  // The reported length includes the header: the status word alone gives 8 + 2 = 10.
  EXPECT_EQ(exchange.information, kHeader.size() + c.answer.size());
  EXPECT_EQ(Bytes(exchange.callerReply.begin(), exchange.callerReply.begin() + exchange.information),
            Concat(kHeader, c.answer));
}

const Bytes kCase1 = {0x00, 0x44, 0x00, 0x00};
// Le is 2, so at most 2 + 2 = 4 answer bytes are accepted.
const Bytes kRead2 = {0x00, 0xB0, 0x00, 0x00, 0x02};
// Sends data and has no Le, yet an answer with data is accepted, because a response may have been
// fetched for it. The limit is then 256 data bytes and the status word.
const Bytes kUpdate = {0x00, 0xD6, 0x00, 0x00, 0x01, 0xAA};

// Fewer than two bytes cannot hold a status word and are a device error, as is data beyond the
// limit of the command. The caller's room is a separate matter: 8 + 4 = 12 bytes fit a capacity of
// 12, and with 11 the answer is refused whole with STATUS_BUFFER_TOO_SMALL.
INSTANTIATE_TEST_SUITE_P(
    Table, T0Reply,
    ::testing::Values(
        ReplyCase{"StatusWordAlone", kCase1, {0x90, 0x00}, 64, STATUS_SUCCESS},
        ReplyCase{"DataToACommandThatAskedNone", kCase1, {0xAA, 0x90, 0x00}, 64,
                  STATUS_DEVICE_DATA_ERROR},
        ReplyCase{"OneByte", kCase1, {0x6F}, 64, STATUS_DEVICE_DATA_ERROR},
        ReplyCase{"NothingAtAll", kCase1, {}, 64, STATUS_DEVICE_DATA_ERROR},
        ReplyCase{"LeBytes", kRead2, {0xAA, 0xBB, 0x90, 0x00}, 64, STATUS_SUCCESS},
        ReplyCase{"MoreThanLe", kRead2, {0xAA, 0xBB, 0xCC, 0x90, 0x00}, 64,
                  STATUS_DEVICE_DATA_ERROR},
        ReplyCase{"FetchedResponseOfACommandWithData", kUpdate,
                  Concat(Repeat(256, 0x11), {0x90, 0x00}), 300, STATUS_SUCCESS},
        ReplyCase{"MoreThanAShortAnswerHolds", kUpdate, Concat(Repeat(257, 0x11), {0x90, 0x00}),
                  300, STATUS_DEVICE_DATA_ERROR},
        ReplyCase{"ExactlyFillingTheCallersBuffer", kRead2, {0xAA, 0xBB, 0x90, 0x00}, 12,
                  STATUS_SUCCESS},
        ReplyCase{"OneByteTooBigForTheCaller", kRead2, {0xAA, 0xBB, 0x90, 0x00}, 11,
                  STATUS_BUFFER_TOO_SMALL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(T0ReplyBuffers, AnswerGoesBehindTheHeaderWhenReplyAndRequestShareTheBuffer) {
  // As in a buffered device-control request, where input and output are one system buffer.
  T0Exchange exchange(kRead2, 576, 0);
  // The resize can move the vector, so the pointers are taken again below. The request length
  // keeps its first value of 13 bytes; the added room belongs to the reply.
  exchange.caller.resize(64, 0xEE);
  exchange.extension.IoRequest.RequestBuffer = exchange.caller.data();
  exchange.extension.IoRequest.ReplyBuffer = exchange.caller.data();
  exchange.extension.IoRequest.ReplyBufferLength = 64;
  ASSERT_EQ(SmartcardT0Request(&exchange.extension), STATUS_SUCCESS);
  // The answer lands at offset 8, over the APDU that was sent. That works because the command was
  // copied to the library's own buffer first.
  exchange.Answer({0xAA, 0xBB, 0x90, 0x00});
  ASSERT_EQ(SmartcardT0Reply(&exchange.extension), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(exchange.caller.begin(), exchange.caller.begin() + exchange.information),
            Concat(kHeader, {0xAA, 0xBB, 0x90, 0x00}));
}

TEST(T0ReplyBuffers, AnswerLengthBeyondTheReplyBufferIsRefused) {
  T0Exchange exchange(kCase1, 576, 64);
  ASSERT_EQ(SmartcardT0Request(&exchange.extension), STATUS_SUCCESS);
  // 577 in a buffer of 576. The check has to come before the comparison with Le, which would give
  // STATUS_DEVICE_DATA_ERROR, and before any byte is copied.
  exchange.extension.SmartcardReply.BufferLength = exchange.extension.SmartcardReply.BufferSize + 1;
  EXPECT_EQ(SmartcardT0Reply(&exchange.extension), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(exchange.callerReply, Bytes(64, 0xEE));
}

}  // namespace
