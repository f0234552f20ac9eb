// Helpers shared by the I/O manager's sources.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/kernel/io.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/scheduler.h"

namespace platform::io_detail {

// The calling thread, after checking that it runs at or below `highest`.
inline ThreadState& AtMost(KIRQL highest, const char* routine, const void* object) {
  ThreadState& self = CurrentThread();
  if (self.irql > highest) {
    BugCheck("IRQL_NOT_LESS_OR_EQUAL", object,
             std::string(routine) + " called at IRQL " + std::to_string(self.irql) + ", above " +
                 std::to_string(highest));
  }
  return self;
}

inline std::u16string_view View(const UNICODE_STRING* string) {
  if (string == nullptr || string->Buffer == nullptr) return {};
  return std::u16string_view(string->Buffer, string->Length / sizeof(WCHAR));
}

// Object names compare without regard to case, as registry names do.
inline std::u16string NameKey(std::u16string_view name) { return UpcaseName(name); }

// For reports: non-ASCII characters show as '?'.
inline std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += (c < 0x80) ? static_cast<char>(c) : '?';
  return out;
}

inline std::u16string Widen(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

// A UNICODE_STRING over `text` (which must outlive it).
inline UNICODE_STRING Unicode(std::u16string& text) {
  UNICODE_STRING s;
  s.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  s.MaximumLength = s.Length;
  s.Buffer = text.data();
  return s;
}

inline std::string Hex(ULONG value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace platform::io_detail
