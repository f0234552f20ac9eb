// An application that resets and unpowers its card over and over while the coupler is
// rebalanced, disabled and enabled: every sequence ends, and the readers that come back serve.
// Each round shifts the phase of the application's calls against the PnP manager's steps by
// other virtual delays, so the rounds meet the sequences at different points.
#include <gtest/gtest.h>

#include <atomic>

#include "host/scard.h"
#include "host/system.h"
#include "platform/kernel/ke.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace host;

void DelayMs(LONGLONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -10'000 * ms;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

TEST(ResetSweep, ResetsDuringRebalancesAndADisableLeaveEverySequenceEndingAndTheReadersServing) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SystemOptions options;
    options.machine = rvq8test::TestMachineOptions();
    System system(std::move(options));
    system.Boot();
    CouplerSpec spec;
    spec.config.slots = 2;
    spec.cards = {{0, sim::IsoCard::T1()}};
    system.Plug(spec);
    ASSERT_TRUE(system.WaitUntilQuiet());
    ResourceManager& rm = system.scard();
    SCARDCONTEXT context = 0;
    ASSERT_EQ(rm.SCardEstablishContext(SCARD_SCOPE_USER, &context), SCARD_S_SUCCESS);
    std::vector<std::string> readers;
    ASSERT_EQ(rm.SCardListReaders(context, nullptr, &readers), SCARD_S_SUCCESS);
    DelayMs(1500);  // the manager has seen the card and reset it
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(rm.SCardConnect(context, readers[0], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                              &active),
              SCARD_S_SUCCESS);

    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    ApplicationThread app = system.StartApplication([&] {
      while (!stop.load()) {
        DWORD protocol = 0;
        const DWORD disposition = calls++ % 2 ? SCARD_RESET_CARD : SCARD_UNPOWER_CARD;
        rm.SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, disposition, &protocol);
        DelayMs(1 + round % 7);
      }
    });
    for (int rebalance = 0; rebalance < 2; ++rebalance) {
      EXPECT_EQ(system.Rebalance(0), STATUS_SUCCESS);
      DelayMs(37 + 13 * round);
    }
    EXPECT_EQ(system.Disable(0), STATUS_SUCCESS);
    EXPECT_EQ(system.Enable(0), STATUS_SUCCESS);
    stop = true;
    app.Join();
    EXPECT_GT(calls.load(), 2);
    rm.SCardDisconnect(card, SCARD_LEAVE_CARD);

    ASSERT_TRUE(system.WaitUntilQuiet());
    DelayMs(1500);
    ASSERT_EQ(rm.SCardConnect(context, readers[0], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                              &active),
              SCARD_S_SUCCESS);
    const std::vector<BYTE> select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00};
    BYTE answer[64];
    DWORD length = 0;
    EXPECT_EQ(rm.SCardTransmit(card, PciFor(SCARD_PROTOCOL_T1), select, nullptr, answer, &length),
              SCARD_S_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(answer, answer + length), (std::vector<BYTE>{0x90, 0x00}));
    EXPECT_EQ(rm.SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(rm.SCardReleaseContext(context), SCARD_S_SUCCESS);
    system.ShutDown();
  }
}

}  // namespace
