#pragma once

#include <memory>
#include <string>

#include "host/platform/system_error.h"

namespace keln::host {

// A request to activate a system extension, submitted once. Callbacks name the request they are
// about by this object: the receiver compares identity, not contents.
class ActivationRequest {
 public:
  virtual ~ActivationRequest() = default;
  virtual const std::string& extensionIdentifier() const = 0;
};

enum class ActivationResult {
  Completed = 0,
  WillCompleteAfterReboot = 1,
};

enum class ReplacementAction {
  Cancel = 0,
  Replace = 1,
};

// An extension's bundle, as the system describes it when one would replace another.
struct ExtensionProperties {
  std::string bundleIdentifier;
  std::string bundleVersion;
  std::string bundleShortVersion;
};

// Receives the outcome of activation requests, on the main thread (the main queue's jobs).
class ActivationDelegate {
 public:
  virtual ~ActivationDelegate() = default;

  // Answered at once, while the system waits.
  virtual ReplacementAction actionForReplacingExtension(const std::shared_ptr<ActivationRequest>& request,
                                                        const ExtensionProperties& existing,
                                                        const ExtensionProperties& replacement) = 0;
  virtual void requestNeedsUserApproval(const std::shared_ptr<ActivationRequest>& request) = 0;
  virtual void requestDidFinish(const std::shared_ptr<ActivationRequest>& request, ActivationResult result) = 0;
  virtual void requestDidFail(const std::shared_ptr<ActivationRequest>& request, const SystemError& error) = 0;
};

// Activates the application's system extensions.
class ExtensionActivator {
 public:
  virtual ~ExtensionActivator() = default;

  // A new activation request for the extension, whose callbacks go to `delegate` (held weakly:
  // callbacks for a delegate that has gone are dropped) on the main queue.
  virtual std::shared_ptr<ActivationRequest> activationRequest(std::string extensionIdentifier,
                                                               std::weak_ptr<ActivationDelegate> delegate) = 0;
  // Hands the request to the system; its outcome arrives only through the callbacks.
  virtual void submit(std::shared_ptr<ActivationRequest> request) = 0;
};

}  // namespace keln::host
