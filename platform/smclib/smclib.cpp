// The library's life cycle (SmartcardInitialize, SmartcardExit) and its device-control
// handler: the smart-card request codes, card tracking and the vendor codes.
//
// Locks, outermost first:
//   OsData->Mutex     one request at a time in the reader callbacks of one reader; held from
//                     the checks of a request to the end of its callback, never while
//                     completing a request
//   OsData->SpinLock  ReaderCapabilities.CurrentState, OsData->NotificationIrp, LastError,
//                     PerfInfo
//   cancel spin lock  the parked tracking request's cancel routine
#include <algorithm>
#include <cstring>

#include "platform/kernel/ex.h"
#include "platform/smclib/smclib.h"

namespace {

// Transmit requests and replies start with this header, so payload counts are the lengths minus 8.
constexpr ULONG kHeaderSize = sizeof(SCARD_IO_REQUEST);
static_assert(kHeaderSize == 8, "the protocol header is two ULONGs");

// What one device-control request brings and gets.
struct Request {
  PSMARTCARD_EXTENSION extension;
  PIRP irp;
  ULONG code;
  // Both directions share these bytes, so a handler or reader callback must take what it needs
  // from the input before writing any output.
  PUCHAR buffer;      // the METHOD_BUFFERED system buffer: input, then output
  // Both lengths are forced to 0 when there is no system buffer, so a length check also serves as
  // the null check.
  ULONG inLength;
  ULONG outLength;
  ULONG information;  // bytes of output
};

// Takes a snapshot under the spin lock; the state may change as soon as the lock is released. It
// must not be called with that lock held, because a spin lock cannot be taken twice by the same
// owner.
ULONG ReadState(PSMARTCARD_EXTENSION extension) {
  KIRQL irql;
  KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
  ULONG state = extension->ReaderCapabilities.CurrentState;
  KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
  return state;
}

// Copies bytes rather than casting, so the buffer needs no alignment. The caller must have checked
// that four bytes are there.
ULONG ReadUlong(const UCHAR* bytes) {
  ULONG value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Writes all or nothing: when the output does not fit, neither the buffer nor the byte count
// changes. A length of 0 succeeds even without a buffer, which is why the copy is skipped then.
NTSTATUS Output(Request& request, const void* data, ULONG length) {
  if (request.outLength < length) return STATUS_BUFFER_TOO_SMALL;
  if (length != 0) std::memcpy(request.buffer, data, length);
  request.information = length;
  return STATUS_SUCCESS;
}

NTSTATUS OutputUlong(Request& request, ULONG value) {
  return Output(request, &value, sizeof value);
}

NTSTATUS OutputByte(Request& request, UCHAR value) { return Output(request, &value, 1); }

// The cap keeps a larger Length set by the reader driver from stretching the copy past the
// maximum. No terminator is added; the byte count gives the end.
NTSTATUS OutputString(Request& request, const SMARTCARD_ATTR_STRING& text) {
  return Output(request, text.Buffer, std::min(text.Length, MAXIMUM_ATTR_STRING_LENGTH));
}

// Hands the request to a reader callback with IoRequest over the caller's buffers. The
// callback's output count is trusted only up to the caller's output size.
NTSTATUS CallReader(Request& request, ULONG function, ULONG minor) {
  PSMARTCARD_EXTENSION extension = request.extension;
  PRDF_FUNCTION callback = extension->ReaderFunction[function];
  if (callback == nullptr) return STATUS_NOT_SUPPORTED;
  // These fields belong to the extension, which all requests of the reader share, so the caller
  // must hold OsData->Mutex from here until the callback returns.
  extension->MajorIoControlCode = request.code;
  extension->MinorIoControlCode = minor;
  extension->IoRequest.RequestBuffer = request.buffer;
  extension->IoRequest.RequestBufferLength = request.inLength;
  extension->IoRequest.ReplyBuffer = request.buffer;
  extension->IoRequest.ReplyBufferLength = request.outLength;
  extension->IoRequest.Information = &request.information;
  request.information = 0;
  NTSTATUS status = callback(extension);
  // Information points into a Request on the caller's stack, so the description is cleared before
  // that pointer can go stale.
  extension->IoRequest = SMARTCARD_IO_REQUEST{};
  // Only the tracking callback may leave a request pending; any other finishes in the call.
  if (status == STATUS_PENDING) status = STATUS_INTERNAL_ERROR;
  // A callback that claims 12 bytes for a 10-byte buffer turns into a failure, and CompleteRequest
  // then reports 0 bytes.
  if (NT_SUCCESS(status) && request.information > request.outLength) {
    status = STATUS_BUFFER_TOO_SMALL;
  }
  return status;
}

// No card: STATUS_NO_MEDIA; a card that is not powered: STATUS_INVALID_DEVICE_STATE.
NTSTATUS RequirePoweredCard(PSMARTCARD_EXTENSION extension) {
  // Relies on the order of the state constants: unknown and absent lie at the bottom, then present
  // and swallowed, then powered and above. Reading the state once makes both comparisons judge the
  // same moment.
  ULONG state = ReadState(extension);
  if (state <= SCARD_ABSENT) return STATUS_NO_MEDIA;
  if (state < SCARD_POWERED) return STATUS_INVALID_DEVICE_STATE;
  return STATUS_SUCCESS;
}

// Works in three stages: vendor tags go to the reader callback, tags about the reader are answered
// from the extension with or without a card, and tags about the card need one that is powered.
NTSTATUS GetAttribute(Request& request) {
  if (request.inLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  ULONG tag = ReadUlong(request.buffer);
  // The upper 16 bits of a tag are its class. The callback finds the whole tag in
  // MinorIoControlCode.
  if ((tag >> 16) == SCARD_CLASS_VENDOR_DEFINED) {
    return CallReader(request, RDF_IOCTL_VENDOR, tag);
  }
  PSMARTCARD_EXTENSION extension = request.extension;
  const SMARTCARD_VENDOR_ATTR& vendor = extension->VendorAttr;
  const SCARD_READER_CAPABILITIES& reader = extension->ReaderCapabilities;
  const SCARD_CARD_CAPABILITIES& card = extension->CardCapabilities;

  switch (tag) {
    case SCARD_ATTR_VENDOR_NAME:
      return OutputString(request, vendor.VendorName);
    case SCARD_ATTR_VENDOR_IFD_TYPE:
      return OutputString(request, vendor.IfdType);
    case SCARD_ATTR_VENDOR_IFD_VERSION:
      return OutputUlong(request, vendor.IfdVersion);
    case SCARD_ATTR_VENDOR_IFD_SERIAL_NO:
      // An empty serial number means the driver gave none, so the caller gets an error rather than
      // a successful empty string.
      if (vendor.IfdSerialNo.Length == 0) return STATUS_NOT_SUPPORTED;
      return OutputString(request, vendor.IfdSerialNo);
    case SCARD_ATTR_DEVICE_UNIT:
      return OutputUlong(request, vendor.UnitNo);
    case SCARD_ATTR_CHANNEL_ID:
      // The reader type fills the high word and the channel the low one: type 0x20 on channel 3
      // gives 0x00200003. The mask keeps a large channel number from spilling into the type.
      return OutputUlong(request, (reader.ReaderType << 16) | (reader.Channel & 0xFFFF));
    case SCARD_ATTR_PROTOCOL_TYPES:
      return OutputUlong(request, reader.SupportedProtocols);
    case SCARD_ATTR_DEFAULT_CLK:
    // No separate current frequency is kept, so both tags are answered with the default.
    case SCARD_ATTR_CURRENT_CLK:
      return OutputUlong(request, reader.CLKFrequency.Default);
    case SCARD_ATTR_MAX_CLK:
      return OutputUlong(request, reader.CLKFrequency.Max);
    case SCARD_ATTR_DEFAULT_DATA_RATE:
      return OutputUlong(request, reader.DataRate.Default);
    case SCARD_ATTR_MAX_DATA_RATE:
      return OutputUlong(request, reader.DataRate.Max);
    case SCARD_ATTR_MAX_IFSD:
    case SCARD_ATTR_CURRENT_IFSD:
      return OutputUlong(request, reader.MaxIFSD);
    case SCARD_ATTR_POWER_MGMT_SUPPORT:
      return OutputUlong(request, reader.PowerMgmtSupport);
    case SCARD_ATTR_CHARACTERISTICS:
      return OutputUlong(request, reader.MechProperties);
    case SCARD_ATTR_ICC_PRESENCE: {
      ULONG state = ReadState(extension);
      // An unknown state counts as no card. Powered and later states give 1, like a card that is
      // merely present.
      UCHAR presence = state <= SCARD_ABSENT ? 0 : state == SCARD_SWALLOWED ? 2 : 1;
      return OutputByte(request, presence);
    }
    case SCARD_ATTR_ICC_INTERFACE_STATUS:
      return OutputByte(request, ReadState(extension) >= SCARD_POWERED ? 1 : 0);
    case SCARD_ATTR_PERF_NUM_TRANSMISSIONS:
    case SCARD_ATTR_PERF_BYTES_TRANSMITTED: {
      KIRQL irql;
      KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
      // The whole structure is copied under the lock, so the sent and received counts added below
      // belong to the same moment.
      SMARTCARD_PERF_INFO perf = extension->OsData->PerfInfo;
      KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
      return OutputUlong(request, tag == SCARD_ATTR_PERF_NUM_TRANSMISSIONS
                                      ? perf.NumTransmissions
                                      : perf.BytesSent + perf.BytesReceived);
    }
    default:
      break;
  }

  // The rest describe the card in the reader, as its answer to reset told.
  ULONG value;
  // Sorts out unknown tags before the card is looked at, so they give STATUS_NOT_SUPPORTED whether
  // or not a card is present, instead of STATUS_NO_MEDIA.
  switch (tag) {
    case SCARD_ATTR_ATR_STRING:
    case SCARD_ATTR_ICC_TYPE_PER_ATR:
    case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
    case SCARD_ATTR_CURRENT_F:
    case SCARD_ATTR_CURRENT_D:
    case SCARD_ATTR_CURRENT_N:
    case SCARD_ATTR_CURRENT_W:
    case SCARD_ATTR_CURRENT_IFSC:
    case SCARD_ATTR_CURRENT_CWT:
    case SCARD_ATTR_CURRENT_EBC_ENCODING:
      break;
    default:
      return STATUS_NOT_SUPPORTED;
  }
  NTSTATUS status = RequirePoweredCard(extension);
  if (!NT_SUCCESS(status)) return status;
  // Must cover the same tags as the filter above. A tag added there but not here would fall into
  // `default` and be answered with the T=1 EDC value.
  switch (tag) {
    case SCARD_ATTR_ATR_STRING:
      return Output(request, card.ATR.Buffer,
                    std::min<ULONG>(card.ATR.Length, MAXIMUM_ATR_LENGTH));
    case SCARD_ATTR_ICC_TYPE_PER_ATR:
      // 1: an ISO/IEC 7816 asynchronous card; 0: the answer to reset told nothing usable.
      return OutputByte(request, (card.Protocol.Supported & SCARD_PROTOCOL_Tx) != 0 ? 1 : 0);
    case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
      value = card.Protocol.Selected;
      break;
    case SCARD_ATTR_CURRENT_F:
      value = card.Fi;
      break;
    case SCARD_ATTR_CURRENT_D:
      value = card.Di;
      break;
    case SCARD_ATTR_CURRENT_N:
      value = card.N;
      break;
    case SCARD_ATTR_CURRENT_W:
      value = card.T0.WI;
      break;
    case SCARD_ATTR_CURRENT_IFSC:
      value = card.T1.IFSC;
      break;
    case SCARD_ATTR_CURRENT_CWT:
      value = card.T1.CWT;
      break;
    default:  // SCARD_ATTR_CURRENT_EBC_ENCODING
      value = card.T1.EDC;
      break;
  }
  return OutputUlong(request, value);
}

// Vendor attributes are the only ones that can be set. The callback receives the full input, with
// the tag still in its first four bytes.
NTSTATUS SetAttribute(Request& request) {
  if (request.inLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  ULONG tag = ReadUlong(request.buffer);
  if ((tag >> 16) == SCARD_CLASS_VENDOR_DEFINED) return CallReader(request, RDF_IOCTL_VENDOR, tag);
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS Power(Request& request) {
  if (request.inLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  ULONG operation = ReadUlong(request.buffer);
  if (operation != SCARD_POWER_DOWN && operation != SCARD_COLD_RESET &&
      operation != SCARD_WARM_RESET) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  NTSTATUS status = CallReader(request, RDF_CARD_POWER, operation);
  // The callback's own byte count is dropped: powering down returns no data, and a reset returns
  // the ATR stored in the extension.
  request.information = 0;
  if (!NT_SUCCESS(status) || operation == SCARD_POWER_DOWN) return status;
  // A reset answers with the card's ATR, whatever the callback wrote there.
  const auto& atr = request.extension->CardCapabilities.ATR;
  // The ATR's size is known only after the reset, so the output length is checked here, when the
  // callback has already run.
  return Output(request, atr.Buffer, std::min<ULONG>(atr.Length, MAXIMUM_ATR_LENGTH));
}

NTSTATUS SetProtocol(Request& request) {
  if (request.inLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  // Checked before the callback runs, so that a protocol is not selected and then found impossible
  // to report.
  if (request.outLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG mask = ReadUlong(request.buffer);
  constexpr ULONG known = SCARD_PROTOCOL_Tx | SCARD_PROTOCOL_RAW | SCARD_PROTOCOL_DEFAULT;
  if ((mask & ~known) != 0) return STATUS_INVALID_DEVICE_REQUEST;
  PSMARTCARD_EXTENSION extension = request.extension;
  if (extension->ReaderFunction[RDF_SET_PROTOCOL] == nullptr) return STATUS_NOT_SUPPORTED;
  NTSTATUS status = RequirePoweredCard(extension);
  if (!NT_SUCCESS(status)) return status;

  // Offer the reader only what the card offers (when its ATR said), T=1 before T=0.
  ULONG offered = extension->CardCapabilities.Protocol.Supported & SCARD_PROTOCOL_Tx;
  // The caller leaves the choice open, so every protocol the card offers becomes a candidate.
  if (mask == SCARD_PROTOCOL_OPTIMAL) mask = offered;
  if (offered != 0 && (mask & SCARD_PROTOCOL_Tx) != 0) {
    // Example: a request for T=0 or T=1 on a card that offers T=1 goes on with T=1. A request for
    // T=0 alone on that card fails, but with SCARD_PROTOCOL_RAW added it goes on as raw only.
    ULONG common = mask & offered;
    if (common == 0 && (mask & (SCARD_PROTOCOL_RAW | SCARD_PROTOCOL_DEFAULT)) == 0) {
      return STATUS_NOT_SUPPORTED;
    }
    mask = (mask & ~SCARD_PROTOCOL_Tx) | common;
  }
  // When both remain, T=0 is removed, so the callback sees a single one of the two.
  if ((mask & SCARD_PROTOCOL_Tx) == SCARD_PROTOCOL_Tx) mask &= ~SCARD_PROTOCOL_T0;

  status = CallReader(request, RDF_SET_PROTOCOL, mask);
  request.information = 0;
  if (!NT_SUCCESS(status)) return status;
  // Read after the callback, so the caller learns the protocol now recorded for the card and not
  // the mask it asked for.
  return OutputUlong(request, extension->CardCapabilities.Protocol.Selected);
}

NTSTATUS Transmit(Request& request) {
  // A header alone is refused: the shortest request is 9 bytes, the header and one byte of
  // payload. A reply may be just the header, so the check below accepts 8.
  if (request.inLength <= kHeaderSize) return STATUS_INVALID_PARAMETER;
  if (request.outLength < kHeaderSize) return STATUS_BUFFER_TOO_SMALL;
  PSMARTCARD_EXTENSION extension = request.extension;
  if (extension->ReaderFunction[RDF_TRANSMIT] == nullptr) return STATUS_NOT_SUPPORTED;
  ULONG state = ReadState(extension);
  if (state <= SCARD_ABSENT) return STATUS_NO_MEDIA;
  // Powered is not enough here: the protocol must have been settled. That is why this does not use
  // RequirePoweredCard.
  if (state != SCARD_SPECIFIC) return STATUS_INVALID_DEVICE_STATE;
  SCARD_IO_REQUEST header;
  std::memcpy(&header, request.buffer, sizeof header);
  // The caller's header must name the selected protocol; a T=0 header while T=1 is selected never
  // reaches the card.
  if (header.dwProtocol != extension->CardCapabilities.Protocol.Selected) {
    return STATUS_INVALID_DEVICE_STATE;
  }

  NTSTATUS status = CallReader(request, RDF_TRANSMIT, 0);
  if (NT_SUCCESS(status)) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
    SMARTCARD_PERF_INFO& perf = extension->OsData->PerfInfo;
    // Counts successful exchanges, payload only: 13 bytes in and 10 out add 5 sent and 2 received.
    // The comparison for the reply keeps a count below 8 from wrapping around in unsigned
    // arithmetic.
    perf.NumTransmissions += 1;
    perf.BytesSent += request.inLength - kHeaderSize;
    perf.BytesReceived += request.information > kHeaderSize ? request.information - kHeaderSize : 0;
    KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
  }
  return status;
}

// The requests that need no reader callback and no card: served under the spin lock alone, so
// that they never wait behind a long exchange.
NTSTATUS ServeStateRequest(Request& request) {
  SMARTCARD_OS_DATA* os = request.extension->OsData;
  KIRQL irql;
  KeAcquireSpinLock(&os->SpinLock, &irql);
  // Everything is copied first and the output written after the lock is released, so the lock is
  // held for just a few reads.
  ULONG state = request.extension->ReaderCapabilities.CurrentState;
  NTSTATUS lastError = os->LastError;
  SMARTCARD_PERF_INFO perf = os->PerfInfo;
  KeReleaseSpinLock(&os->SpinLock, irql);
  switch (request.code) {
    case IOCTL_SMARTCARD_GET_STATE:
      return OutputUlong(request, state);
    case IOCTL_SMARTCARD_GET_LAST_ERROR:
      return OutputUlong(request, static_cast<ULONG>(lastError));
    default:  // IOCTL_SMARTCARD_GET_PERF_CNTR
      return Output(request, &perf, sizeof perf);
  }
}

// Runs with OsData->Mutex held by SmartcardDeviceControl, which keeps the checks in the handlers
// and the callbacks that follow them free of other reader requests.
NTSTATUS ServeReaderRequest(Request& request) {
  switch (request.code) {
    case IOCTL_SMARTCARD_GET_ATTRIBUTE:
      return GetAttribute(request);
    case IOCTL_SMARTCARD_SET_ATTRIBUTE:
      return SetAttribute(request);
    case IOCTL_SMARTCARD_POWER:
      return Power(request);
    case IOCTL_SMARTCARD_SET_PROTOCOL:
      return SetProtocol(request);
    case IOCTL_SMARTCARD_TRANSMIT:
      return Transmit(request);
    case IOCTL_SMARTCARD_EJECT:
      // The three mechanical requests check no card state here; the callback decides, and a reader
      // without that callback gives STATUS_NOT_SUPPORTED.
      return CallReader(request, RDF_CARD_EJECT, 0);
    case IOCTL_SMARTCARD_SWALLOW:
      return CallReader(request, RDF_READER_SWALLOW, 0);
    case IOCTL_SMARTCARD_CONFISCATE:
      return CallReader(request, RDF_CARD_CONFISCATE, 0);
    default:
      // A code of the reader driver's own. Only buffered codes have one system buffer that
      // IoRequest can describe.
      if (request.extension->ReaderFunction[RDF_IOCTL_VENDOR] == nullptr ||
          METHOD_FROM_CTL_CODE(request.code) != METHOD_BUFFERED) {
        return STATUS_INVALID_DEVICE_REQUEST;
      }
      // The same callback also serves vendor attributes. It can tell them apart by
      // MajorIoControlCode, which holds the attribute request code there and the driver's own code
      // here.
      return CallReader(request, RDF_IOCTL_VENDOR, 0);
  }
}

// Waits without a timeout and is not alertable, so the result needs no check. The wait may block,
// so it must happen at APC_LEVEL or below and before any spin lock is taken.
void AcquireMutex(SMARTCARD_OS_DATA* os) {
  KeWaitForSingleObject(&os->Mutex, Executive, KernelMode, FALSE, nullptr);
}

void ReleaseMutex(SMARTCARD_OS_DATA* os) { KeReleaseMutex(&os->Mutex, FALSE); }

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG information) {
  irp->IoStatus.Status = status;
  // A failed request reports 0 bytes, so no output is copied back for it, whatever count a handler
  // left.
  irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // Returns the argument because the IRP may be freed once IoCompleteRequest has been called and
  // must not be read again.
  return status;
}

// IS_PRESENT / IS_ABSENT. A request whose state already holds completes at once; otherwise it
// is parked in NotificationIrp and the reader's tracking callback makes it cancelable. From
// then on whoever takes it out of NotificationIrp (under the spin lock) completes it: the
// reader driver on a state change, cancel or cleanup, or this routine when the callback
// refused or the request was cancelled before the callback set its cancel routine.
NTSTATUS TrackCard(PSMARTCARD_EXTENSION extension, PIRP irp, ULONG code) {
  SMARTCARD_OS_DATA* os = extension->OsData;
  // Without a tracking callback nothing would make a parked request cancelable, so it is refused
  // at the start.
  if (extension->ReaderFunction[RDF_CARD_TRACKING] == nullptr) {
    return CompleteRequest(irp, STATUS_NOT_SUPPORTED, 0);
  }
  AcquireMutex(os);
  KIRQL irql;
  KeAcquireSpinLock(&os->SpinLock, &irql);
  ULONG state = extension->ReaderCapabilities.CurrentState;
  bool holds = code == IOCTL_SMARTCARD_IS_PRESENT ? state >= SCARD_PRESENT : state <= SCARD_ABSENT;
  // The order matters: a request whose state already holds succeeds even while another is parked.
  // Only one that would have to wait finds the reader busy.
  NTSTATUS early = holds ? STATUS_SUCCESS
                   : os->NotificationIrp != nullptr ? STATUS_DEVICE_BUSY
                                                    : STATUS_PENDING;
  if (early == STATUS_PENDING) {
    irp->IoStatus.Information = 0;
    // Marked pending before the spin lock is released, because from then on another thread may
    // find the request in NotificationIrp and complete it. Once marked, this routine must return
    // STATUS_PENDING.
    IoMarkIrpPending(irp);
    os->NotificationIrp = irp;
  }
  KeReleaseSpinLock(&os->SpinLock, irql);
  if (early != STATUS_PENDING) {
    ReleaseMutex(os);
    return CompleteRequest(irp, early, 0);
  }

  extension->MajorIoControlCode = code;
  extension->MinorIoControlCode = 0;
  extension->IoRequest = SMARTCARD_IO_REQUEST{};
  // Called directly and not through CallReader, which would turn STATUS_PENDING into an error. The
  // spin lock is free during the call, so the callback can take it, but the mutex is still held.
  NTSTATUS status = extension->ReaderFunction[RDF_CARD_TRACKING](extension);

  KeAcquireSpinLock(&os->SpinLock, &irql);
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  PIRP ours = nullptr;
  bool cancelled = false;
  // The request may already have been completed and freed, so irp is only compared until the match
  // shows it is still parked; irp->Cancel is read after that. The mutex keeps another tracking
  // request from being parked meanwhile, so a match means this one.
  if (os->NotificationIrp == irp && (status != STATUS_PENDING || irp->Cancel)) {
    // Emptying the slot under the spin lock claims the request: whoever comes later finds nothing
    // to complete, so it is completed once.
    os->NotificationIrp = nullptr;
    // A cancel routine already taken belongs to a cancel that will find NotificationIrp empty.
    IoSetCancelRoutine(irp, nullptr);
    ours = irp;
    cancelled = irp->Cancel != FALSE;  // written by IoCancelIrp under the cancel spin lock
  }
  IoReleaseCancelSpinLock(cancelIrql);
  KeReleaseSpinLock(&os->SpinLock, irql);
  ReleaseMutex(os);
  if (ours != nullptr) {
    // A cancel outranks the callback's own status, so a request that was both refused and
    // cancelled ends as STATUS_CANCELLED.
    NTSTATUS final = cancelled ? STATUS_CANCELLED
                     : status == STATUS_PENDING ? STATUS_SUCCESS
                                                : status;
    CompleteRequest(ours, final, 0);
  }
  // Returned even when the request was completed just above, because it was marked pending; its
  // real result is in the IRP.
  return STATUS_PENDING;
}

}  // namespace

NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION extension) {
  // A non-null OsData marks an initialized extension, so the caller must hand in a fresh one with
  // this field null. A second call without SmartcardExit is refused and does not leak the first
  // set of buffers.
  if (extension == nullptr || extension->OsData != nullptr) return STATUS_INVALID_PARAMETER;
  if (extension->Version < SMCLIB_VERSION_REQUIRED || extension->Version > SMCLIB_VERSION) {
    return STATUS_UNSUCCESSFUL;
  }
  // The driver may set BufferSize beforehand to choose its own size; 0 selects the default. The
  // reply buffer follows the same rule.
  ULONG requestSize = extension->SmartcardRequest.BufferSize != 0
                          ? extension->SmartcardRequest.BufferSize
                          : SMARTCARD_DEFAULT_BUFFER_SIZE;
  ULONG replySize = extension->SmartcardReply.BufferSize != 0
                        ? extension->SmartcardReply.BufferSize
                        : SMARTCARD_DEFAULT_BUFFER_SIZE;
  auto* os = static_cast<SMARTCARD_OS_DATA*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(SMARTCARD_OS_DATA), SMARTCARD_POOL_TAG));
  auto* requestBuffer =
      static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, requestSize, SMARTCARD_POOL_TAG));
  auto* replyBuffer =
      static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, replySize, SMARTCARD_POOL_TAG));
  // All three allocations are tried before any is checked, so one block undoes every combination.
  // The extension has not been changed yet and still counts as uninitialized after a failure.
  if (os == nullptr || requestBuffer == nullptr || replyBuffer == nullptr) {
    if (os != nullptr) ExFreePoolWithTag(os, SMARTCARD_POOL_TAG);
    if (requestBuffer != nullptr) ExFreePoolWithTag(requestBuffer, SMARTCARD_POOL_TAG);
    if (replyBuffer != nullptr) ExFreePoolWithTag(replyBuffer, SMARTCARD_POOL_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Pool memory arrives with arbitrary contents. Clearing must come before the lock and mutex are
  // set up, or it would wipe them.
  std::memset(os, 0, sizeof *os);
  KeInitializeSpinLock(&os->SpinLock);
  KeInitializeMutex(&os->Mutex, 0);
  os->NotificationIrp = nullptr;
  os->LastError = STATUS_SUCCESS;
  std::memset(requestBuffer, 0, requestSize);
  std::memset(replyBuffer, 0, replySize);
  // Published last, together with the buffers, once everything it points to is ready for use.
  extension->OsData = os;
  extension->SmartcardRequest = SMARTCARD_BUFFER{requestBuffer, requestSize, 0};
  extension->SmartcardReply = SMARTCARD_BUFFER{replyBuffer, replySize, 0};
  return STATUS_SUCCESS;
}

// Copes with missing pieces and with a second call, since freed pointers are set to null.
// BufferSize is kept, so a later SmartcardInitialize allocates the same sizes. It takes no lock,
// and the locks live in the memory freed here, so no request may be running or parked when it is
// called.
void SmartcardExit(PSMARTCARD_EXTENSION extension) {
  if (extension == nullptr) return;
  if (extension->SmartcardRequest.Buffer != nullptr) {
    ExFreePoolWithTag(extension->SmartcardRequest.Buffer, SMARTCARD_POOL_TAG);
  }
  if (extension->SmartcardReply.Buffer != nullptr) {
    ExFreePoolWithTag(extension->SmartcardReply.Buffer, SMARTCARD_POOL_TAG);
  }
  if (extension->OsData != nullptr) ExFreePoolWithTag(extension->OsData, SMARTCARD_POOL_TAG);
  extension->SmartcardRequest.Buffer = nullptr;
  extension->SmartcardRequest.BufferLength = 0;
  extension->SmartcardReply.Buffer = nullptr;
  extension->SmartcardReply.BufferLength = 0;
  extension->OsData = nullptr;
}

NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION extension, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // The IRP is completed even on this path; without OsData there is neither a lock to take nor a
  // place to record the error.
  if (extension == nullptr || extension->OsData == nullptr) {
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_STATE, 0);
  }
  Request request{extension,
                  irp,
                  stack->Parameters.DeviceIoControl.IoControlCode,
                  static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer),
                  stack->Parameters.DeviceIoControl.InputBufferLength,
                  stack->Parameters.DeviceIoControl.OutputBufferLength,
                  0};
  // Makes every later size check fail cleanly instead of letting a handler touch a null buffer.
  if (request.buffer == nullptr) request.inLength = request.outLength = 0;

  NTSTATUS status;
  switch (request.code) {
    case IOCTL_SMARTCARD_IS_PRESENT:
    case IOCTL_SMARTCARD_IS_ABSENT:
      // TrackCard completes the request itself or leaves it parked, so the IRP must not be touched
      // after this. Its failures are not recorded in LastError.
      return TrackCard(extension, irp, request.code);
    case IOCTL_SMARTCARD_GET_STATE:
    case IOCTL_SMARTCARD_GET_LAST_ERROR:
    case IOCTL_SMARTCARD_GET_PERF_CNTR:
      status = ServeStateRequest(request);
      break;
    default:
      AcquireMutex(extension->OsData);
      status = ServeReaderRequest(request);
      // Released before the completion below, so the mutex is not held while the IRP is being
      // completed.
      ReleaseMutex(extension->OsData);
      break;
  }
  // LastError keeps the latest failure: a success does not clear it, so a caller can still ask for
  // it after other requests have worked.
  if (!NT_SUCCESS(status)) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
    extension->OsData->LastError = status;
    KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
  }
  return CompleteRequest(irp, status, request.information);
}
