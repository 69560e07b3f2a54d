/*
 * Serves the backend calls of the development service on top of a World. handleBackend() finds the
 * path in a fixed table, checks the method, has the World turn the bearer token into a local id,
 * checks the client headers and only then runs the route, so the first check that fails decides
 * the answer. The GET routes return JSON from the World or the location list, while issueConfig()
 * and diagnostics() check a JSON body before they call the World. Nothing is kept here between
 * calls.
 */
#include "tools/dev-service/backend_api.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/json/reader.h"
#include "tools/dev-service/answers.h"
#include "tools/dev-service/catalogue.h"

namespace keln::dev {
namespace {

using json = nlohmann::json;

// Compared exactly, case included, so a new platform is refused until it is added here.
constexpr std::array knownPlatforms{std::string_view("macos_wireguard"), std::string_view("windows_wireguard")};
// The refusal text in diagnostics() spells this number out, so the two must change together.
constexpr std::size_t maxEventsPerUpload = 100;

enum class Route { Me, Locations, Quota, Billing, Session, Profiles, IssueConfig, Diagnostics };

struct RouteEntry {
  std::string_view method;
  std::string_view path;
  Route route;
};

// Each path may stand here only once: handleBackend() searches by path alone and then compares the
// method, so a second entry for the same path would never be reached.
constexpr std::array routes{
    RouteEntry{"GET", "/me", Route::Me},
    RouteEntry{"GET", "/vpn/locations", Route::Locations},
    RouteEntry{"GET", "/me/quota", Route::Quota},
    RouteEntry{"GET", "/billing/state", Route::Billing},
    RouteEntry{"GET", "/vpn/session", Route::Session},
    RouteEntry{"GET", "/vpn/profiles", Route::Profiles},
    RouteEntry{"POST", "/vpn/issueConfig", Route::IssueConfig},
    RouteEntry{"POST", "/me/clientDiagnostics", Route::Diagnostics},
};

http::Response refuse(int status, std::string code, std::string message) {
  return backendError(BackendFailure{status, std::move(code), std::move(message)});
}

// Returns what follows the scheme, or an empty view when the header is absent, uses another scheme
// or has nothing after it. "Bearer abc" has 10 characters, more than the 7 of the scheme with its
// space, and gives "abc".
std::string_view bearerToken(const http::Request& request) {
  const auto value = request.headers.get("Authorization").value_or("");
  static constexpr std::string_view scheme = "bearer ";
  if (value.size() <= scheme.size()) return {};
  // Only the request's side is lowered, as the constant already is. The cast is needed because
  // tolower() is undefined for negative char values.
  const bool schemeMatches = std::ranges::equal(value.substr(0, scheme.size()), scheme, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return schemeMatches ? value.substr(scheme.size()) : std::string_view();
}

// Clears wellFormed when the member is missing or not a string and never sets it, so one flag can
// gather the outcome of several calls. An empty string counts as present.
std::string stringMember(const json& body, const char* name, bool& wellFormed) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) {
    wellFormed = false;
    return {};
  }
  return it->get<std::string>();
}

// Relies on headerProblem() having run: both headers are non-empty by now, so an empty deviceId or
// platform in the body fails its comparison below.
http::Response issueConfig(World& world, const std::string& localId, const http::Request& request) {
  const auto body = decodeJson(request.body);
  if (!body || !body->is_object()) return refuse(400, "INVALID_ARGUMENT", "The body must be a JSON object.");
  bool wellFormed = true;
  IssueRequest issue{.deviceId = stringMember(*body, "deviceId", wellFormed),
                     .deviceName = stringMember(*body, "deviceName", wellFormed),
                     .locationId = stringMember(*body, "locationId", wellFormed),
                     .platform = stringMember(*body, "platform", wellFormed)};
  if (!wellFormed)
    return refuse(400, "INVALID_ARGUMENT", "deviceId, deviceName, locationId and platform are required.");
  if (issue.deviceId != request.headers.get("X-KELN-Device-Id").value_or("")) {
    return refuse(400, "DEVICE_MISMATCH", "deviceId differs from the X-KELN-Device-Id header.");
  }
  if (issue.platform != request.headers.get("X-KELN-Client-Platform").value_or("")) {
    return refuse(400, "PLATFORM_MISMATCH", "platform differs from the X-KELN-Client-Platform header.");
  }
  auto issued = world.issueConfig(localId, issue);
  if (!issued) return backendError(issued.error());
  return jsonAnswer(200, {{"wgConfig", issued->wgConfig},
                          {"replacedPreviousDevice", issued->replacedPreviousDevice},
                          {"deviceId", issue.deviceId},
                          {"locationId", issue.locationId}});
}

http::Response diagnostics(World& world, const std::string& localId, const http::Request& request) {
  const auto body = decodeJson(request.body);
  // contains() has to come before the const [] lookup, which nlohmann::json leaves undefined for a
  // missing key.
  if (!body || !body->is_object() || !body->contains("events") || !(*body)["events"].is_array()) {
    return refuse(400, "INVALID_ARGUMENT", "events must be a list.");
  }
  // 100 events pass; 101 are refused as a whole, before the World sees one.
  if ((*body)["events"].size() > maxEventsPerUpload)
    return refuse(413, "TOO_MANY_EVENTS", "At most 100 events per upload.");
  return jsonAnswer(200, {{"accepted", world.acceptEvents(localId, (*body)["events"])}});
}

// The headers every call must carry; the diagnostics upload names no device.
std::optional<http::Response> headerProblem(const http::Request& request, Route route) {
  // A missing header and an empty one are treated alike.
  const auto platform = request.headers.get("X-KELN-Client-Platform").value_or("");
  if (platform.empty()) return refuse(400, "CLIENT_PLATFORM_REQUIRED", "The X-KELN-Client-Platform header is missing.");
  if (std::ranges::find(knownPlatforms, platform) == knownPlatforms.end()) {
    return refuse(400, "UNSUPPORTED_PLATFORM", "Unknown client platform.");
  }
  // Must stay below the platform checks, which hold for the diagnostics upload too.
  if (route == Route::Diagnostics) return std::nullopt;
  const auto device = request.headers.get("X-KELN-Device-Id").value_or("");
  if (device.empty()) return refuse(400, "DEVICE_ID_REQUIRED", "The X-KELN-Device-Id header is missing.");
  if (device.size() > 128) return refuse(400, "INVALID_ARGUMENT", "The device id is too long.");
  return std::nullopt;
}

}  // namespace

// A recommended location is listed twice: with the present catalogue, Amsterdam and Limburg an der
// Lahn stand at the top and again under Europe.
json locationsAnswer() {
  const auto entry = [](const Location& l) {
    return json{{"id", l.id}, {"country", l.country}, {"countryCode", l.countryCode}, {"city", l.city}};
  };
  json recommended = json::array();
  for (const auto& location : locations()) {
    if (location.recommended) recommended.push_back(entry(location));
  }
  json regions = json::array();
  // Goes by the region names to keep their order; a location whose region is not among them would
  // be in no group.
  for (const auto name : regionNames()) {
    json members = json::array();
    for (const auto& location : locations()) {
      if (location.region == name) members.push_back(entry(location));
    }
    regions.push_back({{"name", name}, {"locations", std::move(members)}});
  }
  return {{"recommended", std::move(recommended)}, {"regions", std::move(regions)}};
}

http::Response handleBackend(World& world, const http::Request& request) {
  const auto samePath = std::ranges::find(routes, std::string_view(request.path), &RouteEntry::path);
  if (samePath == routes.end()) return refuse(404, "NOT_FOUND", "No such endpoint.");
  if (samePath->method != request.method) {
    auto response = refuse(405, "METHOD_NOT_ALLOWED", "Method not allowed.");
    // HTTP asks a 405 answer to name the methods that are allowed.
    response.headers.set("Allow", std::string(samePath->method));
    return response;
  }
  // Comes after the path and method checks, so an unknown path gets its 404 even without a token.
  auto localId = world.authorize(bearerToken(request));
  if (!localId) return backendError(localId.error());
  if (auto problem = headerProblem(request, samePath->route)) return *problem;
  switch (samePath->route) {
    case Route::Me: return jsonAnswer(200, world.me(*localId));
    case Route::Locations: return jsonAnswer(200, locationsAnswer());
    case Route::Quota: return jsonAnswer(200, world.quota(*localId));
    case Route::Billing: return jsonAnswer(200, world.billing(*localId));
    case Route::Session: return jsonAnswer(200, world.vpnSession(*localId));
    case Route::Profiles: return jsonAnswer(200, world.profiles(*localId));
    case Route::IssueConfig: return issueConfig(world, *localId, request);
    case Route::Diagnostics: return diagnostics(world, *localId, request);
  }
  // Each present Route returns above; this answers for one that has a table entry but no case.
  return refuse(500, "INTERNAL", "Unhandled route.");
}

}  // namespace keln::dev
