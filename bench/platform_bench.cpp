// Costs of the platform primitives every exchange goes through.
#include <benchmark/benchmark.h>

#include <atomic>

#include "bench/support/handoff.h"

#include "platform/kernel/ex.h"
#include "platform/kernel/faults.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/zw.h"

namespace {

platform::MachineOptions BenchOptions() {
  platform::MachineOptions options;
  options.name = "bench";
  return options;
}

void BM_SpinLockAcquireRelease(benchmark::State& state) {
  platform::Machine machine(BenchOptions());
  // Declared after the machine, so it is destroyed first and never outlives the machine it was
  // given.
  platform::ThreadScope scope(machine, "bench");
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  for (auto _ : state) {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    KeReleaseSpinLock(&lock, irql);
  }
}
BENCHMARK(BM_SpinLockAcquireRelease);

void BM_PoolAllocateFree(benchmark::State& state) {
  platform::Machine machine(BenchOptions());
  platform::ThreadScope scope(machine, "bench");
  const ULONG tag = MakePoolTag('B', 'e', 'n', 'c');
  for (auto _ : state) {
    void* block = ExAllocatePoolWithTag(NonPagedPool, 64, tag);
    // Makes the pointer count as used, so the compiler cannot drop the allocation as dead work.
    benchmark::DoNotOptimize(block);
    ExFreePoolWithTag(block, tag);
  }
}
BENCHMARK(BM_PoolAllocateFree);

// A fault site with no rule armed, as every pool allocation and request passes one.
void BM_IdleFaultSite(benchmark::State& state) {
  platform::Machine machine(BenchOptions());
  platform::ThreadScope scope(machine, "bench");
  platform::FaultInjector& faults = machine.faults();
  for (auto _ : state) {
    benchmark::DoNotOptimize(faults.ShouldFail(platform::FaultSite::Pool));
  }
}
BENCHMARK(BM_IdleFaultSite);

// The same site with a rule armed for another site: the slow path, under the injector's lock.
void BM_ArmedFaultSite(benchmark::State& state) {
  platform::Machine machine(BenchOptions());
  platform::ThreadScope scope(machine, "bench");
  platform::FaultInjector& faults = machine.faults();
  faults.FailNth(platform::FaultSite::Registry, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(faults.ShouldFail(platform::FaultSite::Pool));
  }
  faults.Clear();
}
BENCHMARK(BM_ArmedFaultSite);

// Two threads hand a turn back and forth through synchronization events: the cost of one
// signal and one wake-up, as in every synchronous request.
void BM_EventPingPong(benchmark::State& state) {
  platform::Machine machine(BenchOptions());
  platform::ThreadScope scope(machine, "bench");
  // Lives in this stack frame and is shared with the thread by address, so the function must not
  // return before the thread has ended.
  struct Pair {
    KEVENT ping;
    KEVENT pong;
    std::atomic<bool> stop{false};
  } pair;
  // Both events start unsignaled and reset themselves when a wait succeeds, so each signal
  // releases one wait and neither side clears anything between rounds.
  KeInitializeEvent(&pair.ping, SynchronizationEvent, FALSE);
  KeInitializeEvent(&pair.pong, SynchronizationEvent, FALSE);
  HANDLE thread;
  PsCreateSystemThread(
      &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
      [](PVOID context) {
        auto* p = static_cast<Pair*>(context);
        for (;;) {
          KeWaitForSingleObject(&p->ping, Executive, KernelMode, FALSE, nullptr);
          if (p->stop) break;
          KeSetEvent(&p->pong, IO_NO_INCREMENT, FALSE);
        }
      },
      &pair);
  for (auto _ : state) {
    KeSetEvent(&pair.ping, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&pair.pong, Executive, KernelMode, FALSE, nullptr);
  }
  // Set before the last ping. In the other order the thread could wake, still read false, answer
  // with a pong and wait for a ping that never comes, leaving the join below blocked.
  pair.stop = true;
  KeSetEvent(&pair.ping, IO_NO_INCREMENT, FALSE);
  ZwWaitForSingleObject(thread, FALSE, nullptr);
  ZwClose(thread);
}
BENCHMARK(BM_EventPingPong);

// The floor under BM_EventPingPong: the same round trip between two bare OS threads on a futex
// word, no platform code (rvq8_probe handoff gives its median and p99).
void BM_RawThreadHandoff(benchmark::State& state) {
  rvq8bench::HandoffPair pair;
  for (auto _ : state) pair.RoundTrip();
}
BENCHMARK(BM_RawThreadHandoff);

}  // namespace
