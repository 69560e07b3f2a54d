// The saved tunnel configuration and automatic recovery.
#include "host/vpn/tunnel_configuration.h"
#include "host/vpn/vpn.h"

namespace keln::host {

// Answers from manager_ once a configuration is cached, without asking the system again. Success
// with an empty optional means that none of ours is saved, which callers must tell apart from a
// failed load.
Task<HostResult<std::optional<TunnelManager>>> VPN::loadManager() {
  if (manager_) co_return manager_;
  auto loaded = co_await completionOf<SystemResult<std::vector<TunnelManager>>>(
      queue_, [this](auto done) { platform_.managers.loadAll(std::move(done)); });
  if (!loaded) co_return failure(std::move(loaded.error()));
  // Kept also when none was found: the next call then reads the list again.
  manager_ = findExtensionManager(*loaded);
  co_return manager_;
}

Task<SystemResult<TunnelManager>> VPN::saveManager(TunnelManager manager) {
  // The lambda runs inside completionOf, before the wait begins, so it may capture the parameter
  // by reference and move from it.
  co_return co_await completionOf<SystemResult<TunnelManager>>(
      queue_, [&](auto done) { platform_.managers.save(std::move(manager), std::move(done)); });
}

// Saves, then reloads what the save returned; the caller gets the reloaded copy and caches it
// itself.
Task<HostResult<TunnelManager>> VPN::configureManager(TunnelManager manager, std::string location, bool killSwitch) {
  configure(manager, extensionProtocol(location, killSwitch));
  auto saved = co_await saveManager(std::move(manager));
  if (!saved) co_return failure(std::move(saved.error()));
  auto reloaded = co_await completionOf<SystemResult<TunnelManager>>(
      queue_, [&](auto done) { platform_.managers.reload(*saved, std::move(done)); });
  if (!reloaded) co_return failure(std::move(reloaded.error()));
  co_return std::move(*reloaded);
}

// Restarts only a tunnel that is down, still wanted and not being connected, using the
// configuration text of the last connect.
void VPN::recoverTunnel(const std::optional<TunnelManager>& manager, ConnectionStatus status) {
  const auto now = queue_.clock().now();
  if (!installed_ || isActive(status) || !requested_ || !recovery_ || connecting_ || !(now > retryAfter_) ||
      !lastConfig_ || !manager) {
    return;
  }
  const auto connection = platform_.managers.connection(*manager);
  auto* session = connection->providerSession();
  if (!session) return;
  // Set before the start, so a refused attempt also uses up the interval. An attempt at 100 s
  // blocks others up to and including 110 s, as the comparison is strict.
  retryAfter_ = now + restartInterval;
  // A refused restart is silent; the next poll after retryAfter tries again.
  session->start({{"wgConfig", *lastConfig_}}, [](SystemStatus) {});
}

}  // namespace keln::host
