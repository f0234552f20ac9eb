// The USB stack as the host sees it: a hub driver whose ports take device backends, one
// physical device object (PDO) per plugged device, and the stack's completion thread.
//
// A function driver attaches on top of a device's PDO and sends it what usb.h declares:
// IOCTL_INTERNAL_USB_SUBMIT_URB, IOCTL_INTERNAL_USB_GET_PORT_STATUS and
// IOCTL_INTERNAL_USB_RESET_PORT. The PDO also answers the Plug and Play and power requests
// that a bus driver answers for its child (README.md).
//
// Every member must be called on a platform thread of the machine, at PASSIVE_LEVEL.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/kernel/ex.h"
#include "platform/kernel/io.h"
#include "platform/usb/usb_backend.h"

namespace platform {
class Machine;
}

namespace platform::usb {

// Fault tag (FaultSite::UsbTransfer) of the hub's device set-power: the port fails to change
// the device's power state, and the request completes with STATUS_UNSUCCESSFUL.
constexpr ULONG kFaultPortPower = MakePoolTag('P', 'W', 'R', 'F');

class UsbHost {
 public:
  // Loads the hub driver ("usbhub") on `machine` and starts the stack's thread.
  explicit UsbHost(Machine& machine);
  // Unplugs every device, stops the thread, deletes the PDOs that nothing is attached to any
  // more and, when none is left, unloads the hub driver (which checks that it leaked nothing).
  ~UsbHost();
  UsbHost(const UsbHost&) = delete;
  UsbHost& operator=(const UsbHost&) = delete;

  // Plugs `backend` into a new port, attaches it, and returns the device's PDO. A backend may
  // be plugged again after it was unplugged (a new port, a new PDO). On a machine whose Plug
  // and Play manager is booted, the device is enumerated before Plug returns: identifiers
  // from its descriptors (USB\VID_vvvv&PID_pppp[&REV_rrrr], USB\Class_cc...), its driver,
  // its start.
  PDEVICE_OBJECT Plug(std::shared_ptr<DeviceBackend> backend);
  // Unplugs the device: every outstanding transfer completes with STATUS_DEVICE_NOT_CONNECTED,
  // and every later request fails with it. The PDO stays until the device stack above it is
  // gone (ReleaseUnpluggedDevices). On a booted machine the Plug and Play manager removes the
  // stack (surprise removal, then removal) and the PDO is deleted before Unplug returns.
  void Unplug(PDEVICE_OBJECT pdo);
  // The hub disables the port, as after babble across a frame or an over-current: transfers
  // fail with USBD_STATUS_DEV_NOT_RESPONDING until IOCTL_INTERNAL_USB_RESET_PORT.
  void DisablePort(PDEVICE_OBJECT pdo);
  // The device signals remote wake-up: an outstanding IRP_MN_WAIT_WAKE completes with success.
  // False when none was outstanding.
  bool SignalRemoteWake(PDEVICE_OBJECT pdo);

  // USBD_PORT_CONNECTED and USBD_PORT_ENABLED as GET_PORT_STATUS reports them.
  ULONG PortStatus(PDEVICE_OBJECT pdo);
  // Requests of the device that the stack has not completed yet.
  std::size_t OutstandingRequests(PDEVICE_OBJECT pdo);
  // Deletes the PDOs of unplugged devices that have no device attached and no request left.
  void ReleaseUnpluggedDevices();

  DRIVER_OBJECT* driver() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::usb
