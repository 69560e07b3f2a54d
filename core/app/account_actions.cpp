// The actions about the account: sign-in (password or Google), sign-up, sign-out, the two
// e-mails and the update check.
#include "core/app/app.h"
#include "core/telemetry/update_check.h"

namespace keln {

// After a sign-in: the journal follows the new user and the state shows the account.
void App::adoptSession(std::string_view operation) {
  const auto session = client_.Saved().Session;
  product_.bind(session.UID);
  product_.record("auth_result", {{"outcome", "success"}, {"operation", std::string(operation)}});
  std::lock_guard lock(mu_);
  state_.Authenticated = true;
  state_.Email = session.Email;
}

keln::Status App::signIn(const Context& context, std::string_view name, const Params& params) {
  const bool registering = name == "register";
  const auto mode = registering ? AccountMode::Register : AccountMode::SignIn;
  if (auto signedIn =
          client_.Authenticate(context, Str(member(params, "email")), Str(member(params, "password")), mode);
      !signedIn) {
    return signedIn;
  }
  track(registering ? "sign_up" : "login", {{"method", "password"}});
  adoptSession(name);
  if (auto refreshed = Refresh(context); !refreshed) return refreshed;
  if (registering) {
    const bool sent = client_.VerifyEmail(context).has_value();
    notice(sent ? "Перевірте пошту: ми надіслали лист підтвердження."
                : "Акаунт створено. Лист підтвердження можна надіслати з налаштувань.");
  }
  return {};
}

// Google sign-in through the system browser; waits until the page calls back, the attempt
// times out or the action is cancelled ("cancel-login" and the stopping actions).
keln::Status App::google(const Context& context) {
  if (signedIn()) return fail("Спочатку вийдіть із поточного акаунта.");
  const auto openBrowser = [this](std::string_view url) { return platform_.Open(url); };
  if (auto signedInWithGoogle = client_.GoogleBrowser(context, openBrowser); !signedInWithGoogle) {
    return signedInWithGoogle;
  }
  track("login", {{"method", "google"}});
  adoptSession("google");
  return Refresh(context);
}

keln::Status App::logout() {
  {
    std::lock_guard lock(mu_);
    desired_ = false;
  }
  if (auto stopped = platform_.Disconnect(); !stopped) return stopped;
  if (auto signedOut = client_.SignOut(); !signedOut) return signedOut;
  track("logout");
  product_.bind("");
  std::lock_guard lock(mu_);
  state_.Authenticated = false;
  state_.Email.clear();
  state_.Quota = Json::object();
  state_.Billing = Json::object();
  state_.Session = Json::object();
  setActionStatusLocked("disconnected");
  return {};
}

keln::Status App::reset(const Context& context, const Params& params) {
  if (auto sent = client_.ResetPassword(context, Str(member(params, "email"))); !sent) return sent;
  notice("Якщо акаунт існує, на пошту надійде лист для зміни пароля.");
  return {};
}

keln::Status App::verify(const Context& context) {
  if (auto sent = client_.VerifyEmail(context); !sent) return sent;
  notice("Лист підтвердження надіслано.");
  return {};
}

keln::Status App::update(const Context& context) {
  const UpdateHooks hooks{
      [this] { return client_.Language(); },
      [this](std::string text) { notice(std::move(text)); },
      [this](std::string_view url) { return platform_.Open(url); },
  };
  return checkUpdates(context, client_.HTTP(), options_.websiteOrigin, client_.desktop(), hooks);
}

}  // namespace keln
