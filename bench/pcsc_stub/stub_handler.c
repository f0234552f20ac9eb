/* A reader handler for pcscd that answers every call at once: one slot per reader, a card
 * always present with a fixed ATR, every command answered with the same 18 bytes (16 data
 * bytes and 90 00, the size of the answer to the READ BINARY the benchmarks send). It is the
 * floor against which our own stack is measured: whatever pcscd and its client library spend
 * on an APDU, with no reader behind them.
 *
 * pcscd treats a library as a version 3 handler when it exports IFDHCreateChannelByName. The
 * handler keeps no state besides each reader's power, so every reader may run in parallel
 * (thread-safe per reader, up to 16 readers of this library). */
#include <ifdhandler.h>
#include <string.h>

#define STUB_READERS 16

static const UCHAR kAtr[] = {0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B};
static const UCHAR kAnswer[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x90, 0x00};

/* Whether each reader's card is powered; a reader index beyond the table is refused. */
static volatile int powered[STUB_READERS];

static int ReaderOf(DWORD Lun) {
  DWORD reader = Lun >> 16;
  return reader < STUB_READERS && (Lun & 0xFFFF) == 0 ? (int)reader : -1;
}

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
  (void)DeviceName;
  return ReaderOf(Lun) < 0 ? IFD_COMMUNICATION_ERROR : IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
  (void)Channel;
  return ReaderOf(Lun) < 0 ? IFD_COMMUNICATION_ERROR : IFD_SUCCESS;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
  int reader = ReaderOf(Lun);
  if (reader >= 0) powered[reader] = 0;
  return IFD_SUCCESS;
}

static RESPONSECODE OneByte(PDWORD Length, PUCHAR Value, UCHAR byte) {
  if (*Length < 1) return IFD_ERROR_INSUFFICIENT_BUFFER;
  *Length = 1;
  Value[0] = byte;
  return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  int reader = ReaderOf(Lun);
  if (reader < 0) return IFD_COMMUNICATION_ERROR;
  switch (Tag) {
    case TAG_IFD_ATR:
      if (!powered[reader]) {
        *Length = 0;
        return IFD_SUCCESS;
      }
      if (*Length < sizeof kAtr) return IFD_ERROR_INSUFFICIENT_BUFFER;
      memcpy(Value, kAtr, sizeof kAtr);
      *Length = sizeof kAtr;
      return IFD_SUCCESS;
    case TAG_IFD_SLOTS_NUMBER:
      return OneByte(Length, Value, 1);
    case TAG_IFD_THREAD_SAFE:
    case TAG_IFD_SLOT_THREAD_SAFE:
      return OneByte(Length, Value, 1);
    case TAG_IFD_SIMULTANEOUS_ACCESS:
      return OneByte(Length, Value, STUB_READERS);
    default:
      return IFD_ERROR_TAG;
  }
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
  (void)Lun;
  (void)Tag;
  (void)Length;
  (void)Value;
  return IFD_ERROR_VALUE_READ_ONLY;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1,
                                       UCHAR PTS2, UCHAR PTS3) {
  (void)Flags;
  (void)PTS1;
  (void)PTS2;
  (void)PTS3;
  if (ReaderOf(Lun) < 0) return IFD_COMMUNICATION_ERROR;
  /* The ATR offers T=1 only (bit 2 of the mask). */
  return (Protocol & 2) != 0 ? IFD_SUCCESS : IFD_PROTOCOL_NOT_SUPPORTED;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  int reader = ReaderOf(Lun);
  if (reader < 0) return IFD_COMMUNICATION_ERROR;
  switch (Action) {
    case IFD_POWER_DOWN:
      powered[reader] = 0;
      *AtrLength = 0;
      return IFD_SUCCESS;
    case IFD_POWER_UP:
    case IFD_RESET:
      if (*AtrLength < sizeof kAtr) {
        *AtrLength = 0;
        return IFD_ERROR_INSUFFICIENT_BUFFER;
      }
      powered[reader] = 1;
      memcpy(Atr, kAtr, sizeof kAtr);
      *AtrLength = sizeof kAtr;
      return IFD_SUCCESS;
    default:
      *AtrLength = 0;
      return IFD_NOT_SUPPORTED;
  }
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer,
                               DWORD TxLength, PUCHAR RxBuffer, PDWORD RxLength,
                               PSCARD_IO_HEADER RecvPci) {
  (void)SendPci;
  (void)TxBuffer;
  int reader = ReaderOf(Lun);
  if (reader < 0 || !powered[reader] || TxLength < 4) {
    *RxLength = 0;
    return IFD_COMMUNICATION_ERROR;
  }
  if (*RxLength < sizeof kAnswer) {
    *RxLength = 0;
    return IFD_ERROR_INSUFFICIENT_BUFFER;
  }
  memcpy(RxBuffer, kAnswer, sizeof kAnswer);
  *RxLength = sizeof kAnswer;
  if (RecvPci != NULL) RecvPci->Protocol = 1;
  return IFD_SUCCESS;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                         PUCHAR RxBuffer, DWORD RxLength, LPDWORD pdwBytesReturned) {
  (void)Lun;
  (void)dwControlCode;
  (void)TxBuffer;
  (void)TxLength;
  (void)RxBuffer;
  (void)RxLength;
  *pdwBytesReturned = 0;
  return IFD_ERROR_NOT_SUPPORTED;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
  return ReaderOf(Lun) < 0 ? IFD_COMMUNICATION_ERROR : IFD_ICC_PRESENT;
}
