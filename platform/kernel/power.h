// The power manager: the routines drivers call for power requests, the per-device records of
// power requests in progress, and the system transitions (sleep, wake, shutdown) the host
// asks for.
//
// Real concept: the power manager sends system power requests (IRP_MN_QUERY_POWER and
// IRP_MN_SET_POWER of type SystemPowerState) to every device stack, children before their
// parent when the system goes to sleep and parents first when it wakes; each stack's power
// policy owner turns them into device power requests for itself with PoRequestPowerIrp. It
// holds back a device's next power request of one kind (system or device) until the driver
// that holds the current one calls PoStartNextPowerIrp, and drivers pass power requests down
// with PoCallDriver, which dispatches at PASSIVE_LEVEL to a power-pageable device.
//
// Here: `PowerManager` (one per machine, Machine::power()) with its own platform thread
// "power", which sends the requests of PoRequestPowerIrp and the requests held back once
// their turn comes. System transitions run in the Plug and Play thread, so that the device
// tree stands still meanwhile. See README.md for the verifier rules and what is left out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"

// Called when a request of PoRequestPowerIrp has completed, at up to DISPATCH_LEVEL, as the
// driver that asked for it. `device` is the device the request was asked for.
using REQUEST_POWER_COMPLETE = void(PDEVICE_OBJECT device, UCHAR minorFunction,
                                    POWER_STATE powerState, PVOID context,
                                    PIO_STATUS_BLOCK ioStatus);
using PREQUEST_POWER_COMPLETE = REQUEST_POWER_COMPLETE*;

// Asks the power manager for a power request to the top of `device`'s stack:
// IRP_MN_SET_POWER or IRP_MN_QUERY_POWER of a device power state, or IRP_MN_WAIT_WAKE (the
// state's SystemState is the deepest state to wake from). The request is sent from the power
// manager's thread at PASSIVE_LEVEL; `completion` runs when it has completed, and the request
// is freed after it. `*irp` (when not null) gets the request before it can be sent.
// STATUS_PENDING when accepted; STATUS_INVALID_PARAMETER_2 for another minor function;
// STATUS_DEVICE_BUSY for a second wait-wake of the same device while one is outstanding;
// STATUS_INSUFFICIENT_RESOURCES without a request. Up to DISPATCH_LEVEL.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp);

// Records the power state of a device; returns the previous one. Up to DISPATCH_LEVEL.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);

// The driver holding `irp` at its current stack location is ready for the device's next power
// request of this kind. Exactly once per request and device, before the request is passed
// on (PoCallDriver) or completed, or in the driver's completion routine. Up to DISPATCH_LEVEL.
void PoStartNextPowerIrp(PIRP irp);

// Passes a power request to `device` as IoCallDriver does, held back while the device holds
// another request of its kind, and sent from the power manager's thread at PASSIVE_LEVEL when
// the device is power-pageable and the caller is above it. A request held back returns
// STATUS_PENDING with its location marked pending. Up to DISPATCH_LEVEL.
NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp);

namespace platform {

class Machine;

// One power request the power manager sent, for the host's inspection.
struct PowerRequestInfo {
  PDEVICE_OBJECT device = nullptr;  // the device it was sent for (a PDO for a system request)
  UCHAR minor = 0;
  POWER_STATE_TYPE type = SystemPowerState;
  POWER_STATE state{};
  NTSTATUS status = STATUS_PENDING;  // STATUS_PENDING until it completed
};

class PowerManager {
 public:
  explicit PowerManager(Machine& machine);
  // Stops the power thread (from outside the machine's threads).
  ~PowerManager();
  PowerManager(const PowerManager&) = delete;
  PowerManager& operator=(const PowerManager&) = delete;

  // ---- Host (PASSIVE_LEVEL, a platform thread; the Plug and Play manager booted) ----------

  // Working to `state`: IRP_MN_QUERY_POWER to every stack, children first; if one refuses,
  // IRP_MN_SET_POWER of PowerSystemWorking to those asked so far, parents first, and the
  // refusal is returned. Otherwise IRP_MN_SET_POWER of `state`, children first. Each request
  // is waited for, with the device requests its drivers ask for meanwhile.
  // STATUS_INVALID_DEVICE_STATE when the system is not working.
  NTSTATUS Sleep(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
  // Back to working: IRP_MN_SET_POWER of PowerSystemWorking, parents first. Nothing when the
  // system is working.
  NTSTATUS Wake();
  // IRP_MN_SET_POWER of PowerSystemShutdown (PowerActionShutdown), children first.
  NTSTATUS Shutdown();
  SYSTEM_POWER_STATE SystemState() const;
  // Wakes started by a completed wait-wake request while the system slept.
  std::uint64_t WakesBySignal() const;
  // The state PoSetPowerState last recorded for the device (PowerDeviceUnspecified: none).
  DEVICE_POWER_STATE DeviceState(const DEVICE_OBJECT* device) const;
  // Wait-wake requests of PoRequestPowerIrp for `device` that have not completed.
  std::size_t WaitWakeOutstanding(const DEVICE_OBJECT* device) const;
  // Every request of PoRequestPowerIrp and every system request, in the order sent (the last
  // 1000).
  std::vector<PowerRequestInfo> Sent() const;
  // True while nothing waits for the power thread and no request it sent is in progress.
  bool Idle() const;

  // ---- Tests: hooks that let a test act at a chosen moment ---------------------------------

  // Called, with no lock held and in the sender's thread, each time a power request is passed
  // to a device with PoCallDriver or sent by the power manager, before the device's dispatch
  // runs or the request is held back. `stack` is the device's location. Empty: none.
  using DispatchHook = std::function<void(PDEVICE_OBJECT device, const IO_STACK_LOCATION& stack)>;
  void SetDispatchHook(DispatchHook hook);
  // Called by IoCancelIrp on a wait-wake request of PoRequestPowerIrp that has not come back
  // yet, in the cancelling thread at its IRQL, before IoCancelIrp looks at the request.
  using CancelHook = std::function<void(PIRP irp)>;
  void SetCancelHook(CancelHook hook);

  // ---- For other platform code -----------------------------------------------------------

  // IoCancelIrp is about to cancel `irp` (runs the cancel hook).
  void BeforeCancel(IRP* irp);

  // The I/O manager is about to dispatch power request `irp`, moved to its location for
  // `device`. False: held back; the I/O manager marks the location pending and returns
  // STATUS_PENDING, and the power manager dispatches it later (IoManager::DispatchHeld).
  bool BeforeDispatch(DEVICE_OBJECT* device, IRP* irp);
  // A completion routine at a power request's location returned `result`.
  void CompletionReturned(IRP* irp, NTSTATUS result);
  // The Plug and Play manager completed a stop or removal (`minor`) of `pdo`'s stack.
  void AfterStopOrRemove(const DEVICE_OBJECT* pdo, UCHAR minor);
  // IoDeleteDevice: the device's records go.
  void ForgetDevice(const DEVICE_OBJECT* device);

  // Behind the C-style surface.
  NTSTATUS RequestPowerIrp(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp);
  POWER_STATE SetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);
  void StartNext(IRP* irp);
  NTSTATUS CallDriver(DEVICE_OBJECT* device, IRP* irp);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
