/*
 * Turns an activation request into one "activate" call on the link and tells the request's
 * delegate how it ended. submit queues a job for the link's worker thread, which makes the
 * blocking call; activationOutcome reduces the JSON answer to success or an error, and that result
 * is posted to the main queue. Both closures hold the request, so it lives until its outcome is
 * delivered.
 */
#include "host/platform/tunneld/tunneld_extension_activator.h"

namespace keln::host {
namespace {

class TunneldActivationRequest final : public ActivationRequest {
 public:
  TunneldActivationRequest(std::string identifier, std::weak_ptr<ActivationDelegate> delegate)
      : identifier_(std::move(identifier)), delegate_(std::move(delegate)) {}
  const std::string& extensionIdentifier() const override { return identifier_; }
  const std::weak_ptr<ActivationDelegate>& delegate() const { return delegate_; }

 private:
  std::string identifier_;
  std::weak_ptr<ActivationDelegate> delegate_;
};

// Only the text "completed" counts as success. A link error keeps its own code, {"outcome":
// "pending"} gives Refused, and an array, or an object without a text outcome, gives Unreachable.
SystemStatus activationOutcome(const SystemResult<nlohmann::json>& answered) {
  if (!answered) return std::unexpected(answered.error());
  const auto outcome = answered->is_object() ? answered->find("outcome") : answered->end();
  if (outcome == answered->end() || !outcome->is_string()) {
    return std::unexpected(tunneldError(TunneldErrorCode::Unreachable, "keln-tunneld answered without an outcome"));
  }
  if (*outcome != "completed") {
    return std::unexpected(tunneldError(TunneldErrorCode::Refused, "keln-tunneld did not complete the activation"));
  }
  return {};
}

}  // namespace

std::shared_ptr<ActivationRequest> TunneldExtensionActivator::activationRequest(
    std::string extensionIdentifier, std::weak_ptr<ActivationDelegate> delegate) {
  return std::make_shared<TunneldActivationRequest>(std::move(extensionIdentifier), std::move(delegate));
}

void TunneldExtensionActivator::submit(std::shared_ptr<ActivationRequest> request) {
  auto ours = std::dynamic_pointer_cast<TunneldActivationRequest>(request);
  // A request made by another activator is dropped without any callback.
  if (!ours) return;
  // The outcome goes to the delegate on the main queue, whichever thread learnt it.
  auto report = [poster = poster_, ours](SystemStatus outcome) {
    poster.post([ours, outcome = std::move(outcome)] {
      // Locked only here, so a delegate that went away while the helper was answering is skipped.
      const auto delegate = ours->delegate().lock();
      if (!delegate) return;
      if (outcome) {
        delegate->requestDidFinish(ours, ActivationResult::Completed);
      } else if (outcome.error().code == static_cast<std::int64_t>(TunneldErrorCode::NotAllowed)) {
        // Only joining the helper's group lets this user in: the user's step, as an approval is.
        delegate->requestNeedsUserApproval(ours);
      } else {
        delegate->requestDidFail(ours, outcome.error());
      }
    });
  };
  const bool queued = link_->submit([ours, report](TunneldLink& link) {
    report(activationOutcome(link.call("activate", {{"identifier", ours->extensionIdentifier()}})));
  });
  // A job that was not queued never runs, so its outcome has to be reported here.
  if (!queued) report(std::unexpected(tunneldError(TunneldErrorCode::Unreachable, "the link is closing")));
}

}  // namespace keln::host
