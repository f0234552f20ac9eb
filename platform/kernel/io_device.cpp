// Device objects, device stacks, the object namespace and object references.
#include <cstring>

#include "platform/kernel/io_internal.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/power.h"

namespace platform {

using io_detail::AtMost;
using io_detail::NameKey;
using io_detail::Narrow;

namespace {
// Freed objects kept (poisoned) so that a late use is recognised rather than hitting a new
// object at the same address.
constexpr std::size_t kObjectQuarantine = 64;
}  // namespace

// ---- Records ----------------------------------------------------------------------------------

IoManager::ObjectRecord* IoManager::ObjectLocked(const void* object) const {
  // The pointer serves only as a key and is not read, so any value may be looked up. Retired
  // objects are still found while in quarantine, which is why callers check the state before they
  // touch the object itself. The caller holds objectsMutex_, as for the other methods ending in
  // Locked.
  auto it = objects_.find(object);
  return it == objects_.end() ? nullptr : it->second.get();
}

IoManager::DeviceRecord* IoManager::DeviceLocked(const void* object) const {
  ObjectRecord* record = ObjectLocked(object);
  // The kind is kept in the record, outside the object that retiring overwrites, so the cast below
  // stays correct for a freed device too.
  if (record == nullptr || record->kind != ObjectRecord::Kind::Device) return nullptr;
  return static_cast<DeviceRecord*>(record);
}

// The device must not be retired: the fill pattern left in AttachedDevice is not null, and the
// walk would follow it.
DEVICE_OBJECT* IoManager::TopLocked(DEVICE_OBJECT* device) const {
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  return device;
}

// pointerCount decides how long the object lives, while heldBy only records which driver to charge
// for a reference; null stands for the platform.
void IoManager::AddRefLocked(ObjectRecord* record, const DRIVER_OBJECT* by) {
  ++record->pointerCount;
  ++record->heldBy[by];
}

bool IoManager::DropRefLocked(ObjectRecord* record, const DRIVER_OBJECT* by) {
  // Charge the release to whoever holds a reference: the caller's driver first, then the
  // platform, then any holder (a reference handed over, as a driver's reference on a device
  // returned in a relations list).
  auto take = [&](const DRIVER_OBJECT* holder) {
    // With one reference held by driver A and one by the platform, a release from driver B uses up
    // the platform's entry, and a second one uses up A's.
    auto it = record->heldBy.find(holder);
    if (it == record->heldBy.end()) return false;
    if (--it->second == 0) record->heldBy.erase(it);
    return true;
  };
  if (!take(by) && !take(nullptr) && !record->heldBy.empty()) take(record->heldBy.begin()->first);
  // The count drops even when no holder was found to charge. True means that this was the last
  // reference, and the caller must then finish the object off.
  return --record->pointerCount == 0;
}

// Wipes the object but keeps its record in the map, so a later call with the stale pointer finds
// the state Freed instead of an unknown or a new object. The 0xDD fill makes direct reads through
// the pointer stand out.
void IoManager::RetireLocked(ObjectRecord* record) {
  record->state = ObjectState::Freed;
  record->heldBy.clear();
  const void* key;
  if (record->kind == ObjectRecord::Kind::Device) {
    auto* device = static_cast<DeviceRecord*>(record);
    device->deviceExtension.reset();
    key = &device->device;
    std::memset(static_cast<void*>(&device->device), 0xDD, sizeof device->device);
  } else {
    auto* file = static_cast<FileRecord*>(record);
    key = &file->file;
    std::memset(static_cast<void*>(&file->file), 0xDD, sizeof file->file);
  }
  objectQuarantine_.push_back(key);
  // The 65th retired object pushes out the oldest. Erasing the record frees its memory, and from
  // then on the address may belong to a new object.
  while (objectQuarantine_.size() > kObjectQuarantine) {
    objects_.erase(objectQuarantine_.front());
    objectQuarantine_.pop_front();
  }
}

void IoManager::ReleaseDevice(DEVICE_OBJECT* device) {
  std::lock_guard<std::mutex> guard(objectsMutex_);
  DeviceRecord* record = DeviceLocked(device);
  // The null holder charges the release to the platform first, and to another holder only when the
  // platform has no entry.
  if (record != nullptr && DropRefLocked(record, nullptr)) RetireLocked(record);
}

DEVICE_OBJECT* IoManager::FindDevice(std::u16string_view name) {
  std::lock_guard<std::mutex> guard(objectsMutex_);
  auto it = namespace_.find(NameKey(name));
  // No reference is taken for the caller, so nothing here keeps the device alive once the lock is
  // released.
  return it == namespace_.end() ? nullptr : it->second;
}

std::u16string IoManager::NameOf(const DEVICE_OBJECT* device) const {
  std::lock_guard<std::mutex> guard(objectsMutex_);
  DeviceRecord* record = DeviceLocked(device);
  // Returns a copy, empty for an unnamed or unknown device. Neither deleting nor retiring clears
  // the name in the record, so it can still be read during quarantine.
  return record == nullptr ? std::u16string() : record->name;
}

// ---- Devices ----------------------------------------------------------------------------------

NTSTATUS IoManager::CreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, PUNICODE_STRING name,
                                 DEVICE_TYPE type, ULONG characteristics, bool exclusive,
                                 DEVICE_OBJECT** deviceOut) {
  AtMost(PASSIVE_LEVEL, "IoCreateDevice", driver);
  *deviceOut = nullptr;
  // An empty name is allowed and gives an unnamed device, unless the characteristics ask for a
  // generated name below. A name that is given must start at the root of the namespace.
  std::u16string wanted(io_detail::View(name));
  if (!wanted.empty() && wanted.front() != u'\\') return STATUS_OBJECT_NAME_INVALID;

  auto record = std::make_unique<DeviceRecord>();
  record->serial = ++nextSerial_;
  // The device lives inside its record on the heap, so this pointer stays good when the record's
  // ownership moves into objects_, and it doubles as the key there.
  DEVICE_OBJECT* device = &record->device;
  if (extensionSize != 0) {
    record->deviceExtension = std::make_unique<std::byte[]>(extensionSize);  // zeroed
  }
  device->Type = IO_TYPE_DEVICE;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
  device->DriverObject = driver;
  device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  device->Characteristics = characteristics;
  device->DeviceExtension = record->deviceExtension.get();
  device->DeviceType = type;
  device->StackSize = 1;
  device->DeviceObjectExtension = &record->extension;
  record->extension.Type = IO_TYPE_DEVICE_OBJECT_EXTENSION;
  record->extension.Size = sizeof(DEVOBJ_EXTENSION);
  record->extension.DeviceObject = device;

  bool knownDriver;
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    // The driver pointer is only stored until this check; its fields are read and changed only
    // once it is known to be loaded.
    knownDriver = drivers_.count(driver) != 0;
    if (knownDriver) {
      if (wanted.empty() && (characteristics & FILE_AUTOGENERATED_DEVICE_NAME) != 0) {
        // The number 0x1a gives \Device\0000001a, 16 characters and a terminator in a buffer of
        // 24. The loop skips numbers whose name is already taken, for example by a driver that
        // chose it explicitly.
        do {
          char text[24];
          std::snprintf(text, sizeof text, "\\Device\\%08x", ++nextDeviceNumber_);
          wanted = io_detail::Widen(text);
        } while (namespace_.count(NameKey(wanted)) != 0);
      }
      if (!wanted.empty()) {
        // On a collision nothing has been linked yet: the record is destroyed on return, and the
        // caller's device pointer stays null.
        if (!namespace_.emplace(NameKey(wanted), device).second) {
          return STATUS_OBJECT_NAME_COLLISION;
        }
        record->name = wanted;
        device->Flags |= DO_DEVICE_HAS_NAME;
      }
      // New devices go to the front, so a driver's list runs from the newest to the oldest.
      device->NextDevice = driver->DeviceObject;
      driver->DeviceObject = device;
      objects_.emplace(device, std::move(record));
    }
  }
  if (!knownDriver)
    BugCheck("INVALID_DRIVER_OBJECT", driver, "IoCreateDevice for a driver that is not loaded");
  *deviceOut = device;
  return STATUS_SUCCESS;
}

void IoManager::DeleteDevice(DEVICE_OBJECT* device) {
  AtMost(PASSIVE_LEVEL, "IoDeleteDevice", device);
  // The checks below only note a problem, and BugCheck is called after the block, when
  // objectsMutex_ is no longer held. The other methods here follow the same pattern.
  const char* code = nullptr;
  std::string problem;
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    DeviceRecord* record = DeviceLocked(device);
    if (record == nullptr) {
      code = "INVALID_DEVICE_OBJECT";
      problem = "IoDeleteDevice on something that is not a device object";
    } else if (record->state != ObjectState::Live) {
      // This test has to come before the ones that read the device: a retired device is also not
      // Live, and its AttachedDevice would hold the fill pattern. MayDeleteWithAttached is then
      // called with objectsMutex_ held, so it must not call back into a method that locks it.
      code = "DEVICE_DELETED_TWICE";
      problem = "IoDeleteDevice on a device that was already deleted";
    } else if (device->AttachedDevice != nullptr &&
               !machine_.pnp().MayDeleteWithAttached(device)) {
      // A bus driver may delete the PDO of a device it no longer has while the removal request
      // is on its way down, before the drivers above detached: the memory stays until then.
      code = "DEVICE_DELETED_WITH_ATTACHED_DEVICE";
      problem = "IoDeleteDevice while device " + Describe(device->AttachedDevice) +
                " is still attached on top of it";
    } else if (record->extension.AttachedTo != nullptr) {
      code = "DEVICE_DELETED_WHILE_ATTACHED";
      problem = "IoDeleteDevice before IoDetachDevice from the lower device " +
                Describe(record->extension.AttachedTo);
    } else {
      // The name is given up at once, so a new device can take it while references still hold the
      // old object.
      if (!record->name.empty()) namespace_.erase(NameKey(record->name));
      // Walks the addresses of the links rather than the devices, so removing the first device
      // needs no special case: the link is then the driver's own DeviceObject field.
      for (DEVICE_OBJECT** link = &device->DriverObject->DeviceObject; *link != nullptr;
           link = &(*link)->NextDevice) {
        if (*link == device) {
          *link = device->NextDevice;
          break;
        }
      }
      record->state = ObjectState::Deleted;
      // The device's own reference; the memory goes with the last one.
      if (--record->pointerCount == 0) RetireLocked(record);
    }
  }
  if (code != nullptr) BugCheck(code, device, problem);
  // The device may already have been retired here, so its fields can hold the fill pattern and
  // only its address is still meaningful.
  machine_.pnp().ForgetDevice(device);
  machine_.power().ForgetDevice(device);
}

DEVICE_OBJECT* IoManager::AttachDevice(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  AtMost(DISPATCH_LEVEL, "IoAttachDeviceToDeviceStack", source);
  const char* code = nullptr;
  DEVICE_OBJECT* top = nullptr;
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    DeviceRecord* upper = DeviceLocked(source);
    DeviceRecord* lower = DeviceLocked(target);
    if (upper == nullptr || lower == nullptr || upper->state == ObjectState::Freed ||
        lower->state == ObjectState::Freed) {
      code = "INVALID_DEVICE_OBJECT";
    } else if (upper->extension.AttachedTo != nullptr || source->AttachedDevice != nullptr) {
      code = "DEVICE_ALREADY_ATTACHED";
    } else {
      // The target may be any device of the stack, and the source goes on top of the whole stack.
      // The device returned is the one directly below the source, which can differ from the
      // target.
      top = TopLocked(target);
      if (DeviceLocked(top)->state != ObjectState::Live) return nullptr;  // being deleted
      top->AttachedDevice = source;
      upper->extension.AttachedTo = top;
      // One more stack location than the device below: above a top device with StackSize 2, the
      // source gets 3. The larger alignment requirement is carried up as well, so the new top
      // meets the needs of those beneath it.
      source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
      if (top->AlignmentRequirement > source->AlignmentRequirement) {
        source->AlignmentRequirement = top->AlignmentRequirement;
      }
    }
  }
  if (code != nullptr) {
    BugCheck(code, source,
             "IoAttachDeviceToDeviceStack of " + Describe(source) + " onto " + Describe(target));
  }
  return top;
}

void IoManager::DetachDevice(DEVICE_OBJECT* lower) {
  AtMost(DISPATCH_LEVEL, "IoDetachDevice", lower);
  bool attached = false;
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    DeviceRecord* record = DeviceLocked(lower);
    // The argument is the lower device, the one whose upper neighbour goes. Only Freed is refused:
    // a lower device that is marked Deleted but still referenced can be detached from.
    if (record != nullptr && record->state != ObjectState::Freed && lower->AttachedDevice) {
      DeviceRecord* upper = DeviceLocked(lower->AttachedDevice);
      // Both directions of the link must be cleared together, since DeleteDevice checks the upper
      // device's AttachedTo and walks up the stack follow AttachedDevice.
      if (upper != nullptr) upper->extension.AttachedTo = nullptr;
      lower->AttachedDevice = nullptr;
      attached = true;
    }
  }
  if (!attached)
    BugCheck("DEVICE_NOT_ATTACHED", lower,
             "IoDetachDevice on a device with nothing attached on top");
}

DEVICE_OBJECT* IoManager::AttachedDevice(DEVICE_OBJECT* device, bool reference) {
  ThreadState& self = AtMost(DISPATCH_LEVEL, "IoGetAttachedDevice", device);
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    DeviceRecord* record = DeviceLocked(device);
    if (record != nullptr && record->state != ObjectState::Freed) {
      DEVICE_OBJECT* top = TopLocked(device);
      // Taken under the same lock as the walk, so the top device cannot be retired in between. The
      // reference is charged to the calling thread's driver.
      if (reference) AddRefLocked(DeviceLocked(top), self.driver);
      return top;
    }
  }
  BugCheck("INVALID_DEVICE_OBJECT", device,
           "IoGetAttachedDevice on something that is not a live device object");
}

DEVICE_OBJECT* IoManager::BaseDevice(DEVICE_OBJECT* device) {
  ThreadState& self = AtMost(DISPATCH_LEVEL, "IoGetDeviceAttachmentBaseRef", device);
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    DeviceRecord* record = DeviceLocked(device);
    if (record != nullptr && record->state != ObjectState::Freed) {
      DEVICE_OBJECT* base = device;
      // Walks down where TopLocked walks up. With F attached over D and D over P, a call for D
      // returns P here and F from AttachedDevice. The reference is always taken, so the caller has
      // to release it.
      while (base->DeviceObjectExtension->AttachedTo != nullptr) {
        base = base->DeviceObjectExtension->AttachedTo;
      }
      AddRefLocked(DeviceLocked(base), self.driver);
      return base;
    }
  }
  BugCheck("INVALID_DEVICE_OBJECT", device,
           "IoGetDeviceAttachmentBaseRef on something that is not a live device object");
}

// ---- References -------------------------------------------------------------------------------

LONG IoManager::Reference(void* object) {
  ThreadState& self = AtMost(DISPATCH_LEVEL, "ObReferenceObject", object);
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    ObjectRecord* record = ObjectLocked(object);
    // A device that is deleted but not yet retired can still gain references, since its memory is
    // intact.
    if (record != nullptr && record->state != ObjectState::Freed) {
      AddRefLocked(record, self.driver);
      return record->pointerCount;
    }
  }
  BugCheck("INVALID_OBJECT_REFERENCE", object,
           "ObReferenceObject on an object that is not a live device or file object");
}

LONG IoManager::Dereference(void* object) {
  ThreadState& self = AtMost(DISPATCH_LEVEL, "ObDereferenceObject", object);
  FileRecord* lastFile = nullptr;
  LONG count = 0;
  const char* problem = nullptr;
  {
    std::lock_guard<std::mutex> guard(objectsMutex_);
    ObjectRecord* record = ObjectLocked(object);
    if (record == nullptr || record->state == ObjectState::Freed) {
      problem = "ObDereferenceObject on an object that is not a live device or file object";
    } else if (DropRefLocked(record, self.driver)) {
      if (record->kind == ObjectRecord::Kind::File) {
        // For a file, the last reference is finished by LastFileReference, called below after the
        // lock is released; the record is not retired here.
        lastFile = static_cast<FileRecord*>(record);
      } else if (record->state == ObjectState::Deleted) {
        RetireLocked(record);
      } else {
        // The device's own reference is given up by DeleteDevice, so a count of zero on a device
        // still Live means that more references were released than taken.
        problem = "ObDereferenceObject dropped the reference of a device that is not deleted";
      }
    } else {
      count = record->pointerCount;
    }
  }
  if (problem != nullptr) BugCheck("INVALID_OBJECT_REFERENCE", object, problem);
  if (lastFile != nullptr) LastFileReference(lastFile);
  // The count that remains: a release at 2 returns 1, and the one after it returns 0.
  return count;
}

}  // namespace platform

// ---- The C-style surface ----------------------------------------------------------------------

namespace {
// Looked up afresh on every call, so the functions below act on whichever machine is current for
// the caller.
platform::IoManager& Io() { return platform::Machine::Current().io(); }
}  // namespace

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name,
                        DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device) {
  return Io().CreateDevice(driver, extensionSize, name, type, characteristics, exclusive != 0,
                           device);
}

void IoDeleteDevice(PDEVICE_OBJECT device) { Io().DeleteDevice(device); }

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  return Io().AttachDevice(source, target);
}

void IoDetachDevice(PDEVICE_OBJECT lower) { Io().DetachDevice(lower); }

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device) {
  return Io().AttachedDevice(device, false);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) {
  // Unlike IoGetAttachedDevice, this leaves the caller with a reference to give back through
  // ObfDereferenceObject.
  return Io().AttachedDevice(device, true);
}

PDEVICE_OBJECT IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT device) {
  return Io().BaseDevice(device);
}

LONG_PTR ObfReferenceObject(PVOID object) { return Io().Reference(object); }

LONG_PTR ObfDereferenceObject(PVOID object) { return Io().Dereference(object); }
