// Checks shared by the Zw* registry and file routines.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/kernel/handles.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/zw.h"

namespace platform {

// Registry and file services page and wait: calling them above PASSIVE_LEVEL is a bug check.
inline void RequirePassiveLevel(const char* routine) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql > PASSIVE_LEVEL) {
    BugCheck("IRQL_NOT_LESS_OR_EQUAL", nullptr,
             std::string(routine) + " called at IRQL " + std::to_string(irql) +
                 "; it requires PASSIVE_LEVEL");
  }
}

// The text of a counted string the caller passed, or STATUS_INVALID_PARAMETER when its
// lengths are inconsistent.
inline NTSTATUS StringArgument(PCUNICODE_STRING string, std::u16string_view* text) {
  if (string == nullptr || string->Length % 2 != 0 || string->Length > string->MaximumLength ||
      (string->Length != 0 && string->Buffer == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  *text = std::u16string_view(string->Buffer, string->Length / sizeof(WCHAR));
  return STATUS_SUCCESS;
}

inline bool ValidObjectAttributes(const OBJECT_ATTRIBUTES* attributes) {
  return attributes != nullptr && attributes->Length == sizeof(OBJECT_ATTRIBUTES);
}

// The object behind a handle, of the kind `T`: STATUS_INVALID_HANDLE when the handle is not
// open, STATUS_OBJECT_TYPE_MISMATCH when it names another kind of object.
template <class T>
NTSTATUS ReferenceHandle(HANDLE handle, std::shared_ptr<T>* out) {
  std::shared_ptr<HandleObject> object = Machine::Current().handles().Lookup(handle);
  if (object == nullptr) return STATUS_INVALID_HANDLE;
  *out = std::dynamic_pointer_cast<T>(object);
  return *out ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
}

}  // namespace platform
