/*
 * Answers requests for the development website from embedded files, for the pages, and from the
 * shared World, for the release manifest, mails, sign-in tokens and analytics. handleWebsite sorts
 * a request by method and path, and a GET that matches no live path falls through to staticFile.
 * Pages go out through fileAnswer, which picks the security headers from the request path, so
 * moving a page to another prefix can change its policy.
 */
#include "tools/dev-service/website.h"

#include <array>

#include "core/base/embedded_tree.h"
#include "core/json/reader.h"
#include "tools/dev-service/answers.h"
#include "tools/dev-service/catalogue.h"
#include "tools/dev-service/mailbox.h"

namespace keln::embedded {
const EmbeddedTree& devSite();
}  // namespace keln::embedded

namespace keln::dev {
namespace {

using json = nlohmann::json;

// Both prefixes end in a slash: names such as "token" are appended straight to them, and a path
// that merely begins alike, such as "/account/macos-old", gets no special policy.
constexpr std::string_view googlePage = "/account/macos/";
constexpr std::string_view relayPage = "/windows/analytics/";
// A body of exactly 16,384 bytes still passes. This is far tighter than the 1 MiB that the server
// allows for a request body.
constexpr std::size_t maxRelayedMessageBytes = 16 * 1024;

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array contentTypes{
    ContentType{".html", "text/html; charset=utf-8"},
    ContentType{".js", "text/javascript; charset=utf-8"},
    ContentType{".css", "text/css; charset=utf-8"},
    ContentType{".json", "application/json"},
    ContentType{".svg", "image/svg+xml"},
    ContentType{".png", "image/png"},
};

std::string_view contentTypeOf(std::string_view path) {
  for (const auto& entry : contentTypes) {
    // No listed extension ends with another (".json" does not end with ".js"), so the order of the
    // table does not matter. The match is case-sensitive.
    if (path.ends_with(entry.extension)) return entry.type;
  }
  // With the nosniff header, browsers will not run a file of this type as a script or apply it as
  // a style sheet, so a new kind of file may need its own entry.
  return "application/octet-stream";
}

// The Google page may only post its form to the app's loopback callback; the relay page may
// only be framed by the app's loopback page.
std::string_view securityPolicyOf(std::string_view path) {
  if (path.starts_with(googlePage)) {
    return "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
           "form-action http://127.0.0.1:*; frame-ancestors 'none'; base-uri 'none'";
  }
  if (path.starts_with(relayPage)) {
    return "default-src 'self'; script-src 'self'; connect-src 'self'; frame-ancestors http://127.0.0.1:*; "
           "base-uri 'none'";
  }
  // frame-ancestors and base-uri do not fall back to default-src, so each policy spells them out.
  return "default-src 'self'; frame-ancestors 'none'; base-uri 'none'";
}

// Browsers send "Origin: null" with a form posted under a stricter policy (and under the
// strict ones when an https page posts to http), and the app's callback checks that origin.
std::string_view referrerPolicyOf(std::string_view path) {
  return path.starts_with(googlePage) ? "origin" : "strict-origin-when-cross-origin";
}

// The type is passed in because path may be a folder, such as "/windows/analytics/", and have no
// extension to judge by.
http::Response fileAnswer(std::string_view path, std::string_view data, std::string_view type) {
  http::Response response;
  response.headers.set("Content-Type", std::string(type));
  response.headers.set("Content-Security-Policy", std::string(securityPolicyOf(path)));
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("Referrer-Policy", std::string(referrerPolicyOf(path)));
  response.headers.set("Cache-Control", "no-cache");
  response.body = std::string(data);
  return response;
}

http::Response redirect(std::string location) {
  http::Response response;
  response.status = 301;
  response.headers.set("Location", std::move(location));
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  return response;
}

http::Response staticFile(const http::Request& request) {
  const auto& site = embedded::devSite();
  // The relay page checks events with the same rules as the app's page.
  if (request.path == std::string(relayPage) + "analytics-protocol.js") {
    if (auto shared = embedded::web().file("analytics-protocol.js")) {
      return fileAnswer(request.path, *shared, contentTypeOf(request.path));
    }
  }
  // "/" becomes "index.html" and "/windows/analytics/" becomes "windows/analytics/index.html".
  // substr throws on an empty string, so the path must hold at least its slash.
  std::string relative = request.path.substr(1);
  if (relative.empty() || relative.ends_with('/')) relative += "index.html";
  // Refuses two dots anywhere, even inside a name such as "a..b.js".
  if (relative.find("..") != std::string::npos) return notFound();
  if (auto data = site.file(relative)) return fileAnswer(request.path, *data, contentTypeOf(relative));
  // Without the trailing slash a browser would resolve the page's relative links against the
  // parent folder.
  if (site.isFolder(relative)) return redirect(request.path + "/");
  return notFound();
}

// A missing Origin header becomes an empty string and is refused like a foreign one; browsers send
// the header with a script's POST.
bool fromWebsite(const http::Request& request) {
  const auto origin = request.headers.get("Origin").value_or("");
  return origin == websiteOrigin || origin == "https://www.keln.test";
}

json pickerAccounts() {
  json list = json::array();
  for (const auto& account : googleAccounts()) list.push_back({{"email", account.email}, {"name", account.name}});
  return list;
}

// What the Google page's "sign in" step gets back from Google: an ID token for the account.
http::Response googleToken(World& world, const http::Request& request) {
  if (!fromWebsite(request)) return jsonAnswer(403, {{"error", "cross-origin request"}});
  const auto body = decodeJson(request.body);
  // A body that is not JSON, or has no text under "email", becomes an empty email, which leaves
  // the verdict to issueGoogleToken instead of a separate error here.
  const auto email = body && body->is_object() && body->contains("email") && (*body)["email"].is_string()
                         ? (*body)["email"].get<std::string>()
                         : std::string();
  auto token = world.issueGoogleToken(email);
  if (!token) return jsonAnswer(400, {{"error", "unknown account"}});
  return jsonAnswer(200, {{"idToken", *token}});
}

http::Response relayCollect(World& world, const http::Request& request) {
  if (!fromWebsite(request)) return jsonAnswer(403, {{"error", "cross-origin request"}});
  // Size is checked before parsing, so an oversized body costs no decoding. The fields of the
  // object are not examined; it is recorded as it came.
  if (request.body.size() > maxRelayedMessageBytes) return jsonAnswer(413, {{"error", "too large"}});
  auto body = decodeJson(request.body);
  if (!body || !body->is_object()) return jsonAnswer(400, {{"error", "not a JSON object"}});
  world.recordAnalytics(std::move(*body));
  return jsonAnswer(200, json::object());
}

}  // namespace

http::Response handleWebsite(World& world, const http::Request& request) {
  // POST is settled first, so an unknown POST path gives 404, while methods other than GET, HEAD
  // and POST give 405.
  if (request.method == "POST") {
    if (request.path == std::string(googlePage) + "token") return googleToken(world, request);
    if (request.path == std::string(relayPage) + "collect") return relayCollect(world, request);
    return notFound();
  }
  if (request.method != "GET" && request.method != "HEAD") {
    auto response = http::textResponse(405, "Method Not Allowed");
    response.headers.set("Allow", "GET, HEAD");
    return response;
  }
  if (request.path == "/downloads/macos/latest.json") {
    auto manifest = world.release();
    if (!manifest) return notFound();
    auto response = fileAnswer(request.path, *manifest, "application/json");
    // Takes the place of fileAnswer's no-cache: the manifest belongs to the world's state, which
    // can change while the service runs, so no copy should be stored.
    response.headers.set("Cache-Control", "no-store");
    return response;
  }
  if (request.path == std::string(googlePage) + "accounts") return jsonAnswer(200, pickerAccounts());
  if (request.path == "/mailbox/mails") return jsonAnswer(200, mailboxList(world.mails()));
  return staticFile(request);
}

}  // namespace keln::dev
