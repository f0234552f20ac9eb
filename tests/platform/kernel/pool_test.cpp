// Pool accounting, pool misuse and the fault injector.
#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/ex.h"
#include "platform/kernel/faults.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/pool.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::FaultSite;
using rvq8test::BugCheckCodeOf;
using rvq8test::MachineTest;

// MakePoolTag takes the characters in reading order, and TagText gives them back in the same
// order: the first test expects "TBus" for this value.
constexpr ULONG kTagA = MakePoolTag('T', 'B', 'u', 's');
constexpr ULONG kTagB = MakePoolTag('G', 'C', 'L', '2');

class PoolTest : public MachineTest {};

TEST_F(PoolTest, AccountsByTagUntilFreed) {
  void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kTagA);
  void* b = ExAllocatePoolWithTag(PagedPool, 24, kTagB);
  void* c = ExAllocatePool(NonPagedPool, 8);
  // The auto local is a copy taken while all three blocks are live, so the frees below do not
  // change it. The block allocated without a tag is booked under POOL_TAG_NONE.
  auto usage = machine().pool().UsageByTag();
  EXPECT_EQ(usage[kTagA].bytes, 100u);
  EXPECT_EQ(usage[kTagB].bytes, 24u);
  EXPECT_EQ(usage[POOL_TAG_NONE].blocks, 1u);
  EXPECT_EQ(platform::TagText(kTagA), "TBus");
  ExFreePoolWithTag(a, kTagA);
  ExFreePoolWithTag(b, kTagB);
  ExFreePool(c);
  EXPECT_EQ(machine().pool().Outstanding().blocks, 0u);
}

TEST_F(PoolTest, MisuseIsABugCheck) {
  struct Case {
    const char* name;
    std::function<void()> body;
  };
  // The order matters: codes[i] below is the expected check for cases[i].
  std::vector<Case> cases = {
      {"double free",
       [] {
         void* p = ExAllocatePoolWithTag(NonPagedPool, 4, kTagA);
         ExFreePoolWithTag(p, kTagA);
         ExFreePoolWithTag(p, kTagA);
       }},
      {"wrong tag",
       [] {
         void* p = ExAllocatePoolWithTag(NonPagedPool, 4, kTagA);
         ExFreePoolWithTag(p, kTagB);
       }},
      {"paged pool at DISPATCH_LEVEL",
       [] {
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         ExAllocatePoolWithTag(PagedPool, 4, kTagA);
       }},
  };
  const char* codes[] = {"BAD_POOL_CALLER", "BAD_POOL_CALLER", "IRQL_NOT_LESS_OR_EQUAL"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets its own machine, because a bug check ends the one it happens on. The scope is
    // declared second and so is destroyed first, while its machine still exists.
    platform::Machine fresh(rvq8test::TestMachineOptions());
    platform::ThreadScope scope(fresh, "case");
    EXPECT_EQ(BugCheckCodeOf(cases[i].body), codes[i]) << cases[i].name;
  }
}

TEST_F(PoolTest, FailNthAndByTag) {
  auto& faults = machine().faults();
  // The count starts at one and the rule fires once: of five allocations the third fails, and the
  // fourth and fifth succeed.
  faults.FailNth(FaultSite::Pool, 3);
  std::vector<bool> got;
  std::vector<void*> blocks;
  for (int i = 0; i < 5; ++i) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, 4, kTagA);
    got.push_back(p != nullptr);
    if (p) blocks.push_back(p);
  }
  EXPECT_EQ(got, (std::vector<bool>{true, true, false, true, true}));

  faults.Clear();
  // With a tag given, only allocations with that tag count. The kTagA allocation passes without
  // using up the rule, the first kTagB one fails and the second succeeds.
  faults.FailNth(FaultSite::Pool, 1, kTagB);
  void* other = ExAllocatePoolWithTag(NonPagedPool, 4, kTagA);
  void* failed = ExAllocatePoolWithTag(NonPagedPool, 4, kTagB);
  void* again = ExAllocatePoolWithTag(NonPagedPool, 4, kTagB);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(failed, nullptr);
  EXPECT_NE(again, nullptr);
  // One failure from each rule makes two, so Clear() drops the rules but keeps the failure count.
  EXPECT_EQ(faults.failures(FaultSite::Pool), 2u);
  blocks.push_back(other);
  blocks.push_back(again);
  // The last block is the only one tagged kTagB. It has to be freed with its own tag and removed
  // before the loop frees the rest as kTagA.
  ExFreePoolWithTag(blocks.back(), kTagB);
  blocks.pop_back();
  for (void* p : blocks) ExFreePoolWithTag(p, kTagA);
}

TEST_F(PoolTest, RandomFailuresReplayFromTheSeed) {
  auto run = [this](std::uint64_t seed) {
    // Clearing and arming again restarts the random sequence from the seed, so a run does not
    // depend on the one before.
    machine().faults().Clear();
    machine().faults().FailRandom(FaultSite::Pool, 0.3, seed);
    std::vector<bool> pattern;
    for (int i = 0; i < 64; ++i) {
      void* p = ExAllocatePoolWithTag(NonPagedPool, 1, kTagA);
      pattern.push_back(p != nullptr);
      if (p) ExFreePoolWithTag(p, kTagA);
    }
    return pattern;
  };
  auto first = run(42);
  EXPECT_EQ(run(42), first);
  EXPECT_NE(run(43), first);
  long failures = std::count(first.begin(), first.end(), false);
  // A rate of 0.3 over 64 allocations gives about 19 failures. The wide bounds only rule out a
  // rate that is far off.
  EXPECT_GT(failures, 5);
  EXPECT_LT(failures, 40);
}

// A leak report lists blocks in allocation order, whatever their addresses, so that two runs
// of a test print the same report.
TEST_F(PoolTest, LeakReportListsBlocksInAllocationOrder) {
  std::vector<void*> blocks;
  for (int i = 0; i < 40; ++i) {
    // Sizes that spread the blocks over the host allocator's size classes.
    blocks.push_back(ExAllocatePoolWithTag(NonPagedPool, 16 + (i * 37) % 300, kTagA));
  }
  const std::string report = machine().pool().LeakReport(nullptr);
  std::size_t at = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Each search starts just after the previous hit, so a block listed before its predecessor is
    // not found. The trailing space keeps a description from matching a longer one that begins
    // with it.
    std::size_t found = report.find("block " + platform::Describe(blocks[i]) + " ", at);
    ASSERT_NE(found, std::string::npos) << "block " << i << " out of order in\n" << report;
    at = found + 1;
  }
  for (void* block : blocks) ExFreePoolWithTag(block, kTagA);
}

}  // namespace
