#pragma once

#include <memory>
#include <string>

#include "host/platform/tunnel_session.h"
#include "host/platform/tunneld/tunneld_link.h"

namespace keln::host {

// The connection of one configuration saved with keln-tunneld. Status and connected date come
// from the link's cache; start, stop and provider messages go over the link's worker, and the
// helper's acceptance of a start is reported from there, so that nothing waits on the caller's
// thread.
class TunneldSession final : public TunnelSession {
 public:
  // `identifier` empty: a configuration never saved, whose connection stays invalid.
  TunneldSession(std::shared_ptr<TunneldLink> link, std::string identifier)
      : link_(std::move(link)), identifier_(std::move(identifier)) {}

  ConnectionStatus status() const override;
  std::optional<std::chrono::system_clock::time_point> connectedDate() const override;
  void stop() override;
  void start(const StartOptions& options, CompletionHandler<SystemStatus> accepted) override;
  SystemStatus sendProviderMessage(std::string message,
                                   CompletionHandler<std::optional<std::string>> responseHandler) override;

 private:
  std::shared_ptr<TunneldLink> link_;
  std::string identifier_;
};

}  // namespace keln::host
