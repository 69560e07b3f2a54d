// Connect and disconnect.
#include "host/runtime/sleep.h"
#include "host/vpn/connect_limits.h"
#include "host/vpn/vpn.h"

namespace keln::host {

// The refusal comes before anything is written, so a rejected call leaves the running connect's
// generation alone. The flag stays set across every wait in connectChecked and is cleared on
// whatever result that returns, which is why the steps live in a separate coroutine with many
// early exits.
Task<HostStatus> VPN::connect(bridge::ConnectParams params) {
  if (connecting_ || !withinLimits(params)) co_return failure(NativeError::InvalidRequest);
  connecting_ = true;
  const auto generation = ++generation_;
  auto result = co_await connectChecked(std::move(params), generation);
  connecting_ = false;
  co_return result;
}

// Each co_await lets other jobs run, so the stored generation is compared again after the waits
// that precede a change of state. For example, a connect holding 5 gives up once a disconnect has
// raised generation_ to 6.
Task<HostStatus> VPN::connectChecked(bridge::ConnectParams params, std::int64_t generation) {
  auto installing = co_await install();
  if (!installing) co_return installing;
  auto loaded = co_await loadManager();
  if (!loaded) co_return failure(std::move(loaded.error()));
  // With nothing saved yet, a blank configuration is filled in and saved below.
  auto manager = std::move(*loaded).value_or(TunnelManager{});
  // A disconnect (or connect) that began meanwhile wins.
  if (generation != generation_) co_return failure(NativeError::Tunnel);
  // Checked before configureManager, so a tunnel that is already up keeps its saved configuration.
  if (isActive(platform_.managers.connection(manager)->status())) co_return failure(NativeError::Tunnel);

  auto configured = co_await configureManager(std::move(manager), params.location, params.killSwitch);
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  if (generation != generation_) co_return failure(NativeError::Tunnel);

  // From here to the start there is no wait, so no disconnect can slip in between. These fields
  // are what recoverTunnel later restarts from; connecting_ holds it back meanwhile.
  manager_ = std::move(*configured);
  recovery_ = params.autoReconnect;
  lastConfig_ = params.config;
  requested_ = true;

  const auto connection = platform_.managers.connection(*manager_);
  auto* session = connection->providerSession();
  if (!session) co_return failure(NativeError::Tunnel);
  auto started = co_await completionOf<SystemStatus>(queue_, [&](auto accepted) {
    session->start({{"wgConfig", params.config}}, std::move(accepted));
  });
  if (!started) {
    // The system's reason stays here; nothing is left for recovery to restart.
    requested_ = false;
    lastConfig_.reset();
    co_return failure(NativeError::Tunnel);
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
  // Reads the status before each sleep, so a tunnel already down returns at once. With 100 polls
  // of 100 ms, the last read comes after 99 sleeps and the failure after the 100th, about 10
  // seconds in.
  for (int sleeps = 0;;) {
    if (!isActive(connection->status())) co_return HostStatus{};
    co_await sleepFor(queue_, stopPollInterval);
    if (++sleeps == stopPolls) co_return failure(NativeError::Tunnel);
  }
}

}  // namespace keln::host
