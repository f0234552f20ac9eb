// Temporary: replaced by the registry's and the file system's implementations.
#include "platform/kernel/files.h"
#include "platform/kernel/registry.h"
namespace platform {
Registry::Registry(Machine& m) : machine_(m) { (void)machine_; }
Registry::~Registry() = default;
FileSystem::FileSystem(Machine& m) : machine_(m) { (void)machine_; }
FileSystem::~FileSystem() = default;
}  // namespace platform
