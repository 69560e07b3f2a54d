// Status, the extension's statistics and the window preference.
#include <utility>

#include "core/base/time.h"
#include "core/json/reader.h"
#include "host/vpn/completion.h"
#include "host/vpn/tunnel_configuration.h"
#include "host/vpn/vpn.h"

namespace keln::host {
namespace {

// Whole seconds in UTC, as the system's ISO 8601 dates are written.
Time internetDate(Clock::WallTime moment) { return Time::fromSystem(std::chrono::floor<std::chrono::seconds>(moment)); }

// The extension's values of "rx", "tx" and "handshake", unchanged, over the defaults.
void mergeStatistics(bridge::StatusResult& result, const std::optional<std::string>& reply) {
  // A missing, oversized or non-object reply leaves the defaults in place, so statistics can never
  // make the status call fail.
  if (!reply || reply->size() > VPN::statisticsReplyLimit) return;
  const auto statistics = decodeJson(*reply);
  if (!statistics || !statistics->is_object()) return;
  const std::pair<const char*, nlohmann::json*> members[] = {
      {"rx", &result.rx}, {"tx", &result.tx}, {"handshake", &result.handshake}};
  for (const auto& [key, member] : members) {
    // The value is copied whatever its JSON type, null included. A key the reply lacks keeps its
    // default.
    if (const auto value = statistics->find(key); value != statistics->end()) *member = *value;
  }
}

}  // namespace

// Fails only when the manager cannot be loaded. Having no configuration is a normal result,
// reported with the status Invalid.
Task<HostResult<bridge::StatusResult>> VPN::status() {
  auto loaded = co_await loadManager();
  if (!loaded) co_return failure(std::move(loaded.error()));
  const std::optional<TunnelManager> manager = std::move(*loaded);
  const auto connection = manager ? platform_.managers.connection(*manager) : nullptr;
  const auto status = connection ? connection->status() : ConnectionStatus::Invalid;
  // An active tunnel proves that the extension is there, even if install() never ran in this
  // process. This has to come before statusReport, which copies installed_. An inactive status
  // does not clear the flag.
  if (isActive(status)) installed_ = true;

  auto result = statusReport(manager, connection.get(), status);
  // Connected implies a non-null connection, since a null one was mapped to Invalid above.
  if (status == ConnectionStatus::Connected && connection->providerSession()) {
    // The report is filled before this wait, so it and the status handed to recoverTunnel describe
    // the moment before the extension was asked.
    auto reply = co_await statistics(connection);
    mergeStatistics(result, reply);
  }
  recoverTunnel(manager, status);
  co_return result;
}

bridge::StatusResult VPN::statusReport(const std::optional<TunnelManager>& manager, const TunnelConnection* connection,
                                       ConnectionStatus status) const {
  const auto connected = connection ? connection->connectedDate() : std::nullopt;
  bridge::StatusResult report;  // statistics: none yet
  report.installed = installed_;
  report.running = isActive(status);
  report.killSwitch = savedKillSwitch(manager);
  report.location = savedLocation(manager);
  // Without a connection date the current time stands in, so a stopped tunnel reports a start of
  // now.
  report.started = internetDate(connected.value_or(queue_.clock().wallNow()));
  return report;
}

// The reply, a refused send and the timer share one completion, and the first to arrive settles
// the wait. The caller must have checked that the connection has a provider session.
Task<std::optional<std::string>> VPN::statistics(std::shared_ptr<TunnelConnection> connection) {
  Waiter<Completion::Reply> waiter(queue_);
  auto completion = std::make_shared<Completion>(waiter);
  auto sent = connection->providerSession()->sendProviderMessage(
      "stats", [completion](Completion::Reply reply) { completion->resume(std::move(reply)); });
  if (!sent) completion->resume(std::nullopt);
  // Whatever comes after this timer finds the wait over and changes nothing.
  queue_.postAfter(statisticsTimeout, [completion] { completion->resume(std::nullopt); });
  co_return co_await waiter;
}

// A blob that is malformed or has no preferences object leaves minimize_ as it was.
void VPN::applyPreferences(std::string_view blob) {
  const auto record = decodeJson(blob);
  if (!record || !record->is_object()) return;
  const auto preferences = record->find("preferences");
  if (preferences == record->end() || !preferences->is_object()) return;
  const auto minimize = preferences->find("minimizeToTray");
  // Only a JSON false turns this off: an absent key, 0 or "false" as text all give true.
  minimize_ = minimize == preferences->end() || !minimize->is_boolean() || minimize->get<bool>();
}

}  // namespace keln::host
