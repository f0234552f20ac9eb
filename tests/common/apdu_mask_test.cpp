// The rule that hides reference data in command dumps: which bytes of which commands are
// secret, in a bare APDU and inside a CCID message, and a masked dump that keeps the trace
// log's dump layout.
#include "common/apdu_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/common/trace_test_support.h"

namespace {

using Bytes = std::vector<UCHAR>;
using rvq8::SecretBytes;

// Feeds hand-built commands to the two functions that find the secret range and compares the
// offset and length they return. The fixture further down passes such ranges to the masked dump,
// whose lines come back through a callback into a vector. Its layout test takes the slot driver's
// real dump as the reference, so verbosity must be set and the driver's trace loaded before the
// first dump.
struct SecretCase {
  const char* name;
  Bytes command;
  ULONG offset;
  ULONG length;
};

// With a short length the data starts at byte 5; a zero byte 4 followed by a two-byte length moves
// it to byte 7. A lone Le after the data stays visible, but when the tail fits no regular form
// everything from the data on is secret: the 9-byte row declares 1 data byte, yet 4 bytes from
// offset 5 are expected.
TEST(ApduMask, DataFieldOfReferenceDataCommandsIsSecretAndNothingElse) {
  const SecretCase cases[] = {
      {"VERIFY with a PIN, no Le", {0x00, 0x20, 0x00, 0x81, 0x04, 1, 2, 3, 4}, 5, 4},
      {"VERIFY with a PIN and Le", {0x00, 0x20, 0x00, 0x81, 0x02, 1, 2, 0x00}, 5, 2},
      {"VERIFY asking for the tries left", {0x00, 0x20, 0x00, 0x81}, 0, 0},
      {"VERIFY with Le only", {0x00, 0x20, 0x00, 0x81, 0x00}, 0, 0},
      {"odd VERIFY", {0x00, 0x21, 0x00, 0x00, 0x03, 1, 2, 3}, 5, 3},
      {"CHANGE REFERENCE DATA", {0x00, 0x24, 0x00, 0x01, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}, 5, 8},
      {"DISABLE VERIFICATION REQUIREMENT", {0x00, 0x26, 0x00, 0x01, 0x02, 1, 2}, 5, 2},
      {"ENABLE VERIFICATION REQUIREMENT", {0x00, 0x28, 0x00, 0x01, 0x02, 1, 2}, 5, 2},
      {"RESET RETRY COUNTER", {0x00, 0x2C, 0x00, 0x01, 0x03, 1, 2, 3}, 5, 3},
      {"storage-card VERIFY of class FF", {0xFF, 0x20, 0x00, 0x00, 0x02, 1, 2}, 5, 2},
      {"extended VERIFY", {0x00, 0x20, 0x00, 0x81, 0x00, 0x00, 0x03, 1, 2, 3}, 7, 3},
      {"data field cut short", {0x00, 0x20, 0x00, 0x81, 0x08, 1, 2, 3}, 5, 3},
      {"more behind data and Le", {0x00, 0x20, 0x00, 0x81, 0x01, 1, 0x00, 9, 9}, 5, 4},
      {"SELECT", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, 0, 0},
      {"UPDATE BINARY", {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}, 0, 0},
      {"too short for an instruction", {0x00}, 0, 0},
  };
  for (const SecretCase& c : cases) {
    SCOPED_TRACE(c.name);
    SecretBytes secret =
        rvq8::apdu_SecretBytes(c.command.data(), static_cast<ULONG>(c.command.size()));
    EXPECT_EQ(secret.Length, c.length);
    // An empty range has no meaningful offset, so only its length is pinned.
    if (c.length != 0) {
      EXPECT_EQ(secret.Offset, c.offset);
    }
  }
  // A null command must give an empty range whatever length comes with it.
  EXPECT_EQ(rvq8::apdu_SecretBytes(nullptr, 9).Length, 0u);
}

TEST(ApduMask, OnlyTheApduOfAnXfrBlockMessageIsLookedAt) {
  const Bytes verify = {0x00, 0x20, 0x00, 0x81, 0x02, 0x31, 0x32};
  auto message = [&](UCHAR type, ULONG declared) {
    Bytes m = {type, static_cast<UCHAR>(declared), 0, 0, 0, 1, 2, 0, 0, 0};
    m.insert(m.end(), verify.begin(), verify.end());
    return m;
  };
  Bytes xfr = message(0x6F, 7);
  SecretBytes secret =
      rvq8::apdu_SecretBytesOfCcidMessage(xfr.data(), static_cast<ULONG>(xfr.size()));
  // From payload byte 3 on (the bytes could be a T=1 block's INF), to the end.
  EXPECT_EQ(secret.Offset, 13u);
  EXPECT_EQ(secret.Length, 4u);
  Bytes escape = message(0x6B, 7);
  EXPECT_EQ(
      rvq8::apdu_SecretBytesOfCcidMessage(escape.data(), static_cast<ULONG>(escape.size())).Length,
      0u);
  // A header that declares fewer bytes than follow: every byte that follows is hidden all
  // the same.
  Bytes shortDeclared = message(0x6F, 6);
  secret = rvq8::apdu_SecretBytesOfCcidMessage(shortDeclared.data(),
                                               static_cast<ULONG>(shortDeclared.size()));
  EXPECT_EQ(secret.Offset, 13u);
  EXPECT_EQ(secret.Length, 4u);
}

TEST(ApduMask, XfrBlockPayloadIsHiddenFromByte3WheneverItCouldCarryReferenceData) {
  // The payload may be an APDU or a T=1 block (NAD PCB LEN INF EDC); an I-block's INF may be
  // any piece of a chained command. Hidden: payload bytes 3 to the end when byte 1 has bit 8
  // clear (an I-block's PCB, or an INS such as VERIFY's); nothing otherwise.
  struct Case {
    const char* name;
    Bytes payload;
    bool hidden;
  };
  const Case cases[] = {
      {"T=1 I-block with a VERIFY", {0x00, 0x00, 0x09, 0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32,
                                     0x33, 0x34, 0x28}, true},
      {"T=1 I-block, N(S) 1, more to come", {0x00, 0x60, 0x05, 0x00, 0x20, 0x00, 0x01, 0x04, 0x00},
       true},
      {"T=1 I-block continuing a chain", {0x00, 0x00, 0x04, 0x31, 0x32, 0x33, 0x34, 0x04}, true},
      {"T=1 I-block with a CRC", {0x00, 0x40, 0x02, 0x31, 0x32, 0xAB, 0xCD}, true},
      {"T=1 I-block with a LEN that does not add up", {0x00, 0x00, 0x02, 0x31, 0x32, 0x33, 0x34},
       true},
      {"VERIFY APDU", {0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34}, true},
      {"extended CHANGE REFERENCE DATA", {0x00, 0x24, 0x00, 0x01, 0x00, 0x00, 0x02, 0x31, 0x32},
       true},
      {"R-block", {0x00, 0x81, 0x00, 0x81}, false},
      {"S(IFS request)", {0x00, 0xC1, 0x01, 0xFE, 0x3E}, false},
      {"SELECT APDU", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, false},
      {"READ BINARY APDU", {0x00, 0xB0, 0x00, 0x00, 0x10}, false},
      {"three bytes", {0x00, 0x20, 0x00}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes message = {0x6F, static_cast<UCHAR>(c.payload.size()), 0, 0, 0, 0, 7, 0, 0, 0};
    message.insert(message.end(), c.payload.begin(), c.payload.end());
    SecretBytes secret =
        rvq8::apdu_SecretBytesOfCcidMessage(message.data(), static_cast<ULONG>(message.size()));
    if (c.hidden) {
      EXPECT_EQ(secret.Offset, 13u);
      EXPECT_EQ(secret.Length, message.size() - 13);
    } else {
      EXPECT_EQ(secret.Length, 0u);
    }
  }
}

TEST(ApduMask, NoPieceOfAChainedCommandEverShowsWhateverTheBlockSize) {
  // A CHANGE REFERENCE DATA of two 8-byte PINs cut into I-blocks of every information field
  // size from 1 to 30: no PIN byte of any block falls outside the hidden run.
  Bytes apdu = {0x00, 0x24, 0x00, 0x01, 0x10};
  for (UCHAR b = 0x30; b < 0x40; ++b) apdu.push_back(b);
  for (std::size_t ifs = 1; ifs <= 30; ++ifs) {
    SCOPED_TRACE(ifs);
    for (std::size_t start = 0; start < apdu.size(); start += ifs) {
      std::size_t end = std::min(apdu.size(), start + ifs);
      UCHAR pcb = static_cast<UCHAR>(((start / ifs) % 2 ? 0x40 : 0x00) |
                                     (end < apdu.size() ? 0x20 : 0x00));
      Bytes message = {0x6F, static_cast<UCHAR>(3 + end - start + 1), 0, 0, 0, 0, 0, 0, 0, 0,
                       0x00, pcb, static_cast<UCHAR>(end - start)};
      message.insert(message.end(), apdu.begin() + static_cast<std::ptrdiff_t>(start),
                     apdu.begin() + static_cast<std::ptrdiff_t>(end));
      message.push_back(0x00);
      SecretBytes secret =
          rvq8::apdu_SecretBytesOfCcidMessage(message.data(), static_cast<ULONG>(message.size()));
      for (std::size_t i = 13; i < message.size() - 1; ++i) {
        std::size_t inApdu = start + (i - 13);
        if (inApdu < 5) continue;  // the command header is no secret
        EXPECT_TRUE(i >= secret.Offset && i - secret.Offset < secret.Length)
            << "byte " << inApdu << " of the command shows";
      }
    }
  }
}

class ApduMaskedDump : public rvq8test::TraceTest {
 protected:
  // Static, to fit a plain callback with a context pointer. The context must be the vector that
  // Masked passes; each line is copied into it.
  static void Collect(void* context, PCSTR line) {
    static_cast<std::vector<std::string>*>(context)->push_back(line);
  }
  std::vector<std::string> Masked(PCSTR text, const Bytes& data, SecretBytes secret) {
    std::vector<std::string> lines;
    rvq8::apdu_MaskedDump(text, data.data(), static_cast<ULONG>(data.size()), secret, Collect,
                          &lines);
    return lines;
  }
};

TEST_F(ApduMaskedDump, WithNothingSecretItLaysOutLinesExactlyAsTheTraceDump) {
  namespace slot = rvq8pcsc_slot;
  // The same bit as in the dbg_Dump call below; without it the reference log would get no dump
  // lines.
  SetVerbose(rvq8test::kSlotServiceKey, 0x1000);
  slot::dbg_LoadDriver();
  std::vector<std::string> expected;
  for (PCSTR text : {"Bulk <<", "T=0 <<    ", "a text of eleven", static_cast<PCSTR>(nullptr)}) {
    // The lengths surround the 32-byte line: 32 fills one, 33 spills a byte, 70 makes lines of 32,
    // 32 and 6.
    for (std::size_t length : {0u, 1u, 31u, 32u, 33u, 70u}) {
      Bytes data(length);
      for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<UCHAR>(i * 7);
      slot::dbg_Dump(0x1000, nullptr, text, data.data(), static_cast<ULONG>(length));
      std::vector<std::string> lines = Masked(text, data, {0, 0});
      expected.insert(expected.end(), lines.begin(), lines.end());
    }
  }
  std::vector<std::string> logged = LogTexts(rvq8test::kSlotLog);
  ASSERT_GE(logged.size(), 2u);
  logged.erase(logged.begin(), logged.begin() + 2);  // the load lines
  EXPECT_EQ(logged, expected);
}

TEST_F(ApduMaskedDump, SecretBytesShowAsStarsInTheirPlaceAcrossLines) {
  Bytes data(40, 0xAB);
  // Bytes 30 to 33 straddle the line break: two stars end the first line, two open the second, and
  // bytes 34 to 39 follow.
  std::vector<std::string> lines = Masked("Bulk <<", data, {30, 4});
  ASSERT_EQ(lines.size(), 2u);
  std::string visible;
  for (int i = 0; i < 30; ++i) visible += "AB ";
  EXPECT_EQ(lines[0], "Bulk <<     " + visible + "** ** ");
  EXPECT_EQ(lines[1], "            ** ** AB AB AB AB AB AB ");
}

}  // namespace
