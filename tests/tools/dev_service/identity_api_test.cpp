/*
 * Runs the development service inside the test process and sends it sign-up, sign-in, refresh,
 * mail and Google calls over HTTPS, comparing statuses and JSON answers with exact values.
 * GoogleTest builds a new fixture for each test, so each has its own RunningService and world, and
 * accounts made in one test are unknown to the next. Identity calls act as the app would, control
 * calls change accounts from outside, and a backend call to /me shows whether an ID token is still
 * accepted.
 */
#include <gtest/gtest.h>

#include "tests/tools/dev_service/running_service.h"

namespace keln::testing {
namespace {

using json = nlohmann::json;

class IdentityApi : public ::testing::Test {
 protected:
  // Goes through call() because identity() sends JSON to another host, while this endpoint takes a
  // form. The token is put into the form unescaped, so it must hold no '&', '+' or '%'.
  Answer refresh(const std::string& refreshToken) {
    http::Headers headers;
    headers.set("Content-Type", "application/x-www-form-urlencoded");
    return service.call("POST", "https://securetoken.keln.test/v1/token?key=KELN-DEVELOPMENT-WEB-API-KEY-0000000000",
                        "grant_type=refresh_token&refresh_token=" + refreshToken, headers);
  }

  RunningService service;
};

TEST_F(IdentityApi, SignUpAnswersWithTheSessionAndLifetimeAsText) {
  const auto answer =
      service.identity("signUp", {{"email", "new@keln.test"}, {"password", "secret1"}, {"returnSecureToken", true}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Compared with a JSON string: the number 3600 would be unequal, so this pins the type as well
  // as the value.
  EXPECT_EQ(answer.json["expiresIn"], "3600");
  EXPECT_EQ(answer.json["email"], "new@keln.test");
  // value() gives "" for a missing key, so a missing token fails the check just as an empty one
  // does.
  EXPECT_FALSE(answer.json.value("idToken", "").empty());
  EXPECT_FALSE(answer.json.value("refreshToken", "").empty());
  EXPECT_FALSE(answer.json.value("localId", "").empty());

  // Signing in with the same credentials shows that the account was stored: the localId is the
  // same, while each sign-in gets its own ID token.
  const auto again = service.identity("signInWithPassword", {{"email", "new@keln.test"}, {"password", "secret1"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json["localId"], answer.json["localId"]);
  EXPECT_NE(again.json["idToken"], answer.json["idToken"]);
}

TEST_F(IdentityApi, ErrorsCarryTheCodeInTheServiceShape) {
  // Made for the USER_DISABLED case below. That case gives the right password, so the disabled
  // flag alone can cause the refusal.
  ASSERT_EQ(
      service.control("POST", "/accounts", {{"email", "off@keln.test"}, {"password", "secret1"}, {"disabled", true}})
          .status,
      200);
  struct Case {
    std::string operation;
    json body;
    std::string message;
  };
  const Case cases[] = {
      {"signUp", {{"email", "demo@keln.test"}, {"password", "another-pass"}}, "EMAIL_EXISTS"},
      {"signUp", {{"email", "Demo@Keln.test"}, {"password", "another-pass"}}, "EMAIL_EXISTS"},
      {"signUp",
       {{"email", "short@keln.test"}, {"password", "12345"}},
       "WEAK_PASSWORD : Password should be at least 6 characters"},
      {"signUp", {{"email", "not-an-address"}, {"password", "secret1"}}, "INVALID_EMAIL"},
      {"signInWithPassword", {{"email", "demo@keln.test"}, {"password", "wrong-pass"}}, "INVALID_LOGIN_CREDENTIALS"},
      {"signInWithPassword",
       {{"email", "nobody@keln.test"}, {"password", "keln-demo-pass"}},
       "INVALID_LOGIN_CREDENTIALS"},
      {"signInWithPassword",
       {{"email", "off@keln.test"}, {"password", "secret1"}},
       "USER_DISABLED : The user account has been disabled by an administrator."},
      {"sendOobCode", {{"requestType", "VERIFY_EMAIL"}, {"idToken", "not-a-token"}}, "INVALID_ID_TOKEN"},
      {"signInWithIdp",
       {{"postBody", "id_token=forged&providerId=google.com"}, {"requestUri", "https://auth.keln.test"}},
       "INVALID_IDP_RESPONSE : The supplied auth credential is malformed or has expired."},
  };
  for (const auto& c : cases) {
    // The cases share the same assertion lines, so the trace is what tells in a failure which one
    // it was.
    SCOPED_TRACE(c.operation + " " + c.body.dump());
    const auto answer = service.identity(c.operation, c.body);
    EXPECT_EQ(answer.status, 400);
    // The whole body is compared, so an extra field fails as well as a missing one. The message
    // must stand in two places. json::array keeps the errors a list holding one object; plain
    // braces could be read as an object instead.
    const json expected = {
        {"error",
         {{"code", 400},
          {"message", c.message},
          {"errors", json::array({{{"message", c.message}, {"domain", "global"}, {"reason", "invalid"}}})}}}};
    EXPECT_EQ(answer.json, expected);
  }
}

TEST_F(IdentityApi, CallsWithoutTheWebApiKeyAreRefused) {
  http::Headers headers;
  headers.set("Content-Type", "application/json");
  // Uses call() because identity() adds the right key to each request. The body has no email
  // either, yet the answer is about the key, so the key is judged first.
  const auto wrongKey =
      service.call("POST", "https://identity.keln.test/v1/accounts:signUp?key=KELN-OTHER", "{}", headers);
  EXPECT_EQ(wrongKey.status, 400);
  EXPECT_EQ(wrongKey.json["error"]["message"], "API key not valid. Please pass a valid API key.");
  // A missing key is a different case from a wrong one: 403 instead of 400.
  const auto noKey = service.call("POST", "https://identity.keln.test/v1/accounts:signUp", "{}", headers);
  EXPECT_EQ(noKey.status, 403);
}

TEST_F(IdentityApi, RefreshRenewsTheIdTokenUntilRevoked) {
  const auto signIn =
      service.identity("signInWithPassword", {{"email", "demo@keln.test"}, {"password", "keln-demo-pass"}});
  const std::string refreshToken = signIn.json["refreshToken"];
  const auto renewed = refresh(refreshToken);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  // This endpoint answers in snake_case, unlike the camelCase of the sign-in answer it is compared
  // with. The refresh token stays the same and can be used again; only the ID token is new.
  EXPECT_EQ(renewed.json["expires_in"], "3600");
  EXPECT_EQ(renewed.json["refresh_token"], refreshToken);
  EXPECT_EQ(renewed.json["user_id"], signIn.json["localId"]);
  EXPECT_NE(renewed.json["id_token"], signIn.json["idToken"]);
  EXPECT_EQ(service.backend("GET", "/me", renewed.json["id_token"]).status, 200);

  // Revoking must end both kinds of token: the refresh token that worked a moment ago and the ID
  // token that /me has just accepted.
  ASSERT_EQ(service.control("POST", "/tokens/revoke", {{"email", "demo@keln.test"}}).status, 200);
  const auto refused = refresh(refreshToken);
  EXPECT_EQ(refused.status, 400);
  // Errors here have a "status" in place of the "errors" list that the identity calls give.
  EXPECT_EQ(refused.json,
            json({{"error", {{"code", 400}, {"message", "TOKEN_EXPIRED"}, {"status", "INVALID_ARGUMENT"}}}}));
  EXPECT_EQ(service.backend("GET", "/me", renewed.json["id_token"]).status, 401);
  // A token that was never issued gets another message than one that was revoked.
  EXPECT_EQ(refresh("never-issued").json["error"]["message"], "INVALID_REFRESH_TOKEN");
}

TEST_F(IdentityApi, MailsGoOnlyToKnownAccountsAndVerificationShowsInTheBackend) {
  // Created unverified, so that the change to verified at the end can be seen.
  ASSERT_EQ(
      service.control("POST", "/accounts", {{"email", "fresh@keln.test"}, {"password", "secret1"}, {"verified", false}})
          .status,
      200);
  const auto signIn = service.identity("signInWithPassword", {{"email", "fresh@keln.test"}, {"password", "secret1"}});
  ASSERT_EQ(signIn.status, 200);
  const std::string idToken = signIn.json["idToken"];
  // A verification mail is asked for by ID token, a password reset by address. The reset for an
  // unknown address also answers 200, so only the mail list below shows that nothing was sent.
  EXPECT_EQ(service.identity("sendOobCode", {{"requestType", "VERIFY_EMAIL"}, {"idToken", idToken}}).status, 200);
  EXPECT_EQ(service.identity("sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", "demo@keln.test"}}).status,
            200);
  EXPECT_EQ(service.identity("sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", "nobody@keln.test"}}).status,
            200);

  const auto mails = service.control("GET", "/mails").json;
  // Three requests were accepted but two mails exist. The size is asserted first because indexing
  // a const JSON array past its end is undefined. This list runs oldest first.
  ASSERT_EQ(mails.size(), 2u) << mails.dump();
  EXPECT_EQ(mails[0]["email"], "fresh@keln.test");
  EXPECT_EQ(mails[0]["requestType"], "VERIFY_EMAIL");
  EXPECT_EQ(mails[1]["email"], "demo@keln.test");
  EXPECT_EQ(mails[1]["requestType"], "PASSWORD_RESET");
  EXPECT_FALSE(mails[1].value("oobCode", "").empty());

  // The same ID token is used before and after the verification, so the backend must take the flag
  // from the account's present state and not from what held when the token was issued.
  EXPECT_EQ(service.backend("GET", "/me", idToken).json["emailVerified"], false);
  ASSERT_EQ(service.control("POST", "/verify", {{"email", "fresh@keln.test"}}).status, 200);
  EXPECT_EQ(service.backend("GET", "/me", idToken).json["emailVerified"], true);
}

TEST_F(IdentityApi, GoogleTokensFromTheWebsiteSignInOrAskForConfirmation) {
  http::Headers fromWebsite;
  fromWebsite.set("Origin", "https://keln.test");
  fromWebsite.set("Content-Type", "application/json");
  // Asks the website for a Google ID token for an address. ASSERT cannot be used in a lambda that
  // returns a value, so a failure is recorded and the result may be empty.
  const auto googleToken = [&](const std::string& email) -> std::string {
    const auto answer =
        service.call("POST", "https://keln.test/account/macos/token", json({{"email", email}}).dump(), fromWebsite);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json.value("idToken", "");
  };
  // postBody is a form inside a JSON string, so the token must not hold characters that a form
  // would split on or decode.
  const auto signInWith = [&](const std::string& token) {
    return service.identity("signInWithIdp", {{"postBody", "id_token=" + token + "&providerId=google.com"},
                                              {"requestUri", "https://auth.keln.test"},
                                              {"returnSecureToken", true}});
  };

  const auto alex = signInWith(googleToken("alex.google@keln.test"));
  ASSERT_EQ(alex.status, 200) << alex.body;
  EXPECT_EQ(alex.json["providerId"], "google.com");
  EXPECT_EQ(alex.json["email"], "alex.google@keln.test");
  EXPECT_EQ(alex.json["displayName"], "Alex Developer");
  EXPECT_EQ(alex.json["expiresIn"], "3600");
  EXPECT_FALSE(alex.json.contains("needConfirmation"));
  EXPECT_EQ(service.backend("GET", "/me", alex.json["idToken"]).status, 200);

  // An account with a password now owns this address. Google sign-in for it still answers 200, but
  // asks for confirmation and gives no ID token, so callers must look at the fields and not at the
  // status alone.
  ASSERT_EQ(service.control("POST", "/accounts", {{"email", "sam.google@keln.test"}, {"password", "secret1"}}).status,
            200);
  const auto sam = signInWith(googleToken("sam.google@keln.test"));
  ASSERT_EQ(sam.status, 200) << sam.body;
  EXPECT_EQ(sam.json["needConfirmation"], true);
  EXPECT_FALSE(sam.json.contains("idToken"));

  // Takes a new token for an address that signed in above, so the provider name is what differs
  // from the accepted request.
  const auto otherProvider = service.identity(
      "signInWithIdp", {{"postBody", "id_token=" + googleToken("alex.google@keln.test") + "&providerId=apple.com"},
                        {"requestUri", "https://auth.keln.test"}});
  EXPECT_EQ(otherProvider.status, 400);
}

}  // namespace
}  // namespace keln::testing
