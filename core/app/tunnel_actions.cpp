/*
 * Starts, stops and installs the tunnel through the platform and keeps the shared run data in step
 * with it. connect checks the sign-in, the location and the host before requestTunnel fetches a
 * configuration, starts the tunnel and saves the location, and the first failure ends the
 * sequence. A successful start leaves the status at Connecting; the supervisor's poll moves it to
 * Connected once it sees a fresh handshake.
 */
#include "core/app/tunnel_actions.h"

#include <algorithm>

#include "core/app/idle_connections.h"

namespace keln {
namespace {

// Anything shorter cannot be a tunnel configuration.
constexpr std::size_t shortestConfig = 50;

bool listed(const std::vector<Location>& locations, std::string_view id) {
  return std::ranges::any_of(locations, [&](const Location& location) { return location.ID == id; });
}

}  // namespace

TunnelActions::TunnelActions(Client& client, Platform& platform, AppState& state, AppAnalytics& analytics,
                             Supervisor& supervisor, const AppOptions& options)
    : client_(client),
      platform_(platform),
      state_(state),
      analytics_(analytics),
      supervisor_(supervisor),
      options_(options) {}

keln::Status TunnelActions::connect(const Context& context, const Params& params) {
  analytics_.record("vpn_connect_tap");
  dropIdleConnections(client_);
  const auto snapshot = state_.page();
  if (!snapshot.Authenticated) return fail("Увійдіть в акаунт.");
  // A location parameter that is missing or not a string reads as empty and falls back to the
  // saved preference.
  auto location = stringOf(member(params, "location"));
  if (location.empty()) location = snapshot.Preferences.Location;
  // The saved location is checked as well, since it may no longer be in the list; with an empty
  // list no location passes.
  if (!listed(snapshot.Locations, location)) return fail("Оберіть доступну локацію.");

  const auto tunnel = platform_.Status();
  if (!tunnel) return errorOf(tunnel);
  if (!tunnel->Installed) {
    analytics_.record("vpn_permission_requested");
    if (auto installed = platform_.Install(); !installed) {
      analytics_.record("vpn_permission_result", {{"outcome", "permission_required"}});
      return installed;
    }
  }
  // Recorded also when the service was already installed and no permission had to be asked for.
  analytics_.record("vpn_permission_result", {{"outcome", "success"}});
  if (tunnel->Running) return fail("Спочатку відключіть поточну VPN-сесію.", ErrorKind::TunnelRunning);
  auto requested = requestTunnel(context, snapshot, location);
  // The failure is shown beside the tunnel as the system has it now, not as a poll found it while
  // the start was under way.
  if (!requested) supervisor_.poll();
  return requested;
}

// From the backend's configuration to a running tunnel and the saved location.
keln::Status TunnelActions::requestTunnel(const Context& context, const State& snapshot, const std::string& location) {
  // Setting the status as an action makes a poll that asked the host earlier discard its answer
  // instead of overwriting Connecting.
  state_.locked([](Guarded& guarded) { guarded.setActionStatus(TunnelState::Connecting); });
  analytics_.track("vpn_connect_started", {{"location_id", location}});
  analytics_.record("vpn_config_requested", {{"location_id", location}});
  const auto& desktop = client_.desktop();
  const Json body = {{"deviceId", client_.Saved().DeviceID},
                     {"deviceName", desktop.DeviceName},
                     {"locationId", location},
                     {"platform", desktop.Platform}};
  const auto answer = client_.Request(context, "POST", "/vpn/issueConfig", body);
  if (!answer) return errorOf(answer);
  analytics_.record("vpn_config_result", {{"outcome", "success"}, {"location_id", location}});
  const auto config = stringOf(member(*answer, "wgConfig"));
  // A missing or non-string wgConfig reads as empty, so its size of 0 fails the same check as a
  // text of 49 characters; 50 passes.
  if (config.size() < shortestConfig) return fail("Сервер не повернув VPN-конфігурацію.");

  analytics_.record("vpn_tunnel_requested", {{"location_id", location}});
  const auto& chosen = snapshot.Preferences;
  if (auto connected = platform_.Connect(config, location, chosen.KillSwitch, chosen.AutoReconnect); !connected) {
    analytics_.record("vpn_tunnel_result", {{"outcome", "failure"}});
    return connected;
  }
  analytics_.record("vpn_tunnel_result", {{"outcome", "success"}});

  auto preferences = chosen;
  preferences.Location = location;
  // The location is saved only after the tunnel has started, so a failed start leaves the old
  // preference. If saving fails, the tunnel is taken down again and the save error is returned,
  // whatever the disconnect gave.
  if (auto saved = client_.Preferences(preferences); !saved) {
    [[maybe_unused]] auto ignored = platform_.Disconnect();
    return saved;
  }
  // The run and the status change in one locked step, so a poll cannot see one without the other.
  // The non-zero start also keeps applyTunnel from replacing it with the host's.
  state_.locked([&](Guarded& guarded) {
    guarded.page.Preferences = preferences;
    guarded.run.wanted = true;
    guarded.run.started = options_.now();
    guarded.setActionStatus(TunnelState::Connecting);
    // Only a literal true counts; a missing member reads as null and leaves the notice as it was.
    if (member(*answer, "replacedPreviousDevice") == Json(true)) {
      guarded.page.Notice = "Попередню активну сесію на іншому пристрої завершено.";
    }
  });
  return {};
}

keln::Status TunnelActions::stop() {
  // Cleared before the disconnect, so a poll that finds the tunnel down meanwhile does not choose
  // Reconnecting. It stays cleared even if the disconnect fails.
  state_.locked([](Guarded& guarded) { guarded.run.wanted = false; });
  return platform_.Disconnect();
}

keln::Status TunnelActions::disconnect() {
  analytics_.record("vpn_disconnect_requested");
  // On failure the page is not marked stopped, since the tunnel may still be running.
  if (auto stopped = stop(); !stopped) return stopped;
  dropIdleConnections(client_);
  state_.locked([](Guarded& guarded) { guarded.markStopped(); });
  supervisor_.poll();
  return {};
}

keln::Status TunnelActions::install() {
  if (auto installed = platform_.Install(); !installed) return installed;
  supervisor_.poll();
  state_.notice("VPN-службу встановлено. Можна підключатися.");
  return {};
}

}  // namespace keln
