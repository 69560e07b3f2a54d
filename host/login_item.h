#pragma once

#include "host/native_error.h"
#include "host/platform/login_item_service.h"
#include "host/runtime/main_queue.h"
#include "host/runtime/task.h"

namespace keln::host {

// Starts the application at login (true) or no longer (false). A registration that still waits
// for the user's approval fails with `startup`; the service's own failures pass on as they are
// (answered with the generic text). Unregistering gives up the main thread while it waits.
Task<HostStatus> setStartup(MainQueue& queue, LoginItemService& service, bool enabled);

}  // namespace keln::host
