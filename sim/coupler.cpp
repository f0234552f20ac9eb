// The simulated CCID coupler: descriptors, standard requests, the CCID commands and their
// answers, slot-change notifications, faults and latency.
#include "sim/coupler.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/kernel/faults.h"
#include "platform/kernel/machine.h"
#include "platform/usb/usb.h"
#include "sim/ccid.h"

namespace sim {

using platform::usb::ControlResult;
using platform::usb::Handshake;
using platform::usb::InResult;
using platform::usb::OutResult;
using platform::usb::SetupPacket;

namespace {

// Appends the low byte first, the byte order of USB and CCID fields: 0x0110 goes out as 10 01.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Overwrites four bytes in place, so the vector must already reach at + 4. CommandLocked uses it
// at offset 1, where the length field of a finished answer sits.
void Set32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool Fault(ULONG tag) {
  return platform::Machine::Current().faults().ShouldFail(platform::FaultSite::UsbTransfer, tag);
}

// The answer type follows from the command alone, so a rejected XfrBlock still comes back as a
// data block, with the error in its status bytes. Unknown commands are answered with a slot
// status.
std::uint8_t AnswerTypeOf(std::uint8_t command) {
  switch (command) {
    case ccid::kIccPowerOn:
    case ccid::kXfrBlock: return ccid::kDataBlock;
    case ccid::kGetParameters: return ccid::kParameters;
    case ccid::kEscape: return ccid::kEscapeAnswer;
    default: return ccid::kSlotStatus;
  }
}

}  // namespace

// config_ is declared before latency_ and so is initialised first. latency_ must read
// config_.latency, since the parameter has been moved from by then.
Coupler::Coupler(CouplerConfig config)
    : config_(std::move(config)), latency_(config_.latency) {
  // Checked before the cast below, which would turn a negative count into a huge size.
  if (config_.slots < 1 || config_.slots > 12) {
    throw std::invalid_argument("a coupler has 1 to 12 slots, not " + std::to_string(config_.slots));
  }
  slots_.resize(static_cast<std::size_t>(config_.slots));
  // Must be set before BuildDescriptors, which reads it to choose the endpoints.
  hasInterruptEndpoint_ = !config_.quirks.noInterruptEndpoint;
  BuildDescriptors();
}

// Runs once, from the constructor. Nothing changes the descriptors afterwards, which is why
// Control can serve them as they are and the accessors can return references without the lock.
void Coupler::BuildDescriptors() {
  auto& d = deviceDescriptor_;
  // The leading 18 is the length of the whole descriptor. It is written by hand, so the fields
  // appended below must add up to it.
  d = {18, USB_DEVICE_DESCRIPTOR_TYPE};
  Put16(d, 0x0200);     // bcdUSB
  d.insert(d.end(), {0x00, 0x00, 0x00, 64});  // class at the interface; bMaxPacketSize0
  Put16(d, config_.vendorId);
  Put16(d, config_.productId);
  Put16(d, config_.bcdDevice);
  d.insert(d.end(), {0, 0, 0, 1});  // no strings; one configuration

  // 0x36 declares 54 bytes, again counted by hand: adding or dropping a field below means changing
  // it.
  std::vector<std::uint8_t> ccidClass{0x36, 0x21};
  Put16(ccidClass, 0x0110);  // bcdCCID
  // Highest index, not a count: four slots give 3. The quirk replaces only this byte; commands are
  // still checked against the real slots.
  ccidClass.push_back(config_.quirks.rawMaxSlotIndex.value_or(
      static_cast<std::uint8_t>(config_.slots - 1)));  // bMaxSlotIndex
  ccidClass.push_back(0x07);     // bVoltageSupport: 5 V, 3 V, 1.8 V
  Put32(ccidClass, 0x00000003);  // dwProtocols: T=0, T=1
  Put32(ccidClass, 3580);        // dwDefaultClock (kHz)
  Put32(ccidClass, 14320);       // dwMaximumClock
  ccidClass.push_back(0);        // bNumClockSupported
  Put32(ccidClass, 9600);        // dwDataRate
  Put32(ccidClass, 344086);      // dwMaxDataRate
  ccidClass.push_back(0);        // bNumDataRatesSupported
  Put32(ccidClass, 254);         // dwMaxIFSD
  Put32(ccidClass, 0);           // dwSynchProtocols
  Put32(ccidClass, 0);           // dwMechanical
  // dwFeatures: automatic parameters from the ATR, voltage, clock, baud rate and PPS; the
  // exchange level.
  Put32(ccidClass, 0x000000BA | (config_.level == ExchangeLevel::Tpdu ? ccid::kFeatureTpduLevel
                                                                    : ccid::kFeatureShortApduLevel));
  // The same limit is enforced on incoming commands in CommandLocked, header included.
  Put32(ccidClass, config_.maxMessageLength);  // dwMaxCCIDMessageLength
  ccidClass.insert(ccidClass.end(), {0xFF, 0xFF});  // bClassGetResponse, bClassEnvelope
  Put16(ccidClass, 0);           // wLcdLayout
  ccidClass.push_back(0);        // bPINSupport
  ccidClass.push_back(1);        // bMaxCCIDBusySlots

  auto endpoint = [](std::uint8_t address, std::uint8_t type, std::uint16_t size, std::uint8_t interval) {
    std::vector<std::uint8_t> e{7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, type};
    Put16(e, size);
    e.push_back(interval);
    return e;
  };
  // Bulk-out comes first in each layout; the quirks only move or drop the interrupt endpoint.
  std::vector<std::vector<std::uint8_t>> endpoints{endpoint(kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, 64, 0)};
  auto bulkIn = endpoint(kBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, 64, 0);
  auto interrupt = endpoint(kInterruptEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, 8, 16);
  if (!hasInterruptEndpoint_) {
    endpoints.push_back(bulkIn);
  } else if (config_.quirks.interruptBeforeBulkIn) {
    endpoints.push_back(interrupt);
    endpoints.push_back(bulkIn);
  } else {
    endpoints.push_back(bulkIn);
    endpoints.push_back(interrupt);
  }

  auto& c = configurationSet_;
  // Bytes 2 and 3, the total length, stay zero here and are filled in once the set has its final
  // size. The configuration value 1 is the one Control accepts, and 50 means 100 mA, in units of 2
  // mA.
  c = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
       static_cast<std::uint8_t>(1 + config_.quirks.extraInterfaces), 1, 0,
       static_cast<std::uint8_t>(USB_CONFIG_BUS_POWERED | (config_.remoteWakeup ? USB_CONFIG_REMOTE_WAKEUP : 0)),
       50};
  c.insert(c.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, static_cast<std::uint8_t>(endpoints.size()),
                     0x0B, 0x00, 0x00, 0});  // Smart Card class
  // The class descriptor goes in exactly once, either here or after the endpoints, so the total
  // size is the same both ways.
  if (!config_.quirks.classDescriptorAfterEndpoints) c.insert(c.end(), ccidClass.begin(), ccidClass.end());
  for (const auto& e : endpoints) c.insert(c.end(), e.begin(), e.end());
  if (config_.quirks.classDescriptorAfterEndpoints) c.insert(c.end(), ccidClass.begin(), ccidClass.end());
  for (int i = 1; i <= config_.quirks.extraInterfaces; ++i) {
    // A vendor interface with one interrupt endpoint of its own.
    c.insert(c.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, static_cast<std::uint8_t>(i), 0, 1, 0xFF, 0, 0, 0});
    // The first extra interface gets endpoint 0x84. In does not serve these endpoints and answers
    // them with a stall.
    auto e = endpoint(static_cast<std::uint8_t>(kInterruptEndpoint + i), USB_ENDPOINT_TYPE_INTERRUPT, 8, 16);
    c.insert(c.end(), e.begin(), e.end());
  }
  // The cut comes before the length is written, so the header declares the shortened size. The
  // default set has 9 + 9 + 54 + 3 * 7 = 93 bytes; a quirk of 40 leaves 40 bytes that declare 40.
  // A value of 93 or more changes nothing.
  if (config_.quirks.configurationLength && *config_.quirks.configurationLength < c.size()) {
    c.resize(*config_.quirks.configurationLength);
  }
  // A set cut below four bytes has no complete length field left to write.
  if (c.size() >= 4) {
    c[2] = static_cast<std::uint8_t>(c.size());
    c[3] = static_cast<std::uint8_t>(c.size() >> 8);
  }
}

// ---- Host ---------------------------------------------------------------------------------

void Coupler::ChangeLocked(int slot) {
  // The caller holds mutex_. This only records the change; waking the stack is left to the caller,
  // after it has let go of the lock.
  slots_[static_cast<std::size_t>(slot)].changed = true;
  notificationPending_ = true;
}

void Coupler::Insert(int slot, std::shared_ptr<Card> card) {
  platform::usb::DevicePort* port;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // at() throws std::out_of_range for a bad slot, and a negative one becomes a huge index that
    // fails the same way.
    Slot& s = slots_.at(static_cast<std::size_t>(slot));
    s.card = std::move(card);
    // A new card starts unpowered, so XfrBlock fails on it until an IccPowerOn has succeeded.
    s.powered = false;
    ChangeLocked(slot);
    // Without a configuration nobody is woken. The change stays pending and can be read once the
    // coupler is configured, unless a reset clears the pending mark first.
    port = configuration_ != 0 ? port_ : nullptr;
  }
  // Called after the guard's scope has ended: mutex_ is not recursive, so a stack that called
  // straight back into In would otherwise deadlock.
  if (port != nullptr) port->EndpointReady();
}

void Coupler::Remove(int slot) {
  platform::usb::DevicePort* port;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Slot& s = slots_.at(static_cast<std::size_t>(slot));
    // Removing from an empty slot is no change, so no notification follows.
    if (s.card == nullptr) return;
    s.card.reset();
    s.powered = false;
    ChangeLocked(slot);
    port = configuration_ != 0 ? port_ : nullptr;
  }
  if (port != nullptr) port->EndpointReady();
}

std::shared_ptr<Card> Coupler::CardIn(int slot) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return slots_.at(static_cast<std::size_t>(slot)).card;
}

bool Coupler::Powered(int slot) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return slots_.at(static_cast<std::size_t>(slot)).powered;
}

void Coupler::SetLatency(std::int64_t latency) {
  std::lock_guard<std::mutex> guard(mutex_);
  // In reads the latency when an answer is fetched, so a new value also applies to answers already
  // queued.
  latency_ = latency;
}

std::uint64_t Coupler::commands() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Counts each command handed to CommandLocked, rejected ones included, but not those met by a
  // stall or a disconnect. Resets do not clear it.
  return commands_;
}

// ---- Bus ----------------------------------------------------------------------------------

void Coupler::ResetLocked() {
  // The caller holds mutex_. The coupler goes back to unconfigured and loses its queued answers,
  // but cards stay in their slots, unpowered, and the changed flags of the slots survive.
  configuration_ = 0;
  haltedOut_ = haltedIn_ = haltedInterrupt_ = false;
  answers_.clear();
  notificationPending_ = false;
  for (Slot& slot : slots_) {
    if (slot.powered && slot.card) slot.card->Deactivate();
    slot.powered = false;
  }
}

void Coupler::Attached(platform::usb::DevicePort* port) {
  std::lock_guard<std::mutex> guard(mutex_);
  ResetLocked();
  port_ = port;
}

void Coupler::Detached() {
  std::lock_guard<std::mutex> guard(mutex_);
  // With port_ cleared below, Control, Out and In answer Gone until the next Attached.
  ResetLocked();
  port_ = nullptr;
}

void Coupler::BusReset() {
  std::lock_guard<std::mutex> guard(mutex_);
  ResetLocked();
}

ControlResult Coupler::Control(const SetupPacket& setup, std::span<std::uint8_t> data) {
  platform::usb::DevicePort* notify = nullptr;
  // Stall is the default, so a request that no branch below accepts is refused without further
  // code.
  ControlResult result{Handshake::Stall, 0};
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (port_ == nullptr) return ControlResult{Handshake::Gone, 0};
    if (setup.bmRequestType == 0x80 && setup.bRequest == platform::usb::kRequestGetDescriptor) {
      const std::uint8_t type = static_cast<std::uint8_t>(setup.wValue >> 8);
      const std::uint8_t index = static_cast<std::uint8_t>(setup.wValue);
      const std::vector<std::uint8_t>* descriptor = nullptr;
      if (type == USB_DEVICE_DESCRIPTOR_TYPE) descriptor = &deviceDescriptor_;
      if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) descriptor = &configurationSet_;
      if (descriptor != nullptr) {
        // The smallest of the three sizes wins. A host asking for 9 bytes of the 93-byte set gets
        // 9, and reads the full length from bytes 2 and 3 for its second request.
        std::size_t n = std::min({descriptor->size(), data.size(), static_cast<std::size_t>(setup.wLength)});
        std::memcpy(data.data(), descriptor->data(), n);
        result = ControlResult{Handshake::Ack, n};
      }
    } else if (setup.bmRequestType == 0x00 && setup.bRequest == platform::usb::kRequestSetConfiguration) {
      if (setup.wValue == 0 || setup.wValue == 1) {
        // Only the step from 0 to 1 announces the cards; setting configuration 1 again is
        // acknowledged without a new notification.
        const bool configuring = setup.wValue == 1 && configuration_ == 0;
        configuration_ = static_cast<std::uint8_t>(setup.wValue);
        if (configuring && config_.notifyAtConfiguration && hasInterruptEndpoint_) {
          bool any = false;
          for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].card != nullptr) {
              ChangeLocked(static_cast<int>(i));
              any = true;
            }
          }
          // One wake-up is enough for all slots, because a single notification message covers them
          // together.
          if (any) notify = port_;
        }
        result = ControlResult{Handshake::Ack, 0};
      }
    } else if (setup.bmRequestType == 0x01 && setup.bRequest == platform::usb::kRequestSetInterface) {
      // Only alternate setting 0 exists; others stall.
      if (setup.wValue == 0) result = ControlResult{Handshake::Ack, 0};
    } else if (setup.bmRequestType == 0x02 && setup.bRequest == platform::usb::kRequestClearFeature &&
               setup.wValue == platform::usb::kFeatureEndpointHalt) {
      switch (setup.wIndex) {
        case kBulkOutEndpoint: haltedOut_ = false; result = ControlResult{Handshake::Ack, 0}; break;
        // Clearing the halt leaves queued answers in place. The one that stalled has already left
        // the queue and is not sent again.
        case kBulkInEndpoint: haltedIn_ = false; result = ControlResult{Handshake::Ack, 0}; break;
        case kInterruptEndpoint:
          if (hasInterruptEndpoint_) {
            haltedInterrupt_ = false;
            result = ControlResult{Handshake::Ack, 0};
          }
          break;
        default: break;
      }
    }
  }
  if (notify != nullptr) notify->EndpointReady();
  return result;
}

OutResult Coupler::Out(std::uint8_t endpoint, std::span<const std::uint8_t> data) {
  platform::usb::DevicePort* port;
  bool notify = false;
  bool gone = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Kept in a local because the disconnect path clears port_ but must still call Disconnected on
    // it after the lock is released.
    port = port_;
    if (port == nullptr) return OutResult{Handshake::Gone, 0};
    if (endpoint != kBulkOutEndpoint || configuration_ == 0 || haltedOut_) {
      return OutResult{Handshake::Stall, 0};
    }
    // Asked before the command is counted or run, so a command lost to a disconnect or a stall has
    // no effect on any card.
    if (Fault(fault::kDisconnect)) {
      ResetLocked();
      port_ = nullptr;
      gone = true;
    } else if (Fault(fault::kStallOut)) {
      haltedOut_ = true;
      return OutResult{Handshake::Stall, 0};
    } else {
      ++commands_;
      // The command runs to its end here; only its answer waits in the queue for In.
      std::optional<std::vector<std::uint8_t>> answer = CommandLocked(data, notify);
      if (answer) {
        // The slot is kept with the answer for the busy check in CommandLocked. A message too
        // short to name one counts as slot 0.
        const std::uint8_t slot = data.size() > 5 ? data[5] : 0;
        answers_.push_back(Answer{std::move(*answer), slot, Fault(fault::kStallIn)});
      }
    }
  }
  if (gone) {  // off the bus by itself: the stack hears it once, now
    port->Disconnected();
    return OutResult{Handshake::Gone, 0};
  }
  // One wake-up serves both the bulk-in answer and the notification of a card that vanished during
  // the command.
  port->EndpointReady();
  return OutResult{Handshake::Ack, 0};
}

InResult Coupler::In(std::uint8_t endpoint, std::size_t) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (port_ == nullptr) return InResult{Handshake::Gone, {}, 0};
  if (configuration_ == 0) return InResult{Handshake::Stall, {}, 0};
  if (endpoint == kBulkInEndpoint) {
    if (haltedIn_) return InResult{Handshake::Stall, {}, 0};
    if (answers_.empty()) return InResult{Handshake::Nak, {}, 0};
    // Taken off the queue before the stall check, so a stalled answer is lost and no longer keeps
    // its slot busy.
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    if (answer.stall) {
      haltedIn_ = true;
      return InResult{Handshake::Stall, {}, 0};
    }
    return InResult{Handshake::Ack, std::move(answer.bytes), latency_};
  }
  if (endpoint == kInterruptEndpoint && hasInterruptEndpoint_) {
    if (haltedInterrupt_) return InResult{Handshake::Stall, {}, 0};
    if (!notificationPending_) return InResult{Handshake::Nak, {}, 0};
    return InResult{Handshake::Ack, NotificationLocked(), 0};
  }
  return InResult{Handshake::Stall, {}, 0};
}

std::vector<std::uint8_t> Coupler::NotificationLocked() {
  // 0x50, then two bits per slot: bit 2s card present, bit 2s+1 changed since the last one.
  std::vector<std::uint8_t> message(1 + (slots_.size() + 3) / 4, 0);
  message[0] = ccid::kNotifySlotChange;
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    std::uint8_t bits = static_cast<std::uint8_t>((slots_[s].card != nullptr ? 1 : 0) | (slots_[s].changed ? 2 : 0));
    // Four slots share a byte. A card newly put in slot 5 has bits 3, which go to byte 1 + 5 / 4 =
    // 2, shifted by 2 * (5 % 4) = 2, giving 0x0C.
    message[1 + s / 4] |= static_cast<std::uint8_t>(bits << (2 * (s % 4)));
    // Reading the message consumes the changes: the next one shows this slot as changed only after
    // a new event.
    slots_[s].changed = false;
  }
  notificationPending_ = false;
  return message;
}

std::uint8_t Coupler::IccStatusLocked(std::uint8_t slot) const {
  if (slot >= slots_.size() || slots_[slot].card == nullptr) return ccid::kIccAbsent;
  return slots_[slot].powered ? ccid::kIccActive : ccid::kIccInactive;
}

std::optional<std::vector<std::uint8_t>> Coupler::CommandLocked(std::span<const std::uint8_t> message,
                                                                bool& notify) {
  // The header as far as it came; a message shorter than a header is answered as a bad length.
  std::uint8_t header[ccid::kHeaderSize] = {};
  // Copies at most a header; fields that did not arrive read as zero, and the size check below
  // rejects the message.
  std::memcpy(header, message.data(), std::min(message.size(), ccid::kHeaderSize));
  const std::uint8_t type = header[0];
  const std::uint32_t length = static_cast<std::uint32_t>(header[1] | (header[2] << 8) | (header[3] << 16) |
                                                          (static_cast<std::uint32_t>(header[4]) << 24));
  const std::uint8_t slot = header[5];
  const std::uint8_t sequence = header[6];
  const std::span<const std::uint8_t> payload =
      message.size() > ccid::kHeaderSize ? message.subspan(ccid::kHeaderSize) : std::span<const std::uint8_t>();

  std::uint8_t answerType = AnswerTypeOf(type);
  std::vector<std::uint8_t> data;
  std::uint8_t error = 0;
  bool failed = false;
  std::uint8_t byte9 = 0;
  // Only records the error. The answer is still built below, with no data, because each failing
  // path leaves data empty.
  auto fail = [&](std::uint8_t code) {
    failed = true;
    error = code;
  };

  const bool validSlot = slot < slots_.size();
  // The declared length must match exactly: a header saying 5 with 4 bytes behind it fails. This
  // comes before the slot checks, since the slot byte of a short message may not have arrived.
  if (message.size() < ccid::kHeaderSize || length != payload.size() ||
      message.size() > config_.maxMessageLength) {
    fail(ccid::kBadLength);
  } else if (!validSlot) {
    fail(ccid::kSlotDoesNotExist);
  } else if (std::any_of(answers_.begin(), answers_.end(), [&](const Answer& a) { return a.slot == slot; })) {
    fail(ccid::kCmdSlotBusy);  // its previous answer is still waiting to be read
  } else {
    Slot& s = slots_[slot];
    switch (type) {
      case ccid::kIccPowerOn: {
        if (header[7] > 3) {
          fail(ccid::kBadPowerSelect);
        } else if (s.card == nullptr) {
          // An empty slot and a card that gives no ATR report the same error; the card status in
          // the answer tells them apart.
          fail(ccid::kIccMute);
        } else if (std::optional<Bytes> atr = s.card->Reset()) {
          s.powered = true;
          data = std::move(*atr);
        } else {
          s.powered = false;
          fail(ccid::kIccMute);
        }
        break;
      }
      case ccid::kIccPowerOff:
        // Powering off an empty or unpowered slot succeeds, and the card is deactivated only if it
        // was active.
        if (s.card != nullptr && s.powered) s.card->Deactivate();
        s.powered = false;
        break;
      case ccid::kGetSlotStatus:
        // Nothing to do: the status byte built for each answer already carries the result.
        break;
      case ccid::kGetParameters:
        if (s.card == nullptr) {
          fail(ccid::kIccMute);
        } else {
          data = s.card->Parameters();
          byte9 = static_cast<std::uint8_t>(s.card->Protocol());  // bProtocolNum
        }
        break;
      case ccid::kXfrBlock:
        if (s.card == nullptr || !s.powered) {
          // These checks come before the faults, so a parity or vanishing fault is asked for only
          // when the card is active. Either fault keeps the command from reaching the card.
          fail(ccid::kIccMute);
        } else if (Fault(fault::kParityError)) {
          fail(ccid::kXfrParityError);
        } else if (Fault(fault::kCardVanishes)) {
          s.card.reset();
          s.powered = false;
          ChangeLocked(slot);
          notify = true;
          fail(ccid::kIccMute);
        } else {
          data = s.card->Transmit(Bytes(payload.begin(), payload.end()), config_.level);
        }
        break;
      case ccid::kEscape:
        // Vendor commands: 00 echoes the rest, 01 gives the firmware version.
        if (!payload.empty() && payload[0] == 0x00) {
          data.assign(payload.begin() + 1, payload.end());
        } else if (!payload.empty() && payload[0] == 0x01) {
          const std::string version = "RVQ8 sim 1.0";
          data.assign(version.begin(), version.end());
        } else {
          fail(ccid::kCmdNotSupported);
        }
        break;
      default:
        fail(ccid::kCmdNotSupported);
        break;
    }
  }
  // Computed after the command has run, so it shows the new state: active after a successful
  // power-on, absent after a card has vanished.
  const std::uint8_t status = static_cast<std::uint8_t>((validSlot ? IccStatusLocked(slot) : ccid::kIccAbsent) |
                                                        (failed ? ccid::kCommandFailed : 0));
  // Type, four length bytes, slot, sequence, status, error and byte9 make the ten-byte header; the
  // data follows.
  std::vector<std::uint8_t> answer{answerType};
  Put32(answer, static_cast<std::uint32_t>(data.size()));
  answer.insert(answer.end(), {slot, sequence, status, error, byte9});
  answer.insert(answer.end(), data.begin(), data.end());

  // By now the command has taken effect, so a power-on without an answer still leaves the card
  // powered. Nothing is queued, and the slot does not become busy.
  if (Fault(fault::kNoAnswer)) return std::nullopt;
  // The chain applies at most one of these faults to an answer.
  if (Fault(fault::kShortAnswer)) {
    answer.resize(9);
  } else if (Fault(fault::kEmptyAnswer)) {
    // An empty answer is still an answer: Out queues it and In acknowledges with zero bytes,
    // unlike the missing answer above.
    answer.clear();
  } else if (Fault(fault::kLongAnswer)) {
    answer.resize(kLongAnswerLength, 0xA5);
    // The length is set to 1040 - 10 = 1030, so the answer is oversized but agrees with itself.
    Set32(answer, 1, static_cast<std::uint32_t>(kLongAnswerLength - ccid::kHeaderSize));
  } else if (Fault(fault::kMalformed)) {
    // Only the declared length changes: two data bytes are announced as 18.
    Set32(answer, 1, static_cast<std::uint32_t>(data.size() + 16));
  } else if (Fault(fault::kWrongSequence)) {
    // Wraps at the byte, so sequence 255 is answered with 0.
    answer[6] = static_cast<std::uint8_t>(sequence + 1);
  }
  return answer;
}

}  // namespace sim
