// The SMCLIB reader callbacks that talk to the card: power (down, cold and warm reset, with
// the ATR and the protocol in force), set-protocol and transmit under T=0, T=1 or raw.
//
// Every copy is bounded by its destination: the 64-byte power-up buffer and ATR, SMCLIB's
// request and reply buffers (their BufferSize) and the caller's reply buffer. A command that
// does not fit is refused with STATUS_INVALID_PARAMETER before anything is sent; an answer
// that does not fit gives STATUS_BUFFER_TOO_SMALL and is not handed over at all.
#include <cstring>

#include "slot/ccid.h"
#include "slot/trace.h"
#include "slot/usb_drv.h"

namespace rvq8pcsc_slot {

namespace {

// The T=0 command header stands behind the protocol header: CLA INS P1 P2 P3.
constexpr ULONG T0HeaderEnd = ScardIoHeaderSize + 5;
constexpr ULONG T0P3Offset = ScardIoHeaderSize + 4;

// Runs however the guarded block of a transmit is left: a time-out becomes an I/O time-out.
class TimeoutToIoTimeout {
 public:
  explicit TimeoutToIoTimeout(NTSTATUS& status) : status_(status) {}
  ~TimeoutToIoTimeout() {
    if (status_ == STATUS_TIMEOUT) status_ = STATUS_IO_TIMEOUT;
  }
  TimeoutToIoTimeout(const TimeoutToIoTimeout&) = delete;
  TimeoutToIoTimeout& operator=(const TimeoutToIoTimeout&) = delete;

 private:
  NTSTATUS& status_;
};

// Raw and T=1, step 4: the answer (SmartcardReply.BufferLength bytes, still in the request
// buffer where the exchange left it) into SMCLIB's reply buffer, then the kept protocol header
// and the answer into the caller's reply buffer.
NTSTATUS CopyAnswerToCaller(PSMARTCARD_EXTENSION extension, const UCHAR* header) {
  SMARTCARD_IO_REQUEST& io = extension->IoRequest;
  ULONG length = extension->SmartcardReply.BufferLength;
  if (length > extension->SmartcardRequest.BufferSize ||
      length > extension->SmartcardReply.BufferSize || length > io.ReplyBufferLength ||
      io.ReplyBufferLength - length < ScardIoHeaderSize) {
    if (io.Information != nullptr) *io.Information = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memcpy(extension->SmartcardReply.Buffer, extension->SmartcardRequest.Buffer, length);
  std::memcpy(io.ReplyBuffer, header, ScardIoHeaderSize);
  std::memcpy(io.ReplyBuffer + ScardIoHeaderSize, extension->SmartcardReply.Buffer, length);
  if (io.Information != nullptr) *io.Information = length + ScardIoHeaderSize;
  return STATUS_SUCCESS;
}

// Raw and T=1, steps 1 to 3: keeps the protocol header, sends the bytes behind it. A request
// without a whole header, or whose command does not fit the request buffer, is refused before
// anything is sent (*sent false).
NTSTATUS SendCommandAsIs(PSMARTCARD_EXTENSION extension, UCHAR* header, bool* sent) {
  SMARTCARD_IO_REQUEST& io = extension->IoRequest;
  *sent = false;
  if (io.RequestBufferLength < ScardIoHeaderSize ||
      io.RequestBufferLength - ScardIoHeaderSize > extension->SmartcardRequest.BufferSize) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG length = io.RequestBufferLength - ScardIoHeaderSize;
  // The reply buffer may be the request's own memory: the header is kept aside first.
  std::memcpy(header, io.RequestBuffer, ScardIoHeaderSize);
  std::memcpy(extension->SmartcardRequest.Buffer, io.RequestBuffer + ScardIoHeaderSize, length);
  *sent = true;
  return ccid_BulkExchange(extension, PC_to_RDR_XfrBlock, extension->SmartcardRequest.Buffer,
                           length, extension->SmartcardRequest.BufferSize,
                           &extension->SmartcardReply.BufferLength);
}

}  // namespace

// ---- Card power ---------------------------------------------------------------------------------

NTSTATUS SCR_ReaderPower(PSMARTCARD_EXTENSION extension) {
  extension->SmartcardRequest.BufferLength = 0;
  extension->SmartcardReply.BufferLength = 0;
  extension->CardCapabilities.ATR.Length = 0;
  switch (extension->MinorIoControlCode) {
    case SCARD_POWER_DOWN:
      dbg_Text(0x10, extension, "Power down");
      ccid_PowerDown(extension);
      break;
    case SCARD_COLD_RESET:
      dbg_Text(0x10, extension, "Cold reset");
      ccid_PowerUp(extension);
      break;
    case SCARD_WARM_RESET:
      // The coupler has no warm reset of its own: the same power-on, no power-off before it.
      dbg_Text(0x10, extension, "Warm reset");
      ccid_PowerUp(extension);
      break;
    default:
      dbg_Number(0x11, extension, "SCR_ReaderPower: unsupported opcode 0x",
                 extension->MinorIoControlCode, 8);
      break;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ccid_PowerDown(PSMARTCARD_EXTENSION extension) {
  dbg_Text(0x10, extension, "Power down...");
  ULONG answerLength = 0;
  NTSTATUS status =
      ccid_BulkExchange(extension, PC_to_RDR_IccPowerOff, nullptr, 0, 0, &answerLength);
  if (status != STATUS_SUCCESS) {
    dbg_Status(0x11, extension, "Power down failed ", static_cast<ULONG>(status));
  }
  extension->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
  SCR_SetCardPowered(extension, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS ccid_PowerUp(PSMARTCARD_EXTENSION extension) {
  ReaderContext* reader = extension->ReaderExtension;
  SCARD_CARD_CAPABILITIES& card = extension->CardCapabilities;
  SMARTCARD_IO_REQUEST& io = extension->IoRequest;
  UCHAR answer[PowerUpBufferSize];
  ULONG answerLength = 0;
  NTSTATUS outcome = STATUS_SUCCESS;
  NTSTATUS status;

  dbg_Text(0x10, extension, "Power up...");
  if (SCR_IsCardPresent(extension) != STATUS_SUCCESS) {
    dbg_Text(0x10, extension, "Power up failed (card removed)");
    outcome = STATUS_NO_MEDIA;
    goto done;
  }

  status =
      ccid_BulkExchange(extension, PC_to_RDR_IccPowerOn, answer, 0, sizeof answer, &answerLength);
  if (status != STATUS_SUCCESS) {
    dbg_Status(0x11, extension, "Power up failed ", static_cast<ULONG>(status));
    outcome = status;
    goto done;
  }
  if (reader->CardUnpowered) {
    if (reader->CardAbsent) {
      dbg_Text(0x11, extension, "Power up failed (card absent)");
      SCR_ReportCardPresence(extension, FALSE, TRUE);
      outcome = STATUS_NO_MEDIA;
    } else {
      dbg_Text(0x11, extension, "Power up failed (card mute)");
      card.ATR.Length = 0;
      SmartcardUpdateCardCapabilities(extension);
      outcome = STATUS_UNRECOGNIZED_MEDIA;
    }
    goto done;
  }

  // The exchange kept the answer within the 64 bytes of both buffers.
  dbg_Dump(0x10, extension, "ATR =   ", answer, answerLength);
  card.ATR.Length = static_cast<UCHAR>(answerLength);
  std::memcpy(card.ATR.Buffer, answer, card.ATR.Length);
  if (card.ATR.Length <= io.ReplyBufferLength) {
    std::memcpy(io.ReplyBuffer, card.ATR.Buffer, card.ATR.Length);
    if (io.Information != nullptr) *io.Information = card.ATR.Length;
  }

  status = SmartcardUpdateCardCapabilities(extension);
  if (status == STATUS_UNRECOGNIZED_MEDIA) {
    dbg_Text(0x11, extension, "SMCLIB says that the ATR is invalid");
  } else if (status != STATUS_SUCCESS) {
    dbg_Status(0x11, extension, "SmartcardUpdateCardCapabilities failed ",
               static_cast<ULONG>(status));
    outcome = status;
    goto done;
  }

  {
    UCHAR protocol = 0;
    answerLength = 0;
    status = ccid_GetParameters(extension, &protocol, &answerLength, answer, sizeof answer);
    if (status != STATUS_SUCCESS) {
      dbg_Status(0x10, extension, "ccid_GetParameters failed ", static_cast<ULONG>(status));
      outcome = status;
      goto done;
    }
  }
  if (answerLength == 5) {
    card.Protocol.Selected = SCARD_PROTOCOL_T0;
    dbg_Text(0x10, extension, "Protocol T=0");
  } else if (answerLength == 7) {
    card.Protocol.Selected = SCARD_PROTOCOL_T1;
    dbg_Text(0x10, extension, "Protocol T=1");
  } else {
    card.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
    dbg_Text(0x10, extension, "Undefined protocol ?");
  }
  SCR_SetCardPowered(extension, TRUE);

done:
  if (!NT_SUCCESS(outcome)) {
    dbg_Status(1, extension, "Power up error ", static_cast<ULONG>(outcome));
  }
  return STATUS_SUCCESS;
}

NTSTATUS SCR_SetProtocol(PSMARTCARD_EXTENSION extension) {
  SMARTCARD_IO_REQUEST& io = extension->IoRequest;
  if (io.ReplyBufferLength < sizeof(ULONG)) {
    // The chosen protocol could not be told to the caller: nothing is chosen.
    if (io.Information != nullptr) *io.Information = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  ULONG requested = extension->MinorIoControlCode;
  ULONG chosen = 0;
  ULONG state = SCARD_POWERED;
  if ((requested & SCARD_PROTOCOL_RAW) != 0 || requested == SCARD_PROTOCOL_DEFAULT) {
    chosen = SCARD_PROTOCOL_RAW;
  } else if ((requested & SCARD_PROTOCOL_T1) != 0) {
    chosen = SCARD_PROTOCOL_T1;
  } else if ((requested & SCARD_PROTOCOL_T0) != 0) {
    chosen = SCARD_PROTOCOL_T0;
  }
  if (chosen != 0) state = SCARD_SPECIFIC;

  KIRQL irql;
  KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
  extension->ReaderCapabilities.CurrentState = state;
  KeReleaseSpinLock(&extension->OsData->SpinLock, irql);

  extension->CardCapabilities.Protocol.Selected = chosen;
  std::memcpy(io.ReplyBuffer, &chosen, sizeof chosen);
  if (io.Information != nullptr) *io.Information = sizeof chosen;
  if (chosen == SCARD_PROTOCOL_T1) extension->CardCapabilities.T1.IFSC = 0xFD;
  return STATUS_SUCCESS;
}

// ---- Card transmit ------------------------------------------------------------------------------

NTSTATUS SCR_Transmit(PSMARTCARD_EXTENSION extension) {
  ReaderContext* reader = extension->ReaderExtension;
  PKTHREAD self = KeGetCurrentThread();
  KPRIORITY priority = KeQueryPriorityThread(self);
  bool raised = priority < LOW_REALTIME_PRIORITY;
  if (raised) KeSetPriorityThread(self, LOW_REALTIME_PRIORITY);

  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  ULONG sentBefore = reader->ExchangesSent;
  {
    TimeoutToIoTimeout termination(status);
    switch (extension->CardCapabilities.Protocol.Selected) {
      case SCARD_PROTOCOL_T0:
        status = ccid_TransmitT0(extension);
        if (!NT_SUCCESS(status))
          dbg_Status(0x21, extension, "T=0 <> error ", static_cast<ULONG>(status));
        break;
      case SCARD_PROTOCOL_T1:
        status = ccid_TransmitT1(extension);
        if (!NT_SUCCESS(status))
          dbg_Status(0x21, extension, "T=1 <> error ", static_cast<ULONG>(status));
        break;
      case SCARD_PROTOCOL_RAW:
        status = ccid_TransmitRaw(extension);
        if (!NT_SUCCESS(status))
          dbg_Status(0x21, extension, "RAW <> error ", static_cast<ULONG>(status));
        break;
      default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
  }
  if (raised) KeSetPriorityThread(self, priority);
  if (NT_SUCCESS(status)) return status;

  // A failure because the card went away during the exchange is no failure of the transmit.
  // That holds only when this transmit's command went to the root: a request refused before
  // (no protocol, a command that does not fit or that SMCLIB will not build) leaves the flags
  // of an earlier answer, which say nothing of this request.
  bool exchanged = reader->ExchangesSent != sentBefore;
  if (exchanged && reader->CardAbsent) {
    dbg_Text(0x31, extension, "Card removed during the exchange");
    SCR_ReportCardPresence(extension, FALSE, TRUE);
    status = STATUS_SUCCESS;
  } else if (exchanged && reader->CardUnpowered) {
    dbg_Text(0x31, extension, "Card unpowered during the exchange");
    SCR_SetCardPowered(extension, FALSE);
    status = STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) dbg_Status(1, extension, "Transmit error ", static_cast<ULONG>(status));
  return status;
}

NTSTATUS ccid_TransmitRaw(PSMARTCARD_EXTENSION extension) {
  UCHAR header[ScardIoHeaderSize];
  bool sent = false;
  NTSTATUS status = SendCommandAsIs(extension, header, &sent);
  if (!sent) return status;
  // Whatever the exchange gave: after a failure the answer length is the one it held before.
  NTSTATUS copied = CopyAnswerToCaller(extension, header);
  return NT_SUCCESS(status) ? copied : status;
}

NTSTATUS ccid_TransmitT1(PSMARTCARD_EXTENSION extension) {
  UCHAR header[ScardIoHeaderSize];
  bool sent = false;
  NTSTATUS status = SendCommandAsIs(extension, header, &sent);
  if (!NT_SUCCESS(status)) return status;
  return CopyAnswerToCaller(extension, header);
}

NTSTATUS ccid_TransmitT0(PSMARTCARD_EXTENSION extension) {
  SMARTCARD_IO_REQUEST& io = extension->IoRequest;
  SMARTCARD_BUFFER& request = extension->SmartcardRequest;
  SMARTCARD_BUFFER& reply = extension->SmartcardReply;

  // Case 4 (P3 data bytes, then Le): the Le byte is taken off, so that the card sees a case-3
  // command; it answers 61 xx and the caller fetches the data with GET RESPONSE.
  bool removedLe = false;
  UCHAR le = 0;
  if (io.RequestBufferLength > T0HeaderEnd &&
      io.RequestBufferLength - T0HeaderEnd ==
          static_cast<ULONG>(io.RequestBuffer[T0P3Offset]) + 1) {
    io.RequestBufferLength -= 1;
    le = io.RequestBuffer[io.RequestBufferLength];
    removedLe = true;
    dbg_Number(0x20, extension, "T=0 case 4, removed Le=", le, 2);
  }

  NTSTATUS status = SmartcardT0Request(extension);
  if (status == STATUS_SUCCESS) {
    ccid_DumpCommand(0x20, extension, "T=0 <<    ", request.Buffer, request.BufferLength, FALSE);
    status = ccid_BulkExchange(extension, PC_to_RDR_XfrBlock, request.Buffer, request.BufferLength,
                               request.BufferSize, &reply.BufferLength);
    if (!NT_SUCCESS(status)) {
      dbg_Status(0x21, extension, "T=0 transmit failed ", static_cast<ULONG>(status));
    }
    // After a failed exchange the answer length is the one it held before; it is bounded
    // all the same.
    if (reply.BufferLength > request.BufferSize || reply.BufferLength > reply.BufferSize) {
      reply.BufferLength = 0;
      if (NT_SUCCESS(status)) status = STATUS_BUFFER_TOO_SMALL;
    }
    if (NT_SUCCESS(status)) {
      dbg_Dump(0x20, extension, "T=0 >>    ", request.Buffer, reply.BufferLength);
    } else {
      // No answer came: the buffer still holds the command just sent, reference data and all.
      ccid_DumpCommand(0x20, extension, "T=0 >>    ", request.Buffer, reply.BufferLength, FALSE);
    }
    std::memcpy(reply.Buffer, request.Buffer, reply.BufferLength);
  }
  if (removedLe) {
    dbg_Number(0x20, extension, "T=0 case 4, restoring Le=", le, 2);
    io.RequestBufferLength += 1;
  }
  if (status != STATUS_SUCCESS) return status;

  if (reply.BufferLength < 2) {
    dbg_Text(0x20, extension, "T=0 answer is too short, forcing SW=6FFF");
    reply.Buffer[0] = 0x6F;
    reply.Buffer[1] = 0xFF;
    reply.BufferLength = 2;
  }
  return SmartcardT0Reply(extension);
}

}  // namespace rvq8pcsc_slot
