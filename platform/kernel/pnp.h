// The Plug and Play manager: device nodes, the install rules that say which driver loads on
// which device, and the requests that build, start, stop and tear down device stacks; with the
// Plug and Play and power request codes and the records those requests carry.
//
// Real concept: the PnP manager keeps a tree of device nodes, one per physical device object
// (PDO) that a bus driver reported. For a new node it asks the bus driver for the device's
// identifiers, text and capabilities, finds the driver installed for one of the identifiers,
// loads it once (DriverEntry) and calls its AddDevice, then sends IRP_MN_START_DEVICE to the
// top of the stack. A started bus is asked for its children (IRP_MN_QUERY_DEVICE_RELATIONS,
// BusRelations) whenever its driver invalidates them. Rebalance, disable, eject and unplug are
// the query / stop / remove / surprise-removal sequences, always children before parents. All
// of it runs in one system thread, one request at a time.
//
// Here: `PnpManager` (one per machine, Machine::pnp()) with its own platform thread "pnp".
// The host installs rules and asks for the verbs (each waits until the PnP thread has done
// it); drivers reach it through IoInvalidateDeviceRelations and the other routines below. A
// node hangs on its PDO through DEVOBJ_EXTENSION::DeviceNode and holds a reference on the PDO
// until the node is gone. See README.md for what is left out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/device_capabilities.h"
#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/power.h"

// ---- Minor functions ------------------------------------------------------------------------

constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_QUERY_RESOURCES = 0x0A;
constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
constexpr UCHAR IRP_MN_READ_CONFIG = 0x0F;
constexpr UCHAR IRP_MN_WRITE_CONFIG = 0x10;
constexpr UCHAR IRP_MN_EJECT = 0x11;
constexpr UCHAR IRP_MN_SET_LOCK = 0x12;
constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
constexpr UCHAR IRP_MN_QUERY_BUS_INFORMATION = 0x15;
constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;

// ---- Records carried by Plug and Play requests ----------------------------------------------

// The answer to IRP_MN_QUERY_DEVICE_RELATIONS: `Count` referenced devices, in pool the
// receiver frees.
struct DEVICE_RELATIONS {
  ULONG Count;
  PDEVICE_OBJECT Objects[1];
};
using PDEVICE_RELATIONS = DEVICE_RELATIONS*;

// The header of every interface a bus driver hands out through IRP_MN_QUERY_INTERFACE.
using PINTERFACE_REFERENCE = void (*)(PVOID context);
using PINTERFACE_DEREFERENCE = void (*)(PVOID context);
struct INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
};

enum INTERFACE_TYPE : LONG {
  InterfaceTypeUndefined = -1,
  Internal = 0,
  PNPBus = 15,
};

struct PNP_BUS_INFORMATION {
  GUID BusTypeGuid;
  INTERFACE_TYPE LegacyBusType;
  ULONG BusNumber;
};
using PPNP_BUS_INFORMATION = PNP_BUS_INFORMATION*;

constexpr UCHAR CmResourceTypeNull = 0;
constexpr UCHAR CmResourceTypePort = 1;
constexpr UCHAR CmResourceShareDeviceExclusive = 1;
constexpr USHORT CM_RESOURCE_PORT_IO = 0x0001;
constexpr USHORT CM_RESOURCE_PORT_16_BIT_DECODE = 0x0010;

#pragma pack(push, 4)
struct IO_RESOURCE_DESCRIPTOR {
  UCHAR Option;
  UCHAR Type;
  UCHAR ShareDisposition;
  UCHAR Spare1;
  USHORT Flags;
  USHORT Spare2;
  union {
    struct {
      ULONG Length;
      ULONG Alignment;
      LARGE_INTEGER MinimumAddress;
      LARGE_INTEGER MaximumAddress;
    } Port;
    ULONG Raw[6];
  } u;
};
struct IO_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  IO_RESOURCE_DESCRIPTOR Descriptors[1];
};
struct IO_RESOURCE_REQUIREMENTS_LIST {
  ULONG ListSize;
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
  ULONG SlotNumber;
  ULONG Reserved[3];
  ULONG AlternativeLists;
  IO_RESOURCE_LIST List[1];
};
#pragma pack(pop)
using PIO_RESOURCE_REQUIREMENTS_LIST = IO_RESOURCE_REQUIREMENTS_LIST*;
static_assert(sizeof(IO_RESOURCE_REQUIREMENTS_LIST) == 72,
              "one list with one descriptor is 72 bytes");

// ---- Routines for drivers -------------------------------------------------------------------

// Asks the PnP manager to query the relations of `physicalDevice` again (BusRelations: its
// children). Returns at once; the query runs later in the PnP thread. Up to DISPATCH_LEVEL.
void IoInvalidateDeviceRelations(PDEVICE_OBJECT physicalDevice, DEVICE_RELATION_TYPE type);
// Asks the PnP manager to eject the device of `physicalDevice` (query-remove, remove, eject).
void IoRequestDeviceEject(PDEVICE_OBJECT physicalDevice);

// A device that wants IRP_MJ_SHUTDOWN when the system shuts down. Deleting the device ends
// the registration, as IoUnregisterShutdownNotification does. PASSIVE_LEVEL.
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device);
void IoUnregisterShutdownNotification(PDEVICE_OBJECT device);

constexpr ULONG WMIREG_ACTION_REGISTER = 1;
constexpr ULONG WMIREG_ACTION_DEREGISTER = 2;
constexpr ULONG WMIREG_ACTION_REREGISTER = 3;
constexpr ULONG WMIREG_ACTION_UPDATE_GUIDS = 4;
// Registers a device as a WMI data provider, or withdraws it. Withdrawing a device that is
// not registered succeeds and changes nothing. STATUS_INVALID_PARAMETER for another action.
NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT device, ULONG action);

namespace platform {

class Machine;
struct DeviceNode;

// What the host sees of a device node (a copy; the node itself is the PnP thread's).
struct DeviceNodeInfo {
  enum class State {
    Enumerated,       // identifiers read; no driver installed for it, or not added yet
    Added,            // its driver's AddDevice built the stack
    Started,
    StartFailed,      // the start failed; the stack was removed
    QueryStopped,
    Stopped,
    QueryRemoved,
    SurpriseRemoved,
    Removed,          // stack removed while the device is still present (disabled, ejected)
    Deleted,          // reported missing and removed: the node is gone
  };
  PDEVICE_OBJECT physicalDevice = nullptr;
  PDEVICE_OBJECT parentDevice = nullptr;  // the parent's PDO; null for a root device
  State state = State::Enumerated;
  std::u16string deviceId;
  std::u16string instanceId;
  std::vector<std::u16string> hardwareIds;
  std::vector<std::u16string> compatibleIds;
  std::u16string description;
  DEVICE_CAPABILITIES capabilities{};
  bool capabilitiesRead = false;
  std::string service;  // the driver loaded on it, "" when none
  NTSTATUS lastStatus = STATUS_SUCCESS;  // of the last start or query the node saw
  std::vector<PDEVICE_OBJECT> children;  // the children's PDOs, in the order reported
};

const char* DeviceNodeStateName(DeviceNodeInfo::State state);

class PnpManager {
 public:
  explicit PnpManager(Machine& machine);
  // Stops the PnP thread (from outside the machine's threads); nodes left are released.
  ~PnpManager();
  PnpManager(const PnpManager&) = delete;
  PnpManager& operator=(const PnpManager&) = delete;

  // ---- Host -----------------------------------------------------------------------------
  // Each verb below runs on a platform thread of the machine at PASSIVE_LEVEL and waits until
  // the PnP thread has done it. It returns the status that decided its outcome.

  // Installs `service` (entry point `entry`) for devices with the identifier `hardwareId`
  // among their hardware or compatible identifiers (compared without regard to case).
  void Install(std::u16string_view hardwareId, std::string_view service,
               PDRIVER_INITIALIZE entry);
  // Starts the PnP thread: from now on devices reported are enumerated.
  void Boot();
  bool booted() const;

  // A root bus (the USB host's hub) reports a new device: it gets a node, identifiers, its
  // driver and a start; its children follow. Waits for all of that.
  //
  // While the system sleeps, a device that arrives or leaves is handled after the wake, before
  // anything asked for after it: ReportDevice and ReportDeviceMissing then answer
  // STATUS_PENDING at once, and a bus driver's relation changes, a driver's eject request and
  // the removals waiting for a close wait likewise (Idle() holds meanwhile). A device its bus
  // deleted before the wake is not brought up.
  NTSTATUS ReportDevice(PDEVICE_OBJECT physicalDevice);
  // A root bus reports its device gone: surprise removal of its subtree, children first,
  // then removal, children first, of each stack once no file is open on any of its devices
  // and its children are gone: at once when nothing is open, else when the last handle is
  // closed (a close never reaches a removed driver). Returns after the surprise removal and
  // whatever removal it could send. The nodes go; the PDO is the reporter's again. A child
  // that its bus no longer reports goes the same way.
  NTSTATUS ReportDeviceMissing(PDEVICE_OBJECT physicalDevice);
  // The four user verbs below need a working system: while it sleeps (or has shut down) each
  // answers STATUS_INVALID_DEVICE_STATE and sends nothing.
  // Resource rebalance: query-stop the subtree (children first), stop it, start it again
  // (parents first). A refused query-stop is cancelled and nothing stops.
  NTSTATUS Rebalance(PDEVICE_OBJECT physicalDevice);
  // A user's disable: query-remove then remove of the subtree; a refused query-remove is
  // cancelled. The node stays (Removed) until Enable.
  NTSTATUS Disable(PDEVICE_OBJECT physicalDevice);
  // Builds the stack of a disabled node again (AddDevice, start, children).
  NTSTATUS Enable(PDEVICE_OBJECT physicalDevice);
  // Eject: query-remove, remove, IRP_MN_EJECT to the device, then the parent's relations are
  // queried again.
  NTSTATUS Eject(PDEVICE_OBJECT physicalDevice);
  // Sends IRP_MJ_SHUTDOWN to the registered devices, removes every node (children first) and
  // unloads every driver the manager loaded, with their leak checks; stops the thread.
  void Shutdown();
  // Runs `run` in the PnP thread, between two other actions, and waits for it (the power
  // manager's system transitions: the device tree stands still meanwhile).
  NTSTATUS RunExclusive(std::function<NTSTATUS()> run);
  // Queues `run` for the PnP thread without waiting; up to DISPATCH_LEVEL. Nothing before Boot.
  void RunLater(std::function<NTSTATUS()> run);
  // True while nothing is queued for the PnP thread or running in it.
  bool Idle() const;

  // Called in the PnP thread before each Plug and Play request the manager sends to a node,
  // with the node's PDO and the minor code. It may wait, and the PnP thread waits with it:
  // a test uses it to look at a stack between two steps of a sequence the manager runs. It
  // changes nothing of the sequence. Set it while the manager is idle; none to clear it.
  using RequestHook = std::function<void(PDEVICE_OBJECT physicalDevice, UCHAR minor)>;
  void SetRequestHook(RequestHook hook);

  // ---- Inspection -----------------------------------------------------------------------

  // The node of a PDO; state Deleted when it has none.
  DeviceNodeInfo Node(PDEVICE_OBJECT physicalDevice) const;
  // Every node, parents before children, in the order they were made.
  std::vector<DeviceNodeInfo> Nodes() const;
  // The driver object loaded for `service`, or null.
  DRIVER_OBJECT* Driver(std::string_view service) const;
  // Devices registered for shutdown notification, oldest first.
  std::vector<PDEVICE_OBJECT> ShutdownDevices() const;
  bool WmiRegistered(PDEVICE_OBJECT device) const;

  // ---- For other platform code ----------------------------------------------------------

  // Called by IoDeleteDevice: ends the device's registrations. A PDO whose node is being
  // removed may be deleted while its stack still stands (it goes when the stack detached).
  bool MayDeleteWithAttached(const DEVICE_OBJECT* device) const;
  void ForgetDevice(const DEVICE_OBJECT* device);
  // Called by the I/O manager when the last file object open on `device` has been closed: a
  // surprise-removed stack's removal waits for that. Any thread at PASSIVE_LEVEL.
  void LastFileClosed(const DEVICE_OBJECT* device);
  void InvalidateRelations(PDEVICE_OBJECT physicalDevice, DEVICE_RELATION_TYPE type);
  void RequestEject(PDEVICE_OBJECT physicalDevice);
  NTSTATUS RegisterShutdown(PDEVICE_OBJECT device);
  void UnregisterShutdown(PDEVICE_OBJECT device);
  NTSTATUS WmiControl(PDEVICE_OBJECT device, ULONG action);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
