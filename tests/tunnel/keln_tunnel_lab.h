#pragma once

// Keln itself with the real tunnel: `Keln --simulate DIR --tunnel SOCKET` (the simulated
// desktop, keln-tunneld's VPN) with keln-core-dev and keln-dev-service, whose configurations
// name a real WireGuard server peer. Tests drive it through the page's routes, as a user would.
//
//   client namespace                                      server namespace
//   Keln, keln-core, keln-dev-service (loopback)
//   keln-tunneld ── tunnel kjc<pid> 198.19.0.2 ════════ kjs<pid> 198.19.0.1:8080 (HTTP, tunnel only)
//                   veth kjv<pid> 198.18.0.1/30 ─────── 198.18.0.2/30, :51820 (peer), :8081 (HTTP, outside)
//
// keln-core-dev reaches its service on loopback, so the service runs beside it; it admits each
// device's key to the server peer over the peer's configuration socket.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/time.h"
#include "tests/e2e/dev_service.h"
#include "tests/host/support/keln_run.h"
#include "tests/support/ui_page.h"
#include "tests/tunnel/daemon_process.h"
#include "tests/tunnel/network_lab.h"

namespace keln::tunnel {

inline constexpr std::uint32_t labTable = 51820;

// The settable part of a WireGuard device's "get" answer: enough to bring it back as it was.
std::string deviceSettings(const std::string& got);
// The state's handshake is set and not older than `since`.
bool freshSince(const nlohmann::json& state, Time since);
Time secondAgo();

class KelnTunnelLab : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string uapiPath() const;
  std::filesystem::path daemonSocket() const { return dir_.path() / "socket"; }
  // The server's WireGuard peer with the given settings, its tunnel address up.
  void startServerPeer(const std::string& settings);
  // keln-tunneld in the client namespace (again), with the same saved configurations.
  void startDaemon();
  // Keln on keln-tunneld's socket (or another that leads to it), its page loaded.
  void launch(const std::optional<std::filesystem::path>& socket = std::nullopt);
  // Signs in and sets the location, the kill switch and automatic reconnection.
  void signInAndPrepare(bool autoReconnect = true);

  // The action's status and decoded body, waiting as long as the action may take.
  nlohmann::json actResponse(const std::string& name, const nlohmann::json& params = nlohmann::json::object(),
                             std::chrono::milliseconds timeout = keln::testing::patience);
  int act(const std::string& name, const nlohmann::json& params = nlohmann::json::object());
  // Polls the page's state until `ready` holds; the last state read either way.
  nlohmann::json waitState(const std::function<bool(const nlohmann::json&)>& ready,
                           std::chrono::milliseconds timeout = keln::testing::patience);
  // Connects and waits for "connected" with a handshake made after the connect.
  void connectFresh();

  bool interfaceExists() const;
  std::string rules() const;
  std::string tableRoutes() const;
  bool killSwitchPresent() const;
  void expectNothingLeft(const std::string& when);
  // The kill switch refuses at once what would leave beside the tunnel.
  void expectBlocked(const std::string& when);
  Result<std::string> throughTunnel(std::chrono::milliseconds timeout = keln::testing::patience);
  Result<std::string> outsideTunnel();

  testing::TempDir dir_;
  std::string clientInterface_, serverInterface_, clientVeth_, serverPublicKey_;
  std::unique_ptr<testing::NetworkNamespace> client_, server_;
  std::unique_ptr<testing::NamespacedProcess> serverPeer_;
  std::unique_ptr<testing::HttpResponder> tunnelHttp_, outsideHttp_;
  std::optional<testing::DaemonProcess> daemon_;
  int home_ = -1;
  std::unique_ptr<keln::testing::DevService> service_;
  std::filesystem::path state_;
  std::unique_ptr<keln::testing::KelnRun> keln_;
  keln::testing::UiPage page_;
};

}  // namespace keln::tunnel
