#include <algorithm>
#include <ctime>

#include "core/base/encoding.h"
#include "core/base/time.h"
#include "core/crypto/random.h"
#include "tools/dev-service/catalogue.h"
#include "tools/dev-service/secret_hash.h"
#include "tools/dev-service/wireguard_keys.h"
#include "tools/dev-service/world.h"

namespace keln::dev {
namespace {

// The refusal text in issueConfig spells this number out, so the two change together.
constexpr std::size_t maxDeviceIdLength = 128;
// Trimming drops the oldest event but leaves its id in acceptedEventIds_, so a late retry of a
// dropped event is not stored again.
constexpr std::size_t maxStoredEvents = 10000;
constexpr std::size_t maxEventIdLength = 64;

// Takes a status because backend refusals vary (400, 401, 403, 404, 500, 503), unlike the
// one-argument refuse for identity calls, which is fixed at 400.
std::unexpected<BackendFailure> refuse(int status, std::string code, std::string message) {
  return std::unexpected(BackendFailure{status, std::move(code), std::move(message)});
}

std::string rfc3339(std::int64_t milliseconds) {
  return formatRfc3339(Time::fromSystem(SystemClock::time_point(std::chrono::milliseconds(milliseconds))));
}

// Allowances renew at the start of each calendar month (UTC).
std::string nextPeriodStart() {
  // On 15 December 2025 tm_year is 125 and tm_mon is 11, so the start becomes year 126, month 0: 1
  // January 2026. In June, month 5 becomes 6 and the year stays.
  const std::time_t now = SystemClock::to_time_t(SystemClock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::tm start{};
  start.tm_year = utc.tm_year + (utc.tm_mon == 11 ? 1 : 0);
  start.tm_mon = (utc.tm_mon + 1) % 12;
  start.tm_mday = 1;
  // The other fields of start are zero, which makes it midnight. timegm reads them as UTC, where
  // mktime would apply the machine's time zone and shift the date.
  return formatRfc3339(Time::fromSystem(SystemClock::from_time_t(timegm(&start))));
}

// Overuse counts as an empty allowance, not as a debt: with a limit of 100, 130 used and an empty
// wallet the result is 0, not -30.
std::int64_t remainingBytes(const Quota& quota) {
  return std::max<std::int64_t>(0, quota.limitBytes - quota.usedBytes) + quota.walletBytes;
}

nlohmann::json locationJson(const Location& location) {
  return {{"id", location.id},
          {"country", location.country},
          {"countryCode", location.countryCode},
          {"city", location.city}};
}

// Where the configuration sends a device: the location's stand-in server, or the real one.
struct ServerSide {
  std::string publicKey;
  std::string endpoint;
  // For the real server this is the server's own address, as ServerPeer reports it.
  std::string dns;
};

// The /32 gives the device a single tunnel address, while the two AllowedIPs ranges send all its
// IPv4 and IPv6 traffic to the peer. The keepalive, in seconds, holds NAT mappings open while the
// tunnel is idle.
std::string wireGuardConfig(const WireGuardKeys& device, const std::string& address, const ServerSide& server,
                            const std::string& presharedKey) {
  return "[Interface]\n"
         "PrivateKey = " +
         device.privateKey +
         "\n"
         "Address = " +
         address +
         "/32\n"
         "DNS = " +
         server.dns +
         "\n"
         "MTU = 1420\n"
         "\n"
         "[Peer]\n"
         "PublicKey = " +
         server.publicKey +
         "\n"
         "PresharedKey = " +
         presharedKey +
         "\n"
         "AllowedIPs = 0.0.0.0/0, ::/0\n"
         "Endpoint = " +
         server.endpoint +
         "\n"
         "PersistentKeepalive = 25\n";
}

}  // namespace

BackendResult<std::string> World::authorize(std::string_view idToken) {
  std::lock_guard lock(mu_);
  if (idToken.empty()) return refuse(401, "UNAUTHORIZED", "Missing bearer token.");
  const auto grant = idTokens_.find(tokenHash(idToken));
  if (grant == idTokens_.end()) return refuse(401, "UNAUTHORIZED", "Invalid bearer token.");
  // A token is already expired at the exact moment of expiresAt, so expireIdTokens only has to set
  // it to the current time.
  if (grant->second.expiresAt <= SystemClock::now()) return refuse(401, "UNAUTHORIZED", "The ID token has expired.");
  // The token gives no more than the account id. The disabled flag is read from the account on
  // each call, so disabling an account also shuts out ID tokens issued earlier.
  const User* user = userByIdLocked(grant->second.localId);
  if (!user) return refuse(401, "UNAUTHORIZED", "Unknown account.");
  if (user->disabled) return refuse(401, "USER_DISABLED", "The account is disabled.");
  return user->localId;
}

nlohmann::json World::me(const std::string& localId) {
  std::lock_guard lock(mu_);
  const User* user = userByIdLocked(localId);
  // An id without an account gives an empty object here and in quota, not an error; refusing
  // callers is left to authorize.
  if (!user) return nlohmann::json::object();
  return {{"uid", user->localId},
          {"email", user->email},
          {"emailVerified", user->emailVerified},
          {"displayName", user->displayName},
          {"provider", user->provider},
          {"createdAt", rfc3339(user->createdAtMs)}};
}

nlohmann::json World::quota(const std::string& localId) {
  std::lock_guard lock(mu_);
  const User* user = userByIdLocked(localId);
  if (!user) return nlohmann::json::object();
  const Quota& q = user->quota;
  // Computed once, so the top-level figure and the one inside balance cannot differ.
  const auto remaining = remainingBytes(q);
  return {{"tier", "free"},
          {"limitBytes", q.limitBytes},
          {"usedBytes", q.usedBytes},
          {"remainingBytes", remaining},
          {"resetAt", nextPeriodStart()},
          {"balance",
           {{"walletAvailableBytes", q.walletBytes},
            {"totalAvailableBytes", remaining},
            {"consumedBytes", q.usedBytes},
            {"limitBytes", q.limitBytes}}}};
}

nlohmann::json World::billing(const std::string& localId) {
  std::lock_guard lock(mu_);
  const User* user = userByIdLocked(localId);
  nlohmann::json packList = nlohmann::json::array();
  for (const auto& pack : packs()) {
    packList.push_back({{"id", pack.id},
                        {"name", pack.name},
                        {"sizeLabel", pack.sizeLabel},
                        {"priceLabel", pack.priceLabel},
                        {"badge", pack.badge},
                        {"dataBytes", pack.dataBytes}});
  }
  // The pack list does not depend on the account; an unknown id still gets it, with an empty
  // wallet.
  return {{"tier", "free"},
          {"dataWallet", {{"availableBytes", user ? user->quota.walletBytes : 0}}},
          {"packs", std::move(packList)}};
}

nlohmann::json World::vpnSession(const std::string& localId) {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(localId);
  // A session whose location is not in the catalogue is reported as no session at all, since there
  // would be no exit address or country to show.
  const Location* location = it == sessions_.end() ? nullptr : findLocation(it->second.locationId);
  if (!location) {
    // Carries the same basic keys as the active answer, with empty values, but leaves out deviceId
    // and location.
    return {{"status", "inactive"},
            {"publicIp", ""},
            {"connectedAt", formatRfc3339(Time{})},
            {"rxBytes", 0},
            {"txBytes", 0},
            {"connectionState", "disconnected"},
            {"telemetryStatus", "idle"}};
  }
  // A fresh session reads as handshaking until setTraffic reports counters for it, even if those
  // counters are zero.
  const VpnSession& session = it->second;
  return {{"status", "active"},
          {"publicIp", location->exitAddress},
          {"connectedAt", rfc3339(session.connectedAtMs)},
          {"rxBytes", session.rxBytes},
          {"txBytes", session.txBytes},
          {"connectionState", session.trafficSeen ? "connected" : "handshaking"},
          {"telemetryStatus", session.trafficSeen ? "reporting" : "awaiting_handshake"},
          {"deviceId", session.deviceId},
          {"location", locationJson(*location)}};
}

nlohmann::json World::profiles(const std::string& localId) {
  std::lock_guard lock(mu_);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& profile : profiles_) {
    if (profile.localId != localId) continue;
    // A profile that never got a configuration has lastIssuedAtMs 0, which is shown as the default
    // Time.
    items.push_back(
        {{"deviceId", profile.deviceId},
         {"deviceName", profile.deviceName},
         {"platform", profile.platform},
         {"enabled", profile.enabled},
         {"publicKey", profile.publicKey},
         {"createdAt", rfc3339(profile.createdAtMs)},
         {"lastIssuedAt", profile.lastIssuedAtMs ? rfc3339(profile.lastIssuedAtMs) : formatRfc3339(Time{})}});
  }
  return {{"items", std::move(items)}};
}

// The first request for a location makes its key and later ones reuse it, so devices sent to the
// same location see the same server key. Only the public half is stored.
Result<std::string> World::serverPublicKeyLocked(const std::string& locationId) {
  if (const auto it = serverPublicKeys_.find(locationId); it != serverPublicKeys_.end()) return it->second;
  auto keys = generateWireGuardKeys();
  if (!keys) return errorOf(keys);
  return serverPublicKeys_[locationId] = keys->publicKey;
}

BackendResult<IssuedConfig> World::issueConfig(const std::string& localId, const IssueRequest& request) {
  std::lock_guard lock(mu_);
  const User* user = userByIdLocked(localId);
  if (!user) return refuse(401, "UNAUTHORIZED", "Unknown account.");
  if (request.deviceId.empty() || request.deviceId.size() > maxDeviceIdLength) {
    return refuse(400, "INVALID_ARGUMENT", "deviceId must be 1 to 128 characters.");
  }
  const Location* location = findLocation(request.locationId);
  if (!location) return refuse(404, "LOCATION_NOT_FOUND", "Unknown location.");
  if (!user->emailVerified) return refuse(403, "EMAIL_NOT_VERIFIED", "Verify your e-mail address to connect.");
  if (remainingBytes(user->quota) <= 0) return refuse(403, "QUOTA_EXCEEDED", "No data remaining.");

  auto deviceKeys = generateWireGuardKeys();
  auto serverKey = serverPublicKeyLocked(std::string(location->id));
  auto preshared = randomBytes(32);
  if (!deviceKeys || !serverKey || !preshared) return refuse(500, "INTERNAL", "Could not issue a configuration.");

  const ServerSide server =
      serverPeer_ ? ServerSide{serverPeer_->publicKey(), serverPeer_->endpoint(), serverPeer_->serverAddress()}
                  : ServerSide{*serverKey, std::string(location->exitAddress) + ":51820", "10.66.0.1"};
  const auto held = sessions_.find(localId);
  const bool replacing = held != sessions_.end() && held->second.deviceId != request.deviceId;
  Profile& profile = profileLocked(localId, request.deviceId);
  // The real server routes only its own network, whatever address an earlier run gave the device.
  if (serverPeer_ && !serverPeer_->isDeviceAddress(profile.address)) profile.address = poolAddressLocked();
  if (profile.address.empty()) return refuse(503, "NO_ADDRESS", "No tunnel address is left for this device.");
  if (serverPeer_) {
    // Admitted before the session moves to the device, so a refusal hands out nothing.
    std::vector<std::string> retired{profile.publicKey};
    if (replacing) retired.push_back(profileLocked(localId, held->second.deviceId).publicKey);
    if (auto admitted = serverPeer_->admit(deviceKeys->publicKey, base64Encode(*preshared), profile.address, retired);
        !admitted) {
      return refuse(503, "SERVER_PEER_UNAVAILABLE", "The VPN server did not take the device: " + admitted.error().text);
    }
  }

  IssuedConfig issued;
  const auto now = toMilliseconds(SystemClock::now());
  if (replacing) {
    issued.replacedPreviousDevice = true;
    profileLocked(localId, held->second.deviceId).enabled = false;
  }
  profile.deviceName = request.deviceName;
  profile.platform = request.platform;
  profile.publicKey = deviceKeys->publicKey;
  profile.enabled = true;
  profile.lastIssuedAtMs = now;
  sessions_[localId] =
      VpnSession{.deviceId = request.deviceId, .locationId = std::string(location->id), .connectedAtMs = now};
  issued.wgConfig = wireGuardConfig(*deviceKeys, profile.address, server, base64Encode(*preshared));
  changedLocked();
  return issued;
}

// Malformed events are skipped without failing the batch, and a client can tell by their ids
// missing from the answer. Ids are remembered per account, so two accounts may use the same id.
nlohmann::json World::acceptEvents(const std::string& localId, const nlohmann::json& events) {
  std::lock_guard lock(mu_);
  nlohmann::json accepted = nlohmann::json::array();
  if (!events.is_array()) return accepted;
  for (const auto& event : events) {
    if (!event.is_object()) continue;
    const auto id = event.find("id");
    const auto name = event.find("event");
    if (id == event.end() || !id->is_string() || name == event.end() || !name->is_string()) continue;
    const auto& idText = id->get_ref<const std::string&>();
    if (idText.empty() || idText.size() > maxEventIdLength) continue;
    // Uploads are retried, so an id seen before is accepted again but kept once.
    if (acceptedEventIds_.insert(localId + "/" + idText).second) {
      events_.push_back(event);
      if (events_.size() > maxStoredEvents) events_.erase(events_.begin());
    }
    accepted.push_back(idText);
  }
  changedLocked();
  return accepted;
}

}  // namespace keln::dev
