// The trace log (see common/dbg.h). Compiled once per driver: RVQ8_TRACE_DRIVER_HEADER names
// the driver's trace header, which supplies the namespace, the context type and the tag rule.
#define RVQ8_TRACE_MODULE 1
#include RVQ8_TRACE_DRIVER_HEADER

#include <cstring>

#include "platform/kernel/ex.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/zw.h"

namespace RVQ8_TRACE_NAMESPACE {

std::atomic<ULONG> VerboseMask{0};

namespace {

// Serialises the driver's writers, so that no line of the driver is lost to another of its
// own. A kernel mutex: the file services need PASSIVE_LEVEL, and a fast mutex would raise to
// APC_LEVEL. Free from the start, so that a trace before load cannot hang; set up again at
// load.
KMUTEX WriterMutex = {
    {MutexObject, 1, {&WriterMutex.Header.WaitListHead, &WriterMutex.Header.WaitListHead}},
    nullptr,
    0};
// Time stamp and tag of the last line written; guarded by WriterMutex.
ULONG LastTime = 0;
ULONG LastTag = 0;

constexpr ULONG PrefixLength = 21;
constexpr ULONG WideTextMaxUnits = 128;
constexpr ULONG RegistryBufferMax = 4096;
constexpr ULONG DumpBytesPerLine = 32;
constexpr ULONG DumpColumn = 12;
constexpr ULONG DumpShortText = 10;

const char HexDigits[] = "0123456789ABCDEF";

// A composition buffer: at most dbg_MaxText characters, NUL-terminated; appends beyond it are
// cut.
class LineText {
 public:
  PCSTR text() const { return text_; }
  bool empty() const { return length_ == 0; }
  void Clear() {
    length_ = 0;
    text_[0] = '\0';
  }
  void Append(char c) {
    if (length_ == dbg_MaxText) return;
    text_[length_++] = c;
    text_[length_] = '\0';
  }
  // At most `limit` characters of `text` (null appends nothing).
  void Append(PCSTR text, ULONG limit = dbg_MaxText) {
    if (text == nullptr) return;
    for (ULONG i = 0; i < limit && text[i] != '\0'; ++i) Append(text[i]);
  }
  void PadTo(ULONG column) {
    while (length_ < column) Append(' ');
  }
  // The low `digits` hex digits of `value`, most significant first.
  void AppendHex(ULONG value, ULONG digits) {
    for (ULONG i = digits; i > 0; --i) Append(HexDigits[(value >> (4 * (i - 1))) & 0xF]);
  }
  // `value` in decimal: its 10-digit text without the leading zeros (one digit stays), then
  // zeros put back in front until at least `width` digits stand.
  void AppendDecimal(ULONG value, ULONG width) {
    char digits[10];
    for (int i = 9; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    for (ULONG extra = width; extra > 10; --extra) Append('0');
    ULONG first = 0;
    while (first < 9 && digits[first] == '0' && 10 - first > width) ++first;
    for (ULONG i = first; i < 10; ++i) Append(digits[i]);
  }

 private:
  char text_[dbg_MaxText + 1] = {};
  ULONG length_ = 0;
};

// `head` cut at its end to the room that `tail` leaves, then `tail` (itself cut to the
// buffer): the values a composed line carries stay whole.
void ComposeKeepingTail(LineText& line, PCSTR head, PCSTR tail) {
  ULONG tailLength = tail == nullptr ? 0 : static_cast<ULONG>(strnlen(tail, dbg_MaxText));
  line.Append(head, dbg_MaxText - tailLength);
  line.Append(tail);
}

bool IsShortText(PCSTR text) { return strnlen(text, DumpShortText + 1) <= DumpShortText; }

NTSTATUS OpenLogFile(PHANDLE file) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, TraceSettings.LogPath);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             nullptr, nullptr);
  IO_STATUS_BLOCK ioStatus;
  return ZwCreateFile(file, GENERIC_WRITE, &attributes, &ioStatus, nullptr,
                      FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN_IF, FILE_SYNCHRONOUS_IO_NONALERT,
                      nullptr, 0);
}

// Moves the file's position to its end, so that the line is appended.
bool SeekToEnd(HANDLE file) {
  IO_STATUS_BLOCK ioStatus;
  FILE_STANDARD_INFORMATION standard{};
  if (!NT_SUCCESS(ZwQueryInformationFile(file, &ioStatus, &standard, sizeof standard,
                                         FileStandardInformation))) {
    return false;
  }
  FILE_POSITION_INFORMATION position{};
  position.CurrentByteOffset = standard.EndOfFile;
  return NT_SUCCESS(ZwSetInformationFile(file, &ioStatus, &position, sizeof position,
                                         FilePositionInformation));
}

void Write(HANDLE file, PCSTR bytes, ULONG length) {
  IO_STATUS_BLOCK ioStatus;
  ZwWriteFile(file, nullptr, nullptr, nullptr, &ioStatus, const_cast<char*>(bytes), length,
              nullptr, nullptr);
}

// The time and tag columns; updates the memories. WriterMutex held.
void ComposePrefix(char (&prefix)[PrefixLength + 1], ULONG now, ULONG tag) {
  LineText columns;
  if (now == LastTime) {
    columns.PadTo(12);
  } else {
    columns.AppendDecimal(now, 10);
    columns.Append("  ");
    LastTime = now;
  }
  if (tag == LastTag) {
    columns.PadTo(PrefixLength);
  } else {
    if (tag == dbg_NoDevice) {
      columns.Append(" ---     ");
    } else {
      columns.AppendHex(tag, 8);
      columns.Append(' ');
    }
    LastTag = tag;
  }
  std::memcpy(prefix, columns.text(), PrefixLength + 1);
}

void ReadVerbose() {
  ULONG mask = 0;
  ReadRegistryDword(TraceSettings.ServiceKey, u"Verbose", &mask);
  VerboseMask.store(mask, std::memory_order_relaxed);
}

PVOID AllocateRegistryBuffer(ULONG size) {
  if (TraceSettings.RegistryPoolTag == POOL_TAG_NONE) return ExAllocatePool(PagedPool, size);
  return ExAllocatePoolWithTag(PagedPool, size, TraceSettings.RegistryPoolTag);
}

}  // namespace

ULONG dbg_UptimeMs() {
  LARGE_INTEGER ticks;
  for (;;) {
    const KSYSTEM_TIME& tickCount = KeTickCount;
    LONG high1 = tickCount.High1Time.load();
    ULONG low = tickCount.LowPart.load();
    LONG high2 = tickCount.High2Time.load();
    if (high1 == high2) {
      ticks.u.LowPart = low;
      ticks.u.HighPart = high1;
      break;
    }
  }
  LARGE_INTEGER time =
      RtlExtendedIntegerMultiply(ticks, static_cast<LONG>(KeQueryTimeIncrement()));
  time = RtlExtendedIntegerMultiply(time, 100);
  time = RtlExtendedLargeIntegerDivide(time, 1000000, nullptr);
  return time.u.LowPart;
}

void dbg_WriteLine(ULONG tag, PCSTR text) {
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return;
  KeWaitForSingleObject(&WriterMutex, Executive, KernelMode, FALSE, nullptr);
  ULONG now = dbg_UptimeMs();
  HANDLE file = nullptr;
  if (OpenLogFile(&file) == STATUS_SUCCESS) {
    if (SeekToEnd(file)) {
      char prefix[PrefixLength + 1];
      ComposePrefix(prefix, now, tag);
      Write(file, prefix, PrefixLength);
      if (text != nullptr) Write(file, text, static_cast<ULONG>(std::strlen(text)));
      Write(file, "\r\n", 2);
    }
    ZwClose(file);
  }
  KeReleaseMutex(&WriterMutex, FALSE);
}

void ReadRegistryDword(PCWSTR keyPath, PCWSTR valueName, PULONG value) {
  ReadRegistryDwordStatus(keyPath, valueName, value);
}

NTSTATUS ReadRegistryDwordStatus(PCWSTR keyPath, PCWSTR valueName, PULONG value) {
  if (keyPath == nullptr || valueName == nullptr || value == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *value = 0;

  UNICODE_STRING keyName;
  RtlInitUnicodeString(&keyName, keyPath);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             nullptr, nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
  if (!NT_SUCCESS(status)) return status;

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  ULONG size = 0;
  status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &size);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND || size == 0) {
    ZwClose(key);
    return status == STATUS_OBJECT_NAME_NOT_FOUND || NT_SUCCESS(status) ||
                   status == STATUS_BUFFER_TOO_SMALL
               ? STATUS_OBJECT_NAME_NOT_FOUND
               : status;
  }
  if (size > RegistryBufferMax) size = RegistryBufferMax;
  PVOID buffer = AllocateRegistryBuffer(size);
  if (buffer == nullptr) {
    ZwClose(key);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG returned = 0;
  status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, size, &returned);
  auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  if (NT_SUCCESS(status)) {
    if (info->Type == REG_DWORD && info->DataLength >= sizeof(ULONG)) {
      std::memcpy(value, info->Data, sizeof(ULONG));
    } else {
      status = STATUS_OBJECT_NAME_NOT_FOUND;
    }
  }
  ExFreePoolWithTag(buffer, TraceSettings.RegistryPoolTag);
  ZwClose(key);
  return status;
}

void dbg_LoadDriver() {
  KeInitializeMutex(&WriterMutex, 0);
  LastTime = 0;
  LastTag = 0;
  ReadVerbose();
  ULONG mask = VerboseMask.load(std::memory_order_relaxed);
  if (mask == 0) return;
  dbg_WriteLine(dbg_NoDevice, TraceSettings.Banner);
  LineText line;
  line.Append("Verbose level = ");
  line.AppendHex(mask, 8);
  dbg_WriteLine(dbg_NoDevice, line.text());
}

void dbg_ReloadVerbose() { ReadVerbose(); }

void dbg_UnloadDriver() {
  if (VerboseMask.load(std::memory_order_relaxed) != 0) {
    dbg_WriteLine(dbg_NoDevice, "Unloading driver");
  }
}

namespace dbg_detail {

void Text(RVQ8_TRACE_CONTEXT context, PCSTR text) { dbg_WriteLine(RVQ8_TRACE_TAG(context), text); }

#if RVQ8_TRACE_TWO_TEXTS
void TwoTexts(RVQ8_TRACE_CONTEXT context, PCSTR first, PCSTR second) {
  LineText line;
  ComposeKeepingTail(line, first, second);
  dbg_WriteLine(RVQ8_TRACE_TAG(context), line.text());
}
#endif

void WideText(RVQ8_TRACE_CONTEXT context, PCSTR text, PCWSTR wide) {
  char narrow[WideTextMaxUnits + 1];
  ULONG units = 0;
  if (wide != nullptr) {
    while (units < WideTextMaxUnits && (wide[units] & 0xFF) != 0) {
      narrow[units] = static_cast<char>(wide[units] & 0xFF);
      ++units;
    }
  }
  narrow[units] = '\0';
  LineText line;
  ComposeKeepingTail(line, text, narrow);
  dbg_WriteLine(RVQ8_TRACE_TAG(context), line.text());
}

void Status(RVQ8_TRACE_CONTEXT context, PCSTR text, ULONG status) {
  ULONG tag = RVQ8_TRACE_TAG(context);
  if (text != nullptr) dbg_WriteLine(tag, text);
  LineText line;
  line.Append("Status = ");
  line.AppendHex(status, 8);
  line.Append(' ');
  line.AppendDecimal(status, 0);
  dbg_WriteLine(tag, line.text());
}

void Number(RVQ8_TRACE_CONTEXT context, PCSTR text, ULONG value, UCHAR digits) {
  ULONG count = (digits >= 1 && digits <= 8) ? digits : 8;
  LineText hex;
  hex.AppendHex(value, count);
  LineText line;
  ComposeKeepingTail(line, text, hex.text());
  dbg_WriteLine(RVQ8_TRACE_TAG(context), line.text());
}

void Dump(RVQ8_TRACE_CONTEXT context, PCSTR text, const UCHAR* data, ULONG length) {
  ULONG tag = RVQ8_TRACE_TAG(context);
  LineText line;
  if (text != nullptr) {
    if (data != nullptr && IsShortText(text)) {
      line.Append(text);
    } else {
      dbg_WriteLine(tag, text);
    }
  }
  if (data == nullptr) return;
  for (ULONG i = 0; i < length; ++i) {
    if (i % DumpBytesPerLine == 0) line.PadTo(DumpColumn);
    line.AppendHex(data[i], 2);
    line.Append(' ');
    if (i % DumpBytesPerLine == DumpBytesPerLine - 1) {
      dbg_WriteLine(tag, line.text());
      line.Clear();
    }
  }
  if (!line.empty()) dbg_WriteLine(tag, line.text());
}

void FileLine(RVQ8_TRACE_CONTEXT context, PCSTR message, PCSTR file, ULONG line) {
  ULONG tag = RVQ8_TRACE_TAG(context);
  if (message != nullptr) dbg_WriteLine(tag, message);
  LineText place;
  place.Append(" : ");
  place.AppendDecimal(line, 0);
  LineText text;
  ComposeKeepingTail(text, file, place.text());
  dbg_WriteLine(tag, text.text());
}

}  // namespace dbg_detail

}  // namespace RVQ8_TRACE_NAMESPACE
