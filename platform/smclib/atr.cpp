// SmartcardUpdateCardCapabilities: the answer to reset, as ISO/IEC 7816-3 codes it, into the
// card's capabilities.
//
//   TS  T0  { TA(i) TB(i) TC(i) TD(i) } ...  T1..TK  [TCK]
//
// T0 and each TD(i) say in their high nibble which interface bytes of the next group follow;
// T0's low nibble is K, the number of historical bytes; each TD(i)'s low nibble names the
// protocol T the next group is about. TCK is present, and the XOR of T0..TCK is 0, when any
// TD names a T other than 0. The ATR comes from the card through the reader driver: nothing
// beyond ATR.Length (and the buffer) is read, and any inconsistency makes it invalid.
#include <algorithm>

#include "platform/smclib/smclib.h"

namespace {

// Clock rate conversion factor Fi and baud rate adjustment factor Di by their index in TA1;
// 0 marks a value the standard reserves.
constexpr ULONG kFi[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0,
                           0,   512, 768, 1024, 1536, 2048, 0, 0};
constexpr ULONG kDi[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

constexpr UCHAR kDefaultWI = 10;
constexpr UCHAR kDefaultIFSC = 32;
constexpr UCHAR kDefaultCWI = 13;
constexpr UCHAR kDefaultBWI = 4;

ULONG ProtocolBit(UCHAR t) {
  return t == 0 ? SCARD_PROTOCOL_T0 : t == 1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_UNDEFINED;
}

// Everything the parser fills, at the values of a card that says nothing; the ATR and the
// protocol the reader driver selected stay.
void ResetCapabilities(SCARD_CARD_CAPABILITIES& card) {
  card.HistoricalChars.Length = 0;
  card.InversConvention = FALSE;
  card.Fl = 1;
  card.Dl = 1;
  card.Fi = kFi[1];
  card.Di = kDi[1];
  card.II = 0;
  card.P = 0;
  card.N = 0;
  card.SpecificMode = FALSE;
  card.SpecificProtocol = SCARD_PROTOCOL_UNDEFINED;
  card.Protocol.Supported = SCARD_PROTOCOL_UNDEFINED;
  card.T0.WI = kDefaultWI;
  card.T0.Lc = 0;
  card.T0.Le = 0;
  card.T1.IFSC = kDefaultIFSC;
  card.T1.CWI = kDefaultCWI;
  card.T1.BWI = kDefaultBWI;
  card.T1.EDC = 0;
  card.T1.CWT = 11 + (1u << kDefaultCWI);
}

bool Parse(SCARD_CARD_CAPABILITIES& card, ULONG supportedByReader) {
  const UCHAR* atr = card.ATR.Buffer;
  const ULONG length = std::min<ULONG>(card.ATR.Length, MAXIMUM_ATR_LENGTH);
  if (length < 2 || length > MAXIMUM_ATR_CODED_LENGTH) return false;
  if (atr[0] == 0x3F) {
    card.InversConvention = TRUE;
  } else if (atr[0] != 0x3B) {
    return false;
  }

  const ULONG historical = atr[1] & 0x0F;
  UCHAR indicator = atr[1] >> 4;  // which of TA, TB, TC, TD follow
  ULONG pos = 2;
  ULONG protocols = 0;
  bool needsTck = false;
  UCHAR groupT = 0;  // the T the current group is about (named by the previous TD)
  bool t1A = false, t1B = false, t1C = false;

  for (ULONG group = 1;; ++group) {
    int bytes[4] = {-1, -1, -1, -1};  // TA, TB, TC, TD of this group, -1 when absent
    for (int k = 0; k < 4; ++k) {
      if ((indicator & (1 << k)) == 0) continue;
      if (pos >= length) return false;
      bytes[k] = atr[pos++];
    }
    const int ta = bytes[0], tb = bytes[1], tc = bytes[2], td = bytes[3];

    if (group == 1) {
      if (ta >= 0) {
        card.Fl = static_cast<UCHAR>(ta >> 4);
        card.Dl = static_cast<UCHAR>(ta & 0x0F);
        card.Fi = kFi[card.Fl];
        card.Di = kDi[card.Dl];
        if (card.Fi == 0 || card.Di == 0) return false;
      }
      if (tb >= 0) {
        card.II = static_cast<UCHAR>((tb >> 5) & 0x03);
        card.P = static_cast<UCHAR>(tb & 0x1F);
      }
      if (tc >= 0) card.N = static_cast<UCHAR>(tc);
    } else if (group == 2) {
      if (ta >= 0) {
        card.SpecificMode = TRUE;
        card.SpecificProtocol = ProtocolBit(static_cast<UCHAR>(ta & 0x0F));
      }
      if (tc >= 0 && tc != 0) card.T0.WI = static_cast<UCHAR>(tc);
    } else if (groupT == 1) {
      if (ta >= 0 && !t1A) {
        t1A = true;
        if (ta != 0x00 && ta != 0xFF) card.T1.IFSC = static_cast<UCHAR>(ta);
      }
      if (tb >= 0 && !t1B) {
        t1B = true;
        card.T1.CWI = static_cast<UCHAR>(tb & 0x0F);
        card.T1.BWI = static_cast<UCHAR>(tb >> 4);
        card.T1.CWT = 11 + (1u << card.T1.CWI);
      }
      if (tc >= 0 && !t1C) {
        t1C = true;
        card.T1.EDC = static_cast<UCHAR>(tc & 0x01);
      }
    }

    if (td < 0) break;
    groupT = static_cast<UCHAR>(td & 0x0F);
    if (group == 1 && groupT == 15) return false;  // T=15 only qualifies global bytes
    if (groupT != 0) needsTck = true;
    protocols |= ProtocolBit(groupT);
    indicator = static_cast<UCHAR>(td >> 4);
  }
  // No TD1: the card speaks T=0 only.
  if ((atr[1] & 0x80) == 0) protocols = SCARD_PROTOCOL_T0;

  if (length - pos < historical) return false;
  std::copy(atr + pos, atr + pos + historical, card.HistoricalChars.Buffer);
  card.HistoricalChars.Length = static_cast<UCHAR>(historical);
  pos += historical;

  if (needsTck) {
    if (pos >= length) return false;
    UCHAR check = 0;
    for (ULONG i = 1; i <= pos; ++i) check ^= atr[i];
    if (check != 0) return false;
    ++pos;
  }
  if (pos != length) return false;

  if (card.SpecificMode) protocols = card.SpecificProtocol;
  if ((supportedByReader & SCARD_PROTOCOL_Tx) != 0) protocols &= supportedByReader;
  card.Protocol.Supported = protocols;
  return true;
}

}  // namespace

NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION extension) {
  SCARD_CARD_CAPABILITIES& card = extension->CardCapabilities;
  ResetCapabilities(card);
  if (!Parse(card, extension->ReaderCapabilities.SupportedProtocols)) {
    ResetCapabilities(card);
    return STATUS_UNRECOGNIZED_MEDIA;
  }
  return STATUS_SUCCESS;
}
