/*
 * Turns a WireGuard interface's options into device addresses and peer changes on that interface.
 * create checks the options and works out the pool's base, prefix length and server address, which
 * the other methods only read. No record of addresses given out is kept here: the caller chooses
 * the number and passes the resulting address to admit, the one method that talks to the
 * interface.
 */
#include "tools/dev-service/server_peer.h"

#include "tunnel/config/ip_address.h"
#include "tunnel/config/wireguard_key.h"
#include "tunnel/dataplane/uapi_client.h"

namespace keln::dev {
namespace {

std::string ipv4Text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::uint32_t ipv4Value(const tunnel::IpAddress& address) {
  const auto& bytes = address.bytes;
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

Result<std::string> keyHex(const std::string& key) {
  auto parsed = tunnel::WireGuardKey::fromBase64(key);
  if (!parsed) return fail("not a WireGuard key");
  return parsed->hex();
}

}  // namespace

Result<ServerPeer> ServerPeer::create(ServerPeerOptions options) {
  if (options.uapiSocket.empty()) return fail("--wg-uapi needs the interface's socket");
  if (!tunnel::WireGuardKey::fromBase64(options.publicKey))
    return fail("--wg-public-key is not a WireGuard public key");
  if (!tunnel::Endpoint::parse(options.endpoint)) return fail("--wg-endpoint is not host:port");
  const auto pool = tunnel::IpPrefix::parse(options.addressPool);
  // A /30 is the smallest pool that works: network, server, one device and broadcast address.
  if (!pool || pool->address.family != tunnel::IpFamily::V4 || pool->length > 30) {
    return fail("--wg-address-pool is not an IPv4 network of at least four addresses");
  }
  ServerPeer peer(std::move(options));
  peer.network_ = ipv4Value(pool->network().address);
  peer.prefixLength_ = pool->length;
  peer.serverAddress_ = ipv4Text(peer.network_ + 1);
  return peer;
}

Result<std::string> ServerPeer::deviceAddress(std::int64_t n) const {
  const std::int64_t size = std::int64_t{1} << (32 - prefixLength_);
  if (n < 2 || n >= size - 1) return fail("the server peer's address pool is used up");
  return ipv4Text(network_ + static_cast<std::uint32_t>(n));
}

bool ServerPeer::isDeviceAddress(std::string_view address) const {
  const auto parsed = tunnel::IpAddress::parse(address);
  if (!parsed || parsed->family != tunnel::IpFamily::V4) return false;
  const std::int64_t size = std::int64_t{1} << (32 - prefixLength_);
  // Signed 64-bit subtraction makes n negative for an address below the network, where 32-bit
  // arithmetic would wrap round.
  const std::int64_t n = std::int64_t{ipv4Value(*parsed)} - std::int64_t{network_};
  return n >= 2 && n < size - 1;
}

Status ServerPeer::admit(const std::string& devicePublicKey, const std::string& presharedKey,
                         const std::string& address, const std::vector<std::string>& retiredKeys) const {
  std::string request = "set=1\n";
  for (const auto& retired : retiredKeys) {
    auto hex = keyHex(retired);
    // The device's current key stays even when listed as retired, as removing its peer would drop
    // the running session. An old key that cannot be parsed is skipped.
    if (hex && retired != devicePublicKey) request += "public_key=" + *hex + "\nremove=true\n";
  }
  auto device = keyHex(devicePublicKey);
  auto preshared = keyHex(presharedKey);
  if (!device || !preshared) return fail("cannot admit a device without valid keys");
  request += "public_key=" + *device + "\npreshared_key=" + *preshared +
             "\nreplace_allowed_ips=true\nallowed_ip=" + address + "/32\n\n";
  return tunnel::UapiClient(options_.uapiSocket).set(request);
}

}  // namespace keln::dev
