// The resource manager: readers found through the reader interface class, one open handle and
// one monitor thread per reader, and the PC/SC calls on top.
//
// Threads and locks (outermost first):
//   processLock_ (KMUTEX)   arrivals and departures of readers, one at a time; held while a
//                           reader is opened (requests to the driver) or closed; a call
//                           waits for it only while the system works (CatchUp)
//   mutex_ (std::mutex)     every table and every reader's published state; never held while
//                           waiting or sending a request. Waiters' events are set under it, so
//                           that a waiter that left the list under it is never signalled late
// A thread that must wait (for a state change, a transaction, the driver) does so with the
// platform's waits, so that virtual time sees it.
#include "host/scard.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "platform/kernel/io_interface.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/power.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/scheduler.h"

namespace host {

// ---- Pure parts -----------------------------------------------------------------------------

std::string ScardResultName(LONG result) {
  static const std::map<LONG, const char*> names = {
      {SCARD_S_SUCCESS, "SCARD_S_SUCCESS"},
      {SCARD_F_INTERNAL_ERROR, "SCARD_F_INTERNAL_ERROR"},
      {SCARD_E_CANCELLED, "SCARD_E_CANCELLED"},
      {SCARD_E_INVALID_HANDLE, "SCARD_E_INVALID_HANDLE"},
      {SCARD_E_INVALID_PARAMETER, "SCARD_E_INVALID_PARAMETER"},
      {SCARD_E_INVALID_TARGET, "SCARD_E_INVALID_TARGET"},
      {SCARD_E_NO_MEMORY, "SCARD_E_NO_MEMORY"},
      {SCARD_F_WAITED_TOO_LONG, "SCARD_F_WAITED_TOO_LONG"},
      {SCARD_E_INSUFFICIENT_BUFFER, "SCARD_E_INSUFFICIENT_BUFFER"},
      {SCARD_E_UNKNOWN_READER, "SCARD_E_UNKNOWN_READER"},
      {SCARD_E_TIMEOUT, "SCARD_E_TIMEOUT"},
      {SCARD_E_SHARING_VIOLATION, "SCARD_E_SHARING_VIOLATION"},
      {SCARD_E_NO_SMARTCARD, "SCARD_E_NO_SMARTCARD"},
      {SCARD_E_UNKNOWN_CARD, "SCARD_E_UNKNOWN_CARD"},
      {SCARD_E_CANT_DISPOSE, "SCARD_E_CANT_DISPOSE"},
      {SCARD_E_PROTO_MISMATCH, "SCARD_E_PROTO_MISMATCH"},
      {SCARD_E_NOT_READY, "SCARD_E_NOT_READY"},
      {SCARD_E_INVALID_VALUE, "SCARD_E_INVALID_VALUE"},
      {SCARD_E_SYSTEM_CANCELLED, "SCARD_E_SYSTEM_CANCELLED"},
      {SCARD_F_COMM_ERROR, "SCARD_F_COMM_ERROR"},
      {SCARD_F_UNKNOWN_ERROR, "SCARD_F_UNKNOWN_ERROR"},
      {SCARD_E_INVALID_ATR, "SCARD_E_INVALID_ATR"},
      {SCARD_E_NOT_TRANSACTED, "SCARD_E_NOT_TRANSACTED"},
      {SCARD_E_READER_UNAVAILABLE, "SCARD_E_READER_UNAVAILABLE"},
      {SCARD_P_SHUTDOWN, "SCARD_P_SHUTDOWN"},
      {SCARD_E_PCI_TOO_SMALL, "SCARD_E_PCI_TOO_SMALL"},
      {SCARD_E_READER_UNSUPPORTED, "SCARD_E_READER_UNSUPPORTED"},
      {SCARD_E_DUPLICATE_READER, "SCARD_E_DUPLICATE_READER"},
      {SCARD_E_CARD_UNSUPPORTED, "SCARD_E_CARD_UNSUPPORTED"},
      {SCARD_E_NO_SERVICE, "SCARD_E_NO_SERVICE"},
      {SCARD_E_SERVICE_STOPPED, "SCARD_E_SERVICE_STOPPED"},
      {SCARD_E_UNEXPECTED, "SCARD_E_UNEXPECTED"},
      {SCARD_E_UNSUPPORTED_FEATURE, "SCARD_E_UNSUPPORTED_FEATURE"},
      {SCARD_E_NO_READERS_AVAILABLE, "SCARD_E_NO_READERS_AVAILABLE"},
      {SCARD_E_COMM_DATA_LOST, "SCARD_E_COMM_DATA_LOST"},
      {SCARD_E_SERVER_TOO_BUSY, "SCARD_E_SERVER_TOO_BUSY"},
      {SCARD_W_UNSUPPORTED_CARD, "SCARD_W_UNSUPPORTED_CARD"},
      {SCARD_W_UNRESPONSIVE_CARD, "SCARD_W_UNRESPONSIVE_CARD"},
      {SCARD_W_UNPOWERED_CARD, "SCARD_W_UNPOWERED_CARD"},
      {SCARD_W_RESET_CARD, "SCARD_W_RESET_CARD"},
      {SCARD_W_REMOVED_CARD, "SCARD_W_REMOVED_CARD"},
  };
  auto it = names.find(result);
  if (it != names.end()) return it->second;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

LONG ScardResultOf(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS:
      return SCARD_S_SUCCESS;
    case STATUS_TIMEOUT:
    case STATUS_IO_TIMEOUT:
      return SCARD_W_UNRESPONSIVE_CARD;
    case STATUS_CANCELLED:
      return SCARD_E_CANCELLED;
    case STATUS_NO_MEDIA:
      return SCARD_W_REMOVED_CARD;
    case STATUS_UNRECOGNIZED_MEDIA:
      return SCARD_W_UNSUPPORTED_CARD;
    case STATUS_INVALID_DEVICE_STATE:
      return SCARD_W_UNPOWERED_CARD;
    case STATUS_BUFFER_TOO_SMALL:
    case STATUS_BUFFER_OVERFLOW:
      return SCARD_E_INSUFFICIENT_BUFFER;
    case STATUS_INVALID_PARAMETER:
      return SCARD_E_INVALID_PARAMETER;
    case STATUS_NOT_SUPPORTED:
    case STATUS_INVALID_DEVICE_REQUEST:
    case STATUS_NOT_IMPLEMENTED:
      return SCARD_E_UNSUPPORTED_FEATURE;
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_DELETE_PENDING:
    case STATUS_DEVICE_REMOVED:
    case STATUS_DEVICE_NOT_CONNECTED:
    case STATUS_INVALID_HANDLE:
      return SCARD_E_READER_UNAVAILABLE;
    case STATUS_DEVICE_NOT_READY:
      return SCARD_E_NOT_READY;
    case STATUS_DEVICE_BUSY:
      return SCARD_E_SERVER_TOO_BUSY;
    case STATUS_ACCESS_DENIED:
    case STATUS_SHARING_VIOLATION:
      return SCARD_E_SHARING_VIOLATION;
    case STATUS_INSUFFICIENT_RESOURCES:
      return SCARD_E_NO_MEMORY;
    case STATUS_UNSUCCESSFUL:
    case STATUS_DEVICE_DATA_ERROR:
    case STATUS_IO_DEVICE_ERROR:
    case STATUS_INTERNAL_ERROR:
      return SCARD_F_COMM_ERROR;
    default:
      break;
  }
  // Other success and information statuses: the request did what it was asked.
  if (static_cast<std::uint32_t>(status) < 0x80000000u) return SCARD_S_SUCCESS;
  return SCARD_F_UNKNOWN_ERROR;
}

const SCARD_IO_REQUEST* PciFor(DWORD protocol) {
  static const SCARD_IO_REQUEST t0{SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
  static const SCARD_IO_REQUEST t1{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
  static const SCARD_IO_REQUEST raw{SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
  switch (protocol) {
    case SCARD_PROTOCOL_T0:
      return &t0;
    case SCARD_PROTOCOL_T1:
      return &t1;
    case SCARD_PROTOCOL_RAW:
      return &raw;
    default:
      return nullptr;
  }
}

std::string ReaderName(std::string_view vendor, std::string_view readerType, DWORD unit) {
  // The attributes are UTF-8 text; a byte of no character becomes U+FFFD, so that every name
  // the manager gives out is UTF-8.
  auto text = [](std::string_view piece, std::string* out) {
    piece = piece.substr(0, piece.find('\0'));
    std::size_t i = 0;
    while (i < piece.size()) {
      char32_t code = platform::text_detail::DecodeUtf8(piece, &i);
      if (code == platform::text_detail::kNotUtf8) ++i;
      platform::text_detail::EncodeUtf8(code, out);
    }
  };
  std::string name;
  text(vendor, &name);
  name += ' ';
  text(readerType, &name);
  name += ' ';
  name += std::to_string(unit);
  return name;
}

namespace {
// The state bits SCardGetStatusChange compares (CHANGED, IGNORE and the counter aside).
constexpr DWORD kStateBits = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY |
                             SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE |
                             SCARD_STATE_MUTE | SCARD_STATE_UNPOWERED;
}  // namespace

DWORD EventStateOf(const ReaderSnapshot& reader) {
  if (!reader.known) return SCARD_STATE_UNKNOWN;
  DWORD state = (reader.counter & 0xFFFF) << 16;
  if (!reader.available) return state | SCARD_STATE_UNAVAILABLE;
  if (!reader.present) return state | SCARD_STATE_EMPTY;
  state |= SCARD_STATE_PRESENT;
  if (reader.mute) state |= SCARD_STATE_MUTE;
  if (!reader.mute && !reader.powered) state |= SCARD_STATE_UNPOWERED;
  if (reader.exclusive) state |= SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE;
  if (reader.inUse) state |= SCARD_STATE_INUSE;
  return state;
}

bool StateDiffers(DWORD currentState, DWORD eventState) {
  if (currentState == SCARD_STATE_UNAWARE) return true;
  if ((currentState & kStateBits) != (eventState & kStateBits)) return true;
  return (currentState >> 16) != (eventState >> 16);
}

// ---- The manager ----------------------------------------------------------------------------

namespace {

using platform::IoManager;

constexpr std::int64_t kRetryMs = 500;       // a monitor's pause after a failed request
constexpr std::size_t kMaxCommand = 4096;    // longest command or control input accepted
constexpr std::size_t kMaxAnswer = 65536;    // largest answer buffer handed to a reader
constexpr std::size_t kAttributeBuffer = 264;
// While the system sleeps, how long a call waits for the manager's thread to take the
// arrivals announced before it (CatchUp).
constexpr std::int64_t kAsleepCatchUpMs = 10;

LARGE_INTEGER RelativeMs(std::int64_t ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10'000;
  return t;
}

}  // namespace

class ResourceManager::Impl {
 public:
  struct Connection;

  struct Reader {
    std::string name;
    std::u16string link;
    PDEVICE_OBJECT physicalDevice = nullptr;  // the reader's PDO, to read its node's state
    IoManager::UserHandle handle;  // the manager's one open handle; set before publishing
    // Guarded by Impl::mutex_:
    bool gone = false;
    bool available = false;   // the monitor read the driver's state at least once
    bool present = false;
    bool mute = false;
    bool powered = false;
    std::vector<BYTE> atr;
    DWORD counter = 0;
    std::uint64_t cardEpoch = 0;   // one more at each insertion and removal
    std::uint64_t powerEpoch = 0;  // one more at each reset or power-down of the card
    bool protocolSet = false;      // a connection chose the protocol of this power-up
    DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
    int connections = 0;
    bool exclusive = false;
    Connection* owner = nullptr;   // holder of the transaction
    // Set while no transaction is held (or the reader is gone); a notification event.
    KEVENT transactionFree;
    // Monitor thread.
    HANDLE thread = nullptr;
    KEVENT stop;                   // notification, set when the monitor must end
    std::atomic<bool> stopping{false};
  };

  struct Connection {
    SCARDCONTEXT context = 0;
    std::shared_ptr<Reader> reader;
    // Guarded by Impl::mutex_:
    DWORD share = 0;
    DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
    std::uint64_t cardEpoch = 0;
    std::uint64_t powerEpoch = 0;
  };

  struct Waiter {
    SCARDCONTEXT context = 0;
    KEVENT event;  // synchronization event
    // Guarded by Impl::mutex_:
    bool cancelled = false;
    bool stopped = false;
  };

  explicit Impl(platform::Machine& machine) : machine_(machine) {
    KeInitializeMutex(&processLock_, 0);
    watcher_ = std::make_unique<platform::DeviceInterfaceWatcher>(machine_, kSmartcardReaderClass);
    NTSTATUS status = PsCreateSystemThread(
        &thread_, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
        [](PVOID self) { static_cast<Impl*>(self)->WatchMain(); }, this);
    if (!NT_SUCCESS(status)) thread_ = nullptr;
  }

  // A machine stopped by a bug check runs nothing more: its threads are left as they are.
  ~Impl() {
    if (!machine_.crashed()) Stop();
  }

  bool OnMachine() const { return platform::Machine::CurrentOrNull() == &machine_; }

  // ---- Reader arrivals and departures -------------------------------------------------------

  void WatchMain() {
    for (;;) {
      machine_.scheduler().Wait(&watcher_->event()->Header, -1, true,
                                "the resource manager's reader watch");
      if (stopping_.load()) break;
      Refresh();
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
  }

  void Refresh() {
    KeWaitForSingleObject(&processLock_, Executive, KernelMode, FALSE, nullptr);
    DrainLocked();
    KeReleaseMutex(&processLock_, FALSE);
  }

  // processLock_ held.
  void DrainLocked() {
    if (stopping_.load()) return;
    Drain();
    KeClearEvent(watcher_->event());
    Drain();  // what was posted between the last take and the clear
  }

  bool SystemSleeps() const { return machine_.power().SystemState() != PowerSystemWorking; }

  // A call's look at the arrivals and departures announced before it. While the system works
  // the caller takes them itself, waiting for one in progress: every request of an arrival
  // ends. While it sleeps, a reader that sleeps holds the requests of its arrival until the
  // wake, and the caller may be the very thread that will wake the system: it never takes an
  // arrival then, and waits for the manager's thread only while that one gets on, for at most
  // kAsleepCatchUpMs of virtual time (which stands still while a thread can run, so an arrival
  // whose reader answers is always waited for, and one whose reader holds it never blocks the
  // call). The reader held is listed once its arrival ends after the wake.
  void CatchUp() {
    if (!SystemSleeps()) {
      Refresh();
      return;
    }
    LARGE_INTEGER step = RelativeMs(1);
    for (std::int64_t waited = 0; waited < kAsleepCatchUpMs; ++waited) {
      if (KeWaitForSingleObject(&processLock_, Executive, KernelMode, FALSE, &step) ==
          STATUS_SUCCESS) {
        const bool announced = KeReadStateEvent(watcher_->event()) != 0;
        KeReleaseMutex(&processLock_, FALSE);
        if (!announced || stopping_.load()) return;
        // The manager's thread takes them: it runs before the clock can move.
        KeDelayExecutionThread(KernelMode, FALSE, &step);
      }
    }
  }

  void Drain() {
    platform::DeviceInterfaceWatcher::Change change;
    while (watcher_->Next(&change)) {
      if (change.arrival) {
        Arrive(change.symbolicLink);
      } else {
        Depart(change.symbolicLink);
      }
    }
  }

  // Reads one attribute of a reader through the manager's handle.
  NTSTATUS Attribute(const IoManager::UserHandle& handle, ULONG tag, std::vector<BYTE>* value) {
    value->assign(kAttributeBuffer, 0);
    ULONG_PTR returned = 0;
    NTSTATUS status = machine_.io().DeviceIoControl(handle, IOCTL_SMARTCARD_GET_ATTRIBUTE, &tag,
                                                    sizeof tag, value->data(),
                                                    static_cast<ULONG>(value->size()), &returned);
    value->resize(NT_SUCCESS(status) ? std::min<std::size_t>(returned, value->size()) : 0);
    return status;
  }

  void Arrive(const std::u16string& link) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (const auto& reader : readers_) {
        if (reader->link == link && !reader->gone) return;  // announced twice
      }
    }
    PDEVICE_OBJECT device = platform::DeviceInterfaceTarget(machine_, link);
    if (device == nullptr) return;  // gone again before we came to it
    IoManager::UserHandle handle;
    if (!NT_SUCCESS(machine_.io().OpenForUser(device, FILE_READ_DATA | FILE_WRITE_DATA,
                                               &handle))) {
      return;  // not openable (being removed): its departure follows
    }
    std::vector<BYTE> vendor, type, unit;
    if (!NT_SUCCESS(Attribute(handle, SCARD_ATTR_VENDOR_NAME, &vendor)) ||
        !NT_SUCCESS(Attribute(handle, SCARD_ATTR_VENDOR_IFD_TYPE, &type)) ||
        !NT_SUCCESS(Attribute(handle, SCARD_ATTR_DEVICE_UNIT, &unit)) || unit.size() != 4) {
      machine_.io().Close(handle);  // a reader that cannot say its name is not offered
      return;
    }
    DWORD number;
    std::memcpy(&number, unit.data(), 4);
    auto reader = std::make_shared<Reader>();
    reader->link = link;
    reader->physicalDevice = device;
    reader->handle = handle;
    KeInitializeEvent(&reader->transactionFree, NotificationEvent, TRUE);
    KeInitializeEvent(&reader->stop, NotificationEvent, FALSE);
    std::string_view vendorText(reinterpret_cast<const char*>(vendor.data()), vendor.size());
    std::string_view typeText(reinterpret_cast<const char*>(type.data()), type.size());
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Two readers with one name: the later one takes the next free number, as the unit
      // number would have.
      for (DWORD n = number;; ++n) {
        std::string name = ReaderName(vendorText, typeText, n);
        if (FindLocked(name) == nullptr) {
          reader->name = name;
          break;
        }
      }
      readers_.push_back(reader);
      ++pnpCounter_;
    }
    auto* start = new std::pair<Impl*, Reader*>(this, reader.get());
    NTSTATUS status = PsCreateSystemThread(
        &reader->thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
        [](PVOID context) {
          auto* block = static_cast<std::pair<Impl*, Reader*>*>(context);
          Impl* self = block->first;
          Reader* r = block->second;
          delete block;
          self->MonitorMain(*r);
        },
        start);
    if (!NT_SUCCESS(status)) {
      delete start;
      reader->thread = nullptr;  // listed, but never available: its state stays unknown
    }
    WakeAll();
  }

  void Depart(const std::u16string& link) {
    std::shared_ptr<Reader> reader;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto it = readers_.begin(); it != readers_.end(); ++it) {
        if ((*it)->link == link) {
          reader = *it;
          readers_.erase(it);
          break;
        }
      }
      if (reader == nullptr) return;
      reader->gone = true;
      reader->owner = nullptr;
      ++pnpCounter_;
    }
    KeSetEvent(&reader->transactionFree, IO_NO_INCREMENT, FALSE);
    WakeAll();
    Retire(*reader);
  }

  // Ends the reader's monitor and closes the manager's handle. The handle's cleanup ends the
  // parked tracking request; a request sent after the cleanup is cancelled until the monitor
  // has seen that it must stop.
  void Retire(Reader& reader) {
    reader.stopping.store(true);
    KeSetEvent(&reader.stop, IO_NO_INCREMENT, FALSE);
    machine_.io().Close(reader.handle);
    if (reader.thread != nullptr) {
      for (;;) {
        LARGE_INTEGER step = RelativeMs(10);
        if (ZwWaitForSingleObject(reader.thread, FALSE, &step) != STATUS_TIMEOUT) break;
        machine_.io().CancelIo(reader.handle);
      }
      ZwClose(reader.thread);
      reader.thread = nullptr;
    }
  }

  // ---- The monitor of one reader ------------------------------------------------------------

  void MonitorMain(Reader& reader) {
    while (!reader.stopping.load()) {
      ULONG state = SCARD_UNKNOWN;
      ULONG_PTR returned = 0;
      NTSTATUS status = machine_.io().DeviceIoControl(reader.handle, IOCTL_SMARTCARD_GET_STATE,
                                                      nullptr, 0, &state, sizeof state,
                                                      &returned);
      if (reader.stopping.load()) break;
      if (!NT_SUCCESS(status) || returned != sizeof state) {
        SetAvailable(reader, false);
        Pause(reader);
        continue;
      }
      bool present = state >= SCARD_PRESENT;
      bool known;
      bool wasPresent;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        known = reader.available;
        wasPresent = reader.present;
      }
      if (!known || present != wasPresent) {
        if (present) {
          // A new card: reset it to learn its answer to reset before anyone sees it.
          std::vector<BYTE> atr;
          NTSTATUS power = Power(reader, SCARD_COLD_RESET, &atr);
          if (reader.stopping.load()) break;
          ULONG after = SCARD_UNKNOWN;
          if (NT_SUCCESS(CardState(reader, &after)) && after < SCARD_PRESENT) {
            continue;  // gone again during the reset
          }
          Publish(reader, true, NT_SUCCESS(power) ? atr : std::vector<BYTE>{});
        } else {
          Publish(reader, false, {});
        }
      }
      // Park the request that ends at the next change, unless the reader is being removed:
      // the removal ends the parked request once, and one parked after that would stay.
      if (Leaving(reader)) {
        Pause(reader);
        continue;
      }
      ULONG code = present ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT;
      status = machine_.io().DeviceIoControl(reader.handle, code, nullptr, 0, nullptr, 0,
                                             &returned, /*serviceWait=*/true);
      if (reader.stopping.load()) break;
      if (!NT_SUCCESS(status)) Pause(reader);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
  }

  bool Leaving(const Reader& reader) {
    using State = platform::DeviceNodeInfo::State;
    State state = machine_.pnp().Node(reader.physicalDevice).state;
    return state == State::QueryRemoved || state == State::SurpriseRemoved ||
           state == State::Removed || state == State::Deleted;
  }

  void Pause(Reader& reader) {
    LARGE_INTEGER interval = RelativeMs(kRetryMs);
    KeWaitForSingleObject(&reader.stop, Executive, KernelMode, FALSE, &interval);
  }

  void SetAvailable(Reader& reader, bool available) {
    bool changed;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      changed = reader.available != available;
      reader.available = available;
    }
    if (changed) WakeAll();
  }

  void Publish(Reader& reader, bool present, std::vector<BYTE> atr) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      bool change = !reader.available || reader.present != present;
      reader.available = true;
      if (change) {
        ++reader.counter;
        ++reader.cardEpoch;
      }
      reader.present = present;
      reader.mute = present && atr.empty();
      reader.powered = present && !atr.empty();
      reader.atr = std::move(atr);
      reader.protocolSet = false;
      reader.protocol = SCARD_PROTOCOL_UNDEFINED;
    }
    WakeAll();
  }

  // IOCTL_SMARTCARD_POWER: `atr` receives the answer to reset after a reset.
  NTSTATUS Power(Reader& reader, ULONG operation, std::vector<BYTE>* atr) {
    BYTE buffer[MAXIMUM_ATR_LENGTH] = {};
    ULONG_PTR returned = 0;
    NTSTATUS status = machine_.io().DeviceIoControl(reader.handle, IOCTL_SMARTCARD_POWER,
                                                    &operation, sizeof operation, buffer,
                                                    sizeof buffer, &returned);
    if (atr != nullptr) {
      atr->assign(buffer, buffer + std::min<std::size_t>(returned, sizeof buffer));
    }
    return status;
  }

  NTSTATUS CardState(Reader& reader, ULONG* state) {
    ULONG_PTR returned = 0;
    NTSTATUS status = machine_.io().DeviceIoControl(reader.handle, IOCTL_SMARTCARD_GET_STATE,
                                                    nullptr, 0, state, sizeof *state, &returned);
    if (NT_SUCCESS(status) && returned != sizeof *state) status = STATUS_DEVICE_NOT_READY;
    return status;
  }

  // ---- Waiters --------------------------------------------------------------------------------

  void WakeAll() {
    std::vector<Waiter*> waiters;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      waiters = waiters_;
      // The events are set under the lock's protection of the list: a waiter leaves the list
      // under the same lock before its event goes.
      for (Waiter* w : waiters) KeSetEvent(&w->event, IO_NO_INCREMENT, FALSE);
    }
  }

  ReaderSnapshot SnapshotLocked(const Reader* reader) const {
    ReaderSnapshot s;
    if (reader == nullptr || reader->gone) return s;
    s.known = true;
    s.available = reader->available;
    s.present = reader->present;
    s.mute = reader->mute;
    s.powered = reader->powered;
    s.exclusive = reader->exclusive;
    s.inUse = reader->connections > 0;
    s.counter = reader->counter;
    return s;
  }

  Reader* FindLocked(std::string_view name) const {
    for (const auto& reader : readers_) {
      if (!reader->gone && reader->name == name) return reader.get();
    }
    return nullptr;
  }

  // ---- Contexts and connections -----------------------------------------------------------

  bool ValidContextLocked(SCARDCONTEXT context) const { return contexts_.count(context) != 0; }

  std::shared_ptr<Connection> ConnectionOf(SCARDHANDLE card) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = connections_.find(card);
    return it == connections_.end() ? nullptr : it->second;
  }

  // Whether the connection still talks to the card it connected to, in the power cycle it
  // knows. A direct connection needs no card.
  LONG CheckLocked(const Connection& c) const {
    const Reader& r = *c.reader;
    if (r.gone) return SCARD_E_READER_UNAVAILABLE;
    if (c.share == SCARD_SHARE_DIRECT) return SCARD_S_SUCCESS;
    if (c.cardEpoch != r.cardEpoch || !r.present) return SCARD_W_REMOVED_CARD;
    if (c.powerEpoch != r.powerEpoch) return SCARD_W_RESET_CARD;
    return SCARD_S_SUCCESS;
  }

  // Waits until no other connection holds the reader's transaction; with `take`, takes it.
  LONG WaitTurn(Connection& c, bool take) {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_.load()) return SCARD_E_SYSTEM_CANCELLED;
        if (c.reader->gone) return SCARD_E_READER_UNAVAILABLE;
        if (connections_.count(HandleOfLocked(c)) == 0) return SCARD_E_INVALID_HANDLE;
        if (c.reader->owner == nullptr || c.reader->owner == &c) {
          if (take && c.reader->owner == nullptr) {
            c.reader->owner = &c;
            KeClearEvent(&c.reader->transactionFree);
          }
          return SCARD_S_SUCCESS;
        }
      }
      // Another application's transaction may last as long as its user wants: waiting for its
      // end is waiting for an outside event, which the liveness watchdog does not time.
      machine_.scheduler().Wait(&c.reader->transactionFree.Header, -1, true,
                                "SCardBeginTransaction");
    }
  }

  SCARDHANDLE HandleOfLocked(const Connection& c) const {
    for (const auto& [id, connection] : connections_) {
      if (connection.get() == &c) return id;
    }
    return 0;
  }

  void ReleaseTransactionLocked(Connection& c) {
    if (c.reader->owner == &c) {
      c.reader->owner = nullptr;
      KeSetEvent(&c.reader->transactionFree, IO_NO_INCREMENT, FALSE);
    }
  }

  // Resets or powers down the card for a disposition; other connections then see the reset.
  LONG Dispose(Connection& c, DWORD disposition) {
    Reader& r = *c.reader;
    if (disposition == SCARD_LEAVE_CARD) return SCARD_S_SUCCESS;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (r.gone || !r.present || r.cardEpoch != c.cardEpoch) return SCARD_S_SUCCESS;
    }
    std::vector<BYTE> atr;
    // The readers have no eject mechanism: eject powers the card down like unpower.
    ULONG operation = disposition == SCARD_RESET_CARD ? SCARD_WARM_RESET : SCARD_POWER_DOWN;
    NTSTATUS status = Power(r, operation, &atr);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++r.powerEpoch;
      c.powerEpoch = r.powerEpoch;
      r.protocolSet = false;
      r.protocol = SCARD_PROTOCOL_UNDEFINED;
      if (operation == SCARD_WARM_RESET) {
        r.powered = NT_SUCCESS(status) && !atr.empty();
        if (r.powered) r.atr = atr;
      } else {
        r.powered = false;
      }
    }
    WakeAll();
    return ScardResultOf(status);
  }

  // Powers the card when it is not and chooses the protocol of the connection.
  LONG Activate(Connection& c, DWORD preferred, DWORD* active) {
    Reader& r = *c.reader;
    ULONG state = SCARD_UNKNOWN;
    NTSTATUS status = CardState(r, &state);
    if (!NT_SUCCESS(status)) return ScardResultOf(status);
    if (state <= SCARD_ABSENT) return SCARD_E_NO_SMARTCARD;
    if (state < SCARD_POWERED) {
      std::vector<BYTE> atr;
      status = Power(r, SCARD_COLD_RESET, &atr);
      if (!NT_SUCCESS(status)) return ScardResultOf(status);
      std::lock_guard<std::mutex> guard(mutex_);
      if (atr.empty()) {
        r.mute = true;
        return SCARD_W_UNRESPONSIVE_CARD;
      }
      r.atr = atr;
      r.powered = true;
      r.protocolSet = false;
      ++r.powerEpoch;
      c.powerEpoch = r.powerEpoch;
    }
    bool chosen;
    DWORD protocol;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      chosen = r.protocolSet;
      protocol = r.protocol;
    }
    if (!chosen) {
      ULONG mask = preferred;
      ULONG selected = 0;
      ULONG_PTR returned = 0;
      status = machine_.io().DeviceIoControl(r.handle, IOCTL_SMARTCARD_SET_PROTOCOL, &mask,
                                             sizeof mask, &selected, sizeof selected, &returned);
      if (status == STATUS_NOT_SUPPORTED) return SCARD_E_PROTO_MISMATCH;
      if (!NT_SUCCESS(status)) return ScardResultOf(status);
      if (returned != sizeof selected || (selected & preferred) == 0) {
        return SCARD_E_PROTO_MISMATCH;
      }
      std::lock_guard<std::mutex> guard(mutex_);
      r.protocolSet = true;
      r.protocol = selected;
      protocol = selected;
    } else if ((protocol & preferred) == 0) {
      return SCARD_E_PROTO_MISMATCH;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    c.protocol = protocol;
    *active = protocol;
    return SCARD_S_SUCCESS;
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true);
    // Whoever takes the processing lock from now on sees the flag: nobody clears the watch
    // event after it is set here.
    KeWaitForSingleObject(&processLock_, Executive, KernelMode, FALSE, nullptr);
    KeSetEvent(watcher_->event(), IO_NO_INCREMENT, FALSE);
    KeReleaseMutex(&processLock_, FALSE);
    if (thread_ != nullptr) {
      ZwWaitForSingleObject(thread_, FALSE, nullptr);
      ZwClose(thread_);
      thread_ = nullptr;
    }
    std::vector<std::shared_ptr<Reader>> readers;
    std::vector<Waiter*> waiters;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      readers.swap(readers_);
      for (auto& r : readers) {
        r->gone = true;
        r->owner = nullptr;
      }
      for (Waiter* w : waiters_) {
        w->stopped = true;
        KeSetEvent(&w->event, IO_NO_INCREMENT, FALSE);
      }
      connections_.clear();
      contexts_.clear();
    }
    for (auto& r : readers) {
      KeSetEvent(&r->transactionFree, IO_NO_INCREMENT, FALSE);
      Retire(*r);
    }
    watcher_.reset();
  }

  platform::Machine& machine_;
  KMUTEX processLock_;
  std::unique_ptr<platform::DeviceInterfaceWatcher> watcher_;
  HANDLE thread_ = nullptr;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;  // Stop ran; the host thread's own

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::vector<std::shared_ptr<Reader>> readers_;  // in arrival order
  DWORD pnpCounter_ = 0;
  std::map<SCARDCONTEXT, int> contexts_;  // context -> its scope
  std::map<SCARDHANDLE, std::shared_ptr<Connection>> connections_;
  std::vector<Waiter*> waiters_;
  std::uint64_t nextId_ = 0x10000;
};

// ---- The calls ------------------------------------------------------------------------------

ResourceManager::ResourceManager(platform::Machine& machine)
    : impl_(std::make_unique<Impl>(machine)) {}

ResourceManager::~ResourceManager() = default;

void ResourceManager::Stop() { impl_->Stop(); }

void ResourceManager::Refresh() {
  if (!impl_->OnMachine() || impl_->stopping_.load()) return;
  impl_->CatchUp();
}

#define RVQ8_SCARD_SERVICE()                                             \
  do {                                                                   \
    if (!impl_->OnMachine() || impl_->stopping_.load()) return SCARD_E_NO_SERVICE; \
  } while (0)

LONG ResourceManager::SCardEstablishContext(DWORD scope, SCARDCONTEXT* context) {
  RVQ8_SCARD_SERVICE();
  if (context == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (scope != SCARD_SCOPE_USER && scope != SCARD_SCOPE_TERMINAL && scope != SCARD_SCOPE_SYSTEM) {
    return SCARD_E_INVALID_VALUE;
  }
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  SCARDCONTEXT id = ++impl_->nextId_;
  impl_->contexts_[id] = static_cast<int>(scope);
  *context = id;
  return SCARD_S_SUCCESS;
}

LONG ResourceManager::SCardReleaseContext(SCARDCONTEXT context) {
  RVQ8_SCARD_SERVICE();
  std::vector<SCARDHANDLE> held;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    if (!impl_->ValidContextLocked(context)) return SCARD_E_INVALID_HANDLE;
    for (const auto& [id, c] : impl_->connections_) {
      if (c->context == context) held.push_back(id);
    }
  }
  for (SCARDHANDLE card : held) SCardDisconnect(card, SCARD_LEAVE_CARD);
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  impl_->contexts_.erase(context);
  for (Impl::Waiter* w : impl_->waiters_) {
    if (w->context == context) {
      w->cancelled = true;
      KeSetEvent(&w->event, IO_NO_INCREMENT, FALSE);
    }
  }
  return SCARD_S_SUCCESS;
}

LONG ResourceManager::SCardIsValidContext(SCARDCONTEXT context) {
  RVQ8_SCARD_SERVICE();
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  return impl_->ValidContextLocked(context) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG ResourceManager::SCardListReaders(SCARDCONTEXT context, const char* groups,
                                       std::vector<std::string>* readers) {
  RVQ8_SCARD_SERVICE();
  if (readers == nullptr) return SCARD_E_INVALID_PARAMETER;
  readers->clear();
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    if (!impl_->ValidContextLocked(context)) return SCARD_E_INVALID_HANDLE;
  }
  if (groups != nullptr && std::strcmp(groups, SCARD_ALL_READERS) != 0 &&
      std::strcmp(groups, SCARD_DEFAULT_READERS) != 0) {
    return SCARD_E_NO_READERS_AVAILABLE;  // no reader belongs to another group
  }
  impl_->CatchUp();
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  for (const auto& r : impl_->readers_) readers->push_back(r->name);
  return readers->empty() ? SCARD_E_NO_READERS_AVAILABLE : SCARD_S_SUCCESS;
}

LONG ResourceManager::SCardGetStatusChange(SCARDCONTEXT context, DWORD timeoutMs,
                                           std::span<SCardReaderState> readers) {
  RVQ8_SCARD_SERVICE();
  impl_->CatchUp();
  Impl::Waiter waiter;
  waiter.context = context;
  KeInitializeEvent(&waiter.event, SynchronizationEvent, FALSE);
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    if (!impl_->ValidContextLocked(context)) return SCARD_E_INVALID_HANDLE;
    impl_->waiters_.push_back(&waiter);
  }
  const ULONGLONG start = KeQueryInterruptTime();
  LONG result;
  for (;;) {
    bool changed = false;
    {
      std::lock_guard<std::mutex> guard(impl_->mutex_);
      if (waiter.stopped) {
        result = SCARD_E_SYSTEM_CANCELLED;
        break;
      }
      if (waiter.cancelled) {
        result = SCARD_E_CANCELLED;
        break;
      }
      for (SCardReaderState& entry : readers) {
        DWORD state;
        if (entry.szReader == kPnpNotification) {
          state = (impl_->pnpCounter_ & 0xFFFF) << 16;
        } else {
          const Impl::Reader* r = impl_->FindLocked(entry.szReader);
          state = EventStateOf(impl_->SnapshotLocked(r));
          entry.cbAtr = 0;
          if (r != nullptr && r->present) {
            entry.cbAtr = static_cast<DWORD>(std::min(r->atr.size(), kMaxAtrLength));
            std::copy_n(r->atr.begin(), entry.cbAtr, entry.rgbAtr);
          }
        }
        if ((entry.dwCurrentState & SCARD_STATE_IGNORE) != 0) {
          entry.dwEventState = SCARD_STATE_IGNORE;
          continue;
        }
        // The pseudo-reader changes when its counter does (UNAWARE, 0, is counter 0).
        bool differs = entry.szReader == kPnpNotification
                           ? (entry.dwCurrentState >> 16) != (state >> 16)
                           : StateDiffers(entry.dwCurrentState, state);
        if (differs) {
          state |= SCARD_STATE_CHANGED;
          changed = true;
        }
        entry.dwEventState = state;
      }
    }
    if (changed) {
      result = SCARD_S_SUCCESS;
      break;
    }
    ULONGLONG waited = (KeQueryInterruptTime() - start) / 10'000;
    if (timeoutMs != INFINITE && waited >= timeoutMs) {
      result = SCARD_E_TIMEOUT;
      break;
    }
    if (timeoutMs == INFINITE) {
      // A wait without end is for the user (a card, a reader, a cancel): an outside event, so
      // the liveness watchdog does not time it.
      impl_->machine_.scheduler().Wait(&waiter.event.Header, -1, true, "SCardGetStatusChange");
    } else {
      LARGE_INTEGER left = RelativeMs(static_cast<std::int64_t>(timeoutMs - waited));
      KeWaitForSingleObject(&waiter.event, UserRequest, UserMode, FALSE, &left);
    }
  }
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  std::erase(impl_->waiters_, &waiter);
  return result;
}

LONG ResourceManager::SCardCancel(SCARDCONTEXT context) {
  RVQ8_SCARD_SERVICE();
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  if (!impl_->ValidContextLocked(context)) return SCARD_E_INVALID_HANDLE;
  for (Impl::Waiter* w : impl_->waiters_) {
    if (w->context == context) {
      w->cancelled = true;
      KeSetEvent(&w->event, IO_NO_INCREMENT, FALSE);
    }
  }
  return SCARD_S_SUCCESS;
}

namespace {
bool ValidShare(DWORD share) {
  return share == SCARD_SHARE_EXCLUSIVE || share == SCARD_SHARE_SHARED ||
         share == SCARD_SHARE_DIRECT;
}
// Protocols a connection may ask for: at least one unless the connection is direct.
bool ValidProtocols(DWORD share, DWORD preferred) {
  constexpr DWORD known = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_RAW;
  if ((preferred & ~known) != 0) return false;
  return preferred != 0 || share == SCARD_SHARE_DIRECT;
}
bool ValidDisposition(DWORD disposition) { return disposition <= SCARD_EJECT_CARD; }
// SCardReconnect's initialisation: leave, reset or unpower; a card is not ejected to be used.
bool ValidInitialization(DWORD initialization) { return initialization <= SCARD_UNPOWER_CARD; }
// An exclusive connection keeps other connections out, and so does a direct one: it takes
// the reader for its own use.
bool KeepsOthersOut(DWORD share) {
  return share == SCARD_SHARE_EXCLUSIVE || share == SCARD_SHARE_DIRECT;
}
}  // namespace

LONG ResourceManager::SCardConnect(SCARDCONTEXT context, std::string_view reader,
                                   DWORD shareMode, DWORD preferredProtocols, SCARDHANDLE* card,
                                   DWORD* activeProtocol) {
  RVQ8_SCARD_SERVICE();
  if (card == nullptr || activeProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
  *card = 0;
  *activeProtocol = SCARD_PROTOCOL_UNDEFINED;
  if (!ValidShare(shareMode) || !ValidProtocols(shareMode, preferredProtocols)) {
    return SCARD_E_INVALID_VALUE;
  }
  impl_->CatchUp();
  auto connection = std::make_shared<Impl::Connection>();
  SCARDHANDLE id;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    if (!impl_->ValidContextLocked(context)) return SCARD_E_INVALID_HANDLE;
    Impl::Reader* r = impl_->FindLocked(reader);
    if (r == nullptr) return SCARD_E_UNKNOWN_READER;
    if (r->exclusive || (KeepsOthersOut(shareMode) && r->connections > 0)) {
      return SCARD_E_SHARING_VIOLATION;
    }
    if (shareMode != SCARD_SHARE_DIRECT) {
      if (!r->available || !r->present) return SCARD_E_NO_SMARTCARD;
      if (r->mute) return SCARD_W_UNRESPONSIVE_CARD;
    }
    for (const auto& shared : impl_->readers_) {
      if (shared.get() == r) connection->reader = shared;
    }
    connection->context = context;
    connection->share = shareMode;
    connection->cardEpoch = r->cardEpoch;
    connection->powerEpoch = r->powerEpoch;
    // The connection counts from here, so that a second exclusive connect is refused while
    // this one powers the card.
    ++r->connections;
    r->exclusive = KeepsOthersOut(shareMode);
    id = ++impl_->nextId_;
    impl_->connections_[id] = connection;
  }
  LONG result = impl_->WaitTurn(*connection, false);
  DWORD active = SCARD_PROTOCOL_UNDEFINED;
  if (result == SCARD_S_SUCCESS && shareMode != SCARD_SHARE_DIRECT) {
    result = impl_->Activate(*connection, preferredProtocols, &active);
  } else if (result == SCARD_S_SUCCESS) {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    if (connection->reader->protocolSet) active = connection->reader->protocol;
    connection->protocol = active;
  }
  if (result != SCARD_S_SUCCESS) {
    {
      std::lock_guard<std::mutex> guard(impl_->mutex_);
      if (impl_->connections_.erase(id) != 0) {
        --connection->reader->connections;
        if (KeepsOthersOut(shareMode)) connection->reader->exclusive = false;
      }
    }
    impl_->WakeAll();
    return result;
  }
  impl_->WakeAll();
  *card = id;
  *activeProtocol = active;
  return SCARD_S_SUCCESS;
}

LONG ResourceManager::SCardReconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols,
                                     DWORD initialization, DWORD* activeProtocol) {
  RVQ8_SCARD_SERVICE();
  if (activeProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (!ValidShare(shareMode) || !ValidProtocols(shareMode, preferredProtocols) ||
      !ValidInitialization(initialization)) {
    return SCARD_E_INVALID_VALUE;
  }
  auto c = impl_->ConnectionOf(card);
  if (c == nullptr) return SCARD_E_INVALID_HANDLE;
  LONG result = impl_->WaitTurn(*c, false);
  if (result != SCARD_S_SUCCESS) return result;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    Impl::Reader& r = *c->reader;
    if (r.gone) return SCARD_E_READER_UNAVAILABLE;
    if (KeepsOthersOut(shareMode) && !KeepsOthersOut(c->share) && r.connections > 1) {
      return SCARD_E_SHARING_VIOLATION;
    }
    if (shareMode != SCARD_SHARE_DIRECT && (!r.available || !r.present)) {
      return SCARD_E_NO_SMARTCARD;
    }
    // The connection learns the card and power cycle as they are now.
    c->share = shareMode;
    r.exclusive = KeepsOthersOut(shareMode);
    c->cardEpoch = r.cardEpoch;
    c->powerEpoch = r.powerEpoch;
  }
  if (shareMode != SCARD_SHARE_DIRECT && initialization != SCARD_LEAVE_CARD) {
    // Unpower powers the card down and up again; reset resets it.
    result = impl_->Dispose(*c, initialization);
    if (result != SCARD_S_SUCCESS) return result;
  }
  DWORD active = SCARD_PROTOCOL_UNDEFINED;
  if (shareMode != SCARD_SHARE_DIRECT) {
    result = impl_->Activate(*c, preferredProtocols, &active);
    if (result != SCARD_S_SUCCESS) return result;
  }
  impl_->WakeAll();
  *activeProtocol = active;
  return SCARD_S_SUCCESS;
}

LONG ResourceManager::SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
  RVQ8_SCARD_SERVICE();
  if (!ValidDisposition(disposition)) return SCARD_E_INVALID_VALUE;
  auto c = impl_->ConnectionOf(card);
  if (c == nullptr) return SCARD_E_INVALID_HANDLE;
  // A reset or power-down must not come in the middle of another connection's transaction:
  // the disconnect waits for its end, and holds the card itself until the card is disposed
  // of, so that no transaction begins in between. Leaving the card needs no turn.
  const bool disposes = c->share != SCARD_SHARE_DIRECT && disposition != SCARD_LEAVE_CARD;
  LONG turn = disposes ? impl_->WaitTurn(*c, true) : SCARD_S_SUCCESS;
  if (turn == SCARD_E_INVALID_HANDLE) return turn;  // disconnected meanwhile
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    auto it = impl_->connections_.find(card);
    if (it == impl_->connections_.end() || it->second != c) return SCARD_E_INVALID_HANDLE;
    impl_->connections_.erase(it);
    --c->reader->connections;
    if (KeepsOthersOut(c->share)) c->reader->exclusive = false;
  }
  LONG result = SCARD_S_SUCCESS;
  if (disposes && turn == SCARD_S_SUCCESS) result = impl_->Dispose(*c, disposition);
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    impl_->ReleaseTransactionLocked(*c);
  }
  impl_->WakeAll();
  return result;
}

LONG ResourceManager::SCardBeginTransaction(SCARDHANDLE card) {
  RVQ8_SCARD_SERVICE();
  auto c = impl_->ConnectionOf(card);
  if (c == nullptr) return SCARD_E_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    LONG check = impl_->CheckLocked(*c);
    if (check != SCARD_S_SUCCESS) return check;
  }
  return impl_->WaitTurn(*c, true);
}

LONG ResourceManager::SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
  RVQ8_SCARD_SERVICE();
  if (!ValidDisposition(disposition)) return SCARD_E_INVALID_VALUE;
  auto c = impl_->ConnectionOf(card);
  if (c == nullptr) return SCARD_E_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    if (c->reader->owner != c.get()) return SCARD_E_NOT_TRANSACTED;
  }
  LONG result = c->share == SCARD_SHARE_DIRECT ? SCARD_S_SUCCESS : impl_->Dispose(*c, disposition);
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  impl_->ReleaseTransactionLocked(*c);
  return result;
}

LONG ResourceManager::SCardStatus(SCARDHANDLE card, std::string* readerName, DWORD* state,
                                  DWORD* protocol, std::vector<BYTE>* atr) {
  RVQ8_SCARD_SERVICE();
  auto c = impl_->ConnectionOf(card);
  if (c == nullptr) return SCARD_E_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    LONG check = impl_->CheckLocked(*c);
    if (check != SCARD_S_SUCCESS) return check;
  }
  ULONG cardState = SCARD_UNKNOWN;
  NTSTATUS status = impl_->CardState(*c->reader, &cardState);
  if (!NT_SUCCESS(status)) return ScardResultOf(status);
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  LONG check = impl_->CheckLocked(*c);
  if (check != SCARD_S_SUCCESS) return check;
  if (readerName != nullptr) *readerName = c->reader->name;
  if (state != nullptr) *state = cardState;
  if (protocol != nullptr) *protocol = c->protocol;
  if (atr != nullptr) {
    if (c->reader->present && cardState >= SCARD_PRESENT) {
      *atr = c->reader->atr;
    } else {
      atr->clear();
    }
  }
  return SCARD_S_SUCCESS;
}

LONG ResourceManager::SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci,
                                    std::span<const BYTE> send, SCARD_IO_REQUEST* recvPci,
                                    std::span<BYTE> recv, DWORD* recvLength) {
  RVQ8_SCARD_SERVICE();
  if (sendPci == nullptr || send.empty() || recvLength == nullptr) {
    return SCARD_E_INVALID_PARAMETER;
  }
  if (sendPci->cbPciLength < sizeof(SCARD_IO_REQUEST)) return SCARD_E_PCI_TOO_SMALL;
  if (send.size() > kMaxCommand) return SCARD_E_INVALID_PARAMETER;
  auto c = impl_->ConnectionOf(card);
  if (c == nullptr) return SCARD_E_INVALID_HANDLE;
  LONG result = impl_->WaitTurn(*c, false);
  if (result != SCARD_S_SUCCESS) return result;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    LONG check = impl_->CheckLocked(*c);
    if (check != SCARD_S_SUCCESS) return check;
    if (c->protocol == SCARD_PROTOCOL_UNDEFINED || sendPci->dwProtocol != c->protocol) {
      return SCARD_E_PROTO_MISMATCH;
    }
  }
  std::vector<BYTE> request(sizeof(SCARD_IO_REQUEST) + send.size());
  SCARD_IO_REQUEST header{sendPci->dwProtocol, sizeof(SCARD_IO_REQUEST)};
  std::memcpy(request.data(), &header, sizeof header);
  std::copy(send.begin(), send.end(), request.begin() + sizeof header);
  std::vector<BYTE> reply(sizeof(SCARD_IO_REQUEST) + std::min(recv.size(), kMaxAnswer));
  ULONG_PTR returned = 0;
  NTSTATUS status = impl_->machine_.io().DeviceIoControl(
      c->reader->handle, IOCTL_SMARTCARD_TRANSMIT, request.data(),
      static_cast<ULONG>(request.size()), reply.data(), static_cast<ULONG>(reply.size()),
      &returned);
  if (!NT_SUCCESS(status)) return ScardResultOf(status);
  if (returned < sizeof(SCARD_IO_REQUEST) || returned > reply.size()) return SCARD_F_COMM_ERROR;
  std::size_t answer = returned - sizeof(SCARD_IO_REQUEST);
  if (answer > 0) std::memcpy(recv.data(), reply.data() + sizeof(SCARD_IO_REQUEST), answer);
  *recvLength = static_cast<DWORD>(answer);
  if (recvPci != nullptr) std::memcpy(recvPci, reply.data(), sizeof(SCARD_IO_REQUEST));
  return SCARD_S_SUCCESS;
}

LONG ResourceManager::SCardControl(SCARDHANDLE card, DWORD controlCode, std::span<const BYTE> in,
                                   std::span<BYTE> out, DWORD* bytesReturned) {
  RVQ8_SCARD_SERVICE();
  if (bytesReturned == nullptr || in.size() > kMaxCommand) return SCARD_E_INVALID_PARAMETER;
  *bytesReturned = 0;
  auto c = impl_->ConnectionOf(card);
  if (c == nullptr) return SCARD_E_INVALID_HANDLE;
  LONG result = impl_->WaitTurn(*c, false);
  if (result != SCARD_S_SUCCESS) return result;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    LONG check = impl_->CheckLocked(*c);
    if (check != SCARD_S_SUCCESS) return check;
  }
  std::size_t capacity = std::min(out.size(), kMaxAnswer);
  ULONG_PTR returned = 0;
  NTSTATUS status = impl_->machine_.io().DeviceIoControl(
      c->reader->handle, controlCode, in.empty() ? nullptr : in.data(),
      static_cast<ULONG>(in.size()), capacity == 0 ? nullptr : out.data(),
      static_cast<ULONG>(capacity), &returned);
  if (!NT_SUCCESS(status)) return ScardResultOf(status);
  if (returned > capacity) return SCARD_F_COMM_ERROR;
  *bytesReturned = static_cast<DWORD>(returned);
  return SCARD_S_SUCCESS;
}

LONG ResourceManager::SCardGetAttrib(SCARDHANDLE card, DWORD attrId, std::span<BYTE> attr,
                                     DWORD* attrLength) {
  RVQ8_SCARD_SERVICE();
  if (attrLength == nullptr) return SCARD_E_INVALID_PARAMETER;
  auto c = impl_->ConnectionOf(card);
  if (c == nullptr) return SCARD_E_INVALID_HANDLE;
  std::vector<BYTE> value;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    LONG check = impl_->CheckLocked(*c);
    if (check != SCARD_S_SUCCESS) return check;
    const Impl::Reader& r = *c->reader;
    // What the resource manager knows itself: the reader's name and whether it is in use.
    if (attrId == SCARD_ATTR_DEVICE_FRIENDLY_NAME_A || attrId == SCARD_ATTR_DEVICE_SYSTEM_NAME_A) {
      value.assign(r.name.begin(), r.name.end());
      value.push_back(0);
    } else if (attrId == SCARD_ATTR_DEVICE_FRIENDLY_NAME_W ||
               attrId == SCARD_ATTR_DEVICE_SYSTEM_NAME_W) {
      std::u16string wide;
      platform::Utf8ToUtf16(r.name, &wide);  // the names are UTF-8 (ReaderName)
      for (char16_t unit : wide) {
        value.push_back(static_cast<BYTE>(unit));
        value.push_back(static_cast<BYTE>(unit >> 8));
      }
      value.push_back(0);
      value.push_back(0);
    } else if (attrId == SCARD_ATTR_DEVICE_IN_USE) {
      DWORD inUse = r.connections > 0 ? 1 : 0;
      value.resize(4);
      std::memcpy(value.data(), &inUse, 4);
    }
  }
  if (value.empty()) {
    LONG result = impl_->WaitTurn(*c, false);
    if (result != SCARD_S_SUCCESS) return result;
    NTSTATUS status = impl_->Attribute(c->reader->handle, attrId, &value);
    if (!NT_SUCCESS(status)) return ScardResultOf(status);
  }
  *attrLength = static_cast<DWORD>(value.size());
  if (attr.empty()) return SCARD_S_SUCCESS;  // the length alone was asked
  if (attr.size() < value.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  if (!value.empty()) std::memcpy(attr.data(), value.data(), value.size());
  return SCARD_S_SUCCESS;
}

#undef RVQ8_SCARD_SERVICE

}  // namespace host
