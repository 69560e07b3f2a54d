/*
 * Keeps the development world's accounts, tokens and device profiles in memory and, when given a
 * state file, saves them through changedLocked. create fills a new world either from the stored
 * state or with the seeded demo account. Methods ending in Locked take no lock themselves: the
 * caller holds mu_ for the call and for as long as it uses a pointer or reference they return.
 * Signing in runs from a user lookup or addUserLocked to openSessionLocked, while profileLocked
 * gives each device its tunnel address.
 */
#include "tools/dev-service/world.h"

#include <algorithm>
#include <cctype>

#include "tools/dev-service/catalogue.h"
#include "tools/dev-service/secret_hash.h"
#include "tools/dev-service/state_file.h"
#include "tools/dev-service/tokens.h"

namespace keln::dev {
namespace {

// Every new account starts with this allowance, part of it used, and a little bought data.
constexpr Quota startingQuota{.limitBytes = 10 * gibibyte, .usedBytes = 2 * gibibyte, .walletBytes = 5 * gibibyte};

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for negative values, so bytes above 127 have to arrive as unsigned char.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

std::int64_t toMilliseconds(SystemClock::time_point moment) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
}

Result<std::unique_ptr<World>> World::create(std::optional<std::filesystem::path> stateFile) {
  auto world = std::make_unique<World>();
  std::optional<nlohmann::json> stored;
  if (stateFile) {
    auto read = readStateFile(*stateFile);
    if (!read) return errorOf(read);
    stored = std::move(*read);
  }
  // A state that cannot be restored is an error rather than a reason to seed afresh, so the
  // existing file is not overwritten. Only a missing file, or none asked for, leads to reset.
  if (stored) {
    if (auto restored = world->restore(*stored); !restored) return errorOf(restored);
  } else {
    world->reset();
  }
  // Set last, so that reading the file does not write it back.
  world->stateFile_ = std::move(stateFile);
  return world;
}

void World::reset() {
  std::lock_guard lock(mu_);
  users_.clear();
  idTokens_.clear();
  refreshTokens_.clear();
  googleTokens_.clear();
  profiles_.clear();
  sessions_.clear();
  events_.clear();
  acceptedEventIds_.clear();
  release_.reset();
  // Numbering starts again only because the profiles holding the earlier addresses were cleared
  // above.
  nextAddress_ = 2;
  mails_.clear();
  faults_.clear();
  requests_.clear();
  analytics_.clear();
  seedLocked();
  changedLocked();
}

void World::seedLocked() {
  // The pointer leads to the stored account, so the flag changes the world itself. If the
  // identifier or the password hash cannot be made, the world simply starts without the demo
  // account.
  auto demo = addUserLocked("demo@keln.test", "keln-demo-pass", "password");
  if (demo) (*demo)->emailVerified = true;
}

// Call this after the change is complete and with mu_ still held, so that the file gets one
// consistent state.
void World::changedLocked() {
  if (!stateFile_) return;
  // A failed write leaves the previous file; the run goes on in memory.
  (void)writeStateFile(*stateFile_, persistentStateLocked());
}

User* World::userByEmailLocked(std::string_view email) {
  const auto wanted = lowerCase(email);
  for (auto& [id, user] : users_) {
    // Both sides are lowered for the comparison only; the account keeps the spelling it was
    // created with.
    if (lowerCase(user.email) == wanted) return &user;
  }
  return nullptr;
}

User* World::userByIdLocked(std::string_view localId) {
  const auto it = users_.find(std::string(localId));
  return it == users_.end() ? nullptr : &it->second;
}

// Does not look for an existing account with the same address, so a caller that wants addresses
// unique asks userByEmailLocked first. Saving is also left to the caller. An empty password leaves
// the hash unset.
Result<User*> World::addUserLocked(std::string_view email, std::string_view password, std::string provider) {
  auto localId = makeIdentifier(21);
  if (!localId) return errorOf(localId);
  User user;
  user.localId = *localId;
  user.email = std::string(email);
  user.provider = std::move(provider);
  user.createdAtMs = toMilliseconds(SystemClock::now());
  user.quota = startingQuota;
  if (!password.empty()) {
    auto hash = hashPassword(password);
    if (!hash) return errorOf(hash);
    user.passwordHash = std::move(*hash);
  }
  // The pair's key is built before its value, so the id is copied before the user is moved from.
  auto [it, added] = users_.emplace(user.localId, std::move(user));
  if (!added) return fail("user id collision");
  return &it->second;
}

Result<std::string> World::issueIdTokenLocked(const User& user) {
  const auto now = SystemClock::now();
  const auto expires = now + idTokenLifetime;
  const auto seconds = [](SystemClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  const nlohmann::json claims = {{"iss", "https://securetoken.keln.test/keln-development"},
                                 {"aud", "keln-development"},
                                 {"sub", user.localId},
                                 {"user_id", user.localId},
                                 {"email", user.email},
                                 {"email_verified", user.emailVerified},
                                 {"sign_in_provider", user.provider},
                                 {"iat", seconds(now)},
                                 {"exp", seconds(expires)}};
  auto token = makeSignedToken(claims);
  if (!token) return token;
  // Only the hash is kept, so the token can be recognised later but not read back from here. The
  // claims are a snapshot: an address verified afterwards shows only in a newly issued token.
  idTokens_[tokenHash(*token)] = IdToken{user.localId, expires};
  return token;
}

Result<IssuedSession> World::openSessionLocked(const User& user, bool newUser) {
  auto idToken = issueIdTokenLocked(user);
  if (!idToken) return errorOf(idToken);
  auto refreshToken = makeRefreshToken();
  if (!refreshToken) return errorOf(refreshToken);
  refreshTokens_[tokenHash(*refreshToken)] = RefreshGrant{user.localId};
  return IssuedSession{.localId = user.localId,
                       .email = user.email,
                       .displayName = user.displayName,
                       .idToken = std::move(*idToken),
                       .refreshToken = std::move(*refreshToken),
                       .emailVerified = user.emailVerified,
                       .newUser = newUser};
}

// Finds the profile by account and device together, so the same device under two accounts has two
// profiles and two addresses. An existing profile is returned unchanged; a new one is not saved
// here.
Profile& World::profileLocked(const std::string& localId, std::string_view deviceId) {
  const auto it =
      std::ranges::find_if(profiles_, [&](const Profile& p) { return p.localId == localId && p.deviceId == deviceId; });
  if (it != profiles_.end()) return *it;
  Profile profile;
  profile.localId = localId;
  profile.deviceId = std::string(deviceId);
  profile.address = tunnelAddressLocked();
  profile.createdAtMs = toMilliseconds(SystemClock::now());
  return profiles_.emplace_back(std::move(profile));
}

void World::useServerPeer(ServerPeer peer) {
  // Existing profiles keep their addresses here; the switch affects what tunnelAddressLocked hands
  // out from now on.
  std::lock_guard lock(mu_);
  serverPeer_ = std::move(peer);
}

// Addresses in 10.66.0.0/16, one per device, never handed out twice; with a real server, the
// first of its pool that no device holds.
std::string World::tunnelAddressLocked() {
  if (serverPeer_) return poolAddressLocked();
  const auto n = nextAddress_++;
  return "10.66." + std::to_string((n / 254) % 256) + "." + std::to_string(n % 254 + 1);
}

// Chosen from what the devices hold now rather than from a count, so that addresses an earlier run
// saved (a simulated run's, or a pool that has since changed) neither leave a device outside the
// server's network nor use the pool up.
std::string World::poolAddressLocked() {
  // Starts at 2 because the server has the pool's first address, and ends when deviceAddress
  // reports the pool's end. With .2 and .4 held, the result is .3. An empty string means that
  // every device address is held.
  for (std::int64_t n = 2;; ++n) {
    auto address = serverPeer_->deviceAddress(n);
    if (!address) return "";
    if (std::ranges::none_of(profiles_, [&](const Profile& p) { return p.address == *address; })) return *address;
  }
}

}  // namespace keln::dev
