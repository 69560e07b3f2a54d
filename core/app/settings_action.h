#pragma once

#include "core/account/client.h"
#include "core/app/app_analytics.h"
#include "core/app/app_state.h"
#include "core/app/values.h"
#include "core/interfaces/platform.h"

namespace keln {

// The settings action: every key is checked before anything is switched, saved or recorded.
// The preferences it changes live in the state; it keeps nothing of its own.
class SettingsAction {
 public:
  SettingsAction(Client& client, Platform& platform, AppState& state, AppAnalytics& analytics);

  keln::Status run(const Params& params);

 private:
  keln::Status switchHost(const Params& params, const Preferences& next);
  void report(const Params& params, const Preferences& before, const Preferences& after);

  Client& client_;
  Platform& platform_;
  AppState& state_;
  AppAnalytics& analytics_;
};

}  // namespace keln
