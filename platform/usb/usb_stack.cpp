// The USB stack: the hub driver's PDOs, URB submission, the stack's thread that runs the
// transfers against the device backends and completes them, cancel, unplug and port requests.
//
// Lock order (outermost first):
//   a backend's own lock (a backend may call its DevicePort under it)
//     UsbHost::Impl::mutex_ (every field marked "guarded"; a leaf for the platform: never
//                            held while calling a driver, a backend, or waiting)
// The cancel spin lock is never held together with mutex_: the cancel routine releases it
// before it takes mutex_.
//
// Transfer contract (README.md): every request that the dispatch answers STATUS_PENDING is
// completed exactly once, by the stack's thread, at DISPATCH_LEVEL. Whoever clears the cancel
// routine with an atomic exchange may complete it: the thread clears it before completing; when
// the exchange finds it already taken, IoCancelIrp is running the cancel routine, which hands
// the transfer back to the thread with its final status.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/ex.h"
#include "platform/kernel/faults.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/scheduler.h"
#include "platform/usb/usb.h"
#include "platform/kernel/power.h"
#include "platform/usb/usb_host.h"

namespace platform::usb {

namespace {

// What the hub learnt of a device when it was plugged: its descriptors' identity.
struct DeviceIdentity {
  USHORT vendorId = 0;
  USHORT productId = 0;
  USHORT release = 0;
  UCHAR interfaceClass = 0;
  UCHAR interfaceSubClass = 0;
  UCHAR interfaceProtocol = 0;
  bool remoteWakeup = false;
};

// A NUL-terminated string, or a list of them ending in an empty one, in paged pool for the
// Plug and Play manager, which frees it. Null when no pool can be had.
PWSTR PoolStrings(const std::vector<std::string>& strings, bool multi) {
  std::size_t units = multi ? 1 : 0;
  for (const std::string& s : strings) units += s.size() + 1;
  auto* buffer = static_cast<PWSTR>(ExAllocatePool(PagedPool, units * sizeof(WCHAR)));
  if (buffer == nullptr) return nullptr;
  std::size_t at = 0;
  for (const std::string& s : strings) {
    for (char c : s) buffer[at++] = static_cast<WCHAR>(static_cast<unsigned char>(c));
    buffer[at++] = 0;
  }
  if (multi) buffer[at] = 0;
  return buffer;
}

std::string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// The request status for a transfer's USBD status.
NTSTATUS RequestStatusOf(USBD_STATUS status) {
  if (USBD_SUCCESS(status)) return STATUS_SUCCESS;
  switch (status) {
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE: return STATUS_INVALID_PARAMETER;
    default: return STATUS_UNSUCCESSFUL;  // the device's errors: stall, halt, overrun, ...
  }
}

NTSTATUS CompleteNow(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

bool IsIn(UCHAR endpoint) { return (endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0; }

}  // namespace

// One request the stack holds. Guarded by Impl::mutex_, except `irp` and `urb`, which are
// constant; the URB and its buffers are written only by the stack's thread.
struct Transfer {
  enum class Kind {
    Control,    // a URB on the default pipe: descriptor, configuration, pipe reset
    Data,       // a bulk or interrupt transfer
    ResetPort,  // IOCTL_INTERNAL_USB_RESET_PORT
    WaitWake,   // IRP_MN_WAIT_WAKE
  };
  enum class State {
    Queued,          // in its queue, not yet tried
    Polling,         // the thread is running it against the backend (mutex_ released)
    Waiting,         // the device answered Nak: tried again after EndpointReady
    Delayed,         // outcome known, delivered at `dueAt` (the device's latency)
    Done,            // outcome final: the thread completes it
    AwaitingCancel,  // outcome final, but IoCancelIrp took the cancel routine first: the
                     // routine hands it back (Done) and the thread completes it then
  };
  PIRP irp = nullptr;
  PURB urb = nullptr;  // null for ResetPort and WaitWake
  Kind kind = Kind::Control;
  std::uintptr_t pipe = 0;                   // Data: the pipe's handle
  std::deque<Transfer*>* queue = nullptr;    // the queue it stands in, if any
  State state = State::Queued;
  bool cancelCleared = false;  // the cancel routine is off the request and will not run
  USBD_STATUS status = USBD_STATUS_PENDING;
  ULONG length = 0;                 // bytes moved
  std::vector<std::uint8_t> data;   // IN data for the caller's buffer
  std::int64_t dueAt = 0;
};

struct Pipe {
  UCHAR endpoint = 0;
  UCHAR attributes = 0;
  USHORT maxPacketSize = 0;
  UCHAR interval = 0;
  bool halted = false;  // a stall or an error halted it: RESET_PIPE clears it
  std::deque<Transfer*> queue;
};

// One plugged device: its port, its PDO and the stack's state of it.
class Device final : public DevicePort {
 public:
  Device(UsbHost::Impl& host, std::shared_ptr<DeviceBackend> backend)
      : host(host), backend(std::move(backend)) {}
  void EndpointReady() override;
  void EndpointReadyAfter(std::int64_t delay) override;
  void Disconnected() override;

  UsbHost::Impl& host;
  const std::shared_ptr<DeviceBackend> backend;
  PDEVICE_OBJECT pdo = nullptr;  // set once by Plug; null once deleted (guarded)
  ULONG port = 0;                 // set once by Plug, numbered from 1
  DeviceIdentity identity;        // read once by Plug
  // Guarded by Impl::mutex_:
  bool connected = true;
  bool portEnabled = true;
  UCHAR configurationValue = 0;      // 0: not configured
  std::map<std::uintptr_t, Pipe> pipes;   // by handle, of the selected configuration
  std::deque<Transfer*> control;          // requests on the default pipe, in order
  std::list<Transfer*> outstanding;       // every request not yet completed
  Transfer* waitWake = nullptr;
  // The function driver put the device in a low-power state (D1 to D3): the port is
  // suspended, no transfer moves, and a device with remote wake-up that has something to say
  // (EndpointReady) completes the armed wait-wake request instead.
  bool suspended = false;
  std::int64_t readyAt = -1;  // EndpointReadyAfter's moment (uptime), -1 for none
  // Set by EndpointReady: try the transfers that wait on a Nak again.
  std::atomic<bool> repoll{false};
};

struct PdoExtension {
  Device* device;
};

Device& DeviceOf(PDEVICE_OBJECT pdo) { return *static_cast<PdoExtension*>(pdo->DeviceExtension)->device; }

class UsbHost::Impl {
 public:
  explicit Impl(Machine& machine);
  ~Impl();

  // Dispatch, on the caller's thread.
  NTSTATUS InternalDeviceControl(Device& device, PIRP irp);
  NTSTATUS Pnp(Device& device, PIRP irp);
  NTSTATUS Power(Device& device, PIRP irp);
  void Cancelled(Device& device, PIRP irp);

  // Host.
  PDEVICE_OBJECT Plug(std::shared_ptr<DeviceBackend> backend);
  static DeviceIdentity ReadIdentity(DeviceBackend& backend);
  void Unplug(Device& device);
  void DisablePort(Device& device);
  bool SignalRemoteWake(Device& device);
  // The device has something to say: while suspended with remote wake-up, that is a wake.
  void RemoteWakeIfSuspended(Device& device);
  // The port resumes: the transfers held while it was suspended move again.
  void Resume(Device& device);
  ULONG PortStatus(Device& device);
  std::size_t Outstanding(Device& device);
  void ReleaseUnplugged();

  void Wake();
  // The device's endpoints are polled again at `at` (uptime).
  void ReadyAt(Device& device, std::int64_t at);
  // The backend dropped off the bus by itself.
  void Disconnected(Device& device);

  Machine& machine_;
  DRIVER_OBJECT* driver_ = nullptr;

 private:
  struct Work {
    Device* device;
    Transfer* transfer;
  };

  NTSTATUS SubmitUrb(Device& device, PIRP irp, PURB urb);
  // Queues `transfer` (built by the dispatch) and makes the request pending and cancelable.
  void QueueLocked(Device& device, Transfer* transfer, std::deque<Transfer*>* queue);
  std::uintptr_t NewHandleLocked() { return nextHandle_ += 0x10; }
  void FinishLocked(Transfer* transfer, USBD_STATUS status);
  // Acts on a control request's handshake other than an acknowledgement (wait again after a
  // NAK, the device gone, a stall) and says whether it was acknowledged.
  bool AckedLocked(Device& device, Transfer* transfer, Handshake handshake);
  void RetirePipesLocked(Device& device);
  // The device is off the bus: everything it holds finishes with USBD_STATUS_DEVICE_GONE.
  void GoneLocked(Device& device);

  void ThreadMain();
  // Under mutex_: delivers due transfers, picks the work to do and the completions to make.
  void GatherLocked(std::vector<Transfer*>& done, std::vector<Work>& work, std::int64_t& deadline);
  void Execute(const Work& work);
  void ExecuteData(Device& device, Transfer* transfer);
  void ExecuteControl(Device& device, Transfer* transfer);
  void ExecuteSelectConfiguration(Device& device, Transfer* transfer);
  void ExecuteResetPort(Device& device, Transfer* transfer);
  void Complete(Transfer* transfer);

  std::mutex mutex_;
  // Guarded by mutex_:
  std::vector<std::unique_ptr<Device>> devices_;  // every device plugged, for the host's life
  bool stopping_ = false;
  std::uintptr_t nextHandle_ = 0x5B000;
  // Synchronisation event the thread waits on (idle); set by Wake.
  KEVENT wake_{};
  KTHREAD* thread_ = nullptr;  // referenced until the thread has ended
};

// ---- Driver entry and dispatch ------------------------------------------------------------

namespace {

NTSTATUS HubInternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) {
  Device& device = DeviceOf(pdo);
  return device.host.InternalDeviceControl(device, irp);
}

NTSTATUS HubPnp(PDEVICE_OBJECT pdo, PIRP irp) {
  Device& device = DeviceOf(pdo);
  return device.host.Pnp(device, irp);
}

NTSTATUS HubPower(PDEVICE_OBJECT pdo, PIRP irp) {
  Device& device = DeviceOf(pdo);
  return device.host.Power(device, irp);
}

void HubCancel(PDEVICE_OBJECT pdo, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Device& device = DeviceOf(pdo);
  device.host.Cancelled(device, irp);
}

// WMI requests that reach the PDO are not the hub's: they keep the status the sender set.
NTSTATUS HubSystemControl(PDEVICE_OBJECT, PIRP irp) {
  return CompleteNow(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

void HubUnload(PDRIVER_OBJECT) {}

NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = HubInternalDeviceControl;
  driver->MajorFunction[IRP_MJ_PNP] = HubPnp;
  driver->MajorFunction[IRP_MJ_POWER] = HubPower;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = HubSystemControl;
  driver->DriverUnload = HubUnload;
  return STATUS_SUCCESS;
}

}  // namespace

// A backend calls its port on a platform thread of the machine (its host's, the stack's while
// it runs a backend call, or a platform timer's): a call from elsewhere would come at a moment
// the virtual clock cannot see.
void Device::EndpointReady() {
  host.machine_.scheduler().CheckCaller("DevicePort::EndpointReady");
  repoll.store(true);
  host.RemoteWakeIfSuspended(*this);
  host.Wake();
}

void Device::EndpointReadyAfter(std::int64_t delay) {
  Scheduler& scheduler = host.machine_.scheduler();
  scheduler.CheckCaller("DevicePort::EndpointReadyAfter");
  if (delay <= 0) {
    EndpointReady();
    return;
  }
  const std::int64_t now = scheduler.Now();
  const std::int64_t at =
      delay > std::numeric_limits<std::int64_t>::max() - now ? std::numeric_limits<std::int64_t>::max()
                                                             : now + delay;
  host.ReadyAt(*this, at);
}

void Device::Disconnected() {
  host.machine_.scheduler().CheckCaller("DevicePort::Disconnected");
  host.Disconnected(*this);
}

UsbHost::Impl::Impl(Machine& machine) : machine_(machine) {
  KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
  NTSTATUS status = machine_.io().LoadDriver("usbhub", HubDriverEntry, &driver_);
  if (!NT_SUCCESS(status)) BugCheck("USB_STACK_NOT_LOADED", nullptr, "the hub driver did not load");
  Scheduler& scheduler = machine_.scheduler();
  ThreadState* state = scheduler.RegisterThread("usb stack", false);
  state->driver = driver_;
  thread_ = state->object;
  thread_->References.fetch_add(1);  // ours until we saw the thread end
  scheduler.Start(state, [this] { ThreadMain(); });
}

UsbHost::Impl::~Impl() {
  if (!machine_.crashed()) {
    std::vector<Device*> devices;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto& device : devices_) devices.push_back(device.get());
    }
    for (Device* device : devices) Unplug(*device);
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  // The host may be destroyed from any thread; the stack's thread only has to see the stop.
  Scheduler& scheduler = machine_.scheduler();
  scheduler.ReleaseAtShutdown(&wake_.Header);
  // The thread completes what is left and ends; it needs no virtual time for that.
  scheduler.JoinAtShutdown(thread_);
  if (machine_.crashed()) return;
  try {
    ReleaseUnplugged();
    bool allDeleted = true;
    for (auto& device : devices_) allDeleted &= device->pdo == nullptr;
    if (allDeleted) machine_.io().UnloadDriver(driver_);
  } catch (const BugCheckError&) {
    // The machine keeps the report; the test that owns it fails on it.
  }
}

void UsbHost::Impl::Wake() {
  Scheduler& scheduler = machine_.scheduler();
  scheduler.Locked([&] { wake_.Header.SignalState = 1; });
  scheduler.Signal(&wake_.Header);
}

void UsbHost::Impl::ReadyAt(Device& device, std::int64_t at) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    device.readyAt = at;
  }
  Wake();  // the thread's wait is bounded by the new moment from its next round
}

NTSTATUS UsbHost::Impl::InternalDeviceControl(Device& device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
      return SubmitUrb(device, irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
      auto* out = static_cast<PULONG>(stack->Parameters.Others.Argument1);
      if (out == nullptr) return CompleteNow(irp, STATUS_INVALID_PARAMETER);
      *out = PortStatus(device);
      return CompleteNow(irp, (*out & USBD_PORT_CONNECTED) != 0 ? STATUS_SUCCESS
                                                                 : STATUS_DEVICE_NOT_CONNECTED);
    }
    case IOCTL_INTERNAL_USB_RESET_PORT: {
      // A port reset re-enumerates the device and waits for the hub: its sender must be
      // able to wait, at PASSIVE_LEVEL.
      KIRQL irql = CurrentThread().irql;
      if (irql != PASSIVE_LEVEL) {
        BugCheck("IRQL_NOT_LESS_OR_EQUAL", irp,
                 "IOCTL_INTERNAL_USB_RESET_PORT sent at IRQL " + std::to_string(irql) +
                     " (requires PASSIVE_LEVEL)");
      }
      std::unique_lock<std::mutex> lock(mutex_);
      if (!device.connected) {
        lock.unlock();
        return CompleteNow(irp, STATUS_DEVICE_NOT_CONNECTED);
      }
      auto* transfer = new Transfer;
      transfer->irp = irp;
      transfer->kind = Transfer::Kind::ResetPort;
      QueueLocked(device, transfer, &device.control);
      lock.unlock();
      Wake();
      return STATUS_PENDING;
    }
    default:
      return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS UsbHost::Impl::SubmitUrb(Device& device, PIRP irp, PURB urb) {
  if (urb == nullptr) return CompleteNow(irp, STATUS_INVALID_PARAMETER);
  std::size_t needed = 0;
  Transfer::Kind kind = Transfer::Kind::Control;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      needed = offsetof(_URB_SELECT_CONFIGURATION, Interface);
      break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      needed = offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, UrbLink);
      kind = Transfer::Kind::Data;
      break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      needed = offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Reserved2);
      break;
    case URB_FUNCTION_RESET_PIPE:
      needed = offsetof(_URB_PIPE_REQUEST, Reserved);
      break;
    default:
      urb->UrbHeader.Status = USBD_STATUS_INVALID_URB_FUNCTION;
      return CompleteNow(irp, STATUS_INVALID_PARAMETER);
  }
  USBD_STATUS invalid = USBD_STATUS_SUCCESS;
  if (urb->UrbHeader.Length < needed) invalid = USBD_STATUS_INVALID_PARAMETER;
  if (USBD_SUCCESS(invalid) && kind == Transfer::Kind::Data &&
      (urb->UrbBulkOrInterruptTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) {
    // An IN transfer waits for the device (a slot change, a card's answer): an event from
    // outside the machine, which the liveness watchdog does not time.
    machine_.io().MarkAwaitingOutsideEvent(irp);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!device.connected) invalid = USBD_STATUS_DEVICE_GONE;
  std::deque<Transfer*>* queue = &device.control;
  std::uintptr_t pipeHandle = 0;
  if (USBD_SUCCESS(invalid) && kind == Transfer::Kind::Data) {
    const _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = urb->UrbBulkOrInterruptTransfer;
    pipeHandle = reinterpret_cast<std::uintptr_t>(bulk.PipeHandle);
    auto pipe = device.pipes.find(pipeHandle);
    if (pipe == device.pipes.end()) {
      invalid = USBD_STATUS_INVALID_PIPE_HANDLE;
    } else if ((pipe->second.attributes & USB_ENDPOINT_TYPE_MASK) < USB_ENDPOINT_TYPE_BULK ||
               (bulk.TransferBuffer == nullptr && bulk.TransferBufferLength != 0) ||
               bulk.TransferBufferMDL != nullptr) {
      invalid = USBD_STATUS_INVALID_PARAMETER;
    } else {
      queue = &pipe->second.queue;
    }
  } else if (USBD_SUCCESS(invalid) &&
             urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
    const _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    if (request.TransferBuffer == nullptr || request.TransferBufferMDL != nullptr) {
      invalid = USBD_STATUS_INVALID_PARAMETER;
    }
  } else if (USBD_SUCCESS(invalid) && urb->UrbHeader.Function == URB_FUNCTION_RESET_PIPE) {
    pipeHandle = reinterpret_cast<std::uintptr_t>(urb->UrbPipeRequest.PipeHandle);
    if (device.pipes.count(pipeHandle) == 0) invalid = USBD_STATUS_INVALID_PIPE_HANDLE;
  }
  if (!USBD_SUCCESS(invalid)) {
    lock.unlock();
    urb->UrbHeader.Status = invalid;
    return CompleteNow(irp, RequestStatusOf(invalid));
  }
  auto* transfer = new Transfer;
  transfer->irp = irp;
  transfer->urb = urb;
  transfer->kind = kind;
  transfer->pipe = pipeHandle;
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  QueueLocked(device, transfer, queue);
  lock.unlock();
  Wake();
  return STATUS_PENDING;
}

void UsbHost::Impl::QueueLocked(Device& device, Transfer* transfer, std::deque<Transfer*>* queue) {
  PIRP irp = transfer->irp;
  if (queue != nullptr) {
    queue->push_back(transfer);
    transfer->queue = queue;
  }
  device.outstanding.push_back(transfer);
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, HubCancel);
  // Cancelled before the routine was set: whoever clears it owns the cancel. mutex_ is held,
  // so the cancel spin lock cannot be taken here (see the lock order above): the flag is
  // loaded atomically, as IoCancelIrp stores it before it takes the cancel routine, and the
  // exchange of the routine orders the two.
  bool cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) != FALSE;
  if (cancelled && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    transfer->cancelCleared = true;
    FinishLocked(transfer, USBD_STATUS_CANCELED);
  }
}

void UsbHost::Impl::FinishLocked(Transfer* transfer, USBD_STATUS status) {
  transfer->status = status;
  if (!USBD_SUCCESS(status) && status != USBD_STATUS_DATA_OVERRUN &&
      status != USBD_STATUS_ERROR_SHORT_TRANSFER) {
    transfer->length = 0;
    transfer->data.clear();
  }
  transfer->state = Transfer::State::Done;
}

void UsbHost::Impl::Cancelled(Device& device, PIRP irp) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = std::find_if(device.outstanding.begin(), device.outstanding.end(),
                           [&](Transfer* t) { return t->irp == irp; });
    if (it == device.outstanding.end()) {
      BugCheck("USB_STACK_LOST_REQUEST", irp, "the cancel routine ran for a request the stack does not hold");
    }
    Transfer* transfer = *it;
    transfer->cancelCleared = true;
    if (transfer->state == Transfer::State::AwaitingCancel) {
      transfer->state = Transfer::State::Done;  // it had finished: its outcome stands
    } else if (transfer->state != Transfer::State::Done) {
      FinishLocked(transfer, USBD_STATUS_CANCELED);
    }
  }
  Wake();
}

void UsbHost::Impl::Disconnected(Device& device) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    GoneLocked(device);
  }
  Wake();
}

void UsbHost::Impl::GoneLocked(Device& device) {
  if (!device.connected) return;
  device.connected = false;
  device.portEnabled = false;
  for (Transfer* transfer : device.outstanding) {
    if (transfer->state != Transfer::State::Done &&
        transfer->state != Transfer::State::AwaitingCancel) {
      FinishLocked(transfer, USBD_STATUS_DEVICE_GONE);
    }
  }
}

void UsbHost::Impl::RetirePipesLocked(Device& device) {
  for (auto& [handle, pipe] : device.pipes) {
    for (Transfer* transfer : pipe.queue) {
      transfer->queue = nullptr;
      if (transfer->state != Transfer::State::Done &&
          transfer->state != Transfer::State::AwaitingCancel) {
        FinishLocked(transfer, USBD_STATUS_CANCELED);
      }
    }
  }
  device.pipes.clear();
  device.configurationValue = 0;
}

// ---- Plug and Play and power of the PDO ---------------------------------------------------

// The PDO of an unplugged device goes when the stack above it is gone (ReleaseUnplugged): the
// function driver detaches only after passing IRP_MN_REMOVE_DEVICE down. The removal may
// come long after the unplug (the PnP manager waits for the last handle to the stack to
// close), so it also asks for a release once the PnP thread has finished this removal.
NTSTATUS UsbHost::Impl::Pnp(Device& device, PIRP irp) {
  NTSTATUS status = irp->IoStatus.Status;
  ULONG_PTR information = irp->IoStatus.Information;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const DeviceIdentity& id = device.identity;
  switch (stack->MinorFunction) {
    case IRP_MN_REMOVE_DEVICE: {
      bool unplugged;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        unplugged = !device.connected;
      }
      if (unplugged) {
        machine_.pnp().RunLater([this] {
          ReleaseUnplugged();
          return STATUS_SUCCESS;
        });
      }
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_START_DEVICE:
      // A started device is at full power: a port left suspended (its function driver's
      // return to D0 failed) resumes for the start, whose configuration needs transfers.
      Resume(device);
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_ID: {
      std::vector<std::string> ids;
      switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
          ids = {Format("USB\\VID_%04X&PID_%04X", id.vendorId, id.productId)};
          break;
        case BusQueryHardwareIDs:
          ids = {Format("USB\\VID_%04X&PID_%04X&REV_%04X", id.vendorId, id.productId, id.release),
                 Format("USB\\VID_%04X&PID_%04X", id.vendorId, id.productId)};
          break;
        case BusQueryCompatibleIDs:
          ids = {Format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", id.interfaceClass,
                        id.interfaceSubClass, id.interfaceProtocol),
                 Format("USB\\Class_%02X&SubClass_%02X", id.interfaceClass, id.interfaceSubClass),
                 Format("USB\\Class_%02X", id.interfaceClass)};
          break;
        case BusQueryInstanceID:
          ids = {Format("%u", device.port)};
          break;
        default:
          break;
      }
      if (ids.empty()) break;
      const BUS_QUERY_ID_TYPE type = stack->Parameters.QueryId.IdType;
      PWSTR buffer =
          PoolStrings(ids, type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs);
      status = buffer != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
      information = reinterpret_cast<ULONG_PTR>(buffer);
      break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT:
      if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription &&
          information == 0) {
        PWSTR buffer = PoolStrings({"USB Device"}, false);
        status = buffer != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        information = reinterpret_cast<ULONG_PTR>(buffer);
      }
      break;
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      if (caps == nullptr || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      // A hub port's device: removable, numbered by its port, D0 when working and D3 in every
      // sleeping state; a device with remote wake-up wakes the system from D2.
      caps->Flags |= DEVICE_CAP_REMOVABLE | DEVICE_CAP_DEVICE_D2;
      caps->Flags &= ~(DEVICE_CAP_SURPRISE_REMOVAL_OK | DEVICE_CAP_UNIQUE_ID);
      caps->Address = device.port;
      caps->UINumber = device.port;
      caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) {
        caps->DeviceState[s] = PowerDeviceD3;
      }
      if (id.remoteWakeup) {
        caps->Flags |= DEVICE_CAP_WAKE_FROM_D2;
        caps->SystemWake = PowerSystemSleeping3;
        caps->DeviceWake = PowerDeviceD2;
      } else {
        caps->SystemWake = PowerSystemUnspecified;
        caps->DeviceWake = PowerDeviceUnspecified;
      }
      status = STATUS_SUCCESS;
      break;
    }
    default:
      break;  // not the bus driver's to answer: the status stays as the sender set it
  }
  return CompleteNow(irp, status, information);
}

void UsbHost::Impl::Resume(Device& device) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    device.suspended = false;
  }
  device.repoll.store(true);  // what waited on a NAK is tried again
  Wake();
}

NTSTATUS UsbHost::Impl::Power(Device& device, PIRP irp) {
  PoStartNextPowerIrp(irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
    if (machine_.faults().ShouldFail(FaultSite::UsbTransfer, kFaultPortPower)) {
      return CompleteNow(irp, STATUS_UNSUCCESSFUL);
    }
    if (stack->Parameters.Power.State.DeviceState != PowerDeviceD0) {
      std::lock_guard<std::mutex> guard(mutex_);
      device.suspended = true;
    } else {
      Resume(device);
    }
  }
  switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE: {
      std::unique_lock<std::mutex> lock(mutex_);
      NTSTATUS refused = !device.connected             ? STATUS_DEVICE_NOT_CONNECTED
                         : device.waitWake != nullptr ? STATUS_DEVICE_BUSY
                                                      : STATUS_SUCCESS;
      if (refused != STATUS_SUCCESS) {
        lock.unlock();
        return CompleteNow(irp, refused);
      }
      auto* transfer = new Transfer;
      transfer->irp = irp;
      transfer->kind = Transfer::Kind::WaitWake;
      transfer->state = Transfer::State::Waiting;
      device.waitWake = transfer;
      QueueLocked(device, transfer, nullptr);
      lock.unlock();
      Wake();
      return STATUS_PENDING;
    }
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER:
      return CompleteNow(irp, STATUS_SUCCESS);
    default:
      return CompleteNow(irp, irp->IoStatus.Status);
  }
}

// ---- Host ---------------------------------------------------------------------------------

PDEVICE_OBJECT UsbHost::Impl::Plug(std::shared_ptr<DeviceBackend> backend) {
  auto owned = std::make_unique<Device>(*this, std::move(backend));
  Device* device = owned.get();
  PDEVICE_OBJECT pdo = nullptr;
  {
    DriverCallScope scope(driver_);
    NTSTATUS status = IoCreateDevice(driver_, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status)) {
      BugCheck("USB_STACK_NO_DEVICE", nullptr, "the hub could not create a device object");
    }
  }
  static_cast<PdoExtension*>(pdo->DeviceExtension)->device = device;
  pdo->Flags |= DO_POWER_PAGABLE;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    device->pdo = pdo;
    devices_.push_back(std::move(owned));
    device->port = static_cast<ULONG>(devices_.size());
  }
  device->backend->Attached(device);
  // Nothing else can reach the device yet: the hub reads what it reports to Plug and Play
  // here, one call at a time, before the PDO is known to anyone.
  device->identity = ReadIdentity(*device->backend);
  return pdo;
}

DeviceIdentity UsbHost::Impl::ReadIdentity(DeviceBackend& backend) {
  DeviceIdentity id;
  std::vector<std::uint8_t> descriptor(18, 0);
  SetupPacket setup{0x80, kRequestGetDescriptor, 0x0100, 0, 18};
  ControlResult result = backend.Control(setup, descriptor);
  if (result.handshake == Handshake::Ack && result.length >= 14) {
    id.vendorId = static_cast<USHORT>(descriptor[8] | descriptor[9] << 8);
    id.productId = static_cast<USHORT>(descriptor[10] | descriptor[11] << 8);
    id.release = static_cast<USHORT>(descriptor[12] | descriptor[13] << 8);
  }
  // The configuration descriptor set, at most 1024 bytes of it: the first interface's class
  // and the remote wake-up bit.
  std::vector<std::uint8_t> set(1024, 0);
  setup = {0x80, kRequestGetDescriptor, 0x0200, 0, static_cast<std::uint16_t>(set.size())};
  result = backend.Control(setup, set);
  if (result.handshake != Handshake::Ack || result.length < 9) return id;
  std::size_t total = std::min<std::size_t>(result.length, set[2] | set[3] << 8);
  id.remoteWakeup = (set[7] & 0x20) != 0;
  for (std::size_t at = set[0]; at + 9 <= total && set[at] >= 2; at += set[at]) {
    if (set[at + 1] == 0x04) {
      id.interfaceClass = set[at + 5];
      id.interfaceSubClass = set[at + 6];
      id.interfaceProtocol = set[at + 7];
      break;
    }
  }
  return id;
}

void UsbHost::Impl::Unplug(Device& device) {
  bool wasConnected;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    wasConnected = device.connected;
    GoneLocked(device);
  }
  if (wasConnected) device.backend->Detached();
  Wake();
}

void UsbHost::Impl::DisablePort(Device& device) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    device.portEnabled = false;
  }
  device.repoll.store(true);
  Wake();
}

bool UsbHost::Impl::SignalRemoteWake(Device& device) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Transfer* transfer = device.waitWake;
    if (transfer == nullptr || transfer->state != Transfer::State::Waiting) return false;
    FinishLocked(transfer, USBD_STATUS_SUCCESS);
  }
  Wake();
  return true;
}

void UsbHost::Impl::RemoteWakeIfSuspended(Device& device) {
  std::lock_guard<std::mutex> guard(mutex_);
  Transfer* transfer = device.waitWake;
  if (!device.suspended || !device.identity.remoteWakeup || transfer == nullptr ||
      transfer->state != Transfer::State::Waiting) {
    return;
  }
  FinishLocked(transfer, USBD_STATUS_SUCCESS);
}

ULONG UsbHost::Impl::PortStatus(Device& device) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!device.connected) return 0;
  return USBD_PORT_CONNECTED | (device.portEnabled ? USBD_PORT_ENABLED : 0);
}

std::size_t UsbHost::Impl::Outstanding(Device& device) {
  std::lock_guard<std::mutex> guard(mutex_);
  return device.outstanding.size();
}

void UsbHost::Impl::ReleaseUnplugged() {
  std::vector<PDEVICE_OBJECT> gone;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& device : devices_) {
      if (device->connected || device->pdo == nullptr || !device->outstanding.empty() ||
          device->pdo->AttachedDevice != nullptr) {
        continue;
      }
      gone.push_back(device->pdo);
      device->pdo = nullptr;
    }
  }
  DriverCallScope scope(driver_);
  for (PDEVICE_OBJECT pdo : gone) IoDeleteDevice(pdo);
}

// ---- The stack's thread -------------------------------------------------------------------

void UsbHost::Impl::ThreadMain() {
  // Emptied each round; their room stays, so a round allocates nothing.
  std::vector<Transfer*> done;
  std::vector<Work> work;
  for (;;) {
    done.clear();
    work.clear();
    std::int64_t deadline = -1;
    bool stop;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      GatherLocked(done, work, deadline);
      stop = stopping_;
    }
    for (Transfer* transfer : done) Complete(transfer);
    for (const Work& item : work) Execute(item);
    if (!done.empty() || !work.empty()) continue;
    if (stop) return;
    machine_.scheduler().Wait(&wake_.Header, deadline, true, "the USB stack");
  }
}

void UsbHost::Impl::GatherLocked(std::vector<Transfer*>& done, std::vector<Work>& work,
                                 std::int64_t& deadline) {
  const std::int64_t now = machine_.scheduler().Now();
  for (auto& owned : devices_) {
    Device& device = *owned;
    // A moment the backend asked for (EndpointReadyAfter): a platform timer of this thread.
    if (device.readyAt >= 0 && device.readyAt <= now) {
      device.readyAt = -1;
      device.repoll.store(true);
    } else if (device.readyAt >= 0 && (deadline < 0 || device.readyAt < deadline)) {
      deadline = device.readyAt;
    }
    const bool repoll = device.repoll.exchange(false);
    // Deliver what the device's latency held back, and note the next such moment.
    for (Transfer* transfer : device.outstanding) {
      if (transfer->state != Transfer::State::Delayed) continue;
      if (transfer->dueAt <= now) {
        transfer->state = Transfer::State::Done;
      } else if (deadline < 0 || transfer->dueAt < deadline) {
        deadline = transfer->dueAt;
      }
    }
    // Finished requests leave their queues; the cancel routine is cleared before completion.
    for (auto it = device.outstanding.begin(); it != device.outstanding.end();) {
      Transfer* transfer = *it;
      if (transfer->state != Transfer::State::Done) {
        ++it;
        continue;
      }
      if (!transfer->cancelCleared) {
        if (IoSetCancelRoutine(transfer->irp, nullptr) == nullptr) {
          transfer->state = Transfer::State::AwaitingCancel;
          ++it;
          continue;
        }
        transfer->cancelCleared = true;
      }
      if (transfer->queue != nullptr) {
        auto& queue = *transfer->queue;
        queue.erase(std::find(queue.begin(), queue.end(), transfer));
      }
      if (device.waitWake == transfer) device.waitWake = nullptr;
      done.push_back(transfer);
      it = device.outstanding.erase(it);
    }
    if (!device.connected || device.suspended) continue;
    // The next request of the default pipe, and the head of each data pipe.
    auto consider = [&](std::deque<Transfer*>& queue, Pipe* pipe) {
      if (queue.empty()) return;
      Transfer* transfer = queue.front();
      bool ready = transfer->state == Transfer::State::Queued ||
                   (transfer->state == Transfer::State::Waiting && repoll);
      if (!ready) return;
      if (!device.portEnabled && transfer->kind != Transfer::Kind::ResetPort) {
        FinishLocked(transfer, USBD_STATUS_DEV_NOT_RESPONDING);
        return;
      }
      if (pipe != nullptr && pipe->halted) {
        FinishLocked(transfer, USBD_STATUS_ENDPOINT_HALTED);
        return;
      }
      transfer->state = Transfer::State::Polling;
      work.push_back(Work{&device, transfer});
    };
    consider(device.control, nullptr);
    for (auto& [handle, pipe] : device.pipes) consider(pipe.queue, &pipe);
  }
  // Something just finished: go round again at once instead of waiting.
  for (auto& owned : devices_) {
    for (Transfer* transfer : owned->outstanding) {
      if (transfer->state == Transfer::State::Done) deadline = now;
    }
  }
}

void UsbHost::Impl::Execute(const Work& work) {
  switch (work.transfer->kind) {
    case Transfer::Kind::Data: ExecuteData(*work.device, work.transfer); break;
    case Transfer::Kind::Control: ExecuteControl(*work.device, work.transfer); break;
    case Transfer::Kind::ResetPort: ExecuteResetPort(*work.device, work.transfer); break;
    case Transfer::Kind::WaitWake: break;
  }
}

void UsbHost::Impl::ExecuteData(Device& device, Transfer* transfer) {
  UCHAR endpoint;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (transfer->state != Transfer::State::Polling) return;  // cancelled or gone meanwhile
    endpoint = device.pipes.at(transfer->pipe).endpoint;
  }
  // The URB and its buffer stay the caller's until completion, and only this thread
  // completes: reading them without the lock is safe.
  const _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = transfer->urb->UrbBulkOrInterruptTransfer;
  const ULONG length = bulk.TransferBufferLength;
  Handshake handshake;
  std::int64_t latency;
  InResult in;
  if (IsIn(endpoint)) {
    in = device.backend->In(endpoint, length);
    handshake = in.handshake;
    latency = in.latency;
  } else {
    OutResult out = device.backend->Out(
        endpoint, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bulk.TransferBuffer), length));
    handshake = out.handshake;
    latency = out.latency;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (transfer->state != Transfer::State::Polling) return;
    Pipe& pipe = device.pipes.at(transfer->pipe);
    switch (handshake) {
      case Handshake::Nak:
        transfer->state = Transfer::State::Waiting;
        return;
      case Handshake::Gone:
        GoneLocked(device);
        return;
      case Handshake::Stall:
        pipe.halted = true;
        FinishLocked(transfer, USBD_STATUS_STALL_PID);
        return;
      case Handshake::Ack:
        break;
    }
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    if (!IsIn(endpoint)) {
      transfer->length = length;
    } else if (in.data.size() > length) {
      // Babble: the device sent more than the buffer holds.
      status = USBD_STATUS_DATA_OVERRUN;
      in.data.resize(length);
    } else if (in.data.size() < length && (bulk.TransferFlags & USBD_SHORT_TRANSFER_OK) == 0) {
      status = USBD_STATUS_ERROR_SHORT_TRANSFER;
    }
    if (IsIn(endpoint)) {
      transfer->length = static_cast<ULONG>(in.data.size());
      transfer->data = std::move(in.data);
    }
    if (!USBD_SUCCESS(status)) pipe.halted = true;
    transfer->status = status;
    if (latency > 0) {
      transfer->state = Transfer::State::Delayed;
      transfer->dueAt = machine_.scheduler().Now() + latency;
    } else {
      transfer->state = Transfer::State::Done;
    }
  }
}

bool UsbHost::Impl::AckedLocked(Device& device, Transfer* transfer, Handshake handshake) {
  switch (handshake) {
    case Handshake::Nak:
      transfer->state = Transfer::State::Waiting;
      return false;
    case Handshake::Gone:
      GoneLocked(device);
      return false;
    case Handshake::Stall:
      FinishLocked(transfer, USBD_STATUS_STALL_PID);
      return false;
    case Handshake::Ack:
      break;
  }
  return true;
}

void UsbHost::Impl::ExecuteControl(Device& device, Transfer* transfer) {
  PURB urb = transfer->urb;
  if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION) {
    ExecuteSelectConfiguration(device, transfer);
    return;
  }
  SetupPacket setup{};
  std::vector<std::uint8_t> buffer;
  UCHAR endpoint = 0;
  if (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
    const _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    setup = SetupPacket{0x80, kRequestGetDescriptor,
                        static_cast<std::uint16_t>((request.DescriptorType << 8) | request.Index),
                        request.LanguageId,
                        static_cast<std::uint16_t>(std::min<ULONG>(request.TransferBufferLength, 0xFFFF))};
    buffer.resize(setup.wLength);
  } else {  // URB_FUNCTION_RESET_PIPE: CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint
    std::lock_guard<std::mutex> guard(mutex_);
    if (transfer->state != Transfer::State::Polling) return;
    auto pipe = device.pipes.find(reinterpret_cast<std::uintptr_t>(urb->UrbPipeRequest.PipeHandle));
    if (pipe == device.pipes.end()) {
      FinishLocked(transfer, USBD_STATUS_INVALID_PIPE_HANDLE);
      return;
    }
    endpoint = pipe->second.endpoint;
    setup = SetupPacket{0x02, kRequestClearFeature, kFeatureEndpointHalt, endpoint, 0};
  }
  ControlResult result = device.backend->Control(setup, buffer);
  std::lock_guard<std::mutex> guard(mutex_);
  if (transfer->state != Transfer::State::Polling) return;
  if (!AckedLocked(device, transfer, result.handshake)) return;
  if (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
    buffer.resize(std::min(result.length, buffer.size()));
    transfer->length = static_cast<ULONG>(buffer.size());
    transfer->data = std::move(buffer);
  } else {
    for (auto& [handle, pipe] : device.pipes) {
      if (pipe.endpoint == endpoint) pipe.halted = false;
    }
    device.repoll.store(true);
  }
  FinishLocked(transfer, USBD_STATUS_SUCCESS);
}

void UsbHost::Impl::ExecuteSelectConfiguration(Device& device, Transfer* transfer) {
  _URB_SELECT_CONFIGURATION& select = transfer->urb->UrbSelectConfiguration;
  PUSB_CONFIGURATION_DESCRIPTOR config = select.ConfigurationDescriptor;
  struct Planned {
    PUSBD_INTERFACE_INFORMATION info;
    const USB_INTERFACE_DESCRIPTOR* descriptor;
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
  };
  std::vector<Planned> plan;
  USBD_STATUS invalid = USBD_STATUS_SUCCESS;
  if (config != nullptr) {
    // Every interface information of the request must name an interface of the set and have
    // room for its pipes; every endpoint must be in the set.
    const auto* base = reinterpret_cast<const UCHAR*>(config);
    const UCHAR* setEnd = base + config->wTotalLength;
    if (config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        config->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
      invalid = USBD_STATUS_INVALID_PARAMETER;
    }
    auto* q = reinterpret_cast<UCHAR*>(&select.Interface);
    const UCHAR* end = reinterpret_cast<const UCHAR*>(transfer->urb) + select.Hdr.Length;
    const std::ptrdiff_t header = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    while (USBD_SUCCESS(invalid) && end - q >= header) {
      auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(q);
      if (info->Length < header || info->Length > end - q) {
        invalid = USBD_STATUS_INVALID_PARAMETER;
        break;
      }
      const USB_INTERFACE_DESCRIPTOR* descriptor = USBD_ParseConfigurationDescriptorEx(
          config, config, info->InterfaceNumber, info->AlternateSetting, -1, -1, -1);
      if (descriptor == nullptr ||
          info->Length < USBD_InterfaceInformationSize(descriptor->bNumEndpoints)) {
        invalid = USBD_STATUS_INVALID_PARAMETER;
        break;
      }
      Planned planned{info, descriptor, {}};
      const UCHAR* p = reinterpret_cast<const UCHAR*>(descriptor) + descriptor->bLength;
      while (planned.endpoints.size() < descriptor->bNumEndpoints && setEnd - p >= 2 &&
             p[0] != 0 && p[0] <= setEnd - p && p[1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
        if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
          planned.endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(p));
        }
        p += p[0];
      }
      if (planned.endpoints.size() < descriptor->bNumEndpoints) {
        invalid = USBD_STATUS_INVALID_PARAMETER;
        break;
      }
      plan.push_back(std::move(planned));
      q += info->Length;
    }
    if (USBD_SUCCESS(invalid) && plan.empty()) invalid = USBD_STATUS_INVALID_PARAMETER;
  }
  if (!USBD_SUCCESS(invalid)) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (transfer->state == Transfer::State::Polling) FinishLocked(transfer, invalid);
    return;
  }
  const UCHAR value = config != nullptr ? config->bConfigurationValue : 0;
  std::vector<std::uint8_t> none;
  ControlResult result =
      device.backend->Control(SetupPacket{0x00, kRequestSetConfiguration, value, 0, 0}, none);
  std::lock_guard<std::mutex> guard(mutex_);
  if (transfer->state != Transfer::State::Polling) return;
  if (!AckedLocked(device, transfer, result.handshake)) return;
  RetirePipesLocked(device);
  device.configurationValue = value;
  if (config != nullptr) {
    select.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(NewHandleLocked());
    for (Planned& planned : plan) {
      PUSBD_INTERFACE_INFORMATION info = planned.info;
      info->Class = planned.descriptor->bInterfaceClass;
      info->SubClass = planned.descriptor->bInterfaceSubClass;
      info->Protocol = planned.descriptor->bInterfaceProtocol;
      info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(NewHandleLocked());
      info->NumberOfPipes = static_cast<ULONG>(planned.endpoints.size());
      PUSBD_PIPE_INFORMATION pipes = info->Pipes;  // NumberOfPipes entries
      for (std::size_t i = 0; i < planned.endpoints.size(); ++i) {
        const USB_ENDPOINT_DESCRIPTOR* endpoint = planned.endpoints[i];
        std::uintptr_t handle = NewHandleLocked();
        Pipe& pipe = device.pipes[handle];
        pipe.endpoint = endpoint->bEndpointAddress;
        pipe.attributes = endpoint->bmAttributes;
        pipe.maxPacketSize = endpoint->wMaxPacketSize;
        pipe.interval = endpoint->bInterval;
        pipes[i].MaximumPacketSize = pipe.maxPacketSize;
        pipes[i].EndpointAddress = pipe.endpoint;
        pipes[i].Interval = pipe.interval;
        pipes[i].PipeType = static_cast<USBD_PIPE_TYPE>(pipe.attributes & USB_ENDPOINT_TYPE_MASK);
        pipes[i].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(handle);
      }
    }
  } else {
    select.ConfigurationHandle = nullptr;
  }
  FinishLocked(transfer, USBD_STATUS_SUCCESS);
}

void UsbHost::Impl::ExecuteResetPort(Device& device, Transfer* transfer) {
  UCHAR value;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (transfer->state != Transfer::State::Polling) return;
    value = device.configurationValue;
  }
  // A port reset puts the device back in its default state; the stack then restores the
  // configuration, so that the function driver's pipe handles stay valid.
  device.backend->BusReset();
  ControlResult result{Handshake::Ack, 0};
  if (value != 0) {
    std::vector<std::uint8_t> none;
    result = device.backend->Control(SetupPacket{0x00, kRequestSetConfiguration, value, 0, 0}, none);
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (transfer->state != Transfer::State::Polling) return;
  if (result.handshake == Handshake::Gone) {
    GoneLocked(device);
    return;
  }
  device.portEnabled = true;
  for (auto& [handle, pipe] : device.pipes) pipe.halted = false;
  device.repoll.store(true);
  FinishLocked(transfer, result.handshake == Handshake::Ack ? USBD_STATUS_SUCCESS
                                                            : USBD_STATUS_STALL_PID);
}

void UsbHost::Impl::Complete(Transfer* transfer) {
  PIRP irp = transfer->irp;
  PURB urb = transfer->urb;
  if (urb != nullptr) {
    urb->UrbHeader.Status = transfer->status;
    switch (urb->UrbHeader.Function) {
      case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = urb->UrbBulkOrInterruptTransfer;
        if (!transfer->data.empty()) {
          std::memcpy(bulk.TransferBuffer, transfer->data.data(), transfer->data.size());
        }
        bulk.TransferBufferLength = transfer->length;
        break;
      }
      case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
        if (!transfer->data.empty()) {
          std::memcpy(request.TransferBuffer, transfer->data.data(), transfer->data.size());
        }
        request.TransferBufferLength = transfer->length;
        break;
      }
      default:
        break;
    }
  }
  irp->IoStatus.Status = RequestStatusOf(transfer->status);
  irp->IoStatus.Information = 0;
  delete transfer;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  KeLowerIrql(old);
}

// ---- UsbHost --------------------------------------------------------------------------------

UsbHost::UsbHost(Machine& machine) : impl_(std::make_unique<Impl>(machine)) {}
UsbHost::~UsbHost() = default;

PDEVICE_OBJECT UsbHost::Plug(std::shared_ptr<DeviceBackend> backend) {
  PDEVICE_OBJECT pdo = impl_->Plug(std::move(backend));
  // On a booted machine the Plug and Play manager enumerates the new device at once.
  PnpManager& pnp = impl_->machine_.pnp();
  if (pnp.booted()) pnp.ReportDevice(pdo);
  return pdo;
}
void UsbHost::Unplug(PDEVICE_OBJECT pdo) {
  impl_->Unplug(DeviceOf(pdo));
  PnpManager& pnp = impl_->machine_.pnp();
  if (!pnp.booted()) return;
  // A device with no node (its arrival waits for the wake of a sleeping system) just goes.
  if (pnp.Node(pdo).state != DeviceNodeInfo::State::Deleted) pnp.ReportDeviceMissing(pdo);
  impl_->ReleaseUnplugged();
}
void UsbHost::DisablePort(PDEVICE_OBJECT pdo) { impl_->DisablePort(DeviceOf(pdo)); }
bool UsbHost::SignalRemoteWake(PDEVICE_OBJECT pdo) { return impl_->SignalRemoteWake(DeviceOf(pdo)); }
ULONG UsbHost::PortStatus(PDEVICE_OBJECT pdo) { return impl_->PortStatus(DeviceOf(pdo)); }
std::size_t UsbHost::OutstandingRequests(PDEVICE_OBJECT pdo) { return impl_->Outstanding(DeviceOf(pdo)); }
void UsbHost::ReleaseUnpluggedDevices() { impl_->ReleaseUnplugged(); }
DRIVER_OBJECT* UsbHost::driver() const { return impl_->driver_; }

}  // namespace platform::usb
