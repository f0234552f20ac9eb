// The I/O manager's life, driver loading and unloading with the leak checks, and inspection.
#include "platform/kernel/io_manager.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "platform/kernel/handles.h"
#include "platform/kernel/io_internal.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/scheduler.h"

namespace platform {

using io_detail::AtMost;
using io_detail::Narrow;
using io_detail::Unicode;
using io_detail::Widen;

namespace {

// What a dispatch entry that the driver left unset answers.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  // The status goes into the request before it is completed, because the request may no longer
  // exist once IoCompleteRequest returns. That is also why the return below repeats the constant
  // instead of reading it back from irp.
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// The major function a request carries at its current location, by name for a report.
std::string MajorName(UCHAR major) {
  static const std::map<UCHAR, const char*> names = {
      {IRP_MJ_CREATE, "IRP_MJ_CREATE"},
      {IRP_MJ_CLOSE, "IRP_MJ_CLOSE"},
      {IRP_MJ_READ, "IRP_MJ_READ"},
      {IRP_MJ_WRITE, "IRP_MJ_WRITE"},
      {IRP_MJ_DEVICE_CONTROL, "IRP_MJ_DEVICE_CONTROL"},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, "IRP_MJ_INTERNAL_DEVICE_CONTROL"},
      {0x10, "IRP_MJ_SHUTDOWN"},  // defined with the Plug and Play manager (pnp.h)
      {IRP_MJ_CLEANUP, "IRP_MJ_CLEANUP"},
      {IRP_MJ_POWER, "IRP_MJ_POWER"},
      {IRP_MJ_SYSTEM_CONTROL, "IRP_MJ_SYSTEM_CONTROL"},
      {IRP_MJ_PNP, "IRP_MJ_PNP"},
  };
  auto it = names.find(major);
  if (it != names.end()) return it->second;
  std::ostringstream out;
  out << "major function 0x" << std::hex << static_cast<int>(major);
  return out.str();
}

// Where a request is. Past its last location (CurrentLocation = StackCount + 1) it is with the
// one that holds it, in no stack: made and not yet sent, or back from its completion (a
// request its owner keeps for reuse). In a stack: the location, the device it was sent to
// there and what it asks.
std::string RequestPlace(const IRP* irp) {
  const int location = irp->CurrentLocation;
  const int count = irp->StackCount;
  std::ostringstream out;
  if (location > count) {
    out << "in no stack, not sent or back from its completion (" << count
        << (count == 1 ? " stack location)" : " stack locations)");
    return out.str();
  }
  out << "at stack location " << location << " of " << count;
  if (location >= 1) {
    const IO_STACK_LOCATION* stack = irp->Tail.Overlay.CurrentStackLocation;
    out << ", " << MajorName(stack->MajorFunction);
    if (stack->DeviceObject != nullptr) out << " to " << Describe(stack->DeviceObject);
  }
  return out.str();
}

// A driver image is one per process: its driver-wide variables exist once, whatever machine
// loads it. The images loaded now, by entry point: the machine that has it loaded and how
// many times (a test may load one image twice on one machine under two service names).
struct LoadedImage {
  const IoManager* owner;
  std::string machine;
  std::string service;
  int loads;
};
std::mutex imagesMutex;  // guards images; a leaf
std::map<PDRIVER_INITIALIZE, LoadedImage> images;

// Records a load of `entry` by `io`; false (and the holder's names) when another machine has
// the image loaded.
bool ClaimImage(PDRIVER_INITIALIZE entry, const IoManager* io, const std::string& machine,
                const std::string& service, LoadedImage* holder) {
  std::lock_guard<std::mutex> guard(imagesMutex);
  auto [it, added] = images.try_emplace(entry, LoadedImage{io, machine, service, 0});
  if (!added && it->second.owner != io) {
    *holder = it->second;
    return false;
  }
  ++it->second.loads;
  return true;
}

void ReleaseImage(PDRIVER_INITIALIZE entry, const IoManager* io) {
  std::lock_guard<std::mutex> guard(imagesMutex);
  auto it = images.find(entry);
  if (it != images.end() && it->second.owner == io && --it->second.loads == 0) images.erase(it);
}

void ReleaseImagesOf(const IoManager* io) {
  std::lock_guard<std::mutex> guard(imagesMutex);
  std::erase_if(images, [&](const auto& entry) { return entry.second.owner == io; });
}

}  // namespace

// ---- Driver call scope ------------------------------------------------------------------------

DriverCallScope::DriverCallScope(const DRIVER_OBJECT* driver)
    : thread_(CurrentThread()), previous_(thread_.driver) {
  // The driver charged before is kept in previous_, so scopes nest: when driver A calls into
  // driver B on the same thread, B is charged during the call and A again afterwards.
  thread_.driver = const_cast<DRIVER_OBJECT*>(driver);
}

DriverCallScope::~DriverCallScope() { thread_.driver = previous_; }

// ---- Life -------------------------------------------------------------------------------------

IoManager::IoManager(Machine& machine) : machine_(machine) {
  KeInitializeEvent(&workReady_, SynchronizationEvent, FALSE);
  machine_.scheduler().SetRequestReporter([this] { return DescribeOutstandingRequests(); });
  machine_.scheduler().SetRequestAgeProbe([this] { return OldestRequestInFlight(); });
}

void IoManager::StartWorkers() {
  int count = machine_.options().workerThreads > 0 ? machine_.options().workerThreads : 1;
  std::vector<ThreadState*> started;
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    baseWorkers_ = count;
    for (int i = 0; i < count; ++i) started.push_back(AddWorkerLocked());
  }
  for (ThreadState* worker : started) StartWorker(worker);
}

ThreadState* IoManager::AddWorkerLocked() {
  int index = nextIndex_++;
  if (!freeIndexes_.empty()) {
    auto smallest = std::min_element(freeIndexes_.begin(), freeIndexes_.end());
    --nextIndex_;
    index = *smallest;
    freeIndexes_.erase(smallest);
  }
  ThreadState* worker =
      machine_.scheduler().RegisterThread("work queue " + std::to_string(index), false);
  worker->workerIndex = index;
  // A worker goes on counting where the last worker with its index stopped.
  const auto slot = static_cast<std::size_t>(index);
  if (slot < indexTicks_.size()) {
    if (worker->workClock.size() <= slot) worker->workClock.resize(slot + 1, 0);
    worker->workClock[slot] = std::max(worker->workClock[slot], indexTicks_[slot]);
  }
  worker->object->References.fetch_add(1);  // ours until we saw the thread end
  workers_.push_back(worker->object);
  ++idleWorkers_;
  return worker;
}

void IoManager::StartWorker(ThreadState* worker) {
  machine_.scheduler().Start(worker, [this] { WorkerMain(); });
}

IoManager::~IoManager() {
  // No worker starts from now on, and the ones started are seen here.
  std::call_once(workersStarted_, [] {});
  // Stop the workers: each runs what is queued, sees the stop and wakes the next one.
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    stopping_ = true;
  }
  Scheduler& scheduler = machine_.scheduler();
  scheduler.SetRequestReporter(nullptr);
  scheduler.SetRequestAgeProbe(nullptr);
  scheduler.ReleaseAtShutdown(&workReady_.Header);
  // The destructor runs outside the machine's threads, so it cannot make a platform wait;
  // it watches each worker's thread object until the thread has ended.
  // No worker joins or leaves the pool once stopping_ is set.
  std::vector<KTHREAD*> workers;
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    workers.swap(workers_);
  }
  for (KTHREAD* worker : workers) scheduler.JoinAtShutdown(worker);

  // Release what is left: a machine that shuts down with drivers loaded, or that crashed.
  for (auto& [irp, record] : irps_) {
    if (record.kind == IrpKind::DriverMemory) continue;
    if (!record.freed && (irp->Flags & IRP_DEALLOCATE_BUFFER) != 0) {
      delete[] static_cast<std::byte*>(irp->AssociatedIrp.SystemBuffer);
    }
  }  // the request memory goes with irpArena_
  irps_.clear();
  for (IO_WORKITEM* item : workItems_) delete item;
  workItems_.clear();
  work_.clear();
  objects_.clear();
  drivers_.clear();
  ReleaseImagesOf(this);
}

// ---- Drivers ----------------------------------------------------------------------------------

NTSTATUS IoManager::LoadDriver(std::string_view name, PDRIVER_INITIALIZE entry,
                               DRIVER_OBJECT** driverOut) {
  ThreadState& self = AtMost(PASSIVE_LEVEL, "LoadDriver", nullptr);
  *driverOut = nullptr;
  LoadedImage holder{};
  if (!ClaimImage(entry, this, machine_.options().name, std::string(name), &holder)) {
    BugCheck("DRIVER_IMAGE_ALREADY_LOADED", reinterpret_cast<const void*>(entry),
             "driver '" + std::string(name) + "': its image is loaded as '" + holder.service +
                 "' in machine '" + holder.machine +
                 "'; its driver-wide variables cannot serve two machines");
  }
  auto record = std::make_unique<DriverRecord>();
  record->serviceKey = Widen(name);
  record->driverName = u"\\Driver\\" + record->serviceKey;
  record->registryPath =
      u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + record->serviceKey;
  DRIVER_OBJECT* driver = &record->object;
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverExtension = &record->extension;
  driver->DriverName = Unicode(record->driverName);
  driver->DriverInit = entry;
  for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = InvalidDeviceRequest;
  record->extension.DriverObject = driver;
  record->extension.ServiceKeyName = Unicode(record->serviceKey);
  // The driver gets its own copy of the path's descriptor; the text stays ours.
  UNICODE_STRING registryPath = Unicode(record->registryPath);
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    drivers_.emplace(driver, std::move(record));
  }

  NTSTATUS status;
  {
    DriverCallScope scope(driver);
    status = entry(driver, &registryPath);
  }
  if (self.irql != PASSIVE_LEVEL) {
    BugCheck("IRQL_UNEXPECTED_VALUE", driver,
             "DriverEntry returned at IRQL " + std::to_string(self.irql));
  }
  if (!NT_SUCCESS(status)) {
    // A driver whose entry failed is unloaded at once, without DriverUnload.
    VerifyNothingLeft(driver, "DriverEntry failed with " + io_detail::Hex(status) + " and");
    {
      std::lock_guard<std::mutex> guard(objectsMutex_);
      drivers_.erase(driver);
    }
    ReleaseImage(entry, this);
    return status;
  }
  *driverOut = driver;
  return status;
}

NTSTATUS IoManager::UnloadDriver(DRIVER_OBJECT* driver) {
  ThreadState& self = AtMost(PASSIVE_LEVEL, "UnloadDriver", driver);
  bool known;
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    known = drivers_.count(driver) != 0;
  }
  if (!known) BugCheck("INVALID_DRIVER_OBJECT", driver, "unloading a driver that is not loaded");
  if (driver->DriverUnload == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  {
    DriverCallScope scope(driver);
    driver->DriverUnload(driver);
  }
  if (self.irql != PASSIVE_LEVEL) {
    BugCheck("IRQL_UNEXPECTED_VALUE", driver,
             "DriverUnload returned at IRQL " + std::to_string(self.irql));
  }
  VerifyNothingLeft(driver, "unloaded");
  PDRIVER_INITIALIZE entry = driver->DriverInit;
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    drivers_.erase(driver);
  }
  ReleaseImage(entry, this);
  return STATUS_SUCCESS;
}

void IoManager::VerifyNothingLeft(DRIVER_OBJECT* driver, const std::string& when) {
  std::ostringstream devices, requests, workItems, references;
  std::string driverName;
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    driverName = Narrow(drivers_.at(driver)->driverName);
    for (DEVICE_OBJECT* device = driver->DeviceObject; device; device = device->NextDevice) {
      devices << "  device " << Describe(device);
      const DeviceRecord* record = DeviceLocked(device);
      if (record != nullptr && !record->name.empty())
        devices << " '" << Narrow(record->name) << "'";
      devices << "\n";
    }
    // Each list in creation order, so that a report reads the same from run to run.
    std::vector<std::pair<const void*, const ObjectRecord*>> held;
    for (const auto& [object, record] : objects_) {
      if (record->state == ObjectState::Freed || record->heldBy.count(driver) == 0) continue;
      held.emplace_back(object, record.get());
    }
    std::sort(held.begin(), held.end(),
              [](const auto& a, const auto& b) { return a.second->serial < b.second->serial; });
    for (const auto& [object, record] : held) {
      references << "  " << (record->kind == ObjectRecord::Kind::Device ? "device " : "file ")
                 << Describe(object) << ": " << record->heldBy.at(driver) << " reference(s) (#"
                 << record->serial << ")\n";
    }
  }
  {
    std::lock_guard<std::mutex> guard(irpMutex_);
    std::vector<std::pair<const IRP*, const IrpRecord*>> left;
    for (const auto& [irp, record] : irps_) {
      if (record.owner != driver || record.freed || record.kind == IrpKind::DriverMemory) continue;
      left.emplace_back(irp, &record);
    }
    std::sort(left.begin(), left.end(),
              [](const auto& a, const auto& b) { return a.second->serial < b.second->serial; });
    for (const auto& [irp, record] : left) {
      requests << "  request " << Describe(irp) << " (#" << record->serial << ")"
               << (record->kind == IrpKind::Built ? " (device control)" : " (allocated)") << "\n";
    }
  }
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    std::vector<const IO_WORKITEM*> items;
    for (const IO_WORKITEM* item : workItems_) {
      if (item->owner == driver) items.push_back(item);
    }
    std::sort(items.begin(), items.end(),
              [](const IO_WORKITEM* a, const IO_WORKITEM* b) { return a->serial < b->serial; });
    for (const IO_WORKITEM* item : items) {
      workItems << "  work item " << Describe(item) << " (#" << item->serial << ")\n";
    }
  }
  // A thread of the driver still running would go on running the driver's code.
  std::string threads = machine_.scheduler().ThreadsCreatedBy(driver);
  std::string handles = machine_.handles().OpenCountFor(driver) != 0
                            ? machine_.handles().Report(driver)
                            : std::string();
  std::string pool = machine_.pool().OutstandingFor(driver).blocks != 0
                         ? machine_.pool().LeakReport(driver)
                         : std::string();

  struct Leak {
    const char* code;
    const char* what;
    std::string items;
  };
  const Leak leaks[] = {
      {"DRIVER_UNLOADED_WITH_THREADS", "system threads still running", threads},
      {"DRIVER_UNLOADED_WITH_DEVICES", "devices not deleted", devices.str()},
      {"DRIVER_UNLOADED_WITH_REQUESTS", "requests not freed", requests.str()},
      {"DRIVER_UNLOADED_WITH_WORK_ITEMS", "work items not freed", workItems.str()},
      {"DRIVER_UNLOADED_WITH_REFERENCES", "references still held", references.str()},
      {"DRIVER_UNLOADED_WITH_HANDLES", "handles still open", handles},
      {"DRIVER_UNLOADED_WITH_POOL", "pool not freed", pool},
  };
  const char* code = nullptr;
  std::string report = "driver '" + driverName + "' " + when + " left behind:\n";
  for (const Leak& leak : leaks) {
    if (leak.items.empty()) continue;
    if (code == nullptr) code = leak.code;
    report += std::string(" ") + leak.what + ":\n" + leak.items;
  }
  if (code != nullptr) BugCheck(code, driver, report);
}

// ---- Inspection -------------------------------------------------------------------------------

IoManager::ObjectState IoManager::StateOf(const void* object) const {
  std::lock_guard<std::mutex> guard(objectsMutex_);
  const ObjectRecord* record = ObjectLocked(object);
  // A freed object answers Freed only as long as its record is kept; after that the same address
  // is Unknown.
  return record ? record->state : ObjectState::Unknown;
}

LONG IoManager::PointerCount(const void* object) const {
  std::lock_guard<std::mutex> guard(objectsMutex_);
  const ObjectRecord* record = ObjectLocked(object);
  // A deleted object still reports its remaining references; an unknown or freed one gives 0.
  return record && record->state != ObjectState::Freed ? record->pointerCount : 0;
}

LONG IoManager::OpenFilesOn(const DEVICE_OBJECT* device) const {
  std::lock_guard<std::mutex> guard(objectsMutex_);
  const ObjectRecord* record = ObjectLocked(device);
  if (record == nullptr || record->kind != ObjectRecord::Kind::Device ||
      record->state == ObjectState::Freed) {
    return 0;
  }
  return static_cast<const DeviceRecord*>(record)->device.ReferenceCount;
}

std::string IoManager::DescribeOutstandingRequests() const {
  std::lock_guard<std::mutex> guard(irpMutex_);
  std::vector<std::pair<const IRP*, const IrpRecord*>> live;
  for (const auto& [irp, record] : irps_) {
    if (!record.freed) live.emplace_back(irp, &record);
  }
  if (live.empty()) return "outstanding requests: none\n";
  std::sort(live.begin(), live.end(),
            [](const auto& a, const auto& b) { return a.second->serial < b.second->serial; });
  std::ostringstream out;
  out << "outstanding requests, oldest first:\n";
  for (const auto& [irp, record] : live) {
    out << "  request #" << record->serial << " " << Describe(irp);
    switch (record->kind) {
      case IrpKind::Allocated: out << " (allocated)"; break;
      case IrpKind::Built: out << " (device control)"; break;
      case IrpKind::DriverMemory: out << " (driver memory)"; break;
    }
    if (record->kind != IrpKind::DriverMemory) out << " " << RequestPlace(irp);
    out << ", since " << record->created << "\n";
  }
  return out.str();
}

std::optional<Scheduler::RequestAge> IoManager::OldestRequestInFlight() const {
  std::lock_guard<std::mutex> guard(irpMutex_);
  std::optional<Scheduler::RequestAge> oldest;
  for (const auto& [irp, record] : irps_) {
    if (record.freed || record.sentAt < 0 || record.awaitsOutsideEvent) continue;
    if (!oldest || record.sentAt < oldest->since ||
        (record.sentAt == oldest->since && record.serial < oldest->serial)) {
      oldest = Scheduler::RequestAge{record.sentAt, record.serial};
    }
  }
  return oldest;
}

void IoManager::MarkAwaitingOutsideEvent(IRP* irp) {
  std::lock_guard<std::mutex> guard(irpMutex_);
  auto it = irps_.find(irp);
  if (it != irps_.end() && !it->second.freed) it->second.awaitsOutsideEvent = true;
}

std::size_t IoManager::OutstandingRequests(const DRIVER_OBJECT* driver) const {
  std::lock_guard<std::mutex> guard(irpMutex_);
  std::size_t count = 0;
  for (const auto& [irp, record] : irps_) {
    // The condition adds 1 or 0 and uses the same filter as VerifyNothingLeft, so a result of 0
    // means that no request would be reported at unload.
    count += record.owner == driver && !record.freed && record.kind != IrpKind::DriverMemory;
  }
  return count;
}

std::size_t IoManager::DevicesOf(const DRIVER_OBJECT* driver) const {
  std::lock_guard<std::mutex> guard(objectsMutex_);
  std::size_t count = 0;
  for (const auto& [object, record] : objects_) {
    if (record->kind != ObjectRecord::Kind::Device || record->state == ObjectState::Freed) continue;
    count += static_cast<const DeviceRecord*>(record.get())->device.DriverObject == driver;
  }
  return count;
}

std::size_t IoManager::PendingWork() {
  std::lock_guard<std::mutex> guard(workMutex_);
  return workItems_.size() + work_.size();
}

std::size_t IoManager::ActiveWork() {
  std::lock_guard<std::mutex> guard(workMutex_);
  return work_.size() + runningJobs_;
}

}  // namespace platform
