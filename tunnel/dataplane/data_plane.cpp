#include "tunnel/dataplane/data_plane.h"

#include <net/if.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>

#include "tunnel/dataplane/daemon_log.h"
#include "tunnel/dataplane/kill_switch.h"
#include "tunnel/dataplane/name_lookup.h"
#include "tunnel/dataplane/process.h"
#include "tunnel/dataplane/routing.h"

namespace keln::tunnel {
namespace {

constexpr int defaultMtu = 1420;

// An endpoint's host as an address, a name through the system's resolver.
Result<IpAddress> resolveHost(const std::string& host) {
  if (auto literal = IpAddress::parse(host)) return *literal;
  addrinfo hints{};
  // Either address family will do, and naming one socket type keeps getaddrinfo from listing an
  // address once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found); error != 0) {
    return fail("cannot resolve the endpoint " + host + ": " + gai_strerror(error));
  }
  // Frees the list on each way out, including the returns inside the loop.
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

DataPlane::DataPlane(DataPlaneOptions options)
    : options_(std::move(options)),
      endpointMemory_(options_.endpointMemory),
      dns_(DnsSettings{.mode = options_.dns,
                       .interfaceName = options_.interfaceName,
                       .resolvConf = options_.resolvConf,
                       .kept = options_.keptResolvConf}) {}

// Entry i of the result belongs to peer i, so `fallback` must come from the same request in the
// same order. One peer without an address fails the whole call.
Result<std::vector<ResolvedEndpoint>> DataPlane::resolve(const TunnelRequest& request,
                                                         const std::vector<ResolvedEndpoint>& fallback) {
  std::vector<ResolvedEndpoint> endpoints;
  std::map<std::string, IpAddress> names;
  const NameLookup lookup{dns_.systemServers(), options_.table};
  for (std::size_t i = 0; i < request.config.peers.size(); ++i) {
    const auto& peer = request.config.peers[i];
    const auto& host = peer.endpoint.host;
    auto address = IpAddress::parse(host) ? Result<IpAddress>(*IpAddress::parse(host)) : lookUp(lookup, host);
    // Names the resolvers do not know may be the system's own (its hosts file, say).
    if (!address && !killSwitch_) address = resolveHost(host);
    // A heal passes its current endpoints: if the second of two peers cannot be looked up, i is 1
    // and fallback[1] is used. A fresh start passes none and goes on to the cases below.
    if (!address && i < fallback.size()) {
      log("the endpoint " + host + " cannot be resolved now (" + address.error().text + "); it keeps its address");
      address = fallback[i].address;
    }
    // A block that stays from before, with resolvers out of reach: the name keeps its last address.
    if (!address && killSwitch_) {
      const auto kept = endpointMemory_.recall(host);
      if (!kept) return fail(address.error().text + " (under the kill switch)");
      log("the endpoint " + host + " cannot be resolved under the kill switch; it keeps its address of the last start");
      address = *kept;
    }
    if (!address) return errorOf(address);
    // Names that kept an old address are recorded too, so a failed lookup does not drop them from
    // what is remembered.
    if (!IpAddress::parse(host)) names.emplace(host, *address);
    endpoints.push_back(ResolvedEndpoint{*address, peer.endpoint.port});
  }
  if (request.killSwitch) endpointMemory_.remember(std::move(names));
  return endpoints;
}

// After a failure the tunnel's parts are gone but a block already raised stays, with its
// remembered addresses, until a tearDown or a start without the kill switch.
Status DataPlane::bringUp(const TunnelRequest& request) {
  if (auto done = applyAll(request); !done) {
    removeTunnel();
    return done;
  }
  return {};
}

// Makes the block match the request: lifts one that is no longer wanted, or puts up one for these
// endpoints. The flag changes after the system call succeeded, so a failed lift still counts as
// held.
Status DataPlane::applyKillSwitch(const TunnelRequest& request, const std::vector<ResolvedEndpoint>& endpoints) {
  if (!request.killSwitch) {
    if (!killSwitch_) return {};
    if (auto ok = disableKillSwitch(); !ok) return ok;
    killSwitch_ = false;
    endpointMemory_.forget();
    return {};
  }
  KillSwitchPlan plan{options_.interfaceName, options_.table, endpoints, {}, {}};
  // With literal endpoints alone nothing is looked up, so the plan names no resolvers.
  const bool named =
      std::ranges::any_of(request.config.peers, [](const PeerSection& peer) { return !peer.endpoint.literal(); });
  if (named) plan.resolvers = dns_.systemServers();
  if (request.excludeLocalNetworks) {
    auto local = mainTableLinkNetworks(options_.interfaceName);
    if (!local) return errorOf(local);
    plan.localNetworks = std::move(*local);
  }
  if (auto ok = enableKillSwitch(plan); !ok) return ok;
  killSwitch_ = true;
  return {};
}

Status DataPlane::configureDevice(const TunnelRequest& request, const std::vector<ResolvedEndpoint>& endpoints) {
  // The copied pointer keeps the device alive through the call without holding the lock, so other
  // threads are not held up by a slow configure.
  std::shared_ptr<WireGuardDevice> device;
  {
    std::lock_guard lock(deviceMu_);
    device = device_;
  }
  if (!device) return fail("the tunnel has no device");
  return device->configure(DeviceSettings{request.config, endpoints, options_.table});
}

Status DataPlane::applyAll(const TunnelRequest& request) {
  // The device starts first: it sends nothing until it is configured, and wireguard-go's start
  // then overlaps the block's. A device that cannot start still leaves the block in place.
  auto created = createWireGuardDevice(options_.interfaceName, options_.deviceKind);
  std::shared_ptr<WireGuardDevice> device;
  if (created) {
    device = std::move(*created);
    std::lock_guard lock(deviceMu_);
    device_ = device;
  }
  // The block goes up before anything is configured, with the endpoints known so far, so that
  // nothing leaks while names are looked up and the tunnel is built; the lookups themselves pass
  // it (see NameLookup).
  std::vector<ResolvedEndpoint> known;
  if (request.killSwitch) {
    for (const auto& peer : request.config.peers) {
      if (auto address = peer.endpoint.literal() ? peer.endpoint.literal() : endpointMemory_.recall(peer.endpoint.host))
        known.push_back(ResolvedEndpoint{*address, peer.endpoint.port});
    }
    if (auto ok = applyKillSwitch(request, known); !ok) return ok;
  }
  if (!created) return errorOf(created);
  auto endpoints = resolve(request);
  if (!endpoints) return errorOf(endpoints);
  // Each replacement of the block costs the kernel a grace period: only a changed one is renewed.
  if (!request.killSwitch || *endpoints != known) {
    if (auto ok = applyKillSwitch(request, *endpoints); !ok) return ok;
  }
  request_ = request;
  endpoints_ = *endpoints;
  if (auto ready = device->awaitReady(); !ready) return ready;
  if (auto ok = configureDevice(request, *endpoints); !ok) return ok;

  RoutingPlan plan;
  plan.interfaceName = options_.interfaceName;
  plan.addresses = request.config.interface.addresses;
  plan.mtu = request.config.interface.mtu.value_or(defaultMtu);
  plan.table = options_.table;
  plan.excludeLocalNetworks = request.excludeLocalNetworks;
  for (const auto& peer : request.config.peers)
    plan.routes.insert(plan.routes.end(), peer.allowedIps.begin(), peer.allowedIps.end());
  if (auto ok = raiseLink(plan); !ok) return ok;
  // The first handshake starts now, while the routes go in, rather than with the first packet.
  if (auto ok = device->greet(request.config); !ok) return ok;
  routed_ = true;
  if (auto ok = applyRoutes(plan); !ok) return ok;

  const auto& interface = request.config.interface;
  auto dns = dns_.apply(interface.dnsServers, interface.searchDomains);
  if (!dns) return errorOf(dns);
  if (*dns == DnsOutcome::LeftUnchanged && !interface.dnsServers.empty()) {
    log("the configuration's DNS servers are not applied (--dns none); name resolution is left unchanged");
  }
  return {};
}

Result<DataPlane::Healed> DataPlane::heal() {
  if (!request_) return fail("the tunnel is not up");
  // A copy, because removeTunnel resets request_ before the rebuild needs it.
  const auto request = *request_;
  if (deviceGone()) {
    log("the tunnel's device is gone; the tunnel is built again");
    removeTunnel();
    if (auto ok = applyAll(request); !ok) {
      removeTunnel();
      return errorOf(ok);
    }
    return Healed::Rebuilt;
  }
  // The handshake starts at once with the endpoints known; a lookup that finds another address
  // (which may take a while on a network just back) starts one more.
  if (auto ok = renewPeers(request, endpoints_); !ok) return errorOf(ok);
  auto endpoints = resolve(request, endpoints_);
  if (!endpoints) return errorOf(endpoints);
  // Unchanged addresses need no second handshake.
  if (*endpoints != endpoints_) {
    if (auto ok = renewPeers(request, *endpoints); !ok) return errorOf(ok);
  }
  return Healed::Handshake;
}

// The block is renewed before the device learns the endpoints, so a new address is let through
// before the handshake goes to it.
Status DataPlane::renewPeers(const TunnelRequest& request, const std::vector<ResolvedEndpoint>& endpoints) {
  // Local networks and endpoints may have changed with the network; the table is replaced whole.
  if (auto ok = applyKillSwitch(request, endpoints); !ok) return ok;
  endpoints_ = endpoints;
  // Replacing the peers also forgets the source address the device kept for each endpoint.
  if (auto ok = configureDevice(request, endpoints); !ok) return ok;
  std::shared_ptr<WireGuardDevice> device;
  {
    std::lock_guard lock(deviceMu_);
    device = device_;
  }
  return device->greet(request.config);
}

// One entry per endpoint in peer order, so two results can be compared as a whole; empty while no
// tunnel is up.
std::vector<std::optional<RoutePath>> DataPlane::endpointPaths() const {
  std::vector<std::optional<RoutePath>> paths;
  for (const auto& endpoint : endpoints_) paths.push_back(routeTo(endpoint.address, options_.table));
  return paths;
}

// Can be called in any state, even twice: each step runs only if there is something to undo. The
// kill switch is not touched.
void DataPlane::removeTunnel() {
  std::shared_ptr<WireGuardDevice> device;
  {
    std::lock_guard lock(deviceMu_);
    // From here on other threads find no device, while a call that already took a copy keeps its
    // object.
    device = std::exchange(device_, nullptr);
  }
  request_.reset();
  endpoints_.clear();
  if (device) dns_.revert();
  if (routed_) removeRouting(options_.table, options_.interfaceName);
  routed_ = false;
  if (device) device->close();
}

void DataPlane::dropped() { removeTunnel(); }

void DataPlane::release() {
  removeTunnel();
  // Said once, though the helper's end and the data plane's both release it.
  if (killSwitch_ && !std::exchange(releaseLogged_, true))
    log("the kill switch stays until the tunnel is started or stopped again");
}

// The block goes last, so traffic cannot slip past while the tunnel is taken apart.
void DataPlane::tearDown() {
  removeTunnel();
  if (killSwitch_) {
    if (auto ok = disableKillSwitch(); !ok) log("cannot remove the kill switch: " + ok.error().text);
    killSwitch_ = false;
    endpointMemory_.forget();
  }
}

bool DataPlane::removeLeftovers() {
  dns_.removeLeftovers();
  removeRouting(options_.table, options_.interfaceName);
  if (if_nametoindex(options_.interfaceName.c_str()) != 0) {
    (void)runChecked({"ip", "link", "del", "dev", options_.interfaceName});
  }
  // Asks the system, since this process has no record of what an earlier run put up.
  killSwitch_ = killSwitchPresent();
  if (killSwitch_) {
    log("a kill switch left by an earlier run stays until the tunnel is started or stopped");
    // Under the block a lookup may fail, and resolve then needs these addresses.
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

// Without a device the result is -1, which poll ignores, so a caller can put it in its set as it
// is.
int DataPlane::deviceExitFd() const {
  std::lock_guard lock(deviceMu_);
  return device_ ? device_->exitFd() : -1;
}

bool DataPlane::interfacePresent() const { return if_nametoindex(options_.interfaceName.c_str()) != 0; }

// True when the interface is missing or the exit descriptor has something to report; the zero
// timeout means it never waits. With no descriptor (-1), the interface alone decides.
bool DataPlane::deviceGone() const {
  const int exitFd = deviceExitFd();
  pollfd exited{exitFd, POLLIN, 0};
  return !interfacePresent() || (exitFd >= 0 && poll(&exited, 1, 0) > 0);
}

}  // namespace keln::tunnel
