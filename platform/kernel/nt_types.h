// Basic types, status codes and list helpers of the driver platform's C-style surface.
//
// The drivers are written against these names exactly as they would be against the kernel
// they target; the platform behind them is ordinary C++ (namespace platform).
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = std::uint8_t;
using PUCHAR = UCHAR*;
using CHAR = char;
using PCHAR = char*;
using PCSTR = const char*;
using PCCH = const char*;
using USHORT = std::uint16_t;
using PUSHORT = USHORT*;
using SHORT = std::int16_t;
using ULONG = std::uint32_t;
using PULONG = ULONG*;
using LONG = std::int32_t;
using PLONG = LONG*;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using ULONG_PTR = std::uintptr_t;
using PULONG_PTR = ULONG_PTR*;
using LONG_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using BOOLEAN = UCHAR;
using PBOOLEAN = BOOLEAN*;
using VOID = void;
using PVOID = void*;
using PCVOID = const void*;
using WCHAR = char16_t;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PCWCH = const WCHAR*;
using NTSTATUS = LONG;
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using HANDLE = void*;
using PHANDLE = HANDLE*;

// BOOLEAN is a whole byte, not bool, so a value stored in it is cut to eight bits: a flag test
// yielding 0x100 would become FALSE unless compared with 0 first.
constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

// Both views share the same eight bytes, and LowPart matches the low half only on a little-endian
// host. Only the high half carries the sign: QuadPart = -10000000 reads as LowPart 0xFF676980 and
// HighPart -1.
union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// ---- Status codes -------------------------------------------------------------------------

constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// Pasting the u suffix needs a literal as the value. The cast then turns a set top bit into a
// negative number, which NT_SUCCESS relies on: 0xC0000001 becomes -1073741823.
#define RVQ8_STATUS(name, value) constexpr NTSTATUS name = static_cast<NTSTATUS>(value##u)
RVQ8_STATUS(STATUS_SUCCESS, 0x00000000);
// Equal to STATUS_SUCCESS, so the two cannot both be case labels of one switch.
RVQ8_STATUS(STATUS_WAIT_0, 0x00000000);
RVQ8_STATUS(STATUS_ABANDONED, 0x00000080);
RVQ8_STATUS(STATUS_ALERTED, 0x00000101);
// Non-negative, so NT_SUCCESS accepts it; code that must tell a time-out from success has to
// compare with this value itself.
RVQ8_STATUS(STATUS_TIMEOUT, 0x00000102);
// Also passes NT_SUCCESS. The PnP manager returns it for a device arrival or departure that it
// keeps until the system wakes.
RVQ8_STATUS(STATUS_PENDING, 0x00000103);
RVQ8_STATUS(STATUS_SOME_NOT_MAPPED, 0x00000107);
// The 0x8 codes have the top bit set as well, so NT_SUCCESS rejects them just like the 0xC codes.
RVQ8_STATUS(STATUS_BUFFER_OVERFLOW, 0x80000005);
RVQ8_STATUS(STATUS_NO_MORE_ENTRIES, 0x8000001A);
RVQ8_STATUS(STATUS_DEVICE_BUSY, 0x80000011);
RVQ8_STATUS(STATUS_UNSUCCESSFUL, 0xC0000001);
RVQ8_STATUS(STATUS_NOT_IMPLEMENTED, 0xC0000002);
RVQ8_STATUS(STATUS_INVALID_INFO_CLASS, 0xC0000003);
RVQ8_STATUS(STATUS_INFO_LENGTH_MISMATCH, 0xC0000004);
RVQ8_STATUS(STATUS_INVALID_HANDLE, 0xC0000008);
RVQ8_STATUS(STATUS_INVALID_PARAMETER, 0xC000000D);
RVQ8_STATUS(STATUS_NO_SUCH_DEVICE, 0xC000000E);
RVQ8_STATUS(STATUS_INVALID_DEVICE_REQUEST, 0xC0000010);
RVQ8_STATUS(STATUS_UNRECOGNIZED_MEDIA, 0xC0000014);
RVQ8_STATUS(STATUS_MORE_PROCESSING_REQUIRED, 0xC0000016);
RVQ8_STATUS(STATUS_ACCESS_DENIED, 0xC0000022);
RVQ8_STATUS(STATUS_BUFFER_TOO_SMALL, 0xC0000023);
RVQ8_STATUS(STATUS_OBJECT_TYPE_MISMATCH, 0xC0000024);
RVQ8_STATUS(STATUS_OBJECT_NAME_INVALID, 0xC0000033);
RVQ8_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034);
RVQ8_STATUS(STATUS_OBJECT_NAME_COLLISION, 0xC0000035);
RVQ8_STATUS(STATUS_OBJECT_PATH_NOT_FOUND, 0xC000003A);
RVQ8_STATUS(STATUS_SHARING_VIOLATION, 0xC0000043);
RVQ8_STATUS(STATUS_DELETE_PENDING, 0xC0000056);
RVQ8_STATUS(STATUS_DISK_FULL, 0xC000007F);
RVQ8_STATUS(STATUS_INSUFFICIENT_RESOURCES, 0xC000009A);
RVQ8_STATUS(STATUS_DEVICE_DATA_ERROR, 0xC000009C);
RVQ8_STATUS(STATUS_DEVICE_NOT_CONNECTED, 0xC000009D);
RVQ8_STATUS(STATUS_DEVICE_NOT_READY, 0xC00000A3);
RVQ8_STATUS(STATUS_IO_TIMEOUT, 0xC00000B5);
RVQ8_STATUS(STATUS_FILE_IS_A_DIRECTORY, 0xC00000BA);
// The PnP manager presets this in the Plug and Play requests it sends, so getting it back means
// that no driver set another status.
RVQ8_STATUS(STATUS_NOT_SUPPORTED, 0xC00000BB);
RVQ8_STATUS(STATUS_INTERNAL_ERROR, 0xC00000E5);
RVQ8_STATUS(STATUS_INVALID_PARAMETER_2, 0xC00000F0);
RVQ8_STATUS(STATUS_CANCELLED, 0xC0000120);
RVQ8_STATUS(STATUS_CANNOT_DELETE, 0xC0000121);
RVQ8_STATUS(STATUS_NO_MEDIA, 0xC0000178);
RVQ8_STATUS(STATUS_KEY_DELETED, 0xC000017C);
RVQ8_STATUS(STATUS_CHILD_MUST_BE_VOLATILE, 0xC0000181);
// The PnP manager's rebalance, disable, enable and eject verbs return this while the system
// sleeps; unlike arrivals, they are not kept for the wake.
RVQ8_STATUS(STATUS_INVALID_DEVICE_STATE, 0xC0000184);
RVQ8_STATUS(STATUS_IO_DEVICE_ERROR, 0xC0000185);
RVQ8_STATUS(STATUS_WMI_GUID_NOT_FOUND, 0xC0000295);
RVQ8_STATUS(STATUS_WMI_INSTANCE_NOT_FOUND, 0xC0000296);
RVQ8_STATUS(STATUS_WMI_ITEMID_NOT_FOUND, 0xC0000297);
RVQ8_STATUS(STATUS_DEVICE_REMOVED, 0xC00002B6);
RVQ8_STATUS(STATUS_WMI_READ_ONLY, 0xC00002C6);
RVQ8_STATUS(STATUS_WMI_SET_FAILURE, 0xC00002C7);
#undef RVQ8_STATUS

// ---- IRQL and processor mode --------------------------------------------------------------

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL HIGH_LEVEL = 31;

enum KPROCESSOR_MODE : CHAR { KernelMode = 0, UserMode = 1 };

// ---- Strings ------------------------------------------------------------------------------

struct UNICODE_STRING {
  // Counts bytes, not characters: u"abc" has Length 6, and needs a MaximumLength of at least 8 to
  // hold a terminator too.
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// ---- Doubly linked lists ------------------------------------------------------------------

struct LIST_ENTRY {
  // Lists are circular through their head, so the links of a listed entry are never null and
  // insertion and removal need no end-of-list case.
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

// Must run before any other list routine: a zeroed head does not point to itself, so IsListEmpty
// would report it as non-empty.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  // Read before head->Blink is overwritten. In an empty list this is the head itself, so the last
  // two stores set both of its links to the entry.
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
// Inserting A and then B leaves B first, so pairing this with RemoveHeadList gives last-in,
// first-out order.
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}
// Returns TRUE when the list is empty afterwards.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  // The entry's own links are left as they were, so removing it a second time would write through
  // stale neighbours.
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  // The neighbours coincide only when both are the head. With A and B listed, removing A sees B
  // and the head (FALSE); removing B then sees the head twice (TRUE).
  return next == prev ? TRUE : FALSE;
}
// Callers check IsListEmpty first: on an empty list this returns the head itself, not null.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}

// Steps back from a member to its enclosing object: a field at offset 16 with address 0x1010 gives
// 0x1000. The address must point to that very field, and null is not passed through as null unless
// the offset is 0.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

#define UNREFERENCED_PARAMETER(p) ((void)(p))
