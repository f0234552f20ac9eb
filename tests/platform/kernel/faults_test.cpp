// Fault injection: rules that replay from their seeds whatever else runs, the record of
// injected faults, and sites that cost nothing while no rule is armed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "platform/kernel/ex.h"
#include "platform/kernel/faults.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/scheduler.h"
#include "platform/kernel/zw.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::FaultSite;
using rvq8test::MachineTest;

class Faults : public MachineTest {};

std::string Pattern(platform::FaultInjector& faults, FaultSite site, int calls,
                    const std::function<void()>& between = [] {}) {
  std::string pattern;
  for (int i = 0; i < calls; ++i) {
    pattern += faults.ShouldFail(site) ? 'X' : '.';
    between();
  }
  return pattern;
}

// A second random rule, on another site and with another seed, neither re-seeds nor takes
// draws from the first one.
TEST_F(Faults, ASecondRandomRuleLeavesTheFirstRulesDrawsAlone) {
  platform::FaultInjector& faults = machine().faults();
  faults.FailRandom(FaultSite::Pool, 0.3, 42);
  const std::string alone = Pattern(faults, FaultSite::Pool, 200);
  faults.Clear();
  faults.FailRandom(FaultSite::Pool, 0.3, 42);
  faults.FailRandom(FaultSite::Registry, 0.5, 7);
  const std::string together =
      Pattern(faults, FaultSite::Pool, 200, [&] { faults.ShouldFail(FaultSite::Registry); });
  EXPECT_EQ(together, alone);
  EXPECT_NE(alone.find('X'), std::string::npos);
  EXPECT_NE(alone.find('.'), std::string::npos);
}

// Two threads call the same random rule; whichever runs first, each thread's calls fail the
// same way.
TEST(FaultReplay, EachThreadsFailuresReplayWhateverOrderTheThreadsRunIn) {
  struct Run {
    std::string first;
    std::string second;
  };
  auto run = [](bool secondGoesFirst) {
    platform::Machine machine(rvq8test::TestMachineOptions());
    platform::ThreadScope scope(machine, "test");
    machine.faults().FailRandom(FaultSite::Pool, 0.4, 2026);
    Run result;
    struct Worker {
      KEVENT go;
      std::string* pattern;
      platform::FaultInjector* faults;
    };
    Worker workers[2];
    workers[0].pattern = &result.first;
    workers[1].pattern = &result.second;
    HANDLE handles[2] = {};
    for (int i = 0; i < 2; ++i) {
      KeInitializeEvent(&workers[i].go, NotificationEvent, FALSE);
      workers[i].faults = &machine.faults();
      EXPECT_EQ(PsCreateSystemThread(
                    &handles[i], THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                    [](PVOID context) {
                      auto* w = static_cast<Worker*>(context);
                      KeWaitForSingleObject(&w->go, Executive, KernelMode, FALSE, nullptr);
                      *w->pattern = Pattern(*w->faults, FaultSite::Pool, 100);
                    },
                    &workers[i]),
                STATUS_SUCCESS);
    }
    // One thread makes all its calls before the other starts.
    for (int i : secondGoesFirst ? std::vector<int>{1, 0} : std::vector<int>{0, 1}) {
      KeSetEvent(&workers[i].go, IO_NO_INCREMENT, FALSE);
      EXPECT_EQ(ZwWaitForSingleObject(handles[i], FALSE, nullptr), STATUS_SUCCESS);
      ZwClose(handles[i]);
    }
    return result;
  };
  const Run inOrder = run(false);
  const Run reversed = run(true);
  EXPECT_EQ(reversed.first, inOrder.first);
  EXPECT_EQ(reversed.second, inOrder.second);
  EXPECT_NE(inOrder.first, inOrder.second);  // each thread has a stream of its own
}

TEST_F(Faults, InjectedFaultsAreRecordedWithTimeSiteTagRuleAndThread) {
  platform::FaultInjector& faults = machine().faults();
  const ULONG tag = MakePoolTag('R', 'c', 'r', 'd');
  faults.FailNth(FaultSite::Registry, 1);
  faults.FailNth(FaultSite::Pool, 2, tag);
  LARGE_INTEGER fiveMs;
  fiveMs.QuadPart = -5 * 10'000;
  KeDelayExecutionThread(KernelMode, FALSE, &fiveMs);
  EXPECT_FALSE(faults.ShouldFail(FaultSite::Pool, tag));
  EXPECT_TRUE(faults.ShouldFail(FaultSite::Pool, tag));
  KeDelayExecutionThread(KernelMode, FALSE, &fiveMs);
  EXPECT_TRUE(faults.ShouldFail(FaultSite::Registry));
  faults.Clear();
  faults.FailRandom(FaultSite::UsbTransfer, 0.25, 99, tag);

  const std::vector<platform::InjectedFault> injected = faults.Injected();
  ASSERT_EQ(injected.size(), 2u);
  EXPECT_EQ(injected[0].number, 1u);
  EXPECT_EQ(injected[0].time, 50'000);
  EXPECT_EQ(injected[0].site, FaultSite::Pool);
  EXPECT_EQ(injected[0].tag, tag);
  EXPECT_EQ(injected[0].rule, 1u);
  EXPECT_EQ(injected[0].thread, "test");
  EXPECT_EQ(injected[1].number, 2u);
  EXPECT_EQ(injected[1].time, 100'000);
  EXPECT_EQ(injected[1].site, FaultSite::Registry);
  EXPECT_EQ(injected[1].rule, 0u);
  EXPECT_EQ(faults.Report(),
            "random fault rule: site usbtransfer tag 'Rcrd' probability 0.25 seed 99\n"
            "injected fault #1 at 5.0000 ms: pool tag 'Rcrd', rule 1, thread 'test'\n"
            "injected fault #2 at 10.0000 ms: registry, rule 0, thread 'test'\n");
}

// With no rule armed a site answers from one load: nothing is counted until a test asks for
// the counts.
TEST_F(Faults, AnIdleSiteCountsNothingUntilCountingIsOn) {
  platform::FaultInjector& faults = machine().faults();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(faults.ShouldFail(FaultSite::File));
  EXPECT_EQ(faults.calls(FaultSite::File), 0u);
  faults.CountCalls(true);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(faults.ShouldFail(FaultSite::File));
  EXPECT_EQ(faults.calls(FaultSite::File), 3u);
  faults.CountCalls(false);
  EXPECT_FALSE(faults.ShouldFail(FaultSite::File));
  EXPECT_EQ(faults.calls(FaultSite::File), 3u);
  EXPECT_EQ(faults.failures(FaultSite::File), 0u);
  EXPECT_EQ(faults.Report(), "");
}

// The observer sees every site call, before its rules: also a call that then fails, and none
// once it is cleared; the rules fire as they would without it.
TEST_F(Faults, AnObserverSeesEachSiteCallBeforeItsRulesUntilCleared) {
  platform::FaultInjector& faults = machine().faults();
  auto seen = std::make_shared<std::vector<std::pair<FaultSite, ULONG>>>();
  faults.SetSiteObserver([seen](FaultSite site, ULONG tag) { seen->emplace_back(site, tag); });
  faults.FailNth(FaultSite::Pool, 2, 'T');
  EXPECT_FALSE(faults.ShouldFail(FaultSite::Pool, 'T'));
  EXPECT_FALSE(faults.ShouldFail(FaultSite::File));
  EXPECT_TRUE(faults.ShouldFail(FaultSite::Pool, 'T'));
  using Call = std::pair<FaultSite, ULONG>;
  EXPECT_EQ(*seen, (std::vector<Call>{{FaultSite::Pool, 'T'}, {FaultSite::File, 0},
                                      {FaultSite::Pool, 'T'}}));
  faults.Clear();
  faults.SetSiteObserver(nullptr);
  EXPECT_FALSE(faults.ShouldFail(FaultSite::Pool, 'T'));
  EXPECT_EQ(seen->size(), 3u);
}

}  // namespace
