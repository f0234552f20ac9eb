// Files: "\??\C:\..." paths mapped into the machine's drive directory, with share access.
#pragma once

#include "platform/kernel/nt_types.h"

namespace platform {

class Machine;

class FileSystem {
 public:
  explicit FileSystem(Machine& machine);
  ~FileSystem();

 private:
  Machine& machine_;
};

}  // namespace platform
