// A tiny driver for the I/O manager's tests, and a fixture that loads it.
//
// Every device of the test driver carries a TestDevice (through its extension) that records
// the requests it receives and says what to do with them: a handler per major function, or by
// default pass the request down (when attached to a lower device) or complete it with success.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/scheduler.h"
#include "tests/support/machine_fixture.h"

namespace iotest {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

struct Seen {
  UCHAR major;
  KPROCESSOR_MODE mode;
  PFILE_OBJECT file;
};

// The behaviour and the record of one device of the test driver.
struct TestDevice {
  PDEVICE_OBJECT self = nullptr;
  PDEVICE_OBJECT lower = nullptr;  // what the device is attached to
  Handler handler[IRP_MJ_MAXIMUM_FUNCTION + 1];
  std::mutex mutex;  // guards seen
  std::vector<Seen> seen;

  std::vector<UCHAR> Majors() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<UCHAR> majors;
    for (const Seen& s : seen) majors.push_back(s.major);
    return majors;
  }
  std::size_t Count(UCHAR major) {
    std::lock_guard<std::mutex> guard(mutex);
    std::size_t n = 0;
    for (const Seen& s : seen) n += s.major == major;
    return n;
  }
};

struct TestExtension {
  TestDevice* device;
};

inline TestDevice& Of(PDEVICE_OBJECT device) {
  return *static_cast<TestExtension*>(device->DeviceExtension)->device;
}

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

inline NTSTATUS TestDispatch(PDEVICE_OBJECT device, PIRP irp) {
  TestDevice& test = Of(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  {
    std::lock_guard<std::mutex> guard(test.mutex);
    test.seen.push_back(Seen{stack->MajorFunction, irp->RequestorMode, stack->FileObject});
  }
  if (test.handler[stack->MajorFunction]) return test.handler[stack->MajorFunction](device, irp);
  if (test.lower != nullptr) return PassDown(test.lower, irp);
  return Complete(irp, STATUS_SUCCESS);
}

inline void TestUnload(PDRIVER_OBJECT) {}

inline NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = TestDispatch;
  driver->DriverUnload = TestUnload;
  return STATUS_SUCCESS;
}

// A notification event on the caller's stack.
struct Event {
  KEVENT event;
  Event() { KeInitializeEvent(&event, NotificationEvent, FALSE); }
  Event(const Event&) = delete;  // the wait list points into the object
  Event& operator=(const Event&) = delete;
  void Set() { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); }
  void Wait() { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }
  bool IsSet() { return KeReadStateEvent(&event) != 0; }
};

// Runs `body` on a new system thread; Join waits for its end.
inline HANDLE StartThread(std::function<void()> body) {
  auto* heap = new std::function<void()>(std::move(body));
  HANDLE handle = nullptr;
  EXPECT_EQ(PsCreateSystemThread(
                &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID context) {
                  auto* f = static_cast<std::function<void()>*>(context);
                  (*f)();
                  delete f;
                },
                heap),
            STATUS_SUCCESS);
  return handle;
}

inline void Join(HANDLE thread) {
  EXPECT_EQ(ZwWaitForSingleObject(thread, FALSE, nullptr), STATUS_SUCCESS);
  ZwClose(thread);
}

inline void SleepMs(std::int64_t ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -ms * 10'000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// One parked request of a device, with the cancel hand-shake of the cancel spin lock: the
// request is parked and unparked under it, and whoever clears the cancel routine completes it.
struct Parking {
  PIRP irp = nullptr;  // guarded by the cancel spin lock
  Event parked;
  // What the cancel routine saw.
  KIRQL routineIrql = 0xFF;
  KIRQL cancelIrql = 0xFF;
  bool heldCancelLock = false;
  bool cancelFlag = false;
  bool routineCleared = false;
};

inline bool CancelLockHeldHere() {
  return __atomic_load_n(platform::Machine::Current().io().cancelLock(), __ATOMIC_SEQ_CST) ==
         static_cast<KSPIN_LOCK>(platform::CurrentThread().id);
}

inline void CancelParked(PDEVICE_OBJECT, PIRP irp) {
  auto* parking = static_cast<Parking*>(irp->Tail.Overlay.DriverContext[0]);
  parking->routineIrql = KeGetCurrentIrql();
  parking->cancelIrql = irp->CancelIrql;
  parking->heldCancelLock = CancelLockHeldHere();
  parking->cancelFlag = irp->Cancel != 0;
  parking->routineCleared = irp->CancelRoutine == nullptr;
  if (parking->irp == irp) parking->irp = nullptr;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED);
}

// Parks `irp` (marked pending) and returns STATUS_PENDING; cancelable with CancelParked.
inline NTSTATUS Park(Parking& parking, PIRP irp, bool cancelable = true) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  irp->Tail.Overlay.DriverContext[0] = &parking;
  IoMarkIrpPending(irp);
  if (cancelable) IoSetCancelRoutine(irp, CancelParked);
  parking.irp = irp;
  IoReleaseCancelSpinLock(irql);
  parking.parked.Set();
  return STATUS_PENDING;
}

// Takes the parked request back; null when cancel took it first.
inline PIRP Unpark(Parking& parking) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP irp = parking.irp;
  parking.irp = nullptr;
  if (irp != nullptr) IoSetCancelRoutine(irp, nullptr);
  IoReleaseCancelSpinLock(irql);
  return irp;
}

// A device-control request built for `device` by the test thread.
struct Request {
  Event done;
  IO_STATUS_BLOCK iosb{};
  PIRP irp = nullptr;
  static constexpr ULONG kCode =
      CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

  explicit Request(PDEVICE_OBJECT device, ULONG code = kCode, PVOID in = nullptr,
                   ULONG inLength = 0, PVOID out = nullptr, ULONG outLength = 0,
                   bool internal = false) {
    irp = IoBuildDeviceIoControlRequest(code, device, in, inLength, out, outLength,
                                        internal ? TRUE : FALSE, &done.event, &iosb);
  }
};

class IoTest : public rvq8test::MachineTest {
 protected:
  explicit IoTest(platform::MachineOptions options = rvq8test::TestMachineOptions())
      : MachineTest(std::move(options)) {
    EXPECT_EQ(io().LoadDriver("iotest", TestDriverEntry, &driver_), STATUS_SUCCESS);
  }

  platform::IoManager& io() { return machine().io(); }

  // One more driver with the test driver's code, under the service name `name`: its devices
  // are told apart from the first driver's by the verifier.
  PDRIVER_OBJECT LoadAnotherDriver(const char* name) {
    PDRIVER_OBJECT driver = nullptr;
    EXPECT_EQ(io().LoadDriver(name, TestDriverEntry, &driver), STATUS_SUCCESS);
    return driver;
  }

  // A device of the test driver (or of `driver`), initialised and, when `lower` is given,
  // attached on top of its stack.
  TestDevice& AddDevice(const char16_t* name = nullptr, PDEVICE_OBJECT lower = nullptr,
                        bool exclusive = false, ULONG characteristics = 0,
                        PDRIVER_OBJECT driver = nullptr) {
    TestDevice& test = devices_.emplace_back();
    UNICODE_STRING text;
    RtlInitName(&text, name);
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver != nullptr ? driver : driver_, sizeof(TestExtension),
                             name ? &text : nullptr, FILE_DEVICE_UNKNOWN, characteristics,
                             exclusive ? TRUE : FALSE, &device),
              STATUS_SUCCESS);
    static_cast<TestExtension*>(device->DeviceExtension)->device = &test;
    test.self = device;
    if (lower != nullptr) test.lower = IoAttachDeviceToDeviceStack(device, lower);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return test;
  }

  static void RtlInitName(UNICODE_STRING* text, const char16_t* name) {
    std::size_t length = 0;
    while (name != nullptr && name[length] != 0) ++length;
    text->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    text->MaximumLength = text->Length;
    text->Buffer = const_cast<PWSTR>(name);
  }

  // The code of the bug check that stopped the machine (also when it happened on another
  // thread and reached this one as MACHINE_CRASHED).
  std::string CrashCode() {
    std::string report = machine().crashReport();
    const std::string prefix = "BUG CHECK ";
    if (report.rfind(prefix, 0) != 0) return "";
    return report.substr(prefix.size(), report.find(' ', prefix.size()) - prefix.size());
  }

  PDRIVER_OBJECT driver_ = nullptr;
  std::deque<TestDevice> devices_;
};

}  // namespace iotest
