// A scripted USB device under the root driver's bus device (a fake: it behaves, as far as the
// root driver's transfers need): a physical device object of a small test driver that answers
// the internal USB requests from a script.
//
// - Bulk OUT (endpoint 0x01): records the bytes; answers with the next scripted outcome, or
//   success.
// - Bulk IN (endpoint 0x82): answers with the next scripted answer; without one, the transfer
//   waits (cancelable) until the test answers it or the caller cancels it.
// - Interrupt IN (endpoint 0x83): waits until the test sends a notification or fails it.
// - Pipe reset, port status, port reset and the deconfiguring select-configuration are
//   counted; their outcomes are scripted.
//
// - Descriptor reads: a device descriptor (vendor 0x2A57, product 0x0108) and a configuration
//   set of one CCID interface with `slots` slots and the endpoints given, in order
//   (Describe); the configuring select-configuration gives each endpoint its pipe handle.
// - Plug and Play: it answers as the bus driver of its physical device, as a hub does: its
//   identifiers, capabilities, and success for the start, stop and removal requests; a
//   query-stop waits for the test's answer when the test holds it (HoldQueryStop). The PnP
//   manager enumerates it as a device of the root bus.
//
// Waiting transfers are completed at DISPATCH_LEVEL, as the USB stack completes them, unless
// a test asks for PASSIVE_LEVEL (a completion routine may run at any level up to dispatch):
// then a test routine called from the completion may wait.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/pnp.h"
#include "platform/usb/usb.h"

namespace roottest {

constexpr UCHAR kBulkOutEndpoint = 0x01;
constexpr UCHAR kBulkInEndpoint = 0x82;
constexpr UCHAR kInterruptEndpoint = 0x83;

// A notification event a test can wait on and read.
struct Signal {
  KEVENT event;
  Signal() { KeInitializeEvent(&event, NotificationEvent, FALSE); }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void Set() { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); }
  void Clear() { KeClearEvent(&event); }
  void Wait() { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }
  bool IsSet() { return KeReadStateEvent(&event) != 0; }
};

class ScriptedUsb {
 public:
  // An outcome of a bulk transfer: a status, and for an IN transfer the bytes of the answer
  // (cut to the transfer buffer). `wait`: the transfer waits instead.
  struct Outcome {
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<UCHAR> data;
    bool wait = false;
  };

  // Loads the test driver and creates the physical device.
  ScriptedUsb();
  // Deletes the device and unloads the driver (after the bus device has gone).
  void Shutdown();

  PDEVICE_OBJECT pdo() const { return pdo_; }
  // Pipe handle of an endpoint, as the configuration would give it.
  static USBD_PIPE_HANDLE PipeHandle(UCHAR endpoint);

  // The configuration the descriptors describe: `slots` slots, the endpoints in this order.
  void Describe(UCHAR slots, std::vector<UCHAR> endpoints);
  // The next query-stop waits until AnswerQueryStop; `waiting` is called once it waits.
  void HoldQueryStop(std::function<void()> waiting);
  void AnswerQueryStop(NTSTATUS status);
  // The device vanishes at the PnP manager's capabilities query: its bus deletes it while
  // the manager still holds its reference.
  void VanishAtCapabilities() { vanish_ = true; }
  // The capabilities query of the device's stack: what it last received, and what it answers.
  struct CapabilitiesQuery {
    int count = 0;                // queries received
    NTSTATUS presetStatus = 0;    // the request's status as it arrived
    DEVICE_CAPABILITIES record{}; // the record as it arrived
  };
  CapabilitiesQuery capabilitiesAsked();
  // From now on the device answers the capabilities query with these device states (one per
  // system state, unspecified to shutdown) and `status`.
  void AnswerCapabilities(const DEVICE_POWER_STATE (&states)[PowerSystemMaximum],
                          NTSTATUS status = STATUS_SUCCESS);
  // Waiting transfers complete at PASSIVE_LEVEL instead of DISPATCH_LEVEL.
  void CompleteAtPassive(bool passive) { completeAtPassive_ = passive; }

  // ---- Script ----
  void ScriptOut(Outcome outcome);
  void ScriptIn(Outcome outcome);
  void SetPortStatus(ULONG status);
  void SetResetPipeStatus(NTSTATUS status);
  // Without a scripted answer, a bulk-in answers at once with the last message sent, its
  // first byte 0x80, instead of waiting.
  void SetEcho(bool echo);

  // ---- Transfers that wait ----
  // Completes the waiting bulk-in with `data` (or fails it with `status`).
  void AnswerIn(const std::vector<UCHAR>& data, NTSTATUS status = STATUS_SUCCESS);
  // Completes the waiting interrupt transfer with the bytes of a notification (or fails it).
  void Notify(const std::vector<UCHAR>& data, NTSTATUS status = STATUS_SUCCESS);
  // The same when an interrupt transfer waits; false when none does. `meanwhile`, when given,
  // runs after the transfer has been taken back from cancel (as a USB stack that has the data
  // in hand) and before it completes: a cancel made there comes too late to win.
  bool TryNotify(const std::vector<UCHAR>& data, NTSTATUS status = STATUS_SUCCESS,
                 const std::function<void()>& meanwhile = {});
  Signal& inWaiting() { return inWaiting_; }
  Signal& outWaiting() { return outWaiting_; }
  Signal& interruptWaiting() { return interruptWaiting_; }
  bool InterruptOutstanding();

  // ---- Record ----
  std::vector<std::vector<UCHAR>> Sent();
  int Count(const char* what);  // "in", "out", "interrupt", "resetPipe", "portStatus",
                                // "resetPort", "deconfigure"
  ULONG interruptFlags() { return interruptFlags_; }
  // The bulk transfers in the order they reached the device: 'o' out, 'i' in.
  std::string Order();

 private:
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
  NTSTATUS Descriptor(PURB urb);
  NTSTATUS SelectConfiguration(PURB urb);
  static void CancelWaiting(PDEVICE_OBJECT device, PIRP irp);
  static void Unload(PDRIVER_OBJECT) {}
  static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING);
  NTSTATUS Submit(PIRP irp, PURB urb);
  NTSTATUS Wait(PIRP irp, PIRP* slot, Signal& signal);
  PIRP Take(PIRP* slot);
  void CompleteAtDispatch(PIRP irp, NTSTATUS status);

  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::mutex mutex_;  // guards the script and the record
  std::deque<Outcome> out_;
  std::deque<Outcome> in_;
  std::vector<std::vector<UCHAR>> sent_;
  int counts_[7] = {};
  ULONG portStatus_ = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
  NTSTATUS resetPipeStatus_ = STATUS_SUCCESS;
  ULONG interruptFlags_ = 0;
  bool echo_ = false;
  std::string order_;
  UCHAR slots_ = 4;
  bool vanish_ = false;   // delete the device at the capabilities query
  std::atomic<bool> completeAtPassive_{false};
  CapabilitiesQuery capabilitiesAsked_;  // mutex_
  bool scriptedCapabilities_ = false;    // mutex_: answer with the two below
  DEVICE_POWER_STATE capabilityStates_[PowerSystemMaximum] = {};
  NTSTATUS capabilityStatus_ = STATUS_SUCCESS;
  bool deleted_ = false;  // the device object is deleted
  std::vector<UCHAR> endpoints_ = {kBulkOutEndpoint, kBulkInEndpoint, kInterruptEndpoint};
  // A held query-stop: the callback to call when it waits, its answer.
  std::function<void()> queryStopWaiting_;
  KEVENT queryStopAnswered_{};
  NTSTATUS queryStopAnswer_ = STATUS_SUCCESS;
  // Waiting transfers; guarded by the cancel spin lock.
  PIRP waitingIn_ = nullptr;
  PIRP waitingOut_ = nullptr;
  PIRP waitingInterrupt_ = nullptr;
  Signal inWaiting_;
  Signal outWaiting_;
  Signal interruptWaiting_;
};

// ---- Implementation ---------------------------------------------------------------------------

namespace scripted_detail {
inline ScriptedUsb*& Current() {
  static ScriptedUsb* current = nullptr;  // the one device of the running test
  return current;
}
enum Counter { kIn, kOut, kInterrupt, kResetPipe, kPortStatus, kResetPort, kDeconfigure };
inline int CounterOf(const char* what) {
  static const char* names[] = {"in", "out", "interrupt", "resetPipe", "portStatus",
                                "resetPort", "deconfigure"};
  for (int i = 0; i < 7; ++i) {
    if (std::string_view(names[i]) == what) return i;
  }
  ADD_FAILURE() << "no counter " << what;
  return 0;
}
}  // namespace scripted_detail

inline ScriptedUsb::ScriptedUsb() {
  scripted_detail::Current() = this;
  EXPECT_EQ(platform::Machine::Current().io().LoadDriver("usbscript", Entry, &driver_),
            STATUS_SUCCESS);
  platform::DriverCallScope scope(driver_);
  EXPECT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME,
                           FALSE, &pdo_),
            STATUS_SUCCESS);
  pdo_->Flags |= DO_POWER_PAGABLE;
  pdo_->Flags &= ~DO_DEVICE_INITIALIZING;
  KeInitializeEvent(&queryStopAnswered_, SynchronizationEvent, FALSE);
}

inline void ScriptedUsb::Describe(UCHAR slots, std::vector<UCHAR> endpoints) {
  std::lock_guard<std::mutex> guard(mutex_);
  slots_ = slots;
  endpoints_ = std::move(endpoints);
}

inline void ScriptedUsb::HoldQueryStop(std::function<void()> waiting) {
  std::lock_guard<std::mutex> guard(mutex_);
  queryStopWaiting_ = std::move(waiting);
}

inline void ScriptedUsb::AnswerQueryStop(NTSTATUS status) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    queryStopAnswer_ = status;
  }
  KeSetEvent(&queryStopAnswered_, IO_NO_INCREMENT, FALSE);
}

namespace scripted_detail {
// A NUL-terminated text (a list of one when `multi`) in pool, as identifiers are returned.
inline PWSTR PoolText(std::u16string_view text, bool multi) {
  std::size_t units = text.size() + (multi ? 2 : 1);
  auto* buffer = static_cast<PWSTR>(ExAllocatePool(PagedPool, units * sizeof(WCHAR)));
  if (buffer == nullptr) return nullptr;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  if (multi) buffer[text.size() + 1] = 0;
  return buffer;
}
}  // namespace scripted_detail

inline NTSTATUS ScriptedUsb::DispatchPnp(PDEVICE_OBJECT, PIRP irp) {
  ScriptedUsb* self = scripted_detail::Current();
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  ULONG_PTR information = irp->IoStatus.Information;
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID: {
      const std::u16string_view id = u"USB\\VID_2A57&PID_0108";
      PWSTR text = nullptr;
      switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: text = scripted_detail::PoolText(id, false); break;
        case BusQueryHardwareIDs: text = scripted_detail::PoolText(id, true); break;
        case BusQueryInstanceID: text = scripted_detail::PoolText(u"1", false); break;
        default: break;
      }
      if (text != nullptr) {
        status = STATUS_SUCCESS;
        information = reinterpret_cast<ULONG_PTR>(text);
      }
      break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      if (self->vanish_ && !self->deleted_) {
        self->deleted_ = true;
        IoDeleteDevice(self->pdo_);
      }
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      std::lock_guard<std::mutex> guard(self->mutex_);
      ++self->capabilitiesAsked_.count;
      self->capabilitiesAsked_.presetStatus = irp->IoStatus.Status;
      self->capabilitiesAsked_.record = *caps;
      if (self->scriptedCapabilities_) {
        for (int s = PowerSystemUnspecified; s < PowerSystemMaximum; ++s) {
          caps->DeviceState[s] = self->capabilityStates_[s];
        }
        status = self->capabilityStatus_;
        break;
      }
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) {
        caps->DeviceState[s] = PowerDeviceD3;
      }
      caps->Address = 1;
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_STOP_DEVICE: {
      std::function<void()> waiting;
      {
        std::lock_guard<std::mutex> guard(self->mutex_);
        waiting.swap(self->queryStopWaiting_);
      }
      status = STATUS_SUCCESS;
      if (waiting) {
        waiting();
        KeWaitForSingleObject(&self->queryStopAnswered_, Executive, KernelMode, FALSE, nullptr);
        std::lock_guard<std::mutex> guard(self->mutex_);
        status = self->queryStopAnswer_;
      }
      break;
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:  // the device object stays: it is the test's until Shutdown
      status = STATUS_SUCCESS;
      break;
    default:  // left as it came, as the bottom of a stack leaves what it does not handle
      break;
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS ScriptedUsb::Descriptor(PURB urb) {
  auto& request = urb->UrbControlDescriptorRequest;
  std::vector<UCHAR> bytes;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (request.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
      bytes = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, 0x02, 0, 0, 0, 64,
               0x57, 0x2A, 0x08, 0x01, 0x00, 0x01, 0, 0, 0, 1};
    } else if (request.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
      bytes = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0x80, 50,
               9, 4, 0, 0, static_cast<UCHAR>(endpoints_.size()), 0x0B, 0, 0, 0};
      std::vector<UCHAR> ccid(54, 0);
      ccid[0] = 54;
      ccid[1] = 0x21;
      ccid[2] = 0x10;
      ccid[3] = 0x01;
      ccid[4] = static_cast<UCHAR>(slots_ - 1);  // bMaxSlotIndex
      bytes.insert(bytes.end(), ccid.begin(), ccid.end());
      for (UCHAR endpoint : endpoints_) {
        bool interrupt = endpoint == kInterruptEndpoint;
        bytes.insert(bytes.end(), {7, 5, endpoint, static_cast<UCHAR>(interrupt ? 3 : 2), 64, 0,
                                   static_cast<UCHAR>(interrupt ? 10 : 0)});
      }
      bytes[2] = static_cast<UCHAR>(bytes.size());
      bytes[3] = static_cast<UCHAR>(bytes.size() >> 8);
    } else {
      return STATUS_NOT_SUPPORTED;
    }
  }
  ULONG count = std::min<ULONG>(static_cast<ULONG>(bytes.size()), request.TransferBufferLength);
  if (count != 0) std::memcpy(request.TransferBuffer, bytes.data(), count);
  request.TransferBufferLength = count;
  return STATUS_SUCCESS;
}

inline NTSTATUS ScriptedUsb::SelectConfiguration(PURB urb) {
  auto& select = urb->UrbSelectConfiguration;
  std::lock_guard<std::mutex> guard(mutex_);
  PUSBD_INTERFACE_INFORMATION info = &select.Interface;
  ULONG pipes = static_cast<ULONG>(endpoints_.size());
  if (info->Length < USBD_InterfaceInformationSize(pipes)) return STATUS_INVALID_PARAMETER;
  static UCHAR configurationToken;
  select.ConfigurationHandle = &configurationToken;
  info->NumberOfPipes = pipes;
  for (ULONG i = 0; i < pipes; ++i) {
    UCHAR endpoint = endpoints_[i];
    info->Pipes[i].EndpointAddress = endpoint;
    info->Pipes[i].PipeHandle = PipeHandle(endpoint);
    info->Pipes[i].PipeType =
        endpoint == kInterruptEndpoint ? UsbdPipeTypeInterrupt : UsbdPipeTypeBulk;
    info->Pipes[i].MaximumPacketSize = 64;
    info->Pipes[i].Interval = endpoint == kInterruptEndpoint ? 10 : 0;
  }
  return STATUS_SUCCESS;
}

inline void ScriptedUsb::Shutdown() {
  if (driver_ == nullptr) return;
  if (!deleted_) {
    platform::DriverCallScope scope(driver_);
    IoDeleteDevice(pdo_);
  }
  platform::Machine::Current().io().UnloadDriver(driver_);
  driver_ = nullptr;
  scripted_detail::Current() = nullptr;
}

inline USBD_PIPE_HANDLE ScriptedUsb::PipeHandle(UCHAR endpoint) {
  static UCHAR tokens[256];
  return &tokens[endpoint];
}

inline NTSTATUS ScriptedUsb::Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}

inline void ScriptedUsb::ScriptOut(Outcome outcome) {
  std::lock_guard<std::mutex> guard(mutex_);
  out_.push_back(std::move(outcome));
}

inline void ScriptedUsb::ScriptIn(Outcome outcome) {
  std::lock_guard<std::mutex> guard(mutex_);
  in_.push_back(std::move(outcome));
}

inline void ScriptedUsb::SetPortStatus(ULONG status) {
  std::lock_guard<std::mutex> guard(mutex_);
  portStatus_ = status;
}

inline void ScriptedUsb::SetResetPipeStatus(NTSTATUS status) {
  std::lock_guard<std::mutex> guard(mutex_);
  resetPipeStatus_ = status;
}

inline void ScriptedUsb::SetEcho(bool echo) {
  std::lock_guard<std::mutex> guard(mutex_);
  echo_ = echo;
}

inline ScriptedUsb::CapabilitiesQuery ScriptedUsb::capabilitiesAsked() {
  std::lock_guard<std::mutex> guard(mutex_);
  return capabilitiesAsked_;
}

inline void ScriptedUsb::AnswerCapabilities(const DEVICE_POWER_STATE (&states)[PowerSystemMaximum],
                                            NTSTATUS status) {
  std::lock_guard<std::mutex> guard(mutex_);
  scriptedCapabilities_ = true;
  std::copy(std::begin(states), std::end(states), capabilityStates_);
  capabilityStatus_ = status;
}

inline std::string ScriptedUsb::Order() {
  std::lock_guard<std::mutex> guard(mutex_);
  return order_;
}

inline std::vector<std::vector<UCHAR>> ScriptedUsb::Sent() {
  std::lock_guard<std::mutex> guard(mutex_);
  return sent_;
}

inline int ScriptedUsb::Count(const char* what) {
  std::lock_guard<std::mutex> guard(mutex_);
  return counts_[scripted_detail::CounterOf(what)];
}

inline bool ScriptedUsb::InterruptOutstanding() {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  bool waiting = waitingInterrupt_ != nullptr;
  IoReleaseCancelSpinLock(irql);
  return waiting;
}

inline void ScriptedUsb::CompleteAtDispatch(PIRP irp, NTSTATUS status) {
  auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  if (urb != nullptr) urb->UrbHeader.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  if (completeAtPassive_) {
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return;
  }
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  KeLowerIrql(irql);
}

inline void ScriptedUsb::CancelWaiting(PDEVICE_OBJECT, PIRP irp) {
  ScriptedUsb* self = scripted_detail::Current();
  for (PIRP* slot : {&self->waitingIn_, &self->waitingOut_, &self->waitingInterrupt_}) {
    if (*slot == irp) *slot = nullptr;
  }
  IoReleaseCancelSpinLock(irp->CancelIrql);
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

inline NTSTATUS ScriptedUsb::Wait(PIRP irp, PIRP* slot, Signal& signal) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IoMarkIrpPending(irp);
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
  }
  EXPECT_EQ(*slot, nullptr) << "a second transfer on a pipe that has one waiting";
  *slot = irp;
  IoSetCancelRoutine(irp, CancelWaiting);
  IoReleaseCancelSpinLock(irql);
  signal.Set();
  return STATUS_PENDING;
}

inline PIRP ScriptedUsb::Take(PIRP* slot) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP irp = *slot;
  *slot = nullptr;
  if (irp != nullptr) IoSetCancelRoutine(irp, nullptr);
  IoReleaseCancelSpinLock(irql);
  return irp;
}

inline void ScriptedUsb::AnswerIn(const std::vector<UCHAR>& data, NTSTATUS status) {
  PIRP irp = Take(&waitingIn_);
  ASSERT_NE(irp, nullptr) << "no bulk-in transfer waits";
  inWaiting_.Clear();
  auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  auto& transfer = urb->UrbBulkOrInterruptTransfer;
  ULONG count = std::min<ULONG>(static_cast<ULONG>(data.size()), transfer.TransferBufferLength);
  if (count != 0) std::memcpy(transfer.TransferBuffer, data.data(), count);
  transfer.TransferBufferLength = count;
  CompleteAtDispatch(irp, status);
}

inline void ScriptedUsb::Notify(const std::vector<UCHAR>& data, NTSTATUS status) {
  EXPECT_TRUE(TryNotify(data, status)) << "no interrupt transfer waits";
}

inline bool ScriptedUsb::TryNotify(const std::vector<UCHAR>& data, NTSTATUS status,
                                   const std::function<void()>& meanwhile) {
  PIRP irp = Take(&waitingInterrupt_);
  if (irp == nullptr) return false;
  interruptWaiting_.Clear();
  if (meanwhile) meanwhile();
  auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  auto& transfer = urb->UrbBulkOrInterruptTransfer;
  ULONG count = std::min<ULONG>(static_cast<ULONG>(data.size()), transfer.TransferBufferLength);
  if (count != 0) std::memcpy(transfer.TransferBuffer, data.data(), count);
  transfer.TransferBufferLength = count;
  CompleteAtDispatch(irp, status);
  return true;
}

inline NTSTATUS ScriptedUsb::Dispatch(PDEVICE_OBJECT, PIRP irp) {
  ScriptedUsb* self = scripted_detail::Current();
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
      return self->Submit(irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
      std::lock_guard<std::mutex> guard(self->mutex_);
      ++self->counts_[scripted_detail::kPortStatus];
      *static_cast<PULONG>(stack->Parameters.Others.Argument1) = self->portStatus_;
      status = STATUS_SUCCESS;
      break;
    }
    case IOCTL_INTERNAL_USB_RESET_PORT: {
      std::lock_guard<std::mutex> guard(self->mutex_);
      ++self->counts_[scripted_detail::kResetPort];
      status = STATUS_SUCCESS;
      break;
    }
    default:
      break;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS ScriptedUsb::Submit(PIRP irp, PURB urb) {
  using namespace scripted_detail;
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    Outcome outcome;
    outcome.wait = true;
    if (transfer.PipeHandle == PipeHandle(kInterruptEndpoint)) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        ++counts_[kInterrupt];
        interruptFlags_ = transfer.TransferFlags;
      }
      return Wait(irp, &waitingInterrupt_, interruptWaiting_);
    }
    bool in = transfer.PipeHandle == PipeHandle(kBulkInEndpoint);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++counts_[in ? kIn : kOut];
      order_ += in ? 'i' : 'o';
      std::deque<Outcome>& script = in ? in_ : out_;
      if (!in) {
        const auto* bytes = static_cast<const UCHAR*>(transfer.TransferBuffer);
        sent_.emplace_back(bytes, bytes + transfer.TransferBufferLength);
        outcome.wait = false;
      }
      if (!script.empty()) {
        outcome = std::move(script.front());
        script.pop_front();
      } else if (in && echo_ && !sent_.empty()) {
        outcome.wait = false;
        outcome.data = sent_.back();
        outcome.data[0] = 0x80;
      }
    }
    if (outcome.wait) return Wait(irp, in ? &waitingIn_ : &waitingOut_, in ? inWaiting_ : outWaiting_);
    if (in) {
      ULONG count = std::min<ULONG>(static_cast<ULONG>(outcome.data.size()), transfer.TransferBufferLength);
      if (count != 0) std::memcpy(transfer.TransferBuffer, outcome.data.data(), count);
      transfer.TransferBufferLength = count;
    }
    status = outcome.status;
  } else if (urb->UrbHeader.Function == URB_FUNCTION_RESET_PIPE) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++counts_[kResetPipe];
    status = resetPipeStatus_;
  } else if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION &&
             urb->UrbSelectConfiguration.ConfigurationDescriptor == nullptr) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++counts_[kDeconfigure];
    status = STATUS_SUCCESS;
  } else if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION) {
    status = SelectConfiguration(urb);
  } else if (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
    status = Descriptor(urb);
  }
  urb->UrbHeader.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace roottest
