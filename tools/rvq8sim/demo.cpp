#include "tools/rvq8sim/cli.h"

namespace rvq8sim {

std::string_view DemoScenario() {
  return R"scn(# The demonstration: a four-slot coupler with cards in two slots.
say "A four-slot RVQ8 coupler, a T=0 card in slot 0 and a T=1 card in slot 2"
plug A slots=4
insert A 0 t0
insert A 2 t1
say "Two seconds after its start the bus driver creates one child device per slot; the reader driver makes each one a PC/SC reader"
wait 3000
readers
expect readers 4

say "The T=0 card: connect, ATR and protocol, SELECT and READ BINARY of EF 2F00, then VERIFY (its PIN is never shown)"
connect A.0
expect state A.0 specific t0
status A.0
transmit A.0 00A4000C022F00
expect sw 9000
transmit A.0 00B0000010
expect sw 9000
transmit A.0 0020000104 31323334
expect sw 9000

say "The T=1 card: the same file"
connect A.2
expect state A.2 specific t1
status A.2
transmit A.2 00A4000C022F00
transmit A.2 00B0000010
expect sw 9000

say "Card events: a card goes into slot 3, the card in slot 2 comes out"
insert A 3 t1
wait 600
remove A 2
wait 600
transmit A.2 00B0000010
expect result SCARD_W_REMOVED_CARD
disconnect A.2
disconnect A.0 unpower

say "The system sleeps in S3: the readers go to D3, then the coupler; a transmit waits for the wake"
connect A.0
sleep
expect power s3
transmit A.0 00A4000C022F00
expect result STATUS_PENDING
say "The wake: the coupler first, then its readers; each reports its card again (it may have lost its power), so the held transmit is told its card is gone"
wake
expect power working
expect result SCARD_W_REMOVED_CARD
wait 600
disconnect A.0
connect A.0
transmit A.0 00A4000C022F00
expect sw 9000
disconnect A.0

say "Unplugged: the readers go with the coupler"
unplug A
expect readers 0
expect device A Deleted
)scn";
}

}  // namespace rvq8sim
