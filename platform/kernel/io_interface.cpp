// Device interfaces, device properties and the power-state record (see io_interface.h).
//
// The machine owns its table (Machine::interfaces()); a watcher shares it. Lock order: a
// table's mutex, then a watcher's mutex, then the dispatcher lock (signalling a watcher's
// event).
// No driver code runs under any of them.
#include "platform/kernel/io_interface.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/kernel/ex.h"
#include "platform/kernel/faults.h"
#include "platform/kernel/io_internal.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/registry.h"

namespace platform {

using io_detail::AtMost;

// Registrations and watchers meet here: enabling or disabling a registration posts a change to the
// watchers of its class. The methods take no lock themselves, so a caller must already hold
// `mutex`.
class DeviceInterfaceTable {
 public:
  struct Registration {
    DEVICE_OBJECT* physicalDevice;
    GUID interfaceClass;
    std::u16string reference;
    std::u16string link;
    bool enabled = false;
  };

  std::mutex mutex;  // guards everything below
  std::vector<Registration> registrations;
  std::map<const DEVICE_OBJECT*, ULONG> instanceNumbers;  // physical device -> <n> of its links
  ULONG nextInstance = 0;
  std::vector<DeviceInterfaceWatcher*> watchers;

  // Compares without regard to case, so a link differing only in letter case finds the same entry.
  // The pointer goes into the vector: a later push_back may move the entries, so use it only while
  // the mutex stays held.
  Registration* FindLocked(std::u16string_view link) {
    for (Registration& r : registrations) {
      if (UpcaseName(r.link) == UpcaseName(link)) return &r;
    }
    return nullptr;
  }

  // Each Post takes the watcher's own mutex inside the table's, which fixes the order of the two
  // locks. The link is copied into every change, so a queued change does not depend on the
  // registration.
  void AnnounceLocked(const Registration& r, bool arrival) {
    for (DeviceInterfaceWatcher* watcher : watchers) {
      if (std::memcmp(&watcher->class_, &r.interfaceClass, sizeof(GUID)) == 0) {
        watcher->Post({arrival, r.link});
      }
    }
  }
};

namespace {

std::shared_ptr<DeviceInterfaceTable> TableOf(Machine& machine) { return machine.interfaces(); }

std::u16string View(PCUNICODE_STRING string) {
  return std::u16string(io_detail::View(string));
}

}  // namespace

std::shared_ptr<DeviceInterfaceTable> MakeDeviceInterfaceTable() {
  return std::make_shared<DeviceInterfaceTable>();
}

std::u16string GuidText(const GUID& guid) {
  // The text has 32 hexadecimal digits, 4 hyphens and 2 braces: 38 characters, 39 bytes with the
  // NUL.
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return io_detail::Widen(text);
}

std::vector<std::u16string> EnabledDeviceInterfaces(Machine& machine, const GUID& interfaceClass) {
  std::shared_ptr<DeviceInterfaceTable> table = TableOf(machine);
  std::lock_guard<std::mutex> guard(table->mutex);
  std::vector<std::u16string> links;
  for (const auto& r : table->registrations) {
    if (r.enabled && std::memcmp(&r.interfaceClass, &interfaceClass, sizeof(GUID)) == 0) {
      // Links are copied out, so the caller can use the list after the mutex is released.
      links.push_back(r.link);
    }
  }
  return links;
}

DEVICE_OBJECT* DeviceInterfaceTarget(Machine& machine, std::u16string_view symbolicLink) {
  std::shared_ptr<DeviceInterfaceTable> table = TableOf(machine);
  std::lock_guard<std::mutex> guard(table->mutex);
  DeviceInterfaceTable::Registration* r = table->FindLocked(symbolicLink);
  return r != nullptr && r->enabled ? r->physicalDevice : nullptr;
}

DeviceInterfaceWatcher::DeviceInterfaceWatcher(Machine& machine, const GUID& interfaceClass)
    : table_(TableOf(machine)), class_(interfaceClass) {
  // Must come before the loop, because Post signals this event.
  KeInitializeEvent(&event_, NotificationEvent, FALSE);
  // Held over both the replay and the joining of the watcher list. An interface enabled by another
  // thread is therefore either replayed here or announced afterwards, never missed and never
  // queued twice.
  std::lock_guard<std::mutex> guard(table_->mutex);
  for (const auto& r : table_->registrations) {
    if (r.enabled && std::memcmp(&r.interfaceClass, &class_, sizeof(GUID)) == 0) {
      Post({true, r.link});
    }
  }
  table_->watchers.push_back(this);
}

DeviceInterfaceWatcher::~DeviceInterfaceWatcher() {
  // Announcements run under this mutex, so once the watcher is erased no Post can be under way or
  // still to come. The guard is released before the members go, and `table_` keeps the table alive
  // until then.
  std::lock_guard<std::mutex> guard(table_->mutex);
  std::erase(table_->watchers, this);
}

void DeviceInterfaceWatcher::Post(Change change) {
  // Queue and event change together under this mutex. If the event were set outside it, Next could
  // empty the queue in between and leave the event signalled with nothing to take.
  std::lock_guard<std::mutex> guard(mutex_);
  queue_.push_back(std::move(change));
  KeSetEvent(&event_, IO_NO_INCREMENT, FALSE);
}

bool DeviceInterfaceWatcher::Next(Change* change) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (queue_.empty()) return false;
  *change = std::move(queue_.front());
  queue_.pop_front();
  // The event is cleared only by the call that takes the last change. With two queued, the first
  // Next leaves it signalled and the second clears it.
  if (queue_.empty()) KeClearEvent(&event_);
  return true;
}

}  // namespace platform

// ---- The C-style surface ----------------------------------------------------------------------

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDevice, const GUID* interfaceClass,
                                   PUNICODE_STRING referenceString,
                                   PUNICODE_STRING symbolicLinkName) {
  using namespace platform;
  AtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface", physicalDevice);
  Machine& machine = Machine::Current();
  // The order matters: null and liveness are tested before the extension is read. A device with
  // AttachedTo set sits above another one and so is not the bottom of its stack.
  if (physicalDevice == nullptr ||
      machine.io().StateOf(physicalDevice) != IoManager::ObjectState::Live ||
      physicalDevice->DeviceObjectExtension->AttachedTo != nullptr) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // Comes before the table is touched, so a failure injected here uses up no instance number and
  // leaves no registration.
  if (machine.faults().ShouldFail(FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string reference = View(referenceString);
  std::shared_ptr<DeviceInterfaceTable> table = TableOf(machine);
  std::u16string link;
  {
    std::lock_guard<std::mutex> guard(table->mutex);
    // emplace leaves an existing entry alone, so a device keeps its number for all its interfaces.
    // The first device gets 0, the second 1, and the counter moves only when an entry was added.
    auto [it, added] = table->instanceNumbers.emplace(physicalDevice, table->nextInstance);
    if (added) ++table->nextInstance;
    char instance[16];
    // Pads to at least four digits: 7 gives "0007", while 12345 keeps its five.
    std::snprintf(instance, sizeof instance, "%04u", static_cast<unsigned>(it->second));
    link = u"\\??\\PDO#" + io_detail::Widen(instance) + u"#" + GuidText(*interfaceClass);
    if (!reference.empty()) link += u"\\" + reference;
    // The link contains device number, class and reference, so an equal link means the same
    // interface. Registering it again keeps the old entry and its enabled state; a new entry
    // starts disabled.
    if (table->FindLocked(link) == nullptr) {
      table->registrations.push_back({physicalDevice, *interfaceClass, reference, link, false});
    }
  }
  // The caller's string, in a buffer of its own that it frees with RtlFreeUnicodeString.
  USHORT bytes = static_cast<USHORT>(link.size() * sizeof(WCHAR));
  auto* buffer = static_cast<PWSTR>(ExAllocatePool(PagedPool, bytes + sizeof(WCHAR)));
  // The registration stays in the table on this path; a repeated call finds it by its link.
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, link.data(), bytes);
  buffer[link.size()] = 0;
  symbolicLinkName->Buffer = buffer;
  symbolicLinkName->Length = bytes;
  // Length leaves out the terminator and MaximumLength includes it. A link without a reference and
  // with a four-digit number has 51 characters: Length 102, MaximumLength 104.
  symbolicLinkName->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
  using namespace platform;
  AtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState", symbolicLinkName);
  Machine& machine = Machine::Current();
  std::shared_ptr<DeviceInterfaceTable> table = TableOf(machine);
  // Held to the end, which keeps `r` valid and makes watchers receive changes in the order in
  // which the states changed.
  std::lock_guard<std::mutex> guard(table->mutex);
  DeviceInterfaceTable::Registration* r = table->FindLocked(View(symbolicLinkName));
  if (r == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  bool wanted = enable != 0;
  if (r->enabled == wanted) return STATUS_SUCCESS;
  // Only enabling needs a live device. An interface can still be disabled after its device has
  // gone, so watchers get the removal.
  if (wanted && machine.io().StateOf(r->physicalDevice) != IoManager::ObjectState::Live) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  r->enabled = wanted;
  table->AnnounceLocked(*r, wanted);
  return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (string == nullptr || string->Buffer == nullptr) return;
  ExFreePool(string->Buffer);
  // Clearing the fields makes a second call on the same string do nothing.
  string->Buffer = nullptr;
  string->Length = 0;
  string->MaximumLength = 0;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property,
                             ULONG bufferLength, PVOID buffer, PULONG resultLength) {
  using namespace platform;
  AtMost(PASSIVE_LEVEL, "IoGetDeviceProperty", device);
  if (resultLength != nullptr) *resultLength = 0;
  // Only a physical device (the bottom of its stack) has properties.
  if (device == nullptr || device->DeviceObjectExtension->AttachedTo != nullptr) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (property == DevicePropertyAddress) {
    DeviceNodeInfo node = Machine::Current().pnp().Node(device);
    if (node.state == DeviceNodeInfo::State::Deleted || !node.capabilitiesRead ||
        node.capabilities.Address == 0xFFFFFFFF) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Set before the buffer is checked, so a call with a null buffer learns the size it needs.
    if (resultLength != nullptr) *resultLength = sizeof(ULONG);
    if (buffer == nullptr || bufferLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, &node.capabilities.Address, sizeof(ULONG));
    return STATUS_SUCCESS;
  }
  if (property != DevicePropertyPhysicalDeviceObjectName) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string name = Machine::Current().io().NameOf(device);
  if (name.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  // Counts the terminator: a name of 10 characters needs 22 bytes.
  const ULONG needed = static_cast<ULONG>((name.size() + 1) * sizeof(WCHAR));
  if (resultLength != nullptr) *resultLength = needed;
  if (buffer == nullptr || bufferLength < needed) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, name.c_str(), needed);
  return STATUS_SUCCESS;
}

const DEVPROPKEY DEVPKEY_Device_InstanceId = {
    {0x52564E31, 0x0001, 0x4E4F, {0x44, 0x45, 0x50, 0x41, 0x54, 0x48, 0x00, 0x01}}, 1};
const DEVPROPKEY DEVPKEY_Device_Parent = {
    {0x52564E31, 0x0001, 0x4E4F, {0x44, 0x45, 0x50, 0x41, 0x54, 0x48, 0x00, 0x01}}, 2};

namespace {

// Both parts must be compared, since the two keys defined above share their fmtid and differ only
// in pid.
bool SameKey(const DEVPROPKEY& a, const DEVPROPKEY& b) {
  return a.pid == b.pid && std::memcmp(&a.fmtid, &b.fmtid, sizeof(GUID)) == 0;
}

std::u16string InstancePath(const platform::DeviceNodeInfo& node) {
  return node.deviceId + u"\\" + node.instanceId;
}

}  // namespace

NTSTATUS IoGetDevicePropertyData(PDEVICE_OBJECT device, const DEVPROPKEY* key, ULONG lcid,
                                 ULONG flags, ULONG size, PVOID data, PULONG requiredSize,
                                 DEVPROPTYPE* type) {
  using namespace platform;
  AtMost(PASSIVE_LEVEL, "IoGetDevicePropertyData", device);
  // Null `data` is accepted with size 0, which is how a caller asks for the size alone. Failing
  // here leaves the output parameters unwritten.
  if (key == nullptr || lcid != 0 || flags != 0 || requiredSize == nullptr || type == nullptr ||
      (data == nullptr && size != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  *requiredSize = 0;
  *type = DEVPROP_TYPE_EMPTY;
  if (device == nullptr || device->DeviceObjectExtension->AttachedTo != nullptr) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  PnpManager& pnp = Machine::Current().pnp();
  DeviceNodeInfo node = pnp.Node(device);
  if (node.state == DeviceNodeInfo::State::Deleted) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (SameKey(*key, DEVPKEY_Device_Parent)) {
    if (node.parentDevice == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Replaces the node with its parent's, so the code below builds the path the same way for both
    // keys.
    node = pnp.Node(node.parentDevice);
    if (node.state == DeviceNodeInfo::State::Deleted) return STATUS_OBJECT_NAME_NOT_FOUND;
  } else if (!SameKey(*key, DEVPKEY_Device_InstanceId)) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  const std::u16string path = InstancePath(node);
  const ULONG needed = static_cast<ULONG>((path.size() + 1) * sizeof(WCHAR));
  *requiredSize = needed;
  *type = DEVPROP_TYPE_STRING;
  // The path holds at least its backslash, so `needed` is at least 4. A null `data`, which implies
  // size 0, therefore always returns here and never reaches the copy.
  if (size < needed) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(data, path.c_str(), needed);
  return STATUS_SUCCESS;
}
