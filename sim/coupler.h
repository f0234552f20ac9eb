// The simulated coupler: a USB CCID device with 1 to 12 card slots, as a device backend of
// the USB stack (platform/usb/usb_backend.h).
//
// It answers each bulk-out command with one bulk-in answer, in order, and reports card
// insertions and removals with RDR_to_PC_NotifySlotChange on its interrupt-IN endpoint. The
// host inserts and removes cards and sets the latency; the USB stack's host API plugs and
// unplugs it. Faults come from the machine's FaultInjector, site FaultSite::UsbTransfer, with
// the tags below (README.md).
//
// Threads and time: every member may be called from any platform thread of the machine (the
// stack's thread, or a host thread joined with ThreadScope), never from another thread: the
// coupler calls its DevicePort from the calling thread (a card inserted or removed, a
// notification after SET_CONFIGURATION, a disconnect fault). Its latency is the answer's
// latency, which the stack waits with a platform timer. One lock guards the coupler and its
// cards, and no call into the stack is made under it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/kernel/ex.h"
#include "platform/usb/usb_backend.h"
#include "sim/card.h"

namespace sim {

// Descriptor quirks, for couplers that do not look as the drivers expect.
struct CouplerQuirks {
  std::optional<std::uint8_t> rawMaxSlotIndex;  // bMaxSlotIndex as given, whatever the slots
  bool interruptBeforeBulkIn = false;           // endpoints: bulk-out, interrupt-in, bulk-in
  bool noInterruptEndpoint = false;             // no endpoint 0x83
  int extraInterfaces = 0;                      // vendor interfaces after the CCID interface
  bool classDescriptorAfterEndpoints = false;   // the CCID descriptor behind the endpoints
  std::optional<std::uint16_t> configurationLength;  // the set cut to this many bytes
};

struct CouplerConfig {
  std::uint16_t vendorId = 0x2A57;
  std::uint16_t productId = 0x0108;
  std::uint16_t bcdDevice = 0x0100;
  int slots = 4;  // 1 to 12
  bool remoteWakeup = false;
  ExchangeLevel level = ExchangeLevel::Apdu;
  std::int64_t latency = 0;  // 100 ns units between a command and its answer on the bus
  std::uint32_t maxMessageLength = 1024;  // dwMaxCCIDMessageLength
  // After SET_CONFIGURATION, one notification reports the slots that hold a card.
  bool notifyAtConfiguration = true;
  CouplerQuirks quirks;
};

// Fault tags (FaultSite::UsbTransfer), in the order the coupler asks for them. A rule with
// tag 0 fires at the first site asked, so name a tag to choose the fault.
namespace fault {
// At each bulk-out command:
constexpr ULONG kDisconnect = MakePoolTag('D', 'I', 'S', 'C');   // drops off the bus
constexpr ULONG kStallOut = MakePoolTag('S', 'T', 'L', 'O');     // bulk-out stalls
// While an XfrBlock runs on an active card:
constexpr ULONG kParityError = MakePoolTag('P', 'R', 'T', 'Y');  // XFR_PARITY_ERROR
constexpr ULONG kCardVanishes = MakePoolTag('V', 'N', 'S', 'H'); // card pulled mid-command
// On each answer:
constexpr ULONG kNoAnswer = MakePoolTag('N', 'O', 'A', 'N');     // never answers
constexpr ULONG kShortAnswer = MakePoolTag('S', 'H', 'R', 'T');  // 9 bytes of it
constexpr ULONG kEmptyAnswer = MakePoolTag('Z', 'L', 'P', ' ');  // a zero-length packet
constexpr ULONG kLongAnswer = MakePoolTag('L', 'O', 'N', 'G');   // 1040 bytes
constexpr ULONG kMalformed = MakePoolTag('M', 'A', 'L', 'F');    // dwLength 16 past the data
constexpr ULONG kWrongSequence = MakePoolTag('B', 'S', 'E', 'Q');  // bSeq + 1
constexpr ULONG kStallIn = MakePoolTag('S', 'T', 'L', 'I');      // bulk-in stalls instead
}  // namespace fault

constexpr std::uint8_t kBulkOutEndpoint = 0x01;
constexpr std::uint8_t kBulkInEndpoint = 0x82;
constexpr std::uint8_t kInterruptEndpoint = 0x83;
constexpr std::size_t kLongAnswerLength = 1040;

class Coupler : public platform::usb::DeviceBackend {
 public:
  // Throws std::invalid_argument for a slot count outside 1 to 12.
  explicit Coupler(CouplerConfig config = {});

  // ---- Host ---------------------------------------------------------------------------------
  // Puts `card` in `slot` (replacing any) or takes it out; the interrupt endpoint reports it.
  void Insert(int slot, std::shared_ptr<Card> card);
  void Remove(int slot);
  std::shared_ptr<Card> CardIn(int slot) const;
  bool Powered(int slot) const;
  void SetLatency(std::int64_t latency);
  const CouplerConfig& config() const { return config_; }
  const std::vector<std::uint8_t>& deviceDescriptor() const { return deviceDescriptor_; }
  const std::vector<std::uint8_t>& configurationSet() const { return configurationSet_; }
  // Commands received on the bulk-out endpoint.
  std::uint64_t commands() const;

  // ---- DeviceBackend ------------------------------------------------------------------------
  void Attached(platform::usb::DevicePort* port) override;
  void Detached() override;
  void BusReset() override;
  platform::usb::ControlResult Control(const platform::usb::SetupPacket& setup,
                                       std::span<std::uint8_t> data) override;
  platform::usb::OutResult Out(std::uint8_t endpoint, std::span<const std::uint8_t> data) override;
  platform::usb::InResult In(std::uint8_t endpoint, std::size_t length) override;

 private:
  struct Slot {
    std::shared_ptr<Card> card;
    bool powered = false;
    bool changed = false;  // since the last notification sent
  };
  struct Answer {
    std::vector<std::uint8_t> bytes;
    std::uint8_t slot;
    bool stall;  // the bulk-in stalls instead of sending it
  };

  void BuildDescriptors();
  std::uint8_t IccStatusLocked(std::uint8_t slot) const;
  // Runs one command message; the answer, or nothing (fault: never answers).
  std::optional<std::vector<std::uint8_t>> CommandLocked(std::span<const std::uint8_t> message,
                                                         bool& notify);
  std::vector<std::uint8_t> NotificationLocked();
  void ResetLocked();
  void ChangeLocked(int slot);

  const CouplerConfig config_;
  std::vector<std::uint8_t> deviceDescriptor_;
  std::vector<std::uint8_t> configurationSet_;
  bool hasInterruptEndpoint_;

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  platform::usb::DevicePort* port_ = nullptr;
  std::uint8_t configuration_ = 0;
  bool haltedOut_ = false;
  bool haltedIn_ = false;
  bool haltedInterrupt_ = false;
  std::vector<Slot> slots_;
  std::deque<Answer> answers_;
  bool notificationPending_ = false;
  std::int64_t latency_;
  std::uint64_t commands_ = 0;
};

}  // namespace sim
