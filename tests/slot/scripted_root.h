// The scripted root: what a reader of the slot driver binds to in the slot tests.
//
// ScriptedRoot is a fake of the root driver's bus requests: it serves the exchange 0x22CFA4
// (device control) and the slot-change word 0x22CFAC (internal device control) from a script
// of steps: answers, failure statuses, STATUS_MORE_PROCESSING_REQUIRED, and completions that go
// pending and come from another thread after some virtual time. It records every request it
// saw.
//
// ScriptedBus puts it where the real root stands, so that the PnP manager builds the reader
// with the real slot driver:
// - a coupler: a physical device of a small test driver ("rvq8scriptusb"), reported to the PnP
//   manager as a device of the root bus;
// - the bus driver installed for it ("rvq8scriptroot"): its AddDevice creates the bus device
//   "\Device\RVQ8-00" on the coupler, whose create, close, cleanup and device controls go to
//   the ScriptedRoot; its start is passed down; asked for its children, it reports one child
//   device per slot the test plugged, with the identifiers and answers of the root's slot
//   children (root/buspdo.cpp), and writes for each child reported for the first time the
//   volatile record Services\rvq8pcsc_root\Devices\DeviceNNN that the slot driver's AddDevice
//   reads, as the root does (root/pnp.cpp, Bus_WriteRecord);
// - a child left out of the next report (UnplugSlot), or every child when the coupler is
//   reported missing, is surprise-removed and removed by the PnP manager and deletes itself at
//   its removal;
// - the children answer every set-power and query-power with success, as the root's do,
//   unless the test has them refuse a device power-down (AnswerPowerDown).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/ex.h"
#include "platform/kernel/io.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/power.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/scheduler.h"
#include "platform/kernel/zw.h"
#include "root/busenum.h"
#include "slot/ccid.h"
#include "slot/usb_drv.h"

namespace slottest {

namespace slot = rvq8pcsc_slot;
using Bytes = std::vector<UCHAR>;

// ---- The scripted root --------------------------------------------------------------------------

// What the root does with one request.
struct RootStep {
  NTSTATUS status = STATUS_SUCCESS;  // completion status
  Bytes answer;          // exchange: the whole CCID answer; slot change: the 4-byte word
  bool echoSeq = true;   // exchange: the answer carries the command's bSeq
  bool pending = false;  // returns STATUS_PENDING; another thread completes it
  LONGLONG delayMs = 0;  // virtual time that thread waits before completing
};

// A CCID answer of `type` with `payload`, bStatus and bError. The payload goes in byte by
// byte: GCC 12 at -O3 took a block copy behind the header, in a copy of the routine made for an
// empty payload, for one out of bounds.
inline Bytes CcidAnswer(UCHAR type, const Bytes& payload, UCHAR status = 0, UCHAR error = 0) {
  Bytes message(slot::CcidHeaderSize, 0);
  message.reserve(slot::CcidHeaderSize + payload.size());
  message[0] = type;
  ULONG length = static_cast<ULONG>(payload.size());
  for (int i = 0; i < 4; ++i) message[1 + i] = static_cast<UCHAR>(length >> (8 * i));
  message[slot::CcidOffsetStatus] = status;
  message[slot::CcidOffsetError] = error;
  for (UCHAR byte : payload) message.push_back(byte);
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

 private:
  friend class ScriptedBus;  // its bus device hands the root its requests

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

// ---- The scripted bus -------------------------------------------------------------------------

// What the bus writes into the records of its children, as the root reads it from its coupler.
struct BusIdentity {
  ULONG rootInstance = 1;
  ULONG busIndex = 0;  // the bus device is "\Device\RVQ8-0<busIndex>"
  ULONG slotCount = 4;
  ULONG vendorId = 0x2A57;
  ULONG productId = 0x00AB;
};

class ScriptedBus {
 public:
  static constexpr char kCouplerDriver[] = "rvq8scriptusb";
  static constexpr char kBusService[] = "rvq8scriptroot";
  static constexpr char16_t kCouplerId[] = u"TEST\\RVQ8_SCRIPTED_COUPLER";

  ScriptedBus(ScriptedRoot* root, BusIdentity identity) : root_(root), identity_(identity) {}
  ScriptedBus(const ScriptedBus&) = delete;
  ScriptedBus& operator=(const ScriptedBus&) = delete;

  // Loads the coupler's driver, creates the coupler and installs the bus driver for it. The
  // bus stands in for the root: its records go under the root's service key, which installing
  // the root makes.
  void Install(platform::Machine& machine) {
    machine.registry().CreateKey(
        "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root");
    ASSERT_EQ(machine.io().LoadDriver(kCouplerDriver, CouplerEntry, &couplerDriver_),
              STATUS_SUCCESS);
    {
      platform::DriverCallScope scope(couplerDriver_);
      ASSERT_EQ(IoCreateDevice(couplerDriver_, sizeof(Header), nullptr, FILE_DEVICE_UNKNOWN,
                               FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &coupler_),
                STATUS_SUCCESS);
    }
    *static_cast<Header*>(coupler_->DeviceExtension) = Header{Kind::Coupler, this};
    coupler_->Flags |= DO_POWER_PAGABLE;
    coupler_->Flags &= ~DO_DEVICE_INITIALIZING;
    machine.pnp().Install(kCouplerId, kBusService, BusEntry);
  }
  // Deletes the coupler (once the PnP manager has let it go) and unloads its driver.
  void Uninstall(platform::Machine& machine) {
    if (coupler_ != nullptr) {
      platform::DriverCallScope scope(couplerDriver_);
      IoDeleteDevice(coupler_);
      coupler_ = nullptr;
    }
    if (couplerDriver_ != nullptr) {
      EXPECT_EQ(machine.io().UnloadDriver(couplerDriver_), STATUS_SUCCESS);
      couplerDriver_ = nullptr;
    }
  }

  // The slots whose children the next report of the bus holds (the test then has the PnP
  // manager ask: IoInvalidateDeviceRelations on the coupler).
  void PlugSlot(UCHAR slotIndex) {
    std::lock_guard<std::mutex> guard(mutex_);
    slots_.insert(slotIndex);
  }
  void UnplugSlot(UCHAR slotIndex) {
    std::lock_guard<std::mutex> guard(mutex_);
    slots_.erase(slotIndex);
  }

  // How the children answer a device set-power to less power than D0 from now on: with
  // `status` (STATUS_SUCCESS at first), completed in the sender's thread, raised to
  // DISPATCH_LEVEL when `atDispatchLevel` as a USB stack completes its requests.
  void AnswerPowerDown(NTSTATUS status, bool atDispatchLevel) {
    powerDownStatus_.store(status);
    powerDownAtDispatch_.store(atDispatchLevel);
  }

  PDEVICE_OBJECT coupler() const { return coupler_; }
  PDEVICE_OBJECT busDevice() {
    std::lock_guard<std::mutex> guard(mutex_);
    return fdo_;
  }
  // The slot of one of the bus's children, or -1 for another device.
  static int SlotOf(PDEVICE_OBJECT device) {
    auto* header = static_cast<Header*>(device->DeviceExtension);
    if (header == nullptr || header->kind != Kind::Child) return -1;
    return static_cast<Child*>(device->DeviceExtension)->slotIndex;
  }

 private:
  enum class Kind : ULONG { Coupler = 0x43504C52, Bus = 0x42555344, Child = 0x43484C44 };
  // The start of every device extension of both drivers.
  struct Header {
    Kind kind;
    ScriptedBus* bus;
  };
  struct BusDevice {
    Header header;
    PDEVICE_OBJECT lower;
  };
  struct Child {
    Header header;
    UCHAR slotIndex;
    bool reportedMissing;  // left out of a report: it deletes itself at its removal
  };

  static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  static NTSTATUS Kept(PIRP irp) {
    return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
  static NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
  }
  static NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID event) {
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  static NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
  }
  // A string (multi: followed by an empty one) in pool, as the PnP manager takes identifiers.
  static ULONG_PTR PoolText(const std::u16string& text, bool multi) {
    std::size_t units = text.size() + (multi ? 2 : 1);
    auto* buffer = static_cast<PWSTR>(ExAllocatePool(PagedPool, units * sizeof(WCHAR)));
    if (buffer == nullptr) return 0;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    if (multi) buffer[text.size() + 1] = 0;
    return reinterpret_cast<ULONG_PTR>(buffer);
  }
  static NTSTATUS Text(PIRP irp, const std::u16string& text, bool multi) {
    ULONG_PTR buffer = PoolText(text, multi);
    return buffer == 0 ? Complete(irp, STATUS_INSUFFICIENT_RESOURCES)
                       : Complete(irp, STATUS_SUCCESS, buffer);
  }

  // ---- The coupler: a device of the root bus, as a hub reports it ----

  static NTSTATUS CouplerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = Dispatch;
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
  }

  static NTSTATUS CouplerPnp(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
      case IRP_MN_QUERY_ID:
        switch (stack->Parameters.QueryId.IdType) {
          case BusQueryDeviceID: return Text(irp, kCouplerId, false);
          case BusQueryHardwareIDs: return Text(irp, kCouplerId, true);
          case BusQueryInstanceID: return Text(irp, u"1", false);
          default: return Kept(irp);
        }
      case IRP_MN_QUERY_CAPABILITIES:
      case IRP_MN_START_DEVICE:
      case IRP_MN_QUERY_STOP_DEVICE:
      case IRP_MN_CANCEL_STOP_DEVICE:
      case IRP_MN_STOP_DEVICE:
      case IRP_MN_QUERY_REMOVE_DEVICE:
      case IRP_MN_CANCEL_REMOVE_DEVICE:
      case IRP_MN_SURPRISE_REMOVAL:
      case IRP_MN_REMOVE_DEVICE:  // the test deletes the coupler
        return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
      default:
        return Kept(irp);
    }
  }

  // ---- The bus driver ----

  static NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = Dispatch;
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
  }

  static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT coupler) {
    ScriptedBus* bus = static_cast<Header*>(coupler->DeviceExtension)->bus;
    char16_t name[] = u"\\Device\\RVQ8-XX";
    name[13] = static_cast<char16_t>(u'0' + bus->identity_.busIndex / 10);
    name[14] = static_cast<char16_t>(u'0' + bus->identity_.busIndex % 10);
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, reinterpret_cast<PCWSTR>(name));
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(BusDevice), &deviceName,
                                     FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto* device = static_cast<BusDevice*>(fdo->DeviceExtension);
    *device = BusDevice{{Kind::Bus, bus}, nullptr};
    device->lower = IoAttachDeviceToDeviceStack(fdo, coupler);
    if (device->lower == nullptr) {
      IoDeleteDevice(fdo);
      return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard<std::mutex> guard(bus->mutex_);
    bus->fdo_ = fdo;
    return STATUS_SUCCESS;
  }

  NTSTATUS BusPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    auto* device = static_cast<BusDevice*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
      case IRP_MN_START_DEVICE:
        return Complete(irp, ForwardAndWait(device->lower, irp));
      case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) break;
        return Relations(fdo, device, irp);
      case IRP_MN_SURPRISE_REMOVAL:
        // The coupler is gone: so are its children, which the PnP manager removes first.
        for (PDEVICE_OBJECT child : children_) {
          static_cast<Child*>(child->DeviceExtension)->reportedMissing = true;
        }
        children_.clear();
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
      case IRP_MN_REMOVE_DEVICE: {
        for (PDEVICE_OBJECT child : children_) IoDeleteDevice(child);
        children_.clear();
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = device->lower;
        NTSTATUS status = PassDown(lower, irp);
        IoDetachDevice(lower);
        {
          std::lock_guard<std::mutex> guard(mutex_);
          fdo_ = nullptr;
        }
        IoDeleteDevice(fdo);
        return status;
      }
      case IRP_MN_QUERY_STOP_DEVICE:
      case IRP_MN_CANCEL_STOP_DEVICE:
      case IRP_MN_STOP_DEVICE:
      case IRP_MN_QUERY_REMOVE_DEVICE:
      case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
      default:
        break;
    }
    return PassDown(device->lower, irp);
  }

  // The bus's children: one per plugged slot, made at the first report that holds it; those of
  // slots unplugged since are left out and marked missing. Runs in the PnP thread, which alone
  // touches children_ and records_.
  NTSTATUS Relations(PDEVICE_OBJECT fdo, BusDevice* device, PIRP irp) {
    std::set<UCHAR> plugged;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      plugged = slots_;
    }
    std::erase_if(children_, [&](PDEVICE_OBJECT child) {
      auto* c = static_cast<Child*>(child->DeviceExtension);
      if (plugged.count(c->slotIndex) != 0) return false;
      c->reportedMissing = true;
      return true;
    });
    std::vector<UCHAR> firstReported;
    for (UCHAR slotIndex : plugged) {
      bool exists = std::any_of(children_.begin(), children_.end(), [&](PDEVICE_OBJECT child) {
        return static_cast<Child*>(child->DeviceExtension)->slotIndex == slotIndex;
      });
      if (exists) continue;
      PDEVICE_OBJECT pdo = nullptr;
      NTSTATUS status = IoCreateDevice(fdo->DriverObject, sizeof(Child), nullptr,
                                       FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME,
                                       FALSE, &pdo);
      if (!NT_SUCCESS(status)) return Complete(irp, status);
      *static_cast<Child*>(pdo->DeviceExtension) = Child{{Kind::Child, this}, slotIndex, false};
      pdo->Flags |= DO_POWER_PAGABLE;
      pdo->Flags &= ~DO_DEVICE_INITIALIZING;
      children_.push_back(pdo);
      firstReported.push_back(slotIndex);
    }
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePool(
        PagedPool, sizeof(DEVICE_RELATIONS) + children_.size() * sizeof(PDEVICE_OBJECT)));
    if (relations == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    relations->Count = static_cast<ULONG>(children_.size());
    for (std::size_t i = 0; i < children_.size(); ++i) {
      ObReferenceObject(children_[i]);
      relations->Objects[i] = children_[i];
    }
    // The PnP manager brings the new children up in the order reported, so the records are
    // numbered as the slot driver counts its additions.
    for (UCHAR slotIndex : firstReported) WriteRecord(records_++, slotIndex);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return PassDown(device->lower, irp);
  }

  // ---- The record Services\rvq8pcsc_root\Devices\DeviceNNN of a child ----

  static void CreateVolatileKey(const std::u16string& path) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(path.c_str()));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    HANDLE key = nullptr;
    ULONG disposition = 0;
    EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_VOLATILE,
                          &disposition),
              STATUS_SUCCESS);
    if (key != nullptr) ZwClose(key);
  }
  static void WriteValue(const std::u16string& path, const char16_t* valueName, ULONG type,
                         const void* data, ULONG size) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(path.c_str()));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    HANDLE key = nullptr;
    ASSERT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, reinterpret_cast<PCWSTR>(valueName));
    EXPECT_EQ(ZwSetValueKey(key, &value, 0, type, const_cast<void*>(data), size), STATUS_SUCCESS);
    ZwClose(key);
  }
  void WriteRecord(ULONG number, UCHAR slotIndex) {
    std::u16string devices =
        u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root\\Devices";
    CreateVolatileKey(devices);
    std::u16string record = devices + u"\\Device";
    record += static_cast<char16_t>(u'0' + number / 100 % 10);
    record += static_cast<char16_t>(u'0' + number / 10 % 10);
    record += static_cast<char16_t>(u'0' + number % 10);
    CreateVolatileKey(record);
    auto dword = [&](const char16_t* name, ULONG value) {
      WriteValue(record, name, REG_DWORD, &value, sizeof value);
    };
    std::u16string busName = u"\\Device\\RVQ8-";
    busName += static_cast<char16_t>(u'0' + identity_.busIndex / 10);
    busName += static_cast<char16_t>(u'0' + identity_.busIndex % 10);
    dword(u"RootInstance", identity_.rootInstance);
    dword(u"SlotInstance", number);
    dword(u"DeviceBusIndex", identity_.busIndex);
    WriteValue(record, u"DeviceBusName", REG_SZ, busName.c_str(),
               static_cast<ULONG>((busName.size() + 1) * sizeof(char16_t)));
    dword(u"SlotIndex", slotIndex);
    dword(u"SlotCount", identity_.slotCount);
    dword(u"UsbVendorId", identity_.vendorId);
    dword(u"UsbProductId", identity_.productId);
  }

  // ---- A child: the answers of the root's slot children ----

  static NTSTATUS ChildPnp(PDEVICE_OBJECT pdo, PIRP irp) {
    auto* child = static_cast<Child*>(pdo->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
      case IRP_MN_QUERY_ID:
        switch (stack->Parameters.QueryId.IdType) {
          case BusQueryDeviceID:
            return Text(irp, rvq8pcsc_root::ChildHardwareId, false);
          case BusQueryHardwareIDs:
          case BusQueryCompatibleIDs:
            return Text(irp, rvq8pcsc_root::ChildHardwareId, true);
          case BusQueryInstanceID: {
            std::u16string instance;
            instance += static_cast<char16_t>(u'0' + child->slotIndex / 10 % 10);
            instance += static_cast<char16_t>(u'0' + child->slotIndex % 10);
            return Text(irp, instance, false);
          }
          default:
            return Kept(irp);
        }
      case IRP_MN_QUERY_DEVICE_TEXT: {
        if (stack->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription) {
          return Kept(irp);
        }
        static const char16_t kHex[] = u"0123456789ABCDEF";
        std::u16string text = u"Brindlemax RVQ8 Family ";
        for (int shift = 28; shift >= 0; shift -= 4) text += kHex[(child->slotIndex >> shift) & 0xF];
        return Text(irp, text, false);
      }
      case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (caps == nullptr || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
          return Complete(irp, STATUS_UNSUCCESSFUL);
        }
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) {
          caps->DeviceState[s] = PowerDeviceD3;
        }
        caps->Address = child->slotIndex;
        caps->UINumber = child->slotIndex;
        caps->Flags = (caps->Flags & ~DEVICE_CAP_REMOVABLE) | DEVICE_CAP_EJECT_SUPPORTED |
                      DEVICE_CAP_SILENT_INSTALL | DEVICE_CAP_SURPRISE_REMOVAL_OK |
                      DEVICE_CAP_NO_DISPLAY_IN_UI;
        return Complete(irp, STATUS_SUCCESS);
      }
      case IRP_MN_QUERY_DEVICE_RELATIONS: {
        if (stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) return Kept(irp);
        auto* relations =
            static_cast<PDEVICE_RELATIONS>(ExAllocatePool(PagedPool, sizeof(DEVICE_RELATIONS)));
        if (relations == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        relations->Count = 1;
        relations->Objects[0] = pdo;
        ObReferenceObject(pdo);
        return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
      }
      case IRP_MN_START_DEVICE:
      case IRP_MN_QUERY_STOP_DEVICE:
      case IRP_MN_CANCEL_STOP_DEVICE:
      case IRP_MN_STOP_DEVICE:
      case IRP_MN_QUERY_REMOVE_DEVICE:
      case IRP_MN_CANCEL_REMOVE_DEVICE:
      case IRP_MN_SURPRISE_REMOVAL:
        return Complete(irp, STATUS_SUCCESS);
      case IRP_MN_REMOVE_DEVICE: {
        bool missing = child->reportedMissing;
        Complete(irp, STATUS_SUCCESS);
        if (missing) IoDeleteDevice(pdo);
        return STATUS_SUCCESS;
      }
      default:
        return Kept(irp);
    }
  }

  // ---- Dispatch of both drivers ----

  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* header = static_cast<Header*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_POWER) {
      PoStartNextPowerIrp(irp);
      if (header->kind == Kind::Bus) {
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(static_cast<BusDevice*>(device->DeviceExtension)->lower, irp);
      }
      if (stack->MinorFunction == IRP_MN_SET_POWER &&
          stack->Parameters.Power.Type == DevicePowerState &&
          stack->Parameters.Power.State.DeviceState > PowerDeviceD0) {
        return header->bus->AnswerPowerDownRequest(irp);
      }
      bool handled = stack->MinorFunction == IRP_MN_SET_POWER ||
                     stack->MinorFunction == IRP_MN_QUERY_POWER;
      return handled ? Complete(irp, STATUS_SUCCESS) : Kept(irp);
    }
    switch (header->kind) {
      case Kind::Coupler:
        return stack->MajorFunction == IRP_MJ_PNP ? CouplerPnp(irp) : Kept(irp);
      case Kind::Child:
        return stack->MajorFunction == IRP_MJ_PNP ? ChildPnp(device, irp) : Kept(irp);
      case Kind::Bus:
        if (stack->MajorFunction == IRP_MJ_PNP) return header->bus->BusPnp(device, irp);
        if (stack->MajorFunction == IRP_MJ_SYSTEM_CONTROL) {
          return PassDown(static_cast<BusDevice*>(device->DeviceExtension)->lower, irp);
        }
        return header->bus->root_->Serve(irp);
    }
    return Kept(irp);
  }

  NTSTATUS AnswerPowerDownRequest(PIRP irp) {
    const NTSTATUS status = powerDownStatus_.load();
    KIRQL irql = PASSIVE_LEVEL;
    const bool raise = powerDownAtDispatch_.load();
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &irql);
    Complete(irp, status);
    if (raise) KeLowerIrql(irql);
    return status;
  }

  ScriptedRoot* root_;
  BusIdentity identity_;
  std::atomic<NTSTATUS> powerDownStatus_{STATUS_SUCCESS};
  std::atomic<bool> powerDownAtDispatch_{false};
  PDRIVER_OBJECT couplerDriver_ = nullptr;
  PDEVICE_OBJECT coupler_ = nullptr;
  std::mutex mutex_;  // guards slots_ and fdo_
  std::set<UCHAR> slots_;
  PDEVICE_OBJECT fdo_ = nullptr;
  std::vector<PDEVICE_OBJECT> children_;  // reported and not missing; the PnP thread's
  ULONG records_ = 0;                     // records written; the PnP thread's
};

}  // namespace slottest
