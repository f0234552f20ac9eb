// The system fixture: the root driver on the real USB stack, above a simulated coupler with
// cards. Faults come from the machine's fault injector (sim::fault tags).
#pragma once

#include <memory>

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
  SystemTest() : host_(std::make_unique<platform::usb::UsbHost>(machine())) {}

  PDEVICE_OBJECT PhysicalDevice() override { return pdo_; }
  // Unplugs the coupler and unloads the hub driver, whose leak checks run then.
  void TearDownDevice() override { host_.reset(); }

  platform::usb::UsbHost& host() { return *host_; }
  sim::Coupler& coupler() { return *coupler_; }
  PDEVICE_OBJECT pdo() { return pdo_; }

  // Plugs a coupler into the USB host and adds a bus device on it.
  PDEVICE_OBJECT PlugCoupler(sim::CouplerConfig config = {}) {
    coupler_ = std::make_shared<sim::Coupler>(std::move(config));
    pdo_ = host_->Plug(coupler_);
    return Plug();
  }
  PDEVICE_OBJECT PlugAndStart(sim::CouplerConfig config = {}) {
    PDEVICE_OBJECT bus = PlugCoupler(std::move(config));
    EXPECT_NE(bus, nullptr);
    if (bus == nullptr) return nullptr;
    EXPECT_TRUE(NT_SUCCESS(Start(bus)));
    Settle();
    return bus;
  }
  void Unplug() { host_->Unplug(pdo_); }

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
  std::unique_ptr<platform::usb::UsbHost> host_;
  std::shared_ptr<sim::Coupler> coupler_;
  PDEVICE_OBJECT pdo_ = nullptr;
  UCHAR sequence_ = 0;
};

}  // namespace roottest
