/*
 * Turns each plain HTTP request into calls on the shared World and a JSON answer. handleControl
 * checks the Host name, then matches method and path; a POST it has not matched by then is decoded
 * into a Body and handed to withBody. Handlers read their members first and ask the Body for its
 * problem before they touch the World, so a bad body changes nothing there. When withBody knows no
 * such path it returns nothing, and the request ends as a 404.
 */
#include "tools/dev-service/control_api.h"

#include <functional>
#include <limits>

#include "core/json/reader.h"
#include "tools/dev-service/answers.h"
#include "tools/dev-service/catalogue.h"
#include "tools/dev-service/mailbox.h"

namespace keln::dev {
namespace {

using json = nlohmann::json;

// A control call's JSON body, read member by member; the first wrong member is remembered.
class Body {
 public:
  // Does not fail by itself: text that is no JSON object only sets problem_, after which each read
  // gives its empty or fallback value. The caller must ask problem() before using what it read.
  explicit Body(std::string_view text) {
    auto decoded = decodeJson(text);
    if (decoded && decoded->is_object()) {
      value_ = std::move(*decoded);
    } else {
      problem_ = "the body must be a JSON object";
    }
  }

  std::string text(const char* name, bool required = true) {
    const auto* member = find(name, required);
    if (!member) return {};
    // The comma runs wrong() first and then yields the empty string; flag and count use the same
    // form.
    if (!member->is_string()) return wrong(name, "a string"), std::string();
    return member->get<std::string>();
  }

  bool flag(const char* name, bool fallback) {
    const auto* member = find(name, false);
    if (!member) return fallback;
    if (!member->is_boolean()) return wrong(name, "a boolean"), fallback;
    return member->get<bool>();
  }

  std::int64_t count(const char* name, bool required = true) {
    const auto* member = find(name, required);
    if (!member) return 0;
    // Floats such as 5.0 are refused. A number above the signed 64-bit range is refused too:
    // 18446744073709551615 is held as unsigned, converts to -1 and fails the test for being below
    // 0.
    if (!member->is_number_integer() || member->get<std::int64_t>() < 0) return wrong(name, "a whole number >= 0"), 0;
    return member->get<std::int64_t>();
  }

  const std::optional<std::string>& problem() const { return problem_; }

 private:
  const json* find(const char* name, bool required) {
    // Once a problem is set nothing more is looked up, so the answer names the first wrong member
    // in the order the handler reads them.
    if (problem_) return nullptr;
    const auto it = value_.find(name);
    // An explicit null counts as missing: an optional member takes its fallback, a required one is
    // reported as required.
    if (it == value_.end() || it->is_null()) {
      if (required) problem_ = std::string(name) + " is required";
      return nullptr;
    }
    return &*it;
  }

  void wrong(const char* name, const char* what) {
    if (!problem_) problem_ = std::string(name).append(" must be ").append(what);
  }

  json value_ = json::object();
  std::optional<std::string> problem_;
};

http::Response ok(const json& data = json::object()) { return jsonAnswer(200, data); }

http::Response fromStatus(const Status& status) { return status ? ok() : controlError(status.error().text); }

http::Response createAccount(World& world, Body& body) {
  const auto email = body.text("email");
  const auto password = body.text("password");
  const bool verified = body.flag("verified", true);
  const bool disabled = body.flag("disabled", false);
  if (body.problem()) return controlError(*body.problem());
  auto localId = world.createAccount(email, password, verified, disabled);
  if (!localId) return controlError(localId.error().text);
  return ok({{"localId", *localId}});
}

// Fills a Fault from the body, checks it as a whole and only then hands it to the World. The
// checks on cut keep faultAnswer in front_door.cpp able to send a shortened body.
http::Response addFault(World& world, Body& body) {
  Fault fault;
  fault.host = body.text("host");
  fault.method = body.text("method", false);
  fault.path = body.text("path", false);
  fault.status = static_cast<int>(body.count("status"));
  fault.body = body.text("body", false);
  // A missing or empty type leaves the value that a new Fault starts with.
  if (auto type = body.text("contentType", false); !type.empty()) fault.contentType = type;
  fault.delayMs = body.count("delayMs", false);
  const auto times = body.count("times", false);
  fault.cut = body.flag("cut", false);
  if (body.problem()) return controlError(*body.problem());
  // These are the names faultHostOf gives to four of the sites; the auth domain's name, "auth", is
  // not accepted here.
  if (fault.host != "api" && fault.host != "identity" && fault.host != "securetoken" && fault.host != "website") {
    return controlError("host must be api, identity, securetoken or website");
  }
  if (fault.status < 100 || fault.status > 599) return controlError("status must be from 100 to 599");
  // Compared while still 64 bits wide, so the cast to int below cannot change the number.
  if (times > std::numeric_limits<int>::max()) return controlError("times is too large");
  // A cut answer announces the full length and sends half of it, so an empty body would leave
  // nothing to hold back.
  if (fault.cut && fault.body.empty()) return controlError("cut needs a body to cut");
  // HTTP gives 1xx, 204 and 304 answers no body, so there would be nothing to cut.
  if (fault.cut && (fault.status < 200 || fault.status == 204 || fault.status == 304)) {
    return controlError("cut needs a status whose answer carries a body");
  }
  fault.times = static_cast<int>(times);
  world.addFault(std::move(fault));
  return ok();
}

json mailList(World& world) {
  // Starts as an array so that an empty mailbox is answered as [] and not as null.
  json list = json::array();
  for (const auto& mail : world.mails()) list.push_back(mailRecord(mail));
  return list;
}

json requestList(World& world) {
  json list = json::array();
  for (const auto& request : world.requests()) {
    json headers = json::object();
    // Repeated fields were already joined by logEntry in front_door.cpp, so this assignment does
    // not drop an earlier value of the same name.
    for (const auto& [name, value] : request.headers) headers[name] = value;
    list.push_back({{"host", request.host},
                    {"method", request.method},
                    {"path", request.path},
                    {"query", request.query},
                    {"headers", std::move(headers)},
                    {"body", request.body}});
  }
  return list;
}

json googleAccountList() {
  json list = json::array();
  for (const auto& account : googleAccounts()) {
    list.push_back({{"email", account.email}, {"name", account.name}, {"subject", account.subject}});
  }
  return list;
}

// Calls that need the body decoded, by method and path.
std::optional<http::Response> withBody(World& world, const http::Request& request, Body& body) {
  const auto& path = request.path;
  if (path == "/accounts") return createAccount(world, body);
  if (path == "/faults") return addFault(world, body);
  // The paths below all name an account, so the email is read once here. On an unknown path a
  // missing email is only noted in the body, and the caller still answers 404.
  const auto email = body.text("email");
  if (path == "/verify") return body.problem() ? controlError(*body.problem()) : fromStatus(world.verifyEmail(email));
  if (path == "/tokens/expire")
    return body.problem() ? controlError(*body.problem()) : fromStatus(world.expireIdTokens(email));
  if (path == "/tokens/revoke")
    return body.problem() ? controlError(*body.problem()) : fromStatus(world.revokeTokens(email));
  if (path == "/quota") {
    // Read before problem() is asked, so a bad number is reported instead of being passed on as 0.
    const auto remaining = body.count("remainingBytes");
    return body.problem() ? controlError(*body.problem()) : fromStatus(world.setRemainingBytes(email, remaining));
  }
  if (path == "/traffic") {
    const auto rx = body.count("rxBytes");
    const auto tx = body.count("txBytes");
    return body.problem() ? controlError(*body.problem()) : fromStatus(world.setTraffic(email, rx, tx));
  }
  if (path == "/profiles") {
    const auto deviceId = body.text("deviceId");
    const bool enabled = body.flag("enabled", true);
    return body.problem() ? controlError(*body.problem()) : fromStatus(world.setProfile(email, deviceId, enabled));
  }
  return std::nullopt;
}

// Cuts the port at the last colon: "localhost:8080" gives "localhost", and a host without a colon
// is kept whole. The comparison is exact, so "LOCALHOST" and "[::1]" are refused.
bool addressedToLoopback(const http::Request& request) {
  const auto name = std::string_view(request.host).substr(0, request.host.rfind(':'));
  return name == "127.0.0.1" || name == "localhost";
}

}  // namespace

http::Response handleControl(World& world, const http::Request& request) {
  if (!addressedToLoopback(request)) return jsonAnswer(403, {{"error", "the control API answers on 127.0.0.1 only"}});
  const auto& method = request.method;
  const auto& path = request.path;
  // The comma makes the change first and then builds the empty answer. Matching it here, before
  // the POST branch, lets a reset come without a JSON body.
  if (method == "POST" && path == "/reset") return world.reset(), ok();
  if (method == "GET" && path == "/mails") return ok(mailList(world));
  if (method == "GET" && path == "/requests") return ok(requestList(world));
  if (method == "DELETE" && path == "/requests") return world.clearRequests(), ok();
  if (method == "GET" && path == "/events") return ok(world.events());
  if (method == "GET" && path == "/analytics") return ok(world.analytics());
  if (method == "GET" && path == "/google-accounts") return ok(googleAccountList());
  if (method == "DELETE" && path == "/faults") return world.clearFaults(), ok();
  // The body is handed over as raw text; it is not decoded here.
  if (method == "PUT" && path == "/release") return world.publishRelease(request.body), ok();
  if (method == "DELETE" && path == "/release") return world.withdrawRelease(), ok();
  if (method == "POST") {
    Body body(request.body);
    if (auto answer = withBody(world, request, body)) return *answer;
  }
  return jsonAnswer(404, {{"error", "no such control call: " + method + " " + path}});
}

}  // namespace keln::dev
