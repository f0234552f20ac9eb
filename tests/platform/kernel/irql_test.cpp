// IRQL changes the verifier refuses: raising to a lower level, lowering to a higher one, and
// taking a spin lock at its DPC-level entry below DISPATCH_LEVEL.
#include <gtest/gtest.h>

#include "platform/kernel/ke.h"
#include "tests/support/machine_fixture.h"

namespace {

struct IrqlMisuse {
  const char* name;
  void (*commit)();
  const char* code;
};

const IrqlMisuse kMisuses[] = {
    {"RaiseToALowerLevel",
     [] {
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       KeRaiseIrql(APC_LEVEL, &old);
     },
     "IRQL_NOT_GREATER_OR_EQUAL"},
    {"LowerToAHigherLevel", [] { KeLowerIrql(DISPATCH_LEVEL); }, "IRQL_NOT_LESS_OR_EQUAL"},
    {"SpinLockAtDpcLevelEntryFromPassive",
     [] {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KeAcquireSpinLockAtDpcLevel(&lock);
     },
     "IRQL_NOT_GREATER_OR_EQUAL"},
};

class Irql : public rvq8test::MachineTest, public ::testing::WithParamInterface<IrqlMisuse> {};

TEST_P(Irql, MisuseStopsTheMachineWithItsCheck) {
  EXPECT_EQ(rvq8test::BugCheckCodeOf([] { GetParam().commit(); }), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Kernel, Irql, ::testing::ValuesIn(kMisuses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
