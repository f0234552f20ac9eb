// The scheduler: platform threads, the dispatcher lock, waits, timers and the clock.
//
// Lock order: the dispatcher lock (Scheduler::mutex_) is a leaf for platform code; nothing
// that may wait or call a driver runs under it. The only lock taken under it is the I/O
// manager's request lock, to list the outstanding requests in a hang report.
//
// Virtual time. `runnable_` counts platform threads that are not blocked in a platform wait.
// A signal that satisfies a wait hands the waiter its runnable credit under the dispatcher
// lock, so time cannot jump between a signal and the wake-up. When the count drops to zero,
// the clock jumps to the earliest timer (ordered by deadline, then sequence) and fires every
// timer due by then. With no timer and a thread in a non-idle wait, nothing can ever wake:
// the machine reports a deadlock listing each blocked thread and what it waits on, and every
// outstanding request. A stall (KeStallExecutionProcessor) is a timed wait of the stalling
// thread: it spends the time only when every other thread waits too, so it never makes
// another thread's time-out expire while that thread, or the one that would end its wait, can
// still run.
//
// Liveness watchdog. Periodic timers keep the clock moving even when a thread waits for a
// wake-up that never comes. A non-idle wait that has lasted MachineOptions::livenessBound of
// virtual time is reported as a hang (LIVENESS_WATCHDOG), with the same report, and so is a
// request that has been in flight that long (sent and not back with its sender) unless it
// waits for an event from outside the machine (the request age probe leaves those out).
// Either waits when a wait with a time-out of at least the bound is pending: the watchdog
// then waits for its deadline.
//
// Only platform threads of the machine may signal its objects: a signal from an outside
// thread would come at a moment the virtual clock cannot see, so it is a bug check
// (CALL_FROM_OUTSIDE_THREAD). The owner of a component tearing it down uses SignalAtShutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/kernel/ke.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/thread_annotations.h"

struct DRIVER_OBJECT;

namespace platform {

class ThreadState;
ThreadState* CurrentThreadOrNull();

// One thread's wait: on one dispatcher object, on a deadline, or both.
struct WaitBlock {
  LIST_ENTRY link;             // in the object's WaitListHead; first member
  ThreadState* thread;
  DISPATCHER_HEADER* object;   // null for a pure delay
  std::int64_t deadline;       // uptime in 100 ns units; -1 for none
  std::uint64_t timerSeq;
  bool idle;                   // a service thread waiting for work: not part of a deadlock
  bool stall;                  // KeStallExecutionProcessor: the thread busy-waits
  std::int64_t since;          // uptime when the wait began
  // Set under the dispatcher lock when the wait is satisfied; the waiter polls it without the
  // lock while it sleeps (ThreadState::wakeWord), so that waking needs no lock hand-over.
  std::atomic<bool> done;
  bool crashed;
  NTSTATUS status;
  const char* what;            // what is awaited, for reports
};

// The platform's side of a thread: a system thread, a worker, or a joined OS thread.
class ThreadState {
 public:
  ThreadState(Machine& machine, std::string name);
  Machine& machine;
  std::string name;
  std::uint64_t id;
  KTHREAD* object = nullptr;
  KIRQL irql = PASSIVE_LEVEL;
  KPRIORITY priority = 8;
  // The driver whose code this thread runs now: pool, requests and references are charged
  // to it, and reported when it unloads without giving them back.
  DRIVER_OBJECT* driver = nullptr;
  // The driver that created this system thread (PsCreateSystemThread); it may not unload
  // while the thread runs. Null for workers, service threads and joined threads.
  DRIVER_OBJECT* creator = nullptr;
  // What the thread holds, oldest first; read and written by the thread itself only. A system
  // thread must end holding none of them.
  std::vector<const void*> spinLocks;
  std::vector<KMUTEX*> mutexes;       // each kernel mutex once, however deep its recursion
  std::vector<FAST_MUTEX*> fastMutexes;
  // What the thread has observed of the work routines' starts, for the work-item checks: per
  // work-queue thread (by its index), the number of routine starts of that worker known to
  // have happened before the thread's present. A vector clock restricted to those events: it
  // grows when the thread observes what another thread published (a satisfied wait on an
  // object signalled after it, a spin lock released after it, the thread's creation) and a
  // worker's own entry counts its routine starts. Written by the thread itself only (and by
  // its creator before it starts).
  std::vector<std::uint64_t> workClock;
  int workerIndex = -1;  // a work-queue thread's index, else -1
  // The thread sleeps in a wait on this word (a futex): a waker bumps it and, when the thread
  // is asleep, wakes it, under the dispatcher lock, which keeps this state alive meanwhile
  // (ThreadEnded takes that lock before the state can be freed).
  std::atomic<std::uint32_t> wakeWord{0};
  std::atomic<bool> asleep{false};
  WaitBlock* wait = nullptr;   // guarded by the dispatcher lock
  // Deterministic scheduler: set (under the dispatcher lock) when the thread is handed the run
  // token; the thread runs platform code only while it holds it.
  std::atomic<bool> hasToken{false};
  std::uint64_t pctPriority = 0;  // PCT: the higher runs first; guarded by the dispatcher lock
  std::thread os;              // for created threads
  bool joined = false;         // an OS thread joined with ThreadScope
};

class Scheduler {
 public:
  Scheduler(Machine& machine, ClockMode mode, std::int64_t bootUptime, ULONG timeIncrement,
            ScheduleOptions schedule = {});
  ~Scheduler();

  ClockMode mode() const { return mode_; }
  // Uptime in 100 ns units.
  std::int64_t Now() const;
  ULONG timeIncrement() const { return timeIncrement_; }
  KSYSTEM_TIME& TickCount();

  // Thread bookkeeping. A thread is runnable from Register until it ends.
  ThreadState* RegisterThread(const std::string& name, bool joined);
  void ThreadEnded(ThreadState* thread);
  // Starts an OS thread that runs `body` as the platform thread `state`.
  void Start(ThreadState* state, std::function<void()> body);
  void JoinAll();
  std::size_t LiveThreads();
  // One line per live system thread that `driver` created, in creation order.
  std::string ThreadsCreatedBy(const DRIVER_OBJECT* driver);

  // Waits on `object` (may be null) until satisfied or `deadline` (uptime, -1 = none).
  NTSTATUS Wait(DISPATCHER_HEADER* object, std::int64_t deadline, bool idle,
                const char* what);
  // Signals a dispatcher object after its state changed: satisfies the waiters it can. The
  // caller must be a platform thread of this machine.
  void Signal(DISPATCHER_HEADER* object);
  // The same for the owner of a component that tears it down, from any thread: its waiters
  // are service threads about to end, so the moment of the signal does not matter.
  void SignalAtShutdown(DISPATCHER_HEADER* object);
  // A component's owner tearing it down: `object` (the event its service threads wait on for
  // work) is set signalled and its waiters woken, from any thread.
  void ReleaseAtShutdown(DISPATCHER_HEADER* object);
  // Watches, from any thread and without a platform wait, until `thread` has ended, then drops
  // the reference its owner kept on the thread object.
  void JoinAtShutdown(KTHREAD* thread);
  // Bug check CALL_FROM_OUTSIDE_THREAD unless the caller is a platform thread of this
  // machine; `operation` names what was called.
  void CheckCaller(const char* operation);
  // Sets the function that lists the outstanding requests in a hang report (null: none). It
  // runs under the dispatcher lock.
  void SetRequestReporter(std::function<std::string()> reporter);
  // The oldest request in flight that the liveness watchdog times: since when, and its
  // serial (`#n` in the reports). Set with the reporter; runs under the dispatcher lock.
  struct RequestAge {
    std::int64_t since;
    std::uint64_t serial;
  };
  void SetRequestAgeProbe(std::function<std::optional<RequestAge>()> probe);
  // Changes an object's state and satisfies its waiters under one hold of the dispatcher
  // lock: once a waiter can see the new state, the signaller no longer touches the object,
  // which the waiter may free at once (an event on its stack).
  template <class F>
  auto ChangeAndSignal(DISPATCHER_HEADER* object, F&& change) {
    CheckCaller("a signal");
    std::lock_guard<std::mutex> guard(mutex_);
    auto result = change();
    PublishLocked(object, CurrentThreadOrNull());
    SignalLocked(object);
    return result;
  }

  // Runs `f` under the dispatcher lock.
  template <class F>
  auto Locked(F&& f) {
    std::lock_guard<std::mutex> guard(mutex_);
    return f();
  }
  // Spends `duration` of processor time. Virtual clock: a timed wait of the calling thread
  // (non-idle), so the clock moves on only when every other thread waits too.
  void Stall(std::int64_t duration);
  // For a thread spinning on the spin lock `lock`: when the holder is stalling, the spinner
  // spends the same time (it waits until the holder's stall ends) and true is returned;
  // false when the holder is not stalling (the caller spins on).
  bool SpinBehindStall(const KSPIN_LOCK* lock);

  // Deterministic scheduler. A scheduling point of the calling thread where the strategy may
  // hand the run token to another runnable thread (a no-op for the default strategy, under
  // the real clock and off platform threads). The caller holds no lock.
  void Point() {
    if (deterministic_) PointSlow();  // one load under the real clock
  }
  // The calling thread lets another runnable thread run (a spinner on a spin lock, or a loop
  // that polls for what another thread does): under the deterministic scheduler the run token
  // goes to another ready thread, whatever the strategy, and comes back later; elsewhere the
  // host's yield. Any thread may call it.
  void Yield();
  // The calling thread (registered, not yet running) waits for the run token.
  void AwaitToken(ThreadState* self);
  // RunToken: a thread outside the machine takes the token, and gives it back.
  bool EnterFromOutside();
  void LeaveFromOutside();
  bool deterministic() const { return deterministic_; }
  const ScheduleOptions& schedule() const { return schedule_; }
  // Scheduling points passed so far (the PCT step count); for tests and reports.
  std::uint64_t points() const { return points_.load(std::memory_order_relaxed); }

  // Ends every wait with a crash so that all platform threads unwind.
  void Crash();
  bool crashed() const { return crashed_.load(); }
  std::string DescribeWaits();
  // True while every platform thread but the caller is blocked in a platform wait. Until the
  // caller itself waits, no other thread can then run: a signal needs a running thread, and
  // the virtual clock fires no timer while the caller runs. A look at several components'
  // states taken then is one consistent picture, with nothing handed from one to another
  // in between. The caller must be a platform thread.
  bool OnlyCallerRuns();
  // Threads whose current wait is in `what` (the name a wait gives, e.g.
  // "KeWaitForSingleObject"): lets a test drive an order of events through the platform.
  std::size_t WaitingIn(std::string_view what);

  // Happens-before of the work routines' starts (ThreadState::workClock). A spin lock's
  // release publishes the releaser's clock on the lock, its acquisition observes it; a signal
  // and a satisfied wait do the same through the dispatcher object (under the dispatcher
  // lock, in Signal, ChangeAndSignal and WaitFor). A lock or object initialised again starts
  // with nothing published.
  void PublishSpin(const void* lock, const ThreadState& from);
  void ObserveSpin(const void* lock, ThreadState& into);
  void ForgetClock(const void* object);
  // A worker starting a routine: its clock's own entry advances; returns the new count.
  std::uint64_t TickWorker(ThreadState& worker);

  // Test-and-acquire of an object for `thread`; dispatcher lock held.
  bool TryAcquire(DISPATCHER_HEADER* object, ThreadState* thread);

 private:
  NTSTATUS WaitFor(DISPATCHER_HEADER* object, std::int64_t deadline, bool idle, bool stall,
                   const char* what);
  void WakeLocked(WaitBlock* wait, NTSTATUS status);
  // Stops the machine with a hang report (DEADLOCK or LIVENESS_WATCHDOG).
  void HangLocked(const char* code, const std::string& headline);
  void SignalLocked(DISPATCHER_HEADER* object);
  void AddRunnableLocked(int delta);
  void AdvanceLocked();
  void FireTimersLocked(std::int64_t upTo);
  void RefreshTickCountLocked(std::int64_t now);
  std::string DescribeWaitsLocked();
  // Deterministic scheduler (dispatcher lock held): the run token leaves its holder and goes to
  // a waiting outsider, else to a ready thread the strategy picks (`avoid` only when no other
  // is ready), else nowhere.
  void PointSlow();
  void HandOffLocked(const ThreadState* avoid);
  void YieldLocked(std::unique_lock<std::mutex>& lock, ThreadState* self,
                   const ThreadState* avoid);
  void StepPctLocked(ThreadState* self);
  NTSTATUS LeaveWait(std::unique_lock<std::mutex>& lock, ThreadState* self, WaitBlock& wait,
                     DISPATCHER_HEADER* object);
  ThreadState* PickLocked(const ThreadState* avoid);
  void GrantLocked(ThreadState* thread);
  void MakeReadyLocked(ThreadState* thread);
  bool PreemptLocked(ThreadState* self);
  std::uint64_t NextRandomLocked();
  void SleepUntilToken(ThreadState* self);
  void WakeEveryoneLocked();
  void PublishLocked(const void* object, const ThreadState* from);
  void ObserveLocked(const void* object, ThreadState& into);

  Machine& machine_;
  const ClockMode mode_;
  const ULONG timeIncrement_;
  const std::int64_t bootUptime_;
  const ScheduleOptions schedule_;
  const bool deterministic_;
  const std::chrono::steady_clock::time_point realStart_;
  std::mutex mutex_;  // the dispatcher lock
  std::atomic<std::int64_t> virtualNow_;
  int runnable_ = 0;
  std::uint64_t nextTimerSeq_ = 0;
  std::uint64_t nextThreadId_ = 1;
  std::map<std::pair<std::int64_t, std::uint64_t>, WaitBlock*> timers_;
  // When the last wait with a time-out at least as long as the liveness bound ended (by its
  // signal or its time-out), -1 before any: the watchdog's measure starts again there.
  std::int64_t longWaitEnded_ = -1;
  // Ordered by thread id, never by address: every walk over the threads (the hang reports,
  // the watchdog's choice among equally long waits) reads the same from run to run.
  struct ById {
    bool operator()(const ThreadState* a, const ThreadState* b) const { return a->id < b->id; }
  };
  std::set<ThreadState*, ById> threads_;
  std::vector<ThreadState*> finished_;
  std::atomic<bool> crashed_{false};
  std::function<std::string()> requestReporter_;  // guarded by mutex_
  std::function<std::optional<RequestAge>()> requestAge_;  // guarded by mutex_
  // Published work clocks (ThreadState::workClock): of dispatcher objects, under mutex_; of
  // spin locks, under clockMutex_ (a leaf). `clocksInUse_` stays false until a worker starts
  // a routine, so that until then no clock is kept or looked up.
  std::unordered_map<const void*, std::vector<std::uint64_t>> objectClocks_;
  Mutex clockMutex_;
  std::unordered_map<const void*, std::vector<std::uint64_t>> spinClocks_
      RVQ8_GUARDED_BY(clockMutex_);
  std::atomic<bool> clocksInUse_{false};
  // Deterministic scheduler, under mutex_: the token's holder (null: none, or an outsider),
  // the threads ready to run in id order, the outsiders waiting for the token (they sleep on
  // outsideWord_), the generator and PCT's change points (step numbers, ascending).
  ThreadState* holder_ = nullptr;
  bool outsiderHolds_ = false;
  std::atomic<int> outsidersWaiting_{0};
  std::atomic<std::uint32_t> outsideWord_{0};
  std::set<ThreadState*, ById> ready_;
  std::uint64_t rng_;
  std::vector<std::uint64_t> changePoints_;
  std::size_t changesDone_ = 0;
  std::atomic<std::uint64_t> points_{0};
  KSYSTEM_TIME tickCount_{};
  std::mutex tickMutex_;
};

// The calling thread's platform state, or null for a thread outside every machine.
ThreadState* CurrentThreadOrNull();
ThreadState& CurrentThread();
void SetCurrentThread(ThreadState* state);

// Converts a Ke-style time-out (null, negative relative, positive absolute, zero) to a
// deadline in uptime units; -1 = none.
std::int64_t DeadlineFromTimeout(const LARGE_INTEGER* timeout);

// Ends the calling system thread (PsTerminateSystemThread): unwinds to where it started.
[[noreturn]] void TerminateCurrentThread();

}  // namespace platform

// The thread object that KeGetCurrentThread returns and PsCreateSystemThread's handle names.
struct KTHREAD {
  DISPATCHER_HEADER Header;       // signalled when the thread has ended
  platform::ThreadState* State;   // null once the thread has ended
  std::atomic<LONG> References;   // the running thread and each open handle
};
