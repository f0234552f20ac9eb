// The Zw* file routines: argument checks, generic rights, file handles and I/O status blocks,
// over the machine's FileSystem. Every operation completes before it returns.
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/kernel/faults.h"
#include "platform/kernel/files.h"
#include "platform/kernel/zw.h"
#include "platform/kernel/zw_support.h"

namespace platform {
namespace {

// Strips the generic bits and MAXIMUM_ALLOWED, then adds the file rights that each one present
// stands for, so the result holds concrete rights that later checks can test bit by bit. Specific
// bits pass through: GENERIC_READ | DELETE becomes FILE_GENERIC_READ | DELETE. MAXIMUM_ALLOWED
// counts as full access, since no access list is consulted here.
ACCESS_MASK MapFileAccess(ACCESS_MASK access) {
  ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                  MAXIMUM_ALLOWED);
  if (access & GENERIC_READ) mapped |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= FILE_ALL_ACCESS;
  return mapped;
}

// Writes one status to both the I/O status block and the return value, so that the two cannot
// disagree. The callers test ioStatus for null first. Argument errors return without passing
// through here and leave the caller's block untouched.
NTSTATUS Complete(PIO_STATUS_BLOCK ioStatus, NTSTATUS status, ULONG_PTR information) {
  ioStatus->Status = status;
  ioStatus->Information = information;
  return status;
}

}  // namespace
}  // namespace platform

using platform::OpenFile;

NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize,
                      ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                      ULONG createOptions, PVOID eaBuffer, ULONG eaLength) {
  platform::RequirePassiveLevel("ZwCreateFile");
  // The allocation size is a hint and attributes are not kept on the host file.
  (void)allocationSize;
  (void)fileAttributes;
  // These pointers are used without another test further down, and ObjectName may be read only
  // once the attributes are known to be valid.
  if (fileHandle == nullptr || ioStatus == nullptr || !platform::ValidObjectAttributes(attributes)) {
    return STATUS_INVALID_PARAMETER;
  }
  std::u16string_view path;
  NTSTATUS status = platform::StringArgument(attributes->ObjectName, &path);
  if (!NT_SUCCESS(status)) return status;
  // There are no directory handles here: a file is named by its full path.
  if (attributes->RootDirectory != nullptr) return STATUS_INVALID_PARAMETER;
  // Dispositions are consecutive values starting at 0, so one upper bound on the unsigned value
  // checks the whole range.
  if ((shareAccess & ~FILE_SHARE_VALID_FLAGS) != 0 || createDisposition > FILE_OVERWRITE_IF) {
    return STATUS_INVALID_PARAMETER;
  }
  // The mapping must come before the SYNCHRONIZE test below: a caller that asks for GENERIC_READ
  // alone gets SYNCHRONIZE through FILE_GENERIC_READ, and testing the raw mask would refuse it.
  const ACCESS_MASK granted = platform::MapFileAccess(access);
  const ULONG syncOptions = createOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT);
  // Synchronous I/O waits on the file object, which needs SYNCHRONIZE access.
  if (syncOptions == (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT) ||
      (syncOptions != 0 && (granted & SYNCHRONIZE) == 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Directories are not opened here, and extended attributes are not kept.
  if ((createOptions & FILE_DIRECTORY_FILE) != 0 || eaBuffer != nullptr || eaLength != 0) {
    return STATUS_NOT_SUPPORTED;
  }
  platform::Machine& machine = platform::Machine::Current();
  // Comes after the argument checks, so a simulated failure hits a call that would otherwise reach
  // the file system, and an invalid call still gets its own status.
  if (machine.faults().ShouldFail(platform::FaultSite::File)) {
    return platform::Complete(ioStatus, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  std::shared_ptr<OpenFile> file;
  ULONG_PTR information = 0;
  status = machine.files().Open(path, granted, shareAccess, createDisposition, syncOptions != 0,
                                &file, &information);
  // On failure the caller's handle variable keeps its old value; only the status block is written.
  if (!NT_SUCCESS(status)) return platform::Complete(ioStatus, status, 0);
  *fileHandle = machine.handles().Insert(std::move(file));
  return platform::Complete(ioStatus, STATUS_SUCCESS, information);
}

// The handle is resolved first, so a bad handle is reported ahead of a bad class or length. Each
// record is built in a local and then copied with memcpy, so the caller's buffer needs no
// alignment and stays unchanged when the query fails.
NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID information,
                                ULONG length, FILE_INFORMATION_CLASS infoClass) {
  platform::RequirePassiveLevel("ZwQueryInformationFile");
  std::shared_ptr<OpenFile> file;
  NTSTATUS status = platform::ReferenceHandle(fileHandle, &file);
  if (!NT_SUCCESS(status)) return status;
  if (ioStatus == nullptr) return STATUS_INVALID_PARAMETER;
  switch (infoClass) {
    case FileStandardInformation: {
      // A longer buffer is accepted; Information then tells how many bytes were filled.
      if (length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      if (information == nullptr) return STATUS_INVALID_PARAMETER;
      FILE_STANDARD_INFORMATION standard{};
      status = file->QueryStandard(&standard);
      if (!NT_SUCCESS(status)) return platform::Complete(ioStatus, status, 0);
      std::memcpy(information, &standard, sizeof standard);
      return platform::Complete(ioStatus, STATUS_SUCCESS, sizeof standard);
    }
    case FilePositionInformation: {
      if (length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      if (information == nullptr) return STATUS_INVALID_PARAMETER;
      FILE_POSITION_INFORMATION position{};
      position.CurrentByteOffset.QuadPart = file->position();
      std::memcpy(information, &position, sizeof position);
      return platform::Complete(ioStatus, STATUS_SUCCESS, sizeof position);
    }
  }
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS ZwSetInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID information,
                              ULONG length, FILE_INFORMATION_CLASS infoClass) {
  platform::RequirePassiveLevel("ZwSetInformationFile");
  std::shared_ptr<OpenFile> file;
  NTSTATUS status = platform::ReferenceHandle(fileHandle, &file);
  if (!NT_SUCCESS(status)) return status;
  if (ioStatus == nullptr) return STATUS_INVALID_PARAMETER;
  // The class is settled before the length, because the length is measured against this one
  // class's record.
  if (infoClass != FilePositionInformation) return STATUS_INVALID_INFO_CLASS;
  if (length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  if (information == nullptr) return STATUS_INVALID_PARAMETER;
  FILE_POSITION_INFORMATION position;
  std::memcpy(&position, information, sizeof position);
  // Zero is accepted. No upper limit is checked here, so a position beyond the end of the file is
  // passed on to SetPosition.
  if (position.CurrentByteOffset.QuadPart < 0) return STATUS_INVALID_PARAMETER;
  file->SetPosition(position.CurrentByteOffset.QuadPart);
  return platform::Complete(ioStatus, STATUS_SUCCESS, 0);
}

NTSTATUS ZwWriteFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine,
                     PVOID apcContext, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                     PLARGE_INTEGER byteOffset, PULONG key) {
  platform::RequirePassiveLevel("ZwWriteFile");
  (void)apcContext;
  (void)key;  // byte-range locks are not kept
  std::shared_ptr<OpenFile> file;
  NTSTATUS status = platform::ReferenceHandle(fileHandle, &file);
  if (!NT_SUCCESS(status)) return status;
  // Writes complete before the call returns, so there is no event to set nor APC to queue;
  // asking for one is a mistake this platform reports.
  if (ioStatus == nullptr || event != nullptr || apcRoutine != nullptr ||
      (buffer == nullptr && length != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  if ((file->access() & (FILE_WRITE_DATA | FILE_APPEND_DATA)) == 0) return STATUS_ACCESS_DENIED;
  // From here on, 0 and above is an absolute offset, -1 the current position and -2 the end of the
  // file.
  LONGLONG offset = -1;  // the current position
  if (byteOffset != nullptr) {
    // Both special values are negative when read as 64 bits, so they must be recognized before the
    // sign test below. The codes swap on the way: the caller's end-of-file marker reads as -1 and
    // becomes -2, while the file-pointer marker reads as -2 and becomes -1.
    if (byteOffset->u.HighPart == -1 && byteOffset->u.LowPart == FILE_WRITE_TO_END_OF_FILE) {
      offset = -2;
    } else if (byteOffset->u.HighPart == -1 &&
               byteOffset->u.LowPart == FILE_USE_FILE_POINTER_POSITION) {
      offset = -1;
    } else if (byteOffset->QuadPart < 0 ||
               byteOffset->QuadPart > std::numeric_limits<LONGLONG>::max() - length) {
      // Also reached when start plus length would pass the largest LONGLONG: with a length of 10
      // the last start accepted is that maximum minus 10. Subtracting from the maximum keeps the
      // test itself from overflowing.
      return STATUS_INVALID_PARAMETER;
    } else {
      offset = byteOffset->QuadPart;
    }
  }
  // Only a synchronous file keeps a current position to write at.
  if (offset == -1 && !file->synchronous()) return STATUS_INVALID_PARAMETER;
  if (platform::Machine::Current().faults().ShouldFail(platform::FaultSite::File)) {
    return platform::Complete(ioStatus, STATUS_DEVICE_DATA_ERROR, 0);
  }
  ULONG written = 0;
  status = file->Write(buffer, length, offset, &written);
  // The count is reported with whatever status Write gave, so bytes counted before a failure still
  // reach the caller.
  return platform::Complete(ioStatus, status, written);
}
