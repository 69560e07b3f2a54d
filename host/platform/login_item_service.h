#pragma once

#include "host/platform/system_error.h"

namespace keln::host {

// The system's view of the application as a login item, with the system's numbering.
enum class LoginItemStatus {
  NotRegistered = 0,
  Enabled = 1,
  RequiresApproval = 2,  // registered, but the user has not allowed it yet
  NotFound = 3,
};

// Starting the application itself when the user logs in.
class LoginItemService {
 public:
  virtual ~LoginItemService() = default;

  // Synchronous; main thread.
  virtual SystemStatus registerItem() = 0;
  // Reports through `done`, once, on any thread.
  virtual void unregisterItem(CompletionHandler<SystemStatus> done) = 0;
  virtual LoginItemStatus status() const = 0;
};

}  // namespace keln::host
