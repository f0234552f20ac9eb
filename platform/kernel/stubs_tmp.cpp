/*
 * Defines constructors and destructors for the registry, file system and I/O manager; each
 * constructor binds its machine and does nothing more.
 */
#include "platform/kernel/files.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/registry.h"
namespace platform {
Registry::Registry(Machine& m) : machine_(m) { (void)machine_; }
Registry::~Registry() = default;
FileSystem::FileSystem(Machine& m) : machine_(m) { (void)machine_; }
FileSystem::~FileSystem() = default;
IoManager::IoManager(Machine& m) : machine_(m) { (void)machine_; }
IoManager::~IoManager() = default;
}  // namespace platform
