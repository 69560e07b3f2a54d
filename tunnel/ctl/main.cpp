// keln-tunnelctl: drives keln-tunneld from the command line, as Keln would, for the run
// command, benchmarks and by hand. Not part of the product.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/writer.h"
#include "tunnel/protocol/tunnel_client.h"

namespace {

using namespace keln;
using namespace keln::tunnel;
using namespace std::chrono_literals;

// Service compares this text with its own identifier in activate and again in start, so `up` gets
// through only when both agree. DaemonOptions has the same text as its default.
constexpr std::string_view provider = "com.dravik.Keln.macOS.NetworkExtension";
constexpr auto waitLimit = 30s;
constexpr std::string_view usage =
    "usage: keln-tunnelctl [--socket PATH] up CONFIG-FILE [--no-kill-switch] [--location ID]\n"
    "       keln-tunnelctl [--socket PATH] down | status\n";

// Returns 1 so that a command can print its message and end in one statement. Usage errors end
// with 2 instead.
int complain(const std::string& text) {
  std::cerr << "keln-tunnelctl: " << text << "\n";
  return 1;
}

// The first saved configuration of our provider, made when there is none.
Result<TunnelManagerRecord> ourManager(TunnelClient& client) {
  auto managers = client.loadAll();
  if (!managers) return errorOf(managers);
  for (const auto& manager : *managers) {
    if (manager.protocol && manager.protocol->providerBundleIdentifier == provider) return manager;
  }
  // Nothing is saved here. The blank record's empty identifier is what later makes
  // ManagerStore::save add a configuration instead of replacing one.
  return TunnelManagerRecord{};
}

// Waits for the manager's status to become `wanted` (events, bounded).
bool awaitStatus(TunnelClient& client, const std::string& manager, ConnectionStatus wanted) {
  // A steady clock keeps the limit at 30 seconds even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + waitLimit;
  while (true) {
    // The status is asked before any waiting, so a state reached before this call is noticed. A
    // failed query does not end the loop.
    auto state = client.status(manager);
    if (state && state->status == wanted) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Each wait is capped: with 30 s left it lasts at most 1000 ms, with 400 ms left at most 400.
    // A false result gives up at once, whatever time remains.
    if (!client.nextEvent(std::min(left, std::chrono::milliseconds(1000)))) return false;
  }
}

// The steps build on each other: activate, save, watch, start, wait. The file's text is passed on
// unparsed, and Service::start checks it. A second `up` finds the manager saved by the first and
// replaces it under the same identifier.
int up(TunnelClient& client, const std::string& configPath, bool killSwitch, const std::string& location) {
  std::ifstream in(configPath, std::ios::binary);
  if (!in) return complain("cannot read " + configPath);
  std::ostringstream config;
  config << in.rdbuf();
  if (auto activated = client.activate(provider); !activated) return complain(activated.error().text);
  auto manager = ourManager(client);
  if (!manager) return complain(manager.error().text);
  manager->localizedDescription = "Keln Desktop";
  manager->enabled = true;
  manager->onDemandEnabled = false;
  // The protocol is assigned as a whole, so no setting of an earlier one survives.
  manager->protocol = TunnelProtocolRecord{
      std::string(provider), "Keln WireGuard", {{"location", location}, {"format", 1}}, killSwitch, false, true};
  auto saved = client.save(*manager);
  if (!saved) return complain(saved.error().text);
  // Watching begins before the start, so that status changes during connecting are already
  // reported to awaitStatus.
  if (auto watching = client.watch(); !watching) return complain(watching.error().text);
  // The identifier comes from the saved record, because `manager` still has an empty one when it
  // was new.
  if (auto started = client.start(saved->identifier, config.str()); !started) return complain(started.error().text);
  if (!awaitStatus(client, saved->identifier, ConnectionStatus::Connected))
    return complain("the tunnel did not connect");
  std::cout << "connected" << std::endl;
  return 0;
}

// Stops every saved manager, whatever its provider, one after another. Each gets its own time
// limit, and the first failure ends the command.
int down(TunnelClient& client) {
  auto managers = client.loadAll();
  if (!managers) return complain(managers.error().text);
  if (auto watching = client.watch(); !watching) return complain(watching.error().text);
  for (const auto& manager : *managers) {
    if (auto stopped = client.stop(manager.identifier); !stopped) return complain(stopped.error().text);
    // Service::status reports Invalid in place of Disconnected for a manager that is disabled or
    // has no protocol, so Invalid also counts as stopped.
    if (!awaitStatus(client, manager.identifier, ConnectionStatus::Disconnected) &&
        client.status(manager.identifier).value_or(SessionState{}).status != ConnectionStatus::Invalid) {
      return complain("the tunnel did not stop");
    }
  }
  std::cout << "disconnected" << std::endl;
  return 0;
}

int status(TunnelClient& client) {
  auto managers = client.loadAll();
  if (!managers) return complain(managers.error().text);
  for (const auto& manager : *managers) {
    auto state = client.status(manager.identifier);
    if (!state) return complain(state.error().text);
    // Statistics are an extra: when the request fails or the reply is null, the line is printed
    // without them.
    auto stats = client.sendMessage(manager.identifier, "stats");
    std::cout << manager.identifier << " " << encodeSessionState(*state);
    if (stats && *stats) std::cout << " " << **stats;
    std::cout << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string socket = "/run/keln-tunneld/socket";
  // The option is recognised only in front of the command. Erasing it puts the command at index 0
  // in either case.
  if (arguments.size() >= 2 && arguments[0] == "--socket") {
    socket = arguments[1];
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  if (arguments.empty()) return std::cerr << usage, 2;
  auto client = TunnelClient::connect(socket);
  if (!client) return complain(client.error().text);
  const auto& command = arguments[0];
  if (command == "up" && arguments.size() >= 2) {
    bool killSwitch = true;
    std::string location = "dev";
    // Index 0 is the command and 1 the configuration file. A `--location` without a value after it
    // falls through to the usage text.
    for (std::size_t i = 2; i < arguments.size(); ++i) {
      if (arguments[i] == "--no-kill-switch")
        killSwitch = false;
      else if (arguments[i] == "--location" && i + 1 < arguments.size())
        location = arguments[++i];
      else
        return std::cerr << usage, 2;
    }
    return up(**client, arguments[1], killSwitch, location);
  }
  if (command == "down" && arguments.size() == 1) return down(**client);
  if (command == "status" && arguments.size() == 1) return status(**client);
  std::cerr << usage;
  return 2;
}
