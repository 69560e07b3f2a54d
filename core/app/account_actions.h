#pragma once

#include <string>
#include <string_view>

#include "core/account/client.h"
#include "core/app/account_refresh.h"
#include "core/app/app_analytics.h"
#include "core/app/app_state.h"
#include "core/app/tunnel_actions.h"
#include "core/app/values.h"
#include "core/interfaces/platform.h"

namespace keln {

// The actions about the account: sign-in (password or Google), sign-up, sign-out, the two
// e-mails and the update check. The account they show lives in the state.
class AccountActions {
 public:
  AccountActions(Client& client, Platform& platform, AppState& state, AppAnalytics& analytics, AccountRefresh& refresh,
                 TunnelActions& tunnel, std::string websiteOrigin);

  // "login" or "register", by `name`.
  keln::Status signIn(const Context& context, std::string_view name, const Params& params);
  keln::Status google(const Context& context);
  keln::Status logout();
  keln::Status reset(const Context& context, const Params& params);
  keln::Status verify(const Context& context);
  keln::Status update(const Context& context);

 private:
  void adoptSession(std::string_view operation);

  Client& client_;
  Platform& platform_;
  AppState& state_;
  AppAnalytics& analytics_;
  AccountRefresh& refresh_;
  TunnelActions& tunnel_;
  const std::string websiteOrigin_;
};

}  // namespace keln
