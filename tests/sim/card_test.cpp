// The card models through the coupler and the USB stack: ISO 7816-4 commands and their status
// words over T=0 (TPDUs, GET RESPONSE) and T=1 (APDUs, or blocks on a TPDU-level coupler), the
// PIN retry counter, and the T=1 block protocol (sequence bits, chaining, S(IFS), errors).
#include <gtest/gtest.h>

#include <string>

#include "tests/sim/sim_test_support.h"

namespace {

using namespace simtest;
namespace ccid = sim::ccid;

// Builds an expected answer: `count` data bytes counting up from `from`, then the status word,
// high byte first. The cast wraps at 256, so a file byte equals its offset modulo 256: Range(2, 2,
// 0x9000) is 02 03 90 00, and a read at offset 256 starts at 00 again.
Bytes Range(std::size_t from, std::size_t count, std::uint16_t sw) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(from + i));
  out.push_back(static_cast<std::uint8_t>(sw >> 8));
  out.push_back(static_cast<std::uint8_t>(sw));
  return out;
}

// A bare status word is a range with no data: Sw(0x6A82) is 6A 82.
Bytes Sw(std::uint16_t sw) { return Range(0, 0, sw); }

// `a` is taken by value, so the caller's vector is left as it was.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// FCP of EF 0101 (300 bytes).
const Bytes kFcp0101{0x62, 0x0B, 0x82, 0x01, 0x01, 0x83, 0x02, 0x01, 0x01, 0x80, 0x02, 0x01, 0x2C};

// One command and the whole answer expected for it, status word included.
struct Step {
  const char* name;
  Bytes command;
  Bytes expected;
};

// Slot 0 holds the T=0 card and slot 1 the T=1 card, so a slot number here is also a protocol
// number.
class Cards : public CouplerTest {
 protected:
  // Plugs a new coupler with two new cards and powers both on. A failed ASSERT leaves this helper
  // but not the test that called it.
  void Start(sim::ExchangeLevel level = sim::ExchangeLevel::Apdu) {
    sim::CouplerConfig config;
    config.level = level;
    ASSERT_TRUE(PlugCoupler(config));
    coupler_->Insert(0, sim::IsoCard::T0());
    coupler_->Insert(1, sim::IsoCard::T1());
    ASSERT_EQ(Run(ccid::kIccPowerOn, 0).status, ccid::kIccActive);
    ASSERT_EQ(Run(ccid::kIccPowerOn, 1).status, ccid::kIccActive);
  }
  // The steps share one card, so their order counts: the selected file and a waiting response
  // carry over from step to step.
  void RunSteps(std::uint8_t slot, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      EXPECT_EQ(Xfr(slot, step.command), step.expected);
    }
  }
  // Power-off and power-on reset the card while the same card object stays in the slot, which is
  // how the tests tell state lost in a reset from state that is kept.
  void PowerCycle(std::uint8_t slot) {
    Run(ccid::kIccPowerOff, slot);
    ASSERT_EQ(Run(ccid::kIccPowerOn, slot).status, ccid::kIccActive);
  }
  // The cast is unchecked: the slot must hold an IsoCard, since an empty slot gives a null pointer
  // and a MuteCard or BadAtrCard would be read as the wrong type.
  sim::IsoCard& Card(int slot) { return static_cast<sim::IsoCard&>(*coupler_->CardIn(slot)); }
};

TEST_F(Cards, T0CommandsAnswerTheirStatusWords) {
  Start();
  // EF 0101 has 300 bytes, so from offset 0x0100 (256) there are 44 = 0x2C left. Asking for 0x30
  // (48) returns no data, just 6C2C with the right length, and offset 0x0200 (512) lies outside
  // the file.
  RunSteps(0, {
      {"read without a current EF", {0x00, 0xB0, 0x00, 0x00, 0x01}, Sw(0x6986)},
      {"select EF 0101, no FCP", {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}, Sw(0x9000)},
      {"read 16 bytes", {0x00, 0xB0, 0x00, 0x00, 0x10}, Range(0, 16, 0x9000)},
      {"read the last 44 bytes", {0x00, 0xB0, 0x01, 0x00, 0x2C}, Range(0, 44, 0x9000)},
      {"read past the end: the length to ask", {0x00, 0xB0, 0x01, 0x00, 0x30}, Sw(0x6C2C)},
      {"offset outside the file", {0x00, 0xB0, 0x02, 0x00, 0x01}, Sw(0x6B00)},
      {"short EF addressing", {0x00, 0xB0, 0x81, 0x00, 0x01}, Sw(0x6A86)},
      {"select an unknown file", {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x99, 0x99}, Sw(0x6A82)},
      {"select by name", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, Sw(0x6A86)},
      {"select with a 1-byte id", {0x00, 0xA4, 0x00, 0x0C, 0x01, 0x3F}, Sw(0x6700)},
      {"P3 and the data disagree", {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F}, Sw(0x6700)},
      {"select the protected EF", {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x02}, Sw(0x9000)},
      {"read it without the PIN", {0x00, 0xB0, 0x00, 0x00, 0x04}, Sw(0x6982)},
      {"unknown instruction", {0x00, 0xCA, 0x00, 0x00, 0x00}, Sw(0x6D00)},
      {"unknown class", {0x80, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, Sw(0x6E00)},
      {"GET RESPONSE with nothing waiting", {0x00, 0xC0, 0x00, 0x00, 0x05}, Sw(0x6985)},
      {"select the MF", {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, Sw(0x9000)},
  });
}

TEST_F(Cards, T0AnswersWithDataWaitForGetResponseAndComeInPieces) {
  Start();
  // The FCP is 13 = 0x0D bytes, hence 610D. Taking 5 leaves 8 (6108). Asking for 16 then gives
  // 6C08 and consumes nothing, as the next step still reads those 8.
  RunSteps(0, {
      {"select with FCP (case 4 without Le)", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x01, 0x01}, Sw(0x610D)},
      {"first 5 bytes", {0x00, 0xC0, 0x00, 0x00, 0x05}, Cat(Bytes(kFcp0101.begin(), kFcp0101.begin() + 5), Sw(0x6108))},
      {"too many asked", {0x00, 0xC0, 0x00, 0x00, 0x10}, Sw(0x6C08)},
      {"the rest", {0x00, 0xC0, 0x00, 0x00, 0x08}, Cat(Bytes(kFcp0101.begin() + 5, kFcp0101.end()), Sw(0x9000))},
      {"nothing left", {0x00, 0xC0, 0x00, 0x00, 0x01}, Sw(0x6985)},
      {"select again with FCP", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x01, 0x01}, Sw(0x610D)},
      {"another command drops the response", {0x00, 0xB0, 0x00, 0x00, 0x01}, Range(0, 1, 0x9000)},
      {"so GET RESPONSE finds nothing", {0x00, 0xC0, 0x00, 0x00, 0x0D}, Sw(0x6985)},
  });
}

TEST_F(Cards, T1ApduCommandsAnswerDataAndStatusWordsDirectly) {
  Start();
  // The read that gave 6C2C in T=0 returns the 44 bytes here with the warning 6282. Le 00 stands
  // for 256 bytes.
  RunSteps(1, {
      {"select with FCP and Le (case 4)", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x01, 0x01, 0x00}, Cat(kFcp0101, Sw(0x9000))},
      {"select without Le (case 3)", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x01, 0x01}, Sw(0x9000)},
      {"read 16 bytes", {0x00, 0xB0, 0x00, 0x00, 0x10}, Range(0, 16, 0x9000)},
      {"read past the end", {0x00, 0xB0, 0x01, 0x00, 0x30}, Range(0, 44, 0x6282)},
      {"read 256 bytes (Le 00)", {0x00, 0xB0, 0x00, 0x00, 0x00}, Range(0, 256, 0x9000)},
      {"read without Le", {0x00, 0xB0, 0x00, 0x00}, Sw(0x6700)},
      {"Lc longer than the data", {0x00, 0xA4, 0x00, 0x0C, 0x05, 0x01}, Sw(0x6700)},
      {"fewer than 4 bytes", {0x00, 0xA4}, Sw(0x6700)},
      {"GET RESPONSE is not a T=1 command", {0x00, 0xC0, 0x00, 0x00, 0x00}, Sw(0x6D00)},
  });
}

TEST_F(Cards, VerifyCountsDownTheTriesAndBlocksAtZero) {
  for (int protocol : {0, 1}) {
    SCOPED_TRACE(protocol);
    Start();
    const std::uint8_t slot = static_cast<std::uint8_t>(protocol);
    // A T=0 command header has five bytes, so the query that sends no PIN carries a P3 of 0. In
    // T=1 the same query is the bare four-byte header.
    const Bytes query{0x00, 0x20, 0x00, 0x01, 0x00};
    // Lc follows the PIN's length, so PINs of a wrong length can be sent too.
    auto verify = [&](const std::string& pin) {
      Bytes command{0x00, 0x20, 0x00, 0x01, static_cast<std::uint8_t>(pin.size())};
      command.insert(command.end(), pin.begin(), pin.end());
      return Xfr(slot, command);
    };
    const Bytes select{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x02};
    const Bytes read{0x00, 0xB0, 0x00, 0x00, 0x04};
    const Bytes query1{0x00, 0x20, 0x00, 0x01};  // case 1 in T=1
    const Bytes& ask = protocol == 0 ? query : query1;

    // The low digit of 63Cx is the number of tries left, so C3 means three. Asking costs no try:
    // the first wrong PIN still answers C2.
    EXPECT_EQ(Xfr(slot, ask), Sw(0x63C3));
    EXPECT_EQ(verify("0000"), Sw(0x63C2));
    EXPECT_EQ(verify("9999"), Sw(0x63C1));
    EXPECT_EQ(verify("1234"), Sw(0x9000));  // right: the counter is full again
    EXPECT_EQ(Card(slot).triesLeft(), 3);
    EXPECT_EQ(Xfr(slot, ask), Sw(0x9000));
    EXPECT_EQ(Xfr(slot, select), Sw(0x9000));
    EXPECT_EQ(Xfr(slot, read), (Bytes{'R', 'V', 'Q', '8', 0x90, 0x00}));
    // P2 02 names a PIN the card does not have. The attempt costs no try, since the countdown
    // below still starts from three.
    EXPECT_EQ(Xfr(slot, {0x00, 0x20, 0x00, 0x02, 0x01, 0x31}), Sw(0x6A88));

    PowerCycle(slot);  // the verification does not survive a reset
    EXPECT_EQ(Xfr(slot, select), Sw(0x9000));
    EXPECT_EQ(Xfr(slot, read), Sw(0x6982));
    // PINs that are too short use up tries like any other wrong PIN.
    EXPECT_EQ(verify("1"), Sw(0x63C2));
    EXPECT_EQ(verify("12"), Sw(0x63C1));
    EXPECT_EQ(verify("123"), Sw(0x63C0));
    EXPECT_EQ(verify("1234"), Sw(0x6983));  // blocked, the right PIN included
    EXPECT_EQ(Xfr(slot, ask), Sw(0x6983));
    PowerCycle(slot);  // the counter survives a reset
    EXPECT_EQ(verify("1234"), Sw(0x6983));
    // The next round's Start plugs a coupler of its own, so this one is taken out first.
    host().Unplug(pdo_);
  }
}

// The host side of T=1: builds I-, R- and S-blocks with its own sequence numbers.
class T1Blocks : public Cards {
 protected:
  // Each test begins with both cards powered on and both sequence bits at 0, so the test bodies do
  // not call Start.
  void SetUp() override { Start(sim::ExchangeLevel::Tpdu); }
  Bytes Block(std::uint8_t pcb, const Bytes& information) { return sim::T1Block(0x00, pcb, information); }
  // The PCB holds the sequence bit in 0x40 and the "more blocks follow" bit in 0x20: the first
  // call gives 0x00, the second 0x40. The bit flips on every call, even if the card goes on to
  // reject the block.
  Bytes IBlock(const Bytes& information, bool more = false) {
    const std::uint8_t pcb = static_cast<std::uint8_t>((hostSequence_ << 6) | (more ? 0x20 : 0));
    hostSequence_ ^= 1;
    return Block(pcb, information);
  }
  // N(S) of the next I-block, 0 or 1. It must be set back to 0 by hand after a resynch.
  std::uint8_t hostSequence_ = 0;
};

TEST_F(T1Blocks, TheCouplerAnnouncesTpduLevel) {
  const Bytes& set = coupler_->configurationSet();
  // dwFeatures is at offset 40 of the class descriptor, which begins at 18 behind the 9-byte
  // configuration and interface descriptors: 18 + 40 = 58, low byte first.
  const std::uint32_t features = static_cast<std::uint32_t>(set[58] | (set[59] << 8) | (set[60] << 16) | (set[61] << 24));
  // Both level bits are in the mask, so the test also fails if the short APDU bit is set beside
  // the TPDU one.
  EXPECT_EQ(features & (ccid::kFeatureTpduLevel | ccid::kFeatureShortApduLevel), ccid::kFeatureTpduLevel);
}

TEST_F(T1Blocks, IBlocksAlternateTheirSequenceBits) {
  // The card counts its own I-blocks as well, so its answers carry 0x00, 0x40 and 0x00 in turn.
  EXPECT_EQ(Xfr(1, IBlock({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01})), Block(0x00, Sw(0x9000)));
  EXPECT_EQ(Xfr(1, IBlock({0x00, 0xB0, 0x00, 0x00, 0x02})), Block(0x40, Range(0, 2, 0x9000)));
  EXPECT_EQ(Xfr(1, IBlock({0x00, 0xB0, 0x00, 0x02, 0x02})), Block(0x00, Range(2, 2, 0x9000)));
}

TEST_F(T1Blocks, ALongAnswerIsChainedInBlocksOfTheHostsIfsd) {
  Xfr(1, IBlock({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}));
  const Bytes expected = Range(0, 64, 0x9000);  // 66 bytes: 32 + 32 + 2
  // The select used up the card's sequence bit 0, so this block has bit 1 and "more": 0x40 + 0x20
  // = 0x60.
  EXPECT_EQ(Xfr(1, IBlock({0x00, 0xB0, 0x00, 0x00, 0x40})), Block(0x60, Bytes(expected.begin(), expected.begin() + 32)));
  // R-block 0x80 has N(R) 0: it acknowledges the block with bit 1 and asks for the one with bit 0.
  EXPECT_EQ(Xfr(1, Block(0x80, {})), Block(0x20, Bytes(expected.begin() + 32, expected.begin() + 64)));
  // A repeated R-block asks for the last block again.
  EXPECT_EQ(Xfr(1, Block(0x80, {})), Block(0x20, Bytes(expected.begin() + 32, expected.begin() + 64)));
  // N(R) 1 asks for the third block. It is the last, so its PCB is 0x40 without the "more" bit.
  EXPECT_EQ(Xfr(1, Block(0x90, {})), Block(0x40, Bytes(expected.begin() + 64, expected.end())));

  // After S(IFS request 254) the same answer fits one block.
  EXPECT_EQ(Xfr(1, Block(0xC1, {0xFE})), Block(0xE1, {0xFE}));
  EXPECT_EQ(Card(1).ifsd(), 0xFE);
  EXPECT_EQ(Xfr(1, IBlock({0x00, 0xB0, 0x00, 0x00, 0x40})), Block(0x00, expected));
}

TEST_F(T1Blocks, AChainedCommandIsAcknowledgedThenAnswered) {
  // The 7-byte select is split 3 + 4. The card answers the first part with R-block 0x90, whose
  // N(R) 1 names the block it wants next.
  EXPECT_EQ(Xfr(1, IBlock({0x00, 0xA4, 0x00}, /*more=*/true)), Block(0x90, {}));
  EXPECT_EQ(Xfr(1, IBlock({0x0C, 0x02, 0x01, 0x01})), Block(0x00, Sw(0x9000)));
}

TEST_F(T1Blocks, BadBlocksGetRBlocksAndResynchStartsTheSequencesAgain) {
  Bytes corrupted = IBlock({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01});
  // The last byte of the block is its checksum, so the contents stay right and just the check
  // fails.
  corrupted.back() ^= 0xFF;
  EXPECT_EQ(Xfr(1, corrupted), Block(0x81, {}));  // EDC error, N(R) 0
  // The card accepted nothing so far and still waits for N(S) 0, so a block with bit 1 gets 0x82:
  // another error, N(R) 0. It is built by hand because the sequence bit matters here.
  Bytes wrongSequence = Block(0x40, {0x00, 0xB0, 0x00, 0x00, 0x01});
  EXPECT_EQ(Xfr(1, wrongSequence), Block(0x82, {}));
  EXPECT_EQ(Xfr(1, Block(0xC0, {})), Block(0xE0, {}));
  // The resynch set the card's sequences to 0. The host's bit is 1 after the corrupted block, so
  // it has to follow.
  hostSequence_ = 0;
  EXPECT_EQ(Xfr(1, IBlock({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00})), Block(0x00, Sw(0x9000)));
  EXPECT_EQ(Xfr(1, Block(0xC1, {0x00})), Block(0x92, {}));  // IFS 0 is refused; N(R) 1
}

TEST_F(Cards, MuteAndBadAtrCardsFailTheWayTheCouplerReportsThem) {
  ASSERT_TRUE(PlugCoupler());
  coupler_->Insert(0, std::make_shared<sim::MuteCard>());
  coupler_->Insert(1, std::make_shared<sim::BadAtrCard>(Bytes{0x3B, 0x16, 0x96}));  // truncated
  Answer mute = Run(ccid::kIccPowerOn, 0);
  // The slot counts as inactive and not as absent: the card is there but gave no ATR.
  EXPECT_EQ(mute.status, ccid::kCommandFailed | ccid::kIccInactive);
  EXPECT_EQ(mute.error, ccid::kIccMute);
  EXPECT_FALSE(coupler_->Powered(0));
  Answer bad = Run(ccid::kIccPowerOn, 1);
  // The coupler does not judge the ATR. It passes the truncated bytes on and reports the card
  // active, which leaves the check to the driver.
  EXPECT_EQ(bad.status, ccid::kIccActive);
  EXPECT_EQ(bad.data, (Bytes{0x3B, 0x16, 0x96}));
  EXPECT_EQ(Xfr(1, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}), Sw(0x6F00));
}

}  // namespace
