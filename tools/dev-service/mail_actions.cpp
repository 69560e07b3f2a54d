/*
 * Serves the pages behind mail links that verify an email address or set a new password.
 * handleAuthDomain passes the link's path to action, where a GET takes mode and code from the
 * query and a POST takes them from the submitted form. Verifying is done by the GET itself. A
 * reset needs two requests: showReset checks the code and puts it into the form, and saveReset
 * checks it again before changing the password. Between the two only the form carries the code,
 * and the World decides each time whether it still holds.
 */
#include "tools/dev-service/mail_actions.h"

#include "core/http/form.h"
#include "tools/dev-service/answers.h"
#include "tools/dev-service/mailbox.h"
#include "tools/dev-service/website.h"

namespace keln::dev {
namespace {

// The identity service's own limit on a password's length.
constexpr std::size_t maxPasswordLength = 4096;

// Reads each input character once, so the "&" of an inserted entity is not escaped again. Quotes
// are covered because resetForm also puts the result inside an attribute value.
std::string escapeHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// One card in the website's look. `title` and `text` are plain text; `extra` is markup.
http::Response page(int status, std::string_view title, std::string_view text, std::string_view extra = {}) {
  std::string body =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  body += escapeHtml(title);
  body += " · Keln</title>\n<link rel=\"icon\" href=\"" + std::string(websiteOrigin) + "/favicon.svg\">\n";
  body += "<link rel=\"stylesheet\" href=\"" + std::string(websiteOrigin) + "/style.css\">\n</head>\n<body>\n<main>\n";
  body += "  <div class=\"card\">\n    <p class=\"brand\">Keln®</p>\n    <h1>" + escapeHtml(title) + "</h1>\n";
  body += "    <p>" + escapeHtml(text) + "</p>\n";
  // Added as it stands, so the caller must escape any outside text in it, as resetForm does with
  // the code and the problem.
  body += extra;
  body +=
      "    <p class=\"note\">Development mail link: it acts on the accounts of keln-dev-service only. "
      "<a href=\"" +
      std::string(websiteOrigin) + "/mailbox/\">Back to the mailbox</a></p>\n";
  body += "  </div>\n</main>\n</body>\n</html>\n";

  http::Response response;
  response.status = status;
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  // Whatever is not listed falls under default-src 'none', scripts included, so the page must work
  // without them. A style or image from another origin needs an entry here or the browser drops
  // it.
  response.headers.set("Content-Security-Policy", "default-src 'none'; style-src " + std::string(websiteOrigin) +
                                                      "; img-src " + std::string(websiteOrigin) +
                                                      "; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  response.headers.set("X-Content-Type-Options", "nosniff");
  // The address carries the one-time code.
  response.headers.set("Referrer-Policy", "no-referrer");
  // The reset page holds the code in a hidden field, so it must not stay in a cache.
  response.headers.set("Cache-Control", "no-store");
  response.body = std::move(body);
  return response;
}

// The words must fit between "Try" and "again": "verifying your email" gives the title "Try
// verifying your email again".
http::Response spentLink(std::string_view what) {
  return page(400, "Try " + std::string(what) + " again",
              "This link has expired or has already been used. Ask Keln for a new mail.");
}

// Serves both the first showing and a retry: without a problem the status is 200, with one it is
// 400 and the text appears above the button. The same code goes back into the form, so the user
// can correct the password and send it again.
http::Response resetForm(std::string_view email, std::string_view oobCode, std::string_view problem = {}) {
  std::string form = "    <form method=\"post\" action=\"" + std::string(mailActionPath) + "\" class=\"reset-form\">\n";
  form += "      <input type=\"hidden\" name=\"mode\" value=\"resetPassword\">\n";
  form += "      <input type=\"hidden\" name=\"oobCode\" value=\"" + escapeHtml(oobCode) + "\">\n";
  form += "      <label for=\"new-password\">New password</label>\n";
  // These limits act in the browser only; saveReset tests the length itself, with 4096 as its
  // upper limit.
  form +=
      "      <input id=\"new-password\" name=\"newPassword\" type=\"password\" autocomplete=\"new-password\" "
      "minlength=\"6\" maxlength=\"256\" required>\n";
  if (!problem.empty()) form += "      <p class=\"problem\" role=\"alert\">" + escapeHtml(problem) + "</p>\n";
  form += "      <button type=\"submit\" class=\"primary\">Save</button>\n    </form>\n";
  return page(problem.empty() ? 200 : 400, "Reset your password", "for " + std::string(email), form);
}

http::Response verify(World& world, std::string_view oobCode) {
  auto email = world.verifyEmailWithCode(oobCode);
  if (!email) return spentLink("verifying your email");
  return page(200, "Your email has been verified", *email + " is verified. Return to Keln: you can connect now.");
}

// Looking up the email must leave the code usable, because saveReset looks it up again and then
// needs it for the change.
http::Response showReset(World& world, std::string_view oobCode) {
  auto email = world.passwordResetEmail(oobCode);
  if (!email) return spentLink("resetting your password");
  return resetForm(*email, oobCode);
}

http::Response saveReset(World& world, const http::Request& request) {
  const auto fields = parseForm(request.body);
  // A body that cannot be parsed and a form with another mode get the same page, before any code
  // is looked up.
  if (!fields || fieldOf(*fields, "mode") != "resetPassword")
    return page(400, "This link is not valid", "Open the link from the mail again.");
  const auto oobCode = fieldOf(*fields, "oobCode");
  const auto password = fieldOf(*fields, "newPassword");
  // Looked up before the password is judged: the form needs the email to be shown again, and a
  // dead code is reported before a bad password.
  auto email = world.passwordResetEmail(oobCode);
  if (!email) return spentLink("resetting your password");
  if (password.size() < World::minimumPasswordLength) return resetForm(*email, oobCode, "Use at least 6 characters.");
  if (password.size() > maxPasswordLength) return resetForm(*email, oobCode, "Use at most 4096 characters.");
  // Reached only with an accepted length, so a refused password does not use up the code.
  auto changed = world.resetPasswordWithCode(oobCode, password);
  // The code can still be refused here although the lookup above found it.
  if (!changed) return spentLink("resetting your password");
  return page(
      200, "Password changed",
      "Sign in to Keln as " + *changed + " with your new password. Devices signed in before must sign in again.");
}

http::Response action(World& world, const http::Request& request) {
  if (request.method == "POST") return saveReset(world, request);
  // Opening a verification link acts, so only a real visit may: no HEAD from a link checker.
  if (request.method != "GET") {
    auto response = http::textResponse(405, "Method Not Allowed");
    response.headers.set("Allow", "GET, POST");
    return response;
  }
  // A query that cannot be parsed leaves mode and code empty, which leads to the last page below.
  const auto query = parseForm(request.query);
  const auto mode = query ? fieldOf(*query, "mode") : std::string_view();
  const auto oobCode = query ? fieldOf(*query, "oobCode") : std::string_view();
  if (mode == "verifyEmail") return verify(world, oobCode);
  if (mode == "resetPassword") return showReset(world, oobCode);
  return page(400, "This link is not valid", "Open the link from the mail again.");
}

}  // namespace

// Paths are matched whole, and the method is checked only inside action.
http::Response handleAuthDomain(World& world, const http::Request& request) {
  if (request.path == mailActionPath) return action(world, request);
  if (request.path == "/") return http::textResponse(200, "Keln development auth domain");
  return notFound();
}

}  // namespace keln::dev
