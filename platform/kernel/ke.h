// Kernel services: IRQL, spin locks, dispatcher objects (events, mutexes, threads), waits,
// time, interlocked operations, fast mutexes and system threads.
#pragma once

#include <atomic>

#include "platform/kernel/nt_types.h"

namespace platform {
class ThreadState;
}

// ---- Dispatcher objects -------------------------------------------------------------------
//
// Every object a thread can wait on starts with a DISPATCHER_HEADER. Its fields are guarded by
// the machine's dispatcher lock; drivers only pass the objects to the Ke* routines.

enum DISPATCHER_OBJECT_TYPE : UCHAR {
  NotificationEventObject = 0,
  SynchronizationEventObject = 1,
  MutexObject = 2,
  ThreadObject = 6,
};

struct DISPATCHER_HEADER {
  UCHAR Type;
  LONG SignalState;          // events: 0/1; mutex: 1 free, <= 0 held (recursion depth)
  LIST_ENTRY WaitListHead;   // platform wait blocks of the threads waiting on this object
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;

struct KMUTEX {
  DISPATCHER_HEADER Header;
  PKTHREAD OwnerThread;
  ULONG Level;
};
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

enum KWAIT_REASON { Executive = 0, UserRequest = 6, Suspended = 5 };

constexpr LONG IO_NO_INCREMENT = 0;
constexpr LONG EVENT_INCREMENT = 1;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PRKEVENT event);
LONG KeResetEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);

// Waits on an event, mutex or thread. `timeout`: null = forever; negative = relative, in
// 100 ns units; positive = absolute system time; zero = test only. Returns STATUS_SUCCESS
// (STATUS_WAIT_0) or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable,
                                PLARGE_INTEGER interval);
void KeStallExecutionProcessor(ULONG microseconds);

// ---- IRQL and spin locks ------------------------------------------------------------------

using KSPIN_LOCK = ULONG_PTR;  // 0 free, else the owner's platform thread id
using PKSPIN_LOCK = KSPIN_LOCK*;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

// ---- Fast mutexes -------------------------------------------------------------------------

struct FAST_MUTEX {
  KEVENT Event;        // synchronization event, signalled while free
  PKTHREAD Owner;
  KIRQL OldIrql;
};
using PFAST_MUTEX = FAST_MUTEX*;

void ExInitializeFastMutex(PFAST_MUTEX mutex);
void ExAcquireFastMutex(PFAST_MUTEX mutex);
void ExReleaseFastMutex(PFAST_MUTEX mutex);

// ---- Time ---------------------------------------------------------------------------------

// The tick count as the kernel publishes it: a writer stores High2Time, LowPart, High1Time in
// that order; a reader reads High1Time, LowPart, High2Time and retries until the highs agree.
struct KSYSTEM_TIME {
  std::atomic<ULONG> LowPart;
  std::atomic<LONG> High1Time;
  std::atomic<LONG> High2Time;
};

namespace platform {
// The current machine's tick-count variable, brought up to date with its clock.
KSYSTEM_TIME& TickCountVariable();
}  // namespace platform
#define KeTickCount (::platform::TickCountVariable())

ULONG KeQueryTimeIncrement();
void KeQueryTickCount(PLARGE_INTEGER tickCount);
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
ULONGLONG KeQueryInterruptTime();

// ---- Threads ------------------------------------------------------------------------------

using KSTART_ROUTINE = void(PVOID context);
using PKSTART_ROUTINE = KSTART_ROUTINE*;

constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001F03FF;
constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;

struct OBJECT_ATTRIBUTES;
struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

PKTHREAD KeGetCurrentThread();
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ACCESS_MASK access,
                              OBJECT_ATTRIBUTES* attributes, HANDLE processHandle,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);

// ---- Interlocked operations ---------------------------------------------------------------

LONG InterlockedIncrement(volatile LONG* target);
LONG InterlockedDecrement(volatile LONG* target);
LONG InterlockedExchange(volatile LONG* target, LONG value);
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand);
LONG InterlockedExchangeAdd(volatile LONG* target, LONG value);
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange,
                                        PVOID comparand);

// Waits on the object behind a kernel handle (a thread handle of PsCreateSystemThread).
NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout);
