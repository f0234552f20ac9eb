// Requests: allocation, stack locations, dispatch, completion, device-control requests built
// by the I/O manager, and cancel.
//
// The contract of a request, as the verifier holds drivers to it:
// - IoCallDriver moves the request one location down and calls the target's dispatch. After
//   the dispatch returns, the request may already be completed and freed: the platform then
//   only looks at its own record, and the memory itself stays until the call is over.
// - A dispatch that returns STATUS_PENDING must have marked its location pending, either
//   itself (IoMarkIrpPending) or through the completion's propagation from the location below.
//   This is checked when both are known: the dispatch returned and the completion passed the
//   location, in whichever order they happen.
// - IoCompleteRequest walks up from the current location. At each location it takes
//   PendingReturned from SL_PENDING_RETURNED and calls the completion routine stored there (by
//   the driver above) if its invoke flags match the outcome, passing the device of the
//   location above (null at the top); with no routine, pending moves up one location. A
//   routine that returns STATUS_MORE_PROCESSING_REQUIRED stops the walk: the request is its
//   owner's again, to free or to complete once more from where it stands.
// - At the top, a request built by the I/O manager finishes by itself (output copied back,
//   status block set, event signalled, request freed). A request from IoAllocateIrp must
//   have been stopped by its owner's completion routine before it gets there.
// - A driver uses a request only while it holds it: from the call of its dispatch until the
//   completion passes its location (a completion routine of its own stops the completion
//   there). Every platform entry that takes a request checks this against the calling
//   driver; the request's owner may use it until it frees it. A freed request's memory
//   waits in a quarantine, then goes back to the arena, which hands it out again only after
//   the blocks retired before it; its record stays meanwhile (a use is a use after free) and
//   the block's next request remembers the drivers that used the earlier ones, so that a
//   stale pointer of theirs to the reused block is still a use after free.
// - A dispatch that marked its location pending returns STATUS_PENDING; one that saw the
//   request completed through its location returns the status it was completed with.
#include <algorithm>
#include <cstring>

#include "platform/kernel/faults.h"
#include "platform/kernel/io_internal.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/power.h"

namespace platform {

using io_detail::AtMost;

namespace {

// Freed requests whose memory is kept (poisoned, filled with 0xDD) a while before it goes back
// to the arena; their records say "freed" meanwhile and after.
constexpr std::size_t kIrpQuarantine = 256;

// What fills a buffered request's system buffer beyond the caller's input: a driver that
// answers more than it wrote hands this back instead of zeros that look like data.
constexpr unsigned char kSystemBufferPoison = 0xB5;

constexpr const char* kUsedAfterFree = "IRP_USED_AFTER_FREE";
constexpr const char* kUsedAfterCompletion = "IRP_USED_AFTER_COMPLETION";

std::string DriverName(const DRIVER_OBJECT* driver) {
  if (driver == nullptr) return "the platform";
  return io_detail::Narrow(io_detail::View(&driver->DriverName));
}

// The stack locations lie directly behind the request in the same block. Location n, counted from
// 1, is element n - 1, and the highest number belongs to the driver called first.
IO_STACK_LOCATION* StackBase(IRP* irp) { return reinterpret_cast<IO_STACK_LOCATION*>(irp + 1); }

// Looks at the two severity bits: 0xC0000010 gives 3 and is an error, while the warning 0x80000005
// gives 2 and is not. FinishRequest therefore still copies output for warnings, which NT_SUCCESS
// would count as failures.
bool IsError(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

// Dispatches for these major functions run at PASSIVE_LEVEL.
bool NeedsPassive(UCHAR major) {
  return major == IRP_MJ_CREATE || major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE ||
         major == IRP_MJ_PNP;
}

// Wipes the whole packet, so whatever must survive has to be saved by the caller, as ReuseIrp
// does.
void RawInitialize(IRP* irp, USHORT packetSize, CCHAR stackSize) {
  std::memset(static_cast<void*>(irp), 0, packetSize);
  irp->Type = IO_TYPE_IRP;
  irp->Size = packetSize;
  irp->StackCount = stackSize;
  // The request starts one above its top location. With three locations, CurrentLocation is 4 and
  // the pointer stands just past the array; the first IoCallDriver brings them to location 3,
  // element 2. The number and the pointer must move together from here on.
  irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
  InitializeListHead(&irp->ThreadListEntry);
  irp->Tail.Overlay.CurrentStackLocation = StackBase(irp) + stackSize;
}

// Stops the completion walk so that the request stays with the thread in CallDriverAndWait. The
// event lives on that thread's stack, so the context must not be touched once it is set.
NTSTATUS WakeOwner(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Keeps a request's record and memory alive for the duration of a call.
class IoManager::IrpPin {
 public:
  // `freed` (optional) is set instead of a bug check when the request was already freed.
  // `finishedCode` is the check failed by a calling driver that is done with the request.
  IrpPin(IoManager& io, IRP* irp, const char* operation, bool* freed, const char* finishedCode)
      : io_(io), irp_(irp) {
    const DRIVER_OBJECT* caller = CurrentThread().driver;
    const char* code = nullptr;
    bool finished = false;
    {
      std::lock_guard<std::mutex> guard(io_.irpMutex_);
      IrpRecord* record = io_.FindIrpLocked(irp, &code);
      if (record != nullptr && StaleLocked(*record, caller)) {
        record = nullptr;
        code = kUsedAfterFree;
      }
      if (record == nullptr) {
        if (freed != nullptr && code == kUsedAfterFree) code = nullptr;
      } else if (FinishedLocked(*record, caller)) {
        code = finishedCode;
        finished = true;
      } else {
        ++record->pins;
        record_ = record;
        owner_ = record->owner;
      }
    }
    if (freed != nullptr) *freed = record_ == nullptr && code == nullptr;
    if (code != nullptr) {
      std::string what = finished ? "after the completion passed every location " +
                                        DriverName(caller) + " held"
                         : code == kUsedAfterFree ? "on a request that is already freed"
                                                  : "on something that is not a request";
      BugCheck(code, irp, std::string(operation) + " " + what);
    }
  }
  ~IrpPin() {
    if (record_ != nullptr) io_.UnpinIrp(irp_);
  }
  IrpPin(const IrpPin&) = delete;
  IrpPin& operator=(const IrpPin&) = delete;
  bool pinned() const { return record_ != nullptr; }
  const DRIVER_OBJECT* owner() const { return owner_; }

 private:
  IoManager& io_;
  IRP* irp_;
  IrpRecord* record_ = nullptr;
  const DRIVER_OBJECT* owner_ = nullptr;
};

// Registers one IoCallDriver on the request's record for the pending-mark check.
class IoManager::FrameGuard {
 public:
  // The request was sent to `driver` at `location`: that driver holds it now.
  FrameGuard(IoManager& io, IRP* irp, int location, const DRIVER_OBJECT* driver)
      : io_(io), irp_(irp) {
    frame_.location = location;
    std::lock_guard<std::mutex> guard(io_.irpMutex_);
    IrpRecord& record = io_.irps_.at(irp);
    record.frames.push_back(&frame_);
    if (record.holders.size() <= static_cast<std::size_t>(location)) {
      record.holders.resize(location + 1);
    }
    record.holders[location].push_back(driver);
    std::erase(record.finished, driver);
    std::erase(record.earlierUsers, driver);
  }
  ~FrameGuard() {
    if (!finished_) Remove();
  }
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;

  struct Violation {
    const char* code = nullptr;  // null: none
    std::string detail;
  };

  // The dispatch returned `status`.
  Violation Finish(NTSTATUS status) {
    std::lock_guard<std::mutex> guard(io_.irpMutex_);
    IrpRecord& record = Remove();
    finished_ = true;
    // Spelt out only for a violation: this runs on every dispatch.
    auto where = [&] {
      return "the dispatch at stack location " + std::to_string(frame_.location);
    };
    if (status != STATUS_PENDING) {
      if (frame_.marked) {
        return {"IRP_MARKED_PENDING_NOT_RETURNED",
                where() + " marked the request pending (IoMarkIrpPending) but returned " +
                    io_detail::Hex(static_cast<ULONG>(status)) + " instead of STATUS_PENDING"};
      }
      if (frame_.observed && status != frame_.completedWith) {
        return {"IRP_RETURNED_STATUS_MISMATCH",
                where() + " returned " + io_detail::Hex(static_cast<ULONG>(status)) +
                    ", but the request was completed through that location with " +
                    io_detail::Hex(static_cast<ULONG>(frame_.completedWith))};
      }
      return {};
    }
    if (frame_.observed) {
      if (frame_.sawPending) return {};
      return {"IRP_PENDING_NOT_MARKED",
              where() +
                  " returned STATUS_PENDING, but the request was completed through that "
                  "location without SL_PENDING_RETURNED (IoMarkIrpPending missing)"};
    }
    if (record.expectPending.size() <= static_cast<std::size_t>(frame_.location)) {
      record.expectPending.resize(frame_.location + 1);
    }
    ++record.expectPending[frame_.location];
    return {};
  }

 private:
  IrpRecord& Remove() {
    IrpRecord& record = io_.irps_.at(irp_);
    auto it = std::find(record.frames.begin(), record.frames.end(), &frame_);
    if (it != record.frames.end()) record.frames.erase(it);
    return record;
  }
  IoManager& io_;
  IRP* irp_;
  CallFrame frame_;
  bool finished_ = false;
};

// ---- Records ----------------------------------------------------------------------------------

IoManager::IrpRecord* IoManager::FindIrpLocked(const IRP* irp, const char** code) {
  auto it = irps_.find(irp);
  if (it != irps_.end() && !it->second.freed) {
    *code = nullptr;
    return &it->second;
  }
  *code = it != irps_.end() || irpArena_.Contains(irp) ? kUsedAfterFree : "INVALID_IRP";
  return nullptr;
}

bool IoManager::FinishedLocked(const IrpRecord& record, const DRIVER_OBJECT* driver) {
  if (driver == nullptr || driver == record.owner || driver == record.requester) return false;
  if (std::find(record.finished.begin(), record.finished.end(), driver) ==
      record.finished.end()) {
    return false;
  }
  for (const auto& drivers : record.holders) {
    if (std::find(drivers.begin(), drivers.end(), driver) != drivers.end()) return false;
  }
  return true;
}

bool IoManager::StaleLocked(const IrpRecord& record, const DRIVER_OBJECT* driver) {
  if (driver == nullptr || record.earlierUsers.empty()) return false;
  if (driver == record.owner || driver == record.requester) return false;
  if (std::find(record.earlierUsers.begin(), record.earlierUsers.end(), driver) ==
      record.earlierUsers.end()) {
    return false;
  }
  for (const auto& drivers : record.holders) {
    if (std::find(drivers.begin(), drivers.end(), driver) != drivers.end()) return false;
  }
  return true;
}

void IoManager::VerifyUse(IRP* irp, const char* routine) {
  const DRIVER_OBJECT* caller = CurrentThread().driver;
  const char* code = nullptr;
  {
    std::lock_guard<std::mutex> guard(irpMutex_);
    IrpRecord* record = FindIrpLocked(irp, &code);
    if (record != nullptr && StaleLocked(*record, caller)) {
      code = kUsedAfterFree;
    } else if (record != nullptr && FinishedLocked(*record, caller)) {
      code = kUsedAfterCompletion;
    }
  }
  if (code == nullptr) return;
  BugCheck(code, irp,
           std::string(routine) + " " +
               (code == kUsedAfterCompletion
                    ? "by " + DriverName(caller) +
                          " after the completion passed every location it held"
                : code == kUsedAfterFree ? "on a request that is already freed"
                                         : "on something that is not a request"));
}

void IoManager::SetRequester(IRP* irp, const DRIVER_OBJECT* driver) {
  std::lock_guard<std::mutex> guard(irpMutex_);
  const char* code = nullptr;
  IrpRecord* record = FindIrpLocked(irp, &code);
  if (record != nullptr) record->requester = driver;
}

void IoManager::MarkPending(IRP* irp) {
  std::lock_guard<std::mutex> guard(irpMutex_);
  for (CallFrame* frame : irps_.at(irp).frames) {
    if (frame->location == irp->CurrentLocation && !frame->observed) frame->marked = true;
  }
}

void IoManager::UnpinIrp(IRP* irp) {
  std::lock_guard<std::mutex> guard(irpMutex_);
  IrpRecord& record = irps_.at(irp);
  // The last pin to go releases a request that was freed during the call. A request that is still
  // live just loses its pin.
  if (--record.pins == 0 && record.freed) ReleaseIrpMemoryLocked(irp, record);
}

void IoManager::ReleaseIrpMemoryLocked(IRP* irp, IrpRecord& record) {
  if (record.kind == IrpKind::DriverMemory) {
    DropIrpRecordLocked(irp);
    return;
  }
  std::memset(static_cast<void*>(irp), 0xDD, record.bytes);
  irpArena_.Freed(irp, record.bytes);
  irpQuarantine_.push_back(irp);
  while (irpQuarantine_.size() > kIrpQuarantine) {
    const IRP* oldest = irpQuarantine_.front();
    irpQuarantine_.pop_front();
    // The record stays, freed, until the block's next request takes it over.
    irpArena_.Retire(oldest, irps_.at(oldest).bytes);
  }
}

namespace {
void AddUser(std::vector<const DRIVER_OBJECT*>& users, const DRIVER_OBJECT* driver) {
  if (driver != nullptr && std::find(users.begin(), users.end(), driver) == users.end()) {
    users.push_back(driver);
  }
}
}  // namespace

IoManager::IrpRecord& IoManager::NewIrpRecordLocked(const IRP* irp) {
  auto it = irps_.find(irp);
  const bool sameBlock = it != irps_.end();
  std::unordered_map<const IRP*, IrpRecord>::node_type node;
  if (sameBlock) {
    node = irps_.extract(it);  // the block's last request: freed and retired
  } else if (!spareIrpRecords_.empty()) {
    node = std::move(spareIrpRecords_.back());
    spareIrpRecords_.pop_back();
    node.key() = irp;
  } else {
    IrpRecord& record = irps_[irp];
    record = IrpRecord{};
    return record;
  }
  // Every field back to its default; the lists are emptied but keep their room (each list of
  // holders too, which an empty one stands for no holder). Who used the earlier request at
  // this address is kept, for as long as they are not given the new one.
  IrpRecord& old = node.mapped();
  IrpRecord fresh;
  fresh.earlierUsers = std::move(old.earlierUsers);
  if (sameBlock) {
    AddUser(fresh.earlierUsers, old.owner);
    AddUser(fresh.earlierUsers, old.requester);
    for (const auto& drivers : old.holders) {
      for (const DRIVER_OBJECT* driver : drivers) AddUser(fresh.earlierUsers, driver);
    }
    for (const DRIVER_OBJECT* driver : old.finished) AddUser(fresh.earlierUsers, driver);
  } else {
    fresh.earlierUsers.clear();
  }
  for (auto& drivers : old.holders) drivers.clear();
  fresh.frames = std::move(old.frames);
  fresh.frames.clear();
  fresh.expectPending = std::move(old.expectPending);
  fresh.expectPending.clear();
  fresh.holders = std::move(old.holders);
  fresh.finished = std::move(old.finished);
  fresh.finished.clear();
  old = std::move(fresh);
  return irps_.insert(std::move(node)).position->second;
}

void IoManager::DropIrpRecordLocked(const IRP* irp) {
  constexpr std::size_t kSpareRecords = 64;
  auto node = irps_.extract(irp);
  if (!node.empty() && spareIrpRecords_.size() < kSpareRecords) {
    spareIrpRecords_.push_back(std::move(node));
  }
}

// ---- Allocation -------------------------------------------------------------------------------

IRP* IoManager::AllocateIrp(CCHAR stackSize, bool mayFail, const DRIVER_OBJECT* owner) {
  AtMost(DISPATCH_LEVEL, "IoAllocateIrp", nullptr);
  if (stackSize < 1) {
    BugCheck("INVALID_IRP_STACK_SIZE", nullptr,
             "IoAllocateIrp with stack size " + std::to_string(stackSize));
  }
  if (mayFail && machine_.faults().ShouldFail(FaultSite::Irp)) return nullptr;
  USHORT bytes = IoSizeOfIrp(stackSize);
  std::lock_guard<std::mutex> guard(irpMutex_);
  auto* irp = static_cast<IRP*>(irpArena_.Allocate(bytes));
  RawInitialize(irp, bytes, stackSize);
  IrpRecord& record = NewIrpRecordLocked(irp);
  record.kind = IrpKind::Allocated;
  record.owner = owner;
  // The allocating thread's driver has this request in hand, also when the platform owns it
  // (a request the platform sends while it runs on that driver's behalf).
  std::erase(record.earlierUsers, owner);
  std::erase(record.earlierUsers, CurrentThread().driver);
  record.bytes = bytes;
  record.serial = ++nextSerial_;
  record.created = machine_.scheduler().Now();
  return irp;
}

void IoManager::InitializeIrp(IRP* irp, USHORT packetSize, CCHAR stackSize) {
  if (stackSize < 1 || packetSize < IoSizeOfIrp(stackSize)) {
    BugCheck("INVALID_IRP_STACK_SIZE", irp,
             "IoInitializeIrp of " + std::to_string(packetSize) + " bytes for " +
                 std::to_string(stackSize) + " stack locations");
  }
  const char* code = nullptr;
  {
    std::lock_guard<std::mutex> guard(irpMutex_);
    auto it = irps_.find(irp);
    if (it == irps_.end() && irpArena_.Contains(irp)) {
      code = kUsedAfterFree;
    } else if (it == irps_.end()) {
      IrpRecord& record = NewIrpRecordLocked(irp);
      record.kind = IrpKind::DriverMemory;
      record.owner = CurrentThread().driver;
      record.bytes = packetSize;
      record.serial = ++nextSerial_;
      record.created = machine_.scheduler().Now();
    } else if (it->second.freed) {
      code = kUsedAfterFree;
    } else if (it->second.bytes < packetSize) {
      code = "INVALID_IRP_STACK_SIZE";
    } else {
      it->second.holders.clear();
      it->second.finished.clear();
    }
  }
  if (code != nullptr) BugCheck(code, irp, "IoInitializeIrp on a freed or smaller request");
  RawInitialize(irp, packetSize, stackSize);
}

void IoManager::ReuseIrp(IRP* irp, NTSTATUS status) {
  IrpPin pin(*this, irp, "IoReuseIrp", nullptr, kUsedAfterCompletion);
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
    BugCheck("CANCEL_ROUTINE_SET_AT_REUSE", irp,
             "IoReuseIrp on a request that still has a cancel routine");
  }
  UCHAR allocationFlags = irp->AllocationFlags;
  RawInitialize(irp, IoSizeOfIrp(irp->StackCount), irp->StackCount);
  irp->AllocationFlags = allocationFlags;
  irp->IoStatus.Status = status;
  std::lock_guard<std::mutex> guard(irpMutex_);
  IrpRecord& record = irps_.at(irp);
  record.holders.clear();
  record.finished.clear();
  record.sentAt = -1;
  record.awaitsOutsideEvent = false;
}

void IoManager::FreeIrp(IRP* irp) {
  AtMost(DISPATCH_LEVEL, "IoFreeIrp", irp);
  const char* code = nullptr;
  {
    std::lock_guard<std::mutex> guard(irpMutex_);
    auto it = irps_.find(irp);
    if (it == irps_.end()) {
      code = irpArena_.Contains(irp) ? "IRP_FREED_TWICE" : "INVALID_IRP";
    } else if (it->second.freed || StaleLocked(it->second, CurrentThread().driver)) {
      code = "IRP_FREED_TWICE";
    } else if (it->second.kind == IrpKind::DriverMemory) {
      code = "INVALID_IRP";
    } else {
      IrpRecord& record = it->second;
      if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0) {
        delete[] static_cast<std::byte*>(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
        irp->Flags &= ~IRP_DEALLOCATE_BUFFER;
      }
      record.freed = true;
      if (record.pins == 0) ReleaseIrpMemoryLocked(irp, record);
    }
  }
  if (code != nullptr) {
    BugCheck(code, irp,
             std::strcmp(code, "IRP_FREED_TWICE") == 0
                 ? "IoFreeIrp on a request that was already freed"
                 : "IoFreeIrp on a request that IoAllocateIrp did not return");
  }
}

// ---- Dispatch ---------------------------------------------------------------------------------

NTSTATUS IoManager::CallDriver(DEVICE_OBJECT* device, IRP* irp) {
  ThreadState& self = AtMost(DISPATCH_LEVEL, "IoCallDriver", irp);
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    DeviceRecord* record = DeviceLocked(device);
    if (record == nullptr || record->state == ObjectState::Freed) device = nullptr;
  }
  if (device == nullptr)
    BugCheck("INVALID_DEVICE_OBJECT", irp, "IoCallDriver to something that is not a device object");
  IrpPin pin(*this, irp, "IoCallDriver", nullptr, kUsedAfterCompletion);
  if (irp->CurrentLocation <= 1) {
    BugCheck("NO_MORE_IRP_STACK_LOCATIONS", irp,
             "IoCallDriver to " + Describe(device) + " with no stack location left (" +
                 std::to_string(irp->StackCount) + " in all)");
  }
  if (irp->CurrentLocation > irp->StackCount + 1) {
    BugCheck("INVALID_IRP_STACK_LOCATION", irp, "IoCallDriver with a request that was completed");
  }
  // The driver below could not clear it: the cancel routine belongs to the sender.
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
    BugCheck("CANCEL_ROUTINE_SET_AT_CALL", irp,
             "IoCallDriver to " + Describe(device) + " with the sender's cancel routine still set");
  }
  if (irp->CurrentLocation == irp->StackCount + 1) {
    // The sender passes it on: in flight until the completion brings it back.
    std::lock_guard<std::mutex> guard(irpMutex_);
    irps_.at(irp).sentAt = machine_.scheduler().Now();
  }
  irp->CurrentLocation--;
  irp->Tail.Overlay.CurrentStackLocation--;
  IO_STACK_LOCATION* stack = irp->Tail.Overlay.CurrentStackLocation;
  stack->DeviceObject = device;
  UCHAR major = stack->MajorFunction;
  if (major > IRP_MJ_MAXIMUM_FUNCTION) {
    BugCheck("INVALID_MAJOR_FUNCTION", irp, "major function " + std::to_string(major));
  }
  if (NeedsPassive(major) && self.irql != PASSIVE_LEVEL) {
    BugCheck("IRQL_NOT_LESS_OR_EQUAL", irp,
             "major function " + std::to_string(major) + " sent at IRQL " +
                 std::to_string(self.irql) + "; it must be sent at PASSIVE_LEVEL");
  }
  // The power manager may hold a power request back (another of its kind is in progress at
  // the device, or the device is power-pageable and the caller above PASSIVE_LEVEL): the
  // location is marked pending and the request dispatched later from the power thread.
  if (major == IRP_MJ_POWER && !machine_.power().BeforeDispatch(device, irp)) {
    stack->Control |= SL_PENDING_RETURNED;
    return STATUS_PENDING;
  }
  return Dispatch(self, device, irp);
}

NTSTATUS IoManager::DispatchHeld(DEVICE_OBJECT* device, IRP* irp) {
  ThreadState& self = AtMost(DISPATCH_LEVEL, "a held power request", irp);
  IrpPin pin(*this, irp, "a held power request", nullptr, kUsedAfterCompletion);
  return Dispatch(self, device, irp);
}

NTSTATUS IoManager::Dispatch(ThreadState& self, DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* stack = irp->Tail.Overlay.CurrentStackLocation;
  UCHAR major = stack->MajorFunction;
  DRIVER_OBJECT* driver = device->DriverObject;
  PDRIVER_DISPATCH dispatch = driver->MajorFunction[major];
  if (dispatch == nullptr) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  FrameGuard frame(*this, irp, irp->CurrentLocation, driver);
  KIRQL before = self.irql;
  NTSTATUS status;
  {
    DriverCallScope scope(driver);
    status = dispatch(device, irp);
  }
  // From here on the request may be completed and freed: only the record is looked at.
  if (self.irql != before) {
    BugCheck("IRQL_UNEXPECTED_VALUE", irp,
             "the dispatch of major function " + std::to_string(major) + " returned at IRQL " +
                 std::to_string(self.irql) + ", called at " + std::to_string(before));
  }
  FrameGuard::Violation violation = frame.Finish(status);
  if (violation.code != nullptr) BugCheck(violation.code, irp, violation.detail);
  return status;
}

NTSTATUS IoManager::CallDriverAndWait(DEVICE_OBJECT* device, IRP* irp) {
  AtMost(PASSIVE_LEVEL, "CallDriverAndWait", irp);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The routine goes into the location that IoCallDriver is about to enter, so it must be set
  // before the call. All three flags are on, because a missed outcome would leave the wait without
  // a signal.
  IoSetCompletionRoutine(irp, WakeOwner, &done, TRUE, TRUE, TRUE);
  IoCallDriver(device, irp);
  // Also when the call did not return STATUS_PENDING: the routine has run by then, and a
  // driver that returned without completing shows as a wait that never ends.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // Readable after completion because WakeOwner stopped the walk: the request was neither finished
  // nor freed, and the caller still has to free it.
  return irp->IoStatus.Status;
}

// ---- Completion -------------------------------------------------------------------------------

void IoManager::PassLocation(IRP* irp, int location, bool pending, NTSTATUS status) {
  bool violation = false;
  {
    std::lock_guard<std::mutex> guard(irpMutex_);
    IrpRecord& record = irps_.at(irp);
    for (CallFrame* frame : record.frames) {
      if (frame->location != location || frame->observed) continue;
      frame->observed = true;
      frame->sawPending = pending;
      frame->completedWith = status;
    }
    // The drivers that held the location are done with the request.
    if (static_cast<std::size_t>(location) < record.holders.size()) {
      for (const DRIVER_OBJECT* driver : record.holders[location]) {
        if (std::find(record.finished.begin(), record.finished.end(), driver) ==
            record.finished.end()) {
          record.finished.push_back(driver);
        }
      }
      record.holders[location].clear();
    }
    if (location == irp->StackCount) {
      // Past every location: the request is back with its sender.
      record.sentAt = -1;
      record.awaitsOutsideEvent = false;
    }
    if (static_cast<std::size_t>(location) < record.expectPending.size() &&
        record.expectPending[location] > 0) {
      violation = !pending;
      record.expectPending[location] = 0;
    }
  }
  if (violation) {
    BugCheck("IRP_PENDING_NOT_MARKED", irp,
             "the dispatch at stack location " + std::to_string(location) +
                 " returned STATUS_PENDING, but the request is completed through that "
                 "location without SL_PENDING_RETURNED (IoMarkIrpPending missing, or a "
                 "completion routine below did not propagate PendingReturned)");
  }
}

void IoManager::CompleteRequest(IRP* irp) {
  ThreadState& self = AtMost(DISPATCH_LEVEL, "IoCompleteRequest", irp);
  bool freed = false;
  // A driver the completion passed that completes again: its caller above reclaimed the
  // request (STATUS_MORE_PROCESSING_REQUIRED) and owns it now.
  IrpPin pin(*this, irp, "IoCompleteRequest", &freed, "MULTIPLE_IRP_COMPLETE_REQUESTS");
  if (freed || irp->CurrentLocation > irp->StackCount + 1) {
    BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", irp,
             freed ? "IoCompleteRequest on a request that was completed and freed"
                   : "IoCompleteRequest on a request that was already completed");
  }
  if (irp->IoStatus.Status == STATUS_PENDING) {
    BugCheck("IRP_COMPLETED_WITH_PENDING_STATUS", irp,
             "IoCompleteRequest with IoStatus.Status STATUS_PENDING");
  }
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
    BugCheck("CANCEL_ROUTINE_SET_AT_COMPLETION", irp,
             "IoCompleteRequest on a request whose cancel routine is still set");
  }
  IO_STACK_LOCATION* stack = irp->Tail.Overlay.CurrentStackLocation;
  irp->CurrentLocation++;
  irp->Tail.Overlay.CurrentStackLocation++;
  for (; irp->CurrentLocation <= irp->StackCount + 1;
       ++stack, irp->CurrentLocation++, irp->Tail.Overlay.CurrentStackLocation++) {
    int location = irp->CurrentLocation - 1;
    bool pending = (stack->Control & SL_PENDING_RETURNED) != 0;
    irp->PendingReturned = pending ? TRUE : FALSE;
    NTSTATUS status = irp->IoStatus.Status;
    PassLocation(irp, location, pending, status);
    UCHAR control = stack->Control;
    stack->Control = 0;
    // The Cancel flag is stored atomically by IoCancelIrp (under the cancel spin lock); it is
    // loaded atomically here rather than under that lock, because the completing driver may
    // hold a spin lock of its own that its cancel routine takes under the cancel spin lock.
    bool invoke = stack->CompletionRoutine != nullptr &&
                  ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0) ||
                   (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0) ||
                   ((control & SL_INVOKE_ON_CANCEL) != 0 &&
                    __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) != FALSE));
    if (invoke) {
      const bool power = stack->MajorFunction == IRP_MJ_POWER;
      DEVICE_OBJECT* device = irp->CurrentLocation == irp->StackCount + 1
                                  ? nullptr
                                  : irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
      const DRIVER_OBJECT* driver = device != nullptr ? device->DriverObject : pin.owner();
      KIRQL before = self.irql;
      NTSTATUS result;
      {
        DriverCallScope scope(driver);
        result = stack->CompletionRoutine(device, irp, stack->Context);
      }
      if (self.irql != before) {
        BugCheck("IRQL_UNEXPECTED_VALUE", irp,
                 "a completion routine returned at IRQL " + std::to_string(self.irql) +
                     ", called at " + std::to_string(before));
      }
      // The request is its owner's again and may be gone already: hands off.
      if (result == STATUS_MORE_PROCESSING_REQUIRED) return;
      if (power) machine_.power().CompletionReturned(irp, result);
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      irp->Tail.Overlay.CurrentStackLocation->Control |= SL_PENDING_RETURNED;
    }
  }
  FinishRequest(irp);
}

void IoManager::FinishRequest(IRP* irp) {
  IrpKind kind;
  ULONG outputLength;
  bool bufferedOutput;
  UserFile* userFile;
  {
    std::lock_guard<std::mutex> guard(irpMutex_);
    const IrpRecord& record = irps_.at(irp);
    kind = record.kind;
    outputLength = record.outputLength;
    bufferedOutput = record.bufferedOutput;
    userFile = record.userFile;
  }
  if (kind != IrpKind::Built) {
    BugCheck("ALLOCATED_IRP_COMPLETED_TO_TOP", irp,
             "a request from IoAllocateIrp was completed past its top: its owner's completion "
             "routine must return STATUS_MORE_PROCESSING_REQUIRED and free it");
  }
  // What the caller is told it received must fit its buffer.
  if (bufferedOutput && !IsError(irp->IoStatus.Status) &&
      irp->IoStatus.Information > outputLength) {
    BugCheck("IRP_INFORMATION_TOO_LARGE", irp,
             "a METHOD_BUFFERED request completed with Information " +
                 std::to_string(irp->IoStatus.Information) + ", above the caller's output length " +
                 std::to_string(outputLength));
  }
  if ((irp->Flags & IRP_BUFFERED_IO) != 0 && (irp->Flags & IRP_INPUT_OPERATION) != 0 &&
      !IsError(irp->IoStatus.Status) && irp->UserBuffer != nullptr &&
      irp->AssociatedIrp.SystemBuffer != nullptr) {
    ULONG_PTR count = std::min<ULONG_PTR>(irp->IoStatus.Information, outputLength);
    std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, count);
  }
  if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0) {
    delete[] static_cast<std::byte*>(irp->AssociatedIrp.SystemBuffer);
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->Flags &= ~IRP_DEALLOCATE_BUFFER;
  }
  if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
  if (userFile != nullptr) {
    MutexLock guard(userFile->mutex_);
    userFile->inFlight_.erase(irp);
  }
  PKEVENT event = irp->UserEvent;
  {
    // Freed before the waiter wakes; the memory itself stays until our caller unpins it.
    std::lock_guard<std::mutex> guard(irpMutex_);
    irps_.at(irp).freed = true;
  }
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// ---- Requests built by the I/O manager --------------------------------------------------------

IRP* IoManager::BuildDeviceIoControl(ULONG code, DEVICE_OBJECT* device, PVOID input,
                                     ULONG inputLength, PVOID output, ULONG outputLength,
                                     bool internal, PKEVENT event, PIO_STATUS_BLOCK ioStatus,
                                     KPROCESSOR_MODE mode) {
  ThreadState& self = AtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest", device);
  IRP* irp = AllocateIrp(device->StackSize, true, self.driver);
  if (irp == nullptr) return nullptr;
  ULONG method = METHOD_FROM_CTL_CODE(code);
  {
    std::lock_guard<std::mutex> guard(irpMutex_);
    IrpRecord& record = irps_.at(irp);
    record.kind = IrpKind::Built;
    record.outputLength = outputLength;
    record.bufferedOutput = method == METHOD_BUFFERED;
  }
  irp->Tail.Overlay.Thread = self.object;
  irp->RequestorMode = mode;
  irp->UserIosb = ioStatus;
  irp->UserEvent = event;
  IO_STACK_LOCATION* stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  stack->Parameters.DeviceIoControl.IoControlCode = code;
  stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  if (method == METHOD_NEITHER) {
    stack->Parameters.DeviceIoControl.Type3InputBuffer = input;
    irp->UserBuffer = output;
    return irp;
  }
  // Buffered and direct: the input is copied into a system buffer. Buffered output comes back
  // through the same buffer at completion; direct output (no memory descriptor lists here)
  // is the caller's buffer itself, in UserBuffer.
  ULONG bufferLength =
      method == METHOD_BUFFERED ? std::max(inputLength, outputLength) : inputLength;
  if (bufferLength != 0) {
    auto* buffer = new std::byte[bufferLength];
    std::memset(buffer, kSystemBufferPoison, bufferLength);
    if (input != nullptr && inputLength != 0) std::memcpy(buffer, input, inputLength);
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    if (method == METHOD_BUFFERED && output != nullptr && outputLength != 0) {
      irp->Flags |= IRP_INPUT_OPERATION;
    }
  }
  irp->UserBuffer = output;
  return irp;
}

// ---- Cancel -----------------------------------------------------------------------------------

bool IoManager::CancelIrp(IRP* irp, bool pinned) {
  ThreadState& self = AtMost(DISPATCH_LEVEL, "IoCancelIrp", irp);
  machine_.power().BeforeCancel(irp);
  bool freed = false;
  // A driver cancels only a request it knows to be unfinished: one it sent and whose
  // completion has not reached it, or one it holds.
  IrpPin pin(*this, irp, "IoCancelIrp", pinned ? &freed : nullptr, kUsedAfterCompletion);
  if (freed) return false;  // the platform's own pin: completed meanwhile, nothing to cancel
  KIRQL irql;
  KeAcquireSpinLock(&cancelLock_, &irql);
  __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_RELEASE);
  PDRIVER_CANCEL routine = __atomic_exchange_n(&irp->CancelRoutine, nullptr, __ATOMIC_SEQ_CST);
  if (routine == nullptr) {
    KeReleaseSpinLock(&cancelLock_, irql);
    return false;
  }
  if (irp->CurrentLocation > irp->StackCount) {
    BugCheck("CANCEL_STATE_IN_COMPLETED_IRP", irp,
             "a cancel routine was set on a request no driver holds");
  }
  irp->CancelIrql = irql;
  DEVICE_OBJECT* device = irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
  {
    DriverCallScope scope(device != nullptr ? device->DriverObject : nullptr);
    routine(device, irp);  // releases the cancel spin lock
  }
  if (__atomic_load_n(&cancelLock_, __ATOMIC_SEQ_CST) == static_cast<KSPIN_LOCK>(self.id)) {
    BugCheck("CANCEL_ROUTINE_KEPT_CANCEL_LOCK", irp,
             "the cancel routine returned without IoReleaseCancelSpinLock(Irp->CancelIrql)");
  }
  if (self.irql != irql) {
    BugCheck("IRQL_UNEXPECTED_VALUE", irp,
             "the cancel routine returned at IRQL " + std::to_string(self.irql) +
                 " instead of CancelIrql " + std::to_string(irql));
  }
  return true;
}

}  // namespace platform

// ---- The C-style surface ----------------------------------------------------------------------

namespace {

platform::IoManager& Io() { return platform::Machine::Current().io(); }

// Separates the two ways to run off the stack: at location 1 or below there is no room left
// underneath, otherwise the request stands above its top.
void CheckLocation(PIRP irp, bool ok, const char* routine) {
  if (!ok) {
    platform::BugCheck(
        irp->CurrentLocation <= 1 ? "NO_MORE_IRP_STACK_LOCATIONS" : "INVALID_IRP_STACK_LOCATION",
        irp,
        std::string(routine) + " at stack location " + std::to_string(irp->CurrentLocation) +
            " of " + std::to_string(irp->StackCount));
  }
}

}  // namespace

USHORT IoSizeOfIrp(CCHAR stackSize) {
  return static_cast<USHORT>(sizeof(IRP) + stackSize * sizeof(IO_STACK_LOCATION));
}
static_assert(sizeof(IRP) % alignof(IO_STACK_LOCATION) == 0,
              "the stack locations follow the request in the same block");

// The second argument is ignored. The calling thread's current driver is recorded as the owner.
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
  return Io().AllocateIrp(stackSize, true, platform::CurrentThread().driver);
}

void IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
  Io().InitializeIrp(irp, packetSize, stackSize);
}

void IoReuseIrp(PIRP irp, NTSTATUS status) { Io().ReuseIrp(irp, status); }

void IoFreeIrp(PIRP irp) { Io().FreeIrp(irp); }

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  Io().VerifyUse(irp, "IoGetCurrentIrpStackLocation");
  return irp->Tail.Overlay.CurrentStackLocation;
}

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
  Io().VerifyUse(irp, "IoGetNextIrpStackLocation");
  CheckLocation(irp, irp->CurrentLocation > 1, "IoGetNextIrpStackLocation");
  return irp->Tail.Overlay.CurrentStackLocation - 1;
}

void IoSkipCurrentIrpStackLocation(PIRP irp) {
  Io().VerifyUse(irp, "IoSkipCurrentIrpStackLocation");
  CheckLocation(irp, irp->CurrentLocation <= irp->StackCount, "IoSkipCurrentIrpStackLocation");
  irp->CurrentLocation++;
  irp->Tail.Overlay.CurrentStackLocation++;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  // The copy stops before CompletionRoutine. With Control cleared too, the routine of the driver
  // above is not invoked a second time, from the lower location.
  std::memcpy(static_cast<void*>(next), irp->Tail.Overlay.CurrentStackLocation,
              offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
}

void IoSetNextIrpStackLocation(PIRP irp) {
  Io().VerifyUse(irp, "IoSetNextIrpStackLocation");
  CheckLocation(irp, irp->CurrentLocation > 1, "IoSetNextIrpStackLocation");
  irp->CurrentLocation--;
  irp->Tail.Overlay.CurrentStackLocation--;
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError,
                            BOOLEAN invokeOnCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  // Replaces old flags instead of adding to them. With all three arguments FALSE, the routine is
  // stored but not invoked.
  next->Control = 0;
  if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

void IoMarkIrpPending(PIRP irp) {
  // At the top (a completion routine of the request's owner) there is no location to mark.
  Io().VerifyUse(irp, "IoMarkIrpPending");
  CheckLocation(irp, irp->CurrentLocation <= irp->StackCount, "IoMarkIrpPending");
  irp->Tail.Overlay.CurrentStackLocation->Control |= SL_PENDING_RETURNED;
  Io().MarkPending(irp);
}

// Sending and completing a request are scheduling points.
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  platform::Machine::Current().scheduler().Point();
  return Io().CallDriver(device, irp);
}

void IofCompleteRequest(PIRP irp, CCHAR) {
  platform::Machine::Current().scheduler().Point();
  Io().CompleteRequest(irp);
}

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK ioStatus) {
  return Io().BuildDeviceIoControl(ioControlCode, device, inputBuffer, inputBufferLength,
                                   outputBuffer, outputBufferLength, internalDeviceIoControl != 0,
                                   event, ioStatus, KernelMode);
}

// This is the lock that CancelIrp holds when it calls a cancel routine, so such a routine must
// release it and not acquire it again first.
void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(Io().cancelLock(), irql); }

void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(Io().cancelLock(), irql); }

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  Io().VerifyUse(irp, "IoSetCancelRoutine");
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

BOOLEAN IoCancelIrp(PIRP irp) { return Io().CancelIrp(irp) ? TRUE : FALSE; }
