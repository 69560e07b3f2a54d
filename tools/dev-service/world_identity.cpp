/*
 * Signs accounts up and in, renews their ID tokens and records the mails with one-time codes. The
 * sign-in paths end in openSessionLocked, whose ID token then serves authorize and address
 * verification, while its refresh token goes to refresh. Google sign-in takes two calls:
 * issueGoogleToken makes a token and stores its hash, and signInWithGoogle looks that hash up.
 * Each method holds the lock from its first check to its answer, so an account cannot change
 * between being looked up and being given a session.
 */
#include "tools/dev-service/catalogue.h"
#include "tools/dev-service/secret_hash.h"
#include "tools/dev-service/tokens.h"
#include "tools/dev-service/world.h"

namespace keln::dev {
namespace {

// For failures of the service itself, such as a token that could not be made; mistakes in the
// request go through refuse with status 400.
std::unexpected<IdentityFailure> internalError() { return std::unexpected(IdentityFailure{500, "INTERNAL_ERROR"}); }

// Good enough to tell a typo from an address: one '@' with text on both sides, no spaces.
bool plausibleEmail(std::string_view email) {
  // "a@b" passes. "@b" fails because the '@' is at 0, "a@" because nothing follows it, and "a@b@c"
  // because of the second '@'.
  const auto at = email.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < email.size() &&
         email.find('@', at + 1) == std::string_view::npos && email.find_first_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

IdentityResult<IssuedSession> World::signUp(std::string_view email, std::string_view password) {
  std::lock_guard lock(mu_);
  if (email.empty()) return refuse("MISSING_EMAIL");
  if (!plausibleEmail(email)) return refuse("INVALID_EMAIL");
  if (password.empty()) return refuse("MISSING_PASSWORD");
  if (password.size() < minimumPasswordLength) {
    return refuse("WEAK_PASSWORD : Password should be at least 6 characters");
  }
  // Looked up under the same lock that adds the account, so two sign-ups at once cannot both take
  // the address.
  if (userByEmailLocked(email)) return refuse("EMAIL_EXISTS");
  auto user = addUserLocked(email, password, "password");
  if (!user) return internalError();
  auto session = openSessionLocked(**user, true);
  if (!session) return internalError();
  changedLocked();
  return *session;
}

IdentityResult<IssuedSession> World::signInWithPassword(std::string_view email, std::string_view password) {
  std::lock_guard lock(mu_);
  if (email.empty() || !plausibleEmail(email)) return refuse("INVALID_EMAIL");
  if (password.empty()) return refuse("MISSING_PASSWORD");
  const User* user = userByEmailLocked(email);
  // One answer for an unknown e-mail and a wrong password, so neither reveals the other.
  if (!user || user->passwordHash.empty() || !passwordMatches(password, user->passwordHash)) {
    return refuse("INVALID_LOGIN_CREDENTIALS");
  }
  // Checked after the password, so only someone who knows it learns that the account is disabled.
  if (user->disabled) return refuse("USER_DISABLED : The user account has been disabled by an administrator.");
  auto session = openSessionLocked(*user, false);
  if (!session) return internalError();
  changedLocked();
  return *session;
}

// A password reset names the account by e-mail, since the user cannot sign in. A verification mail
// takes it from the ID token and ignores the email argument, so a user can only ask for their own
// address.
IdentityResult<std::string> World::sendOobCode(std::string_view requestType, std::string_view email,
                                               std::string_view idToken) {
  std::lock_guard lock(mu_);
  const User* user = nullptr;
  if (requestType == "PASSWORD_RESET") {
    if (email.empty()) return refuse("MISSING_EMAIL");
    if (!plausibleEmail(email)) return refuse("INVALID_EMAIL");
    user = userByEmailLocked(email);
    // An unknown address gets the same answer and no mail, so the call cannot list accounts.
    if (!user) return std::string(email);
  } else if (requestType == "VERIFY_EMAIL") {
    if (idToken.empty()) return refuse("INVALID_ID_TOKEN");
    const auto grant = idTokens_.find(tokenHash(idToken));
    if (grant == idTokens_.end()) return refuse("INVALID_ID_TOKEN");
    if (grant->second.expiresAt <= SystemClock::now()) return refuse("TOKEN_EXPIRED");
    user = userByIdLocked(grant->second.localId);
    if (!user) return refuse("USER_NOT_FOUND");
    if (user->disabled) return refuse("USER_DISABLED");
  } else {
    return refuse(requestType.empty() ? "MISSING_REQ_TYPE" : "INVALID_REQ_TYPE");
  }
  auto code = makeIdentifier(36);
  if (!code) return internalError();
  // The mail is only recorded here; mails shows it to a test, code included. Mails are not part of
  // the state file, so changedLocked is not called.
  mails_.push_back(Mail{.email = user->email,
                        .requestType = std::string(requestType),
                        .oobCode = std::move(*code),
                        .sentAtMs = toMilliseconds(SystemClock::now())});
  if (mails_.size() > maxMails) mails_.erase(mails_.begin());
  return user->email;
}

IdentityResult<GoogleSignIn> World::signInWithGoogle(std::string_view googleIdToken) {
  std::lock_guard lock(mu_);
  // The claims inside the token are not read. The e-mail comes from the entry stored when the
  // token was issued, so a token made elsewhere is refused even if it looks right.
  const auto grant = googleTokens_.find(tokenHash(googleIdToken));
  if (grant == googleTokens_.end() || grant->second.expiresAt <= SystemClock::now()) {
    return refuse("INVALID_IDP_RESPONSE : The supplied auth credential is malformed or has expired.");
  }
  const GoogleAccount* account = findGoogleAccount(grant->second.email);
  if (!account) return refuse("INVALID_IDP_RESPONSE : The supplied auth credential is malformed or has expired.");
  // These fields are filled before the provider check, so an answer that needs confirmation still
  // says which Google account it is about.
  GoogleSignIn result;
  result.email = std::string(account->email);
  result.displayName = std::string(account->name);
  result.subject = std::string(account->subject);
  User* user = userByEmailLocked(account->email);
  if (user && user->provider != "google.com") {
    // Accounts of different sign-in methods are never merged behind the user's back.
    result.needConfirmation = true;
    return result;
  }
  const bool newUser = user == nullptr;
  // The first sign-in creates the account without a password and with its address already
  // verified. Later sign-ins keep the stored name and subject as they are.
  if (newUser) {
    auto added = addUserLocked(account->email, "", "google.com");
    if (!added) return internalError();
    user = *added;
    user->emailVerified = true;
    user->displayName = std::string(account->name);
    user->googleSubject = std::string(account->subject);
  }
  if (user->disabled) return refuse("USER_DISABLED : The user account has been disabled by an administrator.");
  auto session = openSessionLocked(*user, newUser);
  if (!session) return internalError();
  // Set on this path only, so a result without a session is one that needs confirmation.
  result.session = std::move(*session);
  changedLocked();
  return result;
}

// Only the ID token is renewed; the same refresh token is handed back and stays valid until it is
// revoked. Revocation is checked before the account, so a revoked token gets TOKEN_EXPIRED even if
// its account is disabled.
IdentityResult<IssuedSession> World::refresh(std::string_view refreshToken) {
  std::lock_guard lock(mu_);
  if (refreshToken.empty()) return refuse("MISSING_REFRESH_TOKEN");
  const auto grant = refreshTokens_.find(tokenHash(refreshToken));
  if (grant == refreshTokens_.end()) return refuse("INVALID_REFRESH_TOKEN");
  if (grant->second.revoked) return refuse("TOKEN_EXPIRED");
  const User* user = userByIdLocked(grant->second.localId);
  if (!user) return refuse("USER_NOT_FOUND");
  if (user->disabled) return refuse("USER_DISABLED");
  auto idToken = issueIdTokenLocked(*user);
  if (!idToken) return internalError();
  changedLocked();
  return IssuedSession{.localId = user->localId,
                       .email = user->email,
                       .displayName = user->displayName,
                       .idToken = std::move(*idToken),
                       .refreshToken = std::string(refreshToken),
                       .emailVerified = user->emailVerified};
}

std::optional<std::string> World::issueGoogleToken(std::string_view email) {
  std::lock_guard lock(mu_);
  const GoogleAccount* account = findGoogleAccount(email);
  if (!account) return std::nullopt;
  const auto now = SystemClock::now();
  const auto expires = now + idTokenLifetime;
  // The iat and exp claims are whole seconds since the epoch: a token issued at 1000.7 carries iat
  // 1000 and exp 4600, while the stored expiry keeps the fraction.
  const auto seconds = [](SystemClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  auto token = makeSignedToken({{"iss", "https://accounts.keln.test"},
                                {"aud", "keln-development.apps.keln.test"},
                                {"sub", account->subject},
                                {"email", account->email},
                                {"email_verified", true},
                                {"name", account->name},
                                {"iat", seconds(now)},
                                {"exp", seconds(expires)}});
  if (!token) return std::nullopt;
  // This entry is what makes the token usable in signInWithGoogle. Only the hash is kept, so the
  // token itself cannot be read back from the map.
  googleTokens_[tokenHash(*token)] = GoogleToken{std::string(account->email), expires};
  return *token;
}

}  // namespace keln::dev
