// Kernel services over the scheduler: dispatcher objects, waits, IRQL, spin locks, fast
// mutexes, time, system threads and interlocked operations.
#include "platform/kernel/ke.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "platform/kernel/faults.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/lock_order.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/scheduler.h"

using platform::BugCheck;
using platform::CurrentThread;
using platform::Machine;
using platform::ThreadState;

namespace {

platform::Scheduler& Sched() { return Machine::Current().scheduler(); }

// The list head is made to point at itself, which is how an empty list looks, so this is for a
// header that no thread is waiting on.
void InitHeader(DISPATCHER_HEADER* header, UCHAR type, LONG state) {
  header->Type = type;
  header->SignalState = state;
  InitializeListHead(&header->WaitListHead);
}

std::string ThreadName(const ThreadState& thread) {
  std::ostringstream out;  // (operator+ on a literal makes GCC 12 warn falsely at -O3)
  out << "#" << thread.id << " '" << thread.name << "'";
  return out.str();
}

// Removes the first match and keeps the order of the rest, so front() stays the item held longest.
// An item that is not listed is no error.
template <class T>
void Forget(std::vector<T>& list, const void* item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

// A system thread ends (its start routine returned, or PsTerminateSystemThread): it must hold
// no spin lock, kernel mutex or fast mutex, and be back at PASSIVE_LEVEL. A lock it keeps is
// never released, and the next thread that wants it waits or spins for ever.
void CheckThreadEnd(ThreadState& self, bool terminate) {
  const char* how = terminate ? "called PsTerminateSystemThread" : "returned from its start routine";
  std::ostringstream held;
  for (const void* lock : self.spinLocks) held << "\n  spin lock " << platform::Describe(lock);
  for (const KMUTEX* mutex : self.mutexes)
    held << "\n  kernel mutex " << platform::Describe(mutex) << " (level " << mutex->Level << ")";
  for (const FAST_MUTEX* mutex : self.fastMutexes)
    held << "\n  fast mutex " << platform::Describe(mutex);
  // Built before the checks and from all three lists, so whichever lock the report is raised for,
  // its text names everything the thread still holds.
  std::string detail = "system thread " + ThreadName(self) + " " + how + " holding:" + held.str();
  // Locks are checked before the IRQL: a held spin lock or fast mutex normally leaves the IRQL
  // raised as well, and the report should name the lock rather than its side effect.
  if (!self.spinLocks.empty()) {
    BugCheck("THREAD_TERMINATE_HELD_SPIN_LOCK", self.spinLocks.front(), detail);
  }
  if (!self.mutexes.empty()) BugCheck("THREAD_TERMINATE_HELD_MUTEX", self.mutexes.front(), detail);
  if (!self.fastMutexes.empty()) {
    BugCheck("THREAD_TERMINATE_HELD_MUTEX", self.fastMutexes.front(), detail);
  }
  if (self.irql != PASSIVE_LEVEL) {
    if (terminate) {
      BugCheck("IRQL_NOT_LESS_OR_EQUAL", self.object,
               "PsTerminateSystemThread above PASSIVE_LEVEL, at IRQL " + std::to_string(self.irql));
    }
    BugCheck("IRQL_UNEXPECTED_VALUE", self.object,
             "system thread " + ThreadName(self) + " " + how + " at IRQL " +
                 std::to_string(self.irql) + " (it started at PASSIVE_LEVEL)");
  }
}

// A thread handle keeps the thread object alive until ZwClose.
class ThreadHandle : public platform::HandleObject {
 public:
  // The reference taken here is given back by the destructor, so each handle object accounts for
  // exactly one.
  explicit ThreadHandle(KTHREAD* thread) : thread_(thread) { thread_->References.fetch_add(1); }
  ~ThreadHandle() override {
    // fetch_sub returns the count before the subtraction: 2 means another reference remains, 1
    // means this was the last and the object goes.
    if (thread_->References.fetch_sub(1) == 1) delete thread_;
  }
  const char* Kind() const override { return "thread"; }
  KTHREAD* thread() const { return thread_; }

 private:
  KTHREAD* thread_;
};

}  // namespace

// ---- Events -------------------------------------------------------------------------------

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  // A new object: nothing was published on it.
  if (Machine* machine = Machine::CurrentOrNull()) machine->scheduler().ForgetClock(&event->Header);
  // The state is normalised, so any non-zero BOOLEAN is stored as 1.
  InitHeader(&event->Header,
             type == NotificationEvent ? NotificationEventObject : SynchronizationEventObject,
             state ? 1 : 0);
}

// Wait = TRUE promises that a wait follows at once; the platform holds no dispatcher lock
// between calls, so the call behaves as with FALSE, but it still requires PASSIVE_LEVEL.
LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN wait) {
  ThreadState& self = CurrentThread();
  if (self.irql > DISPATCH_LEVEL || (wait && self.irql != PASSIVE_LEVEL)) {
    BugCheck("IRQL_NOT_LESS_OR_EQUAL", event,
             "KeSetEvent at IRQL " + std::to_string(self.irql) +
                 (wait ? " with Wait = TRUE (requires PASSIVE_LEVEL)" : ""));
  }
  // The old state is read in the same callback that replaces it, so the result is what this call
  // overwrote. Sets do not add up: setting an event that is already set leaves 1 and returns 1.
  return Sched().ChangeAndSignal(&event->Header, [&] {
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 1;
    return old;
  });
}

// Clearing an event cannot satisfy a waiter, so unlike KeSetEvent this changes the state without
// signalling.
void KeClearEvent(PRKEVENT event) {
  Sched().Locked([&] { event->Header.SignalState = 0; });
}

LONG KeResetEvent(PRKEVENT event) {
  return Sched().Locked([&] {
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 0;
    return old;
  });
}

LONG KeReadStateEvent(PRKEVENT event) {
  return Sched().Locked([&] { return event->Header.SignalState; });
}

// ---- Mutexes ------------------------------------------------------------------------------

void KeInitializeMutex(PRKMUTEX mutex, ULONG level) {
  if (Machine* machine = Machine::CurrentOrNull()) machine->scheduler().ForgetClock(&mutex->Header);
  // A state of 1 means free. Each acquisition takes one, so a mutex held once stands at 0 and one
  // held twice by its owner at -1.
  InitHeader(&mutex->Header, MutexObject, 1);
  mutex->OwnerThread = nullptr;
  mutex->Level = level;
}

// Gives back one level of a possibly recursive acquisition and returns the state before it. For a
// mutex held twice, the first release goes from -1 to 0 and keeps the owner; the second goes from
// 0 to 1, clears the owner and takes the mutex off the thread's list.
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
  platform::Scheduler& sched = Sched();
  KTHREAD* self = CurrentThread().object;
  bool owned = true;
  bool released = false;
  // A mutex still held after the release satisfies no waiter, so signalling is harmless.
  LONG previous = sched.ChangeAndSignal(&mutex->Header, [&] {
    LONG old = mutex->Header.SignalState;
    // Nothing is modified in this case. The callback only notes the failure, and the bug check is
    // raised after ChangeAndSignal has returned.
    if (mutex->OwnerThread != self || old > 0) {
      owned = false;
      return old;
    }
    if (++mutex->Header.SignalState > 0) {
      mutex->OwnerThread = nullptr;
      released = true;
    }
    return old;
  });
  if (!owned) BugCheck("MUTEX_NOT_OWNED", mutex, "a kernel mutex released by a thread that does not hold it");
  // The list has one entry per mutex however deep the recursion, so only the final release removes
  // it.
  if (released) Forget(CurrentThread().mutexes, mutex);
  return previous;
}

LONG KeReadStateMutex(PRKMUTEX mutex) {
  return Sched().Locked([&] { return mutex->Header.SignalState; });
}

// ---- Waits ----

namespace {
// Mutex levels order a thread's kernel mutexes: a thread takes a mutex only when its level is
// above that of every mutex it holds. Level 0 stands outside the order (the level a driver
// gives a mutex it never nests by level), so mutexes of level 0 nest with any other.
void CheckMutexLevel(ThreadState& self, const KMUTEX* mutex) {
  if (mutex->Level == 0) return;
  for (const KMUTEX* held : self.mutexes) {
    // Equal levels fail too: while holding level 3, a thread may take level 5 but not level 3 or
    // 2. Every held mutex is compared, since one of level 0 may have been taken in between.
    if (held->Level == 0 || held->Level < mutex->Level) continue;
    BugCheck("MUTEX_LEVEL_NUMBER_VIOLATION", mutex,
             "thread " + ThreadName(self) + " acquires kernel mutex " + platform::Describe(mutex) +
                 " of level " + std::to_string(mutex->Level) + " while holding kernel mutex " +
                 platform::Describe(held) + " of level " + std::to_string(held->Level) +
                 " (levels must rise)");
  }
}
}  // namespace----------------------------------------------------------------------------

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout) {
  ThreadState& self = CurrentThread();
  // A null time-out means waiting without limit, so it does not count as zero. Only a poll, with a
  // time-out of exactly 0, is allowed at DISPATCH_LEVEL, because it cannot block.
  bool zeroTimeout = timeout != nullptr && timeout->QuadPart == 0;
  if (self.irql > DISPATCH_LEVEL || (self.irql == DISPATCH_LEVEL && !zeroTimeout)) {
    BugCheck("IRQL_NOT_LESS_OR_EQUAL", object,
             "KeWaitForSingleObject at IRQL " + std::to_string(self.irql) +
                 (zeroTimeout ? "" : " with a non-zero time-out"));
  }
  // Every waitable object must begin with its DISPATCHER_HEADER; the cast relies on it for events,
  // mutexes and threads alike.
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  if (header == nullptr) BugCheck("INVALID_WAIT_OBJECT", object, "wait on a null object");
  // Stays null unless this wait would be the thread's first acquisition of a kernel mutex; the
  // code after the wait uses that to decide whether to list it.
  KMUTEX* mutex = nullptr;
  if (header->Type == MutexObject) {
    mutex = reinterpret_cast<KMUTEX*>(header);
    if (std::find(self.mutexes.begin(), self.mutexes.end(), mutex) != self.mutexes.end()) {
      mutex = nullptr;  // a recursive acquisition: already listed, no new order
    } else {
      // Checked before waiting, so a level violation is reported even when the mutex is free or
      // the wait would have timed out.
      CheckMutexLevel(self, mutex);
    }
  }
  // The false marks an ordinary wait, as opposed to the idle waits of the worker threads.
  NTSTATUS status = Sched().Wait(header, platform::DeadlineFromTimeout(timeout), false,
                                 "KeWaitForSingleObject");
  // A wait that timed out acquired nothing, so the mutex must not be listed: CheckMutexLevel and
  // CheckThreadEnd take every entry as held.
  if (mutex != nullptr && status == STATUS_SUCCESS) self.mutexes.push_back(mutex);
  return status;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  ThreadState& self = CurrentThread();
  if (self.irql > APC_LEVEL) {
    BugCheck("IRQL_NOT_LESS_OR_EQUAL", nullptr,
             "KeDelayExecutionThread at IRQL " + std::to_string(self.irql));
  }
  if (interval == nullptr) BugCheck("INVALID_PARAMETER", nullptr, "KeDelayExecutionThread without an interval");
  // With no object to wait for, only the deadline ends the wait. The interval uses the same
  // encoding as a wait's time-out: 100 ns units, negative when relative, so -10000 is one
  // millisecond.
  Sched().Wait(nullptr, platform::DeadlineFromTimeout(interval), false,
               "KeDelayExecutionThread");
  return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG microseconds) {
  // Converts to 100 ns units: 50 microseconds become 500. The cast comes before the
  // multiplication, so a large ULONG does not wrap at 32 bits.
  Sched().Stall(static_cast<std::int64_t>(microseconds) * 10);
}

// ---- IRQL and spin locks ------------------------------------------------------------------

KIRQL KeGetCurrentIrql() { return CurrentThread().irql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  ThreadState& self = CurrentThread();
  // Raising to the current level is allowed. A spin lock can therefore be taken at DISPATCH_LEVEL,
  // and its release then restores DISPATCH_LEVEL.
  if (newIrql < self.irql) {
    BugCheck("IRQL_NOT_GREATER_OR_EQUAL", nullptr,
             "KeRaiseIrql from " + std::to_string(self.irql) + " to " + std::to_string(newIrql));
  }
  *oldIrql = self.irql;
  self.irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
  ThreadState& self = CurrentThread();
  if (newIrql > self.irql) {
    BugCheck("IRQL_NOT_LESS_OR_EQUAL", nullptr,
             "KeLowerIrql from " + std::to_string(self.irql) + " to " + std::to_string(newIrql));
  }
  self.irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
  // A new lock: whatever order an old lock at this address had is not its order.
  if (Machine* machine = Machine::CurrentOrNull()) {
    // The range covers the whole lock word, from its first byte up to the next lock.
    machine->lockOrder().Forget(lock, lock + 1);
    machine->scheduler().ForgetClock(lock);
  }
}

// Takes the lock without touching the IRQL, which the caller must already have raised. The lock
// word is 0 when free and otherwise the holder's thread id, which is how ownership is checked here
// and in the release.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  ThreadState& self = CurrentThread();
  if (self.irql < DISPATCH_LEVEL) {
    BugCheck("IRQL_NOT_GREATER_OR_EQUAL", lock, "spin lock acquired below DISPATCH_LEVEL");
  }
  KSPIN_LOCK me = static_cast<KSPIN_LOCK>(self.id);
  // A relaxed load is enough: only this thread stores its own id, so finding it here means that
  // this thread holds the lock. Without the test it would spin on itself for ever.
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me) {
    BugCheck("SPIN_LOCK_ALREADY_OWNED", lock, "spin lock acquired twice by thread '" + self.name + "'");
  }
  if (!self.spinLocks.empty()) {
    // Checked before spinning: the inversion is reported the first time it is seen, not only
    // when two threads meet in it.
    std::string inversion = self.machine.lockOrder().Acquire(self.spinLocks, lock, ThreadName(self));
    if (!inversion.empty()) BugCheck("SPIN_LOCK_ORDER_INVERSION", lock, inversion);
  }
  self.machine.scheduler().Point();  // an acquisition is a scheduling point
  // A failed attempt first looks for a crash, then lets others run. Counting from 1, every 16th
  // failure first tries to spend time behind a stalled holder and yields only if that does not
  // apply.
  for (unsigned spins = 1;; ++spins) {
    // Reset on every pass, because a failed exchange writes the current holder's id into it. Kept,
    // that id would match on the next attempt and this thread would take a lock that is still
    // held.
    KSPIN_LOCK expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      // Recorded only once the lock is owned, so the list never names a lock the thread is still
      // spinning for. ObserveSpin picks up what the previous holder published in its release.
      self.spinLocks.push_back(lock);
      self.machine.scheduler().ObserveSpin(lock, self);
      return;
    }
    // After a crash the holder may never run again to release the lock, so the spinner leaves by
    // exception, carrying the existing crash report.
    if (self.machine.crashed()) {
      throw platform::BugCheckError("MACHINE_CRASHED", lock, self.machine.crashReport());
    }
    // A holder that stalls spends virtual time only once every thread waits: the spinner
    // spends the same time behind it rather than keep the clock still.
    if (spins % 16 == 0 && self.machine.scheduler().SpinBehindStall(lock)) continue;
    // Under the deterministic scheduler the holder runs only when the spinner lets it.
    self.machine.scheduler().Yield();
  }
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  ThreadState& self = CurrentThread();
  KSPIN_LOCK me = static_cast<KSPIN_LOCK>(self.id);
  // Published before the lock is free, so that the next holder observes it.
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me) {
    // Skipped for a thread that is not the holder, which would otherwise publish on a lock
    // belonging to another; the exchange below then reports it.
    self.machine.scheduler().PublishSpin(lock, self);
  }
  KSPIN_LOCK expected = me;
  // An exchange rather than a plain store, so that a release by the wrong thread leaves the real
  // holder's id in place.
  if (!__atomic_compare_exchange_n(lock, &expected, 0, false, __ATOMIC_RELEASE,
                                   __ATOMIC_RELAXED)) {
    BugCheck("SPIN_LOCK_NOT_OWNED", lock,
             "spin lock released by thread '" + self.name + "' that does not hold it");
  }
  // Locks may be released in any order, since the entry is searched for and not popped.
  Forget(self.spinLocks, lock);
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
  // The old IRQL is kept in a local until the lock is owned. If the caller's variable is itself
  // protected by the lock, writing it earlier would overwrite the value the present holder needs
  // for its release.
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeAcquireSpinLockAtDpcLevel(lock);
  *oldIrql = old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
  // The lock goes first: lowering the IRQL before it would leave the thread holding a spin lock
  // below DISPATCH_LEVEL.
  KeReleaseSpinLockFromDpcLevel(lock);
  KeLowerIrql(newIrql);
}

// ---- Fast mutexes -------------------------------------------------------------------------

void ExInitializeFastMutex(PFAST_MUTEX mutex) {
  // The event stands for the free mutex: it starts signalled, and as a synchronization event it
  // lets one waiter through for each set.
  KeInitializeEvent(&mutex->Event, SynchronizationEvent, TRUE);
  mutex->Owner = nullptr;
  mutex->OldIrql = PASSIVE_LEVEL;
}

void ExAcquireFastMutex(PFAST_MUTEX mutex) {
  ThreadState& self = CurrentThread();
  if (self.irql > APC_LEVEL) {
    BugCheck("IRQL_NOT_LESS_OR_EQUAL", mutex, "ExAcquireFastMutex above APC_LEVEL");
  }
  if (__atomic_load_n(&mutex->Owner, __ATOMIC_RELAXED) == self.object) {
    BugCheck("FAST_MUTEX_ALREADY_OWNED", mutex, "a fast mutex is not recursive");
  }
  // The wait consumes the signal, so later callers block until the release sets the event again.
  // Owner and OldIrql are written only after it, because until then they belong to the previous
  // holder.
  Sched().Wait(&mutex->Event.Header, -1, false, "ExAcquireFastMutex");
  __atomic_store_n(&mutex->Owner, self.object, __ATOMIC_RELAXED);
  self.fastMutexes.push_back(mutex);
  // The IRQL to restore is kept in the mutex. Taken at PASSIVE_LEVEL it stores that; a second fast
  // mutex taken inside the first stores APC_LEVEL.
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  mutex->OldIrql = old;
}

void ExReleaseFastMutex(PFAST_MUTEX mutex) {
  ThreadState& self = CurrentThread();
  if (__atomic_load_n(&mutex->Owner, __ATOMIC_RELAXED) != self.object) {
    BugCheck("FAST_MUTEX_NOT_OWNED", mutex, "a fast mutex released by a thread that does not hold it");
  }
  // OldIrql is read and Owner cleared before the event is set. From that moment another thread can
  // own the mutex and write both fields, so a later read could return its IRQL and a later clear
  // could erase its ownership.
  KIRQL old = mutex->OldIrql;
  __atomic_store_n(&mutex->Owner, nullptr, __ATOMIC_RELAXED);
  Forget(self.fastMutexes, mutex);
  KeSetEvent(&mutex->Event, 0, FALSE);
  KeLowerIrql(old);
}

// ---- Time ---------------------------------------------------------------------------------

KSYSTEM_TIME& platform::TickCountVariable() { return Sched().TickCount(); }

ULONG KeQueryTimeIncrement() { return Sched().timeIncrement(); }

void KeQueryTickCount(PLARGE_INTEGER tickCount) {
  // Whole ticks only, as the division drops the remainder: with an increment of 156250, a time of
  // 1000000 gives 6.
  tickCount->QuadPart = Sched().Now() / Sched().timeIncrement();
}

void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
  Machine& machine = Machine::Current();
  // The clock's advance since boot is added to the system time at boot. With a bootUptime of 100
  // and Now at 350, the result is bootSystemTime plus 250.
  currentTime->QuadPart = machine.options().bootSystemTime + machine.scheduler().Now() -
                          machine.options().bootUptime;
}

// The scheduler's time as it is, so the configured bootSystemTime has no influence on it.
ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(Sched().Now()); }

// ---- Threads ------------------------------------------------------------------------------

PKTHREAD KeGetCurrentThread() { return CurrentThread().object; }

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
  // A thread without a State reports priority 0. Testing and reading State in one locked section
  // keeps the two consistent.
  return Sched().Locked([&] { return thread->State ? thread->State->priority : 0; });
}

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  if (priority < 0 || priority > 31) {
    BugCheck("INVALID_PRIORITY", thread, "thread priority " + std::to_string(priority));
  }
  // For a thread without a State nothing is stored and 0 is returned, which a caller cannot tell
  // from an old priority of 0.
  return Sched().Locked([&] {
    if (thread->State == nullptr) return 0;
    KPRIORITY old = thread->State->priority;
    thread->State->priority = priority;
    return old;
  });
}

// Registers a thread, fills in its state and the caller's outputs, and only then starts it. The
// new thread can therefore rely on its handle and client id having been written.
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ACCESS_MASK, OBJECT_ATTRIBUTES*, HANDLE,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext) {
  ThreadState& self = CurrentThread();
  if (self.irql != PASSIVE_LEVEL) {
    BugCheck("IRQL_NOT_LESS_OR_EQUAL", nullptr, "PsCreateSystemThread above PASSIVE_LEVEL");
  }
  Machine& machine = self.machine;
  // Comes before anything is registered, so an injected failure has nothing to undo and leaves the
  // caller's handle variable untouched.
  if (machine.faults().ShouldFail(platform::FaultSite::Thread)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ThreadState* state = machine.scheduler().RegisterThread("system thread", false);
  // The new thread starts out attributed to the driver its creator was running for.
  state->driver = self.driver;
  state->creator = self.driver;
  state->priority = 8;
  *threadHandle = machine.handles().Insert(std::make_shared<ThreadHandle>(state->object));
  if (clientId != nullptr) {
    clientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
    clientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(state->id));
  }
  // The routine and context are captured by value, because this call may return before the thread
  // runs. CurrentThread in the body is the new thread, not the creator. A start routine that
  // returns is checked here; one that calls PsTerminateSystemThread is checked there instead.
  machine.scheduler().Start(state, [startRoutine, startContext] {
    startRoutine(startContext);
    CheckThreadEnd(CurrentThread(), false);
  });
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) {
  ThreadState& self = CurrentThread();
  if (self.joined) {
    BugCheck("INVALID_THREAD", self.object, "PsTerminateSystemThread from a joined thread");
  }
  // The check must come first, since TerminateCurrentThread does not come back. The exit status
  // passed in is not used.
  CheckThreadEnd(self, true);
  platform::TerminateCurrentThread();
}


NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout) {
  auto object = Machine::Current().handles().LookupAs<ThreadHandle>(handle);
  // Reached when the lookup yields no ThreadHandle, so this call waits on threads only.
  if (!object) return STATUS_INVALID_HANDLE;
  // The handle object keeps the thread object alive for the wait.
  return KeWaitForSingleObject(object->thread(), Executive, KernelMode, alertable, timeout);
}

// ---- Interlocked operations ---------------------------------------------------------------

LONG InterlockedIncrement(volatile LONG* target) {
  // Returns the new value, as InterlockedDecrement does; the remove locks depend on that to see
  // their count reach 0.
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(volatile LONG* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(volatile LONG* target, LONG value) {
  // Returns the value that was replaced, not the one stored.
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
  // On failure the builtin writes the value it found into comparand; on success comparand already
  // equals it. Returning comparand thus gives the old value either way: with 5 in the target and 9
  // to store, comparand 5 stores 9 and returns 5, while comparand 4 stores nothing and also
  // returns 5.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
  // Returns the value before the addition, unlike InterlockedIncrement: adding 3 to 10 leaves 13
  // and returns 10.
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange,
                                        PVOID comparand) {
  // Reports the old pointer through comparand, as InterlockedCompareExchange does; the exchange
  // took place exactly when the result equals the comparand passed in.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
