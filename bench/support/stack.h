// Systems the benchmarks drive: one card behind the whole stack, or many couplers full of
// cards, with the resource manager's view of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/scard.h"
#include "host/system.h"

namespace rvq8bench {

// A machine under the real clock with one single-slot coupler holding a T=1 card, connected
// exclusively through the resource manager with EF 0101 selected. The constructing thread
// joins the machine: construct, use and destroy it on one thread.
class OneCardStack {
 public:
  OneCardStack();
  ~OneCardStack();
  OneCardStack(const OneCardStack&) = delete;
  OneCardStack& operator=(const OneCardStack&) = delete;

  // Empty once the card is connected; otherwise what failed.
  const std::string& error() const { return error_; }
  // One READ BINARY of 16 bytes; false when it failed or answered another length.
  bool Read();
  host::System& system() { return *system_; }

 private:
  std::string Open();

  std::optional<host::System> system_;
  host::SCARDCONTEXT context_ = 0;
  host::SCARDHANDLE card_ = 0;
  host::DWORD protocol_ = 0;
  std::string error_;
};

// Plugs `couplers` couplers of `slots` slots each, a T=1 card in every slot, one after the
// other without waiting for their readers.
void PlugCouplers(host::System& system, int couplers, int slots);

// Waits until at least `count` readers are listed, each with its card present, waiting on
// the readers' states (and the arrival of readers) rather than polling. False when that did
// not happen within `limitMs` of the machine's clock.
bool WaitForReadersWithCards(host::ResourceManager& rm, host::SCARDCONTEXT context,
                             std::size_t count, std::int64_t limitMs);

// Connects shared to every listed reader; the handles, or none when a connect failed.
std::optional<std::vector<host::SCARDHANDLE>> ConnectAll(host::ResourceManager& rm,
                                                         host::SCARDCONTEXT context);

}  // namespace rvq8bench
