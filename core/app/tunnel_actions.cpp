// The actions that start and stop the tunnel, install its extension and end the application.
#include <algorithm>

#include "core/app/app.h"

namespace keln {
namespace {

// Anything shorter cannot be a tunnel configuration.
constexpr std::size_t shortestConfig = 50;

bool listed(const std::vector<Location>& locations, std::string_view id) {
  return std::ranges::any_of(locations, [&](const Location& location) { return location.ID == id; });
}

}  // namespace

keln::Status App::connect(const Context& context, const Params& params) {
  product_.record("vpn_connect_tap");
  resetMacNetwork();
  const auto snapshot = Snapshot();
  if (!snapshot.Authenticated) return fail("Увійдіть в акаунт.");
  auto location = Str(member(params, "location"));
  if (location.empty()) location = snapshot.Preferences.Location;
  if (!listed(snapshot.Locations, location)) return fail("Оберіть доступну локацію.");

  const auto tunnel = platform_.Status();
  if (!tunnel) return errorOf(tunnel);
  if (!tunnel->Installed) {
    product_.record("vpn_permission_requested");
    if (auto installed = platform_.Install(); !installed) {
      product_.record("vpn_permission_result", {{"outcome", "permission_required"}});
      return installed;
    }
  }
  product_.record("vpn_permission_result", {{"outcome", "success"}});
  if (tunnel->Running) return fail("Спочатку відключіть поточну VPN-сесію.", ErrorKind::TunnelRunning);
  auto requested = requestTunnel(context, snapshot, location);
  // The failure is shown beside the tunnel as the system has it now, not as a poll found it while
  // the start was under way.
  if (!requested) pollTunnel();
  return requested;
}

// From the backend's configuration to a running tunnel and the saved location.
keln::Status App::requestTunnel(const Context& context, const State& snapshot, const std::string& location) {
  {
    std::lock_guard lock(mu_);
    setActionStatusLocked("connecting");
  }
  track("vpn_connect_started", {{"location_id", location}});
  product_.record("vpn_config_requested", {{"location_id", location}});
  const auto& desktop = client_.desktop();
  const Json body = {{"deviceId", client_.Saved().DeviceID},
                     {"deviceName", desktop.DeviceName},
                     {"locationId", location},
                     {"platform", desktop.Platform}};
  const auto answer = client_.Request(context, "POST", "/vpn/issueConfig", body);
  if (!answer) return errorOf(answer);
  product_.record("vpn_config_result", {{"outcome", "success"}, {"location_id", location}});
  const auto config = Str(member(*answer, "wgConfig"));
  if (config.size() < shortestConfig) return fail("Сервер не повернув VPN-конфігурацію.");

  product_.record("vpn_tunnel_requested", {{"location_id", location}});
  const auto& chosen = snapshot.Preferences;
  if (auto connected = platform_.Connect(config, location, chosen.KillSwitch, chosen.AutoReconnect); !connected) {
    product_.record("vpn_tunnel_result", {{"outcome", "failure"}});
    return connected;
  }
  product_.record("vpn_tunnel_result", {{"outcome", "success"}});

  auto preferences = chosen;
  preferences.Location = location;
  if (auto saved = client_.Preferences(preferences); !saved) {
    [[maybe_unused]] auto ignored = platform_.Disconnect();
    return saved;
  }
  {
    std::lock_guard lock(mu_);
    state_.Preferences = preferences;
    desired_ = true;
    started_ = options_.now();
    setActionStatusLocked("connecting");
    if (member(*answer, "replacedPreviousDevice") == Json(true)) {
      state_.Notice = "Попередню активну сесію на іншому пристрої завершено.";
    }
  }
  return {};
}

keln::Status App::disconnect() {
  product_.record("vpn_disconnect_requested");
  {
    std::lock_guard lock(mu_);
    desired_ = false;
  }
  if (auto stopped = platform_.Disconnect(); !stopped) return stopped;
  resetMacNetwork();
  {
    std::lock_guard lock(mu_);
    setActionStatusLocked("disconnected");
    state_.Session = Json::object();
    started_ = Time{};
  }
  pollTunnel();
  return {};
}

keln::Status App::install() {
  if (auto installed = platform_.Install(); !installed) return installed;
  pollTunnel();
  notice("VPN-службу встановлено. Можна підключатися.");
  return {};
}

keln::Status App::quit() {
  product_.record("app_close");
  {
    std::lock_guard lock(mu_);
    desired_ = false;
  }
  if (auto stopped = platform_.Disconnect(); !stopped) return stopped;
  Close();
  platform_.Quit();
  return {};
}

}  // namespace keln
