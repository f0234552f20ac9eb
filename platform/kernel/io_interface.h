// Device interfaces, the device property and power-state record that a function driver's
// add-device routine uses, and the host's view of device interfaces.
//
// Real concept: a driver registers an interface of a class (a GUID) on the physical device
// object (PDO) of its stack and gets back a symbolic link name, the interface's handle. The
// interface is announced to whoever watches the class only while it is enabled
// (IoSetDeviceInterfaceState); the resource manager, for example, finds smart-card readers
// that way and opens them through the link. The registration itself outlives the device
// object, as on the real system, where it is kept with the device instance.
//
// Here: one table per machine (io_interface.cpp, Machine::interfaces()) holds the registrations, in the order they
// were made. A link reads "\??\PDO#<n>#{<class>}" with "\<reference>" appended when a
// reference string was given; <n> numbers the physical devices of the machine in the order
// their first interface was registered (a PDO is known by its device object while it lives).
// The host watches a class with a DeviceInterfaceWatcher: each enabling of an interface of
// the class queues an arrival, each disabling a removal, and signals the watcher's event, so
// that the host's own thread takes them later, never inside the driver's call.
//
// Left out: symbolic links in the object namespace (the host opens the PDO the link names),
// interface keys in the registry, IoGetDeviceInterfaces, driver-side notification callbacks
// (IoRegisterPlugPlayNotification), and every device property but the object name.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"

// ---- Device interfaces ----------------------------------------------------------------------

// Registers (or finds, when registered before) the interface of `interfaceClass` with the
// optional `referenceString` on `physicalDevice`, which must be a live device at the bottom of
// its stack. `symbolicLinkName` receives the link in a paged-pool buffer that the caller
// frees with RtlFreeUnicodeString. PASSIVE_LEVEL. STATUS_INVALID_DEVICE_REQUEST for a device
// that is not a physical device object, STATUS_INSUFFICIENT_RESOURCES when the registration
// cannot be recorded (fault site Registry) or the buffer cannot be had.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDevice, const GUID* interfaceClass,
                                   PUNICODE_STRING referenceString,
                                   PUNICODE_STRING symbolicLinkName);
// Enables or disables the interface named by `symbolicLinkName`; a change is announced to the
// class's watchers. Enabling an enabled interface, or disabling a disabled one, changes and
// announces nothing (STATUS_SUCCESS); an unknown link answers STATUS_OBJECT_NAME_NOT_FOUND.
// Enabling needs the physical device to be alive (else STATUS_INVALID_DEVICE_REQUEST).
// PASSIVE_LEVEL.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);

// Frees the buffer of a string that a routine allocated for the caller (a link name).
void RtlFreeUnicodeString(PUNICODE_STRING string);

// ---- Device properties ----------------------------------------------------------------------

enum DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0x0,
  DevicePropertyHardwareID = 0x1,
  DevicePropertyPhysicalDeviceObjectName = 0xE,
  DevicePropertyAddress = 0x10,
};

// Copies a property of a physical device (the bottom of its stack) into `buffer`:
// - DevicePropertyPhysicalDeviceObjectName: its object name, NUL-terminated;
//   STATUS_INVALID_DEVICE_REQUEST for an unnamed device;
// - DevicePropertyAddress: a ULONG, the address on its bus that its bus driver gave in the
//   capabilities the Plug and Play manager read when it enumerated the device;
//   STATUS_OBJECT_NAME_NOT_FOUND when it has no such record or the address is unknown
//   (0xFFFFFFFF).
// STATUS_BUFFER_TOO_SMALL with `resultLength` set when the buffer is short;
// STATUS_INVALID_DEVICE_REQUEST for a device that is not physical and for the other
// properties. PASSIVE_LEVEL.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property,
                             ULONG bufferLength, PVOID buffer, PULONG resultLength);

// A property of a device node, named by a key. The keys' identifiers are this platform's.
struct DEVPROPKEY {
  GUID fmtid;
  ULONG pid;
};
using DEVPROPTYPE = ULONG;
constexpr DEVPROPTYPE DEVPROP_TYPE_EMPTY = 0x00;
constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x12;
// The device's instance path: its device identifier, a backslash and its instance identifier.
extern const DEVPROPKEY DEVPKEY_Device_InstanceId;
// The instance path of the device's parent: the device whose bus reported it.
extern const DEVPROPKEY DEVPKEY_Device_Parent;

// Copies a property of the device node of a physical device into `data` (a NUL-terminated
// string for both keys; `type` DEVPROP_TYPE_STRING). `lcid` and `flags` must be 0.
// STATUS_BUFFER_TOO_SMALL with `requiredSize` set when `size` is short;
// STATUS_OBJECT_NAME_NOT_FOUND for a device without a node, a node without a parent, or
// another key; STATUS_INVALID_DEVICE_REQUEST for a device that is not physical. PASSIVE_LEVEL.
NTSTATUS IoGetDevicePropertyData(PDEVICE_OBJECT device, const DEVPROPKEY* key, ULONG lcid,
                                 ULONG flags, ULONG size, PVOID data, PULONG requiredSize,
                                 DEVPROPTYPE* type);

// ---- Power state record ---------------------------------------------------------------------

// Records the device's new power state for the power manager and returns the state recorded
// before (PowerDeviceUnspecified / PowerSystemUnspecified for a device never recorded). The
// record is the machine's (pnp.cpp), reached from DEVOBJ_EXTENSION::Dope, and goes with the
// device.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);

namespace platform {

class Machine;

class DeviceInterfaceTable;
// The table a new machine owns (Machine::interfaces()).
std::shared_ptr<DeviceInterfaceTable> MakeDeviceInterfaceTable();

// Text of a GUID as "{d35f7840-6a0c-11d2-b841-00c04fad5171}".
std::u16string GuidText(const GUID& guid);

// The host's view: the enabled interfaces of a class, oldest registration first.
std::vector<std::u16string> EnabledDeviceInterfaces(Machine& machine, const GUID& interfaceClass);
// The physical device of an enabled interface, without a reference; null when the link is
// unknown or disabled.
DEVICE_OBJECT* DeviceInterfaceTarget(Machine& machine, std::u16string_view symbolicLink);

// Watches one interface class of one machine from its construction to its destruction.
class DeviceInterfaceWatcher {
 public:
  struct Change {
    bool arrival;                  // true: enabled; false: disabled
    std::u16string symbolicLink;
  };

  // Enabled interfaces of the class already registered count as arrivals, queued at once.
  // Constructed and destroyed on a platform thread of `machine`.
  DeviceInterfaceWatcher(Machine& machine, const GUID& interfaceClass);
  ~DeviceInterfaceWatcher();
  DeviceInterfaceWatcher(const DeviceInterfaceWatcher&) = delete;
  DeviceInterfaceWatcher& operator=(const DeviceInterfaceWatcher&) = delete;

  // Notification event, signalled while changes are queued; wait on it with the Ke* waits.
  PKEVENT event() { return &event_; }
  // Takes the oldest queued change; false when none is queued.
  bool Next(Change* change);

 private:
  friend class DeviceInterfaceTable;
  void Post(Change change);  // called by the table, under its mutex

  std::shared_ptr<class DeviceInterfaceTable> table_;
  GUID class_;
  KEVENT event_;
  std::mutex mutex_;  // guards queue_; a leaf
  std::deque<Change> queue_;
};

}  // namespace platform
