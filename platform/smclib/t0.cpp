// SmartcardT0Request and SmartcardT0Reply: a short APDU (ISO/IEC 7816-4) into the T=0
// command the card takes (ISO/IEC 7816-3), and the card's answer back to the caller.
//
// The APDU follows the caller's protocol header in IoRequest.RequestBuffer:
//   case 1   CLA INS P1 P2                 -> CLA INS P1 P2 00
//   case 2   CLA INS P1 P2 Le              -> unchanged (P3 = Le; Le 00 means 256)
//   case 3   CLA INS P1 P2 Lc data         -> unchanged (P3 = Lc)
//   case 4   CLA INS P1 P2 Lc data Le      -> CLA INS P1 P2 Lc data; Le kept for the reply
// A P3 of 00 followed by more bytes is the start of an extended-length APDU, which T=0 cannot
// carry: refused, as is any length that matches no case.
#include <cstring>

#include "platform/smclib/smclib.h"

namespace {

constexpr ULONG kHeaderSize = sizeof(SCARD_IO_REQUEST);
constexpr ULONG kCommandHeader = 4;  // CLA INS P1 P2
constexpr ULONG kMaxShortData = 256;
constexpr ULONG kStatusBytes = 2;    // SW1 SW2

}  // namespace

NTSTATUS SmartcardT0Request(PSMARTCARD_EXTENSION extension) {
  const SMARTCARD_IO_REQUEST& io = extension->IoRequest;
  SMARTCARD_BUFFER& out = extension->SmartcardRequest;
  if (io.RequestBuffer == nullptr || io.RequestBufferLength < kHeaderSize + kCommandHeader) {
    return STATUS_INVALID_PARAMETER;
  }
  if (out.Buffer == nullptr) return STATUS_INVALID_DEVICE_STATE;
  const UCHAR* apdu = io.RequestBuffer + kHeaderSize;
  const ULONG n = io.RequestBufferLength - kHeaderSize;

  ULONG commandLength;  // bytes of the APDU that go to the card as they are
  ULONG lc = 0;
  ULONG le = 0;
  if (n == kCommandHeader) {
    commandLength = kCommandHeader;  // case 1; P3 = 00 appended below
  } else if (n == kCommandHeader + 1) {
    le = apdu[4] == 0 ? kMaxShortData : apdu[4];  // case 2
    commandLength = n;
  } else {
    lc = apdu[4];
    if (lc == 0) return STATUS_INVALID_PARAMETER;  // extended length
    if (n == kCommandHeader + 1 + lc) {
      commandLength = n;  // case 3
    } else if (n == kCommandHeader + 1 + lc + 1) {
      le = apdu[n - 1] == 0 ? kMaxShortData : apdu[n - 1];  // case 4
      commandLength = n - 1;
    } else {
      return STATUS_INVALID_PARAMETER;
    }
  }

  const ULONG t0Length = commandLength == kCommandHeader ? kCommandHeader + 1 : commandLength;
  if (t0Length > out.BufferSize) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(out.Buffer, apdu, commandLength);
  if (commandLength == kCommandHeader) out.Buffer[kCommandHeader] = 0;
  out.BufferLength = t0Length;
  extension->CardCapabilities.T0.Lc = lc;
  extension->CardCapabilities.T0.Le = le;
  return STATUS_SUCCESS;
}

NTSTATUS SmartcardT0Reply(PSMARTCARD_EXTENSION extension) {
  const SMARTCARD_BUFFER& reply = extension->SmartcardReply;
  const SMARTCARD_IO_REQUEST& io = extension->IoRequest;
  if (reply.Buffer == nullptr || reply.BufferLength > reply.BufferSize ||
      io.RequestBuffer == nullptr || io.RequestBufferLength < kHeaderSize ||
      io.ReplyBuffer == nullptr || io.Information == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *io.Information = 0;

  // The answer is data then SW1 SW2. A command without data (case 1) gets no data back and one
  // with Le (case 2) at most Le bytes; a command with data may get up to 256 bytes when the
  // reader fetches the response itself.
  const ULONG answer = reply.BufferLength;
  if (answer < kStatusBytes) return STATUS_DEVICE_DATA_ERROR;
  const ULONG lc = extension->CardCapabilities.T0.Lc;
  const ULONG le = extension->CardCapabilities.T0.Le;
  const ULONG allowed = lc == 0 ? le : kMaxShortData;
  if (answer - kStatusBytes > allowed) return STATUS_DEVICE_DATA_ERROR;

  if (io.ReplyBufferLength < kHeaderSize + answer) return STATUS_BUFFER_TOO_SMALL;
  // The reply buffer may be the request buffer itself: the header moves onto itself.
  std::memmove(io.ReplyBuffer, io.RequestBuffer, kHeaderSize);
  std::memcpy(io.ReplyBuffer + kHeaderSize, reply.Buffer, answer);
  *io.Information = kHeaderSize + answer;
  return STATUS_SUCCESS;
}
