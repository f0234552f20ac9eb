// Work items and the system worker threads that run them.
//
// MachineOptions::workerThreads threads, started with the first job, serve both queue types in
// arrival order. They wait for work with idle waits, so an idle machine is quiescent rather
// than deadlocked, and they stop when the I/O manager is destroyed, after running what was
// queued. With MachineOptions::dynamicWorkers, a job queued while every worker is busy gets a
// worker of its own, which leaves the pool as soon as it finds the queue empty: jobs that wait
// (a child job's two seconds) never hold up the ones behind them, however many there are.
#include <algorithm>

#include "platform/kernel/faults.h"
#include "platform/kernel/io_internal.h"
#include "platform/kernel/io_manager.h"

namespace platform {

using io_detail::AtMost;

void IoManager::SetWorkReady() {
  Scheduler& scheduler = machine_.scheduler();
  scheduler.Locked([&] { workReady_.Header.SignalState = 1; });
  scheduler.Signal(&workReady_.Header);
}

void IoManager::Enqueue(std::function<void()> job) {
  // The workers start with the first job, so that a machine that never queues work has none.
  std::call_once(workersStarted_, [this] { StartWorkers(); });
  ThreadState* grown = nullptr;
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    work_.push_back(std::move(job));
    if (machine_.options().dynamicWorkers && !stopping_ && idleWorkers_ < work_.size()) {
      grown = AddWorkerLocked();
    }
  }
  if (grown != nullptr) StartWorker(grown);
  SetWorkReady();
}

void IoManager::RetireWorkerLocked(ThreadState& self) {
  const auto index = static_cast<std::size_t>(self.workerIndex);
  if (indexTicks_.size() <= index) indexTicks_.resize(index + 1, 0);
  if (index < self.workClock.size()) indexTicks_[index] = self.workClock[index];
  freeIndexes_.push_back(self.workerIndex);
  std::erase(workers_, self.object);
  // The thread's own reference keeps the object until the thread has ended.
  self.object->References.fetch_sub(1);
}

void IoManager::WorkerMain() {
  ThreadState& self = CurrentThread();
  const bool dynamic = self.workerIndex >= baseWorkers_;
  for (;;) {
    std::function<void()> job;
    bool more = false;
    bool stop = false;
    {
      std::lock_guard<std::mutex> guard(workMutex_);
      if (!work_.empty()) {
        job = std::move(work_.front());
        work_.pop_front();
        more = !work_.empty();
        ++runningJobs_;
        --idleWorkers_;
      } else if (dynamic && !stopping_) {
        --idleWorkers_;
        RetireWorkerLocked(self);
        return;
      } else {
        stop = stopping_;
      }
    }
    if (job) {
      if (more) SetWorkReady();  // another worker takes the next job meanwhile
      job();
      job = nullptr;  // what the job holds goes before the worker counts as idle
      std::lock_guard<std::mutex> guard(workMutex_);
      --runningJobs_;
      ++idleWorkers_;
      continue;
    }
    if (stop) {
      SetWorkReady();  // so that the next worker sees the stop too
      return;
    }
    machine_.scheduler().Wait(&workReady_.Header, -1, true, "the work queue");
  }
}

IO_WORKITEM* IoManager::AllocateWorkItem(DEVICE_OBJECT* device) {
  ThreadState& self = AtMost(DISPATCH_LEVEL, "IoAllocateWorkItem", device);
  bool live;
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    DeviceRecord* record = DeviceLocked(device);
    live = record != nullptr && record->state != ObjectState::Freed;
  }
  if (!live)
    BugCheck("INVALID_DEVICE_OBJECT", device,
             "IoAllocateWorkItem for something that is not a device object");
  if (machine_.faults().ShouldFail(FaultSite::WorkItem)) return nullptr;
  auto* item = new IO_WORKITEM{device, self.driver, false, 0, -1, 0, 0};
  item->serial = ++nextSerial_;
  std::lock_guard<std::mutex> guard(workMutex_);
  workItems_.insert(item);
  return item;
}

namespace {
// Whether `self` must take `item` as still queued (see IO_WORKITEM); workMutex_ held.
const char* StillQueued(const IO_WORKITEM* item, const ThreadState& self) {
  if (item->queued) return "queued, its routine not called yet";
  if (item->runningOn == self.id) return nullptr;  // its own routine
  if (item->queuedBy == self.id) {
    const bool observed = item->startedOn >= 0 &&
                          static_cast<std::size_t>(item->startedOn) < self.workClock.size() &&
                          self.workClock[static_cast<std::size_t>(item->startedOn)] >=
                              item->startTick;
    if (!observed) {
      return "queued by this thread, which has not observed its routine's start since (no "
             "wait on an object, or spin lock, that the routine's worker released after "
             "starting it)";
    }
  }
  return nullptr;
}
}  // namespace

void IoManager::QueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, PVOID context) {
  ThreadState& self = AtMost(DISPATCH_LEVEL, "IoQueueWorkItem", item);
  const char* code = nullptr;
  const char* why = nullptr;
  DEVICE_OBJECT* device = nullptr;
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    if (workItems_.count(item) == 0) {
      code = "INVALID_WORK_ITEM";
      why = "freed or never allocated";
    } else if ((why = StillQueued(item, self)) != nullptr) {
      code = "WORK_ITEM_QUEUED_TWICE";
    } else {
      item->queued = true;
      item->queuedBy = self.id;
      item->startedOn = -1;
      device = item->device;
    }
  }
  if (code != nullptr)
    BugCheck(code, item, std::string("IoQueueWorkItem on a work item that is ") + why);
  {
    // The device stays until the routine has returned, whatever its driver does meanwhile.
    std::lock_guard<std::mutex> guard(objectsMutex_);
    AddRefLocked(DeviceLocked(device), nullptr);
  }
  // The queue hands the job over: the routine starts knowing what the queuer knew.
  Enqueue([this, item, routine, context, device, known = self.workClock] {
    ThreadState& self = CurrentThread();
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (self.workClock.size() <= i) self.workClock.resize(i + 1, 0);
      self.workClock[i] = std::max(self.workClock[i], known[i]);
    }
    const std::uint64_t tick = machine_.scheduler().TickWorker(self);
    {
      std::lock_guard<std::mutex> guard(workMutex_);
      item->queued = false;  // the routine may queue it again, or free it
      item->runningOn = self.id;
      item->startedOn = self.workerIndex;
      item->startTick = tick;
    }
    {
      DriverCallScope scope(device->DriverObject);
      routine(device, context);
    }
    {
      // The routine may have freed the item; a new item at its address is not running here.
      std::lock_guard<std::mutex> guard(workMutex_);
      if (workItems_.count(item) != 0 && item->runningOn == self.id) item->runningOn = 0;
    }
    if (self.irql != PASSIVE_LEVEL) {
      BugCheck("WORK_ITEM_RETURNED_AT_RAISED_IRQL", reinterpret_cast<const void*>(routine),
               "a work item routine returned at IRQL " + std::to_string(self.irql) +
                   " (a spin lock still held, or the IRQL not lowered)");
    }
    ReleaseDevice(device);
  });
}

void IoManager::FreeWorkItem(IO_WORKITEM* item) {
  ThreadState& self = CurrentThread();
  const char* code = nullptr;
  const char* why = nullptr;
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    if (workItems_.count(item) == 0) {
      code = "WORK_ITEM_FREED_TWICE";
      why = "already freed";
    } else if ((why = StillQueued(item, self)) != nullptr) {
      code = "WORK_ITEM_FREED_WHILE_QUEUED";
    } else {
      workItems_.erase(item);
      delete item;
    }
  }
  if (code != nullptr)
    BugCheck(code, item, std::string("IoFreeWorkItem on a work item that is ") + why);
}

}  // namespace platform

namespace {
platform::IoManager& Io() { return platform::Machine::Current().io(); }
}  // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device) { return Io().AllocateWorkItem(device); }

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE,
                     PVOID context) {
  Io().QueueWorkItem(item, routine, context);
}

void IoFreeWorkItem(PIO_WORKITEM item) { Io().FreeWorkItem(item); }
