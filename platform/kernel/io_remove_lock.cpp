// Remove locks: a count of operations in progress on a device that its removal waits for.
//
// IoCount starts at 1, the lock's own bias. Each acquisition adds one and each release takes
// one. IoReleaseRemoveLockAndWait marks the lock removed, gives back the caller's acquisition
// and the bias, and waits until the others are given back; acquisitions from then on fail with
// STATUS_DELETE_PENDING. Tags are accepted and not tracked.
#include "platform/kernel/io.h"
#include "platform/kernel/io_internal.h"

namespace {

void CheckSize(PIO_REMOVE_LOCK lock, ULONG size) {
  if (size != sizeof(IO_REMOVE_LOCK)) {
    platform::BugCheck("REMOVE_LOCK_SIZE_MISMATCH", lock,
                       "a remove lock of " + std::to_string(size) + " bytes; IO_REMOVE_LOCK has " +
                           std::to_string(sizeof(IO_REMOVE_LOCK)));
  }
}

bool Removed(PIO_REMOVE_LOCK lock) {
  return __atomic_load_n(&lock->Common.Removed, __ATOMIC_SEQ_CST) != 0;
}

[[noreturn]] void ReleasedTooOften(PIO_REMOVE_LOCK lock, const char* routine) {
  platform::BugCheck("REMOVE_LOCK_RELEASED_TOO_OFTEN", lock,
                     std::string(routine) + " gave back more than was acquired");
}

}  // namespace

void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK lock, ULONG, ULONG, ULONG, ULONG size) {
  CheckSize(lock, size);
  lock->Common.Removed = FALSE;
  lock->Common.IoCount = 1;
  KeInitializeEvent(&lock->Common.RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID, PCSTR, ULONG, ULONG size) {
  CheckSize(lock, size);
  InterlockedIncrement(&lock->Common.IoCount);
  if (Removed(lock)) {
    if (InterlockedDecrement(&lock->Common.IoCount) == 0) {
      KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_DELETE_PENDING;
  }
  return STATUS_SUCCESS;
}

void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID, ULONG size) {
  CheckSize(lock, size);
  LONG count = InterlockedDecrement(&lock->Common.IoCount);
  // Reaching 0 is only right after the removal gave back the bias.
  if (count < 0 || (count == 0 && !Removed(lock))) ReleasedTooOften(lock, "IoReleaseRemoveLock");
  if (count == 0) KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
}

void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK lock, PVOID, ULONG size) {
  CheckSize(lock, size);
  platform::io_detail::AtMost(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait", lock);
  __atomic_store_n(&lock->Common.Removed, TRUE, __ATOMIC_SEQ_CST);
  // The caller's own acquisition, then the bias.
  if (InterlockedDecrement(&lock->Common.IoCount) <= 0) {
    ReleasedTooOften(lock, "IoReleaseRemoveLockAndWait");
  }
  if (InterlockedDecrement(&lock->Common.IoCount) > 0) {
    KeWaitForSingleObject(&lock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
  }
}
