// The root driver's test fixture: a booted system (host::System) with the root driver
// installed, and verbs that read as the story of a test: plug a coupler, start it, send bus
// requests, stall, cancel, stop, remove.
//
// Every Plug and Play step comes from the PnP manager, in its own order: the fixture's Plug,
// Start, QueryStop, CancelStop, Stop, SurpriseRemove and Remove run one of the manager's
// sequences (enumeration or enable, rebalance, report of a missing device, disable) in a
// thread of their own and pause it, through the manager's request hook, before the next
// request the test wants to look past. TearDown removes what is left and shuts the system
// down: every driver is unloaded with its leak checks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/system.h"
#include "platform/kernel/faults.h"
#include "platform/kernel/pnp.h"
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

class RootTest : public ::testing::Test {
 protected:
  RootTest() {
    host::SystemOptions options;
    options.machine = rvq8test::TestMachineOptions();
    options.rootIds.clear();  // the fixture installs the root driver itself (RootEntry)
    options.slotEntry = nullptr;  // the slot children stay without a reader: the root alone
    system_.emplace(std::move(options));
  }
  ~RootTest() override {
    // A failing test shows what fault injection did, so that the run can be replayed.
    if (::testing::Test::HasFailure()) {
      std::string faults = machine().faults().Report();
      if (!faults.empty()) std::printf("fault injection of this test:\n%s", faults.c_str());
    }
    if (verbThread_ != nullptr && !machine().crashed()) JoinVerb();
    if (machine().crashed()) pnp().SetRequestHook(nullptr);
    system_.reset();
  }

  void SetUp() override {
    firstDeviceIndex_.reset();
    ASSERT_EQ(machine().registry().SetDword(kRootServiceKey, "Verbose", verbose_), STATUS_SUCCESS);
    KeInitializeEvent(&attention_, NotificationEvent, FALSE);
    KeInitializeEvent(&resume_, SynchronizationEvent, FALSE);
    pnp().SetRequestHook([this](PDEVICE_OBJECT pdo, UCHAR minor) { Hook(pdo, minor); });
    for (const char16_t* id : kRootIds) pnp().Install(id, host::kRootService, RootEntry);
    system().Boot();
  }

  void TearDown() override {
    if (machine().crashed()) return;
    while (!buses_.empty()) Remove(buses_.back());
    if (phase_ != Phase::Idle) Finish();
    if (verbThread_ != nullptr) JoinVerb();
    BeforeShutDown();
    pnp().SetRequestHook(nullptr);
    system().ShutDown();  // every node removed, every driver unloaded with its leak checks
    TearDownDevice();
  }
  // The device below: unloaded after the root driver.
  virtual void TearDownDevice() = 0;
  // The verb that adds (and then starts) a bus device on the device below: its first
  // enumeration, or the enable of a device whose stack was removed.
  virtual NTSTATUS AddVerb() = 0;
  // Runs in the test's thread before the add.
  virtual void PreparePlug() {}
  // Runs before the system shuts down.
  virtual void BeforeShutDown() {}
  // The verb that reports the device below gone (surprise removal, then removal).
  virtual NTSTATUS MissingVerb() = 0;
  // Whether the device below answers a query-stop only when the test says (CancelStop).
  virtual bool LowerHoldsQueryStop() { return false; }
  virtual void HoldQueryStop() {}
  virtual void AnswerQueryStop(NTSTATUS) {}

  host::System& system() { return *system_; }
  platform::Machine& machine() { return system_->machine(); }
  platform::PnpManager& pnp() { return system_->pnp(); }
  platform::IoManager& io() { return machine().io(); }
  double NowMs() { return machine().scheduler().Now() / 10000.0; }

  // Lets every thread of the machine run until all wait again (a virtual millisecond).
  static void Settle() {
    LARGE_INTEGER interval;
    interval.QuadPart = -10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  // The root driver while the PnP manager has it loaded (it unloads it with its last device).
  PDRIVER_OBJECT rootDriver() { return pnp().Driver(host::kRootService); }
  static RootFdoContext* Ctx(PDEVICE_OBJECT bus) { return rvq8pcsc_root::Bus_Context(bus); }
  // The physical device the bus devices are added on (null before the first plug).
  PDEVICE_OBJECT watched() {
    std::lock_guard<std::mutex> guard(hookMutex_);
    return watched_;
  }
  // The bus device on the watched device, or null.
  PDEVICE_OBJECT BusOnWatched() {
    PDRIVER_OBJECT root = rootDriver();
    PDEVICE_OBJECT pdo = watched();
    if (pdo == nullptr || root == nullptr) return nullptr;
    for (PDEVICE_OBJECT d = pdo->AttachedDevice; d != nullptr; d = d->AttachedDevice) {
      if (d->DriverObject == root) return d;
    }
    return nullptr;
  }
  // The entry point the root driver is installed with.
  static PDRIVER_INITIALIZE RootEntryPoint() { return RootEntry; }
  // The DeviceIndex the next load of the root driver starts from (its DriverEntry sets 0).
  void SetFirstDeviceIndex(ULONG index) { firstDeviceIndex_ = index; }

  // ---- Plug and Play, through the PnP manager ----
  //
  // Each verb runs one of the PnP manager's sequences in a thread of its own and returns when
  // the manager is about to send the next request that matters to the test, so that the test
  // sees the bus device between two steps of the sequence, as the manager makes them:
  //   Plug            added; the start is next
  //   Start           started (the sequence ends), or its start failed and the removal is next
  //   QueryStop       the query-stop answered by the bus device; the stop (or, when the device
  //                   below refuses, the cancel) is next
  //   CancelStop      the device below refuses the query-stop; the manager cancels it
  //   Stop            stopped; the restart is next (Start)
  //   SurpriseRemove  surprise-removed; the removal is next
  //   Remove          removed (from any of the above, the manager's sequence is finished
  //                   first: a device added or stopped is started, then disabled)

  // Adds a bus device: the new bus device, or null (the status in *status).
  PDEVICE_OBJECT Plug(NTSTATUS* status = nullptr) {
    EXPECT_EQ(phase_, Phase::Idle) << "a Plug and Play sequence is still paused";
    PreparePlug();
    Run([this] { return AddVerb(); }, {IRP_MN_START_DEVICE});
    if (pausedAt() == IRP_MN_START_DEVICE) {
      phase_ = Phase::BeforeStart;
      PDEVICE_OBJECT bus = BusOnWatched();
      EXPECT_NE(bus, nullptr);
      if (bus != nullptr) buses_.push_back(bus);
      if (status != nullptr) *status = STATUS_SUCCESS;
      return bus;
    }
    NTSTATUS result = JoinVerb();
    if (status != nullptr) *status = result;
    EXPECT_EQ(BusOnWatched(), nullptr) << "a failed AddDevice left a device";
    return nullptr;
  }

  // Lets the start go: its status. A failed start stays before its removal (Remove).
  NTSTATUS Start(PDEVICE_OBJECT) {
    if (phase_ != Phase::BeforeStart) {
      ADD_FAILURE() << "no start to let go";
      return STATUS_UNSUCCESSFUL;
    }
    Resume({IRP_MN_REMOVE_DEVICE});
    if (pausedAt() == IRP_MN_REMOVE_DEVICE) {
      phase_ = Phase::BeforeRemove;
      return pnp().Node(watched_).lastStatus;
    }
    phase_ = Phase::Idle;
    return JoinVerb();
  }

  // A rebalance up to the bus device's answer to its query-stop: requests are held from now
  // on, and those in progress have ended.
  void QueryStop(PDEVICE_OBJECT) {
    ASSERT_EQ(phase_, Phase::Idle) << "a Plug and Play sequence is still paused";
    if (LowerHoldsQueryStop()) {
      HoldQueryStop();
      Run([this] { return pnp().Rebalance(watched_); }, {});
      phase_ = Phase::QueryStopHeld;
    } else {
      Run([this] { return pnp().Rebalance(watched_); }, {IRP_MN_STOP_DEVICE});
      EXPECT_EQ(pausedAt(), IRP_MN_STOP_DEVICE);
      phase_ = Phase::BeforeStop;
    }
  }

  // The device below refuses the query-stop: the PnP manager cancels it.
  void CancelStop(PDEVICE_OBJECT) {
    ASSERT_EQ(phase_, Phase::QueryStopHeld) << "CancelStop needs a device below that refuses";
    KeClearEvent(&attention_);
    AnswerQueryStop(STATUS_UNSUCCESSFUL);
    phase_ = Phase::Idle;
    EXPECT_EQ(JoinVerb(), STATUS_UNSUCCESSFUL);
  }

  // The stop: the bus device stopped; its restart is next.
  void Stop(PDEVICE_OBJECT) {
    if (phase_ == Phase::QueryStopHeld) {
      {
        std::lock_guard<std::mutex> guard(hookMutex_);
        pauseAt_ = {IRP_MN_START_DEVICE};
        pausedAt_ = kNone;
      }
      KeClearEvent(&attention_);
      AnswerQueryStop(STATUS_SUCCESS);
      KeWaitForSingleObject(&attention_, Executive, KernelMode, FALSE, nullptr);
    } else if (phase_ == Phase::BeforeStop) {
      Resume({IRP_MN_START_DEVICE});
    } else {
      ADD_FAILURE() << "Stop without a query-stop";
      return;
    }
    EXPECT_EQ(pausedAt(), IRP_MN_START_DEVICE);
    phase_ = pausedAt() == IRP_MN_START_DEVICE ? Phase::BeforeStart : Phase::Idle;
  }

  // The device reported gone, up to the bus device's surprise removal; its removal is next.
  void SurpriseRemove(PDEVICE_OBJECT) {
    if (phase_ == Phase::BeforeSurprise) {
      Resume({IRP_MN_REMOVE_DEVICE});
    } else {
      ASSERT_EQ(phase_, Phase::Idle) << "a Plug and Play sequence is still paused";
      Run([this] { return MissingVerb(); }, {IRP_MN_REMOVE_DEVICE});
    }
    EXPECT_EQ(pausedAt(), IRP_MN_REMOVE_DEVICE);
    phase_ = pausedAt() == IRP_MN_REMOVE_DEVICE ? Phase::BeforeRemove : Phase::Idle;
  }

  // Runs `unplug` (a verb that reports the watched device gone) up to the bus device's
  // surprise removal, which is next.
  void RunUnplug(std::function<NTSTATUS()> unplug) {
    ASSERT_EQ(phase_, Phase::Idle) << "a Plug and Play sequence is still paused";
    Run(std::move(unplug), {IRP_MN_SURPRISE_REMOVAL});
    if (pausedAt() == IRP_MN_SURPRISE_REMOVAL) {
      phase_ = Phase::BeforeSurprise;
    } else {
      JoinVerb();
    }
  }
  // The request the sequence is paused before (kNone: none).
  UCHAR paused() { return phase_ == Phase::Idle ? kNone : pausedAt(); }

  // Removal: the sequence in progress finishes; a started bus device is disabled (query-remove
  // and removal). The drain of every request, then the device goes.
  void Remove(PDEVICE_OBJECT bus) {
    std::erase(buses_, bus);
    bool removalNext = phase_ == Phase::BeforeRemove || phase_ == Phase::BeforeSurprise;
    Finish();
    if (!removalNext && pnp().Node(watched_).state == platform::DeviceNodeInfo::State::Started) {
      Run([this] { return pnp().Disable(watched_); }, {});
      EXPECT_EQ(JoinVerb(), STATUS_SUCCESS) << "the disable was refused";
    }
  }

  // Runs the paused sequence to its end.
  void Finish() {
    switch (phase_) {
      case Phase::Idle:
        return;
      case Phase::QueryStopHeld:
        KeClearEvent(&attention_);
        AnswerQueryStop(STATUS_SUCCESS);
        break;
      default:
        Resume({});
        break;
    }
    phase_ = Phase::Idle;
    JoinVerb();
  }

  // Runs `verb` in a thread of its own; returns when it is paused before one of `pauseAt`
  // for the watched device (any device while none is watched), when the device below holds
  // a request for the test, or when it has ended.
  void Run(std::function<NTSTATUS()> verb, std::set<UCHAR> pauseAt) {
    if (verbThread_ != nullptr) JoinVerb();
    {
      std::lock_guard<std::mutex> guard(hookMutex_);
      pauseAt_ = std::move(pauseAt);
      pausedAt_ = kNone;
    }
    verbDone_ = false;
    KeClearEvent(&attention_);
    verbBody_ = [this, verb = std::move(verb)] {
      verbStatus_ = verb();
      verbDone_ = true;
      KeSetEvent(&attention_, IO_NO_INCREMENT, FALSE);
    };
    verbThread_ = rvq8test::Spawn(&verbBody_);
    KeWaitForSingleObject(&attention_, Executive, KernelMode, FALSE, nullptr);
  }
  // Lets a paused sequence go on, to the next of `pauseAt` or its end.
  void Resume(std::set<UCHAR> pauseAt) {
    {
      std::lock_guard<std::mutex> guard(hookMutex_);
      pauseAt_ = std::move(pauseAt);
      pausedAt_ = kNone;
    }
    KeClearEvent(&attention_);
    KeSetEvent(&resume_, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&attention_, Executive, KernelMode, FALSE, nullptr);
  }
  // Waits for the verb's end: its status.
  NTSTATUS JoinVerb() {
    if (verbThread_ == nullptr) return verbStatus_;
    rvq8test::Join(verbThread_);
    verbThread_ = nullptr;
    return verbStatus_;
  }
  // For a device below that holds a request for the test: tells the fixture it waits.
  void Attention() { KeSetEvent(&attention_, IO_NO_INCREMENT, FALSE); }
  void Watch(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> guard(hookMutex_);
    watched_ = pdo;
  }
  UCHAR pausedAt() {
    std::lock_guard<std::mutex> guard(hookMutex_);
    return pausedAt_;
  }

  static constexpr UCHAR kNone = 0xFF;
  // The USB identifiers the root driver is installed for: the simulated coupler's and the
  // scripted device's.
  static constexpr const char16_t* kRootIds[] = {u"USB\\VID_2A57&PID_0108"};

  // ---- Reading the outcome ----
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

 private:
  enum class Phase { Idle, BeforeStart, BeforeStop, QueryStopHeld, BeforeSurprise, BeforeRemove };

  // The PnP manager's request hook: pauses the sequence before a chosen request.
  void Hook(PDEVICE_OBJECT pdo, UCHAR minor) {
    {
      std::lock_guard<std::mutex> guard(hookMutex_);
      if (pauseAt_.count(minor) == 0 || (watched_ != nullptr && pdo != watched_)) return;
      if (watched_ == nullptr) watched_ = pdo;
      pauseAt_.clear();
      pausedAt_ = minor;
    }
    KeSetEvent(&attention_, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&resume_, Executive, KernelMode, FALSE, nullptr);
  }

  // The root driver's entry as installed: the driver's own, then the first device index a
  // test asked for.
  static NTSTATUS RootEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    NTSTATUS status = rvq8pcsc_root::DriverEntry(driver, path);
    if (firstDeviceIndex_) rvq8pcsc_root::NextDeviceIndex = *firstDeviceIndex_;
    return status;
  }
  static inline std::optional<ULONG> firstDeviceIndex_;

  std::optional<host::System> system_;
  ULONG verbose_ = 0xFFFFFFFF;
  std::vector<PDEVICE_OBJECT> buses_;
  Phase phase_ = Phase::Idle;
  PDEVICE_OBJECT watched_ = nullptr;
  KEVENT attention_{};  // paused, a request held below, or the verb ended
  KEVENT resume_{};
  std::mutex hookMutex_;  // guards pauseAt_, pausedAt_ and watched_ for the hook
  std::set<UCHAR> pauseAt_;
  UCHAR pausedAt_ = kNone;
  HANDLE verbThread_ = nullptr;
  std::function<void()> verbBody_;
  std::atomic<bool> verbDone_{false};
  NTSTATUS verbStatus_ = STATUS_SUCCESS;
};

}  // namespace roottest
