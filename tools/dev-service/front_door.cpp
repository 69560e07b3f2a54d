/*
 * Picks the site a request is meant for from its Host header and answers with an injected fault or
 * through that site's handler. handleOutsideWorld sets the order: log, find the site, ask the
 * World for a fault under the site's short name, then call the handler. Logging comes first, so
 * requests for unknown hosts and those answered by a fault are recorded as well. hostName serves
 * both the log and the lookup, so the two agree on a host's spelling.
 */
#include "tools/dev-service/front_door.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "tools/dev-service/answers.h"
#include "tools/dev-service/backend_api.h"
#include "tools/dev-service/identity_api.h"
#include "tools/dev-service/mail_actions.h"
#include "tools/dev-service/website.h"

namespace keln::dev {
namespace {

struct SiteName {
  std::string_view host;
  Site site;
};

constexpr std::array siteNames{
    SiteName{"api.keln.test", Site::Api},
    SiteName{"identity.keln.test", Site::Identity},
    SiteName{"securetoken.keln.test", Site::SecureToken},
    SiteName{"keln.test", Site::Website},
    SiteName{"www.keln.test", Site::Website},
    SiteName{"auth.keln.test", Site::AuthDomain},
};

std::string hostName(std::string_view hostHeader) {
  // The port is ignored; an IPv6 literal never names one of our sites.
  std::string name(hostHeader.substr(0, hostHeader.find(':')));
  // The unsigned char matters: std::tolower is undefined for a negative char, and header bytes can
  // be above 127.
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A fully qualified name may end in a dot. With the port already cut, "API.keln.test.:8443" ends
  // up as "api.keln.test".
  if (name.ends_with('.')) name.pop_back();
  return name;
}

LoggedRequest logEntry(const http::Request& request) {
  LoggedRequest entry;
  entry.host = hostName(request.host);
  entry.method = request.method;
  entry.path = request.path;
  entry.query = request.query;
  entry.body = request.body;
  for (const auto& field : request.headers.fields()) {
    // Joins fields of the same name into one entry in the order they came, so values "a" and "b"
    // are logged as "a, b".
    const auto same = std::ranges::find(entry.headers, field.name, &std::pair<std::string, std::string>::first);
    if (same != entry.headers.end()) {
      same->second += ", " + field.value;
    } else {
      entry.headers.emplace_back(field.name, field.value);
    }
  }
  return entry;
}

http::Response faultAnswer(const Fault& fault, const http::Request& request) {
  // Ends early when the client gives up or the service shuts down.
  if (fault.delayMs > 0) request.context.waitFor(std::chrono::milliseconds(fault.delayMs));
  http::Response response;
  response.status = fault.status;
  if (!fault.contentType.empty()) response.headers.set("Content-Type", fault.contentType);
  response.body = fault.body;
  if (fault.cut) {
    // A 10-byte body is announced as 10 bytes but only 5 are sent, so the client sees the answer
    // break off.
    response.announcedLength = fault.body.size();
    response.body.resize(fault.body.size() / 2);
  }
  return response;
}

}  // namespace

std::optional<Site> siteOf(std::string_view hostHeader) {
  const auto name = hostName(hostHeader);
  const auto it = std::ranges::find(siteNames, std::string_view(name), &SiteName::host);
  if (it == siteNames.end()) return std::nullopt;
  return it->site;
}

std::string_view faultHostOf(Site site) {
  switch (site) {
    case Site::Api: return "api";
    case Site::Identity: return "identity";
    case Site::SecureToken: return "securetoken";
    case Site::Website: return "website";
    case Site::AuthDomain: return "auth";
  }
  return "";
}

http::Response handleOutsideWorld(World& world, http::Request& request) {
  world.logRequest(logEntry(request));
  const auto site = siteOf(request.host);
  if (!site) return notFound();
  // Asked before the site's handler, which does not run for a faulted request and so changes
  // nothing in the World.
  if (auto fault = world.takeFault(faultHostOf(*site), request.method, request.path))
    return faultAnswer(*fault, request);
  switch (*site) {
    case Site::Api: return handleBackend(world, request);
    case Site::Identity: return handleIdentity(world, request);
    case Site::SecureToken: return handleSecureToken(world, request);
    case Site::Website: return handleWebsite(world, request);
    case Site::AuthDomain: return handleAuthDomain(world, request);
  }
  return notFound();
}

}  // namespace keln::dev
