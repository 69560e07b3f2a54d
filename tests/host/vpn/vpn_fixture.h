#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/platform/sim/sim_platform.h"
#include "host/runtime/task.h"
#include "host/runtime/virtual_clock.h"
#include "host/vpn/tunnel_configuration.h"
#include "host/vpn/vpn.h"
#include "tests/host/vpn/vpn_peer.h"

namespace keln::host {

using namespace std::chrono_literals;

// Where the value of a spawned task shows up once it has finished.
template <class T>
using Outcome = std::shared_ptr<std::optional<T>>;

// A VPN on the simulated system and the virtual clock. Nothing answers activation requests
// unless the test does.
struct VpnFixture : ::testing::Test {
  VirtualClock clock;
  MainQueue queue{clock};
  SimPlatform sim{queue};
  VPN vpn{queue, {sim.activator, sim.managers, sim.bundle, sim.log}};
  VpnPeer state{vpn};

  template <class T>
  Outcome<T> start(Task<T> task) {
    auto outcome = std::make_shared<std::optional<T>>();
    spawn(queue, std::move(task), [outcome](T value) { *outcome = std::move(value); });
    runUntilIdle(queue);
    return outcome;
  }

  // Runs `task` to its end, letting at most `within` of virtual time pass.
  template <class T>
  T finish(Task<T> task, Clock::Duration within = 30s) {
    auto outcome = start(std::move(task));
    for (auto waited = Clock::Duration::zero(); !*outcome && waited < within; waited += 10ms) {
      runFor(queue, clock, 10ms);
    }
    EXPECT_TRUE(outcome->has_value()) << "the operation did not end";
    return outcome->has_value() ? std::move(**outcome) : T{};
  }

  void run(Clock::Duration span) { runFor(queue, clock, span); }

  // Answers the newest activation request as the system would once the extension is in place.
  void completeActivation() {
    ASSERT_FALSE(sim.activator.submitted().empty());
    sim.activator.finish(sim.activator.submitted().back(), ActivationResult::Completed);
    runUntilIdle(queue);
  }

  HostStatus install() {
    auto outcome = start(vpn.install());
    if (!*outcome) completeActivation();
    EXPECT_TRUE(outcome->has_value());
    return outcome->value_or(HostStatus{});
  }

  static bridge::ConnectParams connectParams(std::string config = "[Interface]\nPrivateKey = k\n",
                                             std::string location = "de-fra") {
    return {.config = std::move(config), .location = std::move(location), .killSwitch = true, .autoReconnect = true};
  }

  // Activates the extension, connects and lets the tunnel come up.
  void connectAndWait(bridge::ConnectParams params = connectParams()) {
    ASSERT_TRUE(install());
    ASSERT_TRUE(finish(vpn.connect(std::move(params))));
    run(1s);
  }

  std::shared_ptr<SimTunnelSession> savedSession() {
    EXPECT_FALSE(sim.managers.saved().empty());
    return sim.managers.session(sim.managers.saved().front().identifier);
  }

  // The status as the bridge carries it.
  nlohmann::json status() {
    auto result = finish(vpn.status());
    EXPECT_TRUE(result.has_value());
    return result ? bridge::encodeStatusResult(*result) : nlohmann::json();
  }
};

// A configuration as another run, or another application of the same developer, saved it.
inline TunnelManager managerWith(TunnelProtocol protocol, std::string description = "") {
  TunnelManager manager;
  manager.protocolConfiguration = std::move(protocol);
  manager.localizedDescription = std::move(description);
  return manager;
}

inline bool isNative(const HostStatus& status, NativeError error) {
  return !status && std::holds_alternative<NativeError>(status.error()) &&
         std::get<NativeError>(status.error()) == error;
}

inline const SystemError* systemError(const HostError& error) { return std::get_if<SystemError>(&error); }

}  // namespace keln::host
