#include "bench/support/stack.h"

#include <algorithm>
#include <utility>

#include "platform/kernel/machine.h"
#include "platform/kernel/scheduler.h"
#include "sim/card.h"

namespace rvq8bench {
namespace {

// SELECT EF 0101, then READ BINARY of 16 bytes of it (18 bytes of answer with the status).
const std::vector<std::uint8_t> kSelect = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
const std::vector<std::uint8_t> kRead = {0x00, 0xB0, 0x00, 0x00, 0x10};

std::int64_t NowMs() { return platform::Machine::Current().scheduler().Now() / 10'000; }

}  // namespace

OneCardStack::OneCardStack() {
  host::SystemOptions options;
  options.machine.name = "bench";
  options.machine.clock = platform::ClockMode::Real;
  system_.emplace(std::move(options));
  system_->Boot();
  host::CouplerSpec spec;
  spec.config.slots = 1;
  spec.config.latency = 0;
  spec.cards = {{0, sim::IsoCard::T1()}};
  system_->Plug(spec);
  error_ = Open();
}

std::string OneCardStack::Open() {
  if (!system_->WaitUntilQuiet()) return "the coupler's reader did not come";
  host::ResourceManager& rm = system_->scard();
  if (rm.SCardEstablishContext(host::SCARD_SCOPE_USER, &context_) != host::SCARD_S_SUCCESS)
    return "no context";
  if (!WaitForReadersWithCards(rm, context_, 1, 10'000)) return "the card was not seen";
  std::vector<std::string> readers;
  rm.SCardListReaders(context_, nullptr, &readers);
  if (rm.SCardConnect(context_, readers[0], host::SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1,
                      &card_, &protocol_) != host::SCARD_S_SUCCESS)
    return "no connection";
  std::uint8_t answer[258];
  host::DWORD length = sizeof answer;
  if (rm.SCardTransmit(card_, host::PciFor(protocol_), kSelect, nullptr, answer, &length) !=
          host::SCARD_S_SUCCESS ||
      length != 2 || answer[0] != 0x90)
    return "the file was not selected";
  return {};
}

OneCardStack::~OneCardStack() {
  host::ResourceManager& rm = system_->scard();
  if (card_ != 0) rm.SCardDisconnect(card_, host::SCARD_LEAVE_CARD);
  if (context_ != 0) rm.SCardReleaseContext(context_);
  system_->ShutDown();
}

bool OneCardStack::Read() {
  std::uint8_t answer[258];
  host::DWORD length = sizeof answer;
  return system_->scard().SCardTransmit(card_, host::PciFor(protocol_), kRead, nullptr, answer,
                                        &length) == host::SCARD_S_SUCCESS &&
         length == 18;
}

void PlugCouplers(host::System& system, int couplers, int slots) {
  for (int c = 0; c < couplers; ++c) {
    host::CouplerSpec spec;
    spec.config.slots = slots;
    spec.config.latency = 0;
    for (int s = 0; s < slots; ++s) spec.cards.emplace_back(s, sim::IsoCard::T1());
    system.Plug(std::move(spec));
  }
}

bool WaitForReadersWithCards(host::ResourceManager& rm, host::SCARDCONTEXT context,
                             std::size_t count, std::int64_t limitMs) {
  const std::int64_t deadline = NowMs() + limitMs;
  std::vector<host::SCardReaderState> states(1);
  states[0].szReader = host::kPnpNotification;
  for (;;) {
    std::vector<std::string> names;
    rm.SCardListReaders(context, nullptr, &names);
    for (const std::string& name : names) {
      auto same = [&name](const host::SCardReaderState& s) { return s.szReader == name; };
      if (std::none_of(states.begin(), states.end(), same)) {
        states.emplace_back();
        states.back().szReader = name;
      }
    }
    const std::int64_t left = deadline - NowMs();
    // Returns at once while an entry is new (unaware); otherwise at the next change.
    rm.SCardGetStatusChange(context, static_cast<host::DWORD>(std::clamp<std::int64_t>(left, 0, 1000)),
                            states);
    std::size_t present = 0;
    for (std::size_t i = 1; i < states.size(); ++i) {
      if ((states[i].dwEventState & host::SCARD_STATE_PRESENT) != 0) ++present;
    }
    if (present >= count) return true;
    if (left <= 0) return false;
    for (host::SCardReaderState& s : states) {
      s.dwCurrentState = s.dwEventState & ~host::SCARD_STATE_CHANGED;
    }
  }
}

std::optional<std::vector<host::SCARDHANDLE>> ConnectAll(host::ResourceManager& rm,
                                                         host::SCARDCONTEXT context) {
  std::vector<std::string> names;
  rm.SCardListReaders(context, nullptr, &names);
  std::vector<host::SCARDHANDLE> cards;
  for (const std::string& name : names) {
    host::SCARDHANDLE card = 0;
    host::DWORD protocol = 0;
    if (rm.SCardConnect(context, name, host::SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                        &protocol) != host::SCARD_S_SUCCESS)
      return std::nullopt;
    cards.push_back(card);
  }
  return cards;
}

}  // namespace rvq8bench
