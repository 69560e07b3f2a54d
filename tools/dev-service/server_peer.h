#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace keln::dev {

// A real WireGuard server interface standing for every location: the configurations issued
// name its key and endpoint, take their addresses from its network, and each device's key is
// added to it (and the key it had before removed) as the configuration is issued.
struct ServerPeerOptions {
  std::string uapiSocket;                     // the interface's configuration socket
  std::string publicKey;                      // base64, as in configurations
  std::string endpoint;                       // host:port the devices reach it at
  std::string addressPool = "198.19.0.0/24";  // the server has the first address, devices the rest
};

class ServerPeer {
 public:
  // Checks the options; the interface itself is asked only when a device is admitted.
  static Result<ServerPeer> create(ServerPeerOptions options);

  const std::string& publicKey() const { return options_.publicKey; }
  const std::string& endpoint() const { return options_.endpoint; }
  // The server's own address in the pool, also the DNS server the configurations name.
  const std::string& serverAddress() const { return serverAddress_; }
  // The `n`-th device address (n from 2), or an error once the pool is used up.
  Result<std::string> deviceAddress(std::int64_t n) const;
  // Whether `address` is one of the pool's device addresses (not the server's, nor the network's
  // or the broadcast address).
  bool isDeviceAddress(std::string_view address) const;

  // Lets the device's key in for its address, and retires the given older keys.
  Status admit(const std::string& devicePublicKey, const std::string& presharedKey, const std::string& address,
               const std::vector<std::string>& retiredKeys) const;

 private:
  explicit ServerPeer(ServerPeerOptions options) : options_(std::move(options)) {}
  ServerPeerOptions options_;
  std::uint32_t network_ = 0;  // host byte order
  int prefixLength_ = 0;
  std::string serverAddress_;
};

}  // namespace keln::dev
