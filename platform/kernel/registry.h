// The registry: keys with volatile and persistent values, reached through Zw* handles.
#pragma once

#include "platform/kernel/nt_types.h"

namespace platform {

class Machine;

class Registry {
 public:
  explicit Registry(Machine& machine);
  ~Registry();

 private:
  Machine& machine_;
};

}  // namespace platform
