// The card models: an ISO/IEC 7816-4 file-system card over T=0 or T=1, a mute card and a card
// with an invalid answer to reset.
#include "sim/card.h"

#include <algorithm>

namespace sim {

namespace {

// Simulates a card as a state machine held in memory. Reset clears the session and gives the
// answer to reset; Transmit then takes one command at a time and routes it by protocol and
// exchange level. Whatever the route, file and PIN commands run in Process. The T=1 block layer
// gathers chained input in received_, hands the whole command back to Transmit and cuts the answer
// in toSend_ into blocks. The selected file and the verified state end with a reset, while the
// count of tries survives it.
Bytes Sw(std::uint16_t sw) { return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)}; }

Bytes WithSw(Bytes data, std::uint16_t sw) {
  data.push_back(static_cast<std::uint8_t>(sw >> 8));
  data.push_back(static_cast<std::uint8_t>(sw));
  return data;
}

constexpr std::uint16_t kMf = 0x3F00;

}  // namespace

// The values repeat the answers to reset: 0x96 is TA1 of AtrT0, 0x45 and 0x20 are TB3 and TA3 of
// AtrT1. Change them together.
Bytes Card::Parameters() const {
  if (Protocol() == 1) {
    // bmFindexDindex, bmTCCKST1 (LRC), bGuardTimeT1, bmWaitingIntegersT1, bClockStop, bIFSC,
    // bNadValue.
    return {0x11, 0x10, 0x00, 0x45, 0x00, 0x20, 0x00};
  }
  // bmFindexDindex, bmTCCKST0, bGuardTimeT0, bWaitingIntegerT0, bClockStop.
  return {0x96, 0x00, 0x00, 0x0A, 0x00};
}

std::uint8_t Lrc(const Bytes& bytes, std::size_t count) {
  std::uint8_t lrc = 0;
  for (std::size_t i = 0; i < count && i < bytes.size(); ++i) lrc ^= bytes[i];
  return lrc;
}

// LEN is one byte, so `information` must stay within it; NextBlock ensures this, as ifsd_ is at
// most 254.
Bytes T1Block(std::uint8_t nad, std::uint8_t pcb, const Bytes& information) {
  // Sized once and filled in place: NAD PCB LEN, the information field, the LRC.
  Bytes block(3 + information.size() + 1);
  block[0] = nad;
  block[1] = pcb;
  block[2] = static_cast<std::uint8_t>(information.size());
  std::copy(information.begin(), information.end(), block.begin() + 3);
  block.back() = Lrc(block, block.size() - 1);
  return block;
}

// ---- IsoCard ------------------------------------------------------------------------------

IsoCard::IsoCard(Options options) : options_(std::move(options)), tries_(options_.maxTries) {
  Bytes big(300);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  const std::string secret = "RVQ8 SECRET DATA";
  // current_ points into files_, so the container must not change once a file can be selected.
  files_ = {
      File{0x2F00, Bytes{0x61, 0x0C, 0x4F, 0x05, 'R', 'V', 'Q', '8', 'A', 0x50, 0x03, 'D', 'I', 'R', 0x00, 0x00}, false},
      File{0x0101, big, false},
      File{0x0102, Bytes(secret.begin(), secret.end()), true},
  };
  ifsd_ = 32;
}

std::shared_ptr<IsoCard> IsoCard::T0() { return std::make_shared<IsoCard>(Options{}); }

std::shared_ptr<IsoCard> IsoCard::T1() {
  Options options;
  options.protocol = 1;
  return std::make_shared<IsoCard>(options);
}

Bytes IsoCard::AtrT0() {
  // TS, T0 (TA1 present, 6 historical bytes), TA1 (Fi/Di), historical bytes; T=0 only, so
  // no TCK.
  return {0x3B, 0x16, 0x96, 'R', 'V', 'Q', '8', 'T', '0'};
}

Bytes IsoCard::AtrT1() {
  // TS, T0 (TD1, 6 historical bytes), TD1 (TD2, T=1), TD2 (TA3 TB3, T=1), TA3 = IFSC 32,
  // TB3 = BWI 4 CWI 5, historical bytes, TCK.
  Bytes atr{0x3B, 0x86, 0x81, 0x31, 0x20, 0x45, 'R', 'V', 'Q', '8', 'T', '1'};
  std::uint8_t tck = 0;
  for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

// Leaves tries_ alone: a blocked PIN stays blocked through a reset.
void IsoCard::ResetState() {
  verified_ = false;
  current_ = nullptr;
  pendingResponse_.clear();
  cardSequence_ = 0;
  hostSequence_ = 0;
  ifsd_ = 32;
  received_.clear();
  toSend_.clear();
  lastBlock_.clear();
}

std::optional<Bytes> IsoCard::Reset() {
  ResetState();
  return options_.protocol == 1 ? AtrT1() : AtrT0();
}

void IsoCard::Deactivate() { ResetState(); }

Bytes IsoCard::Transmit(const Bytes& command, ExchangeLevel level) {
  if (options_.protocol == 0) return TransmitT0(command);
  // TransmitT1Block calls back with the level Apdu once a command is complete, and so gets past
  // this line.
  if (level == ExchangeLevel::Tpdu) return TransmitT1Block(command);
  // A short APDU: case 1 (4 bytes), 2 (Le), 3 (Lc data) or 4 (Lc data Le).
  if (command.size() < 4) return Sw(0x6700);
  // -1 stands for no Le, which must stay distinct from an Le byte of 0, meaning 256.
  Apdu apdu{command[0], command[1], command[2], command[3], {}, -1};
  if (command.size() == 5) {
    apdu.le = command[4] == 0 ? 256 : command[4];
  } else if (command.size() > 5) {
    std::size_t lc = command[4];
    // With Lc 2 only 7 bytes (no Le) or 8 bytes (Le last) are valid. Lc 0 with more bytes after it
    // is refused too.
    if (lc == 0 || (command.size() != 5 + lc && command.size() != 6 + lc)) return Sw(0x6700);
    apdu.data.assign(command.begin() + 5, command.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    if (command.size() == 6 + lc) apdu.le = command.back() == 0 ? 256 : command.back();
  }
  return Process(apdu, false);
}

Bytes IsoCard::TransmitT0(const Bytes& tpdu) {
  if (tpdu.size() < 4) return Sw(0x6700);
  Apdu apdu{tpdu[0], tpdu[1], tpdu[2], tpdu[3], {}, -1};
  const std::uint8_t p3 = tpdu.size() > 4 ? tpdu[4] : 0;
  const std::size_t body = tpdu.size() > 5 ? tpdu.size() - 5 : 0;
  if (apdu.cla != 0x00) return Sw(0x6E00);
  // A T=0 command does not say whether P3 is Le or Lc; the instruction decides. An instruction
  // that returns data directly must be added here.
  const bool outgoing = apdu.ins == 0xB0 || apdu.ins == 0xC0;
  if (outgoing) {
    if (body != 0) return Sw(0x6700);
    apdu.le = p3 == 0 ? 256 : p3;
  } else {
    if (body != p3) return Sw(0x6700);
    if (body != 0) apdu.data.assign(tpdu.begin() + 5, tpdu.end());
  }
  // Handled ahead of the clear below, which would drop the data it asks for.
  if (apdu.ins == 0xC0) {
    // GET RESPONSE: the data of the previous command, Le bytes at a time.
    if (pendingResponse_.empty()) return Sw(0x6985);
    const std::size_t available = pendingResponse_.size();
    const std::size_t le = static_cast<std::size_t>(apdu.le);
    // The data stays pending, so the host can repeat with the right length: Le 0 (256) against a
    // 13-byte FCP answers 6C0D.
    if (le > available) {
      return Sw(static_cast<std::uint16_t>(0x6C00 | std::min<std::size_t>(available, 0xFF)));
    }
    Bytes data(pendingResponse_.begin(), pendingResponse_.begin() + static_cast<std::ptrdiff_t>(le));
    pendingResponse_.erase(pendingResponse_.begin(), pendingResponse_.begin() + static_cast<std::ptrdiff_t>(le));
    if (pendingResponse_.empty()) return WithSw(data, 0x9000);
    return WithSw(data, static_cast<std::uint16_t>(0x6100 | std::min<std::size_t>(pendingResponse_.size(), 0xFF)));
  }
  pendingResponse_.clear();
  Bytes answer = Process(apdu, true);
  // More than the two status bytes means data. Its status word is dropped: a 13-byte FCP answers
  // 610D, and the last GET RESPONSE gives 9000.
  if (!outgoing && answer.size() > 2) {
    // Response data of an incoming command waits for GET RESPONSE.
    pendingResponse_.assign(answer.begin(), answer.end() - 2);
    return Sw(static_cast<std::uint16_t>(0x6100 | std::min<std::size_t>(pendingResponse_.size(), 0xFF)));
  }
  return answer;
}

Bytes IsoCard::Process(const Apdu& apdu, bool t0) {
  if (apdu.cla != 0x00) return Sw(0x6E00);
  switch (apdu.ins) {
    case 0xA4: {  // SELECT by file identifier
      if (apdu.p1 != 0x00 || (apdu.p2 != 0x00 && apdu.p2 != 0x0C)) return Sw(0x6A86);
      if (apdu.data.size() != 2) return Sw(0x6700);
      const std::uint16_t id = static_cast<std::uint16_t>((apdu.data[0] << 8) | apdu.data[1]);
      const File* file = nullptr;
      if (id != kMf) {
        auto it = std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.id == id; });
        // Returns before current_ changes, so the earlier selection stays.
        if (it == files_.end()) return Sw(0x6A82);
        file = &*it;
      }
      current_ = file;
      // A T=0 SELECT cannot carry Le next to its data, so P2 alone asks for the FCP there.
      const bool wantsFcp = apdu.p2 == 0x00 && (t0 || apdu.le >= 0);
      if (!wantsFcp) return Sw(0x9000);
      const std::size_t size = file != nullptr ? file->data.size() : 0;
      // FCP template: file descriptor (EF or DF), file identifier, size.
      Bytes fcp{0x62, 0x0B, 0x82, 0x01, static_cast<std::uint8_t>(file != nullptr ? 0x01 : 0x38),
                0x83, 0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                0x80, 0x02, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
      return WithSw(fcp, 0x9000);
    }
    case 0xB0: {  // READ BINARY of the current EF
      if ((apdu.p1 & 0x80) != 0) return Sw(0x6A86);
      if (apdu.le < 0 || !apdu.data.empty()) return Sw(0x6700);
      if (current_ == nullptr) return Sw(0x6986);
      if (current_->needsPin && !verified_) return Sw(0x6982);
      const std::size_t offset = static_cast<std::size_t>((apdu.p1 << 8) | apdu.p2);
      if (offset >= current_->data.size()) return Sw(0x6B00);
      const std::size_t available = current_->data.size() - offset;
      const std::size_t le = static_cast<std::size_t>(apdu.le);
      // Le is at most 256, so `available` is at most 255 here and fits the low byte. At offset 256
      // of the 300-byte file, Le 256 answers 6C2C over T=0 and 44 bytes with 6282 over T=1.
      if (t0 && le > available) return Sw(static_cast<std::uint16_t>(0x6C00 | available));
      const std::size_t n = std::min(le, available);
      Bytes data(current_->data.begin() + static_cast<std::ptrdiff_t>(offset),
                 current_->data.begin() + static_cast<std::ptrdiff_t>(offset + n));
      return WithSw(data, n < le ? 0x6282 : 0x9000);
    }
    case 0x20: {  // VERIFY
      if (apdu.p1 != 0x00) return Sw(0x6A86);
      if (apdu.p2 != 0x01 && apdu.p2 != 0x80) return Sw(0x6A88);
      // Tested ahead of the data, so a blocked PIN refuses even the right value and the query
      // below.
      if (tries_ == 0) return Sw(0x6983);
      // Without data this is a query and costs no try. The low digit holds the tries left, 63C3
      // for three, so maxTries must not exceed 15.
      if (apdu.data.empty()) {
        return verified_ ? Sw(0x9000) : Sw(static_cast<std::uint16_t>(0x63C0 | tries_));
      }
      if (std::string(apdu.data.begin(), apdu.data.end()) == options_.pin) {
        verified_ = true;
        tries_ = options_.maxTries;
        return Sw(0x9000);
      }
      verified_ = false;
      --tries_;
      return Sw(static_cast<std::uint16_t>(0x63C0 | tries_));
    }
    default:
      return Sw(0x6D00);
  }
}

// ---- T=1 blocks ---------------------------------------------------------------------------

Bytes IsoCard::NextBlock() {
  // A 258-byte answer with ifsd_ 32 goes out as eight blocks of 32 with the more bit and one of 2.
  const std::size_t n = std::min<std::size_t>(ifsd_, toSend_.size());
  const bool more = n < toSend_.size();
  const std::uint8_t pcb = static_cast<std::uint8_t>((cardSequence_ << 6) | (more ? 0x20 : 0x00));
  // From here it is the number of the next block, which the R-block test in TransmitT1Block relies
  // on.
  cardSequence_ ^= 1;
  Bytes information(toSend_.begin(), toSend_.begin() + static_cast<std::ptrdiff_t>(n));
  toSend_.erase(toSend_.begin(), toSend_.begin() + static_cast<std::ptrdiff_t>(n));
  lastBlock_ = T1Block(0x00, pcb, information);
  return lastBlock_;
}

Bytes IsoCard::TransmitT1Block(const Bytes& block) {
  // Carries the number of the I-block expected next, and becomes lastBlock_, so a repeat request
  // gets it again.
  auto rBlock = [&](std::uint8_t error) {
    lastBlock_ = T1Block(0x00, static_cast<std::uint8_t>(0x80 | (hostSequence_ << 4) | error), {});
    return lastBlock_;
  };
  // A block the card cannot take (length or LRC wrong): R-block with the EDC error.
  if (block.size() < 4 || block.size() != 4u + block[2] || Lrc(block, block.size() - 1) != block.back()) {
    return rBlock(0x01);
  }
  const std::uint8_t pcb = block[1];
  const Bytes information(block.begin() + 3, block.end() - 1);
  if ((pcb & 0x80) == 0) {  // I-block
    const std::uint8_t sequence = (pcb >> 6) & 1;
    if (sequence != hostSequence_) return rBlock(0x02);
    hostSequence_ ^= 1;
    received_.insert(received_.end(), information.begin(), information.end());
    if ((pcb & 0x20) != 0) return rBlock(0x00);  // chained: ask for the next block
    // Emptied before the command runs, so the next chain starts from nothing; the clear is needed
    // because a moved-from container has no guaranteed content.
    Bytes command = std::move(received_);
    received_.clear();
    toSend_ = Transmit(command, ExchangeLevel::Apdu);
    return NextBlock();
  }
  if ((pcb & 0xC0) == 0x80) {  // R-block: the next block of a chained answer, or a repeat
    const std::uint8_t wanted = (pcb >> 4) & 1;
    // After block 0 went out cardSequence_ is 1: R(1) fetches the next block, R(0) gets block 0
    // again. With nothing left to send, either number repeats lastBlock_.
    if (!toSend_.empty() && wanted == cardSequence_) return NextBlock();
    if (lastBlock_.empty()) return rBlock(0x02);
    return lastBlock_;
  }
  switch (pcb) {  // S-blocks
    case 0xC1:  // IFS request
      if (information.size() != 1 || information[0] == 0 || information[0] == 0xFF) return rBlock(0x02);
      // Applies from the next I-block on; the response echoes the accepted size, 1 to 254.
      ifsd_ = information[0];
      lastBlock_ = T1Block(0x00, 0xE1, information);
      return lastBlock_;
    // Restarts the block layer only: ifsd_, the selected file and the PIN state stay.
    case 0xC0:  // RESYNCH request
      cardSequence_ = 0;
      hostSequence_ = 0;
      received_.clear();
      toSend_.clear();
      lastBlock_ = T1Block(0x00, 0xE0, {});
      return lastBlock_;
    // Unlike RESYNCH, this keeps both sequence numbers.
    case 0xC2:  // ABORT request
      received_.clear();
      toSend_.clear();
      lastBlock_ = T1Block(0x00, 0xE2, {});
      return lastBlock_;
    default:
      return rBlock(0x02);
  }
}

}  // namespace sim
