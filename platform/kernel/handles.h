// Kernel handles: one table per machine for keys, files and threads; ZwClose closes any.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel/nt_types.h"

struct DRIVER_OBJECT;

namespace platform {

class HandleObject {
 public:
  virtual ~HandleObject() = default;
  virtual const char* Kind() const = 0;
};

class HandleTable {
 public:
  HANDLE Insert(std::shared_ptr<HandleObject> object);
  std::shared_ptr<HandleObject> Lookup(HANDLE handle) const;
  template <class T>
  std::shared_ptr<T> LookupAs(HANDLE handle) const {
    return std::dynamic_pointer_cast<T>(Lookup(handle));
  }
  // Removes the handle; the object goes when its last holder lets go.
  NTSTATUS Close(HANDLE handle);
  // Whether `handle` is a value this table handed out (open or closed since): values are
  // never reused, so a closed handle stays recognisable.
  bool Issued(HANDLE handle) const;
  std::size_t OpenCount() const;
  std::size_t OpenCountFor(const DRIVER_OBJECT* driver) const;
  std::string Report(const DRIVER_OBJECT* driver) const;

 private:
  struct Entry {
    std::shared_ptr<HandleObject> object;
    const DRIVER_OBJECT* driver;
  };
  mutable std::mutex mutex_;  // guards entries_ and next_
  std::map<ULONG_PTR, Entry> entries_;
  // Handle values start here and grow by 4; none is given out twice.
  static constexpr ULONG_PTR kFirstHandle = 0x80000004;
  ULONG_PTR next_ = kFirstHandle;
};

}  // namespace platform
