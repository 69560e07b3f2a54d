#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "tools/dev-service/server_peer.h"

namespace keln::dev {

using SystemClock = std::chrono::system_clock;

struct Quota {
  std::int64_t limitBytes = 0;   // this period's allowance
  std::int64_t usedBytes = 0;    // of the allowance
  std::int64_t walletBytes = 0;  // bought packs, spent once the allowance is gone
};

struct User {
  std::string localId;
  std::string email;
  std::string passwordHash;  // empty for accounts made through Google
  std::string provider;      // "password" or "google.com"
  std::string displayName;
  std::string googleSubject;
  bool emailVerified = false;
  bool disabled = false;
  std::int64_t createdAtMs = 0;
  Quota quota;
};

struct Profile {
  std::string localId;
  std::string deviceId;
  std::string deviceName;
  std::string platform;
  std::string publicKey;  // of the last configuration issued; its private key is never kept
  std::string address;    // tunnel address of the device
  bool enabled = true;
  std::int64_t createdAtMs = 0;
  std::int64_t lastIssuedAtMs = 0;
};

// The VPN session of one account as the service sees it: at most one device holds it.
struct VpnSession {
  std::string deviceId;
  std::string locationId;
  std::int64_t connectedAtMs = 0;
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  bool trafficSeen = false;
};

struct IdToken {
  std::string localId;
  SystemClock::time_point expiresAt;
};

struct RefreshGrant {
  std::string localId;
  bool revoked = false;  // answered as expired rather than unknown
};

struct GoogleToken {
  std::string email;
  SystemClock::time_point expiresAt;
};

// A mail the identity service sent: its link carries the one-time code.
struct Mail {
  std::string email;
  std::string requestType;  // "VERIFY_EMAIL" or "PASSWORD_RESET"
  std::string oobCode;
  std::int64_t sentAtMs = 0;
  bool used = false;  // the link has done its work; it does nothing more
};

struct Fault {
  std::string host;  // "api", "identity", "securetoken" or "website"
  std::string method;
  std::string path;
  int status = 500;
  std::string body;
  std::string contentType = "application/json";
  std::int64_t delayMs = 0;
  int times = 0;     // answers left; 0: until cleared
  bool cut = false;  // the head promises the whole body, half of it is sent, then the connection closes
};

struct LoggedRequest {
  std::string host;
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Why an identity call failed: the status and the code (with its explanation, if any).
struct IdentityFailure {
  int status = 400;
  std::string message;
};

// The identity service's refusal of a request, with its message.
inline std::unexpected<IdentityFailure> refuse(std::string message) {
  return std::unexpected(IdentityFailure{400, std::move(message)});
}

// Why a backend call failed, in the backend's own terms.
struct BackendFailure {
  int status = 400;
  std::string code;
  std::string message;
};

template <class T>
using IdentityResult = std::expected<T, IdentityFailure>;
template <class T>
using BackendResult = std::expected<T, BackendFailure>;

// A signed-in identity session handed out by the identity endpoints.
struct IssuedSession {
  std::string localId;
  std::string email;
  std::string displayName;
  std::string idToken;
  std::string refreshToken;
  bool emailVerified = false;
  bool newUser = false;
};

struct GoogleSignIn {
  std::string email;
  std::string displayName;
  std::string subject;
  bool needConfirmation = false;  // a password account already holds the e-mail
  std::optional<IssuedSession> session;
};

struct IssueRequest {
  std::string deviceId;
  std::string deviceName;
  std::string locationId;
  std::string platform;
};

struct IssuedConfig {
  std::string wgConfig;
  bool replacedPreviousDevice = false;
};

// Everything the development world holds, behind one lock. Every answer is built under it,
// so a test never sees half an update.
class World {
 public:
  static constexpr std::chrono::seconds idTokenLifetime{3600};
  static constexpr std::size_t minimumPasswordLength = 6;
  // The oldest mails are dropped beyond this many; their links stop working.
  static constexpr std::size_t maxMails = 200;

  // With a state file: its data is read (when the file exists) and written after each change.
  static Result<std::unique_ptr<World>> create(std::optional<std::filesystem::path> stateFile);
  World() = default;
  // From now on configurations name this real server, and each device is admitted to it.
  void useServerPeer(ServerPeer peer);

  // ---- Identity ----
  IdentityResult<IssuedSession> signUp(std::string_view email, std::string_view password);
  IdentityResult<IssuedSession> signInWithPassword(std::string_view email, std::string_view password);
  // The e-mail the code went to.
  IdentityResult<std::string> sendOobCode(std::string_view requestType, std::string_view email,
                                          std::string_view idToken);
  IdentityResult<GoogleSignIn> signInWithGoogle(std::string_view googleIdToken);
  IdentityResult<IssuedSession> refresh(std::string_view refreshToken);

  // ---- Backend ----
  // The account a bearer token belongs to.
  BackendResult<std::string> authorize(std::string_view idToken);
  nlohmann::json me(const std::string& localId);
  nlohmann::json quota(const std::string& localId);
  nlohmann::json billing(const std::string& localId);
  nlohmann::json vpnSession(const std::string& localId);
  nlohmann::json profiles(const std::string& localId);
  BackendResult<IssuedConfig> issueConfig(const std::string& localId, const IssueRequest& request);
  // The ids accepted of `events` (each an object with a string `id` and `event`).
  nlohmann::json acceptEvents(const std::string& localId, const nlohmann::json& events);

  // ---- Mail links (the auth domain's action page) ----
  // Each spends the code: INVALID_OOB_CODE for an unknown, used or other kind of code.
  // Marks the address verified → the address.
  IdentityResult<std::string> verifyEmailWithCode(std::string_view oobCode);
  // The address a password-reset code would reset, without spending it.
  IdentityResult<std::string> passwordResetEmail(std::string_view oobCode);
  // Sets the new password and ends the account's sessions, as a password change does → the address.
  IdentityResult<std::string> resetPasswordWithCode(std::string_view oobCode, std::string_view newPassword);

  // ---- Website ----
  // A Google ID token for one of the development Google accounts.
  std::optional<std::string> issueGoogleToken(std::string_view email);
  std::optional<std::string> release();
  void recordAnalytics(nlohmann::json message);

  // ---- Control ----
  void reset();
  Result<std::string> createAccount(std::string_view email, std::string_view password, bool verified, bool disabled);
  std::vector<Mail> mails();
  Status verifyEmail(std::string_view email);
  Status expireIdTokens(std::string_view email);
  Status revokeTokens(std::string_view email);
  Status setRemainingBytes(std::string_view email, std::int64_t remainingBytes);
  Status setTraffic(std::string_view email, std::int64_t rxBytes, std::int64_t txBytes);
  Status setProfile(std::string_view email, std::string_view deviceId, bool enabled);
  void addFault(Fault fault);
  void clearFaults();
  // The answer a fault prescribes for this request, counting it down.
  std::optional<Fault> takeFault(std::string_view host, std::string_view method, std::string_view path);
  void publishRelease(std::string manifest);
  void withdrawRelease();
  void logRequest(LoggedRequest request);
  std::vector<LoggedRequest> requests();
  void clearRequests();
  std::vector<nlohmann::json> events();
  std::vector<nlohmann::json> analytics();

  // ---- State file ----
  nlohmann::json persistentState();
  // Replaces everything the state file keeps.
  Status restore(const nlohmann::json& state);

 private:
  void seedLocked();
  void changedLocked();
  nlohmann::json persistentStateLocked();
  User* userByEmailLocked(std::string_view email);
  User* userByIdLocked(std::string_view localId);
  Result<User*> addUserLocked(std::string_view email, std::string_view password, std::string provider);
  Result<IssuedSession> openSessionLocked(const User& user, bool newUser);
  Result<std::string> issueIdTokenLocked(const User& user);
  Profile& profileLocked(const std::string& localId, std::string_view deviceId);
  std::string tunnelAddressLocked();
  std::string poolAddressLocked();
  Result<std::string> serverPublicKeyLocked(const std::string& locationId);
  Mail* unusedMailLocked(std::string_view oobCode, std::string_view requestType);
  void revokeTokensLocked(const std::string& localId);

  std::mutex mu_;
  std::optional<std::filesystem::path> stateFile_;

  std::map<std::string, User> users_;                  // by localId
  std::map<std::string, IdToken> idTokens_;            // by token hash
  std::map<std::string, RefreshGrant> refreshTokens_;  // by token hash
  std::map<std::string, GoogleToken> googleTokens_;    // token hash
  std::vector<Profile> profiles_;
  std::map<std::string, VpnSession> sessions_;  // by localId
  std::vector<nlohmann::json> events_;
  std::set<std::string> acceptedEventIds_;
  std::optional<std::string> release_;
  std::int64_t nextAddress_ = 2;
  std::map<std::string, std::string> serverPublicKeys_;  // by location id
  std::optional<ServerPeer> serverPeer_;

  // Not kept in the state file: what a test looks at within one run.
  std::vector<Mail> mails_;
  std::vector<Fault> faults_;
  std::deque<LoggedRequest> requests_;
  std::vector<nlohmann::json> analytics_;
};

std::int64_t toMilliseconds(SystemClock::time_point moment);

}  // namespace keln::dev
