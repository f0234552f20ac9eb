// The root driver's test fixture: a machine with the root driver loaded above a USB device,
// and verbs that read as the story of a test: plug a coupler, start it, send bus requests,
// stall, cancel, stop, remove.
//
// Plug and Play is not part of the driver yet: the fixture's Start, QueryStop, CancelStop,
// Stop, SurpriseRemove and Remove run, in the test's thread as the Plug and Play thread would,
// the same steps in the same order as the bus device's Plug and Play handling, calling the
// driver's own routines (usb_StartConfiguration, ccid_StopListener, Bus_ProcessHeldRequests,
// ...). TearDown removes what is left and unloads the driver, whose leak checks must pass.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/faults.h"
#include "platform/kernel/io_interface.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/scheduler.h"
#include "root/busenum.h"
#include "root/ccid.h"
#include "root/trace.h"
#include "root/usb.h"
#include "root/usbdesc.h"
#include "tests/support/machine_fixture.h"

namespace roottest {

inline constexpr char kRootServiceKey[] =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root";

using rvq8pcsc_root::RootFdoContext;

// The source file of a file-and-line trace "<file> : <line>" ("" for any other text).
inline std::string FileOfFileLine(const std::string& text) {
  const std::string separator = " : ";
  std::size_t at = text.find(separator);
  if (at == std::string::npos || at == 0) return "";
  std::string line = text.substr(at + separator.size());
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) return "";
  std::string file = text.substr(0, at);
  if (file.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) return "";
  return file;
}

inline bool IsFileLine(const std::string& text, const std::string& file) {
  return FileOfFileLine(text) == file;
}

// A thread of the machine running `body`; Join waits for its end.
class Thread {
 public:
  explicit Thread(std::function<void()> body) {
    auto* heap = new std::function<void()>(std::move(body));
    EXPECT_EQ(PsCreateSystemThread(
                  &handle_, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID context) {
                    auto* f = static_cast<std::function<void()>*>(context);
                    (*f)();
                    delete f;
                  },
                  heap),
              STATUS_SUCCESS);
  }
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  void Join() {
    if (handle_ == nullptr) return;
    EXPECT_EQ(ZwWaitForSingleObject(handle_, FALSE, nullptr), STATUS_SUCCESS);
    ZwClose(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// One bus request as the slot driver sends it: built by the I/O manager in kernel mode, with
// its own event and status block, input and output through the system buffer.
class BusRequest {
 public:
  BusRequest(PDEVICE_OBJECT device, ULONG code, std::vector<UCHAR> input, ULONG outputLength,
             bool internal = false)
      : device_(device), input_(std::move(input)), output_(outputLength, 0xEE) {
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
    irp_ = IoBuildDeviceIoControlRequest(code, device, input_.empty() ? nullptr : input_.data(),
                                         static_cast<ULONG>(input_.size()),
                                         output_.empty() ? nullptr : output_.data(),
                                         outputLength, internal ? TRUE : FALSE, &done_, &iosb_);
    // No request to be had (fault injection): it "completes" at once with that status.
    if (irp_ == nullptr) {
      iosb_.Status = STATUS_INSUFFICIENT_RESOURCES;
      KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
    }
  }
  BusRequest(const BusRequest&) = delete;
  BusRequest& operator=(const BusRequest&) = delete;

  // Calls `record` from the completion (in the completing thread), before the sender wakes.
  void OnCompletion(std::function<void()> record) {
    if (irp_ == nullptr) return;
    record_ = std::move(record);
    IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
  }
  // Makes the request come back to the test instead of finishing by itself, so that the test
  // may cancel it until Wait, also after it completed. Before Send.
  void Keep() {
    if (irp_ == nullptr) return;
    kept_ = true;
    KeInitializeEvent(&back_, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp_, TakeBack, this, TRUE, TRUE, TRUE);
  }
  // Sends it; returns what the dispatch routine returned.
  NTSTATUS Send() {
    if (irp_ == nullptr) return returned_ = STATUS_INSUFFICIENT_RESOURCES;
    returned_ = IoCallDriver(device_, irp_);
    return returned_;
  }
  // Sends it and waits for its completion; returns the final status.
  NTSTATUS Call() {
    Send();
    Wait();
    return status();
  }
  // Waits for the completion; a kept request then finishes.
  void Wait() {
    if (kept_) {
      KeWaitForSingleObject(&back_, Executive, KernelMode, FALSE, nullptr);
      kept_ = false;
      IoCompleteRequest(irp_, IO_NO_INCREMENT);
    }
    KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
  }
  bool Done() { return KeReadStateEvent(kept_ ? &back_ : &done_) != 0; }
  void Cancel() {
    if (irp_ != nullptr) IoCancelIrp(irp_);
  }
  PIRP irp() const { return irp_; }

  NTSTATUS returned() const { return returned_; }
  NTSTATUS status() const { return iosb_.Status; }
  ULONG_PTR information() const { return iosb_.Information; }
  std::vector<UCHAR> output() const {
    ULONG_PTR count = std::min<ULONG_PTR>(iosb_.Information, output_.size());
    return {output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(count)};
  }

 private:
  static NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* self = static_cast<BusRequest*>(context);
    if (self->record_) self->record_();
    return STATUS_SUCCESS;
  }
  static NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* self = static_cast<BusRequest*>(context);
    KeSetEvent(&self->back_, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  PDEVICE_OBJECT device_;
  std::vector<UCHAR> input_;
  std::vector<UCHAR> output_;
  KEVENT done_;
  KEVENT back_{};  // a kept request: set when it came back
  bool kept_ = false;
  IO_STATUS_BLOCK iosb_{};
  PIRP irp_ = nullptr;
  NTSTATUS returned_ = STATUS_PENDING;
  std::function<void()> record_;
};

// A CCID message of `payload` bytes: header (message type, dwLength, slot, sequence, three
// bytes) then the payload.
inline std::vector<UCHAR> CcidMessage(UCHAR type, const std::vector<UCHAR>& payload,
                                      UCHAR sequence = 0) {
  std::vector<UCHAR> message(10 + payload.size(), 0);
  ULONG length = static_cast<ULONG>(payload.size());
  message[0] = type;
  for (int i = 0; i < 4; ++i) message[1 + i] = static_cast<UCHAR>(length >> (8 * i));
  message[6] = sequence;
  // Byte by byte: GCC 12 at -O3 warns falsely on a bulk copy behind an empty payload.
  for (std::size_t i = 0; i < payload.size(); ++i) message[10 + i] = payload[i];
  return message;
}

// `count` bytes counting up from `first`.
inline std::vector<UCHAR> Bytes(ULONG count, UCHAR first = 0) {
  std::vector<UCHAR> bytes(count);
  for (ULONG i = 0; i < count; ++i) bytes[i] = static_cast<UCHAR>(first + i);
  return bytes;
}

// The slot driver's buffer: the message in the first bytes of 1024.
inline std::vector<UCHAR> SlotBuffer(const std::vector<UCHAR>& message) {
  std::vector<UCHAR> buffer(rvq8pcsc_root::BusWorkBufferSize, 0);
  std::copy(message.begin(), message.end(), buffer.begin());
  return buffer;
}

class RootTest : public rvq8test::MachineTest {
 protected:
  explicit RootTest(platform::MachineOptions options = rvq8test::TestMachineOptions())
      : MachineTest(std::move(options)) {}

  void SetUp() override {
    ASSERT_EQ(machine().registry().SetDword(kRootServiceKey, "Verbose", verbose_), STATUS_SUCCESS);
    ASSERT_EQ(io().LoadDriver("rvq8pcsc_root", rvq8pcsc_root::DriverEntry, &root_),
              STATUS_SUCCESS);
  }

  void TearDown() override {
    if (machine().crashed()) return;
    while (!buses_.empty()) Remove(buses_.back());
    if (root_ != nullptr) {
      EXPECT_EQ(io().UnloadDriver(root_), STATUS_SUCCESS);
    }
    root_ = nullptr;
    TearDownDevice();
  }
  // The device below: unloaded after the root driver.
  virtual void TearDownDevice() = 0;
  // The physical device the next bus device is added on.
  virtual PDEVICE_OBJECT PhysicalDevice() = 0;
  // Gives the bus device its configuration at start: usb_StartConfiguration, or by hand.
  virtual NTSTATUS Configure(PDEVICE_OBJECT bus) {
    return rvq8pcsc_root::usb_StartConfiguration(bus);
  }

  platform::IoManager& io() { return machine().io(); }

  // Lets every thread of the machine run until all wait again (a virtual millisecond).
  static void Settle() {
    LARGE_INTEGER interval;
    interval.QuadPart = -10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  PDRIVER_OBJECT rootDriver() { return root_; }
  static RootFdoContext* Ctx(PDEVICE_OBJECT bus) { return rvq8pcsc_root::Bus_Context(bus); }

  // ---- Plug and Play, as its thread runs it ----

  // AddDevice on the USB device: the new bus device, or null (the status in *status).
  PDEVICE_OBJECT Plug(NTSTATUS* status = nullptr) {
    platform::DriverCallScope scope(root_);
    PDEVICE_OBJECT before = root_->DeviceObject;
    NTSTATUS result = rvq8pcsc_root::AddDevice(root_, PhysicalDevice());
    if (status != nullptr) *status = result;
    if (!NT_SUCCESS(result)) {
      EXPECT_EQ(root_->DeviceObject, before) << "a failed AddDevice left a device";
      return nullptr;
    }
    buses_.push_back(root_->DeviceObject);
    return root_->DeviceObject;
  }

  // The start work: configuration and listener, interface, state and gate, held requests.
  NTSTATUS Start(PDEVICE_OBJECT bus) {
    platform::DriverCallScope scope(root_);
    RootFdoContext* ctx = Ctx(bus);
    rvq8pcsc_root::Bus_EnterRequest(ctx);
    SetConfiguration(ctx, nullptr, nullptr, nullptr);
    NTSTATUS status = Configure(bus);
    if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&ctx->InterfaceName, TRUE);
    if (NT_SUCCESS(status)) {
      SetState(ctx, rvq8pcsc_root::Started, rvq8pcsc_root::AllowRequests);
      ctx->Header.DevicePowerState = PowerDeviceD0;
      rvq8pcsc_root::Bus_ProcessHeldRequests(ctx);
    }
    rvq8pcsc_root::Bus_LeaveRequest(ctx);
    return status;
  }

  // Query-stop: requests are held from now on; returns once those in progress have ended.
  void QueryStop(PDEVICE_OBJECT bus) {
    platform::DriverCallScope scope(root_);
    RootFdoContext* ctx = Ctx(bus);
    rvq8pcsc_root::Bus_EnterRequest(ctx);
    SetState(ctx, rvq8pcsc_root::StopPending, rvq8pcsc_root::HoldRequests);
    rvq8pcsc_root::Bus_LeaveRequest(ctx);
    KeWaitForSingleObject(&ctx->StopEvent, Executive, KernelMode, FALSE, nullptr);
  }

  void CancelStop(PDEVICE_OBJECT bus) {
    platform::DriverCallScope scope(root_);
    RootFdoContext* ctx = Ctx(bus);
    rvq8pcsc_root::Bus_EnterRequest(ctx);
    KIRQL irql;
    KeAcquireSpinLock(&ctx->StateLock, &irql);
    ctx->Header.PnpState = ctx->Header.PreviousPnpState;
    ctx->QueueState = rvq8pcsc_root::AllowRequests;
    KeReleaseSpinLock(&ctx->StateLock, irql);
    rvq8pcsc_root::Bus_ProcessHeldRequests(ctx);
    rvq8pcsc_root::Bus_LeaveRequest(ctx);
  }

  // Stop: the listener stopped and the device deconfigured, then the configuration freed.
  void Stop(PDEVICE_OBJECT bus) {
    platform::DriverCallScope scope(root_);
    RootFdoContext* ctx = Ctx(bus);
    rvq8pcsc_root::Bus_EnterRequest(ctx);
    SetState(ctx, rvq8pcsc_root::Stopped, ctx->QueueState);
    rvq8pcsc_root::ccid_StopListener(bus, TRUE);
    FreeConfiguration(ctx);
    rvq8pcsc_root::Bus_LeaveRequest(ctx);
  }

  void SurpriseRemove(PDEVICE_OBJECT bus) {
    platform::DriverCallScope scope(root_);
    RootFdoContext* ctx = Ctx(bus);
    rvq8pcsc_root::Bus_EnterRequest(ctx);
    rvq8pcsc_root::ccid_StopListener(bus, FALSE);
    rvq8pcsc_root::ccid_FreeListener(bus);
    TearDownGate(ctx, rvq8pcsc_root::SurpriseRemoved);
    rvq8pcsc_root::Bus_LeaveRequest(ctx);
  }

  // Removal: listener, gate, interface, the drain of every request, then the device goes.
  void Remove(PDEVICE_OBJECT bus) {
    std::erase(buses_, bus);
    platform::DriverCallScope scope(root_);
    RootFdoContext* ctx = Ctx(bus);
    rvq8pcsc_root::Bus_EnterRequest(ctx);
    if (ctx->InterruptIrp != nullptr) {
      rvq8pcsc_root::ccid_StopListener(bus, TRUE);
      rvq8pcsc_root::ccid_FreeListener(bus);
    }
    if (rvq8pcsc_root::Bus_GetPnpState(ctx) == rvq8pcsc_root::SurpriseRemoved) {
      SetState(ctx, rvq8pcsc_root::Removed, ctx->QueueState);
    } else {
      TearDownGate(ctx, rvq8pcsc_root::Removed);
    }
    IoSetDeviceInterfaceState(&ctx->InterfaceName, FALSE);
    rvq8pcsc_root::Bus_LeaveRequest(ctx);
    rvq8pcsc_root::Bus_LeaveRequest(ctx);
    KeWaitForSingleObject(&ctx->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
    IoDetachDevice(ctx->LowerDevice);
    FreeConfiguration(ctx);
    RtlFreeUnicodeString(&ctx->InterfaceName);
    IoDeleteDevice(bus);
  }

  // ---- Reading the outcome ----

  static LONG Outstanding(PDEVICE_OBJECT bus) {
    return __atomic_load_n(&Ctx(bus)->OutstandingRequests, __ATOMIC_SEQ_CST);
  }
  static ULONG Word(PDEVICE_OBJECT bus) {
    return __atomic_load_n(&Ctx(bus)->SlotChangeWord, __ATOMIC_SEQ_CST);
  }

  // The root log's lines, each without its 21-character prefix.
  std::vector<std::string> LogTexts() {
    std::ifstream in(machine().driveC() / "rvq8pcsc_root.log", std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t end = bytes.find("\r\n", start);
      if (end == std::string::npos) break;
      texts.push_back(end - start >= 21 ? bytes.substr(start + 21, end - start - 21) : "");
      start = end + 2;
    }
    return texts;
  }
  // The log's full lines (prefix included).
  std::vector<std::string> LogLines() {
    std::ifstream in(machine().driveC() / "rvq8pcsc_root.log", std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t end = bytes.find("\r\n", start);
      if (end == std::string::npos) break;
      lines.push_back(bytes.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }
  // Lines written from now on: mark, then LogSince(mark).
  std::size_t LogMark() { return LogTexts().size(); }
  std::vector<std::string> LogSince(std::size_t mark) {
    std::vector<std::string> texts = LogTexts();
    return {texts.begin() + static_cast<std::ptrdiff_t>(std::min(mark, texts.size())), texts.end()};
  }
  static bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // The line after `text`, the "<file> : <line>" of a file-and-line trace.
  static std::string LineAfter(const std::vector<std::string>& texts, const std::string& text) {
    auto it = std::find(texts.begin(), texts.end(), text);
    return it == texts.end() || it + 1 == texts.end() ? "" : *(it + 1);
  }

  void SetVerbose(ULONG mask) { verbose_ = mask; }
  void SetRootDriver(PDRIVER_OBJECT driver) { root_ = driver; }

  static void SetConfiguration(RootFdoContext* ctx, PVOID set, PVOID info, PUCHAR flags) {
    KIRQL irql;
    KeAcquireSpinLock(&ctx->StateLock, &irql);
    ctx->ConfigurationDescriptor = set;
    ctx->InterfaceInfo = info;
    ctx->PipeOpenFlags = flags;
    KeReleaseSpinLock(&ctx->StateLock, irql);
  }

 private:
  static void SetState(RootFdoContext* ctx, rvq8pcsc_root::RootPnpState state, ULONG queue) {
    KIRQL irql;
    KeAcquireSpinLock(&ctx->StateLock, &irql);
    ctx->Header.PreviousPnpState = ctx->Header.PnpState;
    ctx->Header.PnpState = state;
    ctx->QueueState = queue;
    KeReleaseSpinLock(&ctx->StateLock, irql);
  }

  static void TearDownGate(RootFdoContext* ctx, rvq8pcsc_root::RootPnpState state) {
    SetState(ctx, state, rvq8pcsc_root::FailRequests);
    rvq8pcsc_root::Bus_ProcessHeldRequests(ctx);
    IoSetDeviceInterfaceState(&ctx->InterfaceName, FALSE);
  }

  static void FreeConfiguration(RootFdoContext* ctx) {
    KIRQL irql;
    KeAcquireSpinLock(&ctx->StateLock, &irql);
    PVOID blocks[] = {ctx->ConfigurationDescriptor, ctx->InterfaceInfo, ctx->PipeOpenFlags};
    ctx->ConfigurationDescriptor = nullptr;
    ctx->InterfaceInfo = nullptr;
    ctx->PipeOpenFlags = nullptr;
    KeReleaseSpinLock(&ctx->StateLock, irql);
    for (PVOID block : blocks) {
      if (block != nullptr) ExFreePool(block);
    }
  }

  ULONG verbose_ = 0xFFFFFFFF;
  PDRIVER_OBJECT root_ = nullptr;
  std::vector<PDEVICE_OBJECT> buses_;
};

}  // namespace roottest
