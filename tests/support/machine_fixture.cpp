#include "tests/support/machine_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/kernel/faults.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/scheduler.h"
#include "platform/kernel/zw.h"

namespace rvq8test {

LARGE_INTEGER Relative(std::int64_t ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10'000;
  return t;
}

HANDLE Spawn(std::function<void()>* body) {
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(
      &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
      [](PVOID context) { (*static_cast<std::function<void()>*>(context))(); }, body);
  EXPECT_EQ(status, STATUS_SUCCESS);
  return handle;
}

void Join(HANDLE handle) {
  EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

platform::MachineOptions TestMachineOptions() {
  platform::MachineOptions options;
  options.clock = platform::ClockMode::Virtual;
  options.bugCheckThrows = true;
  options.name = ::testing::UnitTest::GetInstance()->current_test_info()
                     ? ::testing::UnitTest::GetInstance()->current_test_info()->name()
                     : "test";
  return options;
}

MachineTest::MachineTest(platform::MachineOptions options)
    : machine_(std::make_unique<platform::Machine>(std::move(options))) {
  scope_.emplace(*machine_, "test");
}

MachineTest::~MachineTest() {
  // A failing test shows what fault injection did: the seeds of its random rules and each
  // fault injected, so that the run can be replayed.
  if (::testing::Test::HasFailure()) {
    std::string faults = machine_->faults().Report();
    if (!faults.empty()) std::printf("fault injection of this test:\n%s", faults.c_str());
  }
  scope_.reset();
  machine_.reset();
}

double MachineTest::NowMs() { return machine_->scheduler().Now() / 10000.0; }

unsigned StressSeed() {
  if (const char* text = std::getenv("RVQ8_STRESS_SEED"); text != nullptr && *text != '\0') {
    return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  }
  return std::random_device{}();
}

}  // namespace rvq8test
