#pragma once

#include <memory>
#include <vector>

#include "host/platform/system_error.h"
#include "host/platform/tunnel_manager.h"
#include "host/platform/tunnel_session.h"

namespace keln::host {

// The system's saved tunnel configurations of this application. Each completion handler is
// called once, on any thread.
class TunnelManagerStore {
 public:
  virtual ~TunnelManagerStore() = default;

  // Every configuration saved by this application, in the system's order.
  virtual void loadAll(CompletionHandler<SystemResult<std::vector<TunnelManager>>> done) = 0;
  // Saves `manager` (a new configuration when it has no identifier) and hands back what was
  // saved, with its identifier.
  virtual void save(TunnelManager manager, CompletionHandler<SystemResult<TunnelManager>> done) = 0;
  // Reads the saved configuration of `manager` again.
  virtual void reload(TunnelManager manager, CompletionHandler<SystemResult<TunnelManager>> done) = 0;

  // The connection of `manager`; one that was never saved has a connection that stays invalid.
  virtual std::shared_ptr<TunnelConnection> connection(const TunnelManager& manager) = 0;
};

}  // namespace keln::host
