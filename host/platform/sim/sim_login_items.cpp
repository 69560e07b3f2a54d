/*
 * Registering changes the status within the call, while unregistering is queued and changes it
 * when the callback runs.
 */
#include "host/platform/sim/sim_login_items.h"

namespace keln::host {

SystemStatus SimLoginItemService::registerItem() {
  ++registerCount_;
  if (script.registerFailure) return std::unexpected(*script.registerFailure);
  status_ = script.needsApproval ? LoginItemStatus::RequiresApproval : LoginItemStatus::Enabled;
  effects_.startup(true);
  return {};
}

void SimLoginItemService::unregisterItem(CompletionHandler<SystemStatus> done) {
  ++unregisterCount_;
  queue_.postAfter(script.completionDelay, [this, done = std::move(done)]() mutable {
    // The failure is looked up when the callback runs, so a script changed after the call still
    // counts.
    if (script.unregisterFailure) return done(std::unexpected(*script.unregisterFailure));
    status_ = script.approvalStaysAfterUnregister ? LoginItemStatus::RequiresApproval : LoginItemStatus::NotRegistered;
    effects_.startup(false);
    done({});
  });
}

}  // namespace keln::host
