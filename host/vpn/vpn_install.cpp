// Extension activation: install and the activation request's callbacks.
#include "host/vpn/install_location.h"
#include "host/vpn/tunnel_configuration.h"
#include "host/vpn/vpn.h"

namespace keln::host {

// Receives the activation request's callbacks for the VPN. The activator holds it weakly and the
// VPN detaches it when it goes, so that late callbacks reach nothing.
class VPN::RequestDelegate final : public ActivationDelegate, public std::enable_shared_from_this<RequestDelegate> {
 public:
  RequestDelegate(VPN& vpn, Poster poster) : vpn_(&vpn), poster_(std::move(poster)) {}
  void detach() { vpn_ = nullptr; }

  ReplacementAction actionForReplacingExtension(const std::shared_ptr<ActivationRequest>&, const ExtensionProperties&,
                                                const ExtensionProperties&) override {
    return ReplacementAction::Replace;  // whatever the two versions
  }

  void requestNeedsUserApproval(const std::shared_ptr<ActivationRequest>& request) override {
    later([request](VPN& vpn) { vpn.approvalNeeded(request); });
  }

  void requestDidFinish(const std::shared_ptr<ActivationRequest>& request, ActivationResult result) override {
    later([request, result](VPN& vpn) { vpn.activationFinished(request, result); });
  }

  void requestDidFail(const std::shared_ptr<ActivationRequest>& request, const SystemError& error) override {
    // The record is written at once, whichever request failed.
    if (vpn_) vpn_->logActivationFailure(error);
    later([request](VPN& vpn) { vpn.activationFailed(request); });
  }

 private:
  // The callback's work runs as a new job, between the steps of other operations.
  template <class Work>
  void later(Work work) {
    poster_.post([self = shared_from_this(), work = std::move(work)] {
      if (self->vpn_) work(*self->vpn_);
    });
  }

  VPN* vpn_;
  Poster poster_;  // callbacks that come after the queue has gone are dropped
};

VPN::VPN(MainQueue& queue, Platform platform)
    : queue_(queue), platform_(platform), delegate_(std::make_shared<RequestDelegate>(*this, queue.poster())) {}

VPN::~VPN() { delegate_->detach(); }

Task<HostStatus> VPN::install() {
  // Comes first: outside the applications folder nothing else matters, even an active extension.
  const auto& bundle = platform_.bundle;
  if (!runsFromApplications(bundle.bundleLocation(), bundle.applicationsFolder()))
    co_return failure(NativeError::Unavailable);
  if (installed_) co_return HostStatus{};
  if (activationRequest_) co_return failure(NativeError::Approval);

  Waiter<HostStatus> waiter(queue_);
  activation_ = waiter;
  activationRequest_ = platform_.activator.activationRequest(std::string(extensionIdentifier), delegate_);
  platform_.activator.submit(activationRequest_);
  co_return co_await waiter;
}

bool VPN::isCurrent(const std::shared_ptr<ActivationRequest>& request) const {
  return activationRequest_ && activationRequest_.get() == request.get();
}

void VPN::endActivationWait(HostStatus outcome) {
  if (auto waiter = std::exchange(activation_, std::nullopt)) waiter->resume(std::move(outcome));
}

void VPN::approvalNeeded(const std::shared_ptr<ActivationRequest>& request) {
  if (!isCurrent(request)) return;
  // The request stays pending with the system until the user acts.
  endActivationWait(failure(NativeError::Approval));
}

void VPN::activationFinished(const std::shared_ptr<ActivationRequest>& request, ActivationResult result) {
  if (!isCurrent(request)) return;
  const bool completed = result == ActivationResult::Completed;
  installed_ = completed;
  endActivationWait(completed ? HostStatus{} : failure(NativeError::Reboot));
  activationRequest_.reset();
}

void VPN::activationFailed(const std::shared_ptr<ActivationRequest>& request) {
  if (!isCurrent(request)) return;
  endActivationWait(failure(NativeError::Tunnel));
  activationRequest_.reset();
}

void VPN::logActivationFailure(const SystemError& error) {
  platform_.log.write({
      .subsystem = "net.keln.macOS",
      .category = "extension",
      .level = LogLevel::Error,
      .message = "Activation failed: domain=" + error.domain + " code=" + std::to_string(error.code),
  });
}

}  // namespace keln::host
