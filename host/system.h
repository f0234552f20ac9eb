// The system: one booted machine with its USB host, the simulated couplers plugged into it and
// the drivers installed by their identifiers, with the verbs a person or a test uses.
//
// The thread that constructs a System joins its machine as the platform thread "host" and
// must be the one that calls the verbs; each verb returns once the Plug and Play manager has
// done what it asks. ShutDown (also run by the destructor) removes every device, unloads every
// driver with the I/O manager's leak checks, unloads the USB hub and leaves a machine whose
// pool must be empty when it goes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/machine.h"
#include "platform/kernel/pnp.h"
#include "platform/usb/usb_host.h"
#include "host/scard.h"
#include "sim/card.h"
#include "sim/coupler.h"
#include "slot/usb_drv.h"

namespace host {

// The service of the bus driver, and the identifiers it is installed for.
inline constexpr char kRootService[] = "rvq8pcsc_root";
// The service of the reader driver, installed for the child identifier of each slot.
inline constexpr char kSlotService[] = "rvq8pcsc_slot";

struct SystemOptions {
  platform::MachineOptions machine;
  // The USB identifiers "USB\VID_vvvv&PID_pppp" the root driver is installed for.
  std::vector<std::u16string> rootIds = {u"USB\\VID_2A57&PID_0108"};
  // The reader driver's entry point, installed for the slot children's identifier; none: no
  // driver is installed for them (they stay enumerated without a stack above them).
  PDRIVER_INITIALIZE slotEntry = rvq8pcsc_slot::DriverEntry;
  // "Verbose" of each driver's service key, written before boot; none: left as the registry has.
  std::optional<ULONG> rootVerbose;
  std::optional<ULONG> slotVerbose;
};

// A coupler to plug: its configuration and the cards in its slots.
struct CouplerSpec {
  sim::CouplerConfig config;
  std::vector<std::pair<int, std::shared_ptr<sim::Card>>> cards;
};

// A plugged coupler as the system knows it.
struct PluggedCoupler {
  std::shared_ptr<sim::Coupler> device;
  PDEVICE_OBJECT pdo = nullptr;  // the hub's device object; null once unplugged
};

// An application thread: a platform thread of the system's machine running `body`, from which
// the resource manager's calls may be made (see System::StartApplication).
class ApplicationThread {
 public:
  ApplicationThread() = default;
  ApplicationThread(ApplicationThread&&) noexcept;
  ApplicationThread& operator=(ApplicationThread&&) noexcept;
  // Joins the thread if it was not joined.
  ~ApplicationThread();
  // Waits (a platform wait) until the body returned. On a platform thread of the machine.
  void Join();
  bool joinable() const { return handle_ != nullptr; }

 private:
  friend class System;
  HANDLE handle_ = nullptr;
  std::unique_ptr<std::function<void()>> body_;
};

class System {
 public:
  explicit System(SystemOptions options = {});
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  platform::Machine& machine() { return *machine_; }
  platform::PnpManager& pnp();
  platform::usb::UsbHost& usb() { return *usb_; }

  // Installs the drivers and starts the Plug and Play manager.
  void Boot();
  // Plugs a coupler: it is enumerated, its bus device added and started before this returns.
  // Returns its index among the couplers plugged so far.
  std::size_t Plug(CouplerSpec spec = {});
  void Insert(std::size_t coupler, int slot, std::shared_ptr<sim::Card> card);
  void Remove(std::size_t coupler, int slot);
  // Unplugs it: surprise removal then removal of its devices, children first.
  void Unplug(std::size_t coupler);
  // The verbs of the Plug and Play manager on a coupler's USB device.
  NTSTATUS Rebalance(std::size_t coupler);
  NTSTATUS Disable(std::size_t coupler);
  NTSTATUS Enable(std::size_t coupler);
  // Ejects a device (a slot child).
  NTSTATUS Eject(PDEVICE_OBJECT device);
  // Lets virtual time run until the Plug and Play manager is idle and no work item is left
  // (child creation included); false when that did not happen within `limitMs` of virtual
  // time.
  bool WaitUntilQuiet(std::int64_t limitMs = 60'000);
  // Stops the resource manager, removes every device, unloads every driver (leak checks),
  // unloads the USB hub.
  void ShutDown();

  // The resource manager with its PC/SC-style API, started at its first use (it watches the
  // reader interface class from then on and sees the readers already there).
  ResourceManager& scard();
  // Starts `body` on a new platform thread of the machine: an application thread for the
  // resource manager's calls. Join it before ShutDown.
  ApplicationThread StartApplication(std::function<void()> body);

  const PluggedCoupler& coupler(std::size_t index) const { return couplers_.at(index); }
  // The bus device (rvq8pcsc_root's device object) on a coupler, or null.
  PDEVICE_OBJECT BusDevice(std::size_t coupler) const;
  // The child devices a coupler's bus reports now, in the order reported.
  std::vector<PDEVICE_OBJECT> Children(std::size_t coupler) const;

 private:
  SystemOptions options_;
  std::unique_ptr<platform::Machine> machine_;
  std::optional<platform::ThreadScope> scope_;
  std::unique_ptr<platform::usb::UsbHost> usb_;
  std::unique_ptr<ResourceManager> scard_;
  std::vector<PluggedCoupler> couplers_;
  bool booted_ = false;
  bool shutDown_ = false;
};

}  // namespace host
