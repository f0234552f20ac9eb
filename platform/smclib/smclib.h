// The smart-card driver library's surface: the extension a reader driver embeds in its device
// context and shares with the library, and the reader callback table.
//
// The library owns OsData and the request and reply buffers (created by SmartcardInitialize);
// the reader driver owns ReaderExtension, its own per-reader record, which it defines as
// `struct READER_EXTENSION`.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"

struct SMARTCARD_EXTENSION;
using PSMARTCARD_EXTENSION = SMARTCARD_EXTENSION*;

// The reader driver's per-reader record; complete only in the reader driver.
struct READER_EXTENSION;
using PREADER_EXTENSION = READER_EXTENSION*;

constexpr ULONG SMCLIB_VERSION = 0x150;
constexpr ULONG MAXIMUM_ATTR_STRING_LENGTH = 32;
constexpr ULONG MAXIMUM_ATR_LENGTH = 64;

// Card states (ReaderCapabilities.CurrentState).
constexpr ULONG SCARD_UNKNOWN = 0;
constexpr ULONG SCARD_ABSENT = 1;
constexpr ULONG SCARD_PRESENT = 2;
constexpr ULONG SCARD_SWALLOWED = 3;
constexpr ULONG SCARD_POWERED = 4;
constexpr ULONG SCARD_NEGOTIABLE = 5;
constexpr ULONG SCARD_SPECIFIC = 6;

// Protocols (CardCapabilities.Protocol).
constexpr ULONG SCARD_PROTOCOL_UNDEFINED = 0x00000000;
constexpr ULONG SCARD_PROTOCOL_T0 = 0x00000001;
constexpr ULONG SCARD_PROTOCOL_T1 = 0x00000002;
constexpr ULONG SCARD_PROTOCOL_RAW = 0x00010000;

constexpr ULONG SCARD_READER_TYPE_USB = 0x20;

// Reader callbacks: indexes into ReaderFunction.
using RDF_FUNCTION = NTSTATUS(PSMARTCARD_EXTENSION extension);
using PRDF_FUNCTION = RDF_FUNCTION*;
constexpr ULONG RDF_CARD_POWER = 0;
constexpr ULONG RDF_TRANSMIT = 1;
constexpr ULONG RDF_CARD_TRACKING = 4;
constexpr ULONG RDF_SET_PROTOCOL = 5;
constexpr ULONG RDF_IOCTL_VENDOR = 8;
constexpr ULONG RDF_FUNCTION_COUNT = 16;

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
  ULONG SupportedProtocols;
  ULONG ReaderType;                  // SCARD_READER_TYPE_*
  ULONG MechProperties;
  ULONG CurrentState;                // SCARD_*; guarded by OsData->SpinLock
  ULONG Channel;
  SMARTCARD_RANGE CLKFrequency;      // kHz
  SMARTCARD_RANGE DataRate;          // bit/s
  ULONG MaxIFSD;
  ULONG PowerMgmtSupport;
  SMARTCARD_VALUE_LIST CLKFrequenciesSupported;
  SMARTCARD_VALUE_LIST DataRatesSupported;
};

struct SCARD_CARD_CAPABILITIES {
  struct {
    UCHAR Buffer[MAXIMUM_ATR_LENGTH];
    UCHAR Length;
  } ATR;                             // the card's answer to reset
  struct {
    ULONG Supported;                 // SCARD_PROTOCOL_* the reader offers
    ULONG Selected;                  // the protocol in force
  } Protocol;
  struct {
    UCHAR IFSC;                      // T=1 information field size of the card
  } T1;
};

// What the library keeps per reader.
struct SMARTCARD_OS_DATA {
  PDEVICE_OBJECT DeviceObject;       // the reader device
  KSPIN_LOCK SpinLock;               // guards ReaderCapabilities.CurrentState, NotificationIrp
  PIRP NotificationIrp;              // the parked card-tracking request, or none
};
using PSMARTCARD_OS_DATA = SMARTCARD_OS_DATA*;

// The application's request and reply, as the library hands them to a callback.
struct SMARTCARD_IO_REQUEST {
  PUCHAR RequestBuffer;
  ULONG RequestBufferLength;
  PUCHAR ReplyBuffer;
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
  ULONG MajorIoControlCode;
  ULONG MinorIoControlCode;
  PSMARTCARD_OS_DATA OsData;
  SCARD_READER_CAPABILITIES ReaderCapabilities;
  PREADER_EXTENSION ReaderExtension;
  SMARTCARD_BUFFER SmartcardReply;
  SMARTCARD_BUFFER SmartcardRequest;
};
