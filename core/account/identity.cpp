// Sign-in, e-mails and token renewal with the identity service.
#include <string>

#include "core/account/answer.h"
#include "core/account/client.h"
#include "core/account/google_texts.h"
#include "core/account/texts.h"
#include "core/base/text.h"
#include "core/http/form.h"
#include "core/i18n/languages.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace keln {
namespace {

using namespace std::chrono_literals;

// The margin before expiry within which a stored ID token is no longer handed out.
constexpr auto renewalMargin = 60s;

// Judges nothing itself: the callers test the fields they need before storing. The values are
// positional, so their order must follow Session's declaration.
Session sessionFromSignIn(const nlohmann::json& answer) {
  return {stringMember(answer, "idToken"), stringMember(answer, "refreshToken"), stringMember(answer, "localId"),
          stringMember(answer, "email"), expiryAfter(NumString(answer, "expiresIn"))};
}

}  // namespace

// Shared by the identity calls here. The operation is joined to the Identity address with no
// separator added. A request that gets no answer is reported as the service being unreachable; one
// that gets an answer is left to decodeResponse.
Result<nlohmann::json> Client::authPost(const Context& context, std::string_view operation,
                                        const nlohmann::json& body) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = endpoints_.Identity + std::string(operation) + "?key=" + endpoints_.WebApiKey;
  request.headers.add("Content-Type", "application/json");
  request.headers.add("X-Firebase-Locale", i18n::AuthLocale(Language()));
  request.body = toJson(body);
  request.maxBodyBytes = maxAnswerBytes;
  auto answer = http_->send(context, request);
  if (!answer) return std::unexpected(noAnswer(account_text::identityUnreachable, answer.error()));
  return decodeResponse(*answer);
}

Status Client::Authenticate(const Context& context, std::string_view email, std::string_view password,
                            AccountMode mode) {
  // The e-mail is trimmed, but the password goes out exactly as typed, since spaces may belong to
  // it.
  const nlohmann::json body = {
      {"email", std::string(trimSpace(email))}, {"password", std::string(password)}, {"returnSecureToken", true}};
  auto answer =
      authPost(context, mode == AccountMode::Register ? "accounts:signUp" : "accounts:signInWithPassword", body);
  if (!answer) return errorOf(answer);
  auto session = sessionFromSignIn(*answer);
  // Checked before storing, so an incomplete answer does not replace the session already held.
  if (session.IDToken.empty() || session.UID.empty()) return fail(std::string(account_text::invalidSignInAnswer));
  return storeSession(std::move(session), OnSaveFailure::KeepNew);
}

// GoogleBrowser hands this to the flow as its authenticate function, so it runs on a listener
// task, with the attempt's own context, while the user's action waits for the result.
Status Client::AuthenticateGoogle(const Context& context, std::string_view idToken) {
  // postBody is a form-encoded string inside the JSON body, so the token is escaped by formEncode
  // first and the whole string then by the JSON writer.
  const nlohmann::json body = {
      {"postBody", formEncode({{"id_token", idToken}, {"providerId", google_text::providerId}})},
      {"requestUri", google_.authDomainUrl},
      {"returnSecureToken", true}};
  auto answer = authPost(context, "accounts:signInWithIdp", body);
  if (!answer) return errorOf(answer);
  // Only a JSON true counts. This is tested before the provider and the tokens so that the user
  // gets the specific message about another sign-in method.
  if (const auto conflict = answer->find("needConfirmation"); conflict != answer->end() && *conflict == true) {
    return fail(std::string(google_text::conflict));
  }
  if (stringMember(*answer, "providerId") != google_text::providerId)
    return fail(std::string(google_text::notConfirmed));
  auto session = sessionFromSignIn(*answer);
  // An expiry equal to the present moment is refused too, as the session would be of no use from
  // the start.
  if (session.IDToken.empty() || session.RefreshToken.empty() || session.UID.empty() ||
      !(session.Expires > Time::now())) {
    return fail(std::string(account_text::invalidSignInAnswer));
  }
  // A sign-in the user gave up on while it was under way is not stored.
  const auto stillWanted = [&context]() -> Status {
    if (context.done()) return fail(std::string(google_text::canceled));
    return {};
  };
  return storeSession(std::move(session), OnSaveFailure::RestorePrevious, stillWanted);
}

// Only success or failure is passed on; the content of the answer is not used.
Status Client::ResetPassword(const Context& context, std::string_view email) {
  auto answer = authPost(context, "accounts:sendOobCode",
                         {{"requestType", "PASSWORD_RESET"}, {"email", std::string(trimSpace(email))}});
  if (!answer) return errorOf(answer);
  return {};
}

Status Client::VerifyEmail(const Context& context) {
  // May renew the token first. When nobody is signed in, this returns the 401 error and no e-mail
  // is requested.
  auto idToken = token(context, TokenRefresh::IfNeeded);
  if (!idToken) return errorOf(idToken);
  auto answer = authPost(context, "accounts:sendOobCode", {{"requestType", "VERIFY_EMAIL"}, {"idToken", *idToken}});
  if (!answer) return errorOf(answer);
  return {};
}

// Holds mu_ for the whole call, the network request of a renewal included. Callers that arrive
// meanwhile wait, and with IfNeeded they then find the fresh token and do not send a renewal of
// their own.
Result<std::string> Client::token(const Context& context, TokenRefresh refresh) {
  std::lock_guard lock(mu_);
  const auto& session = saved_.Session;
  if (session.RefreshToken.empty()) {
    return std::unexpected(Error(APIError{401, "UNAUTHORIZED", std::string(account_text::signInFirst)}));
  }
  const auto renewFrom = Time::fromSystem(std::chrono::system_clock::now() + renewalMargin);
  // A token expiring at 12:00:00 is handed out until just before 11:59:00; from that moment on it
  // is renewed. Any other refresh mode renews whatever the expiry.
  if (refresh == TokenRefresh::IfNeeded && session.Expires > renewFrom) return session.IDToken;
  return renewTokenLocked(context);
}

// The caller must hold mu_, as this reads and replaces saved_. This endpoint takes a form rather
// than JSON, and its answer spells the members id_token and expires_in where sign-in has idToken
// and expiresIn.
Result<std::string> Client::renewTokenLocked(const Context& context) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = endpoints_.SecureToken + "?key=" + endpoints_.WebApiKey;
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = formEncode({{"grant_type", "refresh_token"}, {"refresh_token", saved_.Session.RefreshToken}});
  request.maxBodyBytes = maxAnswerBytes;
  auto response = http_->send(context, request);
  if (!response) return std::unexpected(noAnswer(account_text::tokenUnreachable, response.error()));
  auto answer = decodeResponse(*response);
  if (!answer) return errorOf(answer);

  // Works on a copy, so an answer without an ID token leaves the stored session as it was. Fields
  // the answer does not cover carry over.
  Session renewed = saved_.Session;
  renewed.IDToken = stringMember(*answer, "id_token");
  // The refresh token is replaced only when the answer brings a new one; blanking it would make
  // token() treat the user as signed out.
  if (auto refreshToken = stringMember(*answer, "refresh_token"); !refreshToken.empty()) {
    renewed.RefreshToken = std::move(refreshToken);
  }
  renewed.Expires = expiryAfter(NumString(*answer, "expires_in"));
  if (renewed.IDToken.empty()) return fail(std::string(account_text::sessionNotRenewed));
  // The renewed session stays in memory even when saving it fails.
  saved_.Session = std::move(renewed);
  // A failed save is reported to this caller, but the next call with IfNeeded can return the
  // renewed token from memory.
  if (auto saved = persistLocked(); !saved) return errorOf(saved);
  return saved_.Session.IDToken;
}

}  // namespace keln
