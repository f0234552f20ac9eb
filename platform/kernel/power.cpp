// The power manager (see power.h): per-device records of the power requests in progress, the
// power thread, PoRequestPowerIrp's requests and the system transitions.
//
// Threads. The power thread sends the requests of PoRequestPowerIrp and dispatches the
// requests that were held back; system transitions run in the PnP thread and wait there for
// each system request. Drivers call the routines from any platform thread up to
// DISPATCH_LEVEL.
//
// Lock: Impl::mutex_ guards the device and request records, the job queue, the system state
// and the log of requests sent. It is a leaf: no driver code runs, and nothing waits, signals
// or bug-checks, under it.
#include "platform/kernel/power.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/kernel/io_internal.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/scheduler.h"

namespace platform {

using io_detail::AtMost;
using io_detail::Hex;

namespace {

// Set by PoCallDriver and the power manager's own sends for the IoCallDriver they make; read
// and cleared when that call reaches the dispatch.
thread_local bool tViaPo = false;

// Marks the IoCallDriver made during its lifetime as a proper power send. BeforeDispatch takes the
// flag on entry, so a plain IoCallDriver that the called driver makes further down is not covered
// by it; the destructor clears it for a call that never got that far. A copy would clear the flag
// when it died, so copying is disabled.
struct ViaPo {
  ViaPo() { tViaPo = true; }
  ~ViaPo() { tViaPo = false; }
  ViaPo(const ViaPo&) = delete;
  ViaPo& operator=(const ViaPo&) = delete;
};

// The kinds a device serialises: system set/query, device set/query. Wait-wake and the others
// are not held back, but each still needs its start of the next request.
enum Kind { kSystem = 0, kDevice = 1, kWaitWake = 2, kOther = 3 };

// Set and query share one kind, so a device still busy with a query holds back a set of the same
// type. Only the type splits them: a set-power with DevicePowerState gives kDevice.
Kind KindOf(const IO_STACK_LOCATION* stack) {
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER:
      return stack->Parameters.Power.Type == SystemPowerState ? kSystem : kDevice;
    case IRP_MN_WAIT_WAKE:
      return kWaitWake;
    default:
      return kOther;
  }
}

const char* KindName(Kind kind) {
  switch (kind) {
    case kSystem: return "system power request";
    case kDevice: return "device power request";
    case kWaitWake: return "wait-wake request";
    case kOther: return "power request";
  }
  return "power request";
}

std::string DriverOf(const DEVICE_OBJECT* device) {
  if (device == nullptr || device->DriverObject == nullptr) return "?";
  return io_detail::Narrow(io_detail::View(&device->DriverObject->DriverName));
}

constexpr std::size_t kSentLog = 1000;

}  // namespace

class PowerManager::Impl {
 public:
  explicit Impl(Machine& machine) : machine_(machine) {
    // The event resets itself when a wait is satisfied, and several sets before that wait merge
    // into one. Main therefore empties the queue before it waits again instead of taking one job
    // per signal.
    KeInitializeEvent(&jobReady_, SynchronizationEvent, FALSE);
  }

  // The arrays are indexed by kSystem and kDevice, the kinds with values up to kDevice. held[k] is
  // non-empty only while active[k] is set, since StartNext moves the oldest held request straight
  // into the freed slot.
  struct DeviceRecord {
    IRP* active[2] = {nullptr, nullptr};  // the request of each kind the device holds now
    std::deque<IRP*> held[2];             // requests waiting for their turn, oldest first
    DEVICE_POWER_STATE device = PowerDeviceUnspecified;  // PoSetPowerState
    SYSTEM_POWER_STATE system = PowerSystemUnspecified;
  };
  // Shared by SystemRequest and the request's record. Finished keeps its own reference while it
  // signals, so the event outlives KeSetEvent even if the waiting thread has already returned. The
  // status is written before the signal and read after the wait, which is why it needs no lock.
  struct Waiter {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
  };
  // RequestPowerIrp and SystemRequest fill a record before they send; for a request a driver built
  // itself, BeforeDispatch creates one with ours false, and the fields from target on keep their
  // defaults.
  struct IrpRecord {
    Kind kind = kOther;
    std::vector<const DEVICE_OBJECT*> dispatched;  // devices it was dispatched to, in order
    std::vector<const DEVICE_OBJECT*> started;     // devices whose driver started the next
    // Requests the power manager sent itself:
    bool ours = false;
    PDEVICE_OBJECT target = nullptr;  // the device it was asked for (a PDO)
    UCHAR minor = 0;
    POWER_STATE state{};
    PREQUEST_POWER_COMPLETE completion = nullptr;
    PVOID context = nullptr;
    const DRIVER_OBJECT* requester = nullptr;
    std::shared_ptr<Waiter> waiter;  // a system request: the transition waits on it
    std::uint64_t sequence = 0;      // in the log of requests sent
  };

  Machine& machine_;
  mutable std::mutex mutex_;
  std::unordered_map<const DEVICE_OBJECT*, DeviceRecord> devices_;
  std::unordered_map<const IRP*, IrpRecord> irps_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  bool stopping_ = false;
  KEVENT jobReady_{};
  KTHREAD* thread_ = nullptr;  // referenced until seen ended
  bool threadStarted_ = false;
  SYSTEM_POWER_STATE system_ = PowerSystemWorking;
  bool asleep_ = false;       // from the sleep's set requests until the wake has finished
  bool wakePosted_ = false;   // a wake by signal is queued for the PnP thread
  std::uint64_t wakes_ = 0;
  std::deque<std::pair<std::uint64_t, PowerRequestInfo>> sent_;
  std::uint64_t nextSequence_ = 0;
  std::shared_ptr<DispatchHook> dispatchHook_;
  std::shared_ptr<CancelHook> cancelHook_;

  // ---- Thread -----------------------------------------------------------------------------

  void Post(std::function<void()> job) {
    // The thread is created by the first job. The flag is tested and set under the lock, so only
    // one caller starts it, and the job is already queued when Main first looks.
    bool start = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      jobs_.push_back(std::move(job));
      if (!threadStarted_) {
        threadStarted_ = true;
        start = true;
      }
    }
    if (start) {
      Scheduler& scheduler = machine_.scheduler();
      ThreadState* state = scheduler.RegisterThread("power", false);
      state->object->References.fetch_add(1);
      {
        std::lock_guard<std::mutex> guard(mutex_);
        thread_ = state->object;
      }
      scheduler.Start(state, [this] { Main(); });
    }
    KeSetEvent(&jobReady_, IO_NO_INCREMENT, FALSE);
  }

  // Runs jobs in the order they were posted. stopping_ is looked at only when the queue is empty,
  // so jobs queued before shutdown still run.
  void Main() {
    for (;;) {
      std::function<void()> job;
      bool stop = false;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!jobs_.empty()) {
          job = std::move(jobs_.front());
          jobs_.pop_front();
          // Set in the same locked section as the pop, so Idle cannot find an empty queue while a
          // job has been taken but not yet run.
          running_ = true;
        } else {
          stop = stopping_;
        }
      }
      if (job) {
        job();
        std::lock_guard<std::mutex> guard(mutex_);
        running_ = false;
        continue;
      }
      if (stop) return;
      machine_.scheduler().Wait(&jobReady_.Header, -1, true, "the power manager's queue");
    }
  }

  // ---- Log --------------------------------------------------------------------------------

  std::uint64_t LogLocked(const PowerRequestInfo& info) {
    std::uint64_t sequence = nextSequence_++;
    sent_.emplace_back(sequence, info);
    if (sent_.size() > kSentLog) sent_.pop_front();
    return sequence;
  }

  // The caller holds mutex_. A request that outlived its log entry, such as a long wait-wake after
  // 1000 newer requests, is no longer found and its status is not recorded.
  void LogStatusLocked(std::uint64_t sequence, NTSTATUS status) {
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      if (it->first == sequence) {
        it->second.status = status;
        return;
      }
    }
  }

  // ---- Requests the power manager sends ---------------------------------------------------

  // Prepares a request to the top of `target`'s stack; the platform owns it.
  IRP* NewRequest(PDEVICE_OBJECT top, UCHAR minor, bool mayFail) {
    DriverCallScope scope(nullptr);
    IRP* irp = machine_.io().AllocateIrp(top->StackSize, mayFail, nullptr);
    if (irp == nullptr) return nullptr;
    // A request that no driver in the stack handles comes back with this status, as drivers leave
    // the status alone when they pass an unknown request on.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    // All three flags are TRUE, so Done runs on success, error and cancellation alike; without one
    // of them such a request would skip Finished and leave its record behind.
    IoSetCompletionRoutine(irp, Done, this, TRUE, TRUE, TRUE);
    return irp;
  }

  // By the time Finished returns, the request may have been freed, by it or by SystemRequest, so
  // the I/O manager must not touch it again; STATUS_MORE_PROCESSING_REQUIRED makes it stop there.
  static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    static_cast<Impl*>(context)->Finished(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  // A request the power manager sent came back to the top: every device it went through
  // must have started the next request.
  void Finished(IRP* irp) {
    IrpRecord record;
    const DEVICE_OBJECT* missing = nullptr;
    std::vector<std::pair<DEVICE_OBJECT*, IRP*>> next;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = irps_.find(irp);
      if (it == irps_.end()) return;
      // The record leaves the map before the callback runs. A callback that arms the next
      // wait-wake would otherwise find its own finished request and get STATUS_DEVICE_BUSY.
      record = std::move(it->second);
      irps_.erase(it);
      // With dispatched = {A, B} and started = {A}, B is reported. The check applies to the power
      // manager's own requests, as only they carry the Done routine.
      for (const DEVICE_OBJECT* device : record.dispatched) {
        if (std::find(record.started.begin(), record.started.end(), device) ==
            record.started.end()) {
          missing = device;
          break;
        }
      }
      LogStatusLocked(record.sequence, irp->IoStatus.Status);
    }
    if (missing != nullptr) {
      BugCheck("POWER_IRP_NEXT_NOT_STARTED", irp,
               std::string("a ") + KindName(record.kind) + " completed, but the driver " +
                   DriverOf(missing) + " of " + Describe(missing) +
                   " never called PoStartNextPowerIrp for it");
    }
    if (record.waiter) {
      // After the signal the request belongs to the waiting thread, which frees it, so nothing
      // below may touch it. The status is copied out first for that reason.
      record.waiter->status = irp->IoStatus.Status;
      KeSetEvent(&record.waiter->done, IO_NO_INCREMENT, FALSE);
      return;
    }
    if (record.completion != nullptr) {
      ThreadState& self = CurrentThread();
      KIRQL before = self.irql;
      {
        DriverCallScope scope(record.requester);
        record.completion(record.target, record.minor, record.state, record.context,
                          &irp->IoStatus);
      }
      if (self.irql != before) {
        BugCheck("IRQL_UNEXPECTED_VALUE", irp,
                 "a power completion callback returned at IRQL " + std::to_string(self.irql) +
                     ", called at " + std::to_string(before));
      }
    }
    bool wake = false;
    if (record.kind == kWaitWake && NT_SUCCESS(irp->IoStatus.Status)) {
      std::lock_guard<std::mutex> guard(mutex_);
      // Two devices that signal during one sleep cause one wake: the second finds wakePosted_ set,
      // and wakes_ goes up by 1, not 2.
      if (asleep_ && !wakePosted_) {
        wakePosted_ = true;
        ++wakes_;
        wake = true;
      }
    }
    if (wake) {
      // WakeNow waits for each set-power request to finish, and this code may be running inside a
      // completion, so the wake goes to the PnP thread. wakePosted_ is cleared only after WakeNow,
      // so signals that arrive while the devices come up do not queue another.
      machine_.pnp().RunLater([this] {
        NTSTATUS status = WakeNow();
        std::lock_guard<std::mutex> guard(mutex_);
        wakePosted_ = false;
        return status;
      });
    }
    DriverCallScope scope(nullptr);
    IoFreeIrp(irp);
  }

  // Sends one system request to the top of `pdo`'s stack and waits for it (PnP thread).
  NTSTATUS SystemRequest(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state,
                         POWER_ACTION action) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    IRP* irp = NewRequest(top, minor, false);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Power.SystemContext = 0;
    next->Parameters.Power.Type = SystemPowerState;
    next->Parameters.Power.State.SystemState = state;
    next->Parameters.Power.ShutdownType = action;
    auto waiter = std::make_shared<Waiter>();
    KeInitializeEvent(&waiter->done, NotificationEvent, FALSE);
    {
      // The record must be in the map before IoCallDriver: the request can complete inside that
      // call, and Finished ignores one it cannot find, so the wait below would never end.
      std::lock_guard<std::mutex> guard(mutex_);
      IrpRecord& record = irps_[irp];
      record.kind = kSystem;
      record.ours = true;
      record.target = pdo;
      record.minor = minor;
      record.state.SystemState = state;
      record.waiter = waiter;
      PowerRequestInfo info{pdo, minor, SystemPowerState, record.state, STATUS_PENDING};
      record.sequence = LogLocked(info);
    }
    {
      ViaPo via;
      IoCallDriver(top, irp);
    }
    // The result of IoCallDriver is not used, since it may be STATUS_PENDING; the final status
    // arrives through the waiter. If the request has already completed, the event is set and this
    // returns at once.
    KeWaitForSingleObject(&waiter->done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = waiter->status;
    {
      DriverCallScope scope(nullptr);
      IoFreeIrp(irp);
    }
    ObDereferenceObject(top);
    return status;
  }

  // The physical devices whose stacks get system requests, parents first.
  std::vector<PDEVICE_OBJECT> Stacks() {
    std::vector<PDEVICE_OBJECT> stacks;
    for (const DeviceNodeInfo& node : machine_.pnp().Nodes()) {
      switch (node.state) {
        case DeviceNodeInfo::State::Added:
        case DeviceNodeInfo::State::Started:
        case DeviceNodeInfo::State::QueryStopped:
        case DeviceNodeInfo::State::Stopped:
        case DeviceNodeInfo::State::QueryRemoved:
          stacks.push_back(node.physicalDevice);
          break;
        default:
          break;
      }
    }
    return stacks;
  }

  // Two passes, children before parents: every stack is asked first, and only when none refuses is
  // any of them set. With stacks root, A, B the queries go B, A, root; if A refuses, asked is {B,
  // A} and the withdrawal goes to A and then B, including the one that refused.
  NTSTATUS SleepNow(SYSTEM_POWER_STATE state) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (system_ != PowerSystemWorking || asleep_) return STATUS_INVALID_DEVICE_STATE;
    }
    std::vector<PDEVICE_OBJECT> stacks = Stacks();
    std::vector<PDEVICE_OBJECT> asked;
    for (auto it = stacks.rbegin(); it != stacks.rend(); ++it) {
      asked.push_back(*it);
      NTSTATUS status = SystemRequest(*it, IRP_MN_QUERY_POWER, state, PowerActionSleep);
      if (!NT_SUCCESS(status)) {
        // The query is withdrawn by a set-power to the working state, parents first.
        for (auto back = asked.rbegin(); back != asked.rend(); ++back) {
          SystemRequest(*back, IRP_MN_SET_POWER, PowerSystemWorking, PowerActionNone);
        }
        return status;
      }
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Set before the first set-power, so a wake signal that arrives while the devices are still
      // going down is not lost: Finished sees the flag and queues a wake behind this transition.
      asleep_ = true;
    }
    for (auto it = stacks.rbegin(); it != stacks.rend(); ++it) {
      SystemRequest(*it, IRP_MN_SET_POWER, state, PowerActionSleep);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    system_ = state;
    return STATUS_SUCCESS;
  }

  // Does nothing when the system is not asleep, so a wake queued by a signal has no effect if an
  // explicit Wake came first. The stacks are listed afresh because devices may have come or gone
  // during the sleep.
  NTSTATUS WakeNow() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!asleep_ || system_ == PowerSystemShutdown) return STATUS_SUCCESS;
    }
    for (PDEVICE_OBJECT pdo : Stacks()) {
      SystemRequest(pdo, IRP_MN_SET_POWER, PowerSystemWorking, PowerActionNone);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    system_ = PowerSystemWorking;
    asleep_ = false;
    return STATUS_SUCCESS;
  }

  // There is no query pass, so no driver can refuse, and it may start from the working state or
  // from sleep. Once system_ is PowerSystemShutdown, SleepNow refuses, and WakeNow and a second
  // shutdown return success without sending anything.
  NTSTATUS ShutdownNow() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (system_ == PowerSystemShutdown) return STATUS_SUCCESS;
      asleep_ = true;
    }
    std::vector<PDEVICE_OBJECT> stacks = Stacks();
    for (auto it = stacks.rbegin(); it != stacks.rend(); ++it) {
      SystemRequest(*it, IRP_MN_SET_POWER, PowerSystemShutdown, PowerActionShutdown);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    system_ = PowerSystemShutdown;
    return STATUS_SUCCESS;
  }
};

// ---- PowerManager -----------------------------------------------------------------------------

PowerManager::PowerManager(Machine& machine) : impl_(std::make_unique<Impl>(machine)) {}

// Main uses impl_, so the thread must have ended before impl_ is destroyed. stopping_ is set
// first; releasing the event then lets a waiting Main run round its loop, see an empty queue and
// return. With no job ever posted there is no thread to join.
PowerManager::~PowerManager() {
  KTHREAD* thread;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    impl_->stopping_ = true;
    thread = impl_->thread_;
    impl_->thread_ = nullptr;
  }
  if (thread != nullptr) {
    Scheduler& scheduler = impl_->machine_.scheduler();
    scheduler.ReleaseAtShutdown(&impl_->jobReady_.Header);
    scheduler.JoinAtShutdown(thread);
  }
}

NTSTATUS PowerManager::Sleep(SYSTEM_POWER_STATE state) {
  AtMost(PASSIVE_LEVEL, "PowerManager::Sleep", nullptr);
  if (state < PowerSystemSleeping1 || state > PowerSystemHibernate) return STATUS_INVALID_PARAMETER;
  return impl_->machine_.pnp().RunExclusive([this, state] { return impl_->SleepNow(state); });
}

NTSTATUS PowerManager::Wake() {
  AtMost(PASSIVE_LEVEL, "PowerManager::Wake", nullptr);
  return impl_->machine_.pnp().RunExclusive([this] { return impl_->WakeNow(); });
}

NTSTATUS PowerManager::Shutdown() {
  AtMost(PASSIVE_LEVEL, "PowerManager::Shutdown", nullptr);
  return impl_->machine_.pnp().RunExclusive([this] { return impl_->ShutdownNow(); });
}

SYSTEM_POWER_STATE PowerManager::SystemState() const {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  return impl_->system_;
}

std::uint64_t PowerManager::WakesBySignal() const {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  return impl_->wakes_;
}

DEVICE_POWER_STATE PowerManager::DeviceState(const DEVICE_OBJECT* device) const {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  auto it = impl_->devices_.find(device);
  return it == impl_->devices_.end() ? PowerDeviceUnspecified : it->second.device;
}

std::size_t PowerManager::WaitWakeOutstanding(const DEVICE_OBJECT* device) const {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  std::size_t count = 0;
  for (const auto& [irp, record] : impl_->irps_) {
    count += record.ours && record.kind == kWaitWake && record.target == device;
  }
  return count;
}

std::vector<PowerRequestInfo> PowerManager::Sent() const {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  std::vector<PowerRequestInfo> sent;
  for (const auto& entry : impl_->sent_) sent.push_back(entry.second);
  return sent;
}

// Wait-wake requests do not count as work, as an armed one stays out until its device signals;
// requests that drivers built themselves are not counted either. running_ covers a job already
// taken off the queue.
bool PowerManager::Idle() const {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  if (!impl_->jobs_.empty() || impl_->running_) return false;
  for (const auto& [irp, record] : impl_->irps_) {
    if (record.ours && record.kind != kWaitWake) return false;
  }
  return true;
}

// True lets the caller dispatch now. False means the request was kept here, either in held until
// StartNext reaches it or in a job for the power thread, and DispatchHeld delivers it later.
bool PowerManager::BeforeDispatch(DEVICE_OBJECT* device, IRP* irp) {
  const bool viaPo = tViaPo;
  tViaPo = false;
  const IO_STACK_LOCATION* stack = irp->Tail.Overlay.CurrentStackLocation;
  const Kind kind = KindOf(stack);
  const char* code = nullptr;
  std::string detail;
  bool now = true;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    Impl::IrpRecord& record = impl_->irps_[irp];
    record.kind = kind;
    Impl::DeviceRecord& slot = impl_->devices_[device];
    if (!viaPo) {
      if (kind <= kDevice && slot.active[kind] != nullptr && slot.active[kind] != irp) {
        code = "POWER_IRP_ALREADY_IN_FLIGHT";
        detail = std::string("a ") + KindName(kind) + " was sent to " + Describe(device) +
                 " with IoCallDriver while the device still holds another one (" +
                 Describe(slot.active[kind]) + ")";
      } else {
        code = "POWER_IRP_NOT_PASSED_WITH_POCALLDRIVER";
        detail = std::string("a ") + KindName(kind) + " was sent to " + Describe(device) +
                 " with IoCallDriver; power requests are passed on with PoCallDriver";
      }
    } else {
      record.dispatched.push_back(device);
      // A request sent to the same device again owes a fresh PoStartNextPowerIrp, so the earlier
      // one is forgotten.
      std::erase(record.started, device);
      if (kind <= kDevice) {
        // With D1 active, D2 goes to held; when the driver calls PoStartNextPowerIrp for D1, D2
        // takes the slot and is posted. Wait-wake and other kinds pass without a slot.
        if (slot.active[kind] == nullptr) {
          slot.active[kind] = irp;
        } else {
          slot.held[kind].push_back(irp);
          now = false;
        }
      }
    }
  }
  if (code != nullptr) BugCheck(code, irp, detail);
  std::shared_ptr<DispatchHook> hook;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    // The copied pointer keeps the hook alive after the lock is released, even if SetDispatchHook
    // replaces it meanwhile. The hook sees a request on arrival, also one that is about to be
    // held.
    hook = impl_->dispatchHook_;
  }
  if (hook) (*hook)(device, *stack);
  if (!now) return false;
  // A power-pageable device gets its power requests at PASSIVE_LEVEL.
  if ((device->Flags & DO_POWER_PAGABLE) != 0 && CurrentThread().irql > PASSIVE_LEVEL) {
    impl_->Post([this, device, irp] { impl_->machine_.io().DispatchHeld(device, irp); });
    return false;
  }
  return true;
}

void PowerManager::SetDispatchHook(DispatchHook hook) {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  impl_->dispatchHook_ = hook ? std::make_shared<DispatchHook>(std::move(hook)) : nullptr;
}

void PowerManager::SetCancelHook(CancelHook hook) {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  impl_->cancelHook_ = hook ? std::make_shared<CancelHook>(std::move(hook)) : nullptr;
}

void PowerManager::BeforeCancel(IRP* irp) {
  std::shared_ptr<CancelHook> hook;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    if (!impl_->cancelHook_) return;
    auto it = impl_->irps_.find(irp);
    if (it == impl_->irps_.end() || !it->second.ours || it->second.kind != kWaitWake) return;
    hook = impl_->cancelHook_;
  }
  (*hook)(irp);
}

void PowerManager::CompletionReturned(IRP* irp, NTSTATUS result) {
  NTSTATUS carried = irp->IoStatus.Status;
  // A routine that returns STATUS_UNSUCCESSFUL while the request carries STATUS_SUCCESS is stopped
  // here; any success code, or the same failure as the request's, passes.
  if (NT_SUCCESS(result) || result == carried) return;
  BugCheck("POWER_IRP_STATUS_LOST", irp,
           "a completion routine of a power request returned " +
               Hex(static_cast<ULONG>(result)) + ", but the request carries " +
               Hex(static_cast<ULONG>(carried)) +
               ": the sender sees only the request's status, so this one is lost");
}

void PowerManager::AfterStopOrRemove(const DEVICE_OBJECT* pdo, UCHAR minor) {
  IRP* armed = nullptr;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    for (const auto& [irp, record] : impl_->irps_) {
      if (!record.ours || record.kind != kWaitWake || record.target != pdo) continue;
      IRP* request = const_cast<IRP*>(irp);
      // A request already marked cancelled may still be on its way back, and is let through.
      if (__atomic_load_n(&request->Cancel, __ATOMIC_ACQUIRE) == FALSE) {
        armed = request;
        break;
      }
    }
  }
  if (armed == nullptr) return;
  BugCheck(minor == IRP_MN_STOP_DEVICE ? "WAIT_WAKE_ARMED_AT_STOP" : "WAIT_WAKE_ARMED_AT_REMOVE",
           armed,
           std::string("the stack of ") + Describe(pdo) + " completed " +
               (minor == IRP_MN_STOP_DEVICE ? "IRP_MN_STOP_DEVICE" : "IRP_MN_REMOVE_DEVICE") +
               " with a wait-wake request still armed and not cancelled");
}

// Drops the recorded power states along with the slots, so a later device at the same address
// starts with none.
void PowerManager::ForgetDevice(const DEVICE_OBJECT* device) {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  impl_->devices_.erase(device);
}

NTSTATUS PowerManager::RequestPowerIrp(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                                       PREQUEST_POWER_COMPLETE completion, PVOID context,
                                       PIRP* irpOut) {
  ThreadState& self = AtMost(DISPATCH_LEVEL, "PoRequestPowerIrp", device);
  if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER && minor != IRP_MN_WAIT_WAKE) {
    return STATUS_INVALID_PARAMETER_2;
  }
  const DRIVER_OBJECT* requester = self.driver;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    if (minor == IRP_MN_WAIT_WAKE) {
      for (const auto& [irp, record] : impl_->irps_) {
        if (record.ours && record.kind == kWaitWake && record.target == device) {
          return STATUS_DEVICE_BUSY;
        }
      }
    }
  }
  PDEVICE_OBJECT top = IoGetAttachedDevice(device);
  IRP* irp = impl_->NewRequest(top, minor, true);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  impl_->machine_.io().SetRequester(irp, requester);
  // A wait-wake request waits for the device's wake signal, an outside event, for as long as
  // the device stays armed: the liveness watchdog does not time it.
  if (minor == IRP_MN_WAIT_WAKE) impl_->machine_.io().MarkAwaitingOutsideEvent(irp);
  {
    DriverCallScope scope(nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (minor == IRP_MN_WAIT_WAKE) {
      next->Parameters.WaitWake.PowerState = state.SystemState;
    } else {
      next->Parameters.Power.SystemContext = 0;
      next->Parameters.Power.Type = DevicePowerState;
      next->Parameters.Power.State = state;
      next->Parameters.Power.ShutdownType = PowerActionNone;
    }
  }
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    Impl::IrpRecord& record = impl_->irps_[irp];
    record.kind = minor == IRP_MN_WAIT_WAKE ? kWaitWake : kDevice;
    record.ours = true;
    record.target = device;
    record.minor = minor;
    record.state = state;
    record.completion = completion;
    record.context = context;
    record.requester = requester;
    PowerRequestInfo info{device, minor,
                          minor == IRP_MN_WAIT_WAKE ? SystemPowerState : DevicePowerState, state,
                          STATUS_PENDING};
    record.sequence = impl_->LogLocked(info);
  }
  // Stored before the job is posted, as the request may complete, and the callback may look at
  // this variable, before the caller sees the return value.
  if (irpOut != nullptr) __atomic_store_n(irpOut, irp, __ATOMIC_SEQ_CST);
  // The caller may be at DISPATCH_LEVEL, so the send is left to the power thread. The caller gets
  // STATUS_PENDING whatever the drivers later do, and learns the outcome from its completion
  // callback.
  impl_->Post([top, irp] {
    ViaPo via;
    IoCallDriver(top, irp);
  });
  return STATUS_PENDING;
}

// Only records the state and returns the one it replaces; no request is sent. The first call for a
// device returns the unspecified state, and the device and system states are kept apart.
POWER_STATE PowerManager::SetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type,
                                        POWER_STATE state) {
  AtMost(DISPATCH_LEVEL, "PoSetPowerState", device);
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  Impl::DeviceRecord& record = impl_->devices_[device];
  POWER_STATE previous{};
  if (type == DevicePowerState) {
    previous.DeviceState = record.device;
    record.device = state.DeviceState;
  } else {
    previous.SystemState = record.system;
    record.system = state.SystemState;
  }
  return previous;
}

void PowerManager::StartNext(IRP* irp) {
  AtMost(DISPATCH_LEVEL, "PoStartNextPowerIrp", irp);
  if (irp == nullptr) BugCheck("INVALID_POWER_IRP", irp, "PoStartNextPowerIrp without a request");
  impl_->machine_.io().VerifyUse(irp, "PoStartNextPowerIrp");
  // The top location is number StackCount. With StackCount 3, an unsent request stands at 4, a
  // sent one at 3, and skipping the top location brings it back to 4, where there is no location
  // to read the device from.
  if (irp->CurrentLocation > irp->StackCount) {
    BugCheck("POWER_NEXT_STARTED_ELSEWHERE", irp,
             "PoStartNextPowerIrp with no current stack location: called after skipping the "
             "top location, or on a request that was not sent");
  }
  const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction != IRP_MJ_POWER) {
    BugCheck("INVALID_POWER_IRP", irp, "PoStartNextPowerIrp on a non-power request");
  }
  // The device comes from the current stack location, so a driver must call this before it skips
  // its own: afterwards the location above would name another device.
  DEVICE_OBJECT* device = stack->DeviceObject;
  const char* code = nullptr;
  std::string detail;
  IRP* next = nullptr;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    auto it = impl_->irps_.find(irp);
    Impl::IrpRecord* record = it == impl_->irps_.end() ? nullptr : &it->second;
    if (record == nullptr || std::find(record->dispatched.begin(), record->dispatched.end(),
                                       device) == record->dispatched.end()) {
      code = "POWER_NEXT_STARTED_ELSEWHERE";
      detail = "PoStartNextPowerIrp at the location of " + Describe(device) +
               ", which the request was not dispatched to";
    } else if (std::find(record->started.begin(), record->started.end(), device) !=
               record->started.end()) {
      code = "POWER_NEXT_STARTED_TWICE";
      detail = "PoStartNextPowerIrp called a second time for the request at " +
               Describe(device) + " (driver " + DriverOf(device) + ")";
    } else {
      record->started.push_back(device);
      const Kind kind = record->kind;
      auto slot = impl_->devices_.find(device);
      if (kind <= kDevice && slot != impl_->devices_.end() && slot->second.active[kind] == irp) {
        slot->second.active[kind] = nullptr;
        if (!slot->second.held[kind].empty()) {
          next = slot->second.held[kind].front();
          slot->second.held[kind].pop_front();
          // The successor takes the slot under the same lock, so a request arriving now is held
          // behind it rather than overtaking it.
          slot->second.active[kind] = next;
        }
      }
    }
  }
  if (code != nullptr) BugCheck(code, irp, detail);
  if (next != nullptr) {
    // The caller may be inside a dispatch or completion routine at DISPATCH_LEVEL; posting keeps
    // the next dispatch from nesting within it.
    impl_->Post([this, device, next] { impl_->machine_.io().DispatchHeld(device, next); });
  }
}

NTSTATUS PowerManager::CallDriver(DEVICE_OBJECT* device, IRP* irp) {
  ViaPo via;
  return IoCallDriver(device, irp);
}

}  // namespace platform

// ---- The C-style surface ----------------------------------------------------------------------

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp) {
  return platform::Machine::Current().power().RequestPowerIrp(device, minorFunction, powerState,
                                                              completion, context, irp);
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
  return platform::Machine::Current().power().SetPowerState(device, type, state);
}

void PoStartNextPowerIrp(PIRP irp) { platform::Machine::Current().power().StartNext(irp); }

// A driver passes a power request down its stack with this; a plain IoCallDriver leaves the flag
// unset and ends in a bug check in BeforeDispatch.
NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  return platform::Machine::Current().power().CallDriver(device, irp);
}
