/*
 * Answers the sign-in and token calls in JSON, with the World holding the accounts and making the
 * sessions. Both entry points check path, method, API key and body in that order, so the first
 * failed check decides the error. handleIdentity takes a JSON body and chooses a handler by the
 * word after the path's colon, while handleSecureToken takes a form body and has a single
 * operation. A failure from the World is passed on through identityError or secureTokenError, each
 * entry point keeping to its own error form.
 */
#include "tools/dev-service/identity_api.h"

#include "core/http/form.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "tools/dev-service/answers.h"

namespace keln::dev {
namespace {

using json = nlohmann::json;

// Kept as text because the answers carry the lifetime as a JSON string, not as a number.
const std::string expiresIn = std::to_string(World::idTokenLifetime.count());

// A missing key and a wrong one are told apart, as the real service does.
std::optional<IdentityFailure> keyProblem(const http::Request& request) {
  // A query that cannot be parsed counts as one without a key, so it gets the 403 and not the 400.
  const auto query = parseForm(request.query);
  const auto key = query ? fieldOf(*query, "key") : std::string_view();
  if (key.empty()) {
    return IdentityFailure{403, "Method doesn't allow unregistered callers. Please use an API key."};
  }
  if (key != developmentWebApiKey) return IdentityFailure{400, "API key not valid. Please pass a valid API key."};
  return std::nullopt;
}

// A missing member and one of another type both become "", so {"email": 5} reaches the World as an
// empty email and is judged there.
std::string stringMember(const json& body, const char* name) {
  const auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json sessionJson(const IssuedSession& session, std::string_view kind) {
  return {{"kind", kind},
          {"localId", session.localId},
          {"email", session.email},
          {"displayName", session.displayName},
          {"idToken", session.idToken},
          {"refreshToken", session.refreshToken},
          {"expiresIn", expiresIn}};
}

http::Response signUp(World& world, const json& body) {
  auto session = world.signUp(stringMember(body, "email"), stringMember(body, "password"));
  if (!session) return identityError(session.error());
  return jsonAnswer(200, sessionJson(*session, "identity#SignupNewUserResponse"));
}

http::Response signInWithPassword(World& world, const json& body) {
  auto session = world.signInWithPassword(stringMember(body, "email"), stringMember(body, "password"));
  if (!session) return identityError(session.error());
  auto answer = sessionJson(*session, "identity#VerifyPasswordResponse");
  answer["registered"] = true;
  return jsonAnswer(200, answer);
}

// Members the request leaves out arrive as empty strings; which of them a requestType needs is
// left to the World. The answer repeats the email the World returns, not the one in the body.
http::Response sendOobCode(World& world, const json& body) {
  auto email =
      world.sendOobCode(stringMember(body, "requestType"), stringMember(body, "email"), stringMember(body, "idToken"));
  if (!email) return identityError(email.error());
  return jsonAnswer(200, {{"kind", "identity#GetOobConfirmationCodeResponse"}, {"email", *email}});
}

json googleAnswer(const GoogleSignIn& signIn, std::string_view googleToken) {
  // The first space parts first and last name: "Anna Maria Test" gives "Anna" and "Maria Test".
  // Without a space the whole name is the first name and the last name is empty.
  const auto space = signIn.displayName.find(' ');
  json answer = {
      {"kind", "identity#VerifyAssertionResponse"},
      {"federatedId", "https://accounts.google.com/" + signIn.subject},
      {"providerId", googleProviderId},
      {"email", signIn.email},
      {"emailVerified", true},
      {"displayName", signIn.displayName},
      {"fullName", signIn.displayName},
      {"firstName", signIn.displayName.substr(0, space)},
      {"lastName", space == std::string::npos ? "" : signIn.displayName.substr(space + 1)},
      {"oauthIdToken", googleToken},
      {"rawUserInfo", toJson({{"email", signIn.email}, {"name", signIn.displayName}, {"sub", signIn.subject}})}};
  // Must return before the session is read below: an answer that asks for confirmation carries no
  // tokens.
  if (signIn.needConfirmation) {
    answer["needConfirmation"] = true;
    answer["verifiedProvider"] = json::array({"password"});
    return answer;
  }
  // Relies on the World having set a session whenever needConfirmation is false; reading an empty
  // one would be undefined.
  const IssuedSession& session = *signIn.session;
  answer["localId"] = session.localId;
  answer["idToken"] = session.idToken;
  answer["refreshToken"] = session.refreshToken;
  answer["expiresIn"] = expiresIn;
  // The member is left out for a returning user, not sent as false.
  if (session.newUser) answer["isNewUser"] = true;
  return answer;
}

http::Response signInWithIdp(World& world, const json& body) {
  // Only its presence is checked; the value is not used afterwards.
  if (stringMember(body, "requestUri").empty()) return identityError({400, "MISSING_REQUEST_URI"});
  // The credential is a form packed inside a JSON string, so it is decoded a second time here.
  const auto form = parseForm(stringMember(body, "postBody"));
  if (!form)
    return identityError({400, "INVALID_IDP_RESPONSE : The supplied auth credential is malformed or has expired."});
  if (fieldOf(*form, "providerId") != googleProviderId) {
    return identityError({400, "INVALID_PROVIDER_ID : Provider Id is not supported."});
  }
  // A missing token is passed on as "", and the World's failure becomes the answer.
  const auto googleToken = fieldOf(*form, "id_token");
  auto signIn = world.signInWithGoogle(googleToken);
  if (!signIn) return identityError(signIn.error());
  return jsonAnswer(200, googleAnswer(*signIn, googleToken));
}

}  // namespace

http::Response handleIdentity(World& world, const http::Request& request) {
  static constexpr std::string_view prefix = "/v1/accounts:";
  if (!request.path.starts_with(prefix)) return identityError({404, "NOT_FOUND"});
  // "/v1/accounts:signUp" leaves "signUp". This is a view into request.path, so the request has to
  // outlive it.
  const auto operation = std::string_view(request.path).substr(prefix.size());
  if (request.method != "POST") return identityError({404, "NOT_FOUND"});
  // Checked before the operation is looked at, so an unknown operation without a key gets the key
  // error and not NOT_FOUND.
  if (auto problem = keyProblem(request)) return identityError(*problem);
  const auto body = decodeJson(request.body);
  if (!body || !body->is_object()) return identityError({400, "Invalid JSON payload received."});
  if (operation == "signUp") return signUp(world, *body);
  if (operation == "signInWithPassword") return signInWithPassword(world, *body);
  if (operation == "sendOobCode") return sendOobCode(world, *body);
  if (operation == "signInWithIdp") return signInWithIdp(world, *body);
  return identityError({404, "NOT_FOUND"});
}

http::Response handleSecureToken(World& world, const http::Request& request) {
  if (request.path != "/v1/token") return secureTokenError({404, "NOT_FOUND"});
  if (request.method != "POST") return secureTokenError({404, "NOT_FOUND"});
  if (auto problem = keyProblem(request)) return secureTokenError(*problem);
  const auto form = parseForm(request.body);
  if (!form) return secureTokenError({400, "INVALID_ARGUMENT"});
  // A missing grant_type reads as empty and gets this same error.
  if (fieldOf(*form, "grant_type") != "refresh_token") return secureTokenError({400, "INVALID_GRANT_TYPE"});
  auto session = world.refresh(fieldOf(*form, "refresh_token"));
  if (!session) return secureTokenError(session.error());
  // The ID token is sent twice, as access_token and as id_token, so a client may read either. The
  // refresh token comes from the new session, not from the request.
  return jsonAnswer(200, {{"access_token", session->idToken},
                          {"expires_in", expiresIn},
                          {"token_type", "Bearer"},
                          {"refresh_token", session->refreshToken},
                          {"id_token", session->idToken},
                          {"user_id", session->localId},
                          {"project_id", "keln-development"}});
}

}  // namespace keln::dev
