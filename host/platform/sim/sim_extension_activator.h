#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "host/platform/extension_activator.h"
#include "host/platform/sim/sim_tunnel_extension.h"
#include "host/runtime/main_queue.h"

namespace keln::host {

// System-extension activation, simulated. By default nothing answers a submitted request: the
// test plays the system and fires the callbacks, for any request it holds (also one that has
// long been answered). With an automatic answer the simulation plays the system itself.
class SimExtensionActivator final : public ExtensionActivator {
 public:
  enum class AutomaticAnswer {
    None,                  // the test fires the callbacks
    Complete,              // finished, completed
    ApprovalThenComplete,  // needs the user's approval, then finished once the user "allows" it
  };

  SimExtensionActivator(MainQueue& queue, SimTunnelExtension& extension);

  std::shared_ptr<ActivationRequest> activationRequest(std::string extensionIdentifier,
                                                       std::weak_ptr<ActivationDelegate> delegate) override;
  void submit(std::shared_ptr<ActivationRequest> request) override;

  AutomaticAnswer automaticAnswer = AutomaticAnswer::None;
  Clock::Duration answerDelay = std::chrono::milliseconds(300);

  // The requests submitted so far, oldest first.
  const std::vector<std::shared_ptr<ActivationRequest>>& submitted() const { return submitted_; }

  // What the system reports about `request`; each is delivered to its delegate on the main queue.
  void needsUserApproval(const std::shared_ptr<ActivationRequest>& request);
  void finish(const std::shared_ptr<ActivationRequest>& request, ActivationResult result);
  void fail(const std::shared_ptr<ActivationRequest>& request, SystemError error);
  // The question the system asks when another version is installed; answered at once. None when
  // the delegate has gone.
  std::optional<ReplacementAction> askReplacement(const std::shared_ptr<ActivationRequest>& request,
                                                  const ExtensionProperties& existing,
                                                  const ExtensionProperties& replacement);

 private:
  template <class Deliver>
  void deliver(const std::shared_ptr<ActivationRequest>& request, Clock::Duration delay, Deliver callback);

  MainQueue& queue_;
  SimTunnelExtension& extension_;
  std::vector<std::shared_ptr<ActivationRequest>> submitted_;
};

}  // namespace keln::host
