/*
 * Turns starting at login on or off through the service, answering registration at once but
 * waiting for unregistration to complete.
 */
#include "host/login_item.h"

#include "host/runtime/waiter.h"

namespace keln::host {

Task<HostStatus> setStartup(MainQueue& queue, LoginItemService& service, bool enabled) {
  if (enabled) {
    if (auto registered = service.registerItem(); !registered) co_return failure(std::move(registered.error()));
  } else {
    auto unregistered =
        co_await completionOf<SystemStatus>(queue, [&service](auto done) { service.unregisterItem(std::move(done)); });
    if (!unregistered) co_return failure(std::move(unregistered.error()));
  }
  // Checked after both branches: registering can succeed while the item still awaits approval.
  if (service.status() == LoginItemStatus::RequiresApproval) co_return failure(NativeError::Startup);
  co_return HostStatus{};
}

}  // namespace keln::host
