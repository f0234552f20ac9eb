#include "tools/rvq8sim/cli.h"

namespace rvq8sim {

std::string_view DemoScenario() {
  return R"(# The demonstration: a four-slot coupler with cards in two slots.
say "A four-slot RVQ8 coupler, a T=0 card in slot 0 and a T=1 card in slot 2"
plug A slots=4
insert A 0 t0
insert A 2 t1
say "Two seconds after its start the bus driver creates one child device per slot"
wait 2500
expect device A Started
expect children A 4
say "A card goes in and out of slot 3"
insert A 3 t1
wait 600
remove A 3
wait 600
say "Rebalance: the coupler stops and starts again, its slots stay"
rebalance A
expect result STATUS_SUCCESS
expect children A 4
say "Unplugged: the slots go first, then the coupler"
unplug A
expect device A Deleted
)";
}

}  // namespace rvq8sim
