/*
 * Turns the world's records into one JSON document and back again. Users, profiles and sessions
 * have a writer and a reader each, while tokens are handled inline; both sides must agree on the
 * key names, since reading with at() throws on a missing key. restore catches that and returns it
 * as a failed Status. Saving and restoring both run under mu_, and mails are in neither.
 */
#include "tools/dev-service/world.h"

// The state file's form: one object per kind of record, tokens only as their hashes.

namespace keln::dev {
namespace {

using json = nlohmann::json;

// Drops the fraction of a second: an expiry at 1,700.9 s is saved as 1700, so a restored token can
// expire up to a second earlier than the original, not later.
std::int64_t seconds(SystemClock::time_point moment) {
  return std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count();
}

SystemClock::time_point fromSeconds(std::int64_t value) { return SystemClock::time_point(std::chrono::seconds(value)); }

// A braced list whose items are all pairs starting with a string becomes a JSON object, which is
// why the nested quota needs its own outer braces.
json userJson(const User& u) {
  return {
      {"localId", u.localId},
      {"email", u.email},
      {"passwordHash", u.passwordHash},
      {"provider", u.provider},
      {"displayName", u.displayName},
      {"googleSubject", u.googleSubject},
      {"emailVerified", u.emailVerified},
      {"disabled", u.disabled},
      {"createdAtMs", u.createdAtMs},
      {"quota",
       {{"limitBytes", u.quota.limitBytes}, {"usedBytes", u.quota.usedBytes}, {"walletBytes", u.quota.walletBytes}}}};
}

// Every key is required: a missing one or a value of the wrong type throws a json::exception,
// which restore catches. A new field read here with at() would therefore make older state files
// unreadable.
User userFrom(const json& j) {
  const auto& q = j.at("quota");
  // Quota is filled by position, unlike the named fields around it, so these three values must
  // stay in the order in which its members are declared.
  return User{.localId = j.at("localId"),
              .email = j.at("email"),
              .passwordHash = j.at("passwordHash"),
              .provider = j.at("provider"),
              .displayName = j.at("displayName"),
              .googleSubject = j.at("googleSubject"),
              .emailVerified = j.at("emailVerified"),
              .disabled = j.at("disabled"),
              .createdAtMs = j.at("createdAtMs"),
              .quota = Quota{q.at("limitBytes"), q.at("usedBytes"), q.at("walletBytes")}};
}

json profileJson(const Profile& p) {
  return {{"localId", p.localId},   {"deviceId", p.deviceId},       {"deviceName", p.deviceName},
          {"platform", p.platform}, {"publicKey", p.publicKey},     {"address", p.address},
          {"enabled", p.enabled},   {"createdAtMs", p.createdAtMs}, {"lastIssuedAtMs", p.lastIssuedAtMs}};
}

Profile profileFrom(const json& j) {
  return Profile{.localId = j.at("localId"),
                 .deviceId = j.at("deviceId"),
                 .deviceName = j.at("deviceName"),
                 .platform = j.at("platform"),
                 .publicKey = j.at("publicKey"),
                 .address = j.at("address"),
                 .enabled = j.at("enabled"),
                 .createdAtMs = j.at("createdAtMs"),
                 .lastIssuedAtMs = j.at("lastIssuedAtMs")};
}

json sessionJson(const VpnSession& s) {
  return {{"deviceId", s.deviceId}, {"locationId", s.locationId}, {"connectedAtMs", s.connectedAtMs},
          {"rxBytes", s.rxBytes},   {"txBytes", s.txBytes},       {"trafficSeen", s.trafficSeen}};
}

VpnSession sessionFrom(const json& j) {
  return VpnSession{.deviceId = j.at("deviceId"),
                    .locationId = j.at("locationId"),
                    .connectedAtMs = j.at("connectedAtMs"),
                    .rxBytes = j.at("rxBytes"),
                    .txBytes = j.at("txBytes"),
                    .trafficSeen = j.at("trafficSeen")};
}

}  // namespace

// For callers that do not hold mu_; code already inside the lock must use persistentStateLocked
// instead of locking a second time.
nlohmann::json World::persistentState() {
  std::lock_guard lock(mu_);
  return persistentStateLocked();
}

nlohmann::json World::persistentStateLocked() {
  // Starting from an explicit array or object makes an empty collection come out as [] or {}
  // rather than null. Users carry their localId inside the record, so an array is enough.
  json users = json::array();
  for (const auto& [id, user] : users_) users.push_back(userJson(user));
  json idTokens = json::object();
  // The map key is already the token's hash and becomes the JSON key, so the token itself is not
  // written.
  for (const auto& [hash, token] : idTokens_)
    idTokens[hash] = {{"localId", token.localId}, {"expiresAt", seconds(token.expiresAt)}};
  json refreshTokens = json::object();
  for (const auto& [hash, grant] : refreshTokens_)
    refreshTokens[hash] = {{"localId", grant.localId}, {"revoked", grant.revoked}};
  json googleTokens = json::object();
  for (const auto& [hash, token] : googleTokens_)
    googleTokens[hash] = {{"email", token.email}, {"expiresAt", seconds(token.expiresAt)}};
  json profiles = json::array();
  for (const auto& profile : profiles_) profiles.push_back(profileJson(profile));
  json sessions = json::object();
  for (const auto& [id, session] : sessions_) sessions[id] = sessionJson(session);
  // The version must change together with the check in restore, which accepts only 1. A release
  // that is not set is written as null, so the key is present either way.
  return {{"version", 1},
          {"users", std::move(users)},
          {"idTokens", std::move(idTokens)},
          {"refreshTokens", std::move(refreshTokens)},
          {"googleTokens", std::move(googleTokens)},
          {"profiles", std::move(profiles)},
          {"sessions", std::move(sessions)},
          {"events", events_},
          {"acceptedEventIds", acceptedEventIds_},
          {"release", release_ ? json(*release_) : json(nullptr)},
          {"nextAddress", nextAddress_},
          {"serverPublicKeys", serverPublicKeys_}};
}

Status World::restore(const nlohmann::json& state) {
  std::lock_guard lock(mu_);
  try {
    // Checked before anything is cleared, so a document with another version, or with none, leaves
    // the current records as they were.
    if (state.at("version") != 1) return fail("state file: unknown version");
    users_.clear();
    for (const auto& j : state.at("users")) {
      auto user = userFrom(j);
      // The move is only a cast until the assignment runs, and by then localId has been read as
      // the key. If two records share a localId, the later one wins.
      users_[user.localId] = std::move(user);
    }
    idTokens_.clear();
    for (const auto& [hash, j] : state.at("idTokens").items())
      idTokens_[hash] = IdToken{j.at("localId"), fromSeconds(j.at("expiresAt"))};
    refreshTokens_.clear();
    for (const auto& [hash, j] : state.at("refreshTokens").items())
      refreshTokens_[hash] = RefreshGrant{j.at("localId"), j.at("revoked")};
    googleTokens_.clear();
    for (const auto& [hash, j] : state.at("googleTokens").items())
      googleTokens_[hash] = GoogleToken{j.at("email"), fromSeconds(j.at("expiresAt"))};
    profiles_.clear();
    for (const auto& j : state.at("profiles")) profiles_.push_back(profileFrom(j));
    sessions_.clear();
    for (const auto& [id, j] : state.at("sessions").items()) sessions_[id] = sessionFrom(j);
    // Events stay as raw JSON and are not checked one by one; only a value that is not an array is
    // refused.
    events_ = state.at("events").get<std::vector<json>>();
    acceptedEventIds_ = state.at("acceptedEventIds").get<std::set<std::string>>();
    const auto& release = state.at("release");
    // The key must exist, but any value other than a string, such as the null written for an unset
    // release, means no release.
    release_ = release.is_string() ? std::optional<std::string>(release.get<std::string>()) : std::nullopt;
    nextAddress_ = state.at("nextAddress");
    serverPublicKeys_ = state.at("serverPublicKeys").get<std::map<std::string, std::string>>();
  } catch (const json::exception& e) {
    return fail(std::string("state file: ") + e.what());
  }
  return {};
}

}  // namespace keln::dev
