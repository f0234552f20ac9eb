// The hub's PDO as the Plug and Play manager sees it: identifiers from the device's
// descriptors, text and capabilities, enumeration when a device is plugged into a booted
// machine, and removal when it is unplugged.
#include <gtest/gtest.h>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp.h"
#include "platform/usb/usb_host.h"
#include "sim/coupler.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::DeviceNodeInfo;

// A function driver that sits on the USB device and does nothing but pass requests down.
int adds = 0;
// Globals, because the driver's callbacks receive no test object; the fixture's constructor zeroes
// both counters for each test.
int removes = 0;

NTSTATUS PassPnp(PDEVICE_OBJECT device, PIRP irp) {
  // The device extension holds a single pointer, the next lower device, stored by PassAdd.
  auto* lower = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
  // Read before the request is passed down, since the IRP may be gone once IoCallDriver returns.
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = IoCallDriver(lower, irp);
  // The lower drivers handle the removal first; only then does this device detach and delete
  // itself. `lower` is a local copy, so it does not depend on the extension that goes with the
  // device.
  if (minor == IRP_MN_REMOVE_DEVICE) {
    ++removes;
    IoDetachDevice(lower);
    IoDeleteDevice(device);
  }
  return status;
}

NTSTATUS PassAdd(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags |= DO_POWER_PAGABLE;
  // A driver must clear this flag itself for a device created in AddDevice; while it is set,
  // nothing can attach above.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  ++adds;
  return STATUS_SUCCESS;
}

void PassUnload(PDRIVER_OBJECT) {}

NTSTATUS PassEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = PassPnp;
  driver->DriverExtension->AddDevice = PassAdd;
  driver->DriverUnload = PassUnload;
  return STATUS_SUCCESS;
}

class UsbPnp : public rvq8test::MachineTest {
 protected:
  UsbPnp() : host_(std::make_unique<platform::usb::UsbHost>(machine())) {
    adds = removes = 0;
  }
  ~UsbPnp() override {
    // The device stacks are taken down while the host that owns their PDOs still exists. After a
    // bug check the shutdown is skipped.
    if (!machine().crashed()) machine().pnp().Shutdown();
    host_.reset();
  }
  std::unique_ptr<platform::usb::UsbHost> host_;
};

TEST_F(UsbPnp, PluggedDeviceIsEnumeratedWithItsDescriptorsIdentityAndRemovedWhenUnplugged) {
  // The identifier must equal one the device reports, here its device ID without the revision, or
  // the node stays without a driver as in the next test.
  machine().pnp().Install(u"USB\\VID_2A57&PID_0108", "usbpass", PassEntry);
  machine().pnp().Boot();
  sim::CouplerConfig config;
  config.remoteWakeup = true;
  // The machine has already booted, so plugging alone leads to enumeration, AddDevice and start,
  // all finished when Plug returns.
  PDEVICE_OBJECT pdo = host_->Plug(std::make_shared<sim::Coupler>(config));

  DeviceNodeInfo node = machine().pnp().Node(pdo);
  EXPECT_EQ(node.state, DeviceNodeInfo::State::Started);
  EXPECT_EQ(node.service, "usbpass");
  EXPECT_EQ(node.deviceId, u"USB\\VID_2A57&PID_0108");
  // The most specific identifier comes first: with revision, then without. The compatible IDs
  // likewise go from protocol to bare class.
  EXPECT_EQ(node.hardwareIds, (std::vector<std::u16string>{u"USB\\VID_2A57&PID_0108&REV_0100",
                                                           u"USB\\VID_2A57&PID_0108"}));
  EXPECT_EQ(node.compatibleIds,
            (std::vector<std::u16string>{u"USB\\Class_0B&SubClass_00&Prot_00",
                                         u"USB\\Class_0B&SubClass_00", u"USB\\Class_0B"}));
  EXPECT_EQ(node.instanceId, u"1");
  EXPECT_EQ(node.description, u"USB Device");
  ASSERT_TRUE(node.capabilitiesRead);
  EXPECT_NE(node.capabilities.Flags & DEVICE_CAP_REMOVABLE, 0u);
  EXPECT_EQ(node.capabilities.Address, 1u);
  EXPECT_EQ(node.capabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);
  EXPECT_EQ(node.capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
  EXPECT_EQ(node.capabilities.DeviceWake, PowerDeviceD2) << "remote wake-up announced";
  EXPECT_EQ(adds, 1);

  host_->Unplug(pdo);
  // The PDO is freed by now, so from here on the pointer serves only as a key for lookups and must
  // not be dereferenced.
  EXPECT_EQ(machine().pnp().Node(pdo).state, DeviceNodeInfo::State::Deleted);
  EXPECT_EQ(removes, 1);
  EXPECT_EQ(machine().io().StateOf(pdo), platform::IoManager::ObjectState::Freed)
      << "the hub deleted its PDO once the stack above it was gone";
  EXPECT_EQ(machine().pnp().Driver("usbpass"), nullptr) << "unloaded with its last device";
}

TEST_F(UsbPnp, DeviceWithoutAnInstalledDriverKeepsANodeWithoutAStack) {
  machine().pnp().Boot();
  PDEVICE_OBJECT pdo = host_->Plug(std::make_shared<sim::Coupler>(sim::CouplerConfig{}));
  DeviceNodeInfo node = machine().pnp().Node(pdo);
  // Enumerated, not Started: the identifiers were read, but no service matched.
  EXPECT_EQ(node.state, DeviceNodeInfo::State::Enumerated);
  EXPECT_EQ(node.service, "");
  // Checked before Unplug, while the PDO can still be read.
  EXPECT_EQ(pdo->AttachedDevice, nullptr);
  host_->Unplug(pdo);
  EXPECT_EQ(machine().pnp().Node(pdo).state, DeviceNodeInfo::State::Deleted);
}

}  // namespace
