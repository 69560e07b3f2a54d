/*
 * Answers one request at a time. Handler::serve lets route choose the answer, then puts the fixed
 * security headers on it. Route tests host, prefix and Origin in that order before it looks at the
 * rest of the path, which leads to the controller's state, an action, or a file of the embedded
 * tree. The methods are const, and what changes between requests comes from the controller.
 */
#include "core/ui/handler.h"

#include <chrono>

#include "core/base/text.h"
#include "core/i18n/i18n.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/ui/content.h"
#include "keln/version.h"

namespace keln::ui {
namespace {

constexpr auto actionTimeout = std::chrono::seconds(210);

http::Response notFound() { return http::textResponse(404, "404 page not found"); }

http::Response jsonResponse(int status, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = std::move(body);
  response.body += '\n';
  return response;
}

// With default-src 'none', a new kind of resource on the page needs its own directive here. The
// URL goes in as written, so it must hold no space or semicolon.
std::string buildContentSecurityPolicy(std::string_view analyticsRelayUrl) {
  return "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
         "connect-src 'self'; frame-src " +
         std::string(analyticsRelayUrl) + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// A path inside the tree: no leading or trailing slash, no empty, "." or ".." element.
bool isValidRelativePath(std::string_view path) {
  if (path.empty()) return false;
  for (;;) {
    const auto slash = path.find('/');
    // Without a slash this takes all that is left. "assets/" leaves an empty second element and is
    // refused.
    const auto element = path.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

http::Headers securityHeaders(std::string_view analyticsRelayUrl) {
  http::Headers headers;
  headers.set("Cache-Control", "no-store");
  // Browsers then refuse scripts and style sheets sent under a wrong type, so contentTypeFor has
  // to know their extensions.
  headers.set("X-Content-Type-Options", "nosniff");
  headers.set("Referrer-Policy", "no-referrer");
  headers.set("X-Frame-Options", "DENY");
  headers.set("Content-Security-Policy", buildContentSecurityPolicy(analyticsRelayUrl));
  return headers;
}

// config_ is declared before securityHeaders_, so it is already filled when the headers are built
// from it. The controller and the tree are held by reference and must outlive the handler.
Handler::Handler(Controller& controller, Config config, const EmbeddedTree& files)
    : controller_(controller),
      config_(std::move(config)),
      securityHeaders_(securityHeaders(config_.analyticsRelayUrl)),
      files_(files) {}

http::Response Handler::serve(http::Request& request) const {
  auto response = route(request);
  for (const auto& field : securityHeaders_.fields()) response.headers.set(field.name, field.value);
  return response;
}

http::Response Handler::route(http::Request& request) const {
  if (request.host != config_.address) return notFound();
  if (!request.path.starts_with(config_.prefix)) return notFound();
  // A missing or empty Origin passes; "null" or another port gets 403.
  if (const auto origin = request.headers.get("Origin");
      origin && !origin->empty() && *origin != "http://" + config_.address) {
    return http::textResponse(403, "Forbidden");
  }
  // With prefix "/0123abcd/", "/0123abcd/action/fail" leaves "action/fail", and the action's name
  // is "fail".
  const std::string rest = request.path.substr(config_.prefix.size());
  constexpr std::string_view actionPrefix = "action/";
  const bool get = request.method == "GET";
  if (rest == "locales.js" && get) return localesScript();
  if (rest == "state" && get) return stateJson();
  if (rest.starts_with(actionPrefix) && request.method == "POST") {
    return action(request, std::string_view(rest).substr(actionPrefix.size()));
  }
  if (!get || rest.starts_with(actionPrefix)) return http::textResponse(405, "Method not allowed");
  if (rest.empty() || rest == "index.html") return page(request);
  if (isValidRelativePath(rest) && (files_.file(rest) || files_.isFolder(rest))) return staticFile(request, rest);
  return notFound();
}

http::Response Handler::localesScript() const {
  http::Response response;
  response.headers.set("Content-Type", "text/javascript; charset=utf-8");
  response.body = i18n::LocalesScript(controller_.Snapshot().Platform, config_.edition);
  return response;
}

http::Response Handler::stateJson() const { return jsonResponse(200, controller_.StateJson()); }

http::Response Handler::action(http::Request& request, std::string_view name) const {
  // The match is exact: a missing field or an added charset parameter also gets 415.
  if (request.headers.get("Content-Type") != "application/json") return http::textResponse(415, "JSON required");
  auto params = decodeJson(request.body, {.firstValueOnly = true, .keepBigIntegers = false});
  if (!params || !(params->is_object() || params->is_null())) return http::textResponse(400, "Invalid JSON");

  const auto context = request.context.withTimeout(actionTimeout);
  // A JSON null reaches the controller as no parameters at all.
  const auto done = controller_.Action(context, name, params->is_null() ? std::nullopt : std::move(params));
  context.cancel();
  if (!done) {
    const auto text = i18n::Message(controller_.Snapshot().Language, done.error().text);
    return jsonResponse(400, JsonWriter().beginObject().key("error").string(text).endObject().take());
  }
  return jsonResponse(200, R"({"ok":true})");
}

http::Response Handler::page(const http::Request& request) const {
  std::string page(files_.file("index.html").value_or(""));
  // The edition decides first; the platform counts only outside the Linux edition.
  if (config_.edition == bridge::Edition::Linux) {
    replaceAll(page, "Windows", "Linux");
    replaceAll(page, "WINDOWS", "LINUX");
    replaceAll(page, "v0.2.0", "v" + std::string(build::version));
  } else if (controller_.Snapshot().Platform == i18n::macPlatform) {
    replaceAll(page, "Windows", "macOS");
    replaceAll(page, "WINDOWS", "MACOS");
    replaceAll(page, "v0.2.0", "v0.1.0");
  }
  // Served after the replacements, so byte ranges count the rewritten text.
  return serveContent(request, page, "text/html; charset=utf-8");
}

http::Response Handler::staticFile(http::Request& request, std::string_view rest) const {
  // The view stays valid because route's rest is a copy, not a part of request.path.
  request.path = "/" + std::string(rest);
  if (const auto content = files_.file(rest)) return serveContent(request, *content, contentTypeFor(rest));
  // A folder: send the browser to the same name with a slash, which no route serves.
  http::Response redirect;
  redirect.status = 301;
  // Relative, so the prefix is not needed: "assets/icons" gives "icons/". Without a slash, npos +
  // 1 wraps to 0 and the whole name is kept.
  std::string location = std::string(rest.substr(rest.rfind('/') + 1)) + "/";
  if (!request.query.empty()) location += "?" + request.query;
  redirect.headers.set("Location", location);
  return redirect;
}

}  // namespace keln::ui
