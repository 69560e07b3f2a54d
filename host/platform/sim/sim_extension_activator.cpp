/*
 * Stands in for the system that activates extensions. A request carries its delegate weakly,
 * submit() records it and may schedule answers, and the test can fire the same callbacks by hand.
 * Except for askReplacement(), answers go through deliver(), which posts them to the main queue. A
 * completed activation marks the shared SimTunnelExtension active, and that flag decides whether a
 * later request needs approval.
 */
#include "host/platform/sim/sim_extension_activator.h"

namespace keln::host {
namespace {

struct SimActivationRequest final : ActivationRequest {
  SimActivationRequest(std::string identifier, std::weak_ptr<ActivationDelegate> receiver)
      : extension(std::move(identifier)), delegate(std::move(receiver)) {}
  const std::string& extensionIdentifier() const override { return extension; }

  std::string extension;
  std::weak_ptr<ActivationDelegate> delegate;
};

std::weak_ptr<ActivationDelegate> delegateOf(const std::shared_ptr<ActivationRequest>& request) {
  // The cast is unchecked: requests must come from activationRequest() of this class.
  return static_cast<const SimActivationRequest&>(*request).delegate;
}

}  // namespace

SimExtensionActivator::SimExtensionActivator(MainQueue& queue, SimTunnelExtension& extension)
    : queue_(queue), extension_(extension) {}

std::shared_ptr<ActivationRequest> SimExtensionActivator::activationRequest(
    std::string extensionIdentifier, std::weak_ptr<ActivationDelegate> delegate) {
  return std::make_shared<SimActivationRequest>(std::move(extensionIdentifier), std::move(delegate));
}

void SimExtensionActivator::submit(std::shared_ptr<ActivationRequest> request) {
  submitted_.push_back(request);
  const bool approved = extension_.active;  // an active extension needs no second approval
  switch (automaticAnswer) {
    case AutomaticAnswer::None: return;
    case AutomaticAnswer::ApprovalThenComplete:
      if (!approved) {
        // With the default delay of 300 ms, the delegate hears of the needed approval after 300 ms
        // and of completion after 600 ms. The extension becomes active only at the second step.
        deliver(request, answerDelay,
                [](ActivationDelegate& delegate, const auto& r) { delegate.requestNeedsUserApproval(r); });
        // The user allows it a moment later.
        deliver(request, answerDelay * 2, [this](ActivationDelegate& delegate, const auto& r) {
          extension_.active = true;
          delegate.requestDidFinish(r, ActivationResult::Completed);
        });
        return;
      }
      // An extension that is already active skips the approval and completes after a single delay.
      [[fallthrough]];
    case AutomaticAnswer::Complete: finish(request, ActivationResult::Completed); return;
  }
}

void SimExtensionActivator::needsUserApproval(const std::shared_ptr<ActivationRequest>& request) {
  deliver(request, {}, [](ActivationDelegate& delegate, const auto& r) { delegate.requestNeedsUserApproval(r); });
}

void SimExtensionActivator::finish(const std::shared_ptr<ActivationRequest>& request, ActivationResult result) {
  // When the test plays the system, the answer is posted without delay; the pause applies only to
  // automatic answers.
  const auto delay = automaticAnswer == AutomaticAnswer::None ? Clock::Duration{} : answerDelay;
  deliver(request, delay, [this, result](ActivationDelegate& delegate, const auto& r) {
    // Set at delivery and before the delegate is told, so the delegate already finds the extension
    // active. Other results leave the flag as it was.
    if (result == ActivationResult::Completed) extension_.active = true;
    delegate.requestDidFinish(r, result);
  });
}

void SimExtensionActivator::fail(const std::shared_ptr<ActivationRequest>& request, SystemError error) {
  deliver(request, {}, [error = std::move(error)](ActivationDelegate& delegate, const auto& r) {
    delegate.requestDidFail(r, error);
  });
}

std::optional<ReplacementAction> SimExtensionActivator::askReplacement(
    const std::shared_ptr<ActivationRequest>& request, const ExtensionProperties& existing,
    const ExtensionProperties& replacement) {
  const auto delegate = delegateOf(request).lock();
  if (!delegate) return std::nullopt;
  return delegate->actionForReplacingExtension(request, existing, replacement);
}

template <class Deliver>
void SimExtensionActivator::deliver(const std::shared_ptr<ActivationRequest>& request, Clock::Duration delay,
                                    Deliver callback) {
  queue_.postAfter(delay, [request, callback = std::move(callback)] {
    // The delegate is looked up when the task runs, not when it is posted. If it has gone by then,
    // the whole callback is skipped, including any change to the extension's active flag.
    if (const auto delegate = delegateOf(request).lock()) callback(*delegate, request);
  });
}

}  // namespace keln::host
