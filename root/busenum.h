// The root driver's device contexts: the bus device (RootFdoContext) and the header that it
// shares with the slot devices' contexts.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"

namespace rvq8pcsc_root {

// Plug and Play state of a bus device or slot device.
enum RootPnpState : ULONG {
  NotStarted = 0,
  Stopped = 1,
  Started = 2,
  StopPending = 3,
  RemovePending = 4,
  SurpriseRemoved = 5,
  Removed = 6,
};

// Request-gate modes (RootFdoContext::QueueState).
enum RootQueueMode : ULONG {
  HoldRequests = 0,
  AllowRequests = 1,
  FailRequests = 2,
};

// The most slots a coupler can announce (SlotCount is 8 bits).
constexpr ULONG RootMaxSlots = 255;
// UTF-16 code units of RootFdoContext::DeviceName, terminator included.
constexpr ULONG RootDeviceNameUnits = 64;
// Bytes of RootFdoContext::Signature: "Rvq8Root", four hex digits and a NUL.
constexpr ULONG RootSignatureBytes = 13;

// The start of both device contexts, so that the PnP, power and system-control dispatch
// routines can read it before they know which kind of device they serve.
struct RootDeviceHeader {
  PDEVICE_OBJECT Self;                   // the device object that owns this context
  BOOLEAN IsBusDevice;                   // 1 in a RootFdoContext, 0 in a slot device's
  RootPnpState PnpState;                 // guarded by the bus device's StateLock
  RootPnpState PreviousPnpState;         // restored by a cancel-stop or cancel-remove
  SYSTEM_POWER_STATE SystemPowerState;   // starts as PowerSystemWorking
  DEVICE_POWER_STATE DevicePowerState;
};

// A request parked by IOCTL_BUS_WAIT_SLOT.
struct RootPendingSlotRequest {
  PIRP Irp;
  ULONG SlotIndex;
};

// The bus device's extension: zero-filled at creation, lives and dies with the device object.
struct RootFdoContext {
  RootDeviceHeader Header;
  PDEVICE_OBJECT PhysicalDevice;         // the USB device AddDevice received
  PDEVICE_OBJECT LowerDevice;            // returned by the attach; requests passed down go here
  LIST_ENTRY Children;                   // slot device contexts, by their Link; ChildLock
  ULONG ChildCount;                      // ChildLock
  FAST_MUTEX ChildLock;                  // Children, ChildCount; each child's Link, ParentBus,
                                         // ReportedMissing
  LONG OutstandingRequests;              // biased by 1 while the device exists; RequestCountLock
  KEVENT RemoveEvent;                    // auto-reset; set when OutstandingRequests reaches 0
  KEVENT StopEvent;                      // auto-reset; clear at 2 requests, set back at 1
  KSPIN_LOCK RequestCountLock;           // OutstandingRequests and its two events
  ULONG WaitWakeEnabled;                 // 1: the configuration announces remote wake-up
  USHORT UsbVendorId;
  USHORT UsbProductId;
  UCHAR SlotCount;                       // 0 until the configuration has been read
  KSPIN_LOCK StateLock;                  // PnpState, PreviousPnpState, QueueState,
                                         // RequestInService; taken before QueueLock
  ULONG QueueState;                      // RootQueueMode; StateLock
  UCHAR RequestInService;                // 1 while a device-control bus request is served
  KSPIN_LOCK QueueLock;                  // HeldRequests
  LIST_ENTRY HeldRequests;               // bus requests held by the gate, oldest first
  DEVICE_POWER_STATE CurrentDevicePower;
  PIRP WaitWakeIrp;                      // the outstanding wait-wake request, or none
  LONG WaitWakePending;                  // 1 while a wait-wake request is outstanding
  LONG OpenCount;                        // open handles on the bus device
  PVOID ConfigurationDescriptor;         // pool block: the configuration descriptor set
  PVOID InterfaceInfo;                   // pool block: the selected interface and its pipes
  PUCHAR PipeOpenFlags;                  // pool block: one byte per pipe of InterfaceInfo
  IO_REMOVE_LOCK RemoveLock;             // held by power requests and the listener's request
  PIRP InterruptIrp;                     // the slot-change listener's reusable request
  PVOID InterruptUrb;                    // its URB
  UCHAR SlotChangeBuffer[4];             // transfer buffer of the interrupt-IN transfer
  KSPIN_LOCK ListenerLock;               // ListenerArmed
  UCHAR ListenerArmed;                   // 1 while an interrupt-IN transfer is outstanding
  RootPendingSlotRequest PendingSlotRequests[RootMaxSlots];  // first SlotCount entries used
  ULONG RootInstance;                    // the device index; written to the registry record
  ULONG DeviceBusIndex;                  // the same index; names the device in the record
  WCHAR DeviceName[RootDeviceNameUnits]; // "\Device\RVQ8-XX", NUL-terminated
  UNICODE_STRING InterfaceName;          // symbolic link of the device interface
  CHAR Signature[RootSignatureBytes];    // "Rvq8Root" + index as 4 hex digits; marks memory
  UCHAR SlotChangeWord[4];               // the last slot-change notification
};

}  // namespace rvq8pcsc_root
