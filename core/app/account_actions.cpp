/*
 * Carries out the account actions by calling the client first and changing the page state and
 * analytics only after it succeeds. Both ways of signing in meet in adoptSession and then run a
 * refresh, which loads the rest of the account data. Signing out goes the other way: tunnel,
 * client session, then the page. Errors are returned to the caller, while successful e-mail
 * requests are reported through a notice.
 */
#include "core/app/account_actions.h"

#include "core/telemetry/update_check.h"

namespace keln {

AccountActions::AccountActions(Client& client, Platform& platform, AppState& state, AppAnalytics& analytics,
                               AccountRefresh& refresh, TunnelActions& tunnel, std::string websiteOrigin)
    : client_(client),
      platform_(platform),
      state_(state),
      analytics_(analytics),
      refresh_(refresh),
      tunnel_(tunnel),
      websiteOrigin_(std::move(websiteOrigin)) {}

// After a sign-in: the journal follows the new user and the state shows the account.
void AccountActions::adoptSession(std::string_view operation) {
  // Read after the client has signed in and before the state lock is taken, so the lock covers
  // only the two page fields.
  const auto session = client_.Saved().Session;
  // Binding comes before the record, so that auth_result is written with the journal already on
  // the new user.
  analytics_.bind(session.UID);
  analytics_.record("auth_result", {{"outcome", "success"}, {"operation", std::string(operation)}});
  state_.locked([&](Guarded& guarded) {
    guarded.page.Authenticated = true;
    guarded.page.Email = session.Email;
  });
}

keln::Status AccountActions::signIn(const Context& context, std::string_view name, const Params& params) {
  // Any name but "register" is treated as a sign-in.
  const bool registering = name == "register";
  const auto mode = registering ? AccountMode::Register : AccountMode::SignIn;
  if (auto signedIn =
          client_.Authenticate(context, stringOf(member(params, "email")), stringOf(member(params, "password")), mode);
      !signedIn) {
    return signedIn;
  }
  analytics_.track(registering ? "sign_up" : "login", {{"method", "password"}});
  adoptSession(name);
  // The session is already adopted at this point. A refresh error becomes the result of the
  // action, and for a registration it also returns before the verification step.
  if (auto refreshed = refresh_.run(context); !refreshed) return refreshed;
  if (registering) {
    // The account exists by now, so a failed e-mail only selects the other notice and the action
    // still succeeds.
    const bool sent = client_.VerifyEmail(context).has_value();
    state_.notice(sent ? "Перевірте пошту: ми надіслали лист підтвердження."
                       : "Акаунт створено. Лист підтвердження можна надіслати з налаштувань.");
  }
  return {};
}

// Google sign-in through the system browser; waits until the page calls back, the attempt
// times out or the action is cancelled ("cancel-login" and the stopping actions).
keln::Status AccountActions::google(const Context& context) {
  // Checked before the browser opens, so a running session is not replaced by a second sign-in.
  if (state_.signedIn()) return fail("Спочатку вийдіть із поточного акаунта.");
  const auto openBrowser = [this](std::string_view url) { return platform_.Open(url); };
  if (auto signedInWithGoogle = client_.GoogleBrowser(context, openBrowser); !signedInWithGoogle) {
    return signedInWithGoogle;
  }
  analytics_.track("login", {{"method", "google"}});
  adoptSession("google");
  return refresh_.run(context);
}

keln::Status AccountActions::logout() {
  // The tunnel goes first: if it cannot be stopped, the session is left as it is and the user can
  // try again. If the client's sign-out fails, the page still shows the account.
  if (auto stopped = tunnel_.stop(); !stopped) return stopped;
  if (auto signedOut = client_.SignOut(); !signedOut) return signedOut;
  analytics_.track("logout");
  analytics_.bind("");
  // Clears what belongs to the account in one locked step, so no snapshot shows half of it.
  // Locations and preferences are kept.
  state_.locked([](Guarded& guarded) {
    auto& page = guarded.page;
    page.Authenticated = false;
    page.Email.clear();
    page.Quota = Json::object();
    page.Billing = Json::object();
    page.Session = Json::object();
    guarded.setActionStatus(TunnelState::Disconnected);
  });
  return {};
}

keln::Status AccountActions::reset(const Context& context, const Params& params) {
  if (auto sent = client_.ResetPassword(context, stringOf(member(params, "email"))); !sent) return sent;
  // Worded conditionally, because success here does not tell the user whether the address has an
  // account.
  state_.notice("Якщо акаунт існує, на пошту надійде лист для зміни пароля.");
  return {};
}

keln::Status AccountActions::verify(const Context& context) {
  if (auto sent = client_.VerifyEmail(context); !sent) return sent;
  state_.notice("Лист підтвердження надіслано.");
  return {};
}

keln::Status AccountActions::update(const Context& context) {
  // The hooks give the update check the language, the notice line and the browser, so it needs no
  // access to this class.
  const UpdateHooks hooks{
      [this] { return client_.Language(); },
      [this](std::string text) { state_.notice(std::move(text)); },
      [this](std::string_view url) { return platform_.Open(url); },
  };
  return checkUpdates(context, client_.HTTP(), websiteOrigin_, client_.desktop(), hooks);
}

}  // namespace keln
