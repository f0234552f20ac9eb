// SmartcardUpdateCardCapabilities: answers to reset, valid and not, and what the card's
// capabilities become.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/platform/smclib/test_reader.h"

namespace {

using smctest::Bytes;
using smctest::WithTck;

constexpr ULONG T0 = SCARD_PROTOCOL_T0;
constexpr ULONG T1 = SCARD_PROTOCOL_T1;

// What a valid ATR must yield.
struct Expected {
  ULONG supported;
  Bytes historical;
  BOOLEAN inverse = FALSE;
  ULONG fi = 372;
  ULONG di = 1;
  UCHAR n = 0;
  UCHAR wi = 10;
  UCHAR ifsc = 32;
  UCHAR bwi = 4;
  UCHAR cwi = 13;
  UCHAR edc = 0;
  BOOLEAN specific = FALSE;
};

struct ValidCase {
  const char* name;
  Bytes atr;
  Expected expected;
};

SMARTCARD_EXTENSION WithAtr(const Bytes& atr, ULONG length) {
  SMARTCARD_EXTENSION extension{};
  std::copy_n(atr.begin(), std::min<std::size_t>(atr.size(), MAXIMUM_ATR_LENGTH),
              extension.CardCapabilities.ATR.Buffer);
  extension.CardCapabilities.ATR.Length = static_cast<UCHAR>(length);
  return extension;
}

class ValidAtr : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidAtr, FillsTheCardCapabilities) {
  const ValidCase& c = GetParam();
  SMARTCARD_EXTENSION extension = WithAtr(c.atr, static_cast<ULONG>(c.atr.size()));
  ASSERT_EQ(SmartcardUpdateCardCapabilities(&extension), STATUS_SUCCESS);
  const SCARD_CARD_CAPABILITIES& card = extension.CardCapabilities;
  const Expected& e = c.expected;
  EXPECT_EQ(card.Protocol.Supported, e.supported);
  EXPECT_EQ(Bytes(card.HistoricalChars.Buffer,
                  card.HistoricalChars.Buffer + card.HistoricalChars.Length),
            e.historical);
  EXPECT_EQ(card.InversConvention, e.inverse);
  EXPECT_EQ(card.Fi, e.fi);
  EXPECT_EQ(card.Di, e.di);
  EXPECT_EQ(card.N, e.n);
  EXPECT_EQ(card.T0.WI, e.wi);
  EXPECT_EQ(card.T1.IFSC, e.ifsc);
  EXPECT_EQ(card.T1.BWI, e.bwi);
  EXPECT_EQ(card.T1.CWI, e.cwi);
  EXPECT_EQ(card.T1.EDC, e.edc);
  EXPECT_EQ(card.SpecificMode, e.specific);
}

TEST_P(ValidAtr, EveryShorterOrLongerLengthIsInvalid) {
  // The parser reads only ATR.Length bytes: the same bytes behind a shorter length are a
  // truncated ATR, and one byte more is an over-long one.
  const Bytes& atr = GetParam().atr;
  for (ULONG length = 0; length < atr.size(); ++length) {
    SMARTCARD_EXTENSION extension = WithAtr(atr, length);
    EXPECT_EQ(SmartcardUpdateCardCapabilities(&extension), STATUS_UNRECOGNIZED_MEDIA)
        << "length " << length;
    EXPECT_EQ(extension.CardCapabilities.Protocol.Supported, 0u);
  }
  Bytes longer = atr;
  longer.push_back(0x00);
  SMARTCARD_EXTENSION extension = WithAtr(longer, static_cast<ULONG>(longer.size()));
  EXPECT_EQ(SmartcardUpdateCardCapabilities(&extension), STATUS_UNRECOGNIZED_MEDIA);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidAtr,
    ::testing::Values(
        // No TD1: T=0 only, no TCK.
        ValidCase{"T0OnlyWithHistoricalBytes", {0x3B, 0x02, 0x14, 0x50}, {T0, {0x14, 0x50}}},
        ValidCase{"InverseConvention", {0x3F, 0x01, 0x77}, {T0, {0x77}, TRUE}},
        // TA1 13 (Fi 372, Di 4), TB1 00, TC1 FF, TD1 T=0 then TC2 = WI 20.
        ValidCase{"T0WithGlobalBytesAndWaitingTime",
                  {0x3B, 0xF0, 0x13, 0x00, 0xFF, 0x40, 0x14},
                  {T0, {}, FALSE, 372, 4, 0xFF, 20}},
        // TD1 T=1, TD2 T=1 with TA3 IFSC 254, TB3 BWI 4 CWI 5, TC3 CRC; one historical byte.
        ValidCase{"T1WithTck",
                  WithTck({0x3B, 0x81, 0x81, 0x71, 0xFE, 0x45, 0x01, 0x4A}),
                  {T1, {0x4A}, FALSE, 372, 1, 0, 10, 254, 4, 5, 1}},
        // TA1 96 (Fi 512, Di 32), TC1 02, TD1 T=0, TD2 T=1 with TA3 0x80 and TB3 13.
        ValidCase{"T0AndT1",
                  WithTck({0x3B, 0xD3, 0x96, 0x02, 0x80, 0x31, 0x80, 0x13, 0x31, 0xC0, 0x64}),
                  {T0 | T1, {0x31, 0xC0, 0x64}, FALSE, 512, 32, 2, 10, 0x80, 1, 3}},
        // TA2 names T=1: the card runs T=1 only, whatever the TDs offered.
        ValidCase{"SpecificModeFromTa2",
                  WithTck({0x3B, 0x90, 0x11, 0x91, 0x81, 0x00}),
                  {T1, {}, FALSE, 372, 1, 0, 10, 32, 4, 13, 0, TRUE}},
        // A reserved IFSC (00) leaves the default.
        ValidCase{"ReservedIfscKeepsTheDefault", WithTck({0x3B, 0x80, 0x81, 0x11, 0x00}),
                  {T1, {}}},
        ValidCase{"FifteenHistoricalBytes",
                  {0x3B, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                  {T0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
  const char* name;
  Bytes atr;
  ULONG length;  // ATR.Length; the bytes beyond it must not matter
};

class InvalidAtr : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidAtr, IsUnrecognizedMediaAndLeavesNoCapabilities) {
  const InvalidCase& c = GetParam();
  SMARTCARD_EXTENSION extension = WithAtr(c.atr, c.length);
  extension.CardCapabilities.Protocol.Supported = T0 | T1;  // from an earlier card
  extension.CardCapabilities.HistoricalChars.Length = 3;
  EXPECT_EQ(SmartcardUpdateCardCapabilities(&extension), STATUS_UNRECOGNIZED_MEDIA);
  EXPECT_EQ(extension.CardCapabilities.Protocol.Supported, 0u);
  EXPECT_EQ(extension.CardCapabilities.HistoricalChars.Length, 0u);
}

Bytes Flip(Bytes atr) {
  atr.back() ^= 0x01;
  return atr;
}

const Bytes kT1 = WithTck({0x3B, 0x81, 0x81, 0x71, 0xFE, 0x45, 0x01, 0x4A});

INSTANTIATE_TEST_SUITE_P(
    Table, InvalidAtr,
    ::testing::Values(
        InvalidCase{"NoAtrAtAll", {}, 0},
        InvalidCase{"BadTs", {0x3A, 0x02, 0x14, 0x50}, 4},
        InvalidCase{"BadTck", Flip(kT1), static_cast<ULONG>(kT1.size())},
        InvalidCase{"MissingTck", kT1, static_cast<ULONG>(kT1.size() - 1)},
        InvalidCase{"AnnouncedInterfaceByteMissing", {0x3B, 0x10}, 2},
        InvalidCase{"ReservedClockRateInTa1", {0x3B, 0x10, 0x71}, 3},
        InvalidCase{"ReservedBaudRateInTa1", {0x3B, 0x10, 0x10}, 3},
        InvalidCase{"T15InTd1", WithTck({0x3B, 0x80, 0x0F}), 4},
        InvalidCase{"LongerThanTheStandardAllows", Bytes(34, 0x3B), 34},
        InvalidCase{"LengthBeyondTheBuffer", Bytes(64, 0x3B), 200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AtrAndReader, SupportedProtocolsAreThoseOfBothCardAndReader) {
  SMARTCARD_EXTENSION extension = WithAtr(
      WithTck({0x3B, 0xD3, 0x96, 0x02, 0x80, 0x31, 0x80, 0x13, 0x31, 0xC0, 0x64}), 12);
  extension.ReaderCapabilities.SupportedProtocols = T1 | SCARD_PROTOCOL_RAW;
  ASSERT_EQ(SmartcardUpdateCardCapabilities(&extension), STATUS_SUCCESS);
  EXPECT_EQ(extension.CardCapabilities.Protocol.Supported, T1);
}

}  // namespace
