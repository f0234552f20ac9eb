// The root driver's device contexts: the bus device (RootFdoContext) and the header that it
// shares with the slot devices' contexts.
#pragma once

#include "platform/kernel/ex.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pnp.h"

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
  KSPIN_LOCK QueueLock;                  // HeldRequests, Draining, DrainAgain,
                                         // PendingSlotRequests; taken after StateLock
  LIST_ENTRY HeldRequests;               // bus requests held by the gate, oldest first
  UCHAR Draining;                        // 1 while a thread replays or fails held requests
  UCHAR DrainAgain;                      // 1: a drain was asked for meanwhile; go round again
  DEVICE_POWER_STATE CurrentDevicePower;
  PIRP WaitWakeIrp;                      // the outstanding wait-wake request, or none
  LONG WaitWakePending;                  // 1 while a wait-wake request is outstanding
  KEVENT WaitWakeIdle;                   // notification; signalled while no wait-wake request
  KSPIN_LOCK WaitWakeLock;               // held around the cancel of the wait-wake request, so
                                         // that its callback cannot finish (and the request be
                                         // freed) while the cancel still uses it
  PKTHREAD WaitWakeCanceller;            // the thread cancelling under WaitWakeLock, or none
                                         // is outstanding and its callback is done with the
                                         // context (stop and tear-down wait for it)
  LONG OpenCount;                        // open handles on the bus device
  PVOID ConfigurationDescriptor;         // pool block: the configuration descriptor set
  PVOID InterfaceInfo;                   // pool block: the selected interface and its pipes
  PUCHAR PipeOpenFlags;                  // pool block: one byte per pipe of InterfaceInfo
  IO_REMOVE_LOCK RemoveLock;             // held by power requests and the listener's request
  PIRP InterruptIrp;                     // the slot-change listener's reusable request
  PVOID InterruptUrb;                    // its URB
  UCHAR SlotChangeBuffer[4];             // transfer buffer of the interrupt-IN transfer
  KSPIN_LOCK ListenerLock;               // ListenerArmed, ListenerSubmitted,
                                         // ListenerStopping, InterruptIrp, InterruptUrb
  UCHAR ListenerArmed;                   // 1 while an interrupt-IN transfer is outstanding
  UCHAR ListenerSubmitted;               // 1 once that transfer is in the USB stack
  UCHAR ListenerStopping;                // 1 from a cancel until the next explicit arming:
                                         // the completion routine does not re-arm
  KEVENT ListenerIdle;                   // notification; signalled while nothing is armed
  RootPendingSlotRequest PendingSlotRequests[RootMaxSlots];  // first SlotCount entries used;
                                                             // QueueLock
  ULONG RootInstance;                    // the device index; written to the registry record
  ULONG DeviceBusIndex;                  // the same index; names the device in the record
  WCHAR DeviceName[RootDeviceNameUnits]; // "\Device\RVQ8-XX", NUL-terminated
  UNICODE_STRING InterfaceName;          // symbolic link of the device interface
  CHAR Signature[RootSignatureBytes];    // "Rvq8Root" + index as 4 hex digits; marks memory
  ULONG SlotChangeWord;                  // the last slot-change notification: its 4 bytes
                                         // in memory in the order received; one aligned
                                         // store, read without a lock
  LONG ChildJobs;                        // child-creation jobs queued and not yet ended;
                                         // atomic
  KEVENT ChildJobsIdle;                  // notification; signalled while ChildJobs is 0
  KEVENT ChildJobsCancel;                // notification; set by the removal: a waiting job
                                         // ends at once and creates nothing
  BOOLEAN ChildrenClosed;                // ChildLock; 1 from a query-stop, query-remove,
                                         // surprise removal or removal until the bus is
                                         // started again: no child job links a child then
};

// The extension of a child device (one per card slot): zero-filled at creation.
struct SlotPdoContext {
  RootDeviceHeader Header;
  PDEVICE_OBJECT ParentBus;     // the bus device; none once unlinked from it; ChildLock
  PWCHAR HardwareIds;           // 102-byte multi-string block, tag "TBus"
  ULONG SlotIndex;              // 0 to SlotCount - 1
  LIST_ENTRY Link;              // in the parent's Children; points to itself once unlinked
  BOOLEAN Present;              // 1 while reported in the bus relations; cleared by an eject
  BOOLEAN ReportedMissing;      // 1 once left out of a relations answer or its bus went
  BOOLEAN Reported;             // 1 once a bus relations answer reported it: 0 while the PnP
                                // manager has never been told of it; ChildLock
  LONG InterfaceReferences;     // references on its query interface; atomic
};

// The interface a child hands out by IRP_MN_QUERY_INTERFACE: the platform's header and three
// routines, each taking the context first.
struct ChildInterface {
  INTERFACE Header;
  BOOLEAN (*First)(PVOID context, PUCHAR value);
  BOOLEAN (*Second)(PVOID context, UCHAR value);
  BOOLEAN (*Third)(PVOID context);
};

// {E0B27630-5434-11D3-B890-00C04FAD5171}: the type of ChildInterface.
extern const GUID ChildInterfaceType;
// {B85B7C50-6A01-11D2-B841-00C04FAD5171}: the bus type of the children.
extern const GUID ChildBusType;

// UTF-16 units of the child identifier "{d3764b7d-3213-4c3b-b133-9518046ff1cc}\RVQ8Family".
constexpr ULONG ChildIdUnits = 49;
// Bytes of SlotPdoContext::HardwareIds: the identifier, its NUL and the list's NUL.
constexpr ULONG ChildHardwareIdsBytes = (ChildIdUnits + 2) * sizeof(WCHAR);
static_assert(ChildHardwareIdsBytes == 102);
extern const WCHAR ChildHardwareId[ChildIdUnits + 1];

// The root's pool tag for what it hands to the Plug and Play manager.
constexpr ULONG RootPoolTag = MakePoolTag('T', 'B', 'u', 's');

// ---- Private bus requests -------------------------------------------------------------------
//
// Sent by the slot driver (kernel mode only) to the bus device's named device object. Input
// and output share the request's system buffer.

// A CCID command message in, its answer out; device control.
constexpr ULONG IOCTL_BUS_CCID_EXCHANGE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 1001, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
// The 4 bytes of SlotChangeWord out; internal device control (also accepted as device control).
constexpr ULONG IOCTL_BUS_GET_SLOT_CHANGE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 1003, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
// Device control: parks the request until the slot named by its first input byte changes.
// Internal device control: the word, and STATUS_MORE_PROCESSING_REQUIRED.
constexpr ULONG IOCTL_BUS_WAIT_SLOT =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 1004, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
static_assert(IOCTL_BUS_CCID_EXCHANGE == 0x0022CFA4);
static_assert(IOCTL_BUS_GET_SLOT_CHANGE == 0x0022CFAC);
static_assert(IOCTL_BUS_WAIT_SLOT == 0x0022CFB0);

// Bytes of the work buffer of one exchange: the most a CCID message or answer may take.
constexpr ULONG BusWorkBufferSize = 1024;
// Bytes of a CCID message header.
constexpr ULONG CcidHeaderSize = 10;
// Slots whose change bits fit in a slot-change notification of 4 bytes.
constexpr ULONG SlotChangeSlots = 12;

// Interface class of the bus device: {D35F7840-6A0C-11D2-B841-00C04FAD5171}.
extern const GUID BusInterfaceClass;

// ---- Driver-wide state (zero at load; the PnP thread alone writes the counters) -------------

extern ULONG NextDeviceIndex;   // DeviceIndex of the next bus device; only grows
extern ULONG NextRecordNumber;  // number of the next registry record Devices\DeviceNNN
extern BOOLEAN RecordNumbersKnown;  // 1 once NextRecordNumber follows the records already there

// ---- Entry and bus device (busenum) ---------------------------------------------------------

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
void Unload(PDRIVER_OBJECT driver);
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);
NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp);

// ---- Bus requests and their gate (busenum) --------------------------------------------------
//
// The gate holds a new bus request while QueueState is HoldRequests or a device-control
// request is in service; otherwise it serves it. Held requests wait in HeldRequests, oldest
// first, cancelable, without a count; Bus_ProcessHeldRequests replays them in order, or fails
// them while QueueState is FailRequests. One thread drains at a time: a drain asked for
// meanwhile (by a replayed request, a request that ends, or Plug and Play) makes the running
// drain go round once more instead of starting a second one. Failing dispatches nothing, so
// it does not wait for a running drain: while QueueState is FailRequests, every call of
// Bus_ProcessHeldRequests, and every request held behind one in service, fails the held
// requests at once, in arrival order (a replayed exchange may keep a drain for up to 90 s).
//
// Requests parked by IOCTL_BUS_WAIT_SLOT keep no count and hold no gate. They complete with
// STATUS_SUCCESS and the word when a published notification shows a change of their slot,
// with STATUS_CANCELLED when cancelled, and with STATUS_DELETE_PENDING when the gate fails
// requests (surprise removal, removal); none is parked once it does.

NTSTATUS Bus_IoCtl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS Bus_InternalIoCtl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS Bus_Cleanup(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS Bus_HoldRequest(RootFdoContext* context, PIRP irp);
void Bus_CancelHeldRequest(PDEVICE_OBJECT device, PIRP irp);
void Bus_ProcessHeldRequests(RootFdoContext* context);
LONG Bus_EnterRequest(RootFdoContext* context);
LONG Bus_LeaveRequest(RootFdoContext* context);

// PnpState read under StateLock.
RootPnpState Bus_GetPnpState(RootFdoContext* context);
// Completes the requests parked for the slots whose change bit is set in `word` (the 4 bytes
// of a slot-change notification as received); called when a notification is published.
void Bus_CompleteSlotWaiters(RootFdoContext* context, ULONG word);

inline RootFdoContext* Bus_Context(PDEVICE_OBJECT device) {
  return static_cast<RootFdoContext*>(device->DeviceExtension);
}

// ---- Plug and Play (pnp), child devices (buspdo), power (power), WMI (busenum) --------------

// The PnP entry of both kinds of device.
NTSTATUS Bus_PnP(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS Bus_FdoPnP(PDEVICE_OBJECT device, PIRP irp, RootFdoContext* context);
NTSTATUS Bus_PdoPnP(PDEVICE_OBJECT device, PIRP irp, SlotPdoContext* child);
// Sends the request down to LowerDevice and waits for it; the request is still the caller's.
NTSTATUS Bus_SendIrpSynchronously(PDEVICE_OBJECT lower, PIRP irp);
// Queues one delayed child-creation job per slot that has no child (start of the bus device).
void Bus_ScheduleChildren(RootFdoContext* context);
// Creates the child of the plug record's slot unless one exists.
NTSTATUS Bus_CreateChild(PVOID plugRecord, ULONG length, RootFdoContext* context);
// The answer to a bus-relations query: the present children.
NTSTATUS Bus_QueryBusRelations(PDEVICE_OBJECT device, PIRP irp, RootFdoContext* context);
// The number after the highest "SlotInstance" of the records already there (0 when none):
// records of an earlier load of the driver stay until the next boot, and the numbers of this
// load follow theirs, so that the newest record of a slot is always the one written last.
ULONG Bus_FirstFreeRecordNumber();
// Writes registry record `recordNumber` for slot `slotIndex` of the bus.
void Bus_WriteRecord(ULONG recordNumber, RootFdoContext* context, ULONG slotIndex);
// Deletes a child device: its identifier block, then the device object.
void Bus_DeleteChild(SlotPdoContext* child);

// ---- Test seam (busenum) -------------------------------------------------------------------
//
// A test may install one routine that the driver calls at the points below, in the thread
// that reaches them, so that it can look at the driver there or hold it while another path
// runs. None is installed in normal use, and then each point costs one atomic load.
enum RootSeamPoint : ULONG {
  // A child job found its bus started after its delay; the creation of its child is next.
  // Passive level, in the job's worker thread.
  SeamChildJobChecked = 1,
  // The listener's completion re-arms it and has found the slot-change pipe in the
  // configuration; the pipe is read next. In the completing thread, at its level.
  SeamListenerPipeFound = 2,
  // The bus device's power dispatch has handed its request on (to a power step or down the
  // stack), which may have completed it already; its RemoveLock is released next. In the
  // dispatching thread, at its level.
  SeamPowerHandedOn = 3,
};
using RootSeam = void (*)(RootSeamPoint point, RootFdoContext* context);
void Bus_SetTestSeam(RootSeam seam);
void Bus_Seam(RootSeamPoint point, RootFdoContext* context);

NTSTATUS Bus_Power(PDEVICE_OBJECT device, PIRP irp);
// Asks for a wait-wake request to PhysicalDevice unless one is pending (STATUS_DEVICE_BUSY
// then); its callback asks for D0 after a wake and arms the next one while WaitWakeEnabled.
NTSTATUS Bus_IssueWaitWake(RootFdoContext* context);
// Cancels the outstanding wait-wake request, if any.
void Bus_CancelWaitWake(RootFdoContext* context);
// Waits until no wait-wake request is outstanding and its callback has left. PASSIVE_LEVEL.
void Bus_WaitForWaitWake(RootFdoContext* context);
NTSTATUS Bus_SystemControl(PDEVICE_OBJECT device, PIRP irp);

}  // namespace rvq8pcsc_root
