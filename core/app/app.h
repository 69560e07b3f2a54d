#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account/client.h"
#include "core/app/background_tasks.h"
#include "core/app/state.h"
#include "core/app/ui_analytics.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/signal.h"
#include "core/base/time.h"
#include "core/interfaces/controller.h"
#include "core/interfaces/platform.h"
#include "core/telemetry/product_journal.h"

namespace keln {

// The fixed durations and clocks of the application; tests shorten them.
struct AppOptions {
  std::chrono::milliseconds pollInterval = std::chrono::seconds(2);      // tunnel poll
  std::chrono::milliseconds refreshInterval = std::chrono::seconds(60);  // periodic account refresh
  std::chrono::milliseconds startupRefreshDeadline = std::chrono::seconds(40);
  std::chrono::milliseconds periodicRefreshDeadline = std::chrono::seconds(35);
  std::chrono::milliseconds freshHandshake = std::chrono::seconds(180);  // a handshake younger than this is "connected"
  std::chrono::milliseconds reconnectAfter =
      std::chrono::seconds(90);                            // a run older than this without one is "reconnecting"
  std::function<Time()> now = [] { return Time::now(); };  // compared with the host's times
  const Clock* clock = &Clock::real();                     // what the tickers run on
  std::string websiteOrigin;                               // where the release manifest lives
  ProductJournalOptions journal;
};

// The application object: owns the state the page reads, runs the user's actions one at a
// time and supervises the tunnel and the account in the background.
//
// Locks nest in this order only: `op_` (one action at a time), then `mu_` (the state), then the
// client's own. Nothing that waits on the host or the network runs under `mu_`, except the
// default-location save inside Refresh.
class App final : public Controller {
 public:
  App(Client& client, Platform& platform, AppOptions options = {});
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the journal's uploads and the supervision loop; returns at once. Called once.
  void Start();
  // Ends the background work and cancels the running action; idempotent, safe from any task.
  void Close();
  const Signal& closed() const { return closed_; }

  keln::Status Action(const Context& context, std::string_view name,
                      const std::optional<nlohmann::json>& params) override;
  State Snapshot() override;

  keln::Status Refresh(const Context& context);
  void pollTunnel();

  // Where the product events go; tests flush it to see what was recorded.
  ProductJournal& journal() { return product_; }
  // Whether another thread could take the state lock at this moment: for tests that check what
  // runs outside it.
  bool stateLockFree();

 private:
  using Params = nlohmann::json;  // always an object

  // Supervision.
  void supervise();
  void startAction(std::string name, std::optional<std::chrono::milliseconds> deadline);
  bool signedIn();
  std::uint64_t actionStatusChanges();
  // An action's own status: polls asked before it leave it alone.
  void setActionStatusLocked(std::string_view status);
  void applyTunnelLocked(const TunnelStatus& tunnel);

  // Refresh.
  struct RefreshAnswers;
  RefreshAnswers requestAccountData(const Context& context);
  keln::Status applyRefreshLocked(const RefreshAnswers& answers, std::string& stopNotice);
  keln::Status forceStop(const std::string& stopNotice, keln::Status outcome);

  // Dispatch and actions.
  keln::Status locked(const Context& context, std::string_view name, const Params& params);
  keln::Status runAction(const Context& context, std::string_view name, const Params& params);
  void finishAction(std::string_view name, const keln::Status& outcome);
  keln::Status connect(const Context& context, const Params& params);
  keln::Status requestTunnel(const Context& context, const State& snapshot, const std::string& location);
  keln::Status disconnect();
  keln::Status install();
  keln::Status signIn(const Context& context, std::string_view name, const Params& params);
  keln::Status google(const Context& context);
  keln::Status logout();
  keln::Status quit();
  keln::Status reset(const Context& context, const Params& params);
  keln::Status verify(const Context& context);
  keln::Status update(const Context& context);
  keln::Status settings(const Params& params);
  keln::Status switchHost(const Params& params, const Preferences& next);
  void reportSettings(const Params& params, const Preferences& before, const Preferences& after);
  void adoptSession(std::string_view operation);

  void notice(std::string text);
  void resetMacNetwork();
  // Records a UI analytics event; takes the state lock, so never call it holding that.
  void track(std::string name, Json params = Json::object());

  Client& client_;
  Platform& platform_;
  const AppOptions options_;
  ProductJournal product_;

  std::mutex op_;  // the operation lock
  std::mutex mu_;  // the state lock: guards the members below down to cancel_
  State state_;
  std::uint64_t actionStatusChanges_ = 0;  // tells a poll whether an action set the status while it waited
  bool desired_ = false;
  Time started_;
  UiAnalytics analytics_;
  std::function<void()> cancel_;

  Signal closed_;
  std::once_flag once_;
  // Cancelled by Close: ends the actions the loop started and their waits.
  const Context lifetime_ = Context::background().withCancel();
  BackgroundTasks tasks_;
};

// Builds the application object over the account client and the host's operations.
std::unique_ptr<App> NewApp(Client& client, Platform& platform, AppOptions options = {});

}  // namespace keln
