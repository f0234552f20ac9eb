// The Plug and Play manager (see pnp.h): device nodes, install rules, the PnP thread and the
// request sequences of enumeration, start, rebalance, disable, eject and removal.
//
// Threads. Only the PnP thread sends Plug and Play requests and changes the node tree; the
// host's verbs queue an action and wait on its event; drivers queue relation queries and
// ejects from any thread up to DISPATCH_LEVEL.
//
// Lock: Impl::mutex_ guards the queue, the changes kept while the system sleeps, the rules,
// the loaded drivers, the node records (their fields are written by the PnP thread under it
// and read by the host under it), the shutdown and WMI registrations, and whether a removal
// waits for a close. It is a leaf: no driver code runs, and nothing
// waits or signals, under it.
#include "platform/kernel/pnp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/kernel/ex.h"
#include "platform/kernel/io_internal.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/power.h"
#include "platform/kernel/scheduler.h"

namespace platform {

using io_detail::AtMost;
using io_detail::Hex;
using io_detail::Narrow;
using State = DeviceNodeInfo::State;

const char* DeviceNodeStateName(State state) {
  switch (state) {
    case State::Enumerated: return "Enumerated";
    case State::Added: return "Added";
    case State::Started: return "Started";
    case State::StartFailed: return "StartFailed";
    case State::QueryStopped: return "QueryStopped";
    case State::Stopped: return "Stopped";
    case State::QueryRemoved: return "QueryRemoved";
    case State::SurpriseRemoved: return "SurpriseRemoved";
    case State::Removed: return "Removed";
    case State::Deleted: return "Deleted";
  }
  return "?";
}

// One device node. Reached from its PDO through DEVOBJ_EXTENSION::DeviceNode; holds a
// platform reference on the PDO while it lives.
struct DeviceNode {
  DeviceNodeInfo info;
  DeviceNode* parent = nullptr;
  std::vector<DeviceNode*> children;
  DRIVER_OBJECT* driver = nullptr;     // the function driver whose AddDevice built the stack
  std::atomic<bool> removing{false};   // a removal request is on its way down the stack
  // Reported missing: the stack is removed once no file is open on it and its children are
  // gone (PnP thread only).
  bool removeWhenClosed = false;
};

class PnpManager::Impl {
 public:
  // A user's rebalance, disable, enable or eject needs a working system: while it sleeps no
  // user runs one, and the devices below are powered down (a suspended USB device holds the
  // transfers of a stop or removal until it resumes). Runs in the PnP thread, where the power
  // manager's sleep and wake run too, so the answer holds for the whole sequence.
  bool SystemAsleep() const { return machine_.power().SystemState() != PowerSystemWorking; }

  explicit Impl(Machine& machine) : machine_(machine) {
    KeInitializeEvent(&workReady_, SynchronizationEvent, FALSE);
  }

  struct Waiter {
    KEVENT done;
    NTSTATUS status = STATUS_SUCCESS;
  };
  struct Action {
    std::function<NTSTATUS()> run;
    std::shared_ptr<Waiter> waiter;  // null for a driver's request
  };
  struct Rule {
    std::u16string id;  // upcased
    std::string service;
    PDRIVER_INITIALIZE entry;
  };

  Machine& machine_;
  mutable std::mutex mutex_;
  std::deque<Action> queue_;
  bool running_ = false;   // an action is in progress
  bool booted_ = false;
  bool stopping_ = false;
  KEVENT workReady_{};
  KTHREAD* thread_ = nullptr;  // referenced until seen ended
  std::vector<Rule> rules_;
  std::vector<std::pair<std::string, DRIVER_OBJECT*>> drivers_;  // in load order
  std::vector<std::unique_ptr<DeviceNode>> nodes_;                // in creation order
  std::vector<PDEVICE_OBJECT> shutdown_;
  std::set<const DEVICE_OBJECT*> wmi_;
  RequestHook hook_;  // a test's look between two requests; none normally
  bool removalsWait_ = false;  // some missing node waits for its files to close
  // Arrivals and departures that came while the system slept, in order: run first thing after
  // the wake. `referenced`: a PDO without a node yet, referenced meanwhile (else null).
  struct Deferred {
    std::function<NTSTATUS()> run;
    PDEVICE_OBJECT referenced = nullptr;
  };
  std::deque<Deferred> deferred_;

  // ---- Queue and thread -------------------------------------------------------------------

  void Post(Action action) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(std::move(action));
    }
    KeSetEvent(&workReady_, IO_NO_INCREMENT, FALSE);
  }

  NTSTATUS RunAndWait(std::function<NTSTATUS()> run) {
    AtMost(PASSIVE_LEVEL, "PnP manager verb", nullptr);
    if (!booted()) BugCheck("PNP_MANAGER_NOT_BOOTED", nullptr, "a PnP verb before Boot");
    auto waiter = std::make_shared<Waiter>();
    KeInitializeEvent(&waiter->done, NotificationEvent, FALSE);
    Post({std::move(run), waiter});
    KeWaitForSingleObject(&waiter->done, Executive, KernelMode, FALSE, nullptr);
    return waiter->status;
  }

  bool booted() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return booted_;
  }

  void Main() {
    for (;;) {
      Action action;
      bool have = false;
      bool stop = false;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!queue_.empty()) {
          action = std::move(queue_.front());
          queue_.pop_front();
          running_ = true;
          have = true;
        } else {
          stop = stopping_;
        }
      }
      if (have) {
        UnloadUnused();
        NTSTATUS status = action.run();
        // Only this thread changes the system's power state (the power manager's sleep and
        // wake run here), so it is read once the action is over.
        const bool asleep = SystemAsleep();
        {
          std::lock_guard<std::mutex> guard(mutex_);
          running_ = false;
          if (!asleep) ResumeDeferredLocked();
        }
        if (action.waiter) {
          action.waiter->status = status;
          KeSetEvent(&action.waiter->done, IO_NO_INCREMENT, FALSE);
        }
        continue;
      }
      if (stop) return;
      machine_.scheduler().Wait(&workReady_.Header, -1, true, "the PnP manager's queue");
    }
  }

  // ---- Changes while the system sleeps ------------------------------------------------------
  //
  // A device that arrives or leaves while the system sleeps is handled after the wake: no
  // stack is built, started, surprise-removed or removed while the stacks around it are
  // powered down (their drivers hold or fail what would reach the device). Bus relations
  // reported meanwhile and removals waiting for a close wait likewise.

  // Keeps `run` for after the wake when the system sleeps; true when kept. `reference`: a PDO
  // to keep referenced meanwhile (one that has no node yet).
  bool LaterIfAsleep(std::function<NTSTATUS()> run, PDEVICE_OBJECT reference = nullptr) {
    if (!SystemAsleep()) return false;
    if (reference != nullptr) ObReferenceObject(reference);
    std::lock_guard<std::mutex> guard(mutex_);
    deferred_.push_back({std::move(run), reference});
    return true;
  }

  // The kept changes go to the front of the queue, in the order they came.
  void ResumeDeferredLocked() {
    while (!deferred_.empty()) {
      Deferred kept = std::move(deferred_.back());
      deferred_.pop_back();
      PDEVICE_OBJECT referenced = kept.referenced;
      queue_.push_front({[run = std::move(kept.run), referenced] {
                           NTSTATUS status = run();
                           if (referenced != nullptr) ObDereferenceObject(referenced);
                           return status;
                         },
                         nullptr});
    }
  }

  // A root bus's new device.
  NTSTATUS Arrival(PDEVICE_OBJECT pdo) {
    if (LaterIfAsleep([this, pdo] { return Arrival(pdo); }, pdo)) return STATUS_PENDING;
    if (NodeOf(pdo) != nullptr) return STATUS_SUCCESS;
    // Deleted by its bus before its arrival was handled (plugged and unplugged in one sleep).
    if (machine_.io().StateOf(pdo) != IoManager::ObjectState::Live) return STATUS_NO_SUCH_DEVICE;
    return Bring(NewNode(pdo, nullptr));
  }

  // A root bus's device gone.
  NTSTATUS Departure(PDEVICE_OBJECT pdo) {
    if (LaterIfAsleep([this, pdo] { return Departure(pdo); })) return STATUS_PENDING;
    DeviceNode* node = NodeOf(pdo);
    return node == nullptr ? STATUS_SUCCESS : Missing(node);
  }

  // A bus driver's IoInvalidateDeviceRelations.
  NTSTATUS RelationsChanged(PDEVICE_OBJECT pdo) {
    if (LaterIfAsleep([this, pdo] { return RelationsChanged(pdo); })) return STATUS_PENDING;
    if (DeviceNode* node = NodeOf(pdo)) EnumerateChildren(node);
    return STATUS_SUCCESS;
  }

  // A driver's IoRequestDeviceEject.
  NTSTATUS DriverEject(PDEVICE_OBJECT pdo) {
    if (LaterIfAsleep([this, pdo] { return DriverEject(pdo); })) return STATUS_PENDING;
    DeviceNode* node = NodeOf(pdo);
    return node == nullptr ? STATUS_SUCCESS : Eject(node);
  }

  // At shutdown the kept changes are dropped: every node goes anyway.
  void DropDeferred() {
    std::deque<Deferred> dropped;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      dropped.swap(deferred_);
    }
    for (const Deferred& kept : dropped) {
      if (kept.referenced != nullptr) ObDereferenceObject(kept.referenced);
    }
  }

  // ---- Requests -----------------------------------------------------------------------------

  // Sends one Plug and Play request to the top of `pdo`'s stack and waits for it. `prepare`
  // fills the parameters; the status the sender presets is `initial`.
  NTSTATUS Send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                const std::function<void(PIO_STACK_LOCATION)>& prepare, ULONG_PTR* information,
                NTSTATUS initial = STATUS_NOT_SUPPORTED) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    IRP* irp = machine_.io().AllocateIrp(top->StackSize, false, nullptr);
    irp->IoStatus.Status = initial;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (prepare) prepare(next);
    NTSTATUS status = machine_.io().CallDriverAndWait(top, irp);
    if (information != nullptr) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
  }

  NTSTATUS SendPnp(DeviceNode* node, UCHAR minor,
                   const std::function<void(PIO_STACK_LOCATION)>& prepare = nullptr,
                   ULONG_PTR* information = nullptr) {
    RequestHook hook;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      hook = hook_;
    }
    if (hook) hook(node->info.physicalDevice, minor);
    return Send(node->info.physicalDevice, IRP_MJ_PNP, minor, prepare, information);
  }

  // A request that every driver of a stack passes down and the bus driver leaves alone: its
  // status must come back as the sender set it.
  void VerifyUnhandledPassedDown(DeviceNode* node) {
    NTSTATUS status = SendPnp(node, IRP_MN_QUERY_PNP_DEVICE_STATE);
    if (status != STATUS_NOT_SUPPORTED && !NT_SUCCESS(status)) {
      BugCheck("PNP_UNHANDLED_REQUEST_STATUS_CHANGED", node->info.physicalDevice,
               "IRP_MN_QUERY_PNP_DEVICE_STATE, which no driver of the stack handles, came back "
               "with " + Hex(static_cast<ULONG>(status)) +
                   " instead of the STATUS_NOT_SUPPORTED it was sent with");
    }
  }

  // ---- Identifiers --------------------------------------------------------------------------

  // A NUL-terminated string (multi: a list ending in an empty string) in pool that the bus
  // driver returned; freed here. At most 4096 code units are read.
  static std::vector<std::u16string> TakeStrings(ULONG_PTR information, bool multi) {
    std::vector<std::u16string> strings;
    auto* text = reinterpret_cast<const WCHAR*>(information);
    if (text == nullptr) return strings;
    constexpr std::size_t kMaxUnits = 4096;
    std::size_t at = 0;
    while (at < kMaxUnits) {
      std::u16string one;
      while (at < kMaxUnits && text[at] != 0) one += text[at++];
      ++at;
      if (one.empty()) break;
      strings.push_back(std::move(one));
      if (!multi) break;
    }
    ExFreePool(const_cast<WCHAR*>(text));
    return strings;
  }

  std::vector<std::u16string> QueryId(DeviceNode* node, BUS_QUERY_ID_TYPE type, bool multi) {
    ULONG_PTR information = 0;
    NTSTATUS status = SendPnp(
        node, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; },
        &information);
    if (!NT_SUCCESS(status)) return {};
    return TakeStrings(information, multi);
  }

  void ReadIdentity(DeviceNode* node) {
    DeviceNodeInfo identity;
    auto first = [](const std::vector<std::u16string>& v) { return v.empty() ? u"" : v[0]; };
    identity.deviceId = first(QueryId(node, BusQueryDeviceID, false));
    identity.hardwareIds = QueryId(node, BusQueryHardwareIDs, true);
    identity.compatibleIds = QueryId(node, BusQueryCompatibleIDs, true);
    identity.instanceId = first(QueryId(node, BusQueryInstanceID, false));
    ULONG_PTR information = 0;
    NTSTATUS status = SendPnp(
        node, IRP_MN_QUERY_DEVICE_TEXT,
        [](PIO_STACK_LOCATION s) {
          s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
          s->Parameters.QueryDeviceText.LocaleId = 0x409;
        },
        &information);
    if (NT_SUCCESS(status)) identity.description = first(TakeStrings(information, false));
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof capabilities;
    capabilities.Version = 1;
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    status = SendPnp(node, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) {
      s->Parameters.DeviceCapabilities.Capabilities = &capabilities;
    });
    std::lock_guard<std::mutex> guard(mutex_);
    node->info.deviceId = identity.deviceId;
    node->info.hardwareIds = identity.hardwareIds;
    node->info.compatibleIds = identity.compatibleIds;
    node->info.instanceId = identity.instanceId;
    node->info.description = identity.description;
    node->info.capabilitiesRead = NT_SUCCESS(status);
    if (NT_SUCCESS(status)) node->info.capabilities = capabilities;
  }

  // ---- Nodes --------------------------------------------------------------------------------

  static DeviceNode* NodeOf(const DEVICE_OBJECT* pdo) {
    if (pdo == nullptr || pdo->DeviceObjectExtension == nullptr) return nullptr;
    return static_cast<DeviceNode*>(pdo->DeviceObjectExtension->DeviceNode);
  }

  DeviceNode* NewNode(PDEVICE_OBJECT pdo, DeviceNode* parent) {
    if (pdo->DeviceObjectExtension->AttachedTo != nullptr) {
      BugCheck("PNP_DEVICE_NOT_PHYSICAL", pdo,
               "a device reported as a new device is attached to another device");
    }
    if ((pdo->Flags & DO_DEVICE_INITIALIZING) != 0) {
      BugCheck("DEVICE_INITIALIZING_NOT_CLEARED", pdo,
               "a physical device was reported with DO_DEVICE_INITIALIZING still set");
    }
    ObReferenceObject(pdo);
    auto owned = std::make_unique<DeviceNode>();
    DeviceNode* node = owned.get();
    node->info.physicalDevice = pdo;
    node->parent = parent;
    node->info.parentDevice = parent ? parent->info.physicalDevice : nullptr;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      nodes_.push_back(std::move(owned));
      if (parent != nullptr) {
        parent->children.push_back(node);
        parent->info.children.push_back(pdo);
      }
    }
    pdo->DeviceObjectExtension->DeviceNode = node;
    return node;
  }

  // The node and its subtree go; the references on their PDOs are dropped.
  void DropNode(DeviceNode* node) {
    for (DeviceNode* child : std::vector<DeviceNode*>(node->children)) DropNode(child);
    PDEVICE_OBJECT pdo = node->info.physicalDevice;
    std::unique_ptr<DeviceNode> owned;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (node->parent != nullptr) {
        std::erase(node->parent->children, node);
        std::erase(node->parent->info.children, pdo);
      }
      for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        if (it->get() == node) {
          owned = std::move(*it);
          nodes_.erase(it);
          break;
        }
      }
    }
    if (machine_.io().StateOf(pdo) != IoManager::ObjectState::Freed &&
        pdo->DeviceObjectExtension->DeviceNode == node) {
      pdo->DeviceObjectExtension->DeviceNode = nullptr;
    }
    ObDereferenceObject(pdo);
  }

  void SetState(DeviceNode* node, State state, NTSTATUS status = STATUS_SUCCESS) {
    std::lock_guard<std::mutex> guard(mutex_);
    node->info.state = state;
    node->info.lastStatus = status;
  }

  static bool StackBuilt(State state) {
    switch (state) {
      case State::Added:
      case State::Started:
      case State::QueryStopped:
      case State::Stopped:
      case State::QueryRemoved:
      case State::SurpriseRemoved:
        return true;
      default:
        return false;
    }
  }

  // The devices attached above the PDO, bottom first.
  static std::vector<PDEVICE_OBJECT> StackAbove(PDEVICE_OBJECT pdo) {
    std::vector<PDEVICE_OBJECT> devices;
    for (PDEVICE_OBJECT d = pdo->AttachedDevice; d != nullptr; d = d->AttachedDevice) {
      devices.push_back(d);
    }
    return devices;
  }

  // ---- Drivers ------------------------------------------------------------------------------

  const Rule* RuleFor(const DeviceNode* node) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto* ids : {&node->info.hardwareIds, &node->info.compatibleIds}) {
      for (const std::u16string& id : *ids) {
        std::u16string key = UpcaseName(id);
        for (const Rule& rule : rules_) {
          if (rule.id == key) return &rule;
        }
      }
    }
    return nullptr;
  }

  DRIVER_OBJECT* LoadedDriver(const std::string& service) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [name, driver] : drivers_) {
      if (name == service) return driver;
    }
    return nullptr;
  }

  // Loads the driver of `rule` once; null when its DriverEntry failed.
  DRIVER_OBJECT* EnsureLoaded(const Rule& rule, NTSTATUS* status) {
    DRIVER_OBJECT* driver = LoadedDriver(rule.service);
    *status = STATUS_SUCCESS;
    if (driver != nullptr) return driver;
    *status = machine_.io().LoadDriver(rule.service, rule.entry, &driver);
    if (!NT_SUCCESS(*status)) return nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    drivers_.emplace_back(rule.service, driver);
    return driver;
  }

  // Unloads a driver the manager loaded once it has no device left (and has an unload
  // routine), which runs the I/O manager's leak checks.
  // A deleted device that something still references keeps its driver's image: such a driver
  // is unloaded by a later action (UnloadUnused) or at shutdown.
  void UnloadIfUnused(DRIVER_OBJECT* driver) {
    // DevicesOf counts under the I/O manager's lock; the driver's device list itself may be
    // growing on a worker of another device of the same driver at this very moment.
    if (driver == nullptr || driver->DriverUnload == nullptr ||
        machine_.io().DevicesOf(driver) != 0) {
      return;
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = std::find_if(drivers_.begin(), drivers_.end(),
                             [&](const auto& entry) { return entry.second == driver; });
      if (it == drivers_.end()) return;
      for (const auto& node : nodes_) {
        if (node->driver == driver) return;
      }
      drivers_.erase(it);
    }
    machine_.io().UnloadDriver(driver);
  }

  // Every driver the manager loaded that has no device left.
  void UnloadUnused() {
    std::vector<DRIVER_OBJECT*> drivers;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto& entry : drivers_) drivers.push_back(entry.second);
    }
    for (DRIVER_OBJECT* driver : drivers) UnloadIfUnused(driver);
  }

  // The rules a stack must keep once its drivers' AddDevice routines ran.
  void VerifyStack(DeviceNode* node) {
    PDEVICE_OBJECT below = node->info.physicalDevice;
    for (PDEVICE_OBJECT device : StackAbove(below)) {
      if ((device->Flags & DO_DEVICE_INITIALIZING) != 0) {
        BugCheck("DEVICE_INITIALIZING_NOT_CLEARED", device,
                 "AddDevice returned with DO_DEVICE_INITIALIZING still set on its device");
      }
      if ((device->Flags & DO_POWER_PAGABLE) != 0 && (below->Flags & DO_POWER_PAGABLE) == 0) {
        BugCheck("POWER_PAGABLE_ABOVE_NON_PAGABLE", device,
                 "a power-pageable device attached above " + Describe(below) +
                     ", which is not power-pageable");
      }
      constexpr ULONG kIoMethod = DO_BUFFERED_IO | DO_DIRECT_IO;
      if ((below->Flags & kIoMethod) != 0 && (device->Flags & kIoMethod) != (below->Flags & kIoMethod)) {
        BugCheck("IO_METHOD_DIFFERS_FROM_LOWER_DEVICE", device,
                 "the device's buffered/direct I/O flags differ from those of " + Describe(below));
      }
      below = device;
    }
  }

  // AddDevice of the driver installed for the node. STATUS_SUCCESS with no stack when no
  // driver is installed for it.
  NTSTATUS AddDevice(DeviceNode* node) {
    const Rule* rule = RuleFor(node);
    if (rule == nullptr) {
      SetState(node, State::Enumerated);
      return STATUS_SUCCESS;
    }
    Rule copy = *rule;
    NTSTATUS status;
    DRIVER_OBJECT* driver = EnsureLoaded(copy, &status);
    if (driver == nullptr) {
      SetState(node, State::Enumerated, status);
      return status;
    }
    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    if (addDevice == nullptr) {
      SetState(node, State::Enumerated, STATUS_INVALID_DEVICE_REQUEST);
      return STATUS_INVALID_DEVICE_REQUEST;
    }
    {
      DriverCallScope scope(driver);
      status = addDevice(driver, node->info.physicalDevice);
    }
    if (CurrentThread().irql != PASSIVE_LEVEL) {
      BugCheck("IRQL_UNEXPECTED_VALUE", driver, "AddDevice returned at raised IRQL");
    }
    if (!NT_SUCCESS(status)) {
      SetState(node, State::Enumerated, status);
      UnloadIfUnused(driver);
      return status;
    }
    VerifyStack(node);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      node->driver = driver;
      node->info.service = copy.service;
      node->info.state = State::Added;
    }
    return STATUS_SUCCESS;
  }

  // ---- Sequences ----------------------------------------------------------------------------

  // Start of a node with a stack; a failed start is followed by the removal of the stack.
  NTSTATUS Start(DeviceNode* node) {
    NTSTATUS status = SendPnp(node, IRP_MN_START_DEVICE, [](PIO_STACK_LOCATION s) {
      s->Parameters.StartDevice.AllocatedResources = nullptr;
      s->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    });
    if (!NT_SUCCESS(status)) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        node->info.lastStatus = status;  // readable while the removal that follows runs
      }
      RemoveStack(node, /*missing=*/false);
      SetState(node, State::StartFailed, status);
      return status;
    }
    SetState(node, State::Started);
    VerifyUnhandledPassedDown(node);
    EnumerateChildren(node);
    return STATUS_SUCCESS;
  }

  // A new node: identity, driver, start, children.
  NTSTATUS Bring(DeviceNode* node) {
    ReadIdentity(node);
    NTSTATUS status = AddDevice(node);
    if (!NT_SUCCESS(status) || node->info.state != State::Added) return status;
    return Start(node);
  }

  // Asks a started node for its children: new ones get nodes and are brought up, those no
  // longer reported are removed.
  void EnumerateChildren(DeviceNode* node) {
    if (node->info.state != State::Started) return;
    ULONG_PTR information = 0;
    NTSTATUS status = SendPnp(
        node, IRP_MN_QUERY_DEVICE_RELATIONS,
        [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; },
        &information);
    if (!NT_SUCCESS(status)) return;  // the children stay as they were
    auto* relations = reinterpret_cast<DEVICE_RELATIONS*>(information);
    std::vector<PDEVICE_OBJECT> reported;
    if (relations != nullptr) {
      reported.assign(relations->Objects, relations->Objects + relations->Count);
      ExFreePool(relations);
    }
    for (DeviceNode* child : std::vector<DeviceNode*>(node->children)) {
      if (std::find(reported.begin(), reported.end(), child->info.physicalDevice) ==
          reported.end()) {
        RemoveMissing(child);
      }
    }
    std::vector<DeviceNode*> added;
    for (PDEVICE_OBJECT pdo : reported) {
      DeviceNode* existing = NodeOf(pdo);
      if (existing == nullptr) {
        added.push_back(NewNode(pdo, node));
      } else if (existing->parent != node) {
        BugCheck("PNP_DEVICE_REPORTED_TWICE", pdo,
                 "a bus reported a device that another bus reported already");
      }
      ObDereferenceObject(pdo);  // the bus driver's reference for the list
    }
    for (DeviceNode* child : added) Bring(child);
  }

  // Surprise removal of the subtree, children first.
  void SurpriseRemove(DeviceNode* node) {
    for (DeviceNode* child : std::vector<DeviceNode*>(node->children)) SurpriseRemove(child);
    if (node->info.state == State::Started || node->info.state == State::Added ||
        node->info.state == State::QueryStopped || node->info.state == State::Stopped ||
        node->info.state == State::QueryRemoved || node->info.state == State::Enumerated) {
      SendPnp(node, IRP_MN_SURPRISE_REMOVAL);
      SetState(node, State::SurpriseRemoved);
    }
  }

  // IRP_MN_REMOVE_DEVICE to the node's stack, after its children's. Afterwards the devices
  // above the PDO must be gone; the children's nodes go with the parent's stack. A missing
  // node goes too (its bus deletes the PDO); a present one stays Removed.
  void RemoveStack(DeviceNode* node, bool missing) {
    for (DeviceNode* child : std::vector<DeviceNode*>(node->children)) {
      RemoveStack(child, /*missing=*/true);
    }
    std::vector<PDEVICE_OBJECT> above = StackAbove(node->info.physicalDevice);
    // Reference them so that the check below reads a record, not recycled memory.
    for (PDEVICE_OBJECT device : above) ObReferenceObject(device);
    node->removing = true;
    SendPnp(node, IRP_MN_REMOVE_DEVICE);
    node->removing = false;
    machine_.power().AfterStopOrRemove(node->info.physicalDevice, IRP_MN_REMOVE_DEVICE);
    std::string left;
    for (PDEVICE_OBJECT device : above) {
      if (machine_.io().StateOf(device) == IoManager::ObjectState::Live) {
        left += ' ';
        left += Describe(device);
      }
    }
    PDEVICE_OBJECT stillAttached =
        machine_.io().StateOf(node->info.physicalDevice) != IoManager::ObjectState::Freed
            ? node->info.physicalDevice->AttachedDevice
            : nullptr;
    for (PDEVICE_OBJECT device : above) ObDereferenceObject(device);
    if (!left.empty()) {
      BugCheck("DEVICE_NOT_DELETED_AT_REMOVE", node->info.physicalDevice,
               "IRP_MN_REMOVE_DEVICE completed and these devices of the stack still exist:" +
                   left);
    }
    if (stillAttached != nullptr) {
      BugCheck("DEVICE_NOT_DETACHED_AT_REMOVE", stillAttached,
               "IRP_MN_REMOVE_DEVICE completed and a device is still attached to the PDO");
    }
    DRIVER_OBJECT* driver = node->driver;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      node->driver = nullptr;
      node->info.service.clear();
      node->info.state = State::Removed;
    }
    for (DeviceNode* child : std::vector<DeviceNode*>(node->children)) DropNode(child);
    if (missing) DropNode(node);
    UnloadIfUnused(driver);
  }

  // A child its bus no longer reports.
  void RemoveMissing(DeviceNode* node) {
    if (StackBuilt(node->info.state) && node->info.state != State::SurpriseRemoved) {
      SurpriseRemove(node);
    }
    RemoveWhenClosed(node);
  }

  // ---- Removal of missing devices -----------------------------------------------------------
  //
  // A device that is gone has had its surprise removal; its IRP_MN_REMOVE_DEVICE waits until
  // no file object is open on any device of its stack (an application's handle, a driver's
  // IoGetDeviceObjectPointer), so that the cleanup and close of a handle still open reach
  // drivers that have not been removed. Children go first: a parent whose child still has a
  // handle open waits for it too. The I/O manager reports each last close (LastFileClosed),
  // which brings the PnP thread back here.

  void RemoveWhenClosed(DeviceNode* node) {
    std::vector<DeviceNode*> tree;
    Collect(node, &tree);
    for (DeviceNode* n : tree) n->removeWhenClosed = true;
    {
      // Before the files are looked at: a close from now on brings the PnP thread back.
      std::lock_guard<std::mutex> guard(mutex_);
      removalsWait_ = true;
    }
    RemoveClosed();
  }

  // Removes every missing stack whose files are closed and whose children are gone.
  void RemoveClosed() {
    std::vector<DeviceNode*> roots;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (const auto& owned : nodes_) {
        if (owned->parent == nullptr) roots.push_back(owned.get());
      }
    }
    for (DeviceNode* root : roots) RemoveClosedIn(root);
    std::lock_guard<std::mutex> guard(mutex_);
    removalsWait_ = std::any_of(nodes_.begin(), nodes_.end(),
                                [](const auto& owned) { return owned->removeWhenClosed; });
  }

  NTSTATUS RemoveClosedWhenAwake() {
    if (LaterIfAsleep([this] { return RemoveClosedWhenAwake(); })) return STATUS_PENDING;
    RemoveClosed();
    return STATUS_SUCCESS;
  }

  // The subtree's missing stacks that can go, children first. The node itself may go.
  void RemoveClosedIn(DeviceNode* node) {
    for (DeviceNode* child : Children(node)) RemoveClosedIn(child);
    if (!node->removeWhenClosed || !Children(node).empty() || FilesOpen(node)) return;
    RemoveStack(node, /*missing=*/true);
  }

  bool FilesOpen(DeviceNode* node) {
    PDEVICE_OBJECT pdo = node->info.physicalDevice;
    if (machine_.io().OpenFilesOn(pdo) != 0) return true;
    for (PDEVICE_OBJECT device : StackAbove(pdo)) {
      if (machine_.io().OpenFilesOn(device) != 0) return true;
    }
    return false;
  }

  // The subtree in pre-order (parents first).
  static void Collect(DeviceNode* node, std::vector<DeviceNode*>* out) {
    out->push_back(node);
    for (DeviceNode* child : node->children) Collect(child, out);
  }

  NTSTATUS Rebalance(DeviceNode* node) {
    std::vector<DeviceNode*> tree;
    Collect(node, &tree);
    std::erase_if(tree, [](DeviceNode* n) { return n->info.state != State::Started; });
    std::vector<DeviceNode*> queried;
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
      NTSTATUS status = SendPnp(*it, IRP_MN_QUERY_STOP_DEVICE);
      if (!NT_SUCCESS(status)) {
        // The drivers of the stack above the one that refused have accepted the query and
        // hold their requests: the refusing stack is cancelled too, first.
        SendPnp(*it, IRP_MN_CANCEL_STOP_DEVICE);
        for (auto back = queried.rbegin(); back != queried.rend(); ++back) {
          SendPnp(*back, IRP_MN_CANCEL_STOP_DEVICE);
          SetState(*back, State::Started);
        }
        SetState(*it, State::Started, status);
        return status;
      }
      SetState(*it, State::QueryStopped);
      queried.push_back(*it);
    }
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
      SendPnp(*it, IRP_MN_STOP_DEVICE);
      machine_.power().AfterStopOrRemove((*it)->info.physicalDevice, IRP_MN_STOP_DEVICE);
      SetState(*it, State::Stopped);
    }
    NTSTATUS result = STATUS_SUCCESS;
    Restart(node, &result);
    return result;
  }

  // Starts again, parents first, the nodes of the subtree that a rebalance stopped. A parent
  // whose start fails has its stack removed and its children's nodes freed with it, so the
  // children are taken from the parent as it stands after its start, never from a list made
  // before it.
  void Restart(DeviceNode* node, NTSTATUS* result) {
    if (node->info.state == State::Stopped) {
      NTSTATUS status = Start(node);
      if (!NT_SUCCESS(status) && NT_SUCCESS(*result)) *result = status;
    }
    for (DeviceNode* child : Children(node)) Restart(child, result);
  }

  std::vector<DeviceNode*> Children(DeviceNode* node) {
    std::lock_guard<std::mutex> guard(mutex_);
    return node->children;
  }

  NTSTATUS QueryRemove(DeviceNode* node) {
    std::vector<DeviceNode*> tree;
    Collect(node, &tree);
    // A device without a driver is asked too: its bus driver answers for it.
    std::erase_if(tree, [](DeviceNode* n) {
      return !StackBuilt(n->info.state) && n->info.state != State::Enumerated;
    });
    std::vector<std::pair<DeviceNode*, State>> queried;
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
      State before = (*it)->info.state;
      NTSTATUS status = SendPnp(*it, IRP_MN_QUERY_REMOVE_DEVICE);
      if (!NT_SUCCESS(status)) {
        // As for a refused query-stop: the refusing stack is cancelled too, first.
        SendPnp(*it, IRP_MN_CANCEL_REMOVE_DEVICE);
        for (auto back = queried.rbegin(); back != queried.rend(); ++back) {
          SendPnp(back->first, IRP_MN_CANCEL_REMOVE_DEVICE);
          SetState(back->first, back->second);
        }
        SetState(*it, before, status);
        return status;
      }
      SetState(*it, State::QueryRemoved);
      queried.emplace_back(*it, before);
    }
    return STATUS_SUCCESS;
  }

  NTSTATUS Disable(DeviceNode* node) {
    if (node->info.state == State::Removed) return STATUS_SUCCESS;
    NTSTATUS status = QueryRemove(node);
    if (!NT_SUCCESS(status)) return status;
    RemoveStack(node, /*missing=*/false);
    return STATUS_SUCCESS;
  }

  NTSTATUS Enable(DeviceNode* node) {
    if (node->info.state != State::Removed && node->info.state != State::StartFailed &&
        node->info.state != State::Enumerated) {
      return STATUS_SUCCESS;
    }
    NTSTATUS status = AddDevice(node);
    if (!NT_SUCCESS(status) || node->info.state != State::Added) return status;
    return Start(node);
  }

  NTSTATUS Eject(DeviceNode* node) {
    NTSTATUS status = Disable(node);
    if (!NT_SUCCESS(status)) return status;
    status = SendPnp(node, IRP_MN_EJECT);
    if (node->parent != nullptr) EnumerateChildren(node->parent);
    return status;
  }

  NTSTATUS Missing(DeviceNode* node) {
    if (node->info.state != State::SurpriseRemoved) SurpriseRemove(node);
    RemoveWhenClosed(node);
    return STATUS_SUCCESS;
  }

  void ShutdownAll() {
    DropDeferred();
    std::vector<PDEVICE_OBJECT> devices;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      devices = shutdown_;
    }
    for (PDEVICE_OBJECT device : devices) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (std::find(shutdown_.begin(), shutdown_.end(), device) == shutdown_.end()) continue;
      }
      Send(device, IRP_MJ_SHUTDOWN, 0, nullptr, nullptr, STATUS_SUCCESS);
    }
    for (;;) {
      DeviceNode* root = nullptr;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
          if ((*it)->parent == nullptr) {
            root = it->get();
            break;
          }
        }
      }
      if (root == nullptr) break;
      if (StackBuilt(root->info.state) || root->info.state == State::Enumerated) {
        RemoveStack(root, /*missing=*/true);
      } else {
        DropNode(root);
      }
    }
    std::vector<std::pair<std::string, DRIVER_OBJECT*>> drivers;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      drivers.swap(drivers_);
    }
    for (auto it = drivers.rbegin(); it != drivers.rend(); ++it) {
      machine_.io().UnloadDriver(it->second);
    }
  }

  DeviceNode* NodeForVerb(PDEVICE_OBJECT pdo) {
    DeviceNode* node = NodeOf(pdo);
    if (node == nullptr) {
      BugCheck("PNP_DEVICE_WITHOUT_NODE", pdo, "a PnP verb on a device the manager does not know");
    }
    return node;
  }
};

// ---- PnpManager -------------------------------------------------------------------------------

PnpManager::PnpManager(Machine& machine) : impl_(std::make_unique<Impl>(machine)) {}

PnpManager::~PnpManager() {
  KTHREAD* thread;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    impl_->stopping_ = true;
    thread = impl_->thread_;
    impl_->thread_ = nullptr;
  }
  if (thread != nullptr) {
    Scheduler& scheduler = impl_->machine_.scheduler();
    scheduler.ReleaseAtShutdown(&impl_->workReady_.Header);
    scheduler.JoinAtShutdown(thread);
  }
  // Nodes left (a machine that crashed or never shut down): their references belong to an
  // I/O manager that goes too.
  impl_->nodes_.clear();
}

void PnpManager::Install(std::u16string_view hardwareId, std::string_view service,
                         PDRIVER_INITIALIZE entry) {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  impl_->rules_.push_back({UpcaseName(hardwareId), std::string(service), entry});
}

void PnpManager::Boot() {
  AtMost(PASSIVE_LEVEL, "PnpManager::Boot", nullptr);
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    if (impl_->booted_) return;
    impl_->booted_ = true;
    impl_->stopping_ = false;
  }
  Scheduler& scheduler = impl_->machine_.scheduler();
  ThreadState* state = scheduler.RegisterThread("pnp", false);
  state->object->References.fetch_add(1);
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    impl_->thread_ = state->object;
  }
  scheduler.Start(state, [this] { impl_->Main(); });
}

bool PnpManager::booted() const { return impl_->booted(); }

NTSTATUS PnpManager::ReportDevice(PDEVICE_OBJECT physicalDevice) {
  return impl_->RunAndWait([this, physicalDevice] { return impl_->Arrival(physicalDevice); });
}

NTSTATUS PnpManager::ReportDeviceMissing(PDEVICE_OBJECT physicalDevice) {
  return impl_->RunAndWait([this, physicalDevice] { return impl_->Departure(physicalDevice); });
}

NTSTATUS PnpManager::Rebalance(PDEVICE_OBJECT physicalDevice) {
  return impl_->RunAndWait([this, physicalDevice] {
    if (impl_->SystemAsleep()) return STATUS_INVALID_DEVICE_STATE;
    return impl_->Rebalance(impl_->NodeForVerb(physicalDevice));
  });
}

NTSTATUS PnpManager::Disable(PDEVICE_OBJECT physicalDevice) {
  return impl_->RunAndWait([this, physicalDevice] {
    if (impl_->SystemAsleep()) return STATUS_INVALID_DEVICE_STATE;
    return impl_->Disable(impl_->NodeForVerb(physicalDevice));
  });
}

NTSTATUS PnpManager::Enable(PDEVICE_OBJECT physicalDevice) {
  return impl_->RunAndWait([this, physicalDevice] {
    if (impl_->SystemAsleep()) return STATUS_INVALID_DEVICE_STATE;
    return impl_->Enable(impl_->NodeForVerb(physicalDevice));
  });
}

NTSTATUS PnpManager::Eject(PDEVICE_OBJECT physicalDevice) {
  return impl_->RunAndWait([this, physicalDevice] {
    if (impl_->SystemAsleep()) return STATUS_INVALID_DEVICE_STATE;
    return impl_->Eject(impl_->NodeForVerb(physicalDevice));
  });
}

void PnpManager::Shutdown() {
  if (!booted()) return;
  impl_->RunAndWait([this] {
    impl_->ShutdownAll();
    return STATUS_SUCCESS;
  });
  KTHREAD* thread;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    impl_->stopping_ = true;
    impl_->booted_ = false;
    thread = impl_->thread_;
    impl_->thread_ = nullptr;
  }
  KeSetEvent(&impl_->workReady_, IO_NO_INCREMENT, FALSE);
  if (thread != nullptr) {
    impl_->machine_.scheduler().Wait(&thread->Header, -1, false, "the PnP thread's end");
    if (thread->References.fetch_sub(1) == 1) delete thread;
  }
}

void PnpManager::SetRequestHook(RequestHook hook) {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  impl_->hook_ = std::move(hook);
}

NTSTATUS PnpManager::RunExclusive(std::function<NTSTATUS()> run) {
  return impl_->RunAndWait(std::move(run));
}

void PnpManager::RunLater(std::function<NTSTATUS()> run) {
  if (!booted()) return;
  impl_->Post({std::move(run), nullptr});
}

bool PnpManager::Idle() const {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  return impl_->queue_.empty() && !impl_->running_;
}

DeviceNodeInfo PnpManager::Node(PDEVICE_OBJECT physicalDevice) const {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  for (const auto& node : impl_->nodes_) {
    if (node->info.physicalDevice == physicalDevice) return node->info;
  }
  DeviceNodeInfo gone;
  gone.physicalDevice = physicalDevice;
  gone.state = State::Deleted;
  return gone;
}

std::vector<DeviceNodeInfo> PnpManager::Nodes() const {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  std::vector<DeviceNodeInfo> nodes;
  for (const auto& node : impl_->nodes_) nodes.push_back(node->info);
  return nodes;
}

DRIVER_OBJECT* PnpManager::Driver(std::string_view service) const {
  return impl_->LoadedDriver(std::string(service));
}

std::vector<PDEVICE_OBJECT> PnpManager::ShutdownDevices() const {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  return impl_->shutdown_;
}

bool PnpManager::WmiRegistered(PDEVICE_OBJECT device) const {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  return impl_->wmi_.count(device) != 0;
}

bool PnpManager::MayDeleteWithAttached(const DEVICE_OBJECT* device) const {
  DeviceNode* node = Impl::NodeOf(device);
  return node != nullptr && node->removing.load();
}

void PnpManager::ForgetDevice(const DEVICE_OBJECT* device) {
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  std::erase(impl_->shutdown_, device);
  impl_->wmi_.erase(device);
}

void PnpManager::LastFileClosed(const DEVICE_OBJECT* device) {
  (void)device;  // every waiting removal is looked at again: one close may free several
  {
    std::lock_guard<std::mutex> guard(impl_->mutex_);
    if (!impl_->booted_ || !impl_->removalsWait_) return;
  }
  impl_->Post({[this] { return impl_->RemoveClosedWhenAwake(); }, nullptr});
}

void PnpManager::InvalidateRelations(PDEVICE_OBJECT physicalDevice, DEVICE_RELATION_TYPE type) {
  AtMost(DISPATCH_LEVEL, "IoInvalidateDeviceRelations", physicalDevice);
  if (type != BusRelations || !booted()) return;
  impl_->Post({[this, physicalDevice] { return impl_->RelationsChanged(physicalDevice); }, nullptr});
}

void PnpManager::RequestEject(PDEVICE_OBJECT physicalDevice) {
  AtMost(DISPATCH_LEVEL, "IoRequestDeviceEject", physicalDevice);
  if (!booted()) return;
  impl_->Post({[this, physicalDevice] { return impl_->DriverEject(physicalDevice); }, nullptr});
}

NTSTATUS PnpManager::RegisterShutdown(PDEVICE_OBJECT device) {
  AtMost(PASSIVE_LEVEL, "IoRegisterShutdownNotification", device);
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  if (std::find(impl_->shutdown_.begin(), impl_->shutdown_.end(), device) ==
      impl_->shutdown_.end()) {
    impl_->shutdown_.push_back(device);
  }
  return STATUS_SUCCESS;
}

void PnpManager::UnregisterShutdown(PDEVICE_OBJECT device) {
  AtMost(PASSIVE_LEVEL, "IoUnregisterShutdownNotification", device);
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  std::erase(impl_->shutdown_, device);
}

NTSTATUS PnpManager::WmiControl(PDEVICE_OBJECT device, ULONG action) {
  AtMost(PASSIVE_LEVEL, "IoWMIRegistrationControl", device);
  std::lock_guard<std::mutex> guard(impl_->mutex_);
  switch (action) {
    case WMIREG_ACTION_REGISTER:
    case WMIREG_ACTION_REREGISTER:
    case WMIREG_ACTION_UPDATE_GUIDS:
      impl_->wmi_.insert(device);
      return STATUS_SUCCESS;
    case WMIREG_ACTION_DEREGISTER:
      impl_->wmi_.erase(device);
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace platform

// ---- The C-style surface ----------------------------------------------------------------------

void IoInvalidateDeviceRelations(PDEVICE_OBJECT physicalDevice, DEVICE_RELATION_TYPE type) {
  platform::Machine::Current().pnp().InvalidateRelations(physicalDevice, type);
}

void IoRequestDeviceEject(PDEVICE_OBJECT physicalDevice) {
  platform::Machine::Current().pnp().RequestEject(physicalDevice);
}

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device) {
  return platform::Machine::Current().pnp().RegisterShutdown(device);
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT device) {
  platform::Machine::Current().pnp().UnregisterShutdown(device);
}

NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT device, ULONG action) {
  return platform::Machine::Current().pnp().WmiControl(device, action);
}
