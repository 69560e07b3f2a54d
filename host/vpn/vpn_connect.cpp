// Connect and disconnect.
#include "host/runtime/sleep.h"
#include "host/vpn/vpn.h"

namespace keln::host {

Task<HostStatus> VPN::connect(nlohmann::json params) {
  auto request = readConnectRequest(params);
  if (connecting_ || !request) co_return failure(NativeError::invalidRequest);
  connecting_ = true;
  const auto generation = ++generation_;
  auto result = co_await connectChecked(std::move(*request), generation);
  connecting_ = false;
  co_return result;
}

Task<HostStatus> VPN::connectChecked(ConnectRequest request, std::int64_t generation) {
  auto installing = co_await install();
  if (!installing) co_return installing;
  auto loaded = co_await loadManager();
  if (!loaded) co_return failure(std::move(loaded.error()));
  auto manager = std::move(*loaded).value_or(TunnelManager{});
  // A disconnect (or connect) that began meanwhile wins.
  if (generation != generation_) co_return failure(NativeError::tunnel);
  if (isActive(platform_.managers.connection(manager)->status())) co_return failure(NativeError::tunnel);

  auto configured = co_await configureManager(std::move(manager), request.location, request.killSwitch);
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  if (generation != generation_) co_return failure(NativeError::tunnel);

  manager_ = std::move(*configured);
  recovery_ = request.autoReconnect;
  lastConfig_ = request.config;
  requested_ = true;

  const auto connection = platform_.managers.connection(*manager_);
  auto* session = connection->providerSession();
  if (!session) co_return failure(NativeError::tunnel);
  if (!session->start({{"wgConfig", request.config}})) {
    // The system's reason stays here; nothing is left for recovery to restart.
    requested_ = false;
    lastConfig_.reset();
    co_return failure(NativeError::tunnel);
  }
  co_return HostStatus{};
}

Task<HostStatus> VPN::disconnect() {
  // Before anything can fail, so that automatic recovery stops whatever happens next.
  ++generation_;
  requested_ = false;
  lastConfig_.reset();

  auto loaded = co_await loadManager();
  if (!loaded) co_return failure(std::move(loaded.error()));
  if (!*loaded) co_return HostStatus{};

  // The cached configuration switches too, as the system's own object would.
  if (manager_) manager_->onDemandEnabled = false;
  auto manager = std::move(**loaded);
  manager.onDemandEnabled = false;
  auto saved = co_await saveManager(manager);
  if (!saved) co_return failure(std::move(saved.error()));

  const auto connection = platform_.managers.connection(manager);
  connection->stop();
  for (int sleeps = 0;;) {
    if (!isActive(connection->status())) co_return HostStatus{};
    co_await sleepFor(queue_, stopPollInterval);
    if (++sleeps == stopPolls) co_return failure(NativeError::tunnel);
  }
}

}  // namespace keln::host
