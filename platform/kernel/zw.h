// Object attributes, I/O status blocks, and the Zw* registry and file services.
#pragma once

#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"

// ---- Object attributes --------------------------------------------------------------------

constexpr ULONG OBJ_INHERIT = 0x00000002;
// These flags are single bits to be combined with OR: 0x40 | 0x200 gives 0x240, a case-insensitive
// lookup that returns a kernel handle.
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_OPENIF = 0x00000080;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

// Holds pointers, not copies: the name and the descriptor stay the caller's and must live as long
// as the structure is in use. With a RootDirectory, ObjectName is relative to it.
struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

// Assigns every member, so the structure may start out uninitialised on the stack. Only the
// pointer to the name is stored, so changing that string later changes what these attributes name.
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name,
                                       ULONG flags, HANDLE root, PVOID security) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = root;
  attributes->ObjectName = name;
  attributes->Attributes = flags;
  attributes->SecurityDescriptor = security;
  attributes->SecurityQualityOfService = nullptr;
}

// What Information means depends on the operation: after ZwCreateFile it is one of the FILE_OPENED
// family below, after a read or write it is a byte count.
struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

// ---- Access rights ------------------------------------------------------------------------

constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
// The four generic rights take the top four bits, clear of the specific rights in the low 16, and
// stand for a set that depends on the object type.
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
// The low part, 0x1FF, covers all nine file-specific bits; 0x1F0000 adds the standard rights,
// SYNCHRONIZE among them.
constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;
// What GENERIC_READ, GENERIC_WRITE and GENERIC_EXECUTE stand for on a file.
constexpr ACCESS_MASK FILE_GENERIC_READ =
    READ_CONTROL | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
// Adds up to 0x00120116. It includes READ_CONTROL and SYNCHRONIZE but not FILE_READ_DATA, so a
// handle opened with it alone has no right to read the contents.
constexpr ACCESS_MASK FILE_GENERIC_WRITE = READ_CONTROL | FILE_WRITE_DATA |
                                           FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA |
                                           FILE_APPEND_DATA | SYNCHRONIZE;
constexpr ACCESS_MASK FILE_GENERIC_EXECUTE =
    READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;

// Specific rights reuse the same low bits for each object type: 0x0002 is KEY_SET_VALUE on a key
// but FILE_WRITE_DATA on a file, so the two families must not be mixed.
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
// Made of READ_CONTROL (0x20000), KEY_QUERY_VALUE (0x1), KEY_ENUMERATE_SUB_KEYS (0x8) and
// KEY_NOTIFY (0x10). KEY_EXECUTE has the same value.
constexpr ACCESS_MASK KEY_READ = 0x00020019;
// READ_CONTROL with KEY_SET_VALUE (0x2) and KEY_CREATE_SUB_KEY (0x4); it gives no right to query
// values.
constexpr ACCESS_MASK KEY_WRITE = 0x00020006;
constexpr ACCESS_MASK KEY_EXECUTE = 0x00020019;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003F;

// ---- Registry -----------------------------------------------------------------------------

constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
// Several NUL-terminated strings in a row, closed by an extra NUL.
constexpr ULONG REG_MULTI_SZ = 7;

constexpr ULONG REG_OPTION_NON_VOLATILE = 0x00000000;
constexpr ULONG REG_OPTION_VOLATILE = 0x00000001;

constexpr ULONG REG_CREATED_NEW_KEY = 0x00000001;
constexpr ULONG REG_OPENED_EXISTING_KEY = 0x00000002;

enum KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};

// A record of variable size: Data is declared with one byte but runs on for DataLength. Data
// starts at offset 12, so a 4-byte REG_DWORD needs 16 bytes. Size buffers from that offset, as
// sizeof also counts padding after Data.
struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;

struct KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
using PKEY_VALUE_BASIC_INFORMATION = KEY_VALUE_BASIC_INFORMATION*;

// The name follows NameLength; the data lies at DataOffset from the start of the record.
struct KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  // Read the data through this offset instead of working it out from NameLength, since padding may
  // lie between the name and the data.
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
using PKEY_VALUE_FULL_INFORMATION = KEY_VALUE_FULL_INFORMATION*;

NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                     ULONG titleIndex, PUNICODE_STRING className, ULONG createOptions,
                     PULONG disposition);
NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
// With a buffer too small for the fixed part of the record, answers STATUS_BUFFER_TOO_SMALL;
// with room for the fixed part but not the rest, STATUS_BUFFER_OVERFLOW and the fixed part;
// `resultLength` always gets the full size. Basic, full and partial information.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, PVOID information,
                         ULONG length, PULONG resultLength);
// The size is in bytes and for string types includes the terminator: "abc" as REG_SZ is four
// characters, so 8 bytes.
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex,
                       ULONG type, PVOID data, ULONG dataSize);
NTSTATUS ZwDeleteKey(HANDLE keyHandle);

enum KEY_INFORMATION_CLASS {
  KeyBasicInformation = 0,
};

// One subkey's name; the name follows NameLength.
struct KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;  // not kept: always 0
  ULONG TitleIndex;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
using PKEY_BASIC_INFORMATION = KEY_BASIC_INFORMATION*;

// The `index`-th subkey of the key (opened with KEY_ENUMERATE_SUB_KEYS), in the order of their
// names without regard to case; STATUS_NO_MORE_ENTRIES past the last. Only basic information.
// The size protocol is that of ZwQueryValueKey.
NTSTATUS ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS infoClass,
                        PVOID information, ULONG length, PULONG resultLength);

// ---- Files --------------------------------------------------------------------------------

constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr ULONG FILE_SHARE_READ = 0x00000001;
constexpr ULONG FILE_SHARE_WRITE = 0x00000002;
constexpr ULONG FILE_SHARE_DELETE = 0x00000004;
constexpr ULONG FILE_SHARE_VALID_FLAGS = 0x00000007;

// Dispositions are alternatives, not bits, so exactly one is passed. The IF forms also create a
// missing file, where FILE_OPEN and FILE_OVERWRITE fail.
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
// Both synchronous options also need SYNCHRONIZE in the access mask, because the I/O manager waits
// on the file object.
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;

// IO_STATUS_BLOCK.Information after ZwCreateFile.
constexpr ULONG_PTR FILE_SUPERSEDED = 0;
// Not the same numbering as the dispositions: 3 is FILE_OPEN_IF when passed in, but
// FILE_OVERWRITTEN when it comes back.
constexpr ULONG_PTR FILE_OPENED = 1;
constexpr ULONG_PTR FILE_CREATED = 2;
constexpr ULONG_PTR FILE_OVERWRITTEN = 3;
constexpr ULONG_PTR FILE_EXISTS = 4;
constexpr ULONG_PTR FILE_DOES_NOT_EXIST = 5;

// ZwWriteFile byte offsets with HighPart -1: append, or use the current position.
constexpr ULONG FILE_WRITE_TO_END_OF_FILE = 0xFFFFFFFF;
// With HighPart -1 this low part makes the whole 64-bit offset -2, and FILE_WRITE_TO_END_OF_FILE
// makes it -1, so neither can clash with a real offset.
constexpr ULONG FILE_USE_FILE_POINTER_POSITION = 0xFFFFFFFE;

// The class tells the query and set calls which structure the untyped buffer holds, so it must
// match the type actually passed.
enum FILE_INFORMATION_CLASS {
  FileStandardInformation = 5,
  FilePositionInformation = 14,
};

struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};

struct FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
};

using PIO_APC_ROUTINE = void (*)(PVOID context, PIO_STATUS_BLOCK ioStatus, ULONG reserved);

NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize,
                      ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                      ULONG createOptions, PVOID eaBuffer, ULONG eaLength);
NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID information,
                                ULONG length, FILE_INFORMATION_CLASS infoClass);
NTSTATUS ZwSetInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID information,
                              ULONG length, FILE_INFORMATION_CLASS infoClass);
// Writes at `byteOffset` when given, else at the file's current position, which advances.
// Registry and file routines run at PASSIVE_LEVEL only; above it they bug-check.
NTSTATUS ZwWriteFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine,
                     PVOID apcContext, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                     PLARGE_INTEGER byteOffset, PULONG key);

// ---- Handles ------------------------------------------------------------------------------

// Closes a key, file or thread handle.
NTSTATUS ZwClose(HANDLE handle);
