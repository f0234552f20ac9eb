// Temporary: replaced by the I/O manager's implementation.
#include "platform/kernel/io_manager.h"
namespace platform {
IoManager::IoManager(Machine& m) : machine_(m) { (void)machine_; }
IoManager::~IoManager() = default;
}  // namespace platform
