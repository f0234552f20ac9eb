// Helpers for tests that talk to the USB stack as a function driver does: requests built with
// IoBuildDeviceIoControlRequest on the test thread, sent to a device's PDO, waited for in
// virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/kernel/ex.h"
#include "platform/kernel/io.h"
#include "platform/kernel/power.h"
#include "platform/kernel/scheduler.h"
#include "platform/usb/usb.h"
#include "platform/usb/usb_host.h"
#include "tests/support/machine_fixture.h"

namespace usbtest {

using Bytes = std::vector<std::uint8_t>;

inline LARGE_INTEGER RelativeMs(std::int64_t ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10'000;
  return t;
}

inline void SleepMs(std::int64_t ms) {
  LARGE_INTEGER t = RelativeMs(ms);
  KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// One internal request to a PDO, in flight from the moment it is sent. Keep() (before Send)
// makes its completion routine take it back for the test, so that the test may cancel it
// until the end, also after it completed; the destructor then lets the I/O manager finish it.
class InFlight {
 public:
  InFlight(PDEVICE_OBJECT pdo, ULONG code, PVOID argument) {
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
    KeInitializeEvent(&back_, NotificationEvent, FALSE);
    irp_ = IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, TRUE, &done_, &iosb_);
    IoGetNextIrpStackLocation(irp_)->Parameters.Others.Argument1 = argument;
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    // The events and status block live here: never leave while the stack holds the request.
    if (!sent_) return;
    if (!Finished()) Wait();
    if (kept_) IoCompleteRequest(irp_, IO_NO_INCREMENT);
  }

  void Keep() {
    kept_ = true;
    IoSetCompletionRoutine(irp_, TakeBack, this, TRUE, TRUE, TRUE);
  }

  PIRP irp() const { return irp_; }
  NTSTATUS Send(PDEVICE_OBJECT pdo) {
    sent_ = true;
    // Power requests are passed on with PoCallDriver.
    returned_ = IoGetNextIrpStackLocation(irp_)->MajorFunction == IRP_MJ_POWER
                    ? PoCallDriver(pdo, irp_)
                    : IoCallDriver(pdo, irp_);
    return returned_;
  }
  NTSTATUS returned() const { return returned_; }
  bool Finished() { return KeReadStateEvent(kept_ ? &back_ : &done_) != 0; }
  // Waits for the completion; with a time-out (virtual ms), false when it did not come.
  bool Wait(std::int64_t ms = -1) {
    LARGE_INTEGER t = RelativeMs(ms);
    return KeWaitForSingleObject(kept_ ? &back_ : &done_, Executive, KernelMode, FALSE,
                                 ms < 0 ? nullptr : &t) == STATUS_SUCCESS;
  }
  NTSTATUS status() const { return iosb_.Status; }
  bool Cancel() { return IoCancelIrp(irp_) != FALSE; }

 private:
  static NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<InFlight*>(context);
    self->iosb_ = irp->IoStatus;
    KeSetEvent(&self->back_, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  KEVENT done_{};  // set when the I/O manager finished the request
  KEVENT back_{};  // a kept request: set when it came back to the test
  IO_STATUS_BLOCK iosb_{};
  PIRP irp_ = nullptr;
  bool sent_ = false;
  bool kept_ = false;
  NTSTATUS returned_ = STATUS_PENDING;
};

// A URB with room for its function's record.
inline std::unique_ptr<URB> NewUrb(USHORT function) {
  auto urb = std::make_unique<URB>();
  std::memset(static_cast<void*>(urb.get()), 0, sizeof(URB));
  urb->UrbHeader.Function = function;
  switch (function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      urb->UrbHeader.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
      break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      urb->UrbHeader.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
      break;
    case URB_FUNCTION_RESET_PIPE: urb->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST); break;
    default: urb->UrbHeader.Length = sizeof(_URB_SELECT_CONFIGURATION); break;
  }
  return urb;
}

// A bulk or interrupt transfer URB on `pipe`.
inline std::unique_ptr<URB> TransferUrb(USBD_PIPE_HANDLE pipe, bool in, void* buffer, ULONG length,
                                        bool shortOk = true) {
  auto urb = NewUrb(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
  _URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
  t.PipeHandle = pipe;
  t.TransferFlags = (in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT) |
                    (shortOk ? USBD_SHORT_TRANSFER_OK : 0);
  t.TransferBuffer = buffer;
  t.TransferBufferLength = length;
  return urb;
}

// The configuration as the stack selected it: the pipes of the first interface, in order.
struct Configured {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  Bytes set;
  std::vector<USBD_PIPE_INFORMATION> pipes;
  USBD_INTERFACE_HANDLE interfaceHandle = nullptr;
  UCHAR interfaceClass = 0;

  USBD_PIPE_HANDLE Pipe(UCHAR endpoint) const {
    for (const USBD_PIPE_INFORMATION& pipe : pipes) {
      if (pipe.EndpointAddress == endpoint) return pipe.PipeHandle;
    }
    return nullptr;
  }
};

class UsbTest : public rvq8test::MachineTest {
 protected:
  UsbTest() : host_(std::make_unique<platform::usb::UsbHost>(machine())) {}
  // Tearing the host down unplugs everything and unloads the hub driver, whose leak checks
  // then run: a leak fails the test.
  ~UsbTest() override {
    host_.reset();
    EXPECT_FALSE(machine().crashed()) << machine().crashReport();
  }

  platform::usb::UsbHost& host() { return *host_; }

  // Sends `urb` and waits for it; the request's final status.
  NTSTATUS Submit(PDEVICE_OBJECT pdo, URB* urb) {
    InFlight request(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
    request.Send(pdo);
    request.Wait();
    return request.status();
  }

  NTSTATUS GetDescriptor(PDEVICE_OBJECT pdo, UCHAR type, Bytes& buffer, ULONG* copied = nullptr) {
    auto urb = NewUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    urb->UrbControlDescriptorRequest.DescriptorType = type;
    urb->UrbControlDescriptorRequest.TransferBuffer = buffer.data();
    urb->UrbControlDescriptorRequest.TransferBufferLength = static_cast<ULONG>(buffer.size());
    NTSTATUS status = Submit(pdo, urb.get());
    if (copied != nullptr) *copied = urb->UrbControlDescriptorRequest.TransferBufferLength;
    return status;
  }

  // Reads the configuration set and selects every interface of it, as a function driver does.
  Configured Configure(PDEVICE_OBJECT pdo) {
    Configured result;
    Bytes head(9);
    result.status = GetDescriptor(pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, head);
    if (!NT_SUCCESS(result.status)) return result;
    result.set.resize(static_cast<std::size_t>(head[2] | (head[3] << 8)));
    result.status = GetDescriptor(pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, result.set);
    if (!NT_SUCCESS(result.status)) return result;
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(result.set.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (LONG number = 0; number < 256 && list.size() < config->bNumInterfaces; ++number) {
      PUSB_INTERFACE_DESCRIPTOR found =
          USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
      if (found != nullptr) list.push_back({found, nullptr});
    }
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
    if (urb == nullptr) {
      result.status = STATUS_INSUFFICIENT_RESOURCES;
      return result;
    }
    result.status = Submit(pdo, urb);
    if (NT_SUCCESS(result.status) && list[0].Interface != nullptr) {
      PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
      result.interfaceHandle = info->InterfaceHandle;
      result.interfaceClass = info->Class;
      PUSBD_PIPE_INFORMATION pipes = info->Pipes;
      result.pipes.assign(pipes, pipes + info->NumberOfPipes);
    }
    ExFreePool(urb);
    return result;
  }

  NTSTATUS Deconfigure(PDEVICE_OBJECT pdo) {
    auto urb = NewUrb(URB_FUNCTION_SELECT_CONFIGURATION);
    return Submit(pdo, urb.get());
  }

  static std::unique_ptr<URB> Transfer(USBD_PIPE_HANDLE pipe, bool in, void* buffer, ULONG length,
                                       bool shortOk = true) {
    return TransferUrb(pipe, in, buffer, length, shortOk);
  }

  NTSTATUS ResetPipe(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe) {
    auto urb = NewUrb(URB_FUNCTION_RESET_PIPE);
    urb->UrbPipeRequest.PipeHandle = pipe;
    return Submit(pdo, urb.get());
  }

  NTSTATUS PortRequest(PDEVICE_OBJECT pdo, ULONG code, ULONG* portStatus = nullptr) {
    InFlight request(pdo, code, portStatus);
    request.Send(pdo);
    request.Wait();
    return request.status();
  }

  // One CCID exchange: the message on the bulk-out pipe, then at most 1024 bytes from the
  // bulk-in pipe. Empty when either transfer fails; the failing status in *status.
  Bytes Exchange(PDEVICE_OBJECT pdo, const Configured& config, Bytes message,
                 NTSTATUS* status = nullptr, UCHAR out = 0x01, UCHAR in = 0x82) {
    auto write = Transfer(config.Pipe(out), false, message.data(), static_cast<ULONG>(message.size()));
    NTSTATUS s = Submit(pdo, write.get());
    Bytes answer(1024);
    if (NT_SUCCESS(s)) {
      auto read = Transfer(config.Pipe(in), true, answer.data(), 1024);
      s = Submit(pdo, read.get());
      answer.resize(NT_SUCCESS(s) ? read->UrbBulkOrInterruptTransfer.TransferBufferLength : 0);
    }
    if (status != nullptr) *status = s;
    if (!NT_SUCCESS(s)) answer.clear();
    return answer;
  }

 private:
  std::unique_ptr<platform::usb::UsbHost> host_;
};

}  // namespace usbtest
