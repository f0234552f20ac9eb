// A reader of the slot driver in front of a scripted root, built by the PnP manager.
//
// The scripted root (tests/slot/scripted_root.h) stands where the root driver does: a coupler
// reported to the PnP manager, the bus device "\Device\RVQ8-00" on it that serves the two
// private bus requests from the test's script, and one child device per slot plugged, with the
// identifiers of the root's slot children and the record
// Services\rvq8pcsc_root\Devices\DeviceNNN that the slot driver reads.
//
// The slot driver is the real one, installed for the child identifier as the host installs it:
// the PnP manager loads it (DriverEntry), calls its AddDevice on the child of slot 2, which
// reads the record and binds to the bus device with IoGetDeviceObjectPointer, and starts the
// reader. Every request then goes through the driver's own dispatch routines: an open through
// DispatchCreate's admission (and starts polling), a close through DispatchCleanup and
// DispatchClose, device control through DispatchDeviceControl. Tear-down closes the handle and
// has the PnP manager report the coupler missing: surprise removal and removal of the reader,
// then of the bus; the PnP manager unloads both drivers, which makes the platform check that no
// pool, request, reference or handle was left behind.
//
// Verbs: Open, Close, AdvanceMs, InsertCard, RemoveCard, Answer / AnswerSlotChange (script
// the root), Exchange, SendTrackingRequest, PlugSlot / UnplugSlot (another reader of the
// coupler); and the log read back with LogTexts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/system.h"
#include "platform/kernel/ex.h"
#include "platform/kernel/faults.h"
#include "platform/kernel/io.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/scheduler.h"
#include "platform/kernel/zw.h"
#include "platform/smclib/smclib.h"
#include "root/busenum.h"
#include "slot/ccid.h"
#include "slot/trace.h"
#include "slot/usb_drv.h"
#include "tests/slot/scripted_root.h"
#include "tests/support/machine_fixture.h"

namespace slottest {

// ---- Requests the tests send ------------------------------------------------------------------

// A device-control request to the reader, built in kernel mode: stays pending until the
// reader completes it.
// A kept request (Keep, before it is sent) comes back to the test instead of finishing by
// itself: the test may cancel it until Release, also after it completed.
struct ReaderRequest {
  KEVENT done;
  KEVENT back;  // a kept request: set when it came back
  IO_STATUS_BLOCK iosb{};
  PIRP irp = nullptr;
  NTSTATUS returned = STATUS_SUCCESS;
  bool kept = false;
  NTSTATUS backWith = STATUS_PENDING;  // a kept request's status as it came back
  ReaderRequest() {
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    KeInitializeEvent(&back, NotificationEvent, FALSE);
  }
  ReaderRequest(const ReaderRequest&) = delete;
  ReaderRequest& operator=(const ReaderRequest&) = delete;
  void Keep() {
    kept = true;
    IoSetCompletionRoutine(irp, TakeBack, this, TRUE, TRUE, TRUE);
  }
  bool Completed() { return KeReadStateEvent(kept ? &back : &done) != 0; }
  NTSTATUS Wait() {
    if (kept) {
      KeWaitForSingleObject(&back, Executive, KernelMode, FALSE, nullptr);
      return backWith;
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
  }
  // A kept request that came back finishes now.
  void Release() {
    if (!kept || !Completed()) return;
    kept = false;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }

 private:
  static NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<ReaderRequest*>(context);
    self->backWith = irp->IoStatus.Status;
    KeSetEvent(&self->back, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
};

// ---- The fixture --------------------------------------------------------------------------------

class SlotTest : public rvq8test::MachineTest {
 protected:
  // The slot the reader under test is on.
  static constexpr UCHAR kSlot = 2;

  SlotTest() : bus_(&root_, BusIdentity{}) {}

  void SetUp() override {
    // As the host installs the slot driver: its service key, and the rule that loads it on
    // the root's slot children.
    machine().registry().CreateKey(std::string(kServices) + host::kSlotService);
    pnp().Install(rvq8pcsc_root::ChildHardwareId, host::kSlotService, slot::DriverEntry);
    bus_.Install(machine());
    if (HasFatalFailure()) return;
    pnp().Boot();
    bus_.PlugSlot(kSlot);
    ASSERT_EQ(pnp().ReportDevice(bus_.coupler()), STATUS_SUCCESS);
    plugged_ = true;
    slotDriver_ = pnp().Driver(host::kSlotService);
    ASSERT_NE(slotDriver_, nullptr);
    rootDevice_ = bus_.busDevice();
    ASSERT_NE(rootDevice_, nullptr);
    reader_ = ReaderOnSlot(kSlot);
    ASSERT_NE(reader_, nullptr);
    ASSERT_EQ(Slot().DeviceState, slot::Started);
  }

  void TearDown() override {
    if (machine().crashed()) return;
    slot::VerboseMask = 0;
    if (handle_) Close();
    // The completers end by themselves; they go before the bus driver unloads.
    root_.JoinCompleters();
    if (plugged_) {
      EXPECT_EQ(pnp().ReportDeviceMissing(bus_.coupler()), STATUS_SUCCESS);
      plugged_ = false;
    }
    reader_ = nullptr;
    for (const auto& request : requests_) {
      request->Wait();
      request->Release();
    }
    pnp().Shutdown();
    bus_.Uninstall(machine());
  }

  // ---- Records ----
  slot::SlotDeviceContext& Slot() { return *slot::SlotContextOf(reader_); }
  PSMARTCARD_EXTENSION Ext() { return &Slot().SmartcardExtension; }
  slot::ReaderContext& Reader() { return *Ext()->ReaderExtension; }
  ULONG CardState() {
    KIRQL irql;
    KeAcquireSpinLock(&Ext()->OsData->SpinLock, &irql);
    ULONG state = Ext()->ReaderCapabilities.CurrentState;
    KeReleaseSpinLock(&Ext()->OsData->SpinLock, irql);
    return state;
  }
  void SetCardState(ULONG state) {
    KIRQL irql;
    KeAcquireSpinLock(&Ext()->OsData->SpinLock, &irql);
    Ext()->ReaderCapabilities.CurrentState = state;
    KeReleaseSpinLock(&Ext()->OsData->SpinLock, irql);
  }

  // ---- Verbs ----

  // Runs `body` as the slot driver would: pool, requests and handles are charged to it.
  template <class F>
  void AsSlotDriver(F&& body) {
    platform::DriverCallScope scope(slotDriver_);
    body();
  }

  // An application opens the reader: the open starts polling.
  NTSTATUS Open() { return machine().io().OpenForUser(reader_, FILE_ALL_ACCESS, &handle_); }
  // The application closes its handle: cleanup, then close.
  void Close() {
    machine().io().Close(handle_);
    handle_.reset();
  }
  void AdvanceMs(LONGLONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  // Ends the polling thread as stop and removal do, then lets the next start poll again.
  void StopPollingThread() {
    Slot().PollingEnabled = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    AsSlotDriver([&] { status = slot::ccid_StopPolling(Ext(), TRUE, TRUE); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    Slot().PollingEnabled = 1;
  }
  void InsertCard() { root_.SetCard(Reader().SlotIndex, true); }
  void RemoveCard() { root_.SetCard(Reader().SlotIndex, false); }

  struct ExchangeResult {
    NTSTATUS status;
    ULONG answerLength;
    Bytes data;        // the buffer's first `capacity` bytes afterwards
    bool guardIntact;  // nothing was written behind the buffer's capacity
  };
  // One ccid_BulkExchange with `data` in a buffer of `capacity` bytes, guarded behind.
  // A zero capacity passes no buffer at all.
  ExchangeResult Exchange(UCHAR type, const Bytes& data, ULONG capacity,
                          ULONG answerPreset = 0x77) {
    constexpr UCHAR kGuard = 0xEE;
    Bytes buffer(std::max<std::size_t>(capacity, data.size()) + 16, kGuard);
    std::copy(data.begin(), data.end(), buffer.begin());
    ULONG answerLength = answerPreset;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    AsSlotDriver([&] {
      status = slot::ccid_BulkExchange(Ext(), type, capacity == 0 ? nullptr : buffer.data(),
                                       static_cast<ULONG>(data.size()), capacity, &answerLength);
    });
    bool intact = std::all_of(buffer.begin() + std::max<std::size_t>(capacity, data.size()),
                              buffer.end(), [](UCHAR b) { return b == kGuard; });
    return {status, answerLength, Bytes(buffer.begin(), buffer.begin() + capacity), intact};
  }

  // Sends an IOCTL_SMARTCARD_IS_PRESENT or IS_ABSENT request to the reader; SMCLIB parks it
  // unless the state already answers it. The fixture keeps the request until tear-down has
  // ended it.
  // `keep`: the request comes back to the test (ReaderRequest::Keep).
  ReaderRequest* SendTrackingRequest(ULONG code, bool keep = false) {
    ReaderRequest* request = requests_.emplace_back(std::make_unique<ReaderRequest>()).get();
    request->irp = IoBuildDeviceIoControlRequest(code, reader_, nullptr, 0, nullptr, 0, FALSE,
                                                 &request->done, &request->iosb);
    EXPECT_NE(request->irp, nullptr);
    if (keep) request->Keep();
    request->returned = IoCallDriver(reader_, request->irp);
    return request;
  }

  // The log's lines, each without its 21-character prefix and its CR LF.
  std::vector<std::string> LogTexts() {
    std::ifstream in(machine().driveC() / "rvq8pcsc_slot.log", std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t end = bytes.find("\r\n", start);
      if (end == std::string::npos) {
        ADD_FAILURE() << "a log line does not end in CR LF";
        break;
      }
      std::string line = bytes.substr(start, end - start);
      texts.push_back(line.size() >= 21 ? line.substr(21) : line);
      start = end + 2;
    }
    return texts;
  }
  std::vector<std::string> LogLines() {
    std::ifstream in(machine().driveC() / "rvq8pcsc_slot.log", std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = bytes.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
      lines.push_back(bytes.substr(start, end - start));
    }
    return lines;
  }
  void Trace(ULONG mask) { slot::VerboseMask = mask; }
  std::size_t CountLines(const std::string& text) {
    std::vector<std::string> texts = LogTexts();
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
  }

  static UNICODE_STRING Name(const char16_t* text) {
    UNICODE_STRING name;
    std::size_t length = std::char_traits<char16_t>::length(text);
    name.Length = static_cast<USHORT>(length * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    name.Buffer = const_cast<PWSTR>(text);
    return name;
  }

  // ---- Plug and Play ----
  platform::PnpManager& pnp() { return machine().pnp(); }
  // Waits until the PnP thread has done what was asked of it so far.
  void WaitForPnp() {
    EXPECT_EQ(pnp().RunExclusive([] { return STATUS_SUCCESS; }), STATUS_SUCCESS);
  }
  // The slot driver's reader device on the bus's child of `slotIndex`, or null.
  PDEVICE_OBJECT ReaderOnSlot(UCHAR slotIndex) {
    for (PDEVICE_OBJECT child : pnp().Node(bus_.coupler()).children) {
      if (ScriptedBus::SlotOf(child) != slotIndex) continue;
      for (PDEVICE_OBJECT d = child->AttachedDevice; d != nullptr; d = d->AttachedDevice) {
        if (d->DriverObject == slotDriver_) return d;
      }
    }
    return nullptr;
  }
  // Another slot of the coupler gets a child: the bus reports it and the PnP manager has the
  // slot driver add and start a reader on it, which is returned.
  PDEVICE_OBJECT PlugSlot(UCHAR slotIndex) {
    bus_.PlugSlot(slotIndex);
    IoInvalidateDeviceRelations(bus_.coupler(), BusRelations);
    WaitForPnp();
    return ReaderOnSlot(slotIndex);
  }
  // The slot's child is left out of the bus's next report: the PnP manager surprise-removes
  // and removes its reader.
  void UnplugSlot(UCHAR slotIndex) {
    bus_.UnplugSlot(slotIndex);
    IoInvalidateDeviceRelations(bus_.coupler(), BusRelations);
    WaitForPnp();
  }

  static constexpr char kServices[] = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

  ScriptedRoot root_;
  ScriptedBus bus_;
  bool plugged_ = false;
  PDRIVER_OBJECT slotDriver_ = nullptr;
  PDEVICE_OBJECT rootDevice_ = nullptr;  // the bus device the readers bind to
  PDEVICE_OBJECT reader_ = nullptr;
  platform::IoManager::UserHandle handle_;
  std::vector<std::unique_ptr<ReaderRequest>> requests_;
};

}  // namespace slottest
