// Run-time library: strings, memory and 64-bit arithmetic helpers.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "platform/kernel/nt_types.h"

// Points `destination` at the NUL-terminated `source` (null gives an empty string).
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
// Copies as much of `source` as fits in `destination`'s buffer.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// Compares with RtlUpcaseUnicodeChar folding when `caseInsensitive`.
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
// Upper case of ASCII and Latin-1 letters; every other character is its own upper case.
WCHAR RtlUpcaseUnicodeChar(WCHAR c);
// Appends `source`; STATUS_BUFFER_TOO_SMALL and no change when it does not fit.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
// Text of `value` in base 2, 8, 10 or 16 (0 means 10), upper-case digits, into `string`'s
// buffer with a terminator; STATUS_BUFFER_OVERFLOW and no change when that does not fit.
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);

inline void RtlZeroMemory(PVOID destination, SIZE_T length) { std::memset(destination, 0, length); }
inline void RtlCopyMemory(PVOID destination, PCVOID source, SIZE_T length) {
  std::memcpy(destination, source, length);
}
inline void RtlMoveMemory(PVOID destination, PCVOID source, SIZE_T length) {
  std::memmove(destination, source, length);
}
inline void RtlFillMemory(PVOID destination, SIZE_T length, UCHAR fill) {
  std::memset(destination, fill, length);
}
inline SIZE_T RtlCompareMemory(PCVOID a, PCVOID b, SIZE_T length) {
  const auto* pa = static_cast<const UCHAR*>(a);
  const auto* pb = static_cast<const UCHAR*>(b);
  SIZE_T i = 0;
  while (i < length && pa[i] == pb[i]) ++i;
  return i;
}

// UTF-16 text of `sourceBytes` bytes to UTF-8, whole characters only, no terminator added.
// With a null `destination`, `*actualBytes` is the size the whole text needs. An unpaired
// surrogate becomes U+FFFD (STATUS_SOME_NOT_MAPPED, a success). When the text does not fit,
// the characters that fit are written and the result is STATUS_BUFFER_TOO_SMALL.
// `actualBytes` is required, `sourceBytes` must be even (else STATUS_INVALID_PARAMETER).
NTSTATUS RtlUnicodeToUTF8N(PCHAR destination, ULONG destinationMaxBytes, PULONG actualBytes,
                           PCWCH source, ULONG sourceBytes);
// UTF-8 text of `sourceBytes` bytes to UTF-16, the same way round: a byte that does not
// belong to a well-formed sequence becomes U+FFFD (STATUS_SOME_NOT_MAPPED); a character that
// does not fit whole is not written (STATUS_BUFFER_TOO_SMALL).
NTSTATUS RtlUTF8ToUnicodeN(PWSTR destination, ULONG destinationMaxBytes, PULONG actualBytes,
                           PCCH source, ULONG sourceBytes);

LARGE_INTEGER RtlExtendedIntegerMultiply(LARGE_INTEGER multiplicand, LONG multiplier);
// Unsigned division of a 64-bit dividend by a 32-bit divisor; the remainder when asked.
// A zero divisor is the kernel's divide error: a bug check.
LARGE_INTEGER RtlExtendedLargeIntegerDivide(LARGE_INTEGER dividend, ULONG divisor,
                                            PULONG remainder);

namespace platform {

// Text conversions for the host side (names and values typed or read by people and tools).
// Invalid UTF-8 gives false; unpaired surrogates become U+FFFD on the way back.
bool Utf8ToUtf16(std::string_view text, std::u16string* out);
std::string Utf16ToUtf8(std::u16string_view text);
namespace text_detail {
// One character at a time, for the conversions above and the Rtl ones. A decoder advances
// `*at` past the character it returns; kNotUtf8 (an ill-formed sequence; `*at` unchanged) and
// kUnpaired (a lone surrogate, consumed) are no characters and encode as U+FFFD.
constexpr char32_t kNotUtf8 = 0xFFFFFFFF;
constexpr char32_t kUnpaired = 0xFFFFFFFE;
char32_t DecodeUtf8(std::string_view text, std::size_t* at);
char32_t DecodeUtf16(std::u16string_view text, std::size_t* at);
void EncodeUtf8(char32_t code, std::string* out);
void EncodeUtf16(char32_t code, std::u16string* out);
}  // namespace text_detail

// The upper-case form used wherever names compare without regard to case.
std::u16string UpcaseName(std::u16string_view name);

}  // namespace platform
