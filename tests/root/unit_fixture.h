// The unit fixture: the root driver above the scripted USB device, which the PnP manager
// enumerates as a device of the root bus: the bus device is added, started, stopped and
// removed by the PnP manager, and its start reads the configuration the scripted device
// describes (`slots` slots and the pipes of `endpoints`, in order).
#pragma once

#include <cstddef>
#include <vector>

#include "tests/root/root_fixture.h"
#include "tests/root/scripted_usb.h"

namespace roottest {

class UnitTest : public RootTest {
 protected:
  void TearDownDevice() override { usb.Shutdown(); }
  void PreparePlug() override {
    usb.Describe(slots, endpoints);
    Watch(usb.pdo());
  }
  NTSTATUS AddVerb() override {
    if (pnp().Node(usb.pdo()).state == platform::DeviceNodeInfo::State::Deleted) {
      return pnp().ReportDevice(usb.pdo());
    }
    return pnp().Enable(usb.pdo());
  }
  NTSTATUS MissingVerb() override { return pnp().ReportDeviceMissing(usb.pdo()); }
  bool LowerHoldsQueryStop() override { return true; }
  void HoldQueryStop() override { usb.HoldQueryStop([this] { Attention(); }); }
  void AnswerQueryStop(NTSTATUS status) override { usb.AnswerQueryStop(status); }

  // Plugs and starts a bus device.
  PDEVICE_OBJECT PlugAndStart() {
    PDEVICE_OBJECT bus = Plug();
    EXPECT_NE(bus, nullptr);
    if (bus == nullptr) return nullptr;
    EXPECT_TRUE(NT_SUCCESS(Start(bus)));
    return bus;
  }

  UCHAR slots = 4;
  std::vector<UCHAR> endpoints = {kBulkOutEndpoint, kBulkInEndpoint, kInterruptEndpoint};
  ScriptedUsb usb;
};

}  // namespace roottest
