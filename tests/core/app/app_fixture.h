#pragma once

// A real App over the loopback stand-in service and a scriptable host, with the durations
// shortened so the background work runs in milliseconds.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app/app.h"
#include "tests/core/account/stand_ins.h"

namespace keln {
// Failures name a tunnel state by its word.
inline void PrintTo(TunnelState state, std::ostream* out) { *out << tunnelStateName(state); }
}  // namespace keln

namespace keln::testing {

// What the host reports of the tunnel, the rest left at its defaults.
inline TunnelStatus hostTunnel(bool installed, bool running = false) {
  TunnelStatus tunnel;
  tunnel.Installed = installed;
  tunnel.Running = running;
  return tunnel;
}

// The host's side: answers each operation as the test set it and logs every call.
class FakePlatform final : public Platform, public RecoverySwitch {
 public:
  Result<TunnelStatus> Status() override;
  keln::Status Connect(std::string_view config, std::string_view location, bool killSwitch,
                       bool autoReconnect) override;
  keln::Status Disconnect() override;
  keln::Status Install() override;
  keln::Status Startup(bool enabled) override;
  keln::Status Open(std::string_view url) override;
  void Hide() override;
  void Quit() override;
  keln::Status Recovery(bool enabled) override;

  // Back to a fresh host: installed, no tunnel, nothing failing, nothing logged.
  void reset();
  void setStatus(Result<TunnelStatus> status);
  // Makes the named operation ("connect", "disconnect", ...) fail with `text`.
  void failing(std::string operation, std::string text);
  // Runs at the start of every call, on the calling task.
  void onCall(std::function<void()> hook);
  std::vector<std::string> calls() const;
  // The configuration text of the last connect.
  std::string lastConfig() const;

 private:
  keln::Status answer(std::string call, std::string_view operation, std::optional<std::string> config = {});

  mutable std::mutex mu_;
  Result<TunnelStatus> status_ = hostTunnel(true);
  std::map<std::string, std::string, std::less<>> failures_;
  std::function<void()> hook_;
  std::vector<std::string> calls_;
  std::string lastConfig_;
};

// The backend's answers by path ("/vpn/quota", ...); a status other than 200 makes an error
// answer with `code` in the body.
struct Answer {
  int status = 200;
  std::string body;
};

class AppTest : public ::testing::Test {
 protected:
  AppTest();
  ~AppTest() override;

  // Builds the App over a record with a signed-in session (or none), `preferences` JSON and
  // an analytics identity when one is given.
  void build(bool signedIn = true, std::string_view preferences = "{}", AppOptions options = {},
             std::string analyticsId = "");
  void answer(const std::string& path, Answer answer);
  // Stalls the path until the client gives up (its context ends).
  void stall(const std::string& path);
  keln::Status act(std::string_view name, nlohmann::json params = nlohmann::json::object());
  // Product events the journal uploaded so far, after one flush; names in recording order.
  std::vector<nlohmann::json> productEvents();
  std::vector<std::string> productEventNames();
  // Backend requests to exactly this path ("/me", "/vpn/session", ...).
  int requestsTo(std::string_view path) const;

  FakePlatform platform;
  std::unique_ptr<ServiceStandIn> service;
  std::unique_ptr<MemoryStore> store;
  std::unique_ptr<Client> client;
  std::unique_ptr<App> app;

 private:
  http::Response respond(const Arrival& arrival);

  mutable std::mutex mu_;
  std::map<std::string, Answer, std::less<>> answers_;
  std::vector<std::string> stalled_;
};

// A tunnel the host reports as running, with a handshake `handshakeAge` ago and started
// `runAge` ago, measured from `now`.
TunnelStatus runningTunnel(Time now, std::chrono::seconds handshakeAge, std::chrono::seconds runAge,
                           std::string location = "de-fra");

Time at(std::int64_t unixSeconds);
// Options whose wall clock stands still at `unixSeconds`.
AppOptions clockAt(std::int64_t unixSeconds);

// True when another task could take the state lock at this moment.
bool stateLockFree(App& app);
// One tunnel poll, as the background loop runs it.
void pollTunnel(App& app);

inline constexpr std::string_view goodConfig = "[Interface]\nPrivateKey = abcdefghijklmnopqrstuvwxyz0123456789=\n";

}  // namespace keln::testing
