// One APDU round trip through the whole stack (application call to answer: resource manager,
// reader driver, smart-card library, bus driver, USB stack, simulated coupler), next to the
// card model's own cost and a bare platform request round trip. Real clock, zero-latency card.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <ctime>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "bench/support/stack.h"
#include "platform/kernel/io.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/rtl.h"
#include "sim/card.h"

// Under valgrind --tool=callgrind the stack benchmark counts only its loop: statistics are
// zeroed before it and dumped after it ("callgrind.out.<pid>.<n>"), so instructions per APDU
// are the dump's total over the iteration count. Outside valgrind the requests cost nothing.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define RVQ8_PROFILE_BEGIN() CALLGRIND_ZERO_STATS
#define RVQ8_PROFILE_END(what) CALLGRIND_DUMP_STATS_AT(what)
#else
#define RVQ8_PROFILE_BEGIN()
#define RVQ8_PROFILE_END(what)
#endif

namespace {

// READ BINARY of 16 bytes of EF 0101, once that file is selected.
const std::vector<std::uint8_t> kSelect = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
const std::vector<std::uint8_t> kRead = {0x00, 0xB0, 0x00, 0x00, 0x10};

// What the whole process spent meanwhile, beside the benchmark thread's own CPU time that the
// library reports: the CPU time of every thread (the USB stack's, the workers'), the context
// switches and the heap allocations of every thread (the counting allocator of
// bench/support, one relaxed atomic add per allocation), each per iteration.
class ProcessCost {
 public:
  ProcessCost() : cpu_(ProcessCpu()), switches_(Switches()) {
    rvq8bench::StartCountingAllocations();
  }
  void Report(benchmark::State& state) const {
    const std::uint64_t allocations = rvq8bench::StopCountingAllocations();
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    state.counters["all_threads_cpu_us"] = (ProcessCpu() - cpu_) * 1e6 / n;
    state.counters["switches"] = static_cast<double>(Switches() - switches_) / n;
    if (rvq8bench::AllocationCountingAvailable())
      state.counters["allocs"] = static_cast<double>(allocations) / n;
  }

 private:
  static double ProcessCpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  static long Switches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
  }
  double cpu_;
  long switches_;
};

// The card model alone: what the coupler's simulation asks of the card per APDU.
void BM_CardModelApdu(benchmark::State& state) {
  auto card = sim::IsoCard::T1();
  card->Reset();
  card->Transmit(kSelect, sim::ExchangeLevel::Apdu);
  for (auto _ : state) {
    benchmark::DoNotOptimize(card->Transmit(kRead, sim::ExchangeLevel::Apdu));
  }
}
BENCHMARK(BM_CardModelApdu)->Unit(benchmark::kMicrosecond);

// ---- A bare request: an application's device control to a driver that completes it --------

NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

void UnloadEcho(PDRIVER_OBJECT driver) {
  while (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS EchoEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = CompleteAtOnce;
  driver->MajorFunction[IRP_MJ_CLEANUP] = CompleteAtOnce;
  driver->MajorFunction[IRP_MJ_CLOSE] = CompleteAtOnce;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = CompleteAtOnce;
  driver->DriverUnload = UnloadEcho;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\BenchEcho");
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_SMARTCARD, 0, TRUE, &device);
  if (NT_SUCCESS(status)) device->Flags &= ~DO_DEVICE_INITIALIZING;
  return status;
}

void BM_PlatformRequestRoundTrip(benchmark::State& state) {
  platform::MachineOptions options;
  options.name = "bench";
  options.clock = platform::ClockMode::Real;
  platform::Machine machine(options);
  platform::ThreadScope scope(machine, "bench");
  DRIVER_OBJECT* driver = nullptr;
  if (!NT_SUCCESS(machine.io().LoadDriver("bench_echo", EchoEntry, &driver))) {
    state.SkipWithError("the echo driver did not load");
    return;
  }
  platform::IoManager::UserHandle handle;
  if (!NT_SUCCESS(machine.io().OpenForUser(u"\\Device\\BenchEcho", FILE_READ_DATA, &handle))) {
    state.SkipWithError("the echo device did not open");
    return;
  }
  ProcessCost cost;
  for (auto _ : state) {
    ULONG_PTR returned = 0;
    benchmark::DoNotOptimize(machine.io().DeviceIoControl(
        handle, SCARD_CTL_CODE(2049), nullptr, 0, nullptr, 0, &returned));
  }
  cost.Report(state);
  machine.io().Close(handle);
  machine.io().UnloadDriver(driver);
}
BENCHMARK(BM_PlatformRequestRoundTrip)->Unit(benchmark::kMicrosecond);

// ---- The whole stack ------------------------------------------------------------------------

void BM_ApduThroughTheStack(benchmark::State& state) {
  rvq8bench::OneCardStack stack;
  if (!stack.error().empty()) {
    state.SkipWithError(stack.error().c_str());
    return;
  }
  ProcessCost cost;
  RVQ8_PROFILE_BEGIN();
  for (auto _ : state) {
    if (!stack.Read()) {
      state.SkipWithError("a transmit failed");
      break;
    }
  }
  RVQ8_PROFILE_END("apdu loop");
  cost.Report(state);
}
// One run of fixed length: the system boots (two real seconds for the reader) once.
BENCHMARK(BM_ApduThroughTheStack)->Iterations(20'000)->Unit(benchmark::kMicrosecond);

}  // namespace
