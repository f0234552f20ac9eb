// Which bytes of a smart-card command are secret, and a hex dump that hides them.
//
// Commands that carry a PIN or other reference data would otherwise write it into the trace
// log in the clear: VERIFY (INS 0x20, 0x21), CHANGE REFERENCE DATA (0x24, 0x25), DISABLE and
// ENABLE VERIFICATION REQUIREMENT (0x26, 0x27, 0x28, 0x29) and RESET RETRY COUNTER (0x2C,
// 0x2D), whatever the class byte (storage-card pseudo-commands of class 0xFF use the same
// instruction codes for their PIN). Their data field is secret; the header, Lc and Le are not.
//
// Driver-neutral: used by both drivers wherever they dump a command (the CCID bulk-out
// message, the T=0 command), so that one rule decides for all of them. The rule is: reference
// data never reaches a log, whatever the protocol or exchange level; where a byte might be
// reference data it is hidden.
#pragma once

#include "platform/kernel/nt_types.h"

namespace rvq8 {

// A run of secret bytes: [Offset, Offset + Length). Length 0: nothing is secret.
struct SecretBytes {
  ULONG Offset;
  ULONG Length;
};

// True for the instruction codes whose data field is reference data.
bool apdu_IsSecretInstruction(UCHAR ins);

// The secret bytes of a bare command APDU or T=0 command (CLA INS P1 P2 [P3|Lc data] [Le]),
// `length` bytes at `command`. The data field of a short command starts at byte 5 with Lc in
// byte 4; of an extended one (byte 4 is 0 and more than 7 bytes) at byte 7 with Lc in bytes 5
// and 6. A data field that claims more bytes than there are, or a command whose lengths do not
// add up, has every byte behind the header counted as secret: when in doubt, hide.
SecretBytes apdu_SecretBytes(const UCHAR* command, ULONG length);

// The same for a CCID message (10-byte header, then the payload): the payload of
// PC_to_RDR_XfrBlock (0x6F); no other message the drivers send carries a command. The payload
// is read the ways a coupler may take it: as an APDU (short or extended) or T=0 command, and
// as a T=1 block NAD PCB LEN INF EDC, where an I-block's INF may be any piece of a chained
// command. Neither the protocol nor the coupler's exchange level is known here (the root knows
// neither), so the run covers every reading: for a payload whose byte 1 has bit 8 clear (an
// I-block's PCB, or any reference-data INS) everything from payload byte 3 on, INF and EDC or
// P2, Lc and data. Over-masking a dump is harmless; showing reference data is not. A
// character-level exchange, which sends a command's data in a message of its own, is not
// made by these drivers and is not covered. Offsets count from the start of the message.
SecretBytes apdu_SecretBytesOfCcidMessage(const UCHAR* message, ULONG length);

// The payload part of that rule, for command bytes that may be an APDU, a T=0 command or a
// T=1 block (what an application transmits under T=1 or raw): offsets count from `payload`.
SecretBytes apdu_SecretBytesOfPayload(const UCHAR* payload, ULONG length);

// Lays out a hex dump exactly as the trace log's dump does (a text of at most 10 characters
// heads the first line, a longer one stands on a line of its own; 32 bytes to a line from
// column 12, each as 2 hex digits and a space), with every secret byte shown as "**". Calls
// `writeLine` once per line, in order.
using apdu_LineWriter = void(void* context, PCSTR line);
void apdu_MaskedDump(PCSTR text, const UCHAR* data, ULONG length, SecretBytes secret,
                     apdu_LineWriter* writeLine, void* context);

}  // namespace rvq8
