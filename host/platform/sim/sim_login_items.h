/*
 * Plays the login-item service from a script that can be changed between calls. Registering and
 * unregistering move one shared status, and the counters count calls, failed ones included. The
 * queue and the effects are held by reference, so both must outlive the service, and the service
 * must outlive its pending completions.
 */
#pragma once

#include <optional>

#include "host/platform/login_item_service.h"
#include "host/platform/sim/sim_effects.h"
#include "host/runtime/main_queue.h"

namespace keln::host {

// The login-item service, simulated. Unregistering completes on the main queue,
// `script.completionDelay` later.
class SimLoginItemService final : public LoginItemService {
 public:
  struct Script {
    bool needsApproval = false;  // a registered item waits for the user's approval
    // Makes a successful unregistration end in RequiresApproval instead of NotRegistered.
    bool approvalStaysAfterUnregister = false;
    std::optional<SystemError> registerFailure;
    std::optional<SystemError> unregisterFailure;
    Clock::Duration completionDelay{};
  };

  SimLoginItemService(MainQueue& queue, const SimEffects& effects) : queue_(queue), effects_(effects) {}

  SystemStatus registerItem() override;
  void unregisterItem(CompletionHandler<SystemStatus> done) override;
  LoginItemStatus status() const override { return status_; }

  Script script;
  int registerCount() const { return registerCount_; }
  int unregisterCount() const { return unregisterCount_; }

 private:
  MainQueue& queue_;
  const SimEffects& effects_;
  LoginItemStatus status_ = LoginItemStatus::NotRegistered;
  int registerCount_ = 0;
  int unregisterCount_ = 0;
};

}  // namespace keln::host
