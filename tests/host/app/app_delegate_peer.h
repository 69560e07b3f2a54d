#pragma once

#include <optional>

#include "host/app_delegate.h"

namespace keln::host {

// The delegate's inner state, which only tests read.
class AppDelegatePeer {
 public:
  explicit AppDelegatePeer(const AppDelegate& app) : app_(app) {}

  const VPN& vpn() const { return app_.vpn_; }
  bool terminating() const { return app_.terminating_; }
  const std::optional<UrlParts>& baseURL() const { return app_.baseURL_; }

 private:
  const AppDelegate& app_;
};

}  // namespace keln::host
