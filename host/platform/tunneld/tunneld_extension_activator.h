#pragma once

#include <memory>
#include <string>

#include "host/platform/extension_activator.h"
#include "host/platform/tunneld/tunneld_link.h"
#include "host/runtime/main_queue.h"

namespace keln::host {

// Activation on Linux: the helper answers "completed" when it runs and serves this extension;
// there is nothing to approve. Its refusal, or a helper that cannot be reached, is a failure
// with the helper's error code. Callbacks arrive as jobs on the main queue.
class TunneldExtensionActivator final : public ExtensionActivator {
 public:
  TunneldExtensionActivator(MainQueue& queue, std::shared_ptr<TunneldLink> link)
      : poster_(queue.poster()), link_(std::move(link)) {}

  std::shared_ptr<ActivationRequest> activationRequest(std::string extensionIdentifier,
                                                       std::weak_ptr<ActivationDelegate> delegate) override;
  void submit(std::shared_ptr<ActivationRequest> request) override;

 private:
  Poster poster_;
  std::shared_ptr<TunneldLink> link_;
};

}  // namespace keln::host
