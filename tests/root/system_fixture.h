// The system fixture: the root driver on the real USB stack, above a simulated coupler with
// cards. Faults come from the machine's fault injector (sim::fault tags).
#pragma once

#include <memory>

#include "host/system.h"
#include "platform/usb/usb_host.h"
#include "sim/ccid.h"
#include "sim/coupler.h"
#include "tests/root/root_fixture.h"

namespace roottest {

// What an exchange gave back to the slot driver.
struct ExchangeResult {
  NTSTATUS status;
  std::vector<UCHAR> answer;
};

class SystemTest : public RootTest {
 protected:
  // The hub goes with the system's shut-down, after the root driver.
  void TearDownDevice() override {}
  void BeforeShutDown() override {
    if (lateUnplug_ != nullptr) rvq8test::Join(lateUnplug_);
    lateUnplug_ = nullptr;
  }
  void PreparePlug() override { Watch(plugNew_ ? nullptr : pdo_); }
  NTSTATUS AddVerb() override {
    if (!plugNew_) return pnp().Enable(pdo_);
    host::CouplerSpec spec;
    spec.config = next_;
    std::size_t index = system().Plug(spec);
    return pnp().Node(system().coupler(index).pdo).lastStatus;
  }
  NTSTATUS MissingVerb() override { return pnp().ReportDeviceMissing(pdo_); }

  platform::usb::UsbHost& host() { return system().usb(); }
  sim::Coupler& coupler() { return *system().coupler(couplerIndex_).device; }
  PDEVICE_OBJECT pdo() { return pdo_; }

  // Plugs a coupler into the USB host; the PnP manager adds a bus device on it (its start is
  // next).
  PDEVICE_OBJECT PlugCoupler(sim::CouplerConfig config = {}) {
    next_ = std::move(config);
    // The root driver is installed for the identifiers of every coupler plugged.
    static const char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string text = u"USB\\VID_xxxx&PID_xxxx";
    for (int i = 0; i < 4; ++i) {
      text[8 + i] = kHex[(next_.vendorId >> (12 - 4 * i)) & 0xF];
      text[17 + i] = kHex[(next_.productId >> (12 - 4 * i)) & 0xF];
    }
    pnp().Install(text, host::kRootService, RootEntryPoint());
    plugNew_ = true;
    couplerIndex_ = plugged_++;
    PDEVICE_OBJECT bus = Plug();
    plugNew_ = false;
    pdo_ = watched() != nullptr ? watched() : system().coupler(couplerIndex_).pdo;
    Watch(pdo_);
    return bus;
  }
  PDEVICE_OBJECT PlugAndStart(sim::CouplerConfig config = {}) {
    PDEVICE_OBJECT bus = PlugCoupler(std::move(config));
    EXPECT_NE(bus, nullptr);
    if (bus == nullptr) return nullptr;
    EXPECT_TRUE(NT_SUCCESS(Start(bus)));
    Settle();
    return bus;
  }
  // Unplugs the coupler: it drops off the bus, and the PnP manager's surprise removal of the
  // bus device is next (SurpriseRemove). After a surprise removal, the coupler drops off the
  // bus while the removal waits.
  void Unplug() {
    if (paused() == IRP_MN_REMOVE_DEVICE) {
      std::size_t index = couplerIndex_;
      lateBody_ = [this, index] { system().Unplug(index); };
      lateUnplug_ = rvq8test::Spawn(&lateBody_);
      while (host().PortStatus(pdo_) != 0) Settle();
      return;
    }
    std::size_t index = couplerIndex_;
    RunUnplug([this, index] {
      system().Unplug(index);
      return STATUS_SUCCESS;
    });
  }
  // One exchange as the slot driver sends it: the message in its 1024-byte buffer.
  ExchangeResult Exchange(PDEVICE_OBJECT bus, const std::vector<UCHAR>& message) {
    BusRequest request(bus, rvq8pcsc_root::IOCTL_BUS_CCID_EXCHANGE, SlotBuffer(message),
                       rvq8pcsc_root::BusWorkBufferSize);
    NTSTATUS status = request.Call();
    return {status, request.output()};
  }
  // A CCID command to `slot` with the next sequence number.
  std::vector<UCHAR> Command(UCHAR type, UCHAR slot, const std::vector<UCHAR>& payload = {}) {
    std::vector<UCHAR> message = CcidMessage(type, payload, sequence_++);
    message[5] = slot;
    return message;
  }
  // The word as the slot driver polls it.
  std::vector<UCHAR> Poll(PDEVICE_OBJECT bus) {
    BusRequest request(bus, rvq8pcsc_root::IOCTL_BUS_GET_SLOT_CHANGE, std::vector<UCHAR>(4, 0),
                       4, true);
    EXPECT_EQ(request.Call(), STATUS_SUCCESS);
    return request.output();
  }

 private:
  sim::CouplerConfig next_;
  bool plugNew_ = false;
  std::size_t plugged_ = 0;
  std::size_t couplerIndex_ = 0;
  PDEVICE_OBJECT pdo_ = nullptr;
  UCHAR sequence_ = 0;
  HANDLE lateUnplug_ = nullptr;
  std::function<void()> lateBody_;
};

}  // namespace roottest
