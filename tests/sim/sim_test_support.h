// A machine with a USB host and a simulated coupler plugged and configured, and the CCID
// vocabulary the tests speak to it: commands, answers, the slot-change listener.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "sim/ccid.h"
#include "sim/coupler.h"
#include "tests/platform/usb/usb_test_support.h"

namespace simtest {

using usbtest::Bytes;
using usbtest::InFlight;

// An answer as it came from the bulk-in pipe.
struct Answer {
  std::uint8_t type = 0, slot = 0, sequence = 0, status = 0, error = 0, byte9 = 0;
  std::uint32_t length = 0;
  Bytes data;
  std::size_t size = 0;  // bytes received

  static Answer Of(const Bytes& bytes) {
    Answer a;
    a.size = bytes.size();
    if (bytes.size() < 10) return a;
    a.type = bytes[0];
    a.length = static_cast<std::uint32_t>(bytes[1] | (bytes[2] << 8) | (bytes[3] << 16) | (bytes[4] << 24));
    a.slot = bytes[5];
    a.sequence = bytes[6];
    a.status = bytes[7];
    a.error = bytes[8];
    a.byte9 = bytes[9];
    a.data.assign(bytes.begin() + 10, bytes.end());
    return a;
  }
};

class CouplerTest : public usbtest::UsbTest {
 protected:
  // Plugs a coupler built from `config` and configures it; false when the configuration failed.
  bool PlugCoupler(sim::CouplerConfig config = {}) {
    coupler_ = std::make_shared<sim::Coupler>(std::move(config));
    pdo_ = host().Plug(coupler_);
    config_ = Configure(pdo_);
    return NT_SUCCESS(config_.status);
  }

  Bytes Message(std::uint8_t type, std::uint8_t slot, const Bytes& payload = {}, std::uint8_t byte7 = 0) {
    Bytes m{type, 0, 0, 0, 0, slot, sequence_++, byte7, 0, 0};
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) m[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
  }

  // One command and its answer; the answer's bSlot and bSeq must echo the command's.
  Answer Run(std::uint8_t type, std::uint8_t slot, const Bytes& payload = {}, std::uint8_t byte7 = 0) {
    Bytes message = Message(type, slot, payload, byte7);
    NTSTATUS status = STATUS_SUCCESS;
    Answer answer = Answer::Of(Exchange(pdo_, config_, message, &status));
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(answer.slot, slot);
    EXPECT_EQ(answer.sequence, message[6]);
    EXPECT_EQ(answer.length, answer.data.size());
    return answer;
  }

  // The card's answer to one XfrBlock payload.
  Bytes Xfr(std::uint8_t slot, const Bytes& command) {
    Answer answer = Run(sim::ccid::kXfrBlock, slot, command);
    EXPECT_EQ(answer.type, sim::ccid::kDataBlock);
    EXPECT_EQ(answer.status, sim::ccid::kIccActive) << "error " << int(answer.error);
    return answer.data;
  }

  // An interrupt-IN transfer on 0x83, outstanding until the coupler notifies.
  struct Listener {
    Bytes buffer = Bytes(4, 0);
    std::unique_ptr<URB> urb;
    std::unique_ptr<InFlight> request;
    Bytes Received() const {
      return Bytes(buffer.begin(), buffer.begin() + urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
    }
  };
  std::unique_ptr<Listener> Listen() {
    auto listener = std::make_unique<Listener>();
    listener->urb = Transfer(config_.Pipe(sim::kInterruptEndpoint), true, listener->buffer.data(), 4);
    listener->request = std::make_unique<InFlight>(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, listener->urb.get());
    listener->request->Send(pdo_);
    return listener;
  }
  // The next notification, within a virtual second; empty when none came.
  Bytes Notification() {
    auto listener = Listen();
    if (!listener->request->Wait(1000)) {
      listener->request->Cancel();
      listener->request->Wait();
      return {};
    }
    return listener->Received();
  }

  std::shared_ptr<sim::Coupler> coupler_;
  PDEVICE_OBJECT pdo_ = nullptr;
  usbtest::Configured config_;
  std::uint8_t sequence_ = 0;
};

}  // namespace simtest
