// CCID message codes, errors and slot states (USB Device Class: Smart Card, CCID), as the
// simulated coupler speaks them and the tests read them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::ccid {

constexpr std::size_t kHeaderSize = 10;

// Bulk-out commands.
constexpr std::uint8_t kIccPowerOn = 0x62;
constexpr std::uint8_t kIccPowerOff = 0x63;
constexpr std::uint8_t kGetSlotStatus = 0x65;
constexpr std::uint8_t kEscape = 0x6B;
constexpr std::uint8_t kGetParameters = 0x6C;
constexpr std::uint8_t kXfrBlock = 0x6F;

// Bulk-in answers and the interrupt-in notification.
constexpr std::uint8_t kDataBlock = 0x80;
constexpr std::uint8_t kSlotStatus = 0x81;
constexpr std::uint8_t kParameters = 0x82;
constexpr std::uint8_t kEscapeAnswer = 0x83;
constexpr std::uint8_t kNotifySlotChange = 0x50;

// bStatus: bmICCStatus in bits 0-1, bmCommandStatus in bits 6-7.
constexpr std::uint8_t kIccActive = 0;
constexpr std::uint8_t kIccInactive = 1;
constexpr std::uint8_t kIccAbsent = 2;
constexpr std::uint8_t kCommandFailed = 0x40;

// bError of a failed command. 1 to 127: the offset of the header field found wrong.
constexpr std::uint8_t kCmdAborted = 0xFF;
constexpr std::uint8_t kIccMute = 0xFE;
constexpr std::uint8_t kXfrParityError = 0xFD;
constexpr std::uint8_t kXfrOverrun = 0xFC;
constexpr std::uint8_t kHwError = 0xFB;
constexpr std::uint8_t kBadAtrTs = 0xF8;
constexpr std::uint8_t kBadAtrTck = 0xF7;
constexpr std::uint8_t kIccProtocolNotSupported = 0xF6;
constexpr std::uint8_t kIccClassNotSupported = 0xF5;
constexpr std::uint8_t kProcedureByteConflict = 0xF4;
constexpr std::uint8_t kDeactivatedProtocol = 0xF3;
constexpr std::uint8_t kBusyWithAutoSequence = 0xF2;
constexpr std::uint8_t kPinTimeout = 0xF0;
constexpr std::uint8_t kPinCancelled = 0xEF;
constexpr std::uint8_t kCmdSlotBusy = 0xE0;
constexpr std::uint8_t kCmdNotSupported = 0x00;
constexpr std::uint8_t kBadLength = 1;       // dwLength
constexpr std::uint8_t kSlotDoesNotExist = 5;  // bSlot
constexpr std::uint8_t kBadPowerSelect = 7;  // bPowerSelect of IccPowerOn

// dwFeatures: the level of the XfrBlock exchange.
constexpr std::uint32_t kFeatureTpduLevel = 0x00010000;
constexpr std::uint32_t kFeatureShortApduLevel = 0x00020000;

}  // namespace sim::ccid
