#include "host/system.h"

#include <stdexcept>
#include <utility>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/power.h"
#include "platform/kernel/scheduler.h"
#include "platform/kernel/zw.h"
#include "platform/wmilib/wmilib.h"
#include "platform/kernel/registry.h"
#include "root/busenum.h"

namespace host {

namespace {
constexpr int kMinimumWorkers = 16;
constexpr char kServices[] = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
}  // namespace

System::System(SystemOptions options) : options_(std::move(options)) {
  // Every child job of a coupler (up to 12) waits its two seconds in a worker of its own.
  if (options_.machine.workerThreads < kMinimumWorkers) {
    options_.machine.workerThreads = kMinimumWorkers;
  }
  machine_ = std::make_unique<platform::Machine>(options_.machine);
  scope_.emplace(*machine_, "host");
  usb_ = std::make_unique<platform::usb::UsbHost>(*machine_);
}

System::~System() {
  if (!machine_->crashed()) ShutDown();
  scard_.reset();
  usb_.reset();
  scope_.reset();
  machine_.reset();
}

platform::PnpManager& System::pnp() { return machine_->pnp(); }

void System::Boot() {
  if (booted_) return;
  booted_ = true;
  // Installing a driver gives it its service key, under which its registry values live.
  machine_->registry().CreateKey(std::string(kServices) + kRootService);
  if (options_.slotEntry != nullptr) {
    machine_->registry().CreateKey(std::string(kServices) + kSlotService);
  }
  if (options_.rootVerbose) {
    machine_->registry().SetDword(std::string(kServices) + kRootService, "Verbose",
                                  *options_.rootVerbose);
  }
  if (options_.slotVerbose) {
    machine_->registry().SetDword(std::string(kServices) + kSlotService, "Verbose",
                                  *options_.slotVerbose);
  }
  for (const std::u16string& id : options_.rootIds) {
    pnp().Install(id, kRootService, rvq8pcsc_root::DriverEntry);
  }
  if (options_.slotEntry != nullptr) {
    pnp().Install(rvq8pcsc_root::ChildHardwareId, kSlotService, options_.slotEntry);
  }
  pnp().Boot();
}

std::size_t System::Plug(CouplerSpec spec) {
  auto device = std::make_shared<sim::Coupler>(spec.config);
  for (auto& [slot, card] : spec.cards) device->Insert(slot, card);
  couplers_.push_back({device, nullptr});
  std::size_t index = couplers_.size() - 1;
  couplers_[index].pdo = usb_->Plug(device);
  return index;
}

void System::Insert(std::size_t coupler, int slot, std::shared_ptr<sim::Card> card) {
  couplers_.at(coupler).device->Insert(slot, std::move(card));
}

void System::Remove(std::size_t coupler, int slot) { couplers_.at(coupler).device->Remove(slot); }

void System::Unplug(std::size_t coupler) {
  PluggedCoupler& plugged = couplers_.at(coupler);
  if (plugged.pdo == nullptr) return;
  usb_->Unplug(plugged.pdo);
  plugged.pdo = nullptr;
}

NTSTATUS System::Rebalance(std::size_t coupler) {
  return pnp().Rebalance(couplers_.at(coupler).pdo);
}

NTSTATUS System::Disable(std::size_t coupler) { return pnp().Disable(couplers_.at(coupler).pdo); }

NTSTATUS System::Enable(std::size_t coupler) { return pnp().Enable(couplers_.at(coupler).pdo); }

NTSTATUS System::Eject(PDEVICE_OBJECT device) { return pnp().Eject(device); }

NTSTATUS System::Sleep(SYSTEM_POWER_STATE state) { return machine_->power().Sleep(state); }

NTSTATUS System::Wake() { return machine_->power().Wake(); }

SYSTEM_POWER_STATE System::PowerState() { return machine_->power().SystemState(); }

NTSTATUS System::WmiQuery(PDEVICE_OBJECT device, const GUID& guid, ULONG room,
                          std::vector<UCHAR>* data, ULONG* needed) {
  return platform::wmi::QueryDataBlock(device, guid, 0, room, data, needed);
}

NTSTATUS System::WmiSetBlock(PDEVICE_OBJECT device, const GUID& guid,
                             const std::vector<UCHAR>& data) {
  return platform::wmi::SetDataBlock(device, guid, 0, data);
}

NTSTATUS System::WmiSetItem(PDEVICE_OBJECT device, const GUID& guid, ULONG itemId,
                            const std::vector<UCHAR>& data) {
  return platform::wmi::SetDataItem(device, guid, 0, itemId, data);
}

bool System::WaitUntilQuiet(std::int64_t limitMs) {
  // A wait first: virtual time moves only once every platform thread is blocked, so whatever
  // a verb or a device event set going in other threads (the USB stack's completions, a wake
  // they queue) has gone as far as it can before the first look.
  for (std::int64_t waited = 0; waited <= limitMs; ++waited) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10'000;  // one virtual millisecond
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    // The managers are looked at only while every other thread waits: a thread woken at this
    // same instant could otherwise hand work from one to another between the looks (a child
    // job that posts its relations to the PnP manager and frees its work item after the PnP
    // manager was seen idle and before the work queue was). Then the next millisecond.
    if (!machine_->scheduler().OnlyCallerRuns()) continue;
    if (pnp().Idle() && machine_->power().Idle() && machine_->io().ActiveWork() == 0) return true;
  }
  return false;
}

void System::ShutDown() {
  if (shutDown_) return;
  shutDown_ = true;
  // The resource manager closes its readers before their drivers go.
  if (scard_ != nullptr) scard_->Stop();
  if (booted_) {
    WaitUntilQuiet();
    pnp().Shutdown();
  }
  for (PluggedCoupler& plugged : couplers_) plugged.pdo = nullptr;
  usb_.reset();  // unplugs what is left and unloads the hub, with its leak checks
}

ResourceManager& System::scard() {
  if (scard_ == nullptr) scard_ = std::make_unique<ResourceManager>(*machine_);
  return *scard_;
}

ApplicationThread System::StartApplication(std::function<void()> body) {
  ApplicationThread thread;
  thread.body_ = std::make_unique<std::function<void()>>(std::move(body));
  NTSTATUS status = PsCreateSystemThread(
      &thread.handle_, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
      [](PVOID context) { (*static_cast<std::function<void()>*>(context))(); },
      thread.body_.get());
  if (!NT_SUCCESS(status)) throw std::runtime_error("no thread for the application");
  return thread;
}

ApplicationThread::ApplicationThread(ApplicationThread&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), body_(std::move(other.body_)) {}

ApplicationThread& ApplicationThread::operator=(ApplicationThread&& other) noexcept {
  if (this != &other) {
    Join();
    handle_ = std::exchange(other.handle_, nullptr);
    body_ = std::move(other.body_);
  }
  return *this;
}

ApplicationThread::~ApplicationThread() { Join(); }

void ApplicationThread::Join() {
  if (handle_ == nullptr) return;
  ZwWaitForSingleObject(handle_, FALSE, nullptr);
  ZwClose(handle_);
  handle_ = nullptr;
}

PDEVICE_OBJECT System::BusDevice(std::size_t coupler) const {
  PDEVICE_OBJECT pdo = couplers_.at(coupler).pdo;
  if (pdo == nullptr) return nullptr;
  for (PDEVICE_OBJECT device = pdo->AttachedDevice; device != nullptr;
       device = device->AttachedDevice) {
    if (platform::Machine::Current().pnp().Driver(kRootService) == device->DriverObject) {
      return device;
    }
  }
  return nullptr;
}

std::vector<PDEVICE_OBJECT> System::Children(std::size_t coupler) const {
  PDEVICE_OBJECT pdo = couplers_.at(coupler).pdo;
  if (pdo == nullptr) return {};
  return platform::Machine::Current().pnp().Node(pdo).children;
}

}  // namespace host
