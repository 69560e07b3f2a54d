/*
 * Lets a test steer the world and look at what happened in it: accounts, data allowances, traffic,
 * device profiles, prepared faults, the published release and the logs of requests, events and
 * analytics. Calls that act on an existing account find it by e-mail and fail without changing
 * anything when there is none. Changes to accounts, tokens, sessions and the release finish with
 * changedLocked while the lock is still held; faults, requests and analytics last for one run and
 * skip it. Readers return copies, so callers can go through them without the lock.
 */
#include <algorithm>

#include "tools/dev-service/world.h"

namespace keln::dev {
namespace {

constexpr std::size_t maxLoggedRequests = 5000;
constexpr std::size_t maxAnalytics = 5000;
// Far beyond any real session, and small enough that sums of them never overflow.
constexpr std::int64_t maxCounterBytes = std::int64_t{1} << 50;

}  // namespace

Result<std::string> World::createAccount(std::string_view email, std::string_view password, bool verified,
                                         bool disabled) {
  std::lock_guard lock(mu_);
  if (email.empty() || email.find('@') == std::string_view::npos) return fail("email must be an e-mail address");
  if (password.size() < 6) return fail("password must have at least 6 characters");
  if (userByEmailLocked(email)) return fail("an account with this email exists");
  auto user = addUserLocked(email, password, "password");
  if (!user) return errorOf(user);
  (*user)->emailVerified = verified;
  (*user)->disabled = disabled;
  changedLocked();
  return (*user)->localId;
}

std::vector<Mail> World::mails() {
  std::lock_guard lock(mu_);
  return mails_;
}

Status World::verifyEmail(std::string_view email) {
  std::lock_guard lock(mu_);
  User* user = userByEmailLocked(email);
  if (!user) return fail("no account with this email");
  user->emailVerified = true;
  changedLocked();
  return {};
}

Status World::expireIdTokens(std::string_view email) {
  std::lock_guard lock(mu_);
  const User* user = userByEmailLocked(email);
  if (!user) return fail("no account with this email");
  const auto now = SystemClock::now();
  // The tokens stay in the map, so authorize answers that they have expired, not that they are
  // invalid. Taking the earlier time keeps a token that had already expired from moving forward.
  // Refresh tokens are untouched and still give a new ID token.
  for (auto& [hash, token] : idTokens_) {
    if (token.localId == user->localId) token.expiresAt = std::min(token.expiresAt, now);
  }
  changedLocked();
  return {};
}

Status World::revokeTokens(std::string_view email) {
  std::lock_guard lock(mu_);
  const User* user = userByEmailLocked(email);
  if (!user) return fail("no account with this email");
  revokeTokensLocked(user->localId);
  changedLocked();
  return {};
}

// ID tokens are erased and become unknown, but refresh grants stay with a flag, so refresh can
// answer TOKEN_EXPIRED instead of INVALID_REFRESH_TOKEN. Calling changedLocked is left to the
// caller.
void World::revokeTokensLocked(const std::string& localId) {
  std::erase_if(idTokens_, [&](const auto& entry) { return entry.second.localId == localId; });
  for (auto& [hash, grant] : refreshTokens_) {
    if (grant.localId == localId) grant.revoked = true;
  }
}

Status World::setRemainingBytes(std::string_view email, std::int64_t remainingBytes) {
  std::lock_guard lock(mu_);
  User* user = userByEmailLocked(email);
  if (!user) return fail("no account with this email");
  if (remainingBytes < 0 || remainingBytes > maxCounterBytes) return fail("remainingBytes must be from 0 to 2^50");
  // With a limit of 100, asking for 30 gives 70 used and an empty wallet, and asking for 150 gives
  // 0 used and 50 in the wallet. Either way remainingBytes adds up to what was asked.
  Quota& quota = user->quota;
  // What is left comes from the allowance first, the rest from the wallet.
  quota.usedBytes = std::max<std::int64_t>(0, quota.limitBytes - remainingBytes);
  quota.walletBytes = std::max<std::int64_t>(0, remainingBytes - quota.limitBytes);
  changedLocked();
  return {};
}

Status World::setTraffic(std::string_view email, std::int64_t rxBytes, std::int64_t txBytes) {
  std::lock_guard lock(mu_);
  User* user = userByEmailLocked(email);
  if (!user) return fail("no account with this email");
  if (rxBytes < 0 || txBytes < 0 || rxBytes > maxCounterBytes || txBytes > maxCounterBytes) {
    return fail("byte counts must be from 0 to 2^50");
  }
  // Checked before any counter changes; an account gets a session from issueConfig.
  const auto it = sessions_.find(user->localId);
  if (it == sessions_.end()) return fail("the account has no VPN session");
  VpnSession& session = it->second;
  // The counters are the session's totals; only their growth is charged.
  auto charge = std::max<std::int64_t>(0, (rxBytes + txBytes) - (session.rxBytes + session.txBytes));
  // A lower reading charges nothing but becomes the new base: totals of 40, then 25, then 30
  // charge 40, 0 and 5.
  session.rxBytes = rxBytes;
  session.txBytes = txBytes;
  session.trafficSeen = true;
  Quota& quota = user->quota;
  // With a limit of 100, 90 used, 20 in the wallet and a charge of 40: 10 come from the allowance,
  // 20 from the wallet, and the last 10 raise usedBytes to 110.
  const auto fromAllowance = std::min(charge, std::max<std::int64_t>(0, quota.limitBytes - quota.usedBytes));
  quota.usedBytes += fromAllowance;
  charge -= fromAllowance;
  const auto fromWallet = std::min(charge, quota.walletBytes);
  quota.walletBytes -= fromWallet;
  quota.usedBytes += charge - fromWallet;  // beyond everything: shown as overuse
  changedLocked();
  return {};
}

Status World::setProfile(std::string_view email, std::string_view deviceId, bool enabled) {
  std::lock_guard lock(mu_);
  const User* user = userByEmailLocked(email);
  if (!user) return fail("no account with this email");
  if (deviceId.empty()) return fail("deviceId is required");
  profileLocked(user->localId, deviceId).enabled = enabled;
  // Disabling the device that holds the session ends the session. Disabling another device leaves
  // it alone, and enabling one opens none.
  if (const auto held = sessions_.find(user->localId);
      !enabled && held != sessions_.end() && held->second.deviceId == deviceId) {
    sessions_.erase(held);
  }
  changedLocked();
  return {};
}

void World::addFault(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void World::clearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// The earliest added fault that matches wins. The host must be equal, while an empty method or
// path in the fault matches any.
std::optional<Fault> World::takeFault(std::string_view host, std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  const auto it = std::ranges::find_if(faults_, [&](const Fault& f) {
    return f.host == host && (f.method.empty() || f.method == method) && (f.path.empty() || f.path == path);
  });
  if (it == faults_.end()) return std::nullopt;
  // Copied first, because the erase below destroys the stored fault. With times 2 the first call
  // leaves 1, the second reaches 0 and removes it, and both return the fault; with times 0 it is
  // never counted down.
  Fault fault = *it;
  if (it->times > 0 && --it->times == 0) faults_.erase(it);
  return fault;
}

void World::publishRelease(std::string manifest) {
  std::lock_guard lock(mu_);
  // The manifest is kept as plain text without being parsed, and release returns it unchanged.
  release_ = std::move(manifest);
  changedLocked();
}

void World::withdrawRelease() {
  std::lock_guard lock(mu_);
  release_.reset();
  changedLocked();
}

std::optional<std::string> World::release() {
  std::lock_guard lock(mu_);
  return release_;
}

void World::logRequest(LoggedRequest request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
  // Beyond the limit the oldest request goes, so requests shows the latest ones in order of
  // arrival.
  if (requests_.size() > maxLoggedRequests) requests_.pop_front();
}

std::vector<LoggedRequest> World::requests() {
  std::lock_guard lock(mu_);
  return {requests_.begin(), requests_.end()};
}

void World::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::vector<nlohmann::json> World::events() {
  std::lock_guard lock(mu_);
  return events_;
}

void World::recordAnalytics(nlohmann::json message) {
  std::lock_guard lock(mu_);
  analytics_.push_back(std::move(message));
  if (analytics_.size() > maxAnalytics) analytics_.erase(analytics_.begin());
}

std::vector<nlohmann::json> World::analytics() {
  std::lock_guard lock(mu_);
  return analytics_;
}

}  // namespace keln::dev
