#pragma once

#include <mutex>
#include <string>

#include "tunnel/daemon/manager_store.h"
#include "tunnel/daemon/tunnel_controller.h"
#include "tunnel/protocol/messages.h"

namespace keln::tunnel {

// Answers the socket's requests: the saved configurations, activation and the tunnel session.
// A refused request changes nothing.
class Service {
 public:
  Service(ManagerStore& store, TunnelController& controller, std::string providerIdentifier)
      : store_(store), controller_(controller), providerIdentifier_(std::move(providerIdentifier)) {}

  struct Outcome {
    std::string line;            // the answer
    bool startWatching = false;  // the connection asked for status events
  };
  Outcome handle(const Request& request);

  struct Refusal {
    ErrorCode code = ErrorCode::InvalidRequest;
    std::string message;
  };
  // A result's JSON text, or why the request is refused.
  using Reply = std::expected<std::string, Refusal>;

 private:
  Reply dispatch(const Request& request, bool& startWatching);
  Reply activate(const nlohmann::json& params);
  Reply loadAll(const nlohmann::json& params);
  Reply save(const nlohmann::json& params);
  Reply load(const nlohmann::json& params);
  Reply status(const nlohmann::json& params);
  Reply start(const nlohmann::json& params);
  Reply stop(const nlohmann::json& params);
  Reply message(const nlohmann::json& params);
  // The saved manager the params name, copied under the lock.
  std::expected<TunnelManagerRecord, Refusal> namedManager(const nlohmann::json& params,
                                                           const std::vector<std::string_view>& others = {});

  std::mutex storeMu_;
  ManagerStore& store_;
  TunnelController& controller_;
  std::string providerIdentifier_;
};

}  // namespace keln::tunnel
