#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/client.h"
#include "core/app/account_actions.h"
#include "core/app/account_refresh.h"
#include "core/app/app_analytics.h"
#include "core/app/app_options.h"
#include "core/app/app_state.h"
#include "core/app/background_tasks.h"
#include "core/app/dispatcher.h"
#include "core/app/settings_action.h"
#include "core/app/supervisor.h"
#include "core/app/tunnel_actions.h"
#include "core/base/context.h"
#include "core/base/signal.h"
#include "core/interfaces/controller.h"
#include "core/interfaces/platform.h"

namespace keln {

namespace testing {
class AppPeer;
}

// The application object: owns the state the page reads, runs the user's actions one at a
// time and supervises the tunnel and the account in the background. It composes parts with one
// job each, and says here which lock or task owns what:
//   Dispatcher      the operation lock (one action at a time) and the table of actions;
//   AppState        the state lock and all it guards: the page's State, the tunnel run the
//                   Supervisor follows, the UI analytics events and the running action's cancel;
//   AppAnalytics    the product journal (its own lock and upload task) and UI analytics events;
//   Supervisor      the tunnel poll and the background loop, on a task of its own;
//   AccountRefresh  the account refresh;
//   TunnelActions, AccountActions, SettingsAction   the actions, each run by the Dispatcher;
//   BackgroundTasks the loop's task and the actions it starts, joined before the parts go.
// The parts keep no state of their own beyond their collaborators.
//
// Locks nest in this order only: the operation lock, then the state lock, then the client's own;
// the journal's is never taken under the state lock. Nothing that waits on the host or the network runs under the state
// lock, except the default-location save inside Refresh.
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
  // Made again only when the state, the language or the analytics identity has changed since.
  std::string StateJson() override;

  keln::Status Refresh(const Context& context);

 private:
  friend class testing::AppPeer;

  std::vector<Dispatcher::Entry> actionTable();
  AppState::Versioned translatedSnapshot(const std::string& language, std::string_view identity);
  keln::Status quit();

  Client& client_;
  Platform& platform_;
  const AppOptions options_;
  // Cancelled by Close: ends the loop, the actions it started and their waits.
  const Context lifetime_ = Context::background().withCancel();

  AppState state_;
  AppAnalytics analytics_;
  Supervisor supervisor_;
  AccountRefresh refresh_;
  TunnelActions tunnel_;
  AccountActions account_;
  SettingsAction settings_;
  Dispatcher dispatcher_;

  // The last state body and what it was made from; a poll of an unchanged state reuses it.
  struct StateBody {
    std::uint64_t generation = 0;
    std::string language;
    std::string identity;
    std::string json;
  };
  std::mutex stateBodyMu_;
  std::optional<StateBody> stateBody_;

  Signal closed_;
  std::once_flag once_;
  BackgroundTasks tasks_;  // last: its threads end before the parts they use
};

// Builds the application object over the account client and the host's operations.
std::unique_ptr<App> NewApp(Client& client, Platform& platform, AppOptions options = {});

}  // namespace keln
