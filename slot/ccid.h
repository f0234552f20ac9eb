// The slot driver's reader logic: the per-reader record, the CCID exchange with the coupler
// through the root driver, the card state kept in SMCLIB, card power and transmit, and the
// card-presence polling thread.
//
// Every routine runs at PASSIVE_LEVEL in its caller's thread (an SMCLIB callback, a dispatch
// routine or the polling thread) unless it says otherwise.
//
// Locks, outermost first:
//   PollingMutex   per reader; starting and stopping that reader's polling thread
//                  (PollingThread). Per reader, so that a stop waiting for a thread stalled on
//                  its coupler holds up no other reader.
//   ExchangeMutex  driver-wide; one CCID exchange request of the driver at the root at a time
//   OsData->SpinLock   per reader; ReaderCapabilities.CurrentState and OsData->NotificationIrp
//     system cancel spin lock   always taken after OsData->SpinLock
// A tracking request is completed after both spin locks are released.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/smclib/smclib.h"

namespace rvq8pcsc_slot {

// ---- CCID messages ----------------------------------------------------------------------------

// Bytes of a reader's CCID message buffer: the command sent, then the answer.
constexpr ULONG CcidBufferSize = 1024;
// Header of every message: bMessageType, dwLength (4, little-endian), bSlot, bSeq and three
// message-specific bytes (bStatus, bError and one unused byte in an answer).
constexpr ULONG CcidHeaderSize = 10;
// The most payload a command can carry in the buffer.
constexpr ULONG CcidMaxCommandPayload = CcidBufferSize - CcidHeaderSize;
// The longest answer the bus client lets through, header included.
constexpr ULONG CcidMaxAnswerSize = 300;

// Offsets in a message.
constexpr ULONG CcidOffsetType = 0;
constexpr ULONG CcidOffsetLength = 1;
constexpr ULONG CcidOffsetSlot = 5;
constexpr ULONG CcidOffsetSeq = 6;
constexpr ULONG CcidOffsetStatus = 7;
constexpr ULONG CcidOffsetError = 8;

// Commands sent.
constexpr UCHAR PC_to_RDR_IccPowerOn = 0x62;
constexpr UCHAR PC_to_RDR_IccPowerOff = 0x63;
constexpr UCHAR PC_to_RDR_Escape = 0x6B;
constexpr UCHAR PC_to_RDR_GetParameters = 0x6C;
constexpr UCHAR PC_to_RDR_XfrBlock = 0x6F;
// Answers whose slot status the exchange reads.
constexpr UCHAR RDR_to_PC_DataBlock = 0x80;
constexpr UCHAR RDR_to_PC_SlotStatus = 0x81;
constexpr UCHAR RDR_to_PC_Parameters = 0x82;
constexpr UCHAR RDR_to_PC_Escape = 0x83;
// The interrupt message whose bytes make the slot-change word.
constexpr UCHAR RDR_to_PC_NotifySlotChange = 0x50;

// bStatus: bmICCStatus in bits 0-1, bmCommandStatus in bits 6-7.
constexpr UCHAR CcidIccActive = 0;
constexpr UCHAR CcidIccInactive = 1;
constexpr UCHAR CcidIccAbsent = 2;
constexpr UCHAR CcidCommandFailed = 1;

// ---- Private requests to the root's bus device ------------------------------------------------

constexpr ULONG IOCTL_BUS_CCID_EXCHANGE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x3E9, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr ULONG IOCTL_BUS_GET_SLOT_CHANGE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x3EB, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
static_assert(IOCTL_BUS_CCID_EXCHANGE == 0x22CFA4 && IOCTL_BUS_GET_SLOT_CHANGE == 0x22CFAC);

// Bytes of the slot-change word, and the slots it carries (two bits each in bytes 1 to 3).
constexpr ULONG SlotChangeWordSize = 4;
constexpr ULONG SlotChangeWordSlots = 12;

// ---- Buffers given to SMCLIB and used for card power ------------------------------------------

// SmartcardRequest.BufferSize the driver asks SMCLIB for.
constexpr ULONG SmartcardRequestBufferSize = 576;
// The answer buffer of a power-up (the ATR, then the parameters).
constexpr ULONG PowerUpBufferSize = 64;
// The protocol header (SCARD_IO_REQUEST) in front of a transmit's command and answer.
constexpr ULONG ScardIoHeaderSize = 8;

// ---- Card-presence polling --------------------------------------------------------------------

constexpr ULONG PollIntervalMs = 500;
constexpr KPRIORITY PollingPriority = LOW_REALTIME_PRIORITY;

}  // namespace rvq8pcsc_slot

// One per card slot, zeroed when the slot device is created, released when it is stopped or
// removed. SMCLIB lets one request at a time into a reader's callbacks, which is what keeps
// the buffer fields, the card flags and Sequence consistent; the polling thread uses none of
// them (it has its own slot-change word).
struct READER_EXTENSION {
  ULONG DeviceNumber;         // this reader's number among the driver's additions
  ULONG RecordNumber;         // NNN of the root's record Devices\DeviceNNN it took, 0 to 999
  ULONG RootInstance;         // from that record
  USHORT UsbVendorId;         // from that record, low 16 bits
  USHORT UsbProductId;        // from that record, low 16 bits
  UCHAR SlotCount;            // from that record, low byte
  UCHAR SlotIndex;            // from that record, low byte; sent as bSlot
  UCHAR Sequence;             // next bSeq; wraps from 255 to 0
  PDEVICE_OBJECT RootDevice;  // the root's named device, target of every bus request
  UCHAR CardAbsent;           // 1: the coupler last reported no card
  UCHAR CardUnpowered;        // 1: the coupler last reported the card inactive or absent
  UCHAR CcidBuffer[rvq8pcsc_slot::CcidBufferSize];
  ULONG SendLength;             // bytes of CcidBuffer to send: 10 + payload
  ULONG ReceiveLength;          // bytes of the answer, or 0
  PFILE_OBJECT RootFileObject;  // the reference taken with RootDevice
  KEVENT PollingEnded;          // notification event, signalled from the reader's creation on
  // Notification event: set by a stop that waits for the thread, so that the thread's pause
  // between two polls ends at once; cleared by every start. PollingMutex.
  KEVENT PollingWake;
  PIO_WORKITEM PowerWorkItem;   // work item of the power-up (usb_pwr): allocated by
                                // AddDevice, freed with the record
  HANDLE PollingThread;         // the card-presence polling thread; PollingMutex
  UCHAR QueueWhenHeld;          // 1: device-control requests wait while requests are held
  KMUTEX PollingMutex;          // the reader's own: starts and stops of its polling thread
  ULONG ExchangesSent;          // exchange requests handed to the root so far (wraps)
  // 1: polling was ended (or an open asked for it) while the device was on its way to a stop
  // or removal; the start or cancel that brings the device back starts it again. Interlocked.
  LONG PollAfterRestart;
};

namespace rvq8pcsc_slot {

using ReaderContext = ::READER_EXTENSION;
using PReaderContext = ReaderContext*;

// AddDevice allocates the record as a 1200-byte block.
constexpr ULONG ReaderContextAllocation = 1200;
static_assert(sizeof(ReaderContext) <= ReaderContextAllocation);

// ---- Driver-wide state ------------------------------------------------------------------------

// Lets one CCID exchange request of the driver (all readers of all couplers) at a time go to
// a root. Level 0.
extern KMUTEX ExchangeMutex;
// Driver entry: creates ExchangeMutex.
void ccid_InitializeDriver();
// Reader creation (AddDevice), on the zeroed record, before anything else uses it: the
// reader's PollingMutex, and PollingEnded as a signalled notification event, so that a stop
// of a reader that never polled (the power-down path, before any open) returns at once.
void ccid_InitializeReader(PReaderContext reader);

// ---- CCID exchange (ccid.cpp) -----------------------------------------------------------------

// Sends one command of `messageType` with `dataLength` bytes of `data` as payload (none when
// `data` is null) and, on success, copies the answer's payload back into `data` (which holds
// `dataCapacity` bytes) and stores its length in *answerLength.
// Results: the bus request's failure (then *answerLength is not written);
// STATUS_INVALID_PARAMETER when the payload does not fit the CCID buffer (nothing is sent);
// STATUS_BUFFER_TOO_SMALL when the answer's payload does not fit `dataCapacity` (nothing is
// copied, *answerLength 0, the slot status is still read); else STATUS_SUCCESS, also for an
// unusable answer (then *answerLength 0).
NTSTATUS ccid_BulkExchange(PSMARTCARD_EXTENSION extension, UCHAR messageType, PUCHAR data,
                           ULONG dataLength, ULONG dataCapacity, PULONG answerLength);
// Reads the bStatus and bError of an answer into CardAbsent and CardUnpowered, and reports a
// removal to SMCLIB.
NTSTATUS ccid_CheckSlotStatus(PSMARTCARD_EXTENSION extension, UCHAR status, UCHAR error);
// PC_to_RDR_GetParameters into `buffer` (`capacity` bytes). *protocol: 0 (T=0) for a 5-byte
// answer, 1 (T=1) for 7 bytes, unwritten otherwise. Returns the exchange's status.
NTSTATUS ccid_GetParameters(PSMARTCARD_EXTENSION extension, PUCHAR protocol, PULONG answerLength,
                            PUCHAR buffer, ULONG capacity);

// A hex-dump trace of a command (a CCID message, or a bare APDU or T=0 command) in which the
// reference data of VERIFY and its kin shows as "**" (common/apdu_mask.h); otherwise the
// lines of dbg_Dump. Costs the mask test alone when the mask is off.
void ccid_DumpCommand(ULONG mask, PSMARTCARD_EXTENSION extension, PCSTR text, const UCHAR* data,
                      ULONG length, BOOLEAN ccidMessage);

// ---- Bus request client (ccid.cpp) ------------------------------------------------------------

// Sends CcidBuffer to the root as IOCTL_BUS_CCID_EXCHANGE, again as long as the root answers
// STATUS_MORE_PROCESSING_REQUIRED; leaves the answer in CcidBuffer and its length in
// ReceiveLength (0 when the header declares more than 300 bytes in all: STATUS_CANCELLED).
NTSTATUS ccid_SlotToUsbBusIoctl(PSMARTCARD_EXTENSION extension);
// Fetches the root's slot-change word into the device's SlotChangeWord (all zero when the
// root gave none).
NTSTATUS ccid_GetSlotChange(PDEVICE_OBJECT device);

// ---- Card state (ccid.cpp) --------------------------------------------------------------------

// STATUS_SUCCESS when SMCLIB holds SCARD_PRESENT or higher, else STATUS_NO_MEDIA.
NTSTATUS SCR_IsCardPresent(PSMARTCARD_EXTENSION extension);
// Powered: SCARD_SPECIFIC. Not powered: a state above SCARD_PRESENT becomes SCARD_PRESENT.
NTSTATUS SCR_SetCardPowered(PSMARTCARD_EXTENSION extension, BOOLEAN powered);
// Records an insertion or removal and, when the state changed and `notify` is set, completes
// the parked tracking request.
NTSTATUS SCR_ReportCardPresence(PSMARTCARD_EXTENSION extension, BOOLEAN present, BOOLEAN notify);
// Takes the parked tracking request out of NotificationIrp (only `only`, when given) and clears
// its cancel routine; OsData->SpinLock and the cancel spin lock held. `cancelled` gets its
// Cancel flag, read under the cancel spin lock.
PIRP ccid_TakeParkedRequest(SMARTCARD_OS_DATA* os, PIRP only, bool* cancelled);
// Completes a request taken out (null: nothing): STATUS_CANCELLED when it was being cancelled,
// else STATUS_SUCCESS, Information 0.
void ccid_CompleteTrackingRequest(PIRP irp, bool cancelled);

// ---- Card power and protocol (ccid_card.cpp) --------------------------------------------------

// RDF_CARD_POWER: MinorIoControlCode 0 power down, 1 cold reset, 2 warm reset. Always
// STATUS_SUCCESS; the outcome shows in the ATR, the protocol, the card state and the trace.
NTSTATUS SCR_ReaderPower(PSMARTCARD_EXTENSION extension);
NTSTATUS ccid_PowerDown(PSMARTCARD_EXTENSION extension);
NTSTATUS ccid_PowerUp(PSMARTCARD_EXTENSION extension);
// RDF_SET_PROTOCOL: records the protocol chosen from the mask in MinorIoControlCode.
NTSTATUS SCR_SetProtocol(PSMARTCARD_EXTENSION extension);

// ---- Card transmit (ccid_card.cpp) ------------------------------------------------------------

// RDF_TRANSMIT: sends IoRequest's command under the selected protocol and returns the answer.
NTSTATUS SCR_Transmit(PSMARTCARD_EXTENSION extension);
NTSTATUS ccid_TransmitT0(PSMARTCARD_EXTENSION extension);
NTSTATUS ccid_TransmitT1(PSMARTCARD_EXTENSION extension);
NTSTATUS ccid_TransmitRaw(PSMARTCARD_EXTENSION extension);

// ---- Vendor codes (ioctl.cpp) -----------------------------------------------------------------

// The reader's own device-control codes, which SMCLIB hands to the vendor callback.
// The CCID escape: the input bytes go to the coupler as PC_to_RDR_Escape, the answer's data
// comes back as output.
constexpr ULONG IOCTL_VENDOR_CCID_ESCAPE = SCARD_CTL_CODE(2048);
// Accepted and answered with success; nothing is sent and nothing comes back.
constexpr ULONG IOCTL_VENDOR_ACCEPTED_2049 = SCARD_CTL_CODE(2049);
constexpr ULONG IOCTL_VENDOR_ACCEPTED_2050 = SCARD_CTL_CODE(2050);
static_assert(IOCTL_VENDOR_CCID_ESCAPE == 0x312000 && IOCTL_VENDOR_ACCEPTED_2049 == 0x312004 &&
              IOCTL_VENDOR_ACCEPTED_2050 == 0x312008);

// Served by SCR_VendorIoctl (slot/usb_drv.h).

// ---- Card-presence tracking (ccid_poll.cpp) ---------------------------------------------------

// Starts the reader's polling thread (DispatchCreate at every open, power-up). A start that
// creates a thread reports the slot empty to SMCLIB (completing the parked tracking request if
// that is a change) until the thread's first poll; while a thread of the reader still runs, it
// is left alone, with the card state, and the start answers STATUS_SUCCESS.
NTSTATUS ccid_StartPolling(PDEVICE_OBJECT device);
// The start of a reader device after a stop: a new polling thread that keeps SMCLIB's card
// state as it stands (the card stayed where it was while the device was stopped); the first
// poll brings it up to date.
NTSTATUS ccid_RestartPolling(PDEVICE_OBJECT device);
// Whether a polling thread of the reader has been started and not yet waited for.
bool ccid_PollingThreadExists(PReaderContext reader);
// The thread's body; `context` is the starter's start block.
void ccid_PollingThread(PVOID context);
// Stop and removal (after clearing PollingEnabled): close thread and wait both true, which
// waits until the thread has ended. Power-down: wait only.
NTSTATUS ccid_StopPolling(PSMARTCARD_EXTENSION extension, BOOLEAN closeThread, BOOLEAN wait);
// Blocks the calling thread for `milliseconds` (busy-waits at DISPATCH_LEVEL and above).
void DelayMilliseconds(ULONG milliseconds);
// RDF_CARD_TRACKING: makes the request SMCLIB parked in NotificationIrp cancelable.
NTSTATUS SCR_CardTracking(PSMARTCARD_EXTENSION extension);
// Cancel routine of the parked tracking request; entered with the cancel spin lock held.
// Also called by the cleanup dispatch, which takes the cancel spin lock first.
void SCR_CancelCardTracking(PDEVICE_OBJECT device, PIRP irp);
// Completes the parked tracking request, if any: STATUS_CANCELLED when it is being
// cancelled, else STATUS_SUCCESS.
NTSTATUS SCR_CompleteCardTracking(PSMARTCARD_EXTENSION extension);

}  // namespace rvq8pcsc_slot
