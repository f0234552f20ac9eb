// The smart-card driver library's surface: the extension a reader driver embeds in its device
// context and shares with the library, the reader callback table, the smart-card request codes
// and attribute tags, and the library's routines.
//
// The library owns OsData and the request and reply buffers (created by SmartcardInitialize);
// the reader driver owns ReaderExtension, its own per-reader record, which it defines as
// `struct READER_EXTENSION`.
//
// Lock order (see README.md): OsData->Mutex (one request at a time in the reader callbacks),
// then OsData->SpinLock, then the system cancel spin lock.
#pragma once

#include "platform/kernel/ex.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"

struct SMARTCARD_EXTENSION;
using PSMARTCARD_EXTENSION = SMARTCARD_EXTENSION*;

// The reader driver's per-reader record; complete only in the reader driver.
struct READER_EXTENSION;
using PREADER_EXTENSION = READER_EXTENSION*;

// ---- Versions and sizes -----------------------------------------------------------------------

constexpr ULONG SMCLIB_VERSION = 0x150;           // this library
constexpr ULONG SMCLIB_VERSION_REQUIRED = 0x100;  // oldest extension layout it accepts
constexpr ULONG MAXIMUM_ATTR_STRING_LENGTH = 32;
constexpr ULONG MAXIMUM_ATR_LENGTH = 64;          // capacity of CardCapabilities.ATR.Buffer
constexpr ULONG MAXIMUM_ATR_CODED_LENGTH = 33;    // longest ATR ISO/IEC 7816-3 allows
constexpr ULONG MAXIMUM_HISTORICAL_BYTES = 15;
// Size of the request and reply buffers when the driver leaves BufferSize at 0. It holds the
// longest answer the coupler carries (290 payload bytes), a short APDU answer (258 bytes) and
// equals the request buffer the slot driver asks for, so an answer copied between the two
// always fits.
constexpr ULONG SMARTCARD_DEFAULT_BUFFER_SIZE = 576;
constexpr ULONG SMARTCARD_POOL_TAG = MakePoolTag('S', 'C', 'L', 'B');

// ---- Card states (ReaderCapabilities.CurrentState) --------------------------------------------

constexpr ULONG SCARD_UNKNOWN = 0;
constexpr ULONG SCARD_ABSENT = 1;
constexpr ULONG SCARD_PRESENT = 2;
constexpr ULONG SCARD_SWALLOWED = 3;
constexpr ULONG SCARD_POWERED = 4;
constexpr ULONG SCARD_NEGOTIABLE = 5;
constexpr ULONG SCARD_SPECIFIC = 6;

// ---- Protocols (CardCapabilities.Protocol, ReaderCapabilities.SupportedProtocols) -------------

constexpr ULONG SCARD_PROTOCOL_UNDEFINED = 0x00000000;
constexpr ULONG SCARD_PROTOCOL_T0 = 0x00000001;
constexpr ULONG SCARD_PROTOCOL_T1 = 0x00000002;
constexpr ULONG SCARD_PROTOCOL_RAW = 0x00010000;
constexpr ULONG SCARD_PROTOCOL_DEFAULT = 0x80000000;
constexpr ULONG SCARD_PROTOCOL_OPTIMAL = 0x00000000;
constexpr ULONG SCARD_PROTOCOL_Tx = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// ---- Power operations (input of IOCTL_SMARTCARD_POWER, MinorIoControlCode) --------------------

constexpr ULONG SCARD_POWER_DOWN = 0;
constexpr ULONG SCARD_COLD_RESET = 1;
constexpr ULONG SCARD_WARM_RESET = 2;

// ---- Reader types and mechanical properties ---------------------------------------------------

constexpr ULONG SCARD_READER_TYPE_SERIAL = 0x01;
constexpr ULONG SCARD_READER_TYPE_PARALELL = 0x02;
constexpr ULONG SCARD_READER_TYPE_KEYBOARD = 0x04;
constexpr ULONG SCARD_READER_TYPE_SCSI = 0x08;
constexpr ULONG SCARD_READER_TYPE_IDE = 0x10;
constexpr ULONG SCARD_READER_TYPE_USB = 0x20;
constexpr ULONG SCARD_READER_TYPE_PCMCIA = 0x40;
constexpr ULONG SCARD_READER_TYPE_VENDOR = 0xF0;

constexpr ULONG SCARD_READER_SWALLOWS = 0x00000001;
constexpr ULONG SCARD_READER_EJECTS = 0x00000002;
constexpr ULONG SCARD_READER_CONFISCATES = 0x00000004;

// ---- Request codes ----------------------------------------------------------------------------

constexpr ULONG SCARD_CTL_CODE(ULONG function) {
  return CTL_CODE(FILE_DEVICE_SMARTCARD, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}
constexpr ULONG IOCTL_SMARTCARD_POWER = SCARD_CTL_CODE(1);          // in: ULONG op; out: ATR
constexpr ULONG IOCTL_SMARTCARD_GET_ATTRIBUTE = SCARD_CTL_CODE(2);  // in: ULONG tag; out: value
constexpr ULONG IOCTL_SMARTCARD_SET_ATTRIBUTE = SCARD_CTL_CODE(3);  // in: ULONG tag + value
constexpr ULONG IOCTL_SMARTCARD_CONFISCATE = SCARD_CTL_CODE(4);
constexpr ULONG IOCTL_SMARTCARD_TRANSMIT = SCARD_CTL_CODE(5);  // in/out: SCARD_IO_REQUEST + data
constexpr ULONG IOCTL_SMARTCARD_EJECT = SCARD_CTL_CODE(6);
constexpr ULONG IOCTL_SMARTCARD_SWALLOW = SCARD_CTL_CODE(7);
constexpr ULONG IOCTL_SMARTCARD_IS_PRESENT = SCARD_CTL_CODE(10);
constexpr ULONG IOCTL_SMARTCARD_IS_ABSENT = SCARD_CTL_CODE(11);
constexpr ULONG IOCTL_SMARTCARD_SET_PROTOCOL = SCARD_CTL_CODE(12);  // in: ULONG mask; out: ULONG
constexpr ULONG IOCTL_SMARTCARD_GET_STATE = SCARD_CTL_CODE(14);     // out: ULONG state
constexpr ULONG IOCTL_SMARTCARD_GET_LAST_ERROR = SCARD_CTL_CODE(15);  // out: NTSTATUS
constexpr ULONG IOCTL_SMARTCARD_GET_PERF_CNTR = SCARD_CTL_CODE(16);   // out: SMARTCARD_PERF_INFO

// The protocol header in front of a transmit's command and answer.
struct SCARD_IO_REQUEST {
  ULONG dwProtocol;   // SCARD_PROTOCOL_*: must be the selected protocol
  ULONG cbPciLength;  // length of this header and any protocol information behind it
};
using PSCARD_IO_REQUEST = SCARD_IO_REQUEST*;

// ---- Attribute tags ---------------------------------------------------------------------------

constexpr ULONG SCARD_CLASS_VENDOR_INFO = 1;
constexpr ULONG SCARD_CLASS_COMMUNICATIONS = 2;
constexpr ULONG SCARD_CLASS_PROTOCOL = 3;
constexpr ULONG SCARD_CLASS_POWER_MGMT = 4;
constexpr ULONG SCARD_CLASS_SECURITY = 5;
constexpr ULONG SCARD_CLASS_MECHANICAL = 6;
constexpr ULONG SCARD_CLASS_VENDOR_DEFINED = 7;
constexpr ULONG SCARD_CLASS_IFD_PROTOCOL = 8;
constexpr ULONG SCARD_CLASS_ICC_STATE = 9;
constexpr ULONG SCARD_CLASS_PERF = 0x7FFE;
constexpr ULONG SCARD_CLASS_SYSTEM = 0x7FFF;

constexpr ULONG SCARD_ATTR_VALUE(ULONG attrClass, ULONG tag) { return (attrClass << 16) | tag; }

// Strings are returned without a terminator; ULONG values as 4 bytes; the ICC_* bytes as 1.
constexpr ULONG SCARD_ATTR_VENDOR_NAME = SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0100);
constexpr ULONG SCARD_ATTR_VENDOR_IFD_TYPE = SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0101);
constexpr ULONG SCARD_ATTR_VENDOR_IFD_VERSION = SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0102);
constexpr ULONG SCARD_ATTR_VENDOR_IFD_SERIAL_NO =
    SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0103);
constexpr ULONG SCARD_ATTR_CHANNEL_ID = SCARD_ATTR_VALUE(SCARD_CLASS_COMMUNICATIONS, 0x0110);
constexpr ULONG SCARD_ATTR_PROTOCOL_TYPES = SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0120);
constexpr ULONG SCARD_ATTR_DEFAULT_CLK = SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0121);
constexpr ULONG SCARD_ATTR_MAX_CLK = SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0122);
constexpr ULONG SCARD_ATTR_DEFAULT_DATA_RATE = SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0123);
constexpr ULONG SCARD_ATTR_MAX_DATA_RATE = SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0124);
constexpr ULONG SCARD_ATTR_MAX_IFSD = SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0125);
constexpr ULONG SCARD_ATTR_POWER_MGMT_SUPPORT = SCARD_ATTR_VALUE(SCARD_CLASS_POWER_MGMT, 0x0131);
constexpr ULONG SCARD_ATTR_CHARACTERISTICS = SCARD_ATTR_VALUE(SCARD_CLASS_MECHANICAL, 0x0150);
constexpr ULONG SCARD_ATTR_CURRENT_PROTOCOL_TYPE =
    SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0201);
constexpr ULONG SCARD_ATTR_CURRENT_CLK = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0202);
constexpr ULONG SCARD_ATTR_CURRENT_F = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0203);
constexpr ULONG SCARD_ATTR_CURRENT_D = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0204);
constexpr ULONG SCARD_ATTR_CURRENT_N = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0205);
constexpr ULONG SCARD_ATTR_CURRENT_W = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0206);
constexpr ULONG SCARD_ATTR_CURRENT_IFSC = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0207);
constexpr ULONG SCARD_ATTR_CURRENT_IFSD = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0208);
constexpr ULONG SCARD_ATTR_CURRENT_BWT = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0209);
constexpr ULONG SCARD_ATTR_CURRENT_CWT = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020A);
constexpr ULONG SCARD_ATTR_CURRENT_EBC_ENCODING =
    SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020B);
constexpr ULONG SCARD_ATTR_ICC_PRESENCE = SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0300);
constexpr ULONG SCARD_ATTR_ICC_INTERFACE_STATUS = SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0301);
constexpr ULONG SCARD_ATTR_CURRENT_IO_STATE = SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0302);
constexpr ULONG SCARD_ATTR_ATR_STRING = SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0303);
constexpr ULONG SCARD_ATTR_ICC_TYPE_PER_ATR = SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0304);
constexpr ULONG SCARD_ATTR_PERF_NUM_TRANSMISSIONS = SCARD_ATTR_VALUE(SCARD_CLASS_PERF, 0x0001);
constexpr ULONG SCARD_ATTR_PERF_BYTES_TRANSMITTED = SCARD_ATTR_VALUE(SCARD_CLASS_PERF, 0x0002);
constexpr ULONG SCARD_ATTR_PERF_TRANSMISSION_TIME = SCARD_ATTR_VALUE(SCARD_CLASS_PERF, 0x0003);
constexpr ULONG SCARD_ATTR_DEVICE_UNIT = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0001);
constexpr ULONG SCARD_ATTR_DEVICE_IN_USE = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0002);
constexpr ULONG SCARD_ATTR_DEVICE_FRIENDLY_NAME_A = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0003);
constexpr ULONG SCARD_ATTR_DEVICE_SYSTEM_NAME_A = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0004);
constexpr ULONG SCARD_ATTR_DEVICE_FRIENDLY_NAME_W = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0005);
constexpr ULONG SCARD_ATTR_DEVICE_SYSTEM_NAME_W = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0006);
constexpr ULONG SCARD_ATTR_SUPRESS_T1_IFS_REQUEST = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0007);

// ---- Reader callbacks: indexes into ReaderFunction --------------------------------------------

using RDF_FUNCTION = NTSTATUS(PSMARTCARD_EXTENSION extension);
using PRDF_FUNCTION = RDF_FUNCTION*;
constexpr ULONG RDF_CARD_POWER = 0;       // mandatory; MinorIoControlCode = SCARD_* power op
constexpr ULONG RDF_TRANSMIT = 1;         // mandatory; IoRequest = the caller's header + data
constexpr ULONG RDF_CARD_EJECT = 2;       // optional
constexpr ULONG RDF_READER_SWALLOW = 3;   // optional
constexpr ULONG RDF_CARD_TRACKING = 4;    // mandatory; OsData->NotificationIrp parked
constexpr ULONG RDF_SET_PROTOCOL = 5;     // mandatory; MinorIoControlCode = protocol mask
constexpr ULONG RDF_DEBUG_LEVEL = 6;      // not called by this library
constexpr ULONG RDF_CARD_CONFISCATE = 7;  // optional
constexpr ULONG RDF_IOCTL_VENDOR = 8;     // optional; MajorIoControlCode = the request code
constexpr ULONG RDF_ATR_PARSE = 9;        // not called by this library
constexpr ULONG RDF_FUNCTION_COUNT = 16;

// ---- The extension ----------------------------------------------------------------------------

// A counted attribute text, not NUL-terminated unless the writer copies the terminator.
struct SMARTCARD_ATTR_STRING {
  UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
  ULONG Length;
};

struct SMARTCARD_VENDOR_ATTR {
  SMARTCARD_ATTR_STRING VendorName;
  SMARTCARD_ATTR_STRING IfdType;     // the reader type name
  ULONG UnitNo;                      // tells readers of the same type apart
  ULONG IfdVersion;
  SMARTCARD_ATTR_STRING IfdSerialNo;
};

struct SMARTCARD_RANGE {
  ULONG Default;
  ULONG Max;
};

struct SMARTCARD_VALUE_LIST {
  PULONG List;
  UCHAR Entries;
};

struct SCARD_READER_CAPABILITIES {
  ULONG SupportedProtocols;          // SCARD_PROTOCOL_* the reader offers
  ULONG ReaderType;                  // SCARD_READER_TYPE_*
  ULONG MechProperties;              // SCARD_READER_SWALLOWS / EJECTS / CONFISCATES
  ULONG CurrentState;                // SCARD_*; guarded by OsData->SpinLock
  ULONG Channel;
  SMARTCARD_RANGE CLKFrequency;      // kHz
  SMARTCARD_RANGE DataRate;          // bit/s
  ULONG MaxIFSD;
  ULONG PowerMgmtSupport;
  SMARTCARD_VALUE_LIST CLKFrequenciesSupported;
  SMARTCARD_VALUE_LIST DataRatesSupported;
};

// What SmartcardUpdateCardCapabilities reads from the ATR (and what T0Request records).
// Everything but ATR and Protocol.Selected is rewritten by each SmartcardUpdateCardCapabilities.
struct SCARD_CARD_CAPABILITIES {
  struct {
    UCHAR Buffer[MAXIMUM_ATR_LENGTH];
    UCHAR Length;
  } ATR;                             // the card's answer to reset, filled by the reader driver
  struct {
    UCHAR Buffer[MAXIMUM_HISTORICAL_BYTES + 1];
    UCHAR Length;
  } HistoricalChars;                 // the ATR's historical bytes
  BOOLEAN InversConvention;          // TS was 3F
  UCHAR Fl;                          // TA1 high nibble: clock rate conversion index (default 1)
  UCHAR Dl;                          // TA1 low nibble: baud rate adjustment index (default 1)
  ULONG Fi;                          // clock rate conversion factor of Fl (372 by default)
  ULONG Di;                          // baud rate adjustment factor of Dl (1 by default)
  UCHAR II;                          // TB1 bits 6-7 (programming current; deprecated)
  UCHAR P;                           // TB1 bits 0-4 (programming voltage; deprecated)
  UCHAR N;                           // TC1: extra guard time (default 0)
  BOOLEAN SpecificMode;              // TA2 present: the card runs one protocol, no negotiation
  ULONG SpecificProtocol;            // SCARD_PROTOCOL_* named by TA2 when SpecificMode
  struct {
    ULONG Supported;                 // protocols the ATR offers (and the reader, when it says)
    ULONG Selected;                  // the protocol in force; the reader driver sets it
  } Protocol;
  struct {
    UCHAR WI;                        // TC2: waiting time integer (default 10)
    ULONG Lc;                        // command data length of the last T0Request
    ULONG Le;                        // expected answer length of the last T0Request (256 for 00)
  } T0;
  struct {
    UCHAR IFSC;                      // first TA for T=1: card's information field size (32)
    UCHAR CWI;                       // first TB for T=1, low nibble (default 13)
    UCHAR BWI;                       // first TB for T=1, high nibble (default 4)
    UCHAR EDC;                       // first TC for T=1, bit 0: 1 = CRC, 0 = LRC (default)
    ULONG CWT;                       // character waiting time in etu: 11 + 2^CWI
  } T1;
};

struct SMARTCARD_PERF_INFO {
  ULONG NumTransmissions;            // transmits that reached the reader
  ULONG BytesSent;                   // command bytes of those, without the protocol header
  ULONG BytesReceived;               // answer bytes returned, without the protocol header
};

// What the library keeps per reader (created by SmartcardInitialize, in non-paged pool).
struct SMARTCARD_OS_DATA {
  PDEVICE_OBJECT DeviceObject;       // the reader device; set by the reader driver
  KMUTEX Mutex;                      // held while a request is in the reader callbacks
  KSPIN_LOCK SpinLock;               // guards ReaderCapabilities.CurrentState, NotificationIrp
  PIRP NotificationIrp;              // the parked card-tracking request, or none
  NTSTATUS LastError;                // last failure status of a request; guarded by SpinLock
  SMARTCARD_PERF_INFO PerfInfo;      // guarded by SpinLock
};
using PSMARTCARD_OS_DATA = SMARTCARD_OS_DATA*;

// The application's request and reply, as the library hands them to a callback. Valid only
// during the callback.
struct SMARTCARD_IO_REQUEST {
  PUCHAR RequestBuffer;
  ULONG RequestBufferLength;
  PUCHAR ReplyBuffer;                // may be the same memory as RequestBuffer
  ULONG ReplyBufferLength;
  PULONG Information;                // bytes of the reply
};

// A buffer between the library and the reader driver.
struct SMARTCARD_BUFFER {
  PUCHAR Buffer;
  ULONG BufferSize;                  // capacity; set before SmartcardInitialize, 0 = default
  ULONG BufferLength;                // bytes in use
};

struct SMARTCARD_EXTENSION {
  ULONG Version;                     // SMCLIB_VERSION, set by the reader driver
  SMARTCARD_VENDOR_ATTR VendorAttr;
  PRDF_FUNCTION ReaderFunction[RDF_FUNCTION_COUNT];
  SCARD_CARD_CAPABILITIES CardCapabilities;
  SMARTCARD_IO_REQUEST IoRequest;
  ULONG MajorIoControlCode;          // the request code the callback serves
  ULONG MinorIoControlCode;          // its operand (power operation, protocol mask, tag)
  PSMARTCARD_OS_DATA OsData;
  SCARD_READER_CAPABILITIES ReaderCapabilities;
  PREADER_EXTENSION ReaderExtension;
  SMARTCARD_BUFFER SmartcardReply;
  SMARTCARD_BUFFER SmartcardRequest;
};

// ---- Routines ---------------------------------------------------------------------------------

// Creates OsData (spin lock, mutex, no parked request) and the request and reply buffers of
// SmartcardRequest.BufferSize and SmartcardReply.BufferSize bytes (0: the default size), in
// non-paged pool. The driver sets Version first. STATUS_UNSUCCESSFUL for a Version this
// library does not serve, STATUS_INVALID_PARAMETER for no extension or an extension already
// initialised, STATUS_INSUFFICIENT_RESOURCES when pool runs out (nothing is left allocated).
// PASSIVE_LEVEL.
NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION extension);

// Frees what SmartcardInitialize created and clears the pointers; safe to call twice. The
// driver completes any parked tracking request first. PASSIVE_LEVEL.
void SmartcardExit(PSMARTCARD_EXTENSION extension);

// Serves one IRP_MJ_DEVICE_CONTROL request of the reader: completes it and returns its status,
// or parks a card-tracking request and returns STATUS_PENDING. PASSIVE_LEVEL.
NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION extension, PIRP irp);

// Parses CardCapabilities.ATR (ISO/IEC 7816-3) into the rest of CardCapabilities.
// STATUS_UNRECOGNIZED_MEDIA for an invalid ATR (the fields are then at their defaults and
// Protocol.Supported is 0).
NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION extension);

// Builds the T=0 command of the APDU behind the protocol header in IoRequest.RequestBuffer into
// SmartcardRequest (from offset 0; BufferLength = its length) and records Lc and Le in
// CardCapabilities.T0. Case 4 becomes its case-3 form. STATUS_INVALID_PARAMETER for a command
// that is no short APDU, STATUS_BUFFER_TOO_SMALL when it does not fit SmartcardRequest.
NTSTATUS SmartcardT0Request(PSMARTCARD_EXTENSION extension);

// Checks the card's answer in SmartcardReply against the last T0Request and copies the
// caller's protocol header and the answer into IoRequest.ReplyBuffer; *IoRequest.Information =
// header + answer. STATUS_DEVICE_DATA_ERROR for an answer without its 2 status bytes or longer
// than the command allows, STATUS_BUFFER_TOO_SMALL when it does not fit the caller's buffer.
NTSTATUS SmartcardT0Reply(PSMARTCARD_EXTENSION extension);
