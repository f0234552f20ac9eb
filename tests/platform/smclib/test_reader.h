// A fake reader driver for the library's tests: one reader device whose device-control
// dispatch is SmartcardDeviceControl, and whose reader callbacks record each call and answer
// as the test says. The card-tracking callback behaves as a reader driver's must: it makes the
// parked request cancelable, and the reader's card reports complete it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/machine.h"
#include "platform/smclib/smclib.h"
#include "tests/support/machine_fixture.h"

namespace smctest {

using Bytes = std::vector<UCHAR>;
using Answer = std::function<NTSTATUS(PSMARTCARD_EXTENSION)>;

// What a callback saw when it was called.
struct Call {
  ULONG function;  // RDF_*
  ULONG major;
  ULONG minor;
  Bytes request;   // IoRequest.RequestBuffer, RequestBufferLength bytes
  ULONG replyLength;
  bool replyIsRequest;  // ReplyBuffer and RequestBuffer are the same memory
};

struct TestReader {
  SMARTCARD_EXTENSION extension{};
  PDEVICE_OBJECT device = nullptr;
  std::array<Answer, RDF_FUNCTION_COUNT> answer;  // none: the callback answers success
  std::mutex mutex;                               // guards calls
  std::vector<Call> calls;

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  void SetState(ULONG state) {
    KIRQL irql;
    KeAcquireSpinLock(&extension.OsData->SpinLock, &irql);
    extension.ReaderCapabilities.CurrentState = state;
    KeReleaseSpinLock(&extension.OsData->SpinLock, irql);
  }
  PIRP Parked() {
    KIRQL irql;
    KeAcquireSpinLock(&extension.OsData->SpinLock, &irql);
    PIRP irp = extension.OsData->NotificationIrp;
    KeReleaseSpinLock(&extension.OsData->SpinLock, irql);
    return irp;
  }
};

struct ReaderDeviceContext {
  TestReader* reader;
};

inline TestReader& ReaderOf(PSMARTCARD_EXTENSION extension) {
  return *static_cast<ReaderDeviceContext*>(extension->OsData->DeviceObject->DeviceExtension)
              ->reader;
}

inline void CompleteTracking(PSMARTCARD_EXTENSION extension);

// The reader's cancel routine for the parked tracking request.
inline void CancelTracking(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  CompleteTracking(&static_cast<ReaderDeviceContext*>(device->DeviceExtension)->reader->extension);
}

// Takes the parked request out (spin lock, then cancel spin lock) and completes it.
inline void CompleteTracking(PSMARTCARD_EXTENSION extension) {
  KIRQL irql, cancelIrql;
  KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
  IoAcquireCancelSpinLock(&cancelIrql);
  PIRP irp = extension->OsData->NotificationIrp;
  extension->OsData->NotificationIrp = nullptr;
  bool cancelled = false;
  if (irp != nullptr) {
    IoSetCancelRoutine(irp, nullptr);
    cancelled = irp->Cancel != FALSE;  // IoCancelIrp writes it under the cancel spin lock
  }
  IoReleaseCancelSpinLock(cancelIrql);
  KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
  if (irp == nullptr) return;
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = cancelled ? STATUS_CANCELLED : STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// A card insertion or removal: new state, and the parked request completed when it changed.
inline void ReportCard(PSMARTCARD_EXTENSION extension, bool present) {
  KIRQL irql;
  KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
  ULONG& state = extension->ReaderCapabilities.CurrentState;
  bool changed = present ? state < SCARD_PRESENT : state >= SCARD_PRESENT;
  state = present ? SCARD_PRESENT : SCARD_ABSENT;
  KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
  if (changed) CompleteTracking(extension);
}

// The tracking behaviour of a reader driver: make the parked request cancelable.
inline NTSTATUS ArmTracking(PSMARTCARD_EXTENSION extension) {
  KIRQL irql, cancelIrql;
  KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
  IoAcquireCancelSpinLock(&cancelIrql);
  if (extension->OsData->NotificationIrp != nullptr) {
    IoSetCancelRoutine(extension->OsData->NotificationIrp, CancelTracking);
  }
  IoReleaseCancelSpinLock(cancelIrql);
  KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
  return STATUS_PENDING;
}

template <ULONG Function>
NTSTATUS RecordingCallback(PSMARTCARD_EXTENSION extension) {
  TestReader& reader = ReaderOf(extension);
  const SMARTCARD_IO_REQUEST& io = extension->IoRequest;
  Call call{Function,
            extension->MajorIoControlCode,
            extension->MinorIoControlCode,
            io.RequestBuffer ? Bytes(io.RequestBuffer, io.RequestBuffer + io.RequestBufferLength)
                             : Bytes{},
            io.ReplyBufferLength,
            io.RequestBuffer != nullptr && io.RequestBuffer == io.ReplyBuffer};
  Answer answer;
  {
    std::lock_guard<std::mutex> guard(reader.mutex);
    reader.calls.push_back(call);
    answer = reader.answer[Function];
  }
  if (answer) return answer(extension);
  return Function == RDF_CARD_TRACKING ? ArmTracking(extension) : STATUS_SUCCESS;
}

inline NTSTATUS ReaderDispatch(PDEVICE_OBJECT device, PIRP irp) {
  TestReader& reader = *static_cast<ReaderDeviceContext*>(device->DeviceExtension)->reader;
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    return SmartcardDeviceControl(&reader.extension, irp);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

inline void ReaderUnload(PDRIVER_OBJECT) {}

inline NTSTATUS ReaderEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = ReaderDispatch;
  driver->DriverUnload = ReaderUnload;
  return STATUS_SUCCESS;
}

// A device-control request built by the calling thread; Send returns what IoCallDriver did.
// Keep() makes it come back to the test instead of finishing by itself, so that the test may
// cancel it until Wait, also after it completed.
struct Ioctl {
  KEVENT done;
  KEVENT back;  // a kept request: set when it came back
  IO_STATUS_BLOCK iosb{};
  Bytes input;
  Bytes output;
  PIRP irp = nullptr;
  bool kept = false;

  Ioctl(PDEVICE_OBJECT device, ULONG code, Bytes in, ULONG outLength)
      : input(std::move(in)), output(outLength, 0xEE) {
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    KeInitializeEvent(&back, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(code, device, input.data(),
                                        static_cast<ULONG>(input.size()), output.data(),
                                        outLength, FALSE, &done, &iosb);
  }
  Ioctl(const Ioctl&) = delete;
  Ioctl& operator=(const Ioctl&) = delete;

  void Keep() {
    kept = true;
    IoSetCompletionRoutine(irp, TakeBack, this, TRUE, TRUE, TRUE);
  }
  NTSTATUS Send(PDEVICE_OBJECT device) { return IoCallDriver(device, irp); }
  // Waits for the completion; a kept request then finishes.
  void Wait() {
    if (kept) {
      KeWaitForSingleObject(&back, Executive, KernelMode, FALSE, nullptr);
      kept = false;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  bool Done() { return KeReadStateEvent(kept ? &back : &done) != 0; }
  // The output the caller received.
  Bytes Returned() const { return Bytes(output.begin(), output.begin() + iosb.Information); }

 private:
  static NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(&static_cast<Ioctl*>(context)->back, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
};

inline Bytes Ulong(ULONG value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

inline ULONG AsUlong(const Bytes& bytes) {
  ULONG value = 0;
  std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
  return value;
}

// `atr` followed by its check byte TCK: the XOR of every byte after TS.
inline Bytes WithTck(Bytes atr) {
  UCHAR check = 0;
  for (std::size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  atr.push_back(check);
  return atr;
}

// A machine with one reader of the fake driver, its library state initialised.
class ReaderTest : public rvq8test::MachineTest {
 public:
  ReaderTest() {
    EXPECT_EQ(io().LoadDriver("smctest", ReaderEntry, &driver_), STATUS_SUCCESS);
    platform::DriverCallScope scope(driver_);
    EXPECT_EQ(IoCreateDevice(driver_, sizeof(ReaderDeviceContext), nullptr,
                             FILE_DEVICE_SMARTCARD, 0, FALSE, &reader_.device),
              STATUS_SUCCESS);
    static_cast<ReaderDeviceContext*>(reader_.device->DeviceExtension)->reader = &reader_;
    reader_.device->Flags &= ~DO_DEVICE_INITIALIZING;
    SMARTCARD_EXTENSION& extension = reader_.extension;
    extension.Version = SMCLIB_VERSION;
    extension.SmartcardRequest.BufferSize = 576;
    EXPECT_EQ(SmartcardInitialize(&extension), STATUS_SUCCESS);
    extension.OsData->DeviceObject = reader_.device;
    extension.ReaderFunction[RDF_CARD_POWER] = RecordingCallback<RDF_CARD_POWER>;
    extension.ReaderFunction[RDF_TRANSMIT] = RecordingCallback<RDF_TRANSMIT>;
    extension.ReaderFunction[RDF_CARD_TRACKING] = RecordingCallback<RDF_CARD_TRACKING>;
    extension.ReaderFunction[RDF_SET_PROTOCOL] = RecordingCallback<RDF_SET_PROTOCOL>;
    extension.ReaderFunction[RDF_IOCTL_VENDOR] = RecordingCallback<RDF_IOCTL_VENDOR>;
    extension.ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    extension.ReaderCapabilities.CurrentState = SCARD_ABSENT;
  }

  // Unloading checks that the library gave back all it took from the driver's pool.
  ~ReaderTest() override {
    try {
      {
        platform::DriverCallScope scope(driver_);
        CompleteTracking(&reader_.extension);
        SmartcardExit(&reader_.extension);
        IoDeleteDevice(reader_.device);
      }
      EXPECT_EQ(io().UnloadDriver(driver_), STATUS_SUCCESS);
    } catch (const platform::BugCheckError& error) {
      ADD_FAILURE() << "tear-down: " << error.what();
    }
  }

  platform::IoManager& io() { return machine().io(); }
  PSMARTCARD_EXTENSION extension() { return &reader_.extension; }

  struct Outcome {
    NTSTATUS status;
    Bytes output;
  };
  // Sends a request that completes in the call and returns its status and output.
  Outcome Send(ULONG code, Bytes input, ULONG outLength) {
    Ioctl request(reader_.device, code, std::move(input), outLength);
    NTSTATUS returned = request.Send(reader_.device);
    EXPECT_NE(returned, STATUS_PENDING);
    EXPECT_TRUE(request.Done());
    EXPECT_EQ(returned, request.iosb.Status);
    return {request.iosb.Status, request.Returned()};
  }

  void SetAtr(const Bytes& atr) {
    std::memcpy(reader_.extension.CardCapabilities.ATR.Buffer, atr.data(), atr.size());
    reader_.extension.CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
  }

  PDRIVER_OBJECT driver_ = nullptr;
  TestReader reader_;
};

}  // namespace smctest
