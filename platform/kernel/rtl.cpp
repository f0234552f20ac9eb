// Run-time library: counted UTF-16 strings, integer text and 64-bit arithmetic.
#include "platform/kernel/rtl.h"

#include <algorithm>

#include "platform/kernel/machine.h"

namespace {

// The longest text a UNICODE_STRING can count, leaving room for a terminator.
constexpr std::size_t kMaxStringBytes = 0xFFFC;

// Counts UTF-16 units, not bytes, and reads until it meets a zero, so the text must be terminated.
std::size_t WideLength(PCWSTR text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Appends `bytes` bytes of `text` to `destination`, and a terminator when there is room.
NTSTATUS AppendBytes(PUNICODE_STRING destination, PCWSTR text, std::size_t bytes) {
  std::size_t length = destination->Length;
  // All lengths are in bytes. The sum is formed in `size_t`, so it cannot wrap at 16 bits, and a
  // text that does not fit is refused whole with the destination unchanged.
  if (length + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  // An empty string may have a null buffer, which must not reach `memmove`. `memmove` also allows
  // the source to overlap the destination, as when a string is appended to itself.
  if (bytes != 0) {
    std::memmove(reinterpret_cast<UCHAR*>(destination->Buffer) + length, text, bytes);
  }
  length += bytes;
  destination->Length = static_cast<USHORT>(length);
  // The terminator is optional. With a length of 6, a maximum of 10 and 4 bytes to add, the text
  // fits exactly and no terminator is written.
  if (length + sizeof(WCHAR) <= destination->MaximumLength) {
    destination->Buffer[length / sizeof(WCHAR)] = 0;
  }
  return STATUS_SUCCESS;
}

}  // namespace

// Nothing is copied: the result points at `source`, which must outlive it, and writing through the
// buffer changes that text.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  if (source == nullptr) {
    destination->Length = 0;
    destination->MaximumLength = 0;
    destination->Buffer = nullptr;
    return;
  }
  // Longer text is cut silently. The cap of 0xFFFC leaves `MaximumLength` at no more than 0xFFFE,
  // which still fits in 16 bits.
  std::size_t bytes = std::min(WideLength(source) * sizeof(WCHAR), kMaxStringBytes);
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  destination->Buffer = const_cast<PWSTR>(source);
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (source == nullptr) {
    destination->Length = 0;
    return;
  }
  std::size_t bytes = std::min<std::size_t>(source->Length, destination->MaximumLength);
  // Clearing the lowest bit keeps an odd maximum from splitting a character: 7 bytes of room take
  // 6.
  bytes &= ~std::size_t{1};
  // With the length at zero, the append starts at the front of the buffer. It cannot fail, since
  // `bytes` was already limited to the maximum.
  destination->Length = 0;
  AppendBytes(destination, source->Buffer, bytes);
}

// One unit always maps to one unit, so upper-casing never changes a length. Letters outside ASCII
// and Latin-1, such as Greek or Cyrillic, come back unchanged and so still compare by case.
WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
  if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 0x20);
  // Latin-1: à..þ map to À..Þ, except the division sign; ÿ maps to Ÿ.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 0x20);
  // Subtracting 0x20 here would give 0xDF, a different letter; the capital lies outside Latin-1.
  if (c == 0xFF) return 0x178;
  return c;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  if (a->Length != b->Length) return FALSE;
  std::size_t n = a->Length / sizeof(WCHAR);
  for (std::size_t i = 0; i < n; ++i) {
    WCHAR x = a->Buffer[i];
    WCHAR y = b->Buffer[i];
    if (caseInsensitive) {
      x = RtlUpcaseUnicodeChar(x);
      y = RtlUpcaseUnicodeChar(y);
    }
    if (x != y) return FALSE;
  }
  return TRUE;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  // Returns before touching the destination, so an empty source adds no terminator either.
  if (source == nullptr || source->Length == 0) return STATUS_SUCCESS;
  return AppendBytes(destination, source->Buffer, source->Length);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
  if (source == nullptr) return STATUS_SUCCESS;
  return AppendBytes(destination, source, WideLength(source) * sizeof(WCHAR));
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
  if (base == 0) base = 10;
  if ((base != 2 && base != 8 && base != 10 && base != 16) || string == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Base 2 is the longest case, with one digit for each of the 32 bits.
  WCHAR digits[32];
  std::size_t n = 0;
  // The loop runs at least once, so that zero gives "0". Digits come out lowest first: 47 in base
  // 16 yields F, then 2.
  do {
    ULONG digit = value % base;
    digits[n++] = static_cast<WCHAR>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
    value /= base;
  } while (value != 0);
  // The text and its terminator must both fit.
  if ((n + 1) * sizeof(WCHAR) > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  // Reverses the digits into reading order, giving "2F". The terminator that follows is not
  // counted in `Length`.
  for (std::size_t i = 0; i < n; ++i) string->Buffer[i] = digits[n - 1 - i];
  string->Buffer[n] = 0;
  string->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  return STATUS_SUCCESS;
}

LARGE_INTEGER RtlExtendedIntegerMultiply(LARGE_INTEGER multiplicand, LONG multiplier) {
  // Two's-complement product modulo 2^64, computed unsigned so that overflow wraps.
  LARGE_INTEGER product;
  // The multiplier is sign-extended to 64 bits before it becomes unsigned. So 5 times -1
  // multiplies by 2^64 - 1 and wraps to the bit pattern of -5.
  product.QuadPart = static_cast<LONGLONG>(static_cast<ULONGLONG>(multiplicand.QuadPart) *
                                           static_cast<ULONGLONG>(LONGLONG{multiplier}));
  return product;
}

LARGE_INTEGER RtlExtendedLargeIntegerDivide(LARGE_INTEGER dividend, ULONG divisor,
                                            PULONG remainder) {
  if (divisor == 0) {
    platform::BugCheck("KMODE_EXCEPTION_NOT_HANDLED", nullptr,
                       "integer divide by zero in RtlExtendedLargeIntegerDivide");
  }
  // The division is unsigned, so a negative dividend counts as its 64-bit pattern. The remainder
  // is below `divisor` and therefore fits in a ULONG.
  auto value = static_cast<ULONGLONG>(dividend.QuadPart);
  LARGE_INTEGER quotient;
  quotient.QuadPart = static_cast<LONGLONG>(value / divisor);
  if (remainder != nullptr) *remainder = static_cast<ULONG>(value % divisor);
  return quotient;
}

namespace platform::text_detail {

char32_t DecodeUtf8(std::string_view text, std::size_t* at) {
  std::size_t i = *at;
  auto lead = static_cast<unsigned char>(text[i]);
  char32_t code;
  std::size_t extra;
  if (lead < 0x80) {
    code = lead;
    extra = 0;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    code = lead & 0x1F;
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    code = lead & 0x0F;
    extra = 2;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    code = lead & 0x07;
    extra = 3;
  } else {
    return kNotUtf8;
  }
  if (text.size() - i - 1 < extra) return kNotUtf8;  // cut short
  for (std::size_t k = 1; k <= extra; ++k) {
    auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return kNotUtf8;
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return kNotUtf8;
  }
  *at = i + extra + 1;
  return code;
}

char32_t DecodeUtf16(std::u16string_view text, std::size_t* at) {
  std::size_t i = *at;
  char32_t code = text[i];
  *at = i + 1;
  if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
      text[i + 1] <= 0xDFFF) {
    *at = i + 2;
    return 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
  }
  if (code >= 0xD800 && code <= 0xDFFF) return kUnpaired;
  return code;
}

void EncodeUtf8(char32_t code, std::string* out) {
  if (code == kUnpaired || code == kNotUtf8) code = 0xFFFD;
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

void EncodeUtf16(char32_t code, std::u16string* out) {
  if (code == kUnpaired || code == kNotUtf8) code = 0xFFFD;
  if (code >= 0x10000) {
    code -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(code));
  }
}

}  // namespace platform::text_detail

namespace {

// Copies the encoded characters of `source` that fit whole into `destination` (when given),
// counting the bytes written, or needed without a destination.
template <typename Unit, typename Decode, typename Encode>
NTSTATUS ConvertText(Unit* destination, ULONG maxBytes, PULONG actualBytes, Decode decode,
                     Encode encode, std::size_t sourceUnits) {
  using Text = std::basic_string<Unit>;
  NTSTATUS result = STATUS_SUCCESS;
  std::size_t written = 0;  // in units
  std::size_t i = 0;
  Text piece;
  while (i < sourceUnits) {
    piece.clear();
    if (!encode(decode(&i), &piece)) result = STATUS_SOME_NOT_MAPPED;
    if (destination != nullptr) {
      if ((written + piece.size()) * sizeof(Unit) > maxBytes) {
        *actualBytes = static_cast<ULONG>(written * sizeof(Unit));
        return STATUS_BUFFER_TOO_SMALL;
      }
      std::copy(piece.begin(), piece.end(), destination + written);
    }
    written += piece.size();
  }
  *actualBytes = static_cast<ULONG>(written * sizeof(Unit));
  return result;
}

}  // namespace

NTSTATUS RtlUnicodeToUTF8N(PCHAR destination, ULONG destinationMaxBytes, PULONG actualBytes,
                           PCWCH source, ULONG sourceBytes) {
  using namespace platform::text_detail;
  if (actualBytes == nullptr || sourceBytes % sizeof(WCHAR) != 0 ||
      (source == nullptr && sourceBytes != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  std::u16string_view text(source, sourceBytes / sizeof(WCHAR));
  return ConvertText(
      destination, destinationMaxBytes, actualBytes,
      [&](std::size_t* at) { return DecodeUtf16(text, at); },
      [](char32_t code, std::string* out) {
        EncodeUtf8(code, out);
        return code != kUnpaired;
      },
      text.size());
}

NTSTATUS RtlUTF8ToUnicodeN(PWSTR destination, ULONG destinationMaxBytes, PULONG actualBytes,
                           PCCH source, ULONG sourceBytes) {
  using namespace platform::text_detail;
  if (actualBytes == nullptr || (source == nullptr && sourceBytes != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  std::string_view text(source, sourceBytes);
  return ConvertText(
      destination, destinationMaxBytes, actualBytes,
      [&](std::size_t* at) {
        char32_t code = DecodeUtf8(text, at);
        if (code == kNotUtf8) ++*at;  // one byte that belongs to no character
        return code;
      },
      [](char32_t code, std::u16string* out) {
        EncodeUtf16(code, out);
        return code != kNotUtf8;
      },
      text.size());
}

namespace platform {

bool Utf8ToUtf16(std::string_view text, std::u16string* out) {
  out->clear();
  out->reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t code = text_detail::DecodeUtf8(text, &i);
    if (code == text_detail::kNotUtf8) return false;
    text_detail::EncodeUtf16(code, out);
  }
  return true;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) text_detail::EncodeUtf8(text_detail::DecodeUtf16(text, &i), &out);
  return out;
}

// Uses the same mapping as `RtlEqualUnicodeString`, so names that compare equal there without
// regard to case give the same key here.
std::u16string UpcaseName(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = RtlUpcaseUnicodeChar(c);
  return out;
}

}  // namespace platform
