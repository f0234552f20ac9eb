#include "platform/kernel/scheduler.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <sstream>

namespace platform {

namespace {
thread_local ThreadState* t_current = nullptr;

// Thrown by PsTerminateSystemThread; caught where the thread started.
struct ThreadExit {};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a wake word is a plain 32-bit futex word");

// Sleeps while `*word` still holds `seen`, until woken, or until `deadline` on the steady
// clock (CLOCK_MONOTONIC) when one is given. Returns at once when the word moved on; may
// return early for no reason: the caller looks again.
void SleepOnWord(std::atomic<std::uint32_t>* word, std::uint32_t seen, const timespec* deadline) {
  auto* raw = reinterpret_cast<std::uint32_t*>(word);
  if (deadline == nullptr) {
    syscall(SYS_futex, raw, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  } else {
    syscall(SYS_futex, raw, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
  }
}

void WakeOneOnWord(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

void WakeAllOnWord(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE,
          std::numeric_limits<int>::max(), nullptr, nullptr, 0);
}

// The generator's state from the run's seed (splitmix64's own scrambling, so that nearby
// seeds give unrelated streams).
std::uint64_t Scramble(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

const char* ObjectKind(const DISPATCHER_HEADER* object) {
  switch (object->Type) {
    case NotificationEventObject: return "notification event";
    case SynchronizationEventObject: return "synchronization event";
    case MutexObject: return "mutex";
    case ThreadObject: return "thread";
    default: return "object";
  }
}
}  // namespace

ThreadState* CurrentThreadOrNull() { return t_current; }
void SetCurrentThread(ThreadState* state) { t_current = state; }

// A thread without a state ends the process here, so callers such as Wait can use the reference
// unchecked.
ThreadState& CurrentThread() {
  if (t_current == nullptr) {
    std::fprintf(stderr, "*** platform routine called from a thread outside every machine\n");
    std::abort();
  }
  return *t_current;
}

ThreadState::ThreadState(Machine& m, std::string n) : machine(m), name(std::move(n)), id(0) {}

Scheduler::Scheduler(Machine& machine, ClockMode mode, std::int64_t bootUptime,
                     ULONG timeIncrement, ScheduleOptions schedule)
    : machine_(machine),
      mode_(mode),
      timeIncrement_(timeIncrement == 0 ? 1 : timeIncrement),
      bootUptime_(bootUptime),
      schedule_(schedule),
      deterministic_(mode == ClockMode::Virtual && schedule.deterministic),
      realStart_(std::chrono::steady_clock::now()),
      virtualNow_(bootUptime),
      rng_(Scramble(schedule.seed ^ 0x5DEECE66DULL)) {
  if (schedule_.strategy == Strategy::Pct) {
    const std::uint64_t steps = static_cast<std::uint64_t>(std::max(1, schedule_.pctSteps));
    for (int i = 1; i < schedule_.depth; ++i) changePoints_.push_back(1 + NextRandomLocked() % steps);
    std::sort(changePoints_.begin(), changePoints_.end());
  }
  TickCount();
}

Scheduler::~Scheduler() { JoinAll(); }

std::int64_t Scheduler::Now() const {
  if (mode_ == ClockMode::Virtual) return virtualNow_.load();
  auto elapsed = std::chrono::steady_clock::now() - realStart_;
  return bootUptime_ +
         std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
}

KSYSTEM_TIME& Scheduler::TickCount() {
  std::lock_guard<std::mutex> guard(tickMutex_);
  std::uint64_t ticks = static_cast<std::uint64_t>(Now()) / timeIncrement_;
  // The count is split into 32-bit halves: 0x100000005 ticks give a high part of 1 and a low part
  // of 5.
  LONG high = static_cast<LONG>(ticks >> 32);
  if (tickCount_.High1Time.load() != high || tickCount_.LowPart.load() != static_cast<ULONG>(ticks)) {
    // The kernel's writer order, so that a reader that retries until the highs agree never
    // sees a torn value.
    tickCount_.High2Time.store(high);
    tickCount_.LowPart.store(static_cast<ULONG>(ticks));
    tickCount_.High1Time.store(high);
  }
  return tickCount_;
}

ThreadState* Scheduler::RegisterThread(const std::string& name, bool joined) {
  auto* state = new ThreadState(machine_, name);
  auto* object = new KTHREAD;
  object->Header.Type = ThreadObject;
  object->Header.SignalState = 0;
  InitializeListHead(&object->Header.WaitListHead);
  object->State = state;
  object->References.store(1);
  state->object = object;
  state->joined = joined;
  // A new thread starts knowing what its creator knew.
  ThreadState* creator = CurrentThreadOrNull();
  if (creator != nullptr && &creator->machine == &machine_) state->workClock = creator->workClock;
  std::lock_guard<std::mutex> guard(mutex_);
  state->id = nextThreadId_++;
  threads_.insert(state);
  ++runnable_;
  if (deterministic_) {
    // Priorities at or above the depth; the change points lower a thread below every one.
    state->pctPriority = static_cast<std::uint64_t>(schedule_.depth) + (NextRandomLocked() >> 8);
    MakeReadyLocked(state);
    if (holder_ == nullptr && !outsiderHolds_) HandOffLocked(nullptr);
  }
  return state;
}

void Scheduler::ThreadEnded(ThreadState* state) {
  KTHREAD* object = state->object;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    threads_.erase(state);
    ready_.erase(state);
    object->State = nullptr;
    object->Header.SignalState = 1;
    PublishLocked(&object->Header, state);  // a wait for the thread's end observes its past
    for (PLIST_ENTRY e = object->Header.WaitListHead.Flink; e != &object->Header.WaitListHead;) {
      PLIST_ENTRY next = e->Flink;
      WakeLocked(reinterpret_cast<WaitBlock*>(e), STATUS_SUCCESS);
      e = next;
    }
    if (!state->joined) finished_.push_back(state);
    AddRunnableLocked(-1);
    if (deterministic_ && holder_ == state) {
      ++points_;
      holder_ = nullptr;
      state->hasToken.store(false, std::memory_order_relaxed);
      HandOffLocked(nullptr);
    }
  }
  if (object->References.fetch_sub(1) == 1) delete object;
}

void Scheduler::Start(ThreadState* state, std::function<void()> body) {
  // Reap threads that have ended so that their OS threads do not pile up.
  std::vector<ThreadState*> done;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    done.swap(finished_);
  }
  for (ThreadState* t : done) {
    if (t->os.joinable()) t->os.join();
    delete t;
  }
  state->os = std::thread([this, state, body = std::move(body)] {
    SetCurrentThread(state);
    AwaitToken(state);
    try {
      body();
    } catch (const ThreadExit&) {
    } catch (const BugCheckError&) {
      // The machine has crashed; the report is kept by the machine.
    }
    ThreadEnded(state);
    SetCurrentThread(nullptr);
  });
}

void Scheduler::JoinAll() {
  // Created threads still running (unwinding after a crash) end by themselves; wait for them
  // so that none outlives the machine.
  for (;;) {
    // Joined OS threads are not waited for: if the caller were one of them, it would wait for
    // itself.
    bool running = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (ThreadState* t : threads_) running |= !t->joined;
    }
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (;;) {
    std::vector<ThreadState*> done;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      done.swap(finished_);
    }
    if (done.empty()) return;
    for (ThreadState* t : done) {
      if (t->os.joinable()) t->os.join();
      delete t;
    }
  }
}

std::string Scheduler::ThreadsCreatedBy(const DRIVER_OBJECT* driver) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<const ThreadState*> created;
  for (const ThreadState* t : threads_) {
    if (t->creator == driver) created.push_back(t);
  }
  std::sort(created.begin(), created.end(),
            [](const ThreadState* a, const ThreadState* b) { return a->id < b->id; });
  std::ostringstream out;
  for (const ThreadState* t : created) out << "  thread #" << t->id << " '" << t->name << "'\n";
  return out.str();
}

std::size_t Scheduler::LiveThreads() {
  std::lock_guard<std::mutex> guard(mutex_);
  return threads_.size();
}

bool Scheduler::TryAcquire(DISPATCHER_HEADER* object, ThreadState* thread) {
  switch (object->Type) {
    case NotificationEventObject:
    case ThreadObject:
      return object->SignalState > 0;
    case SynchronizationEventObject:
      if (object->SignalState > 0) {
        object->SignalState = 0;
        return true;
      }
      return false;
    case MutexObject: {
      auto* mutex = reinterpret_cast<KMUTEX*>(object);
      // The owner may acquire again, and the state keeps the depth: from 1, the first acquisition
      // gives 0 and the owner's second gives -1.
      if (object->SignalState > 0 || mutex->OwnerThread == thread->object) {
        --object->SignalState;
        mutex->OwnerThread = thread->object;
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

NTSTATUS Scheduler::Wait(DISPATCHER_HEADER* object, std::int64_t deadline, bool idle,
                         const char* what) {
  Point();
  return WaitFor(object, deadline, idle, false, what);
}

NTSTATUS Scheduler::WaitFor(DISPATCHER_HEADER* object, std::int64_t deadline, bool idle,
                            bool stall, const char* what) {
  CheckCaller(what);
  ThreadState* self = &CurrentThread();
  std::unique_lock<std::mutex> lock(mutex_);
  if (crashed_) {
    lock.unlock();
    throw BugCheckError("MACHINE_CRASHED", nullptr, machine_.crashReport());
  }
  if (object != nullptr && TryAcquire(object, self)) {
    ObserveLocked(object, *self);
    return STATUS_SUCCESS;
  }
  if (deadline >= 0 && deadline <= Now()) return STATUS_TIMEOUT;

  WaitBlock wait{};
  wait.thread = self;
  wait.object = object;
  wait.deadline = deadline;
  wait.idle = idle;
  wait.stall = stall;
  wait.since = Now();
  wait.what = what;
  wait.status = STATUS_SUCCESS;
  if (object != nullptr) InsertTailList(&object->WaitListHead, &wait.link);
  if (deadline >= 0) {
    wait.timerSeq = nextTimerSeq_++;
    timers_.emplace(std::make_pair(deadline, wait.timerSeq), &wait);
  }
  self->wait = &wait;
  AddRunnableLocked(-1);
  if (deterministic_) {
    // The run token goes on (possibly straight back, when a timer the clock fired just now
    // ended this very wait); the thread runs again once it has it.
    ++points_;
    if (holder_ == self) {
      holder_ = nullptr;
      self->hasToken.store(false, std::memory_order_relaxed);
      StepPctLocked(self);
      HandOffLocked(nullptr);
    }
    lock.unlock();
    SleepUntilToken(self);
    return LeaveWait(lock, self, wait, object);
  }
  // Sleep without the dispatcher lock: a waker sets `done` and bumps the wake word under the
  // lock, and calls the kernel only when the thread is asleep. The woken thread runs without
  // first taking the lock from its waker (as a condition variable's waiter would, still held
  // by the signaller); it takes it only to leave the wait, when the waker has let it go.
  // A deadline beyond what the steady clock can count in nanoseconds (a time-out of centuries)
  // is slept without one.
  const bool timed = mode_ == ClockMode::Real && deadline >= 0 &&
                     deadline - bootUptime_ <= std::numeric_limits<std::int64_t>::max() / 200;
  timespec realDeadline{};
  if (timed) {
    const auto at = (realStart_ + std::chrono::nanoseconds((deadline - bootUptime_) * 100))
                        .time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at);
    realDeadline.tv_sec = static_cast<time_t>(seconds.count());
    realDeadline.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at - seconds).count());
  }
  lock.unlock();
  while (!wait.done.load(std::memory_order_acquire)) {
    const std::uint32_t seen = self->wakeWord.load(std::memory_order_seq_cst);
    self->asleep.store(true, std::memory_order_seq_cst);
    if (!wait.done.load(std::memory_order_seq_cst)) {
      SleepOnWord(&self->wakeWord, seen, timed ? &realDeadline : nullptr);
    }
    self->asleep.store(false, std::memory_order_relaxed);
    if (timed && !wait.done.load(std::memory_order_acquire) && Now() >= deadline) {
      lock.lock();
      if (!wait.done.load(std::memory_order_relaxed)) WakeLocked(&wait, STATUS_TIMEOUT);
      lock.unlock();
    }
  }
  return LeaveWait(lock, self, wait, object);
}

NTSTATUS Scheduler::LeaveWait(std::unique_lock<std::mutex>& lock, ThreadState* self,
                              WaitBlock& wait, DISPATCHER_HEADER* object) {
  lock.lock();
  self->wait = nullptr;
  if (wait.crashed || !wait.done.load(std::memory_order_relaxed)) {
    // A crash ended the wait (or, under the deterministic scheduler, let the thread go before
    // its wait was over): it unwinds. A wait still listed leaves its lists first.
    if (!wait.done.load(std::memory_order_relaxed)) {
      if (object != nullptr) RemoveEntryList(&wait.link);
      if (wait.deadline >= 0) timers_.erase(std::make_pair(wait.deadline, wait.timerSeq));
    }
    lock.unlock();
    throw BugCheckError("MACHINE_CRASHED", nullptr, machine_.crashReport());
  }
  if (object != nullptr && wait.status == STATUS_SUCCESS) ObserveLocked(object, *self);
  return wait.status;
}

// Not a point where the run token may move: platform code signals under locks of its own (a
// watcher's queue), and a thread that took the token there would block on that lock.
void Scheduler::Signal(DISPATCHER_HEADER* object) {
  CheckCaller("a signal");
  std::lock_guard<std::mutex> guard(mutex_);
  PublishLocked(object, CurrentThreadOrNull());
  SignalLocked(object);
}

namespace {
void JoinClock(std::vector<std::uint64_t>& into, const std::vector<std::uint64_t>& from) {
  if (into.size() < from.size()) into.resize(from.size(), 0);
  for (std::size_t i = 0; i < from.size(); ++i) into[i] = std::max(into[i], from[i]);
}
}  // namespace

void Scheduler::PublishLocked(const void* object, const ThreadState* from) {
  if (!clocksInUse_.load(std::memory_order_relaxed) || from == nullptr ||
      from->workClock.empty()) {
    return;
  }
  JoinClock(objectClocks_[object], from->workClock);
}

void Scheduler::ObserveLocked(const void* object, ThreadState& into) {
  if (!clocksInUse_.load(std::memory_order_relaxed)) return;
  auto it = objectClocks_.find(object);
  if (it != objectClocks_.end()) JoinClock(into.workClock, it->second);
}

void Scheduler::PublishSpin(const void* lock, const ThreadState& from) {
  if (!clocksInUse_.load(std::memory_order_relaxed) || from.workClock.empty()) return;
  MutexLock guard(clockMutex_);
  JoinClock(spinClocks_[lock], from.workClock);
}

void Scheduler::ObserveSpin(const void* lock, ThreadState& into) {
  if (!clocksInUse_.load(std::memory_order_relaxed)) return;
  MutexLock guard(clockMutex_);
  auto it = spinClocks_.find(lock);
  if (it != spinClocks_.end()) JoinClock(into.workClock, it->second);
}

void Scheduler::ForgetClock(const void* object) {
  if (!clocksInUse_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    objectClocks_.erase(object);
  }
  MutexLock guard(clockMutex_);
  spinClocks_.erase(object);
}

std::uint64_t Scheduler::TickWorker(ThreadState& worker) {
  clocksInUse_.store(true, std::memory_order_relaxed);
  const auto index = static_cast<std::size_t>(worker.workerIndex);
  if (worker.workClock.size() <= index) worker.workClock.resize(index + 1, 0);
  return ++worker.workClock[index];
}

void Scheduler::SignalAtShutdown(DISPATCHER_HEADER* object) {
  const bool outside = EnterFromOutside();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    SignalLocked(object);
  }
  if (outside) LeaveFromOutside();
}

void Scheduler::ReleaseAtShutdown(DISPATCHER_HEADER* object) {
  const bool outside = EnterFromOutside();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    object->SignalState = 1;
    SignalLocked(object);
  }
  if (outside) LeaveFromOutside();
}

void Scheduler::JoinAtShutdown(KTHREAD* thread) {
  // A platform thread of the machine holding the run token lets the others run meanwhile.
  ThreadState* self = CurrentThreadOrNull();
  const bool inside = deterministic_ && self != nullptr && &self->machine == &machine_;
  while (Locked([&] { return thread->Header.SignalState; }) == 0) {
    if (inside && Locked([&] { return !ready_.empty() && holder_ == self; })) {
      Yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  if (thread->References.fetch_sub(1) == 1) delete thread;
}

void Scheduler::CheckCaller(const char* operation) {
  ThreadState* thread = CurrentThreadOrNull();
  if (thread != nullptr && &thread->machine == &machine_) return;
  // An outside thread acts at a moment the virtual clock cannot see: a platform thread that
  // waits for it may time out at once, or the machine may look deadlocked. Device backends and
  // hosts act on platform threads (ThreadScope) or from platform timers instead.
  machine_.BugCheck("CALL_FROM_OUTSIDE_THREAD", nullptr,
                    std::string(operation != nullptr ? operation : "a platform call") + " from " +
                        (thread == nullptr ? "a thread outside every machine"
                                           : "a thread of machine '" +
                                                 thread->machine.options().name + "'") +
                        " on machine '" + machine_.options().name + "'");
}

void Scheduler::SetRequestReporter(std::function<std::string()> reporter) {
  std::lock_guard<std::mutex> guard(mutex_);
  requestReporter_ = std::move(reporter);
}

void Scheduler::SetRequestAgeProbe(std::function<std::optional<RequestAge>()> probe) {
  std::lock_guard<std::mutex> guard(mutex_);
  requestAge_ = std::move(probe);
}

void Scheduler::SignalLocked(DISPATCHER_HEADER* object) {
  for (PLIST_ENTRY e = object->WaitListHead.Flink; e != &object->WaitListHead;) {
    PLIST_ENTRY next = e->Flink;
    auto* wait = reinterpret_cast<WaitBlock*>(e);
    // Waiters are served in arrival order until one cannot acquire. A synchronization event
    // therefore releases one waiter, a notification event all of them.
    if (!TryAcquire(object, wait->thread)) break;
    WakeLocked(wait, STATUS_SUCCESS);
    e = next;
  }
}

void Scheduler::WakeLocked(WaitBlock* wait, NTSTATUS status) {
  if (wait->done) return;
  if (wait->object != nullptr) RemoveEntryList(&wait->link);
  if (wait->deadline >= 0) {
    timers_.erase(std::make_pair(wait->deadline, wait->timerSeq));
    const std::int64_t bound = machine_.options().livenessBound;
    if (bound > 0 && wait->deadline - wait->since >= bound) longWaitEnded_ = Now();
  }
  wait->status = status;
  ++runnable_;
  // The waiter may return as soon as it sees `done`, but it takes the dispatcher lock before
  // it leaves the wait, and its thread state outlives that lock hold of ours.
  ThreadState* thread = wait->thread;
  wait->done.store(true, std::memory_order_seq_cst);
  if (deterministic_ && !crashed_) {
    MakeReadyLocked(thread);  // it runs when the run token comes to it
    return;
  }
  thread->wakeWord.fetch_add(1, std::memory_order_seq_cst);
  if (thread->asleep.load(std::memory_order_seq_cst)) WakeOneOnWord(&thread->wakeWord);
}

void Scheduler::AddRunnableLocked(int delta) {
  runnable_ += delta;
  if (runnable_ == 0) AdvanceLocked();
}

void Scheduler::FireTimersLocked(std::int64_t upTo) {
  if (mode_ == ClockMode::Virtual && upTo > virtualNow_.load()) virtualNow_.store(upTo);
  // WakeLocked erases the entry, which brings the next one to the front. With deadlines 50, 50 and
  // 70 and upTo 60, both 50s fire and 70 stays.
  while (!timers_.empty() && timers_.begin()->first.first <= upTo) {
    WakeLocked(timers_.begin()->second, STATUS_TIMEOUT);
  }
}

void Scheduler::AdvanceLocked() {
  if (runnable_ > 0 || crashed_) return;
  if (!timers_.empty()) {
    if (mode_ != ClockMode::Virtual) return;  // real time: each waiter times out by itself
    const std::int64_t next = std::max(virtualNow_.load(), timers_.begin()->first.first);
    // The watchdog: the earliest moment a non-idle wait, or a request in flight that waits for
    // nothing outside the machine, has lasted the bound. A hang behind periodic timers shows
    // here, since the clock never stops moving.
    const std::int64_t bound = machine_.options().livenessBound;
    if (bound > 0) {
      const WaitBlock* longest = nullptr;
      for (ThreadState* t : threads_) {
        const WaitBlock* w = t->wait;
        if (w == nullptr || w->idle || w->done) continue;
        if (longest == nullptr || w->since < longest->since ||
            (w->since == longest->since && t->id < longest->thread->id)) {
          longest = w;
        }
      }
      const std::optional<RequestAge> request = requestAge_ ? requestAge_() : std::nullopt;
      constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
      auto dueAfter = [bound](std::int64_t since) {
        return since <= kNever - bound ? since + bound : kNever;
      };
      // What waited behind a deliberately long wait (a mutex wait of 1000 s that a queue of
      // 90 s exchanges ahead of it kept going) has a whole bound from that wait's end: each
      // step of such a chain ends in its time, only the chain outlasts the bound.
      auto measuredFrom = [this](std::int64_t since) { return std::max(since, longWaitEnded_); };
      const std::int64_t threadDue =
          longest != nullptr ? dueAfter(measuredFrom(longest->since)) : kNever;
      const std::int64_t requestDue = request ? dueAfter(measuredFrom(request->since)) : kNever;
      std::int64_t until = std::min(threadDue, requestDue);
      // A time-out at least as long as the bound was asked for on purpose: the machine waits
      // for it, and the watchdog waits with it.
      const bool due = until != kNever;
      for (const auto& [key, w] : timers_) {
        if (due && w->deadline - w->since >= bound) until = std::max(until, w->deadline);
      }
      if (due && until < next) {
        virtualNow_.store(std::max(virtualNow_.load(), until));
        std::ostringstream headline;
        if (threadDue <= requestDue) {
          headline << "LIVENESS_WATCHDOG: thread '" << longest->thread->name << "' has waited "
                   << bound / 10'000'000.0 << " s of virtual time without progress";
        } else {
          headline << "LIVENESS_WATCHDOG: request #" << request->serial
                   << " has been in flight " << bound / 10'000'000.0
                   << " s of virtual time without coming back to its sender";
        }
        HangLocked("LIVENESS_WATCHDOG", headline.str());
        return;
      }
    }
    FireTimersLocked(next);
    return;
  }
  bool blocked = false;
  for (ThreadState* t : threads_) blocked |= (t->wait != nullptr && !t->wait->idle);
  if (!blocked) return;  // every thread idles: the machine is quiescent
  HangLocked("DEADLOCK", "DEADLOCK: every platform thread waits and no timer is pending");
}

void Scheduler::HangLocked(const char* code, const std::string& headline) {
  std::string report = headline + "\n" + DescribeWaitsLocked();
  if (requestReporter_) report += requestReporter_();
  if (!machine_.options().bugCheckThrows) {
    std::fprintf(stderr, "*** BUG CHECK %s\n", report.c_str());
    std::abort();
  }
  machine_.RecordCrash(code, report);
  crashed_ = true;
  for (ThreadState* t : threads_) {
    if (t->wait != nullptr) {
      t->wait->crashed = true;
      WakeLocked(t->wait, STATUS_UNSUCCESSFUL);
    }
  }
  WakeEveryoneLocked();
}

void Scheduler::Stall(std::int64_t duration) {
  if (duration <= 0) return;
  if (mode_ == ClockMode::Virtual) {
    const std::int64_t now = Now();
    const std::int64_t until = duration > std::numeric_limits<std::int64_t>::max() - now
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : now + duration;
    WaitFor(nullptr, until, false, true, "KeStallExecutionProcessor");
    return;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(duration * 100);
  while (std::chrono::steady_clock::now() < until) {
  }
}

bool Scheduler::SpinBehindStall(const KSPIN_LOCK* lock) {
  if (mode_ != ClockMode::Virtual) return false;
  std::int64_t until = -1;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const KSPIN_LOCK holder = __atomic_load_n(lock, __ATOMIC_ACQUIRE);
    if (holder == 0) return false;
    for (ThreadState* t : threads_) {
      if (t->id != holder) continue;
      if (t->wait != nullptr && t->wait->stall && !t->wait->done) until = t->wait->deadline;
      break;
    }
  }
  if (until < 0) return false;
  // The holder's stall wakes first (earlier timer sequence); both run again at its end.
  WaitFor(nullptr, until, false, true, "a spin lock held by a stalling thread");
  return true;
}

void Scheduler::Crash() {
  std::lock_guard<std::mutex> guard(mutex_);
  crashed_ = true;
  for (ThreadState* t : threads_) {
    if (t->wait != nullptr) {
      t->wait->crashed = true;
      WakeLocked(t->wait, STATUS_UNSUCCESSFUL);
    }
  }
  WakeEveryoneLocked();
}

// ---- The deterministic scheduler ----------------------------------------------------------
//
// Under the virtual clock exactly one platform thread runs at a time: the holder of the run
// token. Every other thread sleeps on its own wake word, in a platform wait or ready to run.
// At a scheduling point the token goes to the thread the strategy picks, drawn from the run's
// generator over the ready threads in id order, so the host never decides who runs.

std::uint64_t Scheduler::NextRandomLocked() { return Scramble(rng_ += 0x9E3779B97F4A7C15ULL); }

void Scheduler::MakeReadyLocked(ThreadState* thread) { ready_.insert(thread); }

void Scheduler::GrantLocked(ThreadState* thread) {
  ready_.erase(thread);
  holder_ = thread;
  thread->hasToken.store(true, std::memory_order_seq_cst);
  thread->wakeWord.fetch_add(1, std::memory_order_seq_cst);
  if (thread->asleep.load(std::memory_order_seq_cst)) WakeOneOnWord(&thread->wakeWord);
}

ThreadState* Scheduler::PickLocked(const ThreadState* avoid) {
  std::vector<ThreadState*> candidates;
  candidates.reserve(ready_.size());
  for (ThreadState* t : ready_) {
    if (t != avoid) candidates.push_back(t);
  }
  if (candidates.empty()) {
    if (avoid == nullptr || ready_.empty()) return nullptr;
    return *ready_.begin();
  }
  if (schedule_.strategy == Strategy::Pct && avoid == nullptr) {
    ThreadState* best = candidates.front();
    for (ThreadState* t : candidates) {
      if (t->pctPriority > best->pctPriority) best = t;
    }
    return best;
  }
  return candidates[NextRandomLocked() % candidates.size()];
}

void Scheduler::HandOffLocked(const ThreadState* avoid) {
  if (crashed_) return;
  if (outsidersWaiting_ > 0) {
    // An outsider asked for the token: it comes first, at the first point it is free.
    outsideWord_.fetch_add(1, std::memory_order_seq_cst);
    WakeAllOnWord(&outsideWord_);
    return;
  }
  if (ThreadState* next = PickLocked(avoid)) GrantLocked(next);
}

void Scheduler::StepPctLocked(ThreadState* self) {
  if (schedule_.strategy != Strategy::Pct) return;
  const std::uint64_t step = points_.load(std::memory_order_relaxed);
  while (changesDone_ < changePoints_.size() && changePoints_[changesDone_] <= step) {
    self->pctPriority = changesDone_++;  // below every initial priority (all >= depth)
  }
}

bool Scheduler::PreemptLocked(ThreadState* self) {
  if (ready_.empty()) return false;
  switch (schedule_.strategy) {
    case Strategy::Default:
      return false;
    case Strategy::RandomWalk:
      return NextRandomLocked() % (ready_.size() + 1) != 0;  // 0: the current thread stays
    case Strategy::Pct:
      StepPctLocked(self);
      for (const ThreadState* t : ready_) {
        if (t->pctPriority > self->pctPriority) return true;
      }
      return false;
  }
  return false;
}

void Scheduler::SleepUntilToken(ThreadState* self) {
  while (!self->hasToken.load(std::memory_order_acquire) && !crashed_.load()) {
    const std::uint32_t seen = self->wakeWord.load(std::memory_order_seq_cst);
    self->asleep.store(true, std::memory_order_seq_cst);
    if (!self->hasToken.load(std::memory_order_seq_cst) && !crashed_.load()) {
      SleepOnWord(&self->wakeWord, seen, nullptr);
    }
    self->asleep.store(false, std::memory_order_relaxed);
  }
}

void Scheduler::WakeEveryoneLocked() {
  for (ThreadState* t : threads_) {
    t->wakeWord.fetch_add(1, std::memory_order_seq_cst);
    WakeOneOnWord(&t->wakeWord);
  }
  outsideWord_.fetch_add(1, std::memory_order_seq_cst);
  WakeAllOnWord(&outsideWord_);
}

void Scheduler::AwaitToken(ThreadState* self) {
  if (deterministic_) SleepUntilToken(self);
}

// Gives the token up at a scheduling point and waits for it again; dispatcher lock held on
// entry, released on return.
void Scheduler::YieldLocked(std::unique_lock<std::mutex>& lock, ThreadState* self,
                            const ThreadState* avoid) {
  MakeReadyLocked(self);
  holder_ = nullptr;
  self->hasToken.store(false, std::memory_order_relaxed);
  HandOffLocked(avoid);
  lock.unlock();
  SleepUntilToken(self);
}

void Scheduler::PointSlow() {
  if (schedule_.strategy == Strategy::Default && outsidersWaiting_.load() == 0) {
    ++points_;  // the default strategy switches only when a thread blocks
    return;
  }
  ThreadState* self = CurrentThreadOrNull();
  if (self == nullptr || &self->machine != &machine_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  ++points_;
  if (crashed_ || holder_ != self) return;
  if (outsidersWaiting_ == 0 && !PreemptLocked(self)) return;
  YieldLocked(lock, self, self);
}

void Scheduler::Yield() {
  if (!deterministic_) {
    std::this_thread::yield();
    return;
  }
  ThreadState* self = CurrentThreadOrNull();
  if (self == nullptr || &self->machine != &machine_) {
    std::this_thread::yield();
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  ++points_;
  if (crashed_ || holder_ != self || (ready_.empty() && outsidersWaiting_ == 0)) return;
  // Any other ready thread, whatever the strategy: the holder of the lock must get to run.
  YieldLocked(lock, self, self);
}

bool Scheduler::EnterFromOutside() {
  if (!deterministic_) return false;
  ThreadState* self = CurrentThreadOrNull();
  if (self != nullptr && &self->machine == &machine_) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  ++outsidersWaiting_;
  while (!crashed_ && (holder_ != nullptr || outsiderHolds_)) {
    const std::uint32_t seen = outsideWord_.load(std::memory_order_seq_cst);
    lock.unlock();
    SleepOnWord(&outsideWord_, seen, nullptr);
    lock.lock();
  }
  --outsidersWaiting_;
  outsiderHolds_ = true;
  return true;
}

void Scheduler::LeaveFromOutside() {
  std::lock_guard<std::mutex> guard(mutex_);
  outsiderHolds_ = false;
  if (holder_ == nullptr) HandOffLocked(nullptr);
}

std::string Scheduler::DescribeWaits() {
  std::lock_guard<std::mutex> guard(mutex_);
  return DescribeWaitsLocked();
}

bool Scheduler::OnlyCallerRuns() {
  CheckCaller("Scheduler::OnlyCallerRuns");
  std::lock_guard<std::mutex> guard(mutex_);
  return runnable_ == 1;
}

std::size_t Scheduler::WaitingIn(std::string_view what) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::size_t count = 0;
  for (ThreadState* t : threads_) {
    const WaitBlock* w = t->wait;
    count += w != nullptr && !w->done && w->what != nullptr && what == w->what;
  }
  return count;
}

std::string Scheduler::DescribeWaitsLocked() {
  std::ostringstream out;
  out << "virtual time " << Now() << " (100 ns units since boot)\n";
  for (ThreadState* t : threads_) {  // by id
    out << "  thread #" << t->id << " '" << t->name << "': ";
    const WaitBlock* w = t->wait;
    if (w == nullptr) {
      out << "runnable\n";
      continue;
    }
    out << "waits";
    if (w->idle) out << " (idle)";
    if (w->what != nullptr) out << " in " << w->what;
    if (w->object != nullptr) out << " on " << ObjectKind(w->object) << " " << Describe(w->object);
    if (w->deadline >= 0) {
      out << " until " << w->deadline;
    } else {
      out << " with no time-out";
    }
    out << ", since " << w->since << "\n";
  }
  return out.str();
}

std::int64_t DeadlineFromTimeout(const LARGE_INTEGER* timeout) {
  if (timeout == nullptr) return -1;
  Machine& machine = Machine::Current();
  std::int64_t now = machine.scheduler().Now();
  std::int64_t t = timeout->QuadPart;
  if (t == 0) return now;
  if (t < 0) {
    // The minimum value has no positive counterpart, and negating it would overflow, so it becomes
    // the longest span.
    std::int64_t span = (t == std::numeric_limits<std::int64_t>::min())
                            ? std::numeric_limits<std::int64_t>::max()
                            : -t;
    // Compares by subtraction because now + span could itself overflow. At now 500, a time-out of
    // -200 gives 700.
    return span > std::numeric_limits<std::int64_t>::max() - now
               ? std::numeric_limits<std::int64_t>::max()
               : now + span;
  }
  // Absolute system time.
  std::int64_t uptime = t - machine.options().bootSystemTime + machine.options().bootUptime;
  // With boot system time 1000 and boot uptime 10, an absolute time of 1500 becomes uptime 510. A
  // time already past is raised to now, which makes the wait a poll.
  return std::max<std::int64_t>(uptime, now);
}

// ThreadExit has no base class, so a handler for std::exception does not stop it, and destructors
// run on the way up to the handler in Start.
[[noreturn]] void TerminateCurrentThread() { throw ThreadExit{}; }

}  // namespace platform
