// The I/O manager: drivers, devices and their stacks, the object namespace, requests and
// their completion and cancel, file objects, work items, and the host's view of all of it.
//
// Lock order (outermost first). Driver code runs under none of the platform mutexes.
//
//   cancel spin lock (cancelLock_, driver-visible; a cancel routine runs under it)
//     UserFile::mutex_ (an application handle's requests in flight)
//       irpMutex_      (request records)            } leaves: never held together, never
//       objectsMutex_  (drivers, devices, files)     } held while calling a driver, waiting,
//       workMutex_     (work queue and work items)   } or signalling a dispatcher object
//
// Every public routine must be called on a platform thread of this machine, except the
// destructor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/io_arena.h"
#include "platform/kernel/scheduler.h"

// A work item: the platform's record behind the driver's opaque pointer. Guarded by the I/O
// manager's workMutex_.
//
// An item is queued from IoQueueWorkItem until a worker calls its routine; queuing it again or
// freeing it meanwhile is a fault. Whether the worker has got there yet is up to timing, so the
// thread that queued the item sees it queued until it has observed the routine's start: until
// something the routine's worker published after starting the routine happens before the
// thread's present (ThreadState::workClock: it waited on an object signalled, or took a spin
// lock released, after the start, directly or through other threads). An unrelated wait or
// spin lock does not end that window, so the second IoQueueWorkItem or the IoFreeWorkItem
// is a fault however far the worker got. The routine itself, on its worker, may queue its item
// again or free it.
struct IO_WORKITEM {
  PDEVICE_OBJECT device;       // whose driver the routine belongs to
  const DRIVER_OBJECT* owner;  // the driver charged for the item until it is freed
  bool queued;                 // between IoQueueWorkItem and the call of the routine
  std::uint64_t queuedBy;      // platform thread id of the last IoQueueWorkItem's caller
  int startedOn;               // the worker index that started the routine last, or -1
  std::uint64_t startTick;     // that worker's count of routine starts at that start
  std::uint64_t runningOn;     // the worker's thread id while the routine runs, else 0
  std::uint64_t serial = 0;    // creation sequence number: reports list items in this order
};

namespace platform {

class Machine;
class ThreadState;

// Runs driver code as `driver`: pool, requests, references and handles taken meanwhile are
// charged to it. Every call from the platform into a driver goes through one.
class DriverCallScope {
 public:
  explicit DriverCallScope(const DRIVER_OBJECT* driver);
  ~DriverCallScope();
  DriverCallScope(const DriverCallScope&) = delete;
  DriverCallScope& operator=(const DriverCallScope&) = delete;

 private:
  ThreadState& thread_;
  DRIVER_OBJECT* previous_;
};

class IoManager {
 public:
  explicit IoManager(Machine& machine);
  // Stops the work queue threads (after they ran what was queued) and releases every object.
  ~IoManager();
  IoManager(const IoManager&) = delete;
  IoManager& operator=(const IoManager&) = delete;

  // ---- Host: drivers ------------------------------------------------------------------------

  // Builds the driver object of service `name` and calls `entry` with the registry path
  // "\REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services\<name>". Dispatch entries the driver
  // leaves unset answer STATUS_INVALID_DEVICE_REQUEST. On failure no driver stays loaded.
  NTSTATUS LoadDriver(std::string_view name, PDRIVER_INITIALIZE entry, DRIVER_OBJECT** driver);
  // Calls DriverUnload, then checks that the driver gave everything back: devices, requests,
  // work items, references, handles and pool; any leak is a bug check listing each item.
  // STATUS_INVALID_DEVICE_REQUEST (and nothing done) for a driver without DriverUnload.
  NTSTATUS UnloadDriver(DRIVER_OBJECT* driver);

  // ---- Host: applications -------------------------------------------------------------------

  // An application's open handle on a device (user mode).
  class UserFile {
   public:
    FILE_OBJECT* file() const { return file_; }

   private:
    friend class IoManager;
    FILE_OBJECT* file_ = nullptr;
    Mutex mutex_;
    bool closed_ RVQ8_GUARDED_BY(mutex_) = false;
    // Device-control requests sent and not yet completed.
    std::set<IRP*> inFlight_ RVQ8_GUARDED_BY(mutex_);
  };
  using UserHandle = std::shared_ptr<UserFile>;

  // Opens the device `name` (or `device`) as an application would: IRP_MJ_CREATE in user mode
  // to the top of its stack. STATUS_OBJECT_NAME_NOT_FOUND, STATUS_ACCESS_DENIED for a second
  // open of an exclusive device, or the driver's status.
  NTSTATUS OpenForUser(std::u16string_view name, ACCESS_MASK access, UserHandle* handle);
  NTSTATUS OpenForUser(DEVICE_OBJECT* device, ACCESS_MASK access, UserHandle* handle);
  // Sends a device-control request in user mode and waits for it. The code's access bits must
  // have been granted at the open (else STATUS_ACCESS_DENIED, nothing sent). `returned` gets
  // IoStatus.Information. `serviceWait`: the caller is a service thread waiting for an outside
  // event (a card-tracking request), so its wait is an idle one that neither the deadlock
  // report nor the liveness watchdog counts.
  NTSTATUS DeviceIoControl(const UserHandle& handle, ULONG code, const void* input,
                           ULONG inputLength, void* output, ULONG outputLength,
                           ULONG_PTR* returned, bool serviceWait = false);
  // Cancels the handle's requests in flight (from another thread than the ones waiting).
  void CancelIo(const UserHandle& handle);
  // IRP_MJ_CLEANUP now; IRP_MJ_CLOSE when the file object's last reference goes.
  void Close(const UserHandle& handle);

  // ---- For other platform components --------------------------------------------------------

  // The device named `name` in the object namespace, without a reference; null if none.
  DEVICE_OBJECT* FindDevice(std::u16string_view name);
  // The object name of a device ("\Device\..."), empty for an unnamed or unknown one.
  std::u16string NameOf(const DEVICE_OBJECT* device) const;
  // Sends `irp` (its next stack location prepared) and waits until it came back: a
  // completion routine stops the completion there, so the caller still owns the request.
  // Returns IoStatus.Status.
  NTSTATUS CallDriverAndWait(DEVICE_OBJECT* device, IRP* irp);

  // ---- Inspection ---------------------------------------------------------------------------

  enum class ObjectState {
    Unknown,  // not a device or file object of this machine (or long gone)
    Live,
    Deleted,  // IoDeleteDevice done; the memory stays while references remain
    Freed,    // gone; kept briefly so that a late use is recognised
  };
  ObjectState StateOf(const void* object) const;
  // References on a device or file object (a device's own counts while it is not deleted).
  LONG PointerCount(const void* object) const;
  // File objects open on `device` (its ReferenceCount): opened and not yet closed, the
  // close request included. 0 for a device that is gone.
  LONG OpenFilesOn(const DEVICE_OBJECT* device) const;
  // Requests allocated while `driver` ran (null: by the platform) and not yet freed.
  std::size_t OutstandingRequests(const DRIVER_OBJECT* driver) const;
  // One line per request not yet freed, oldest first: where it stands and since when. Part
  // of the scheduler's hang reports (it runs under the dispatcher lock).
  std::string DescribeOutstandingRequests() const;
  // The oldest request in flight (sent by its sender and not yet back with it) that does not
  // wait for an outside event: what the liveness watchdog times. Runs under the dispatcher
  // lock.
  std::optional<Scheduler::RequestAge> OldestRequestInFlight() const;
  // Marks `irp`, which the caller holds now, as waiting for an event from outside the machine
  // (a device's data, a card's arrival, a wake signal) until it is back with its sender: the
  // liveness watchdog leaves it out. Service waits of DeviceIoControl, wait-wake requests of
  // PoRequestPowerIrp and the USB stack's IN transfers are marked so.
  void MarkAwaitingOutsideEvent(IRP* irp);
  // Work items allocated and not yet freed, plus jobs queued and not yet started.
  std::size_t PendingWork();
  // Jobs queued and not yet started, plus those running: work that is still to end. A work
  // item a driver keeps allocated between uses (set aside so that it is there when needed) is
  // not work while it is neither queued nor running.
  std::size_t ActiveWork();
  // Device objects of `driver` whose memory is still there: not deleted, or deleted and still
  // referenced. The driver's image cannot go while one is left.
  std::size_t DevicesOf(const DRIVER_OBJECT* driver) const;

  // ---- Behind the C-style surface (io.h) ----------------------------------------------------

  NTSTATUS CreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, PUNICODE_STRING name,
                        DEVICE_TYPE type, ULONG characteristics, bool exclusive,
                        DEVICE_OBJECT** device);
  void DeleteDevice(DEVICE_OBJECT* device);
  DEVICE_OBJECT* AttachDevice(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
  void DetachDevice(DEVICE_OBJECT* lower);
  DEVICE_OBJECT* AttachedDevice(DEVICE_OBJECT* device, bool reference);
  // The bottom of the stack `device` belongs to, referenced for the caller.
  DEVICE_OBJECT* BaseDevice(DEVICE_OBJECT* device);
  LONG Reference(void* object);
  LONG Dereference(void* object);
  NTSTATUS GetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK access, FILE_OBJECT** file,
                                  DEVICE_OBJECT** device);

  IRP* AllocateIrp(CCHAR stackSize, bool mayFail, const DRIVER_OBJECT* owner);
  void InitializeIrp(IRP* irp, USHORT packetSize, CCHAR stackSize);
  void ReuseIrp(IRP* irp, NTSTATUS status);
  void FreeIrp(IRP* irp);
  NTSTATUS CallDriver(DEVICE_OBJECT* device, IRP* irp);
  // Dispatches a power request that the power manager held back at `device` (its location is
  // current and marked pending).
  NTSTATUS DispatchHeld(DEVICE_OBJECT* device, IRP* irp);
  void CompleteRequest(IRP* irp);
  IRP* BuildDeviceIoControl(ULONG code, DEVICE_OBJECT* device, PVOID input, ULONG inputLength,
                            PVOID output, ULONG outputLength, bool internal, PKEVENT event,
                            PIO_STATUS_BLOCK ioStatus, KPROCESSOR_MODE mode);
  // `pinned`: the caller (the platform) holds the request; one finished meanwhile answers
  // FALSE. Otherwise a finished request is a driver's fault.
  bool CancelIrp(IRP* irp, bool pinned = false);
  KSPIN_LOCK* cancelLock() { return &cancelLock_; }
  // Checks that the calling driver may still use `irp` (`routine` names the entry for the
  // report): the request is live, and the completion has not passed every location the
  // driver held. A request's owner, the driver that requested it and the platform itself may
  // use it until it is freed.
  void VerifyUse(IRP* irp, const char* routine);
  // `driver` asked for `irp` (PoRequestPowerIrp): it may use the request, to cancel it, until
  // the request is freed after its callback, wherever the completion has got to.
  void SetRequester(IRP* irp, const DRIVER_OBJECT* driver);
  // IoMarkIrpPending marked the current location: the dispatch running there must return
  // STATUS_PENDING.
  void MarkPending(IRP* irp);

  IO_WORKITEM* AllocateWorkItem(DEVICE_OBJECT* device);
  void QueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, PVOID context);
  void FreeWorkItem(IO_WORKITEM* item);

 private:
  // ---- Object records: guarded by objectsMutex_ ----
  struct ObjectRecord {
    enum class Kind { Device, File };
    explicit ObjectRecord(Kind k) : kind(k) {}
    virtual ~ObjectRecord() = default;
    const Kind kind;
    ObjectState state = ObjectState::Live;
    // References, with the device's own while it is not deleted and the opener's for a file.
    LONG pointerCount = 1;
    // Who holds references (null: the platform); reported when a driver unloads.
    std::map<const DRIVER_OBJECT*, LONG> heldBy;
    std::uint64_t serial = 0;  // creation sequence number: reports list objects in this order
  };
  struct DeviceRecord : ObjectRecord {
    DeviceRecord() : ObjectRecord(Kind::Device) {}
    DEVICE_OBJECT device{};
    DEVOBJ_EXTENSION extension{};
    std::unique_ptr<std::byte[]> deviceExtension;
    std::u16string name;  // empty for an unnamed device
  };
  struct FileRecord : ObjectRecord {
    FileRecord() : ObjectRecord(Kind::File) {}
    FILE_OBJECT file{};
    DEVICE_OBJECT* target = nullptr;  // top of the stack at the open; referenced
    KPROCESSOR_MODE mode = KernelMode;
    ACCESS_MASK access = 0;    // as asked at the open
    bool opened = false;       // the driver accepted the create
    bool cleanupSent = false;  // guarded by objectsMutex_ like the rest
  };
  struct DriverRecord {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string driverName;
    std::u16string registryPath;
    std::u16string serviceKey;
  };

  // ---- Request records: guarded by irpMutex_ ----
  enum class IrpKind {
    Allocated,     // IoAllocateIrp: its owner's completion routine must stop the completion
    Built,         // IoBuildDeviceIoControlRequest or an application's: completes by itself
    DriverMemory,  // IoInitializeIrp on the driver's own memory
  };
  // One IoCallDriver in progress: whether its dispatch marked the request pending is learnt
  // when the completion passes its stack location, which may be before or after it returns.
  struct CallFrame {
    int location;
    bool observed = false;
    bool sawPending = false;
    NTSTATUS completedWith = 0;  // IoStatus.Status as the completion passed the location
    bool marked = false;         // IoMarkIrpPending at the location before the dispatch returned
  };
  struct IrpRecord {
    IrpKind kind = IrpKind::Allocated;
    const DRIVER_OBJECT* owner = nullptr;  // charged with the request until it is freed
    const DRIVER_OBJECT* requester = nullptr;  // asked for it: may use it until it is freed
    std::size_t bytes = 0;
    bool freed = false;  // freed by its owner (or completed, for Built)
    int pins = 0;        // calls in progress that still touch the memory
    std::vector<CallFrame*> frames;
    std::vector<int> expectPending;  // per location: dispatches that returned STATUS_PENDING
                                     // before the completion passed the location
    ULONG outputLength = 0;          // Built: the caller's output buffer
    bool bufferedOutput = false;     // Built, METHOD_BUFFERED: Information may not exceed it
    UserFile* userFile = nullptr;    // Built for an application's handle
    // Per location: the drivers the request was dispatched to there (several when one
    // skipped its location and passed the request on) since the completion last passed it.
    std::vector<std::vector<const DRIVER_OBJECT*>> holders;
    // Drivers the completion passed and that have not been sent the request again: the
    // request is no longer theirs to use.
    std::vector<const DRIVER_OBJECT*> finished;
    std::uint64_t serial = 0;        // creation sequence number: reports use this order
    std::int64_t created = 0;        // virtual uptime at allocation
    // Virtual uptime when its sender passed it to the top of a stack (IoCallDriver at the
    // first location); -1 while it is with its sender.
    std::int64_t sentAt = -1;
    bool awaitsOutsideEvent = false;  // until it is back with its sender
    // Drivers that used an earlier request at this address (owned, asked for, held or were
    // done with it) and have not been given this one: a pointer they still use is stale.
    std::vector<const DRIVER_OBJECT*> earlierUsers;
  };

  // A record for a new request `irp`, reset to its defaults; irpMutex_ held. At an address
  // that served earlier requests, the record keeps who used them (earlierUsers).
  IrpRecord& NewIrpRecordLocked(const IRP* irp);
  // Forgets the record of a request in the driver's own memory; irpMutex_ held.
  void DropIrpRecordLocked(const IRP* irp);
  // Whether `driver` uses a stale pointer: it used an earlier request at the address and was
  // not given this one (owner, requester or holder).
  static bool StaleLocked(const IrpRecord& record, const DRIVER_OBJECT* driver);

  class IrpPin;
  class FrameGuard;
  friend class IrpPin;
  friend class FrameGuard;

  // Bug checks when `driver` still holds anything; `when` says how it went away.
  void VerifyNothingLeft(DRIVER_OBJECT* driver, const std::string& when);

  // Object helpers; "Locked" ones need objectsMutex_.
  DeviceRecord* DeviceLocked(const void* object) const;
  ObjectRecord* ObjectLocked(const void* object) const;
  DEVICE_OBJECT* TopLocked(DEVICE_OBJECT* device) const;
  void AddRefLocked(ObjectRecord* record, const DRIVER_OBJECT* by);
  // Drops one reference; returns true when it was the last.
  bool DropRefLocked(ObjectRecord* record, const DRIVER_OBJECT* by);
  void RetireLocked(ObjectRecord* record);
  void ReleaseDevice(DEVICE_OBJECT* device);  // drops a platform reference
  void LastFileReference(FileRecord* record);
  NTSTATUS OpenFile(std::u16string_view name, DEVICE_OBJECT* named, ACCESS_MASK access,
                    KPROCESSOR_MODE mode, FILE_OBJECT** file);
  NTSTATUS SendFileRequest(FileRecord* record, UCHAR major, bool mayFail);

  // Request helpers; "Locked" ones need irpMutex_.
  // The live record of `irp`, or null with the check it fails: INVALID_IRP for a pointer that
  // never was a request, IRP_USED_AFTER_FREE for a freed one.
  IrpRecord* FindIrpLocked(const IRP* irp, const char** code);
  // Whether `driver` is done with the request: the completion passed it, and it holds no
  // other location and is not the owner.
  static bool FinishedLocked(const IrpRecord& record, const DRIVER_OBJECT* driver);
  void UnpinIrp(IRP* irp);
  void ReleaseIrpMemoryLocked(IRP* irp, IrpRecord& record);
  void PassLocation(IRP* irp, int location, bool pending, NTSTATUS status);
  // The dispatch half of CallDriver: the request stands at `device`'s location.
  NTSTATUS Dispatch(ThreadState& self, DEVICE_OBJECT* device, IRP* irp);
  void FinishRequest(IRP* irp);

  // Work queue.
  void StartWorkers();
  // Registers a worker with the next free index and keeps a reference on its thread object;
  // workMutex_ held. The caller starts it (StartWorker) once the lock is released.
  ThreadState* AddWorkerLocked();
  void StartWorker(ThreadState* worker);
  void WorkerMain();
  // A worker above the base count found the queue empty: it leaves the pool; workMutex_ held.
  void RetireWorkerLocked(ThreadState& self);
  void Enqueue(std::function<void()> job);
  void SetWorkReady();

  Machine& machine_;
  KSPIN_LOCK cancelLock_ = 0;  // the machine's cancel spin lock
  // Creation sequence numbers of objects, requests and work items.
  std::atomic<std::uint64_t> nextSerial_{0};

  mutable std::mutex objectsMutex_;
  // Guarded by objectsMutex_, with the object fields the platform changes after creation:
  // DRIVER_OBJECT::DeviceObject, DEVICE_OBJECT::NextDevice, AttachedDevice and ReferenceCount,
  // DEVOBJ_EXTENSION::AttachedTo. Drivers read those without it, as on the real system.
  std::unordered_map<DRIVER_OBJECT*, std::unique_ptr<DriverRecord>> drivers_;
  std::unordered_map<const void*, std::unique_ptr<ObjectRecord>> objects_;
  std::deque<const void*> objectQuarantine_;            // freed objects, oldest first
  std::map<std::u16string, DEVICE_OBJECT*> namespace_;  // UpcaseName(name) -> device
  ULONG nextDeviceNumber_ = 0;                          // for auto-generated names

  mutable std::mutex irpMutex_;
  // Guarded by irpMutex_:
  // Live requests, the quarantined ones and, for each retired block of the arena, the record
  // of its last request (freed), which the block's next request takes over.
  std::unordered_map<const IRP*, IrpRecord> irps_;
  std::deque<const IRP*> irpQuarantine_;             // freed requests, oldest first
  RequestArena irpArena_;                            // the memory of every request
  // Records of retired requests, kept for new ones with their lists' room, so that a request
  // costs no heap allocation of its own once the machine runs.
  std::vector<std::unordered_map<const IRP*, IrpRecord>::node_type> spareIrpRecords_;

  std::mutex workMutex_;
  // Guarded by workMutex_:
  std::deque<std::function<void()>> work_;
  std::set<IO_WORKITEM*> workItems_;
  std::size_t runningJobs_ = 0;  // jobs a worker has taken and not yet returned from
  bool stopping_ = false;
  // Set once per queued job; the workers wait on it (idle waits). Dispatcher object.
  KEVENT workReady_{};
  std::once_flag workersStarted_;
  // Guarded by workMutex_ (after workersStarted_): the workers' thread objects, each
  // referenced until the destructor saw it end or the worker left the pool.
  std::vector<KTHREAD*> workers_;
  int baseWorkers_ = 0;            // workers with an index below this never leave the pool
  int nextIndex_ = 0;              // indexes handed out so far
  std::size_t idleWorkers_ = 0;    // workers not running a job; workMutex_
  std::vector<int> freeIndexes_;   // indexes of workers that left, reused smallest first
  // Per worker index: the routine starts counted there by workers that left, so that the
  // next worker with that index goes on counting from there (ThreadState::workClock).
  std::vector<std::uint64_t> indexTicks_;
};

}  // namespace platform
