#include "tunnel/dataplane/data_plane.h"

#include <net/if.h>
#include <netdb.h>

#include <cstring>
#include <iostream>
#include <map>

#include "tunnel/dataplane/daemon_log.h"
#include "tunnel/dataplane/kill_switch.h"
#include "tunnel/dataplane/process.h"
#include "tunnel/dataplane/routing.h"

namespace keln::tunnel {
namespace {

constexpr int defaultMtu = 1420;

// An endpoint's host as an address, a name through the system's resolver.
Result<IpAddress> resolveHost(const std::string& host) {
  if (auto literal = IpAddress::parse(host)) return *literal;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found); error != 0) {
    return fail("cannot resolve the endpoint " + host + ": " + gai_strerror(error));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  for (const addrinfo* at = found; at; at = at->ai_next) {
    IpAddress address;
    if (at->ai_family == AF_INET) {
      std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr, 4);
      return address;
    }
    if (at->ai_family == AF_INET6) {
      address.family = IpFamily::V6;
      std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr, 16);
      return address;
    }
  }
  return fail("the endpoint " + host + " has no address");
}

}  // namespace

Result<std::vector<ResolvedEndpoint>> DataPlane::resolve(const TunnelRequest& request) {
  std::vector<ResolvedEndpoint> endpoints;
  std::map<std::string, IpAddress> names;
  for (const auto& peer : request.config.peers) {
    const auto& host = peer.endpoint.host;
    auto address = resolveHost(host);
    // A block that stays from before stops DNS too: the name keeps its last address.
    if (!address && killSwitch_) {
      const auto kept = endpointMemory_.recall(host);
      if (!kept) return fail(address.error().text + " (the kill switch blocks name resolution)");
      log("the endpoint " + host + " cannot be resolved under the kill switch; it keeps its address of the last start");
      address = *kept;
    }
    if (!address) return errorOf(address);
    if (!IpAddress::parse(host)) names.emplace(host, *address);
    endpoints.push_back(ResolvedEndpoint{*address, peer.endpoint.port});
  }
  if (request.killSwitch) endpointMemory_.remember(std::move(names));
  return endpoints;
}

Status DataPlane::bringUp(const TunnelRequest& request) {
  if (auto done = applyAll(request); !done) {
    removeTunnel();
    return done;
  }
  return {};
}

Status DataPlane::applyKillSwitch(const TunnelRequest& request, const std::vector<ResolvedEndpoint>& endpoints) {
  if (!request.killSwitch) {
    if (!killSwitch_) return {};
    if (auto ok = disableKillSwitch(); !ok) return ok;
    killSwitch_ = false;
    endpointMemory_.forget();
    return {};
  }
  KillSwitchPlan plan{options_.interfaceName, options_.table, endpoints, {}};
  if (request.excludeLocalNetworks) {
    auto local = mainTableLinkNetworks(options_.interfaceName);
    if (!local) return errorOf(local);
    plan.localNetworks = std::move(*local);
  }
  if (auto ok = enableKillSwitch(plan); !ok) return ok;
  killSwitch_ = true;
  return {};
}

Status DataPlane::applyAll(const TunnelRequest& request) {
  auto endpoints = resolve(request);
  if (!endpoints) return errorOf(endpoints);
  // The block goes up first, so nothing leaks while the tunnel is being built.
  if (auto ok = applyKillSwitch(request, *endpoints); !ok) return ok;
  auto device = createWireGuardDevice(options_.interfaceName, options_.deviceKind);
  if (!device) return errorOf(device);
  {
    std::lock_guard lock(deviceMu_);
    device_ = std::move(*device);
  }
  if (auto ok = device_->configure(DeviceSettings{request.config, *endpoints, options_.table}); !ok) return ok;

  RoutingPlan plan;
  plan.interfaceName = options_.interfaceName;
  plan.addresses = request.config.interface.addresses;
  plan.mtu = request.config.interface.mtu.value_or(defaultMtu);
  plan.table = options_.table;
  plan.excludeLocalNetworks = request.excludeLocalNetworks;
  for (const auto& peer : request.config.peers)
    plan.routes.insert(plan.routes.end(), peer.allowedIps.begin(), peer.allowedIps.end());
  routed_ = true;
  if (auto ok = applyRouting(plan); !ok) return ok;

  const auto& interface = request.config.interface;
  auto dns = applyDns(options_.dns, options_.interfaceName, interface.dnsServers, interface.searchDomains);
  if (!dns) return errorOf(dns);
  if (*dns == DnsOutcome::LeftUnchanged && !interface.dnsServers.empty()) {
    log("the configuration's DNS servers are not applied: systemd-resolved does not serve this system; "
        "name resolution is left unchanged");
  }
  return {};
}

void DataPlane::removeTunnel() {
  std::shared_ptr<WireGuardDevice> device;
  {
    std::lock_guard lock(deviceMu_);
    device = std::exchange(device_, nullptr);
  }
  if (device) revertDns(options_.dns, options_.interfaceName);
  if (routed_) removeRouting(options_.table, options_.interfaceName);
  routed_ = false;
  if (device) device->close();
}

void DataPlane::dropped() { removeTunnel(); }

void DataPlane::tearDown() {
  removeTunnel();
  if (killSwitch_) {
    if (auto ok = disableKillSwitch(); !ok) log("cannot remove the kill switch: " + ok.error().text);
    killSwitch_ = false;
    endpointMemory_.forget();
  }
}

bool DataPlane::removeLeftovers() {
  removeRouting(options_.table, options_.interfaceName);
  if (if_nametoindex(options_.interfaceName.c_str()) != 0) {
    (void)runChecked({"ip", "link", "del", "dev", options_.interfaceName});
  }
  killSwitch_ = killSwitchPresent();
  if (killSwitch_) {
    log("a kill switch left by an earlier run stays until the tunnel is started or stopped");
    endpointMemory_.load();
  } else {
    endpointMemory_.forget();
  }
  return killSwitch_;
}

Result<DeviceStatistics> DataPlane::statistics() const {
  std::shared_ptr<WireGuardDevice> device;
  {
    std::lock_guard lock(deviceMu_);
    device = device_;
  }
  if (!device) return fail("the tunnel is not up");
  return device->statistics();
}

int DataPlane::deviceExitFd() const {
  std::lock_guard lock(deviceMu_);
  return device_ ? device_->exitFd() : -1;
}

bool DataPlane::interfacePresent() const { return if_nametoindex(options_.interfaceName.c_str()) != 0; }

}  // namespace keln::tunnel
