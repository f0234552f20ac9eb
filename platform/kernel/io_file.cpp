// File objects: opens of a device by drivers (IoGetDeviceObjectPointer) and by applications,
// their device-control requests, and the cleanup and close that end them.
//
// An open names a device; its requests go to the top of that device's stack as it was at the
// open. The file object references both. The named device's ReferenceCount counts its open
// file objects, which is what an exclusive device checks before its driver sees a create.
// When the file object's last reference goes, IRP_MJ_CLEANUP (unless already sent) and
// IRP_MJ_CLOSE go to the device, and then the references on the devices are dropped; the PnP
// manager hears of the last close on a device (a removal may wait for it).
#include "platform/kernel/io_internal.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp.h"

namespace platform {

using io_detail::AtMost;
using io_detail::NameKey;

namespace {

bool GrantsRead(ACCESS_MASK access) {
  return (access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
}
bool GrantsWrite(ACCESS_MASK access) {
  return (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
}

}  // namespace

// Opens `named` (or the device called `name` when `named` is null).
NTSTATUS IoManager::OpenFile(std::u16string_view name, DEVICE_OBJECT* named, ACCESS_MASK access,
                             KPROCESSOR_MODE mode, FILE_OBJECT** fileOut) {
  ThreadState& self = AtMost(PASSIVE_LEVEL, "open of a device", named);
  *fileOut = nullptr;
  FileRecord* file;
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    if (named == nullptr) {
      auto it = namespace_.find(NameKey(name));
      if (it == namespace_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
      named = it->second;
    }
    DeviceRecord* namedRecord = DeviceLocked(named);
    if (namedRecord == nullptr || namedRecord->state != ObjectState::Live ||
        (named->Flags & DO_DEVICE_INITIALIZING) != 0) {
      return STATUS_NO_SUCH_DEVICE;
    }
    bool exclusive = false;
    for (DEVICE_OBJECT* d = named; d != nullptr; d = d->AttachedDevice) {
      exclusive = exclusive || (d->Flags & DO_EXCLUSIVE) != 0;
    }
    // Refused here, before any driver sees the create.
    if (exclusive && named->ReferenceCount != 0) return STATUS_ACCESS_DENIED;
    named->ReferenceCount++;
    DEVICE_OBJECT* top = TopLocked(named);
    auto record = std::make_unique<FileRecord>();
    record->serial = ++nextSerial_;
    file = record.get();
    file->file.Type = IO_TYPE_FILE;
    file->file.Size = sizeof(FILE_OBJECT);
    file->file.DeviceObject = named;
    file->file.ReadAccess = GrantsRead(access) ? TRUE : FALSE;
    file->file.WriteAccess = GrantsWrite(access) ? TRUE : FALSE;
    file->target = top;
    file->mode = mode;
    file->access = access;
    AddRefLocked(namedRecord, nullptr);
    AddRefLocked(DeviceLocked(top), nullptr);
    objects_.emplace(&file->file, std::move(record));
  }
  NTSTATUS status = SendFileRequest(file, IRP_MJ_CREATE, true);
  if (!NT_SUCCESS(status)) {
    // Nothing of a failed open stays referenced.
    DEVICE_OBJECT* top = file->target;
    {
      std::lock_guard<std::mutex> guard(objectsMutex_);
      named->ReferenceCount--;
      RetireLocked(file);
    }
    ReleaseDevice(top);
    ReleaseDevice(named);
    return status;
  }
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    file->opened = true;
    // The opener's reference: a driver's for IoGetDeviceObjectPointer, the host's otherwise.
    file->heldBy[mode == KernelMode ? self.driver : nullptr] = 1;
  }
  *fileOut = &file->file;
  return STATUS_SUCCESS;
}

NTSTATUS IoManager::SendFileRequest(FileRecord* record, UCHAR major, bool mayFail) {
  // A create may fail for want of a request; cleanup and close always go out.
  IRP* irp = AllocateIrp(record->target->StackSize, mayFail, nullptr);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IO_SECURITY_CONTEXT security{};
  security.DesiredAccess = record->access;
  irp->RequestorMode = record->mode;
  irp->Tail.Overlay.Thread = CurrentThread().object;
  irp->Tail.Overlay.OriginalFileObject = &record->file;
  IO_STACK_LOCATION* stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = major;
  stack->FileObject = &record->file;
  if (major == IRP_MJ_CREATE) stack->Parameters.Create.SecurityContext = &security;
  NTSTATUS status = CallDriverAndWait(record->target, irp);
  FreeIrp(irp);
  return status;
}

void IoManager::LastFileReference(FileRecord* record) {
  if (CurrentThread().irql > APC_LEVEL) {
    // Cleanup and close are sent at PASSIVE_LEVEL: from a worker thread.
    Enqueue([this, record] { LastFileReference(record); });
    return;
  }
  bool opened, cleanup;
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    opened = record->opened;
    cleanup = opened && !record->cleanupSent;
    record->cleanupSent = true;
  }
  if (cleanup) SendFileRequest(record, IRP_MJ_CLEANUP, false);
  if (opened) SendFileRequest(record, IRP_MJ_CLOSE, false);
  DEVICE_OBJECT* named = record->file.DeviceObject;
  DEVICE_OBJECT* top = record->target;
  bool lastOpen;
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    lastOpen = --named->ReferenceCount == 0;
    RetireLocked(record);
  }
  ReleaseDevice(top);
  ReleaseDevice(named);
  // A surprise-removed device's removal waits for the last file open on its stack.
  if (lastOpen) machine_.pnp().LastFileClosed(named);
}

NTSTATUS IoManager::GetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK access,
                                           FILE_OBJECT** file, DEVICE_OBJECT** device) {
  FILE_OBJECT* opened;
  NTSTATUS status = OpenFile(io_detail::View(name), nullptr, access, KernelMode, &opened);
  if (!NT_SUCCESS(status)) return status;
  std::lock_guard<std::mutex> guard(objectsMutex_);
  *file = opened;
  *device = static_cast<FileRecord*>(ObjectLocked(opened))->target;
  return status;
}

// ---- Applications -----------------------------------------------------------------------------

NTSTATUS IoManager::OpenForUser(std::u16string_view name, ACCESS_MASK access, UserHandle* handle) {
  FILE_OBJECT* file;
  NTSTATUS status = OpenFile(name, nullptr, access, UserMode, &file);
  if (!NT_SUCCESS(status)) return status;
  *handle = std::make_shared<UserFile>();
  (*handle)->file_ = file;
  return status;
}

NTSTATUS IoManager::OpenForUser(DEVICE_OBJECT* device, ACCESS_MASK access, UserHandle* handle) {
  FILE_OBJECT* file;
  NTSTATUS status = OpenFile({}, device, access, UserMode, &file);
  if (!NT_SUCCESS(status)) return status;
  *handle = std::make_shared<UserFile>();
  (*handle)->file_ = file;
  return status;
}

NTSTATUS IoManager::DeviceIoControl(const UserHandle& handle, ULONG code, const void* input,
                                    ULONG inputLength, void* output, ULONG outputLength,
                                    ULONG_PTR* returned, bool serviceWait) {
  AtMost(PASSIVE_LEVEL, "DeviceIoControl", handle.get());
  if (returned != nullptr) *returned = 0;
  FILE_OBJECT* file = handle->file_;
  // The request holds a reference on the file object until it is over, so that a close
  // meanwhile sends IRP_MJ_CLOSE only after it. Taken with the handle known open.
  DEVICE_OBJECT* target;
  {
    MutexLock guard(handle->mutex_);
    if (handle->closed_) return STATUS_INVALID_HANDLE;
    std::lock_guard<std::mutex> objectsGuard(objectsMutex_);
    auto* record = static_cast<FileRecord*>(ObjectLocked(file));
    ULONG required = (code >> 14) & 3;
    if (((required & FILE_READ_ACCESS) != 0 && !file->ReadAccess) ||
        ((required & FILE_WRITE_ACCESS) != 0 && !file->WriteAccess)) {
      return STATUS_ACCESS_DENIED;
    }
    AddRefLocked(record, nullptr);
    target = record->target;
  }
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus{};
  IRP* irp = BuildDeviceIoControl(code, target, const_cast<void*>(input), inputLength, output,
                                  outputLength, false, &event, &ioStatus, UserMode);
  if (irp == nullptr) {
    Dereference(file);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->Tail.Overlay.OriginalFileObject = file;
  IoGetNextIrpStackLocation(irp)->FileObject = file;
  {
    std::lock_guard<std::mutex> guard(irpMutex_);
    IrpRecord& record = irps_.at(irp);
    record.userFile = handle.get();
    // A service thread's request waits for an outside event (a card coming or going).
    record.awaitsOutsideEvent = serviceWait;
  }
  {
    MutexLock guard(handle->mutex_);
    handle->inFlight_.insert(irp);
  }
  IoCallDriver(target, irp);
  // The request always completes; waiting also when the call did not return STATUS_PENDING
  // turns a driver that forgot to complete it into a reported deadlock.
  if (serviceWait) {
    machine_.scheduler().Wait(&event.Header, -1, true, "DeviceIoControl (service thread)");
  } else {
    KeWaitForSingleObject(&event, UserRequest, UserMode, FALSE, nullptr);
  }
  if (returned != nullptr) *returned = ioStatus.Information;
  Dereference(file);
  return ioStatus.Status;
}

void IoManager::CancelIo(const UserHandle& handle) {
  AtMost(DISPATCH_LEVEL, "CancelIo", handle.get());
  std::vector<IRP*> pinned;
  {
    MutexLock guard(handle->mutex_);
    std::lock_guard<std::mutex> irpGuard(irpMutex_);
    for (IRP* irp : handle->inFlight_) {
      auto it = irps_.find(irp);
      if (it == irps_.end() || it->second.freed) continue;
      ++it->second.pins;
      pinned.push_back(irp);
    }
  }
  for (IRP* irp : pinned) {
    CancelIrp(irp, /*pinned=*/true);
    UnpinIrp(irp);
  }
}

void IoManager::Close(const UserHandle& handle) {
  AtMost(PASSIVE_LEVEL, "Close", handle.get());
  {
    MutexLock guard(handle->mutex_);
    if (handle->closed_) return;
    handle->closed_ = true;
  }
  FILE_OBJECT* file = handle->file_;
  FileRecord* record;
  bool cleanup;
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    record = static_cast<FileRecord*>(ObjectLocked(file));
    cleanup = !record->cleanupSent;
    record->cleanupSent = true;
  }
  // Cleanup when the handle closes, close when the last reference goes.
  if (cleanup) SendFileRequest(record, IRP_MJ_CLEANUP, false);
  Dereference(file);
}

}  // namespace platform

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK access, PFILE_OBJECT* file,
                                  PDEVICE_OBJECT* device) {
  return platform::Machine::Current().io().GetDeviceObjectPointer(name, access, file, device);
}
