// The I/O manager: drivers, devices, requests, file objects and work items.
#pragma once

#include "platform/kernel/nt_types.h"

namespace platform {

class Machine;

class IoManager {
 public:
  explicit IoManager(Machine& machine);
  ~IoManager();

 private:
  Machine& machine_;
};

}  // namespace platform
