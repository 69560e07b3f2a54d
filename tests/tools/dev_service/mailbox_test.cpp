/*
 * Follows mails from the request to the opened link: an identity call causes a mail, the mailbox
 * page lists it with its code and link, and the test opens the link or posts the reset form as a
 * browser would. The effect is then checked through /me or a new sign-in. Opening a verification
 * link spends its code, while opening a reset link only shows the form and a successful post
 * spends the code. Each test has its own service, so mailbox()[0] is the latest mail that test
 * caused.
 */
#include <gtest/gtest.h>

#include "tests/tools/dev_service/running_service.h"

namespace keln::testing {
namespace {

using json = nlohmann::json;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Mailbox : public ::testing::Test {
 protected:
  // The mailbox page's list, newest first.
  json mailbox() { return service.call("GET", "https://keln.test/mailbox/mails").json; }

  // Signs `email` in and asks for a verification mail; the ID token.
  std::string requestVerification(const std::string& email) {
    // The account must have been created with the password "secret1". ASSERT cannot be used in a
    // function that returns a value, so after a failed sign-in the calls go on with an empty
    // token.
    const auto signIn = service.identity("signInWithPassword", {{"email", email}, {"password", "secret1"}});
    EXPECT_EQ(signIn.status, 200) << signIn.body;
    const std::string idToken = signIn.json.value("idToken", "");
    EXPECT_EQ(service.identity("sendOobCode", {{"requestType", "VERIFY_EMAIL"}, {"idToken", idToken}}).status, 200);
    return idToken;
  }

  // The body goes out as given, so callers must percent-encode their values themselves.
  Answer postReset(const std::string& body) {
    http::Headers form;
    form.set("Content-Type", "application/x-www-form-urlencoded");
    return service.call("POST", "https://auth.keln.test/__/auth/action", body, form);
  }

  RunningService service;
};

TEST_F(Mailbox, AVerificationLinkVerifiesTheAddressOnce) {
  ASSERT_EQ(
      service.control("POST", "/accounts", {{"email", "fresh@keln.test"}, {"password", "secret1"}, {"verified", false}})
          .status,
      200);
  const auto idToken = requestVerification("fresh@keln.test");

  const auto mails = mailbox();
  ASSERT_EQ(mails.size(), 1u) << mails.dump();
  // Refers into the copy held by `mails`, so its "used" stays false after the link is opened. The
  // later check has to fetch the list again.
  const auto& mail = mails[0];
  EXPECT_EQ(mail["email"], "fresh@keln.test");
  EXPECT_EQ(mail["subject"], "Verify your email for Keln");
  EXPECT_EQ(mail["used"], false);
  const std::string link = mail["link"];
  EXPECT_EQ(link,
            "https://auth.keln.test/__/auth/action?mode=verifyEmail&oobCode=" + mail["oobCode"].get<std::string>());
  EXPECT_TRUE(mail["sentAt"].get<std::string>().ends_with("Z")) << mail.dump();
  // The control API describes the same mail with its request type in place of the subject. The
  // code and time cannot be known beforehand, so they are taken from the page, and the comparison
  // shows that both lists agree.
  const json record = {{"email", "fresh@keln.test"}, {"requestType", "VERIFY_EMAIL"},
                       {"oobCode", mail["oobCode"]}, {"link", link},
                       {"sentAt", mail["sentAt"]},   {"used", false}};
  EXPECT_EQ(service.control("GET", "/mails").json, json::array({record}));

  EXPECT_EQ(service.backend("GET", "/me", idToken).json["emailVerified"], false);
  // A plain GET is enough to verify the address; no form follows.
  const auto opened = service.call("GET", link);
  EXPECT_EQ(opened.status, 200);
  EXPECT_TRUE(contains(opened.body, "Your email has been verified")) << opened.body;
  // The code is part of the page's URL, and this policy keeps the browser from passing that URL on
  // in a Referer header.
  EXPECT_EQ(opened.headers.get("Referrer-Policy").value_or(""), "no-referrer");
  EXPECT_EQ(service.backend("GET", "/me", idToken).json["emailVerified"], true);
  EXPECT_EQ(mailbox()[0]["used"], true);

  const auto again = service.call("GET", link);
  EXPECT_EQ(again.status, 400);
  EXPECT_TRUE(contains(again.body, "already been used")) << again.body;
}

TEST_F(Mailbox, APasswordResetLinkSetsTheNewPasswordAndEndsTheSessions) {
  const auto before =
      service.identity("signInWithPassword", {{"email", "demo@keln.test"}, {"password", "keln-demo-pass"}});
  ASSERT_EQ(before.status, 200);
  ASSERT_EQ(service.identity("sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", "demo@keln.test"}}).status,
            200);
  // Copied, because mailbox() returns a temporary and a reference to its element would dangle.
  const auto mail = mailbox()[0];
  EXPECT_EQ(mail["subject"], "Reset your password for Keln");
  EXPECT_TRUE(contains(mail["text"], "demo@keln.test"));
  const std::string code = mail["oobCode"];

  const auto form = service.call("GET", mail["link"]);
  EXPECT_EQ(form.status, 200);
  // The form carries the code along, so that the post can name it again.
  EXPECT_TRUE(contains(form.body, "name=\"oobCode\" value=\"" + code + "\"")) << form.body;
  // Five characters are refused, and the refusal must not spend the code: the next post uses the
  // same one.
  const auto tooShort = postReset("mode=resetPassword&oobCode=" + code + "&newPassword=12345");
  EXPECT_EQ(tooShort.status, 400);
  EXPECT_TRUE(contains(tooShort.body, "at least 6 characters"));

  // In a form '+' means a space and %26 means '&', so the password set here is "a new&password".
  // The sign-in below uses that decoded text and would fail if the service had kept the raw form.
  const auto saved = postReset("mode=resetPassword&oobCode=" + code + "&newPassword=a+new%26password");
  EXPECT_EQ(saved.status, 200);
  EXPECT_TRUE(contains(saved.body, "Password changed")) << saved.body;
  EXPECT_EQ(
      service.identity("signInWithPassword", {{"email", "demo@keln.test"}, {"password", "keln-demo-pass"}}).status,
      400);
  EXPECT_EQ(
      service.identity("signInWithPassword", {{"email", "demo@keln.test"}, {"password", "a new&password"}}).status,
      200);
  // Sessions from before the change are over.
  EXPECT_EQ(service.backend("GET", "/me", before.json["idToken"]).status, 401);
  http::Headers tokenForm;
  tokenForm.set("Content-Type", "application/x-www-form-urlencoded");
  // The refresh token must end too, or it could be traded for a new ID token after the change.
  const auto refreshed = service.call(
      "POST", "https://securetoken.keln.test/v1/token?key=KELN-DEVELOPMENT-WEB-API-KEY-0000000000",
      "grant_type=refresh_token&refresh_token=" + before.json["refreshToken"].get<std::string>(), tokenForm);
  EXPECT_EQ(refreshed.json["error"]["message"], "TOKEN_EXPIRED");

  // The code is spent now. The sign-in after it shows that the refused post did not change the
  // password either.
  EXPECT_EQ(postReset("mode=resetPassword&oobCode=" + code + "&newPassword=third-password").status, 400);
  EXPECT_EQ(
      service.identity("signInWithPassword", {{"email", "demo@keln.test"}, {"password", "third-password"}}).status,
      400);
}

TEST_F(Mailbox, LinksThatDoNotFitTheirCodeDoNothing) {
  ASSERT_EQ(service.identity("sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", "demo@keln.test"}}).status,
            200);
  // One unused reset code serves the whole table, so any case that wrongly spent it would show in
  // the checks at the end.
  const std::string resetCode = mailbox()[0]["oobCode"];
  struct Case {
    std::string method;
    std::string url;
    int status;
  };
  // The code is real in some cases but the mode does not fit it; in others the code is empty,
  // unknown or absent. HEAD is refused with 405 even where mode and code fit. The last two tell an
  // unknown path from the host's root, which answers.
  const Case cases[] = {
      {"GET", "https://auth.keln.test/__/auth/action?mode=verifyEmail&oobCode=" + resetCode, 400},
      {"GET", "https://auth.keln.test/__/auth/action?mode=verifyEmail&oobCode=", 400},
      {"GET", "https://auth.keln.test/__/auth/action?mode=resetPassword&oobCode=never-sent", 400},
      {"GET", "https://auth.keln.test/__/auth/action?mode=recoverEmail&oobCode=" + resetCode, 400},
      {"GET", "https://auth.keln.test/__/auth/action", 400},
      {"HEAD", "https://auth.keln.test/__/auth/action?mode=resetPassword&oobCode=" + resetCode, 405},
      {"GET", "https://auth.keln.test/__/auth/other", 404},
      {"GET", "https://auth.keln.test/", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    EXPECT_EQ(service.call(c.method, c.url).status, c.status);
  }
  EXPECT_EQ(postReset("mode=verifyEmail&oobCode=" + resetCode + "&newPassword=another-pass").status, 400);
  // "%zz" is not a valid percent escape, so the form itself cannot be decoded.
  EXPECT_EQ(postReset("mode=resetPassword&oobCode=%zz&newPassword=another-pass").status, 400);
  // The reset code is still good after all that.
  EXPECT_EQ(mailbox()[0]["used"], false);
  EXPECT_EQ(service.call("GET", "https://auth.keln.test/__/auth/action?mode=resetPassword&oobCode=" + resetCode).status,
            200);
}

TEST_F(Mailbox, AnAddressIsShownAsTextAndOldMailsMakeWay) {
  // The address holds markup on purpose: put into the page unescaped, it would become an image
  // element.
  ASSERT_EQ(service
                .control("POST", "/accounts",
                         {{"email", "x<img/src=x>@keln.test"}, {"password", "secret1"}, {"verified", false}})
                .status,
            200);
  requestVerification("x<img/src=x>@keln.test");
  const auto opened = service.call("GET", mailbox()[0]["link"]);
  EXPECT_EQ(opened.status, 200);
  EXPECT_TRUE(contains(opened.body, "x&lt;img/src=x&gt;@keln.test")) << opened.body;
  // Catches a page that shows the address escaped in one place and raw in another.
  EXPECT_FALSE(contains(opened.body, "<img"));

  const std::string first = mailbox()[0]["oobCode"];
  // One mail is already there, so this makes maxMails + 1 in all and the oldest has to go. Calling
  // the world directly saves a request for each mail.
  for (std::size_t i = 0; i < dev::World::maxMails; ++i) {
    ASSERT_TRUE(service.world().sendOobCode("PASSWORD_RESET", "demo@keln.test", ""));
  }
  const auto mails = mailbox();
  EXPECT_EQ(mails.size(), dev::World::maxMails);
  EXPECT_TRUE(std::ranges::none_of(mails, [&](const json& mail) { return mail["oobCode"] == first; }));
}

}  // namespace
}  // namespace keln::testing
