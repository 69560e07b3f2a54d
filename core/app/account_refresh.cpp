// Refresh: reloads everything the account shows, and stops the tunnel when the backend says
// the session or the data has ended.
#include "core/app/account_refresh.h"

#include <array>

#include "core/app/locations.h"
#include "core/app/views.h"
#include "core/base/thread.h"

namespace keln {
namespace {

// The order must match the enumerators of Path, since answers are found by position: "/me/quota"
// is at index 2, and so is Path::Quota. A new path goes into both at the same place.
constexpr std::array<std::string_view, 6> accountPaths = {
    "/me", "/vpn/locations", "/me/quota", "/billing/state", "/vpn/session", "/vpn/profiles"};
// Where each path's answer sits among the answers.
struct Path {
  // An unscoped enum inside a struct keeps the Path:: prefix yet converts to an array index
  // without a cast.
  enum : std::size_t { Me, Locations, Quota, Billing, Session, Profiles };
};

constexpr std::string_view noDataLeft = "Трафік закінчився. Поповніть баланс для нового підключення.";
constexpr std::string_view endedElsewhere =
    "Цю сесію завершено на іншому пристрої. Для нового підключення натисніть кнопку.";
constexpr std::string_view partlyRefreshed =
    "Не всі дані вдалося оновити. Частина значень може бути застарілою; повторіть оновлення пізніше.";

bool signedOutByBackend(const Result<Json>& answer) {
  // Only an error that carries an API answer can count. A failure without one, such as no
  // connection, does not end the session.
  return !answer && answer.error().api && (answer.error().api->Status == 401 || answer.error().api->Status == 410);
}

bool outOfData(const Json& quotaAnswer) {
  const auto& remaining = member(quotaAnswer, "remainingBytes");
  // A null amount is treated as unknown, not as used up; 0 and negative numbers mean no data is
  // left.
  return !remaining.is_null() && numberOf(remaining) <= 0;
}

// Whether the backend lists this device's profile as switched off.
bool profileDisabled(const Json& profilesAnswer, std::string_view deviceID) {
  for (const auto& item : arrayOf(member(profilesAnswer, "items"))) {
    if (!item.is_object()) continue;
    const auto& device = member(item, "deviceId");
    if (!device.is_string() || device.get<std::string>() != deviceID) continue;
    const auto& enabled = member(item, "enabled");
    // Null counts as enabled, and anything else except true as switched off. The loop goes on
    // after an enabled match, so one disabled entry is enough when a device is listed twice.
    if (!enabled.is_null() && enabled != Json(true)) return true;
  }
  return false;
}

}  // namespace

// Defined here rather than in the header because its size comes from accountPaths, which is local
// to this file.
struct AccountRefresh::Answers {
  std::array<Result<Json>, accountPaths.size()> byPath;
};

AccountRefresh::AccountRefresh(Client& client, Platform& platform, AppState& state, const AppOptions& options)
    : client_(client), platform_(platform), state_(state), options_(options) {}

AccountRefresh::Answers AccountRefresh::request(const Context& context) {
  Answers answers;
  {
    // The inner block makes the threads finish before `answers` is returned, as they write into it
    // by reference. Each has its own slot, so no lock is needed.
    std::array<Thread, accountPaths.size()> requests;
    for (std::size_t i = 0; i < accountPaths.size(); ++i) {
      // The index is captured by value; by reference, a thread could see it after the loop had
      // moved on.
      requests[i] = Thread([&, i] { answers.byPath[i] = client_.Request(context, "GET", accountPaths[i]); });
    }
  }  // joined here
  return answers;
}

// Works in three phases: the requests run without the state lock, apply() changes the page under
// it, and a needed disconnect waits until it is released. `stopNotice` carries the decision from
// the second phase to the third.
keln::Status AccountRefresh::run(const Context& context) {
  if (!state_.signedIn()) return {};
  const auto answers = request(context);
  std::string stopNotice;
  auto outcome = state_.locked([&](Guarded& guarded) { return apply(guarded, answers, stopNotice); });
  if (stopNotice.empty()) return outcome;
  return forceStop(stopNotice, std::move(outcome));
}

keln::Status AccountRefresh::apply(Guarded& guarded, const Answers& answers, std::string& stopNotice) {
  auto& page = guarded.page;
  // Clearing `wanted` under the same lock withdraws the wish for a tunnel before the disconnect
  // begins. A later call overwrites the notice, so a disabled profile wins over used-up data.
  const auto stopFor = [&](std::string_view notice) {
    guarded.run.wanted = false;
    stopNotice = notice;
  };
  const auto& byPath = answers.byPath;
  // Searched through before any data is applied: if one path says the session ended, the good
  // answers of the others are dropped.
  for (const auto& answer : byPath) {
    if (!signedOutByBackend(answer)) continue;
    stopFor(answer.error().text);
    page.Authenticated = false;
    guarded.setActionStatus(TunnelState::Error);
    page.Error = answer.error().text;
    return errorOf(answer);
  }
  // The content of "/me" is not used, but without this answer nothing else is applied.
  if (!byPath[Path::Me]) return std::unexpected(byPath[Path::Me].error());
  if (byPath[Path::Locations]) {
    page.Locations = parseLocations(*byPath[Path::Locations]);
    if (page.Preferences.Location.empty() && !page.Locations.empty()) {
      page.Preferences.Location = page.Locations.front().ID;
      // A default the user never chose. When saving it fails it stays in memory and is saved
      // with the next change of the preferences.
      [[maybe_unused]] auto saved = client_.Preferences(page.Preferences);
    }
  }
  // Lack of data and a disabled profile matter only to a running tunnel; without one they set no
  // stop and no notice.
  const bool running = page.Tunnel.Running;
  if (byPath[Path::Quota]) {
    page.Quota = quotaView(*byPath[Path::Quota]);
    if (running && outOfData(*byPath[Path::Quota])) {
      stopFor(noDataLeft);
      page.Notice = noDataLeft;
    }
  }
  if (byPath[Path::Billing]) page.Billing = billingView(*byPath[Path::Billing]);
  if (byPath[Path::Session]) page.Session = sessionView(*byPath[Path::Session]);
  if (byPath[Path::Profiles] && running && profileDisabled(*byPath[Path::Profiles], client_.Saved().DeviceID)) {
    stopFor(endedElsewhere);
    page.Notice = endedElsewhere;
  }
  // A failed part keeps its old value on the page while the others are updated. The profiles
  // answer is left out of this test, so its failure alone still counts as a full refresh.
  if (!byPath[Path::Locations] || !byPath[Path::Quota] || !byPath[Path::Billing] || !byPath[Path::Session]) {
    return fail(std::string(partlyRefreshed));
  }
  // Reached only when the tested answers all arrived, so a partial refresh keeps the earlier sync
  // time.
  page.LastSync = options_.now();
  return {};
}

keln::Status AccountRefresh::forceStop(const std::string& stopNotice, keln::Status outcome) {
  // Called without the state lock because it waits on the host; snapshots stay possible meanwhile.
  auto stopped = platform_.Disconnect();
  return state_.locked([&](Guarded& guarded) -> keln::Status {
    // A failed disconnect replaces the refresh outcome, and Running is left untouched since the
    // tunnel may still be up.
    if (!stopped) {
      guarded.setActionStatus(TunnelState::Error);
      guarded.page.Error = stopped.error().text;
      return stopped;
    }
    guarded.page.Tunnel.Running = false;
    guarded.markStopped();
    guarded.page.Notice = stopNotice;
    // The tunnel was stopped, but the refresh keeps its own result: a 401 is still returned as an
    // error.
    return outcome;
  });
}

}  // namespace keln
