// A reader of the slot driver in front of a scripted root, driven through the platform.
//
// The scripted root is a fake: a device "\Device\RVQ8-00" of a small test driver that serves
// the two private bus requests as the root driver will (the exchange 0x22CFA4 as device
// control, the slot-change word 0x22CFAC as internal device control) from a script of steps:
// answers, failure statuses, STATUS_MORE_PROCESSING_REQUIRED, and completions that go pending
// and come from another thread after some virtual time. It records every request it saw.
//
// The reader is set up as the slot driver's AddDevice does: a reader device of a small test
// slot driver with a SlotDeviceContext, SMCLIB's extension initialised with a 576-byte request
// buffer, the ReaderContext in 1200 bytes of "GCL2" pool, bound to the root through
// IoGetDeviceObjectPointer. The test slot driver's create starts polling (DispatchCreate), its
// cleanup ends a parked tracking request (DispatchCleanup), and its device control goes to
// SMCLIB. Tear-down releases everything and unloads both drivers, which makes the platform
// check that no pool, request, reference or handle was left behind.
//
// Verbs: Open, Close, AdvanceMs, InsertCard, RemoveCard, Answer / AnswerSlotChange (script
// the root), Exchange, SendTrackingRequest, Cancel; and the log read back with LogTexts.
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

#include "platform/kernel/ex.h"
#include "platform/kernel/faults.h"
#include "platform/kernel/io.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/scheduler.h"
#include "platform/kernel/zw.h"
#include "platform/smclib/smclib.h"
#include "slot/ccid.h"
#include "slot/trace.h"
#include "slot/usb_drv.h"
#include "tests/support/machine_fixture.h"

namespace slottest {

namespace slot = rvq8pcsc_slot;
using Bytes = std::vector<UCHAR>;

inline ULONG ReaderPoolTag() { return MakePoolTag('G', 'C', 'L', '2'); }

// ---- The scripted root --------------------------------------------------------------------------

// What the root does with one request.
struct RootStep {
  NTSTATUS status = STATUS_SUCCESS;  // completion status
  Bytes answer;          // exchange: the whole CCID answer; slot change: the 4-byte word
  bool echoSeq = true;   // exchange: the answer carries the command's bSeq
  bool pending = false;  // returns STATUS_PENDING; another thread completes it
  LONGLONG delayMs = 0;  // virtual time that thread waits before completing
};

// A CCID answer of `type` with `payload`, bStatus and bError.
inline Bytes CcidAnswer(UCHAR type, const Bytes& payload, UCHAR status = 0, UCHAR error = 0) {
  Bytes message(slot::CcidHeaderSize + payload.size(), 0);
  message[0] = type;
  ULONG length = static_cast<ULONG>(payload.size());
  for (int i = 0; i < 4; ++i) message[1 + i] = static_cast<UCHAR>(length >> (8 * i));
  message[slot::CcidOffsetStatus] = status;
  message[slot::CcidOffsetError] = error;
  std::copy(payload.begin(), payload.end(), message.begin() + slot::CcidHeaderSize);
  return message;
}
inline RootStep DataBlock(const Bytes& payload, UCHAR status = 0, UCHAR error = 0) {
  return {STATUS_SUCCESS, CcidAnswer(slot::RDR_to_PC_DataBlock, payload, status, error)};
}
inline RootStep SlotStatus(UCHAR status, UCHAR error = 0) {
  return {STATUS_SUCCESS, CcidAnswer(slot::RDR_to_PC_SlotStatus, {}, status, error)};
}
// A parameters answer of `length` payload bytes (5: T=0, 7: T=1).
inline RootStep ParametersOf(ULONG length) {
  return {STATUS_SUCCESS, CcidAnswer(slot::RDR_to_PC_Parameters, Bytes(length, 0x11))};
}
// Bytes as they are, sequence number included.
inline RootStep RawAnswer(const Bytes& bytes) { return {STATUS_SUCCESS, bytes, false}; }
inline RootStep Fails(NTSTATUS status) { return {status, {}}; }
inline RootStep MoreProcessing() { return Fails(STATUS_MORE_PROCESSING_REQUIRED); }
inline RootStep Pending(RootStep step, LONGLONG delayMs = 0) {
  step.pending = true;
  step.delayMs = delayMs;
  return step;
}

// What the root saw of one request.
struct SeenRequest {
  UCHAR major;
  ULONG code;
  ULONG inputLength;
  ULONG outputLength;
  Bytes message;           // an exchange: the header and dwLength payload bytes sent
  bool exchangeMutexHeld;  // ExchangeMutex was held by the sending thread
  KPRIORITY priority;      // of the sending thread
};

class ScriptedRoot {
 public:
  void Answer(RootStep step) {
    std::lock_guard<std::mutex> guard(mutex_);
    exchanges_.push_back(std::move(step));
  }
  void AnswerSlotChange(RootStep step) {
    std::lock_guard<std::mutex> guard(mutex_);
    slotChanges_.push_back(std::move(step));
  }
  // The word the root serves once its slot-change script is empty: type 0x50 and two bits
  // per slot, as the coupler's last notification left them.
  void SetCard(ULONG slotIndex, bool present) {
    std::lock_guard<std::mutex> guard(mutex_);
    word_[0] = slot::RDR_to_PC_NotifySlotChange;
    UCHAR& byte = word_[1 + slotIndex / 4];
    UCHAR bit = static_cast<UCHAR>(1u << (2 * (slotIndex % 4)));
    byte = static_cast<UCHAR>((present ? byte | bit : byte & ~bit) | (bit << 1));
  }
  void SetWord(const Bytes& word) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::copy(word.begin(), word.end(), word_);
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }
  std::vector<SeenRequest> Seen(ULONG code) {
    std::vector<SeenRequest> matching;
    for (const SeenRequest& request : Seen()) {
      if (request.code == code) matching.push_back(request);
    }
    return matching;
  }
  std::vector<Bytes> SentMessages() {
    std::vector<Bytes> messages;
    for (const SeenRequest& request : Seen(slot::IOCTL_BUS_CCID_EXCHANGE)) {
      messages.push_back(request.message);
    }
    return messages;
  }
  std::size_t UnusedExchangeSteps() {
    std::lock_guard<std::mutex> guard(mutex_);
    return exchanges_.size();
  }
  // Exchanges the root was serving at one time, at most.
  int MostExchangesAtOnce() {
    std::lock_guard<std::mutex> guard(mutex_);
    return mostAtOnce_;
  }
  // Waits for the threads that completed pending requests.
  void JoinCompleters() {
    std::vector<HANDLE> threads;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      threads.swap(completers_);
    }
    for (HANDLE thread : threads) {
      EXPECT_EQ(ZwWaitForSingleObject(thread, FALSE, nullptr), STATUS_SUCCESS);
      ZwClose(thread);
    }
  }

  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* root = *static_cast<ScriptedRoot**>(device->DeviceExtension);
    return root->Serve(irp);
  }

 private:
  struct Completion {
    ScriptedRoot* root;
    PIRP irp;
    RootStep step;
    bool exchange;
  };

  NTSTATUS Serve(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_CREATE || stack->MajorFunction == IRP_MJ_CLOSE ||
        stack->MajorFunction == IRP_MJ_CLEANUP) {
      return Finish(irp, RootStep{}, false);
    }
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    SeenRequest seen{stack->MajorFunction,
                     code,
                     stack->Parameters.DeviceIoControl.InputBufferLength,
                     stack->Parameters.DeviceIoControl.OutputBufferLength,
                     {},
                     KeReadStateMutex(&slot::ExchangeMutex) <= 0 &&
                         slot::ExchangeMutex.OwnerThread == KeGetCurrentThread(),
                     KeQueryPriorityThread(KeGetCurrentThread())};
    bool exchange =
        code == slot::IOCTL_BUS_CCID_EXCHANGE && stack->MajorFunction == IRP_MJ_DEVICE_CONTROL;
    bool slotChange = code == slot::IOCTL_BUS_GET_SLOT_CHANGE;
    RootStep step = Fails(STATUS_INVALID_PARAMETER);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (exchange) {
        ULONG declared = 0;
        for (int i = 0; i < 4; ++i) declared |= static_cast<ULONG>(buffer[1 + i]) << (8 * i);
        ULONG length = std::min<ULONG>(seen.inputLength, declared + slot::CcidHeaderSize);
        seen.message.assign(buffer, buffer + length);
        if (exchanges_.empty()) {
          ADD_FAILURE() << "the root got an exchange its script does not answer";
          step = Fails(STATUS_IO_DEVICE_ERROR);
        } else {
          step = exchanges_.front();
          exchanges_.pop_front();
        }
        if (step.echoSeq && step.answer.size() > slot::CcidOffsetSeq) {
          step.answer[slot::CcidOffsetSeq] = buffer[slot::CcidOffsetSeq];
        }
        mostAtOnce_ = std::max(mostAtOnce_, ++atOnce_);
      } else if (slotChange) {
        if (!slotChanges_.empty()) {
          step = slotChanges_.front();
          slotChanges_.pop_front();
        } else {
          step = RootStep{STATUS_SUCCESS, Bytes(word_, word_ + 4)};
        }
      }
      seen_.push_back(seen);
    }
    if (!step.pending) return Finish(irp, step, exchange);
    IoMarkIrpPending(irp);
    auto* completion = new Completion{this, irp, step, exchange};
    HANDLE thread = nullptr;
    NTSTATUS created = PsCreateSystemThread(
        &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
        [](PVOID context) {
          std::unique_ptr<Completion> completion(static_cast<Completion*>(context));
          if (completion->step.delayMs > 0) {
            LARGE_INTEGER interval;
            interval.QuadPart = -completion->step.delayMs * 10'000;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
          }
          completion->root->Finish(completion->irp, completion->step, completion->exchange);
        },
        completion);
    EXPECT_EQ(created, STATUS_SUCCESS);
    std::lock_guard<std::mutex> guard(mutex_);
    completers_.push_back(thread);
    return STATUS_PENDING;
  }

  NTSTATUS Finish(PIRP irp, const RootStep& step, bool exchange) {
    if (exchange) {
      std::lock_guard<std::mutex> guard(mutex_);
      --atOnce_;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    if (NT_SUCCESS(step.status) && !step.answer.empty()) {
      ULONG length = std::min<ULONG>(static_cast<ULONG>(step.answer.size()),
                                     stack->Parameters.DeviceIoControl.OutputBufferLength);
      std::memcpy(irp->AssociatedIrp.SystemBuffer, step.answer.data(), length);
      irp->IoStatus.Information = length;
    }
    irp->IoStatus.Status = step.status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return step.status;
  }

  std::mutex mutex_;  // guards everything below
  std::deque<RootStep> exchanges_;
  std::deque<RootStep> slotChanges_;
  UCHAR word_[4] = {};
  std::vector<SeenRequest> seen_;
  std::vector<HANDLE> completers_;
  int atOnce_ = 0;
  int mostAtOnce_ = 0;
};

inline NTSTATUS RootDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = ScriptedRoot::Dispatch;
  driver->DriverUnload = [](PDRIVER_OBJECT) {};
  return STATUS_SUCCESS;
}

// ---- The test slot driver -----------------------------------------------------------------------

inline NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// What the slot driver's own dispatch routines do with the reader logic: an open starts
// polling; a cleanup ends the parked tracking request through its cancel routine, with the
// cancel spin lock taken first (so the request cannot be completed under its feet);
// device control goes to SMCLIB.
inline NTSTATUS SlotDispatch(PDEVICE_OBJECT device, PIRP irp) {
  slot::SlotDeviceContext* context = slot::SlotContextOf(device);
  PSMARTCARD_EXTENSION extension = &context->SmartcardExtension;
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
      return CompleteWith(irp, slot::ccid_StartPolling(device));
    case IRP_MJ_CLEANUP: {
      KIRQL irql;
      IoAcquireCancelSpinLock(&irql);
      PIRP parked = __atomic_load_n(&extension->OsData->NotificationIrp, __ATOMIC_SEQ_CST);
      if (parked != nullptr) {
        parked->CancelIrql = irql;
        slot::SCR_CancelCardTracking(device, parked);
      } else {
        IoReleaseCancelSpinLock(irql);
      }
      return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_DEVICE_CONTROL:
      return SmartcardDeviceControl(extension, irp);
    default:
      return CompleteWith(irp, STATUS_SUCCESS);
  }
}

inline NTSTATUS SlotDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = SlotDispatch;
  driver->DriverUnload = [](PDRIVER_OBJECT) {};
  return STATUS_SUCCESS;
}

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
  void SetUp() override {
    slot::dbg_LoadDriver();
    slot::ccid_InitializeDriver();
    platform::IoManager& io = machine().io();
    ASSERT_EQ(io.LoadDriver("scriptroot", RootDriverEntry, &rootDriver_), STATUS_SUCCESS);
    ASSERT_EQ(io.LoadDriver("rvq8slottest", SlotDriverEntry, &slotDriver_), STATUS_SUCCESS);

    UNICODE_STRING name = Name(u"\\Device\\RVQ8-00");
    ASSERT_EQ(IoCreateDevice(rootDriver_, sizeof(ScriptedRoot*), &name, FILE_DEVICE_UNKNOWN, 0,
                             FALSE, &rootDevice_),
              STATUS_SUCCESS);
    *static_cast<ScriptedRoot**>(rootDevice_->DeviceExtension) = &root_;
    rootDevice_->Flags &= ~DO_DEVICE_INITIALIZING;

    AsSlotDriver([&] { AddReader(); });
  }

  void TearDown() override {
    AsSlotDriver([&] { RemoveReader(); });
    for (const auto& request : requests_) {
      request->Wait();
      request->Release();
    }
    root_.JoinCompleters();
    if (rootDevice_ != nullptr) IoDeleteDevice(rootDevice_);
    platform::IoManager& io = machine().io();
    if (slotDriver_ != nullptr) {
      EXPECT_EQ(io.UnloadDriver(slotDriver_), STATUS_SUCCESS);
    }
    if (rootDriver_ != nullptr) {
      EXPECT_EQ(io.UnloadDriver(rootDriver_), STATUS_SUCCESS);
    }
    slot::VerboseMask = 0;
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

  ScriptedRoot root_;
  PDRIVER_OBJECT rootDriver_ = nullptr;
  PDRIVER_OBJECT slotDriver_ = nullptr;
  PDEVICE_OBJECT rootDevice_ = nullptr;
  PDEVICE_OBJECT reader_ = nullptr;
  platform::IoManager::UserHandle handle_;
  std::vector<std::unique_ptr<ReaderRequest>> requests_;

 private:
  void AddReader() { CreateReader(2, &reader_); }
  void RemoveReader() {
    if (handle_) Close();
    DestroyReader(reader_);
    reader_ = nullptr;
  }

 protected:
  // AddDevice's part that the reader logic relies on: a reader of slot `slotIndex` of the
  // scripted root's coupler, in *out.
  void CreateReader(UCHAR slotIndex, PDEVICE_OBJECT* out) {
    ASSERT_EQ(IoCreateDevice(slotDriver_, sizeof(slot::SlotDeviceContext), nullptr,
                             FILE_DEVICE_SMARTCARD, FILE_DEVICE_SECURE_OPEN, FALSE, out),
              STATUS_SUCCESS);
    PDEVICE_OBJECT device = *out;
    slot::SlotDeviceContext& context = *slot::SlotContextOf(device);
    PSMARTCARD_EXTENSION extension = &context.SmartcardExtension;
    auto* record = static_cast<slot::ReaderContext*>(
        ExAllocatePoolWithTag(NonPagedPool, slot::ReaderContextAllocation, ReaderPoolTag()));
    ASSERT_NE(record, nullptr);
    std::memset(record, 0, slot::ReaderContextAllocation);
    slot::ccid_InitializeReader(record);
    extension->ReaderExtension = record;
    extension->Version = SMCLIB_VERSION;
    extension->SmartcardRequest.BufferSize = slot::SmartcardRequestBufferSize;
    ASSERT_EQ(SmartcardInitialize(extension), STATUS_SUCCESS);
    extension->ReaderFunction[RDF_CARD_POWER] = slot::SCR_ReaderPower;
    extension->ReaderFunction[RDF_TRANSMIT] = slot::SCR_Transmit;
    extension->ReaderFunction[RDF_CARD_TRACKING] = slot::SCR_CardTracking;
    extension->ReaderFunction[RDF_SET_PROTOCOL] = slot::SCR_SetProtocol;
    extension->OsData->DeviceObject = device;
    UNICODE_STRING name = Name(u"\\Device\\RVQ8-00");
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &record->RootFileObject,
                                       &record->RootDevice),
              STATUS_SUCCESS);
    record->RootInstance = 1;
    record->UsbProductId = 0x00AB;
    record->SlotIndex = slotIndex;
    record->SlotCount = 4;

    context.Signature = slot::SlotDeviceSignature;
    context.DeviceObject = device;
    context.DeviceState = slot::NotStarted;
    context.PreviousDeviceState = slot::NotStarted;
    KeInitializeSpinLock(&context.StateLock);
    context.SystemPowerState = PowerSystemWorking;
    context.DevicePowerState = PowerDeviceD0;
    context.QueueState = slot::HoldRequests;
    InitializeListHead(&context.NewRequestsQueue);
    KeInitializeSpinLock(&context.QueueLock);
    KeInitializeEvent(&context.RemoveEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&context.StopEvent, SynchronizationEvent, TRUE);
    context.OutstandingIO = 1;
    KeInitializeSpinLock(&context.IOCountLock);
    context.OpenCounter = slot::SlotOpenCounterStart;
    context.PollingEnabled = 1;
    std::memset(context.SlotChangeWord, 0, sizeof context.SlotChangeWord);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
  }

  // The removal's part: end polling, the parked request, SMCLIB, the record, the binding.
  void DestroyReader(PDEVICE_OBJECT device) {
    if (device == nullptr) return;
    slot::SlotDeviceContext& context = *slot::SlotContextOf(device);
    PSMARTCARD_EXTENSION extension = &context.SmartcardExtension;
    slot::ReaderContext* record = extension->ReaderExtension;
    if (extension->OsData != nullptr) slot::SCR_CompleteCardTracking(extension);
    context.PollingEnabled = 0;
    if (record != nullptr) {
      EXPECT_EQ(slot::ccid_StopPolling(extension, TRUE, TRUE), STATUS_SUCCESS);
      EXPECT_EQ(record->PollingThread, nullptr);
    }
    SmartcardExit(extension);
    if (record != nullptr) {
      if (record->RootFileObject != nullptr) ObDereferenceObject(record->RootFileObject);
      ExFreePoolWithTag(record, ReaderPoolTag());
      extension->ReaderExtension = nullptr;
    }
    IoDeleteDevice(device);
  }
};

}  // namespace slottest
