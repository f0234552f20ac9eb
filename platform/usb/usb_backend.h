// The device-backend interface: what the USB stack needs from a device on its port, at the
// level of the bus (control requests on endpoint 0, transactions on the other endpoints, with
// the device's handshake), so that a simulated device and a real one behind libusb plug in the
// same way.
//
// Threads, time and locks. The stack calls a backend only from its own thread, one call at a
// time, without any stack lock held. A backend calls its DevicePort only from a platform
// thread of the machine: from inside one of the stack's calls, or from a host thread joined
// with ThreadScope (a test inserting a card); also under its own lock, since the port only
// records the event and wakes the stack's thread. Whatever the device does later, it does in
// virtual time through the stack: an answer's `latency`, or EndpointReadyAfter. A call from
// any other thread is a bug check (CALL_FROM_OUTSIDE_THREAD): the virtual clock cannot see
// such a thread, so a platform thread waiting for it would time out at once or look
// deadlocked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::usb {

// The eight bytes of a control request (USB 2.0, 9.3).
struct SetupPacket {
  std::uint8_t bmRequestType;  // bit 7: IN; bits 5-6: type (0 standard); bits 0-4: recipient
  std::uint8_t bRequest;
  std::uint16_t wValue;
  std::uint16_t wIndex;
  std::uint16_t wLength;
};

// Standard requests and features the stack sends.
constexpr std::uint8_t kRequestClearFeature = 0x01;
constexpr std::uint8_t kRequestGetDescriptor = 0x06;
constexpr std::uint8_t kRequestSetConfiguration = 0x09;
constexpr std::uint8_t kRequestSetInterface = 0x0B;
constexpr std::uint16_t kFeatureEndpointHalt = 0x00;

// The device's answer to one transaction.
enum class Handshake {
  Ack,    // done: data taken (OUT) or delivered (IN)
  Nak,    // not now: the stack tries again when the backend signals EndpointReady
  Stall,  // the endpoint is halted (or the control request is refused)
  Gone,   // the device is no longer on the bus
};

struct ControlResult {
  Handshake handshake = Handshake::Stall;
  std::size_t length = 0;  // IN: bytes written to the data stage buffer
};

struct OutResult {
  Handshake handshake = Handshake::Nak;
  std::int64_t latency = 0;  // 100 ns units before the stack sees the handshake
};

struct InResult {
  Handshake handshake = Handshake::Nak;
  // Ack: what the device sends. It may be longer than the host asked for: the host then
  // sees a babble (data overrun).
  std::vector<std::uint8_t> data;
  std::int64_t latency = 0;  // 100 ns units before the data reaches the host
};

// The stack's side of a port, given to the backend while it is plugged.
class DevicePort {
 public:
  virtual ~DevicePort() = default;
  // An endpoint that answered Nak may have something now: the stack polls its waiting
  // transfers again.
  virtual void EndpointReady() = 0;
  // The same, `delay` (100 ns units of virtual time) from now: a platform timer of the stack's
  // thread. For a device that has something later on its own (a slow card, a timer of its
  // firmware). A later call replaces an earlier one that has not come due.
  virtual void EndpointReadyAfter(std::int64_t delay) = 0;
  // The device dropped off the bus by itself (a cable pulled mid-transfer): the stack treats
  // it as an unplug.
  virtual void Disconnected() = 0;
};

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;

  // Plugged into a port (`port` valid until Detached), or taken off it.
  virtual void Attached(DevicePort* port) = 0;
  virtual void Detached() = 0;
  // A bus reset from the port: the device goes back to its default, unconfigured state.
  virtual void BusReset() = 0;

  // A control transfer on endpoint 0. `data` is the data stage: wLength bytes, to fill (IN)
  // or to read (OUT).
  virtual ControlResult Control(const SetupPacket& setup, std::span<std::uint8_t> data) = 0;
  // One transfer on a bulk or interrupt OUT endpoint.
  virtual OutResult Out(std::uint8_t endpoint, std::span<const std::uint8_t> data) = 0;
  // One transfer on a bulk or interrupt IN endpoint; the host's buffer holds `length` bytes.
  virtual InResult In(std::uint8_t endpoint, std::size_t length) = 0;
};

}  // namespace platform::usb
