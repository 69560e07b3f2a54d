#pragma once

#include <string>

#include "core/account/client.h"
#include "core/app/app_options.h"
#include "core/app/app_state.h"
#include "core/base/context.h"
#include "core/interfaces/platform.h"

namespace keln {

// Reloads everything the account shows, and stops the tunnel when the backend says the session
// or the data has ended. It keeps nothing of its own: what it learns goes into the state.
class AccountRefresh {
 public:
  AccountRefresh(Client& client, Platform& platform, AppState& state, const AppOptions& options);

  // Asks the backend's account paths at once and applies their answers in one step.
  keln::Status run(const Context& context);

 private:
  struct Answers;
  Answers request(const Context& context);
  // Applies the answers; sets `stopNotice` when the tunnel must stop.
  keln::Status apply(Guarded& guarded, const Answers& answers, std::string& stopNotice);
  keln::Status forceStop(const std::string& stopNotice, keln::Status outcome);

  Client& client_;
  Platform& platform_;
  AppState& state_;
  const AppOptions& options_;
};

}  // namespace keln
