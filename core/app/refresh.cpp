// Refresh: reloads everything the account shows, and stops the tunnel when the backend says
// the session or the data has ended.
#include <array>

#include "core/app/app.h"
#include "core/app/locations.h"
#include "core/app/views.h"
#include "core/base/thread.h"

namespace keln {
namespace {

constexpr std::array<std::string_view, 6> accountPaths = {
    "/me", "/vpn/locations", "/me/quota", "/billing/state", "/vpn/session", "/vpn/profiles"};
// Indexes into accountPaths, so the order must match it: `quota` is 2 and accountPaths[2] is
// "/me/quota".
enum Path { me, locations, quota, billing, session, profiles };

constexpr std::string_view noDataLeft = "Трафік закінчився. Поповніть баланс для нового підключення.";
constexpr std::string_view endedElsewhere =
    "Цю сесію завершено на іншому пристрої. Для нового підключення натисніть кнопку.";
constexpr std::string_view partlyRefreshed =
    "Не всі дані вдалося оновити. Частина значень може бути застарілою; повторіть оновлення пізніше.";

// True only for an answer the backend itself gave, with 401 or 410; a failure without an API error
// never signs the user out.
bool signedOutByBackend(const Result<Json>& answer) {
  return !answer && answer.error().api && (answer.error().api->Status == 401 || answer.error().api->Status == 410);
}

// A null remainingBytes means unknown, not used up: 0 returns true, null returns false.
bool outOfData(const Json& quotaAnswer) {
  const auto& remaining = member(quotaAnswer, "remainingBytes");
  return !remaining.is_null() && Number(remaining) <= 0;
}

// Whether the backend lists this device's profile as switched off.
bool profileDisabled(const Json& profilesAnswer, std::string_view deviceID) {
  for (const auto& item : Array(member(profilesAnswer, "items"))) {
    if (!item.is_object()) continue;
    const auto& device = member(item, "deviceId");
    if (!device.is_string() || device.get<std::string>() != deviceID) continue;
    const auto& enabled = member(item, "enabled");
    // Null counts as enabled. Anything else but the boolean true counts as off, even 1 or the
    // string "true".
    if (!enabled.is_null() && enabled != Json(true)) return true;
  }
  return false;
}

}  // namespace

struct App::RefreshAnswers {
  std::array<Result<Json>, accountPaths.size()> byPath;
};

App::RefreshAnswers App::requestAccountData(const Context& context) {
  RefreshAnswers answers;
  {
    std::array<Thread, accountPaths.size()> requests;
    for (std::size_t i = 0; i < accountPaths.size(); ++i) {
      // Each thread writes only its own slot, so the array needs no lock. `i` is captured by value
      // because the loop goes on changing it.
      requests[i] = Thread([&, i] { answers.byPath[i] = client_.Request(context, "GET", accountPaths[i]); });
    }
  }  // joined here
  return answers;
}

// Requests everything without the lock, applies the answers in one locked step, then stops the
// tunnel if that step asked for it by filling stopNotice. Signed out, it succeeds without a
// request.
keln::Status App::Refresh(const Context& context) {
  if (!signedIn()) return {};
  const auto answers = requestAccountData(context);
  std::string stopNotice;
  keln::Status outcome;
  {
    std::lock_guard lock(mu_);
    outcome = applyRefreshLocked(answers, stopNotice);
  }
  if (stopNotice.empty()) return outcome;
  // Called with mu_ free: forceStop takes it itself, and the host's disconnect should not hold up
  // readers of the state.
  return forceStop(stopNotice, std::move(outcome));
}

keln::Status App::applyRefreshLocked(const RefreshAnswers& answers, std::string& stopNotice) {
  const auto& byPath = answers.byPath;
  // Checked across all six answers before anything is applied, so a single 401 or 410 keeps the
  // rest of the data from being mixed into a signed-out state.
  for (const auto& answer : byPath) {
    if (!signedOutByBackend(answer)) continue;
    desired_ = false;
    stopNotice = answer.error().text;
    state_.Authenticated = false;
    setActionStatusLocked("error");
    state_.Error = answer.error().text;
    return errorOf(answer);
  }
  // Without /me nothing else is applied, even if the other five answers arrived.
  if (!byPath[me]) return std::unexpected(byPath[me].error());
  if (byPath[locations]) {
    state_.Locations = parseLocations(*byPath[locations]);
    if (state_.Preferences.Location.empty() && !state_.Locations.empty()) {
      state_.Preferences.Location = state_.Locations.front().ID;
      // A default the user never chose. When saving it fails it stays in memory and is saved
      // with the next change of the preferences.
      [[maybe_unused]] auto saved = client_.Preferences(state_.Preferences);
    }
  }
  // Only a running tunnel is stopped for lack of data or a disabled profile; otherwise the views
  // are just updated.
  const bool running = state_.Tunnel.Running;
  if (byPath[quota]) {
    state_.Quota = quotaView(*byPath[quota]);
    if (running && outOfData(*byPath[quota])) {
      desired_ = false;
      stopNotice = noDataLeft;
      state_.Notice = noDataLeft;
    }
  }
  if (byPath[billing]) state_.Billing = billingView(*byPath[billing]);
  if (byPath[session]) state_.Session = sessionView(*byPath[session]);
  if (byPath[profiles] && running && profileDisabled(*byPath[profiles], client_.Saved().DeviceID)) {
    desired_ = false;
    // Comes after the quota check, so when both apply this notice replaces the one about data.
    stopNotice = endedElsewhere;
    state_.Notice = endedElsewhere;
  }
  // A failed part keeps its old value while the others are already updated, and LastSync doesn't
  // move. A failed profiles request is not counted here.
  if (!byPath[locations] || !byPath[quota] || !byPath[billing] || !byPath[session]) {
    return fail(std::string(partlyRefreshed));
  }
  state_.LastSync = options_.now();
  return {};
}

keln::Status App::forceStop(const std::string& stopNotice, keln::Status outcome) {
  // On failure the tunnel is still taken as running, and the host's error replaces the refresh
  // outcome. On success that outcome is passed through, so a sign-out still returns its error.
  auto stopped = platform_.Disconnect();
  std::lock_guard lock(mu_);
  if (!stopped) {
    setActionStatusLocked("error");
    state_.Error = stopped.error().text;
    return stopped;
  }
  state_.Tunnel.Running = false;
  setActionStatusLocked("disconnected");
  state_.Session = Json::object();
  started_ = Time{};
  state_.Notice = stopNotice;
  return outcome;
}

}  // namespace keln
