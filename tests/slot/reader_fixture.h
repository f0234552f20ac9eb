// A whole machine booted by the host with both drivers installed: couplers plug in, the root
// creates one child per slot, and the slot driver adds, names and starts one reader device on
// each. Tests act through the host's verbs and open readers as an application does.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "host/system.h"
#include "platform/kernel/io_interface.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/registry.h"
#include "sim/card.h"
#include "slot/ccid.h"
#include "slot/usb_drv.h"
#include "tests/support/machine_fixture.h"

namespace readertest {

namespace slot = rvq8pcsc_slot;

inline constexpr char kRecords[] =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root\\Devices\\";
inline constexpr char kNames[] =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_slot\\Names";

// A filter device that refuses every query-stop and query-remove and passes every other request
// down: the device of a stack that makes the PnP manager cancel a rebalance or a disable.
struct RefusingFilter {
  static PDEVICE_OBJECT& Lower(PDEVICE_OBJECT device) {
    return *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
  }
  static NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(Lower(device), irp);
  }
  static NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor != IRP_MN_QUERY_STOP_DEVICE && minor != IRP_MN_QUERY_REMOVE_DEVICE) {
      return PassDown(device, irp);
    }
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_UNSUCCESSFUL;
  }
  static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = PassDown;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
  }
  // Loads the filter's driver into *driver when it is not loaded yet, and attaches a filter on
  // top of the stack of `device`; returns the filter.
  static PDEVICE_OBJECT AttachOnTop(platform::Machine& machine, DRIVER_OBJECT** driver,
                                    PDEVICE_OBJECT device) {
    if (*driver == nullptr) {
      EXPECT_EQ(machine.io().LoadDriver("rvq8test_refuse", Entry, driver), STATUS_SUCCESS);
    }
    platform::DriverCallScope scope(*driver);
    PDEVICE_OBJECT filter = nullptr;
    EXPECT_EQ(IoCreateDevice(*driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0,
                             FALSE, &filter),
              STATUS_SUCCESS);
    Lower(filter) = IoAttachDeviceToDeviceStack(filter, device);
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    return filter;
  }
  static void Detach(PDEVICE_OBJECT filter) {
    platform::DriverCallScope scope(filter->DriverObject);
    IoDetachDevice(Lower(filter));
    IoDeleteDevice(filter);
  }
};

// A query held by ReaderSystemTest::HoldQuery: the filter that refuses it, the events of the
// PnP manager's pause, the thread that runs the manager's sequence and its status.
struct HeldQueryState {
  PDEVICE_OBJECT filter = nullptr;
  KEVENT reached;
  KEVENT resume;
  host::ApplicationThread manager;
  NTSTATUS status = STATUS_PENDING;
};

class ReaderSystemTest : public ::testing::Test {
 protected:
  explicit ReaderSystemTest(ULONG slotVerbose = 0xFFFFFFFF) : slotVerbose_(slotVerbose) {
    NewSystem();
  }
  // Shuts the system down (when there is one) and builds a fresh one, booted at its first plug.
  void NewSystem() {
    handles_.clear();
    if (system_ && !system().machine().crashed()) system().ShutDown();
    system_.reset();
    const ULONG slotVerbose = slotVerbose_;
    host::SystemOptions options;
    options.machine = rvq8test::TestMachineOptions();
    options.slotVerbose = slotVerbose;
    // The root is installed for every product identifier the tests plug.
    options.rootIds.clear();
    for (const char16_t* id : {u"USB\\VID_2A57&PID_0108", u"USB\\VID_2A57&PID_1234",
                               u"USB\\VID_2A57&PID_1235", u"USB\\VID_2A57&PID_1244",
                               u"USB\\VID_2A57&PID_00AB"}) {
      options.rootIds.emplace_back(id);
    }
    system_.emplace(std::move(options));
  }
  ~ReaderSystemTest() override {
    if (heldQuery_ && !system().machine().crashed()) CancelHeldQuery();
    handles_.clear();
    if (!system().machine().crashed()) system().ShutDown();
  }

  host::System& system() { return *system_; }
  platform::Machine& machine() { return system().machine(); }
  platform::PnpManager& pnp() { return system().pnp(); }

  // Boots (once) and plugs a coupler; returns once its readers are started.
  std::size_t PlugCoupler(int slots, std::uint16_t productId = 0x1234,
                          std::vector<std::pair<int, std::shared_ptr<sim::Card>>> cards = {}) {
    system().Boot();
    host::CouplerSpec spec;
    spec.config.slots = slots;
    spec.config.productId = productId;
    spec.cards = std::move(cards);
    std::size_t index = system().Plug(spec);
    EXPECT_TRUE(system().WaitUntilQuiet());
    return index;
  }

  // The reader device on a slot child, or null.
  PDEVICE_OBJECT Reader(PDEVICE_OBJECT child) {
    DRIVER_OBJECT* driver = pnp().Driver(host::kSlotService);
    for (PDEVICE_OBJECT d = child->AttachedDevice; d != nullptr; d = d->AttachedDevice) {
      if (d->DriverObject == driver) return d;
    }
    return nullptr;
  }
  std::vector<PDEVICE_OBJECT> Readers(std::size_t coupler) {
    std::vector<PDEVICE_OBJECT> readers;
    for (PDEVICE_OBJECT child : system().Children(coupler)) {
      if (PDEVICE_OBJECT reader = Reader(child)) readers.push_back(reader);
    }
    return readers;
  }
  static slot::SlotDeviceContext& Context(PDEVICE_OBJECT reader) {
    return *slot::SlotContextOf(reader);
  }
  static PSMARTCARD_EXTENSION Ext(PDEVICE_OBJECT reader) {
    return &Context(reader).SmartcardExtension;
  }
  static std::string VendorName(PDEVICE_OBJECT reader) {
    const SMARTCARD_ATTR_STRING& s = Ext(reader)->VendorAttr.VendorName;
    return std::string(reinterpret_cast<const char*>(s.Buffer), s.Length);
  }
  static std::string ReaderType(PDEVICE_OBJECT reader) {
    const SMARTCARD_ATTR_STRING& s = Ext(reader)->VendorAttr.IfdType;
    return std::string(reinterpret_cast<const char*>(s.Buffer), s.Length);
  }
  static ULONG Unit(PDEVICE_OBJECT reader) { return Ext(reader)->VendorAttr.UnitNo; }
  static ULONG CardState(PDEVICE_OBJECT reader) {
    PSMARTCARD_EXTENSION extension = Ext(reader);
    KIRQL irql;
    KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
    ULONG state = extension->ReaderCapabilities.CurrentState;
    KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
    return state;
  }
  std::vector<std::u16string> ReaderInterfaces() {
    return platform::EnabledDeviceInterfaces(machine(), slot::SmartCardReaderInterfaceClass);
  }

  // ---- The registry ----
  static std::string RecordKey(int number) {
    char key[16];
    std::snprintf(key, sizeof key, "Device%03d", number);
    return std::string(kRecords) + key;
  }
  std::optional<ULONG> RecordDword(int number, const char* value) {
    return machine().registry().GetDword(RecordKey(number), value);
  }
  std::optional<std::string> RecordText(int number, const char* value) {
    return machine().registry().GetString(RecordKey(number), value);
  }
  // The key of the newest record the root wrote for a slot of the bus with `rootInstance`
  // (the record a reader added on that slot takes), or "" when there is none.
  std::string NewestRecordKey(ULONG rootInstance, ULONG slot) {
    platform::Registry& registry = machine().registry();
    std::string devices(kRecords);
    devices.pop_back();
    std::optional<platform::RegistryKeyInfo> info = registry.Inspect(devices);
    std::string newest;
    ULONG newestNumber = 0;
    for (const std::string& name : info ? info->subkeys : std::vector<std::string>{}) {
      std::string key = std::string(kRecords) + name;
      if (registry.GetDword(key, "RootInstance") != rootInstance ||
          registry.GetDword(key, "SlotIndex") != slot) {
        continue;
      }
      ULONG number = registry.GetDword(key, "SlotInstance").value_or(0);
      if (newest.empty() || number > newestNumber) {
        newest = key;
        newestNumber = number;
      }
    }
    return newest;
  }
  void SetName(const std::string& value, const std::string& text) {
    machine().registry().SetString(kNames, value, text);
  }

  // ---- An application ----
  platform::IoManager::UserHandle Open(PDEVICE_OBJECT reader, NTSTATUS* status = nullptr) {
    platform::IoManager::UserHandle handle;
    NTSTATUS opened = machine().io().OpenForUser(reader, FILE_ALL_ACCESS, &handle);
    if (status != nullptr) *status = opened;
    if (NT_SUCCESS(opened)) handles_.push_back(handle);
    return handle;
  }
  void Close(platform::IoManager::UserHandle& handle) {
    machine().io().Close(handle);
    std::erase(handles_, handle);
    handle.reset();
  }
  NTSTATUS Control(const platform::IoManager::UserHandle& handle, ULONG code,
                   const std::vector<UCHAR>& input, std::vector<UCHAR>* output,
                   ULONG outputLength = 64) {
    std::vector<UCHAR> buffer(outputLength);
    ULONG_PTR returned = 0;
    NTSTATUS status = machine().io().DeviceIoControl(
        handle, code, input.empty() ? nullptr : input.data(), static_cast<ULONG>(input.size()),
        buffer.empty() ? nullptr : buffer.data(), outputLength, &returned);
    buffer.resize(returned);
    if (output != nullptr) *output = buffer;
    return status;
  }
  // ---- A query that the PnP manager cancels ----
  //
  // A rebalance (query IRP_MN_QUERY_STOP_DEVICE) or a disable (IRP_MN_QUERY_REMOVE_DEVICE) of
  // the coupler, run by the PnP manager in a thread of its own, that a filter on top of the
  // coupler's own stack refuses. The manager asks the readers first (children before their
  // parent) and waits, at its request hook, just before it asks the coupler: HoldQuery returns
  // then, with every reader of the coupler in StopPending or RemovePending and holding its
  // device-control requests. CancelHeldQuery lets the manager go on: the filter refuses, the
  // manager cancels the query on every stack it asked, and the sequence's status is returned.
  void HoldQuery(std::size_t coupler, UCHAR query) {
    ASSERT_FALSE(heldQuery_.has_value()) << "one held query at a time";
    heldQuery_.emplace();
    HeldQueryState& held = *heldQuery_;
    PDEVICE_OBJECT pdo = system().coupler(coupler).pdo;
    held.filter = RefusingFilter::AttachOnTop(machine(), &refusingDriver_, pdo);
    KeInitializeEvent(&held.reached, NotificationEvent, FALSE);
    KeInitializeEvent(&held.resume, NotificationEvent, FALSE);
    pnp().SetRequestHook([&held, pdo, query](PDEVICE_OBJECT device, UCHAR minor) {
      if (device != pdo || minor != query) return;
      KeSetEvent(&held.reached, IO_NO_INCREMENT, FALSE);
      KeWaitForSingleObject(&held.resume, Executive, KernelMode, FALSE, nullptr);
    });
    held.manager = system().StartApplication([this, &held, coupler, query] {
      held.status = query == IRP_MN_QUERY_STOP_DEVICE ? system().Rebalance(coupler)
                                                      : system().Disable(coupler);
    });
    LARGE_INTEGER limit;
    limit.QuadPart = -10'000LL * 60'000;
    ASSERT_EQ(KeWaitForSingleObject(&held.reached, Executive, KernelMode, FALSE, &limit),
              STATUS_SUCCESS)
        << "the PnP manager did not come to the coupler's query";
  }
  NTSTATUS CancelHeldQuery() {
    EXPECT_TRUE(heldQuery_.has_value());
    if (!heldQuery_) return STATUS_UNSUCCESSFUL;
    HeldQueryState& held = *heldQuery_;
    KeSetEvent(&held.resume, IO_NO_INCREMENT, FALSE);
    held.manager.Join();
    pnp().SetRequestHook(nullptr);
    RefusingFilter::Detach(held.filter);
    EXPECT_EQ(machine().io().UnloadDriver(refusingDriver_), STATUS_SUCCESS);
    refusingDriver_ = nullptr;
    NTSTATUS status = held.status;
    heldQuery_.reset();
    return status;
  }

  // One Plug and Play request to the reader, from the test thread; `prepare` fills the stack
  // location, `irpStatus` is the status it starts with. Returns the final status; *information
  // gets IoStatus.Information.
  NTSTATUS SendPnp(PDEVICE_OBJECT reader, UCHAR minor,
                   const std::function<void(PIO_STACK_LOCATION)>& prepare = {},
                   ULONG_PTR* information = nullptr, NTSTATUS irpStatus = STATUS_NOT_SUPPORTED) {
    PIRP irp = IoAllocateIrp(reader->StackSize, FALSE);
    irp->IoStatus.Status = irpStatus;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    if (prepare) prepare(next);
    NTSTATUS status = machine().io().CallDriverAndWait(reader, irp);
    if (information != nullptr) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
  }
  void AdvanceMs(LONGLONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }

  // The slot driver's log lines, without their 21-character prefix.
  std::vector<std::string> LogTexts() {
    std::ifstream in(machine().driveC() / "rvq8pcsc_slot.log", std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> texts;
    for (std::size_t start = 0, end; (end = bytes.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
      std::string line = bytes.substr(start, end - start);
      texts.push_back(line.size() >= 21 ? line.substr(21) : line);
    }
    return texts;
  }
  std::size_t CountLines(const std::string& text) {
    std::vector<std::string> texts = LogTexts();
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
  }

 private:
  ULONG slotVerbose_;
  std::optional<host::System> system_;
  std::optional<HeldQueryState> heldQuery_;
  DRIVER_OBJECT* refusingDriver_ = nullptr;
  std::vector<platform::IoManager::UserHandle> handles_;
};

}  // namespace readertest
