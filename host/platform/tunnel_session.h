#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "host/platform/system_error.h"
#include "host/platform/tunnel_manager.h"

namespace keln::host {

class TunnelSession;

// The connection of a saved tunnel configuration. Main thread.
class TunnelConnection {
 public:
  virtual ~TunnelConnection() = default;

  virtual ConnectionStatus status() const = 0;
  // When the tunnel came up; none unless it is connected.
  virtual std::optional<std::chrono::system_clock::time_point> connectedDate() const = 0;
  // Asks the system to stop the tunnel; the status follows later.
  virtual void stop() = 0;

  // The same connection when a packet-tunnel extension provides it; otherwise none.
  virtual TunnelSession* providerSession() { return nullptr; }
};

// The start options handed to the extension: names to text values.
using StartOptions = std::map<std::string, std::string>;

// A connection provided by a packet-tunnel extension, which can also be started with options
// and sent messages.
class TunnelSession : public TunnelConnection {
 public:
  // Asks the system to start the tunnel. `accepted` is called once, on any thread, at once or
  // later, when the system has accepted or refused the start; the tunnel comes up after that.
  virtual void start(const StartOptions& options, CompletionHandler<SystemStatus> accepted) = 0;
  // Sends `message` to the running extension. Either fails at once (and the handler is never
  // called), or calls the handler once, on any thread, with the reply (none when there is none).
  virtual SystemStatus sendProviderMessage(std::string message,
                                           CompletionHandler<std::optional<std::string>> responseHandler) = 0;

  TunnelSession* providerSession() override { return this; }
};

}  // namespace keln::host
