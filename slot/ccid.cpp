// The CCID exchange with the coupler, the bus request client that carries it to the root
// driver, and the card-state operations that keep SMCLIB's view of the slot.
#include "slot/ccid.h"

#include <cstring>

#include "common/apdu_mask.h"
#include "slot/trace.h"
#include "slot/usb_drv.h"

namespace rvq8pcsc_slot {

KMUTEX ExchangeMutex;

void ccid_InitializeDriver() { KeInitializeMutex(&ExchangeMutex, 0); }

void ccid_InitializeReader(PReaderContext reader) {
  KeInitializeMutex(&reader->PollingMutex, 0);
  KeInitializeEvent(&reader->PollingEnded, NotificationEvent, TRUE);
  KeInitializeEvent(&reader->PollingWake, NotificationEvent, FALSE);
}

namespace {

// How long an exchange waits for ExchangeMutex before it goes on without it: 1000 s.
constexpr LONGLONG ExchangeMutexTimeout = -10'000'000'000LL;

ULONG ReadLittleEndian32(const UCHAR* bytes) {
  return static_cast<ULONG>(bytes[0]) | (static_cast<ULONG>(bytes[1]) << 8) |
         (static_cast<ULONG>(bytes[2]) << 16) | (static_cast<ULONG>(bytes[3]) << 24);
}

void WriteLittleEndian32(UCHAR* bytes, ULONG value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<UCHAR>(value >> (8 * i));
}

// Sends one private request to the root and waits for it; returns its final status.
// Null request: STATUS_INSUFFICIENT_RESOURCES, with *built false.
NTSTATUS SendBusRequest(PDEVICE_OBJECT root, ULONG code, UCHAR major, PVOID buffer, ULONG length,
                        bool* built, NTSTATUS* immediate) {
  KEVENT done;
  IO_STATUS_BLOCK ioStatus{};
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(code, root, buffer, length, buffer, length, FALSE, &done,
                                           &ioStatus);
  *built = irp != nullptr;
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->MajorFunction = major;
  NTSTATUS status = IoCallDriver(root, irp);
  *immediate = status;
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = ioStatus.Status;
  }
  return status;
}

}  // namespace

// ---- Trace --------------------------------------------------------------------------------------

void ccid_DumpCommand(ULONG mask, PSMARTCARD_EXTENSION extension, PCSTR text, const UCHAR* data,
                      ULONG length, BOOLEAN ccidMessage) {
  if (!dbg_detail::Enabled(mask)) return;
  rvq8::SecretBytes secret = ccidMessage ? rvq8::apdu_SecretBytesOfCcidMessage(data, length)
                                         : rvq8::apdu_SecretBytes(data, length);
  if (secret.Length == 0) {
    dbg_detail::Dump(extension, text, data, length);
    return;
  }
  rvq8::apdu_MaskedDump(
      text, data, length, secret,
      [](void* context, PCSTR line) {
        dbg_detail::Text(static_cast<PSMARTCARD_EXTENSION>(context), line);
      },
      extension);
}

// ---- Bus request client -------------------------------------------------------------------------

NTSTATUS ccid_SlotToUsbBusIoctl(PSMARTCARD_EXTENSION extension) {
  ReaderContext* reader = extension->ReaderExtension;
  NTSTATUS status;
  for (;;) {
    bool built = false;
    NTSTATUS immediate = STATUS_PENDING;
    status = SendBusRequest(reader->RootDevice, IOCTL_BUS_CCID_EXCHANGE, IRP_MJ_DEVICE_CONTROL,
                            reader->CcidBuffer, CcidBufferSize, &built, &immediate);
    if (!built) {
      dbg_FileLine(0xFFFFFFFF, extension, "Alloc failed", "ccid", 104);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    ++reader->ExchangesSent;  // the command went to the root: its answer may tell of the card
    // Only a request the root answered at once is traced here; one that went pending and
    // ended in an error shows in the caller's trace.
    if (immediate != STATUS_PENDING && immediate != STATUS_SUCCESS) {
      dbg_Status(1, extension, "ccid_SlotToUsbBusIoctl : in loop", static_cast<ULONG>(immediate));
    }
    if (status != STATUS_MORE_PROCESSING_REQUIRED) break;
  }
  if (!NT_SUCCESS(status)) {
    dbg_Status(1, extension, "ccid_SlotToUsbBusIoctl : loop exited", static_cast<ULONG>(status));
  }
  // The length the header now in the buffer declares, whatever the outcome: after a failure
  // the buffer may still hold the command. Computed in 32 bits, as the coupler's field is.
  ULONG total = ReadLittleEndian32(&reader->CcidBuffer[CcidOffsetLength]) + CcidHeaderSize;
  if (total <= CcidMaxAnswerSize) {
    reader->ReceiveLength = total;
    return status;
  }
  reader->ReceiveLength = 0;
  dbg_FileLine(1, extension, "STATUS_CANCELLED", "ccid", 205);
  return STATUS_CANCELLED;
}

NTSTATUS ccid_GetSlotChange(PDEVICE_OBJECT device) {
  SlotDeviceContext* context = SlotContextOf(device);
  PSMARTCARD_EXTENSION extension = &context->SmartcardExtension;
  UCHAR word[SlotChangeWordSize] = {};
  NTSTATUS status;
  do {
    bool built = false;
    NTSTATUS immediate = STATUS_PENDING;
    status = SendBusRequest(extension->ReaderExtension->RootDevice, IOCTL_BUS_GET_SLOT_CHANGE,
                            IRP_MJ_INTERNAL_DEVICE_CONTROL, word, sizeof word, &built, &immediate);
    if (!built) {
      dbg_FileLine(1, extension, "Alloc failed", "ccid", 353);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  } while (status == STATUS_MORE_PROCESSING_REQUIRED);
  std::memcpy(context->SlotChangeWord, word, sizeof word);
  return status;
}

// ---- CCID exchange ------------------------------------------------------------------------------

NTSTATUS ccid_BulkExchange(PSMARTCARD_EXTENSION extension, UCHAR messageType, PUCHAR data,
                           ULONG dataLength, ULONG dataCapacity, PULONG answerLength) {
  ReaderContext* reader = extension->ReaderExtension;
  ULONG payload = data != nullptr ? dataLength : 0;
  if (payload > CcidMaxCommandPayload) {
    // The command cannot be framed in the buffer: nothing goes to the coupler.
    dbg_Status(0x3001, extension, "Bulk <> failed", static_cast<ULONG>(STATUS_INVALID_PARAMETER));
    return STATUS_INVALID_PARAMETER;
  }

  UCHAR* message = reader->CcidBuffer;
  std::memset(message, 0, CcidBufferSize);
  reader->SendLength = CcidHeaderSize;
  message[CcidOffsetType] = messageType;
  WriteLittleEndian32(&message[CcidOffsetLength], payload);
  message[CcidOffsetSlot] = reader->SlotIndex;
  message[CcidOffsetSeq] = reader->Sequence;
  if (payload > 0) {
    std::memcpy(&message[CcidHeaderSize], data, payload);
    reader->SendLength += payload;
  }
  ccid_DumpCommand(0x1000, extension, "Bulk <<", message, reader->SendLength, TRUE);
  reader->ReceiveLength = 0;

  // Only the bus request runs under the mutex. A wait that does not end in success lets the
  // exchange go on without it, and then it must not be released.
  LARGE_INTEGER timeout;
  timeout.QuadPart = ExchangeMutexTimeout;
  NTSTATUS wait = KeWaitForSingleObject(&ExchangeMutex, Executive, KernelMode, FALSE, &timeout);
  NTSTATUS status = ccid_SlotToUsbBusIoctl(extension);
  if (wait == STATUS_SUCCESS) KeReleaseMutex(&ExchangeMutex, FALSE);

  if (!NT_SUCCESS(status)) {
    dbg_Status(0x3001, extension, "Bulk <> failed", static_cast<ULONG>(status));
    return status;
  }
  // A root that completes the request without an answer leaves the command in the buffer,
  // reference data and all: the dump hides it as the command's own dump does.
  ccid_DumpCommand(0x2000, extension, "Bulk >>", message, reader->ReceiveLength, TRUE);
  if (reader->ReceiveLength < CcidHeaderSize) {
    dbg_Number(0x3001, extension, "Bulk bad length ", reader->ReceiveLength, 8);
    *answerLength = 0;
    return STATUS_SUCCESS;
  }
  ULONG length = ReadLittleEndian32(&message[CcidOffsetLength]);
  if (length > reader->ReceiveLength - CcidHeaderSize) {
    dbg_Number(0x3001, extension, "Incoherent length payload=", length, 8);
    dbg_Number(0x3001, extension, "                  total  =", reader->ReceiveLength, 8);
    *answerLength = 0;
    return STATUS_SUCCESS;
  }
  // An answer with another sequence number is still taken; the next command then goes out
  // with the same number again.
  if (message[CcidOffsetSeq] == reader->Sequence) ++reader->Sequence;

  NTSTATUS result = STATUS_SUCCESS;
  if (length > 0 && data != nullptr) {
    if (length <= dataCapacity) {
      std::memcpy(data, &message[CcidHeaderSize], length);
    } else {
      // The answer does not fit the caller's buffer: nothing of it is handed over, but the
      // slot status it carries is as true as any.
      dbg_Status(0x3001, extension, "Bulk <> failed", static_cast<ULONG>(STATUS_BUFFER_TOO_SMALL));
      result = STATUS_BUFFER_TOO_SMALL;
      length = 0;
    }
  }
  *answerLength = length;
  UCHAR type = message[CcidOffsetType];
  if (type >= RDR_to_PC_DataBlock && type <= RDR_to_PC_Escape) {
    ccid_CheckSlotStatus(extension, message[CcidOffsetStatus], message[CcidOffsetError]);
  }
  return result;
}

NTSTATUS ccid_CheckSlotStatus(PSMARTCARD_EXTENSION extension, UCHAR status, UCHAR error) {
  ReaderContext* reader = extension->ReaderExtension;
  switch (status & 0x03) {
    case CcidIccActive:
      reader->CardAbsent = 0;
      if (reader->CardUnpowered == 1) {
        dbg_Text(0x33, extension, "CCID status : card powered up");
        reader->CardUnpowered = 0;
      }
      break;
    case CcidIccInactive:
      reader->CardAbsent = 0;
      if (reader->CardUnpowered == 0) {
        dbg_Text(0x33, extension, "CCID status : card powered down");
        reader->CardUnpowered = 1;
      }
      break;
    case CcidIccAbsent:
      if (reader->CardAbsent == 0) {
        dbg_Text(0x33, extension, "CCID status : no card");
        reader->CardAbsent = 1;
        reader->CardUnpowered = 1;
        if (SCR_IsCardPresent(extension) == STATUS_SUCCESS) {
          SCR_ReportCardPresence(extension, FALSE, TRUE);
        }
      }
      break;
    default:
      break;
  }
  if ((status >> 6) == CcidCommandFailed) {
    dbg_Number(0x33, extension, "CCID error ", error, 2);
  }
  return STATUS_SUCCESS;
}

NTSTATUS ccid_GetParameters(PSMARTCARD_EXTENSION extension, PUCHAR protocol, PULONG answerLength,
                            PUCHAR buffer, ULONG capacity) {
  *answerLength = 0;
  NTSTATUS status =
      ccid_BulkExchange(extension, PC_to_RDR_GetParameters, buffer, 0, capacity, answerLength);
  if (*answerLength != 0) dbg_Dump(0x10, extension, "Params  ", buffer, *answerLength);
  if (*answerLength == 5) {
    *protocol = 0;
  } else if (*answerLength == 7) {
    *protocol = 1;
  }
  return status;
}

// ---- Card state ---------------------------------------------------------------------------------

NTSTATUS SCR_IsCardPresent(PSMARTCARD_EXTENSION extension) {
  KIRQL irql;
  KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
  ULONG state = extension->ReaderCapabilities.CurrentState;
  KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
  return state >= SCARD_PRESENT ? STATUS_SUCCESS : STATUS_NO_MEDIA;
}

NTSTATUS SCR_SetCardPowered(PSMARTCARD_EXTENSION extension, BOOLEAN powered) {
  KIRQL irql;
  KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
  ULONG& state = extension->ReaderCapabilities.CurrentState;
  if (powered) {
    state = SCARD_SPECIFIC;
  } else if (state > SCARD_PRESENT) {
    state = SCARD_PRESENT;
  }
  KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
  return STATUS_SUCCESS;
}

PIRP ccid_TakeParkedRequest(SMARTCARD_OS_DATA* os, PIRP only, bool* cancelled) {
  // Whoever takes the request out of NotificationIrp completes it; a cancel routine that runs
  // later finds it gone.
  auto* slot = reinterpret_cast<PVOID volatile*>(&os->NotificationIrp);
  auto* irp =
      static_cast<PIRP>(only == nullptr ? InterlockedExchangePointer(slot, nullptr)
                                        : InterlockedCompareExchangePointer(slot, nullptr, only));
  if (only != nullptr && irp != only) irp = nullptr;
  if (irp != nullptr) IoSetCancelRoutine(irp, nullptr);
  // The Cancel flag is read under the cancel spin lock, which IoCancelIrp holds to set it.
  *cancelled = irp != nullptr && irp->Cancel;
  return irp;
}

void ccid_CompleteTrackingRequest(PIRP irp, bool cancelled) {
  if (irp == nullptr) return;
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = cancelled ? STATUS_CANCELLED : STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS SCR_ReportCardPresence(PSMARTCARD_EXTENSION extension, BOOLEAN present, BOOLEAN notify) {
  SMARTCARD_OS_DATA* os = extension->OsData;
  KIRQL irql;
  KeAcquireSpinLock(&os->SpinLock, &irql);
  ULONG& state = extension->ReaderCapabilities.CurrentState;
  bool changed = present ? state < SCARD_PRESENT : state >= SCARD_PRESENT;
  state = present ? SCARD_PRESENT : SCARD_ABSENT;
  if (!changed) notify = FALSE;

  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  bool cancelled = false;
  PIRP irp = notify ? ccid_TakeParkedRequest(os, nullptr, &cancelled) : nullptr;
  IoReleaseCancelSpinLock(cancelIrql);
  KeReleaseSpinLock(&os->SpinLock, irql);
  ccid_CompleteTrackingRequest(irp, cancelled);
  return STATUS_SUCCESS;
}

}  // namespace rvq8pcsc_slot
