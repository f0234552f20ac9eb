/*
 * Maps handle values to shared objects and notes which driver was running when each was inserted,
 * so open handles can be counted and listed per driver. The table's methods lock for themselves,
 * and a lookup returns a shared pointer, so an object in use outlives a close by another thread.
 * ZwClose turns a failed close into a bug check and asks the table whether the value was ever
 * handed out.
 */
#include "platform/kernel/handles.h"

#include <sstream>

#include "platform/kernel/machine.h"
#include "platform/kernel/scheduler.h"
#include "platform/kernel/zw.h"

namespace platform {

HANDLE HandleTable::Insert(std::shared_ptr<HandleObject> object) {
  ThreadState* thread = CurrentThreadOrNull();
  std::lock_guard<std::mutex> guard(mutex_);
  ULONG_PTR value = next_;
  next_ += 4;
  entries_.emplace(value, Entry{std::move(object), thread ? thread->driver : nullptr});
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> HandleTable::Lookup(HANDLE handle) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(reinterpret_cast<ULONG_PTR>(handle));
  return it == entries_.end() ? nullptr : it->second.object;
}

NTSTATUS HandleTable::Close(HANDLE handle) {
  // Declared before the guard, so it is destroyed after the guard unlocks: a destructor may do
  // real work, such as closing a host file.
  std::shared_ptr<HandleObject> object;  // released outside the lock
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == entries_.end()) return STATUS_INVALID_HANDLE;
  object = std::move(it->second.object);
  entries_.erase(it);
  return STATUS_SUCCESS;
}

bool HandleTable::Issued(HANDLE handle) const {
  auto value = reinterpret_cast<ULONG_PTR>(handle);
  std::lock_guard<std::mutex> guard(mutex_);
  // With next_ at 0x8000000C, 0x80000008 passes, 0x80000006 is off the step of 4, and 0x8000000C
  // is not handed out yet.
  return value >= kFirstHandle && value < next_ && (value - kFirstHandle) % 4 == 0;
}

std::size_t HandleTable::OpenCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

std::size_t HandleTable::OpenCountFor(const DRIVER_OBJECT* driver) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::size_t n = 0;
  // Null here counts the handles inserted without a driver, whereas a null driver in Report
  // selects every handle.
  for (const auto& [value, entry] : entries_) n += entry.driver == driver;
  return n;
}

std::string HandleTable::Report(const DRIVER_OBJECT* driver) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::ostringstream out;
  for (const auto& [value, entry] : entries_) {
    if (driver != nullptr && entry.driver != driver) continue;
    out << "  handle " << Describe(reinterpret_cast<void*>(value)) << " ("
        << entry.object->Kind() << ")\n";
  }
  return out.str();
}

}  // namespace platform

// Closing a value that is no open handle is a driver fault (a double close, or a handle that
// another path already closed): the next handle with that value could be someone else's.
NTSTATUS ZwClose(HANDLE handle) {
  platform::HandleTable& handles = platform::Machine::Current().handles();
  NTSTATUS status = handles.Close(handle);
  if (status == STATUS_INVALID_HANDLE) {
    platform::BugCheck("INVALID_KERNEL_HANDLE", handle,
                       handles.Issued(handle) ? "ZwClose of a handle that is already closed"
                                              : "ZwClose of a value that is not a handle");
  }
  return status;
}
