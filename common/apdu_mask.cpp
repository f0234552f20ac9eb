#include "common/apdu_mask.h"

#include <cstring>

namespace rvq8 {

namespace {

constexpr ULONG HeaderBytes = 5;          // CLA INS P1 P2 P3
constexpr ULONG ExtendedHeaderBytes = 7;  // CLA INS P1 P2 00 Lc1 Lc2
constexpr ULONG CcidHeaderBytes = 10;
constexpr UCHAR PC_to_RDR_XfrBlock = 0x6F;
// A T=1 block: NAD, PCB, LEN, then INF and the EDC (LRC or CRC).
constexpr ULONG T1PrologueBytes = 3;
constexpr ULONG T1PcbOffset = 1;
constexpr UCHAR T1NotIBlock = 0x80;  // PCB bit 8: clear for an I-block, set for R and S

// Everything behind the header, when the command is too odd to trust its lengths.
SecretBytes AllAfterHeader(ULONG length) {
  return length > HeaderBytes ? SecretBytes{HeaderBytes, length - HeaderBytes} : SecretBytes{0, 0};
}

// The dump's layout (the trace log's dbg_Dump): 32 bytes a line, from column 12.
constexpr ULONG DumpBytesPerLine = 32;
constexpr ULONG DumpColumn = 12;
constexpr ULONG DumpShortText = 10;
// Column 12 plus 32 bytes of 3 characters, or a short text, and the terminator.
constexpr ULONG DumpLineChars = DumpColumn + DumpBytesPerLine * 3 + 1;

}  // namespace

bool apdu_IsSecretInstruction(UCHAR ins) {
  switch (ins & 0xFE) {
    case 0x20:  // VERIFY
    case 0x24:  // CHANGE REFERENCE DATA
    case 0x26:  // DISABLE VERIFICATION REQUIREMENT
    case 0x28:  // ENABLE VERIFICATION REQUIREMENT
    case 0x2C:  // RESET RETRY COUNTER
      return true;
    default:
      return false;
  }
}

SecretBytes apdu_SecretBytes(const UCHAR* command, ULONG length) {
  if (command == nullptr || length <= HeaderBytes - 1 || !apdu_IsSecretInstruction(command[1])) {
    return {0, 0};
  }
  if (length == HeaderBytes) return {0, 0};  // header and Le, or header alone: no data
  ULONG lc = command[4];
  ULONG start = HeaderBytes;
  ULONG leBytes = 1;
  if (lc == 0 && length > ExtendedHeaderBytes) {
    lc = (static_cast<ULONG>(command[5]) << 8) | command[6];
    start = ExtendedHeaderBytes;
    leBytes = 2;
  }
  // The data field, then at most the Le bytes: anything else does not add up.
  if (lc == 0 || lc > length - start || length - start - lc > leBytes) {
    return AllAfterHeader(length);
  }
  return {start, lc};
}

SecretBytes apdu_SecretBytesOfPayload(const UCHAR* payload, ULONG length) {
  if (payload == nullptr) return {0, 0};
  // The same bytes read as a T=1 block (NAD PCB LEN INF EDC): an I-block (PCB bit 8 clear)
  // carries the command in INF, or, in a chain, any piece of it, and which piece cannot be
  // told from one block. So INF and the EDC computed over it are hidden whole. Read as an
  // APDU instead, the same test holds byte 1 as INS: every reference-data instruction has bit
  // 8 clear, and its data field lies behind byte 3, so this one run covers both readings.
  if (length > T1PrologueBytes && (payload[T1PcbOffset] & T1NotIBlock) == 0) {
    return {T1PrologueBytes, length - T1PrologueBytes};
  }
  // An R-block or S-block carries no command data, and an APDU with such an INS (byte 1, bit 8
  // set) is none of those that carry reference data.
  return {0, 0};
}

SecretBytes apdu_SecretBytesOfCcidMessage(const UCHAR* message, ULONG length) {
  if (message == nullptr || length <= CcidHeaderBytes || message[0] != PC_to_RDR_XfrBlock) {
    return {0, 0};
  }
  // Every byte behind the header counts as payload here, also past what dwLength declares:
  // hiding a byte too many costs nothing.
  SecretBytes secret =
      apdu_SecretBytesOfPayload(message + CcidHeaderBytes, length - CcidHeaderBytes);
  if (secret.Length != 0) secret.Offset += CcidHeaderBytes;
  return secret;
}

void apdu_MaskedDump(PCSTR text, const UCHAR* data, ULONG length, SecretBytes secret,
                     apdu_LineWriter* writeLine, void* context) {
  static const char digits[] = "0123456789ABCDEF";
  char line[DumpLineChars];
  ULONG used = 0;
  if (text != nullptr) {
    std::size_t textLength = std::strlen(text);
    if (data != nullptr && textLength <= DumpShortText) {
      std::memcpy(line, text, textLength);
      used = static_cast<ULONG>(textLength);
    } else {
      writeLine(context, text);
    }
  }
  if (data == nullptr) return;
  for (ULONG i = 0; i < length; ++i) {
    if (i % DumpBytesPerLine == 0) {
      while (used < DumpColumn) line[used++] = ' ';
    }
    bool hidden = i >= secret.Offset && i - secret.Offset < secret.Length;
    line[used++] = hidden ? '*' : digits[data[i] >> 4];
    line[used++] = hidden ? '*' : digits[data[i] & 0xF];
    line[used++] = ' ';
    if (i % DumpBytesPerLine == DumpBytesPerLine - 1) {
      line[used] = '\0';
      writeLine(context, line);
      used = 0;
    }
  }
  if (used != 0) {
    line[used] = '\0';
    writeLine(context, line);
  }
}

}  // namespace rvq8
