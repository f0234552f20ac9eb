// The smart-card resource manager and its PC/SC-style API: what applications (the CLI, tests,
// benchmarks) use to list readers, wait for card events, connect, transmit and control.
//
// How to use it (a PC/SC programmer will recognise every call):
//
//   host::ResourceManager& rm = system.scard();     // one per booted host::System
//   host::SCARDCONTEXT ctx;
//   rm.SCardEstablishContext(host::SCARD_SCOPE_USER, &ctx);
//   std::vector<std::string> readers;
//   rm.SCardListReaders(ctx, nullptr, &readers);    // "Brindlemax RVQ8 Family [0108.0] 0", ...
//   host::SCardReaderState state{readers[0]};       // dwCurrentState SCARD_STATE_UNAWARE
//   rm.SCardGetStatusChange(ctx, host::INFINITE, {&state, 1});
//   host::SCARDHANDLE card; DWORD protocol;
//   rm.SCardConnect(ctx, readers[0], host::SCARD_SHARE_SHARED,
//                   SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
//   BYTE answer[258]; DWORD length = sizeof answer;
//   rm.SCardTransmit(card, host::PciFor(protocol), apdu, nullptr, answer, &length);
//   rm.SCardDisconnect(card, host::SCARD_LEAVE_CARD);
//   rm.SCardReleaseContext(ctx);
//
// Every call returns a PC/SC result code (SCARD_S_SUCCESS, SCARD_E_*, SCARD_W_*, SCARD_F_*,
// with their usual values). Buffers are spans: an output span's size is the capacity, and the
// DWORD beside it receives the length written (or needed, with SCARD_E_INSUFFICIENT_BUFFER).
//
// Threads: every call must be made on a platform thread of the system's machine (the host
// thread, or a thread started with host::System::StartApplication); from any other thread it
// answers SCARD_E_NO_SERVICE. Blocking calls (SCardGetStatusChange, SCardBeginTransaction, and
// each call that waits for the reader) wait with the platform's waits, so virtual time runs
// while they wait. SCardCancel may be called from another thread than the waiting one.
//
// What the resource manager does underneath: it watches the smart-card reader interface class;
// each reader that arrives is opened once, as the platform opens a device for an application
// (the reader device is exclusive, so the manager's handle is the only one), named
// "<vendor name> <reader type> <unit number>" from the reader's attributes, and watched by a
// monitor thread that keeps one IOCTL_SMARTCARD_IS_PRESENT or IS_ABSENT request parked. All
// applications share that one handle; their requests meet in the reader's request queue.
// A reader whose interface goes away is closed and leaves the list. See host/README.md for the
// decisions: result mapping, reader state words, dispositions, transactions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/smclib/smclib.h"

namespace platform {
class Machine;
class DeviceInterfaceWatcher;
}  // namespace platform

namespace host {

using DWORD = std::uint32_t;
using BYTE = std::uint8_t;
using SCARDCONTEXT = std::uint64_t;
using SCARDHANDLE = std::uint64_t;

// ---- Result codes ---------------------------------------------------------------------------

inline constexpr LONG ScardCode(std::uint32_t value) { return static_cast<LONG>(value); }
inline constexpr LONG SCARD_S_SUCCESS = 0;
inline constexpr LONG SCARD_F_INTERNAL_ERROR = ScardCode(0x80100001);
inline constexpr LONG SCARD_E_CANCELLED = ScardCode(0x80100002);
inline constexpr LONG SCARD_E_INVALID_HANDLE = ScardCode(0x80100003);
inline constexpr LONG SCARD_E_INVALID_PARAMETER = ScardCode(0x80100004);
inline constexpr LONG SCARD_E_INVALID_TARGET = ScardCode(0x80100005);
inline constexpr LONG SCARD_E_NO_MEMORY = ScardCode(0x80100006);
inline constexpr LONG SCARD_F_WAITED_TOO_LONG = ScardCode(0x80100007);
inline constexpr LONG SCARD_E_INSUFFICIENT_BUFFER = ScardCode(0x80100008);
inline constexpr LONG SCARD_E_UNKNOWN_READER = ScardCode(0x80100009);
inline constexpr LONG SCARD_E_TIMEOUT = ScardCode(0x8010000A);
inline constexpr LONG SCARD_E_SHARING_VIOLATION = ScardCode(0x8010000B);
inline constexpr LONG SCARD_E_NO_SMARTCARD = ScardCode(0x8010000C);
inline constexpr LONG SCARD_E_UNKNOWN_CARD = ScardCode(0x8010000D);
inline constexpr LONG SCARD_E_CANT_DISPOSE = ScardCode(0x8010000E);
inline constexpr LONG SCARD_E_PROTO_MISMATCH = ScardCode(0x8010000F);
inline constexpr LONG SCARD_E_NOT_READY = ScardCode(0x80100010);
inline constexpr LONG SCARD_E_INVALID_VALUE = ScardCode(0x80100011);
inline constexpr LONG SCARD_E_SYSTEM_CANCELLED = ScardCode(0x80100012);
inline constexpr LONG SCARD_F_COMM_ERROR = ScardCode(0x80100013);
inline constexpr LONG SCARD_F_UNKNOWN_ERROR = ScardCode(0x80100014);
inline constexpr LONG SCARD_E_INVALID_ATR = ScardCode(0x80100015);
inline constexpr LONG SCARD_E_NOT_TRANSACTED = ScardCode(0x80100016);
inline constexpr LONG SCARD_E_READER_UNAVAILABLE = ScardCode(0x80100017);
inline constexpr LONG SCARD_P_SHUTDOWN = ScardCode(0x80100018);
inline constexpr LONG SCARD_E_PCI_TOO_SMALL = ScardCode(0x80100019);
inline constexpr LONG SCARD_E_READER_UNSUPPORTED = ScardCode(0x8010001A);
inline constexpr LONG SCARD_E_DUPLICATE_READER = ScardCode(0x8010001B);
inline constexpr LONG SCARD_E_CARD_UNSUPPORTED = ScardCode(0x8010001C);
inline constexpr LONG SCARD_E_NO_SERVICE = ScardCode(0x8010001D);
inline constexpr LONG SCARD_E_SERVICE_STOPPED = ScardCode(0x8010001E);
inline constexpr LONG SCARD_E_UNEXPECTED = ScardCode(0x8010001F);
inline constexpr LONG SCARD_E_UNSUPPORTED_FEATURE = ScardCode(0x80100022);
inline constexpr LONG SCARD_E_NO_READERS_AVAILABLE = ScardCode(0x8010002E);
inline constexpr LONG SCARD_E_COMM_DATA_LOST = ScardCode(0x8010002F);
inline constexpr LONG SCARD_E_SERVER_TOO_BUSY = ScardCode(0x80100031);
inline constexpr LONG SCARD_W_UNSUPPORTED_CARD = ScardCode(0x80100065);
inline constexpr LONG SCARD_W_UNRESPONSIVE_CARD = ScardCode(0x80100066);
inline constexpr LONG SCARD_W_UNPOWERED_CARD = ScardCode(0x80100067);
inline constexpr LONG SCARD_W_RESET_CARD = ScardCode(0x80100068);
inline constexpr LONG SCARD_W_REMOVED_CARD = ScardCode(0x80100069);

// The name of a result code ("SCARD_E_TIMEOUT"), or "0x%08X" for an unknown one.
std::string ScardResultName(LONG result);

// How the resource manager reports a reader driver's completion status to an application.
// Success statuses give SCARD_S_SUCCESS, except STATUS_TIMEOUT. See host/README.md.
LONG ScardResultOf(NTSTATUS status);

// ---- Parameters -----------------------------------------------------------------------------

inline constexpr DWORD SCARD_SCOPE_USER = 0;
inline constexpr DWORD SCARD_SCOPE_TERMINAL = 1;
inline constexpr DWORD SCARD_SCOPE_SYSTEM = 2;

inline constexpr DWORD SCARD_SHARE_EXCLUSIVE = 1;
inline constexpr DWORD SCARD_SHARE_SHARED = 2;
inline constexpr DWORD SCARD_SHARE_DIRECT = 3;

// Dispositions of SCardDisconnect, SCardEndTransaction and the initialisation of
// SCardReconnect.
inline constexpr DWORD SCARD_LEAVE_CARD = 0;
inline constexpr DWORD SCARD_RESET_CARD = 1;
inline constexpr DWORD SCARD_UNPOWER_CARD = 2;
inline constexpr DWORD SCARD_EJECT_CARD = 3;

inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// Reader states of SCardGetStatusChange. The upper 16 bits of dwEventState carry the reader's
// event counter: one more for each card insertion and removal the manager saw (for the
// pseudo-reader, one more for each reader arrival and departure).
inline constexpr DWORD SCARD_STATE_UNAWARE = 0x0000;
inline constexpr DWORD SCARD_STATE_IGNORE = 0x0001;
inline constexpr DWORD SCARD_STATE_CHANGED = 0x0002;
inline constexpr DWORD SCARD_STATE_UNKNOWN = 0x0004;
inline constexpr DWORD SCARD_STATE_UNAVAILABLE = 0x0008;
inline constexpr DWORD SCARD_STATE_EMPTY = 0x0010;
inline constexpr DWORD SCARD_STATE_PRESENT = 0x0020;
inline constexpr DWORD SCARD_STATE_ATRMATCH = 0x0040;
inline constexpr DWORD SCARD_STATE_EXCLUSIVE = 0x0080;
inline constexpr DWORD SCARD_STATE_INUSE = 0x0100;
inline constexpr DWORD SCARD_STATE_MUTE = 0x0200;
inline constexpr DWORD SCARD_STATE_UNPOWERED = 0x0400;

// The pseudo-reader whose state changes when a reader arrives or goes: its dwEventState holds
// the counter of arrivals and departures in the upper 16 bits, and it counts as changed when
// that counter differs from the upper half of dwCurrentState (0 is counter 0, not "unaware").
inline constexpr char kPnpNotification[] = "\\\\?PnP?\\Notification";
// The one reader group.
inline constexpr char SCARD_ALL_READERS[] = "SCard$AllReaders";
inline constexpr char SCARD_DEFAULT_READERS[] = "SCard$DefaultReaders";

// The coupler's CCID escape for SCardControl (SCARD_CTL_CODE(2048)): the reader passes the
// bytes to the coupler and returns its answer.
inline constexpr DWORD kEscapeControlCode = 0x312000;

// The smart-card reader interface class.
inline constexpr GUID kSmartcardReaderClass = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

inline constexpr std::size_t kMaxAtrLength = 36;

struct SCardReaderState {
  std::string szReader;
  void* pvUserData = nullptr;
  DWORD dwCurrentState = SCARD_STATE_UNAWARE;
  DWORD dwEventState = 0;
  DWORD cbAtr = 0;
  BYTE rgbAtr[kMaxAtrLength] = {};
};

// The protocol headers of each protocol, for SCardTransmit (null for an unknown protocol).
const SCARD_IO_REQUEST* PciFor(DWORD protocol);

// ---- Pure parts (exposed for the tests) -----------------------------------------------------

// "<vendor> <reader type> <unit>": the attribute texts are taken up to their first NUL, the
// unit number in decimal.
std::string ReaderName(std::string_view vendor, std::string_view readerType, DWORD unit);

// The reader state bits and counter as SCardGetStatusChange reports them.
struct ReaderSnapshot {
  bool known = false;      // the reader is in the list
  bool available = false;  // its state could be read from the driver
  bool present = false;
  bool mute = false;       // present, but gave no ATR
  bool powered = false;
  bool exclusive = false;  // an application holds it exclusively
  bool inUse = false;      // an application is connected to it
  DWORD counter = 0;       // event counter, low 16 bits kept
};
DWORD EventStateOf(const ReaderSnapshot& reader);
// True when `eventState` differs from what the application believed (`currentState`): the
// state bits, or the event counter. SCARD_STATE_UNAWARE always differs.
bool StateDiffers(DWORD currentState, DWORD eventState);

// ---- The resource manager -------------------------------------------------------------------

class ResourceManager {
 public:
  // Starts watching the reader class of `machine`, whose platform thread the caller is.
  explicit ResourceManager(platform::Machine& machine);
  // Stop() if not done.
  ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // Ends every wait (SCARD_E_SYSTEM_CANCELLED), closes every reader and stops the threads;
  // later calls answer SCARD_E_NO_SERVICE. Called before the system unloads the drivers.
  void Stop();

  LONG SCardEstablishContext(DWORD scope, SCARDCONTEXT* context);
  // Disconnects (leaving the card) what the context still holds and ends its waits.
  LONG SCardReleaseContext(SCARDCONTEXT context);
  LONG SCardIsValidContext(SCARDCONTEXT context);
  // `groups` null, "SCard$AllReaders" or "SCard$DefaultReaders": every reader, in the order
  // they arrived. SCARD_E_NO_READERS_AVAILABLE when there is none.
  LONG SCardListReaders(SCARDCONTEXT context, const char* groups,
                        std::vector<std::string>* readers);
  // Waits until one of the readers' state differs from its dwCurrentState, `timeoutMs` passes
  // (SCARD_E_TIMEOUT; 0 polls) or SCardCancel is called (SCARD_E_CANCELLED). Every entry's
  // dwEventState is set in any case; SCARD_STATE_CHANGED marks those that differ.
  LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD timeoutMs,
                            std::span<SCardReaderState> readers);
  LONG SCardCancel(SCARDCONTEXT context);

  LONG SCardConnect(SCARDCONTEXT context, std::string_view reader, DWORD shareMode,
                    DWORD preferredProtocols, SCARDHANDLE* card, DWORD* activeProtocol);
  LONG SCardReconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols,
                      DWORD initialization, DWORD* activeProtocol);
  LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition);
  LONG SCardBeginTransaction(SCARDHANDLE card);
  LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition);
  // `state` receives SCARD_ABSENT ... SCARD_SPECIFIC (smclib.h values).
  LONG SCardStatus(SCARDHANDLE card, std::string* readerName, DWORD* state, DWORD* protocol,
                   std::vector<BYTE>* atr);
  // `sendPci` must name the connection's protocol; `recvPci` (may be null) receives the
  // answer's header. `recvLength` receives the answer's length.
  LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci,
                     std::span<const BYTE> send, SCARD_IO_REQUEST* recvPci, std::span<BYTE> recv,
                     DWORD* recvLength);
  LONG SCardControl(SCARDHANDLE card, DWORD controlCode, std::span<const BYTE> in,
                    std::span<BYTE> out, DWORD* bytesReturned);
  // An empty `attr` asks only for the length.
  LONG SCardGetAttrib(SCARDHANDLE card, DWORD attrId, std::span<BYTE> attr, DWORD* attrLength);

  // Takes the reader arrivals and departures announced so far (the manager's own thread does
  // it too); SCardListReaders, SCardGetStatusChange and SCardConnect call it first, so that
  // they see every reader whose interface was enabled before the call. While the system
  // sleeps it takes none itself and waits for the manager's thread at most 10 ms of virtual
  // time: a sleeping reader holds the requests of its arrival until the wake, and is listed
  // after it.
  void Refresh();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
