// The slot driver's device context: the extension of every reader device.
//
// From a reader device to its records: DeviceExtension is the SlotDeviceContext; its embedded
// SmartcardExtension is what SMCLIB hands to every reader callback; that extension's
// ReaderExtension is the ReaderContext (slot/ccid.h), and its OsData->DeviceObject leads back
// to the device.
//
// Locks: StateLock (DeviceState, PreviousDeviceState, QueueState), QueueLock
// (NewRequestsQueue) and IOCountLock (OutstandingIO and its events) are never held together.
// The card state inside SmartcardExtension is guarded by SMCLIB's OsData->SpinLock, taken
// before the system cancel spin lock wherever both are needed.
#pragma once

#include <atomic>

#include "platform/kernel/device_capabilities.h"
#include "platform/kernel/ex.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pnp.h"
#include "platform/smclib/smclib.h"
#include "platform/wmilib/wmilib.h"

namespace rvq8pcsc_slot {

// Plug and Play state of a reader device (SlotDeviceContext::DeviceState).
enum SlotDeviceState : ULONG {
  NotStarted = 0,       // AddDevice
  Stopped = 1,          // IRP_MN_STOP_DEVICE
  Started = 2,          // IRP_MN_START_DEVICE, after the lower driver succeeded
  StopPending = 3,      // IRP_MN_QUERY_STOP_DEVICE
  RemovePending = 4,    // IRP_MN_QUERY_REMOVE_DEVICE
  SurpriseRemoved = 5,  // IRP_MN_SURPRISE_REMOVAL
  Removed = 6,          // IRP_MN_REMOVE_DEVICE
};

// What happens to device-control requests (SlotDeviceContext::QueueState).
enum SlotQueueState : ULONG {
  HoldRequests = 0,   // new requests are held
  AllowRequests = 1,  // requests go to SMCLIB
  FailRequests = 2,   // held requests are failed when released
};

// "TFdo" as it stands in memory.
constexpr ULONG SlotDeviceSignature = 'T' | ('F' << 8) | ('d' << 16) | ('o' << 24);

// Starting value of SlotDeviceContext::OpenCounter (the admission rule of DispatchCreate).
constexpr LONG SlotOpenCounterStart = 5;

// Zero-filled with the device object, initialised by AddDevice, released with the device at
// removal.
struct SlotDeviceContext {
  ULONG Signature;                         // SlotDeviceSignature
  PDEVICE_OBJECT DeviceObject;             // the reader device itself
  PDEVICE_OBJECT PhysicalDeviceObject;     // the root's slot PDO the reader was created on
  PDEVICE_OBJECT LowerDeviceObject;        // returned by the attach; requests passed down go here
  UNICODE_STRING InterfaceName;            // symbolic link of the smart-card reader interface
  DEVICE_CAPABILITIES DeviceCapabilities;  // as the stack answered the capabilities query
  ULONG DeviceState;                       // SlotDeviceState; StateLock
  ULONG PreviousDeviceState;               // restored by a cancelled stop or remove; StateLock
  KSPIN_LOCK StateLock;
  SYSTEM_POWER_STATE SystemPowerState;  // PowerSystemWorking at creation
  DEVICE_POWER_STATE DevicePowerState;  // PowerDeviceD0 at creation
  ULONG QueueState;                     // SlotQueueState; StateLock
  LIST_ENTRY NewRequestsQueue;          // held device-control requests; QueueLock
  KSPIN_LOCK QueueLock;
  KEVENT RemoveEvent;  // synchronization, set when OutstandingIO reaches 0
  KEVENT StopEvent;    // synchronization, set at 1, cleared at 2
  LONG OutstandingIO;  // biased by 1 while the device exists; IOCountLock
  KSPIN_LOCK IOCountLock;
  WMILIB_CONTEXT WmiLibContext;
  ULONG WmiDataBlock[5];
  LONG OpenCounter;                        // admission counter of opens; interlocked
  SMARTCARD_EXTENSION SmartcardExtension;  // SMCLIB's, embedded; ReaderExtension: ReaderContext
  // Run flag of the card-presence polling thread: 1 at creation, cleared by stop, surprise
  // removal and remove, never set again. Written by Plug and Play, read by the polling thread
  // once per cycle; a one-byte atomic so that the two need no lock.
  std::atomic<UCHAR> PollingEnabled;
  // The last slot-change word received from the root: byte 0 the message type (0x50), then
  // two bits per slot. Written and read by the polling thread alone.
  UCHAR SlotChangeWord[4];
  // System power requests of the reader that hold a count (0 or 1: the power manager sends
  // one at a time); the power-down worker gives back theirs with its own. Interlocked.
  LONG SystemPowerCounts;
};
static_assert(sizeof(std::atomic<UCHAR>) == 1 && std::atomic<UCHAR>::is_always_lock_free,
              "PollingEnabled is one byte");

inline SlotDeviceContext* SlotContextOf(PDEVICE_OBJECT device) {
  return static_cast<SlotDeviceContext*>(device->DeviceExtension);
}

// The slot driver's pool tag, "GCL2".
constexpr ULONG SlotPoolTag = MakePoolTag('G', 'C', 'L', '2');

// {50DD5230-BA8A-11D1-BF5D-0000F805F530}: the smart-card reader interface class.
extern const GUID SmartCardReaderInterfaceClass;

// ---- Driver-wide state (zero at load; AddDevice and the surprise removal run in the PnP
// thread, one at a time, so the counters and the unit tables need no lock) --------------------

// Reader devices whose addition has begun since the driver was loaded; its value before the
// increment is the new device's DeviceNumber.
extern ULONG DevicesAdded;
// Entries of the unit tables.
constexpr ULONG UnitGroups = 16;
constexpr ULONG UnitRoots = 256;
// Bit b of entry g: unit number b is held by a coupler of product group g.
extern ULONG UnitsInUse[UnitGroups];
// The unit number given to the coupler of each root instance (by its slot 0).
extern ULONG UnitOfRoot[UnitRoots];

// ---- Entry and reader device (usb_drv.cpp) ----------------------------------------------------

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);
void Unload(PDRIVER_OBJECT driver);
// IRP_MJ_CREATE: starts the reader's card-presence polling (admission by OpenCounter).
NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp);
// IRP_MJ_CLOSE: gives back the admission; polling goes on.
NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp);

// What a new reader takes from the root: the record of its own child and the bus device.
struct RootBinding {
  ULONG RecordNumber;        // NNN of Devices\DeviceNNN
  ULONG BusIndex;            // "DeviceBusIndex": the bus device "\Device\RVQ8-XX"
  ULONG SlotIndex;           // "SlotIndex", the child's address on its bus
  ULONG RootInstance;        // the other values; a missing one reads as 0
  ULONG SlotCount;
  ULONG VendorId;
  ULONG ProductId;
  PFILE_OBJECT RootFile;     // the open of the bus device: a reference for the caller
  PDEVICE_OBJECT RootDevice;
};
// Finds the newest record that names the child's own bus device and slot and opens that bus
// device (decisions at the top of usb_drv.cpp). On failure nothing is held.
NTSTATUS BindToRoot(PDEVICE_OBJECT physicalDevice, RootBinding* binding);

// Reader naming: vendor name, reader type name, unit number and SMCLIB capabilities of a new
// reader, written back into the root's record. Never fails.
void ReaderIdentity(PSMARTCARD_EXTENSION extension);
// The unit rule: slot 0 of a coupler takes the lowest free unit of its product group, the
// other slots take their coupler's. 0xFFFFFFFF for a root instance of 256 or more.
ULONG AllocateUnit(USHORT productId, UCHAR slotIndex, ULONG rootInstance);
// Surprise removal of slot 0 gives its unit number back (below 32 only).
void ReleaseUnit(USHORT productId, UCHAR slotIndex, ULONG unitNumber);

// ---- Plug and Play (usb_pnp.cpp) --------------------------------------------------------------

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
// IRP_MJ_CLEANUP: completes the reader's parked card-tracking request.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp);
// The outstanding-request count: every dispatch routine but close adds 1 on entry and takes it
// back when done with the request. Rising to 2 clears StopEvent, falling to 1 sets it, falling
// to 0 (only the removal drops the device's own 1) sets RemoveEvent. Return the new count. Up
// to DISPATCH_LEVEL.
LONG IncrementIoCount(SlotDeviceContext* context);
LONG DecrementIoCount(SlotDeviceContext* context);
// Empties NewRequestsQueue in arrival order: each request goes to DispatchDeviceControl as a
// new arrival, or fails with STATUS_DELETE_PENDING while QueueState is FailRequests; a request
// cancelled meanwhile completes with STATUS_CANCELLED (or is left to its running cancel
// routine). PASSIVE_LEVEL; QueueLock is not held while a request is handed on or completed.
void ReleaseHeldRequests(SlotDeviceContext* context);
// The removal's release of the reader: its power work item, SMCLIB's state, the reference on
// the root's file object and the ReaderContext. Once per reader.
void ReleaseReaderResources(PDEVICE_OBJECT device);

// ---- Power (usb_pwr.cpp) ----------------------------------------------------------------------

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);

// ---- WMI (usb_wmi.cpp) ------------------------------------------------------------------------

// {BBA21300-6DD3-11D2-B844-00C04FAD5171}: the reader's data block, one instance per reader.
extern const GUID ReaderWmiGuid;
// The settable value (data item 5) that a reader takes when it registers; every successful set
// on any reader changes it. WmiDefaultValueAtLoad when the driver is loaded.
constexpr ULONG WmiDefaultValueAtLoad = 3;
extern ULONG WmiDefaultValue;
// A resource of the driver image: its type, name, language and bytes.
struct DriverResource {
  const char* Type;
  const char* Name;
  USHORT Language;
  const char* Data;
};
// The MOF description of the reader's class (MOFDATA "RVQ8", language 1033).
extern const DriverResource SlotMofResource;

// Fills WmiLibContext with the reader's block and callbacks, registers the reader device with
// WMI and sets WmiDataBlock (3, 2000, 0, 5 and the driver-wide default). Returns the
// registration's status.
NTSTATUS WmiRegister(SlotDeviceContext* context);
void WmiDeregister(SlotDeviceContext* context);
// IRP_MJ_SYSTEM_CONTROL: STATUS_NO_SUCH_DEVICE once Removed; otherwise WMILIB serves the
// reader's own requests and everything else goes down unchanged.
NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp);

// ---- Device control (ioctl.cpp) ---------------------------------------------------------------

// IRP_MJ_DEVICE_CONTROL of a reader device, at PASSIVE_LEVEL in the caller's thread. While
// QueueState holds requests, a request is queued in NewRequestsQueue (STATUS_PENDING) when
// the reader's QueueWhenHeld is set, else completed at once with STATUS_SUCCESS and no
// output. Otherwise a Removed device gives STATUS_NO_SUCH_DEVICE, a device whose requests are
// failed (QueueState FailRequests: surprise-removed, or being removed) STATUS_DELETE_PENDING,
// another major function STATUS_UNSUCCESSFUL, and everything else goes to SMCLIB. ReleaseHeldRequests hands a held
// request back here as a new arrival.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);
// Holds the request in NewRequestsQueue, cancelable; a request already cancelled is completed
// here with STATUS_CANCELLED. Gives back the count the dispatch took. Always STATUS_PENDING.
NTSTATUS QueueDeviceControlRequest(SlotDeviceContext* context, PIRP irp);
// Cancel routine of a held request: entered with the cancel spin lock held, releases it,
// unlinks the request under QueueLock and completes it with STATUS_CANCELLED.
void CancelQueuedRequest(PDEVICE_OBJECT device, PIRP irp);
// RDF_IOCTL_VENDOR: the vendor codes (slot/ccid.h). The CCID escape is bounded on both sides:
// an input longer than SMCLIB's request buffer is refused with STATUS_INVALID_PARAMETER before
// anything is sent, and an answer longer than the caller's output gives
// STATUS_BUFFER_TOO_SMALL with no output; a failed exchange gives its status and no output.
// Any other code, a vendor-defined attribute included, is STATUS_NOT_SUPPORTED.
NTSTATUS SCR_VendorIoctl(PSMARTCARD_EXTENSION extension);

}  // namespace rvq8pcsc_slot
