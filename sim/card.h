// Card models for the simulated coupler's slots.
//
// A card answers a reset with its ATR (or stays mute) and then exchanges the payloads of the
// coupler's XfrBlock commands. T=0 cards take TPDUs (CLA INS P1 P2 P3, then P3 data bytes for
// incoming commands) and answer data and SW1 SW2, with 61xx when data waits for GET RESPONSE.
// T=1 cards take short APDUs (APDU-level coupler) or T=1 blocks NAD PCB LEN INF LRC
// (TPDU-level coupler).
//
// A card is used by one coupler; the coupler serialises every call under its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// What the XfrBlock payload carries for a T=1 card.
enum class ExchangeLevel {
  Apdu,  // short APDUs: the coupler runs the T=1 block protocol with the card itself
  Tpdu,  // T=1 blocks, built and checked by the host
};

class Card {
 public:
  virtual ~Card() = default;
  // Cold or warm reset: the answer to reset, or nothing for a card that stays mute.
  virtual std::optional<Bytes> Reset() = 0;
  // The contacts are deactivated (power-off).
  virtual void Deactivate() {}
  // The protocol the card runs after reset: 0 (T=0) or 1 (T=1).
  virtual int Protocol() const = 0;
  // The protocol data structure of RDR_to_PC_Parameters: 5 bytes for T=0, 7 for T=1.
  virtual Bytes Parameters() const;
  // One XfrBlock payload and the card's answer to it.
  virtual Bytes Transmit(const Bytes& command, ExchangeLevel level) = 0;
};

// An ISO/IEC 7816-4 card with a small file system under the MF 3F00:
//   EF 2F00  16 bytes, free to read
//   EF 0101  300 bytes (byte i = i mod 256), free to read
//   EF 0102  16 bytes "RVQ8 SECRET DATA", readable after VERIFY
// Commands (CLA 00): SELECT by file id (A4, P1 00, P2 00 with FCP or 0C without), READ BINARY
// (B0, offset in P1 P2), VERIFY (20, P2 01 or 80; no data: the tries left), and with T=0
// GET RESPONSE (C0). Status words: 9000, 61xx, 6Cxx (T=0 Le not the length available), 6282
// (T=1: end of file before Le), 63Cx (wrong PIN, x tries left), 6700, 6982, 6983 (blocked),
// 6985 (no response data), 6986 (no current EF), 6A82, 6A86, 6A88, 6B00, 6D00, 6E00.
class IsoCard : public Card {
 public:
  struct Options {
    int protocol = 0;  // 0 or 1
    std::string pin = "1234";
    int maxTries = 3;
    std::uint8_t ifsc = 32;  // T=1: the card's information field size (TA3 of its ATR)
  };
  explicit IsoCard(Options options);
  static std::shared_ptr<IsoCard> T0();
  static std::shared_ptr<IsoCard> T1();

  std::optional<Bytes> Reset() override;
  void Deactivate() override;
  int Protocol() const override { return options_.protocol; }
  Bytes Transmit(const Bytes& command, ExchangeLevel level) override;

  int triesLeft() const { return tries_; }
  bool verified() const { return verified_; }
  // The T=1 information field size the host announced with S(IFS request); 32 until then.
  std::uint8_t ifsd() const { return ifsd_; }
  static Bytes AtrT0();
  static Bytes AtrT1();

 private:
  struct File {
    std::uint16_t id;
    Bytes data;
    bool needsPin;
  };
  struct Apdu {
    std::uint8_t cla, ins, p1, p2;
    Bytes data;
    int le = -1;  // -1: no Le; 256 for Le 00
  };

  void ResetState();
  Bytes TransmitT0(const Bytes& tpdu);
  Bytes TransmitT1Block(const Bytes& block);
  Bytes NextBlock();
  Bytes Process(const Apdu& apdu, bool t0);

  Options options_;
  std::vector<File> files_;
  int tries_;
  bool verified_ = false;
  const File* current_ = nullptr;  // the current EF; null after reset or a SELECT of the MF
  Bytes pendingResponse_;          // T=0: data waiting for GET RESPONSE
  // T=1 block state.
  std::uint8_t cardSequence_ = 0;  // N(S) of the card's next I-block
  std::uint8_t hostSequence_ = 0;  // N(S) expected in the host's next I-block
  std::uint8_t ifsd_ = 32;
  Bytes received_;                 // a chained command being received
  Bytes toSend_;                   // the rest of a chained answer
  Bytes lastBlock_;                // for retransmission
};

// A card that never answers the reset: IccPowerOn fails with ICC_MUTE.
class MuteCard : public Card {
 public:
  std::optional<Bytes> Reset() override { return std::nullopt; }
  int Protocol() const override { return 0; }
  Bytes Transmit(const Bytes&, ExchangeLevel) override { return {}; }
};

// A card whose answer to reset breaks ISO/IEC 7816-3 (by default an initial character that is
// neither 3B nor 3F); the coupler passes it on as it came. Commands get 6F00.
class BadAtrCard : public Card {
 public:
  explicit BadAtrCard(Bytes atr = {0x55, 0x16, 0x96, 'B', 'A', 'D', 'A', 'T', 'R'})
      : atr_(std::move(atr)) {}
  std::optional<Bytes> Reset() override { return atr_; }
  int Protocol() const override { return 0; }
  Bytes Transmit(const Bytes&, ExchangeLevel) override { return {0x6F, 0x00}; }

 private:
  Bytes atr_;
};

// LRC of a T=1 block: the exclusive or of its bytes.
std::uint8_t Lrc(const Bytes& bytes, std::size_t count);
// A T=1 block with its LRC.
Bytes T1Block(std::uint8_t nad, std::uint8_t pcb, const Bytes& information);

}  // namespace sim
